#include "Stats.h"

#include "Cfg.h"
#include "JudgeContract.h"
#include "Runtime.h"
#include "os/os.h"

namespace Stats {
namespace {

BOOL8 started = false;
StatsLayout::TStats* obj = nullptr;  // set once at start-up, or left null

constexpr auto object = JudgeContract::StatsObject(Cfg::prgName);

// Makes the object and sets its constant fields, magic last. No line of its own in either case
// where it records nothing: running two receivers is a normal case, whose logs stay as they were
// (the pid in the object tells a reader whose figures it holds), and a failure of the layer is
// said on standard error by the layer.
void InitModule() {
  using StatsLayout::TStats;
  const Os::Handle h = Os::CreateFileMappingA(object.Name(), sizeof(TStats));
  if (h == nullptr || Os::GetLastError() == Os::errAlreadyExists) return;
  TStats* s = static_cast<TStats*>(Os::MapViewOfFile(h, sizeof(TStats)));
  if (s == nullptr) return;
  Put(s->version, StatsLayout::version);
  Put(s->size, static_cast<std::uint32_t>(sizeof(TStats)));
  Put(s->pid, static_cast<std::uint32_t>(Os::GetCurrentProcessId()));
  Put(s->buckets, StatsLayout::buckets);
  Put(s->secondsKept, StatsLayout::secondsKept);
  Put(s->frequency, static_cast<std::uint64_t>(Os::QueryPerformanceFrequency()));
  std::atomic_ref<std::uint32_t>(s->magic).store(StatsLayout::magic, std::memory_order_release);
  obj = s;
}

}  // namespace

void Start() {
  if (started) return;
  started = true;
  Cfg::Start();
  Types::Start();
  Runtime::NoteStart("Stats");
  InitModule();
}

StatsLayout::TStats* Object() {
  return obj;
}

}  // namespace Stats
