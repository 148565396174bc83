// Stats: the program's statistics object (StatsLayout.h), a named file mapping of its own that
// the runner reads while the program runs. Made at start-up; the executive (Mot) records in it the
// lateness of each period, the receiver the blocks it reads. The figures are an extra: when the
// object cannot be made, or another live process of the same program keeps its figures there
// already, the program records nothing and goes on as it would without them.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "StatsLayout.h"
#include "Types.h"

namespace Stats {

void Start();

// The program's object, or null when it records nothing.
StatsLayout::TStats* Object();

// The writer's side of the object, for the main thread, its only writer. Each field that readers
// in other processes read is accessed with one atomic access (Get, Put), also the 64-bit ones of
// the 32-bit build; a change of the figures stands between Begin and End, which make seq odd and
// even again (StatsLayout.h: reading it whole). Every store releases what the writer stored
// before it, so that a reader that sees a figure of a change also sees seq made odd for it: no
// fence is needed (ThreadSanitizer does not follow fences), and on x86 a release store is a
// plain store.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free &&
              std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(StatsLayout::TStats));

template <class T>
inline T Get(T& f) {
  return std::atomic_ref<T>(f).load(std::memory_order_relaxed);
}
template <class T>
inline void Put(T& f, std::type_identity_t<T> v) {
  std::atomic_ref<T>(f).store(v, std::memory_order_release);
}
inline void Begin(StatsLayout::TStats& s) {
  Put(s.seq, Get(s.seq) + 1);
}
inline void End(StatsLayout::TStats& s) {
  Put(s.seq, Get(s.seq) + 1);
}

}  // namespace Stats
