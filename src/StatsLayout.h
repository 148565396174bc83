// StatsLayout: the statistics object of a program, as the program writes it and the runner reads
// it: its layout, and the arithmetic of its histogram that the program, the runner and the tests
// share. Beside JudgeContract.h, the programs' other contract with the runner, which holds the
// object's name (JudgeContract::StatsObject). A header of constants and inline procedures only,
// with nothing of the modules.
//
// The object. Each program keeps a named file mapping of its own, "Local\Tovrel_<program>_Stats",
// made at its start-up (the module Stats); the program that finds one already there (another live
// process of the same program made it) leaves it alone and records nothing. The program's main
// thread is the only writer. Readers in other processes read it while the program runs and never
// write to it; every field is little-endian and at its natural alignment, the same for the 32-bit
// and the 64-bit builds. Nothing in it refers to the program's memory: a copy taken at any time,
// the last one before the program ended too, says all it says by itself.
//
// Reading it whole. The writer makes each change between two increments of seq: odd while it
// changes the figures, even when they agree again. A reader reads seq, then a copy of the object,
// then seq again; the copy is whole when both readings of seq are the same even number (Settled),
// and is otherwise read again. A reader that meets a program stopped half-way through a change
// (a debugger, SIGSTOP) finds seq odd until the program goes on.
//
// The figures. Time is kept in the clock of Os::QueryPerformanceCounter, which every process of
// the system reads alike: start is its value when the executive armed its timer, last its value at
// the latest wake-up, frequency its ticks a second. Period k (k = 1, 2, ...) is due at start + k
// periods. A wake-up serves the oldest period not yet served (served + 1) and measures its
// lateness, the time from the period's due time to the wake-up (0 for a wake-up before it); the
// periods after it that passed before the wake-up had no wake-up of their own and count as missed.
// So a program that stood still for 2 s shows one lateness of about 2 s and about 1999 missed
// periods. Lateness is in whole microseconds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace StatsLayout {

// ---- The histogram of lateness ------------------------------------------------------------------
// Log-linear buckets: each value below exactBelow (2048 us) has a bucket of its own; above it each
// power of two, [2^p, 2^(p+1)), is cut into 1024 buckets of equal width, so that a bucket is at
// most 1/1024 of its values wide. The last power of two is 2^36: the buckets reach to 2^37 - 1 us,
// more than 38 hours; a value beyond counts in the last bucket.
inline constexpr unsigned subBits = 10;                     // 1024 buckets per power of two
inline constexpr std::uint64_t exactBelow = 2u << subBits;  // 2048
inline constexpr unsigned topPower = 36;                    // the last power of two
inline constexpr std::uint64_t rangeEnd = std::uint64_t{1} << (topPower + 1);
inline constexpr std::uint32_t buckets =
    static_cast<std::uint32_t>(exactBelow + (topPower - subBits) * (1u << subBits));

// The bucket of a lateness of us microseconds.
constexpr std::uint32_t Bucket(std::uint64_t us) {
  if (us < exactBelow) return static_cast<std::uint32_t>(us);
  if (us >= rangeEnd) return buckets - 1;
  const unsigned p = static_cast<unsigned>(std::bit_width(us)) - 1;  // 11 to topPower
  const std::uint64_t sub = us >> (p - subBits);                     // 1024 to 2047
  return static_cast<std::uint32_t>(exactBelow + (p - subBits - 1) * (1u << subBits) +
                                    (sub - (1u << subBits)));
}

// The largest value of bucket i (i below buckets).
constexpr std::uint64_t UpperBound(std::uint32_t i) {
  if (i < exactBelow) return i;
  const std::uint64_t j = i - exactBelow;
  const unsigned p = static_cast<unsigned>(subBits + 1 + j / (1u << subBits));
  const std::uint64_t sub = (1u << subBits) + j % (1u << subBits);
  return ((sub + 1) << (p - subBits)) - 1;
}

// The value at the fraction num/den of the counts of hist (buckets entries), that is the smallest
// upper bound of a bucket at or below which at least that fraction of the values lie: (1, 2) the
// median, (99, 100) the 99th percentile, (1, 1) the largest. Exact below 2048 us, at most 1/1024
// above the value beyond. 0 when hist counts nothing or num is 0.
constexpr std::uint64_t Percentile(const std::uint64_t* hist, std::uint64_t num,
                                   std::uint64_t den) {
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) total += hist[i];
  const std::uint64_t rank = (total * num + den - 1) / den;  // rounded up
  if (rank == 0) return 0;
  std::uint64_t seen = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) {
    seen += hist[i];
    if (seen >= rank) return UpperBound(i);
  }
  return UpperBound(buckets - 1);  // num above den
}

// ---- The object ---------------------------------------------------------------------------------
inline constexpr std::uint32_t magic = 0x74537654;  // the bytes "TvSt"
// Raise with every change of the layout below or of the histogram's buckets.
inline constexpr std::uint32_t version = 1;
// The seconds of a run whose worst lateness is kept: a day.
inline constexpr std::uint32_t secondsKept = 86400;

struct TStats {
  // Set once at start-up, before magic (but periodUs, set with start); then constant.
  std::uint32_t magic;        // StatsLayout::magic once the fields before seq are set
  std::uint32_t version;      // StatsLayout::version
  std::uint32_t size;         // sizeof(TStats): the object's bytes
  std::uint32_t pid;          // the program's process id
  std::uint32_t periodUs;     // the executive's period in microseconds; 0 before start is set
  std::uint32_t buckets;      // the entries of hist
  std::uint32_t secondsKept;  // the entries of worst
  std::uint32_t zero;         // 0
  std::uint64_t frequency;    // the clock's ticks a second
  // Changed by the program, between two increments of seq.
  std::uint64_t seq;
  std::uint64_t start;      // the clock when the timer was armed; 0 before
  std::uint64_t last;       // the clock at the latest wake-up
  std::uint64_t served;     // periods served: by a wake-up of their own, or passed as missed
  std::uint64_t missed;     // periods that passed with no wake-up of their own
  std::uint64_t maxLate;    // the largest lateness (us)
  std::uint64_t maxLateAt;  // and its period, k
  std::uint64_t seconds;    // the seconds of the run begun by the periods passed (see worst)
  // The receiver's blocks (the sender counts none): each block read is new (its value moved on
  // since the last block read; the first block read is new too) or repeated (the same value
  // again); values that the value moved past unseen are skipped. The value is one byte, so a move
  // counts modulo 256: 256 blocks missed in a row look like a repeat.
  std::uint64_t blocksRead;
  std::uint64_t blocksNew;
  std::uint64_t blocksRepeated;
  std::uint64_t blocksSkipped;
  // How many wake-ups had a lateness in each bucket (Bucket): they add up to served - missed.
  std::uint64_t hist[StatsLayout::buckets];
  // The worst lateness (us, at most 2^32 - 1) of the periods due in each second of the run,
  // second t holding those due in [start + t s, start + (t + 1) s): of the period served there,
  // or of a period that passed unserved, which was as late as the wake-up that passed it. 0 for
  // a second without a period yet; seconds from secondsKept on are not kept.
  std::uint32_t worst[StatsLayout::secondsKept];
};

// Where seq lies, for a reader's reading of it alone.
inline constexpr std::uint32_t seqAt = offsetof(TStats, seq);

// Whether a copy read between two readings of seq, before and after, is whole.
constexpr bool Settled(std::uint64_t before, std::uint64_t after) {
  return before == after && before % 2 == 0;
}

// The layout is the same in every build, and every field is at an address that an atomic access
// of its size needs; a 64-bit access is one instruction in the 32-bit build too.
static_assert(offsetof(TStats, frequency) == 32 && offsetof(TStats, seq) == 40);
static_assert(offsetof(TStats, hist) == 136);
static_assert(offsetof(TStats, worst) == 136 + 8 * std::size_t{buckets});
static_assert(sizeof(TStats) == offsetof(TStats, worst) + 4 * std::size_t{secondsKept});
static_assert(sizeof(TStats) <= 1024 * 1024);
static_assert(alignof(TStats) == 8);

}  // namespace StatsLayout
