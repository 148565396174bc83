#include "Mot.h"

#include "Cfg.h"
#include "JudgeContract.h"
#include "Lib2.h"
#include "Lib3.h"
#include "Log.h"
#include "MotInternal.h"
#include "SO.h"
#include "Stats.h"
#include "os/os.h"

namespace Mot {
namespace {

BOOL8 started = false;
Os::Handle tmr = nullptr;  // never cancelled or closed
Lib3::TProc oldTerm = nullptr;

constexpr CARD32 maxPeriod = 429496;  // the most milliseconds whose 100 ns count fits 32 bits
constexpr CARD32 periodMs = 1;        // the loop's period
constexpr std::uint64_t periodUs = periodMs * 1000, secondUs = 1000000;

// The figures of the periods (Stats), kept by the main thread: the program's statistics object,
// or null when it records none; the clock when the timer was armed (period k is due k periods
// later), and the clock's ticks a second.
StatsLayout::TStats* st = nullptr;
std::int64_t t0 = 0;
std::int64_t freq = 1;

// The main thread's own copy of the figures that Record builds on. The object only receives
// them: the 1 ms path reads nothing back from memory that other processes map.
std::uint64_t served = 0, missed = 0, maxLate = 0, seconds = 0;
std::uint64_t hist[StatsLayout::buckets] = {};
// The latest second whose worst lateness Record wrote, and that worst (Worst).
std::uint64_t worstSec = 0;
std::uint32_t worstUs = 0;
// The whole seconds of the run that the clock has reached (whole), and the clock at the latest
// one's start, t0 + whole * freq (Micro).
std::uint64_t whole = 0;
std::int64_t wholeAt = 0;

void Message(Text s) {
  Log::Write(Cfg::midMot, Log::lvlMsg, s, false);
}

[[noreturn]] void Fatal(Text s) {
  Log::Write(Cfg::midMot, Log::lvlFat, s, true);
  Lib3::Halt();
}

// Sets a to the text s followed by x in decimal.
void MkMsg(CHAR (&a)[128], Text s, CARD32 x) {
  SO::TBuffer b;
  SO::Init(b, a);
  SO::WrStr(b, s);
  SO::WrLngCard(b, x, 1);
}

// Runs on whichever thread halts the program; the main thread may still be counting periods,
// so the count written can be one behind the final one.
void DoneModule() {
  CHAR a[128];
  MkMsg(a, JudgeContract::periodCount, cnt.load(std::memory_order_relaxed));
  Message(a);
  oldTerm();
}

// Microseconds from t0 to now, floor((now - t0) * 10^6 / freq), 0 for now before t0, for any run's
// length without overflow. The whole seconds are counted in ticks from the latest one reached,
// so a wake-up pays one division by freq, and one more only when it passes a second's start.
std::uint64_t Micro(std::int64_t now) {
  if (now < wholeAt) {  // a clock that went back; never the counter's
    whole = 0;
    wholeAt = t0;
  }
  if (now <= t0) return 0;
  std::int64_t r = now - wholeAt;
  if (r >= freq) {
    const std::int64_t n = r / freq;
    whole += static_cast<std::uint64_t>(n);
    wholeAt += n * freq;
    r -= n * freq;
  }
  return whole * secondUs +
         static_cast<std::uint64_t>(r) * secondUs / static_cast<std::uint64_t>(freq);
}

// Second t of the run had a period at least late microseconds late. Record gives the seconds in
// order, never one before the latest: a wake-up serves a period after every period that an
// earlier one served or passed. So the latest second's worst is all there is to compare with,
// and a later second starts from 0, as the object holds it.
void Worst(StatsLayout::TStats& s, std::uint64_t t, std::uint64_t late) {
  if (t >= StatsLayout::secondsKept) return;
  const std::uint32_t v = late < UINT32_MAX ? static_cast<std::uint32_t>(late) : UINT32_MAX;
  if (t != worstSec) {
    worstSec = t;
    worstUs = 0;
  }
  if (v > worstUs) {
    worstUs = v;
    Stats::Put(s.worst[t], v);
  }
}

// Records the wake-up at the clock value now (StatsLayout.h, the figures): it serves the oldest
// period not yet served, k, whose lateness counts in the histogram, the largest and the worst of
// k's second; the periods after k that have passed by now had no wake-up of their own and count
// as missed, each as late as this wake-up makes it, which for each later second that they reach
// is worst for its first period. The loop runs only for a wake-up that passed a second's start.
// A period counted as missed may yet get its wake-up: the timer's expiry came after the wait had
// returned for the one before, while the thread was still on its way to reading the clock. That
// wake-up comes more than half a period before the next period is due, which a timer that fires
// a little early never does; it serves the latest period, no longer missed. Without this, every
// later wake-up would serve the period after its own and show no lateness at all.
// The figures come from the main thread's own copy and are only stored in the object.
void Record(StatsLayout::TStats& s, std::int64_t now) {
  using Stats::Put;
  const std::uint64_t us = Micro(now);
  const bool back = missed > 0 && us + periodUs / 2 < (served + 1) * periodUs;
  const std::uint64_t k = back ? served : served + 1, due = k * periodUs;
  const std::uint64_t late = us > due ? us - due : 0;
  const std::uint64_t passed = us / periodUs, sec = due / secondUs;
  const std::uint32_t b = StatsLayout::Bucket(late);
  std::uint64_t lastSec = sec;
  ++hist[b];
  Stats::Begin(s);
  Put(s.last, static_cast<std::uint64_t>(now));
  Put(s.hist[b], hist[b]);
  if (late > maxLate) {
    maxLate = late;
    Put(s.maxLate, late);
    Put(s.maxLateAt, k);
  }
  Worst(s, sec, late);
  if (back) {
    --missed;
    Put(s.missed, missed);
  }
  if (passed > k) {
    missed += passed - k;
    Put(s.missed, missed);
    lastSec = passed * periodUs / secondUs;
    for (std::uint64_t t = sec + 1; t <= lastSec; ++t)
      Worst(s, t, us - (t * secondUs + periodUs - 1) / periodUs * periodUs);
  }
  served = passed > k ? passed : k;
  Put(s.served, served);
  if (lastSec + 1 > seconds) {
    seconds = lastSec + 1;
    Put(s.seconds, seconds);
  }
  Stats::End(s);
}

void InitModule() {
  Log::Register(Cfg::midMot, JudgeContract::motModule);
  periods.store(0, std::memory_order_relaxed);
  tmr = NewWinTimer();
  st = Stats::Object();
  if (st != nullptr) {
    freq = Os::QueryPerformanceFrequency();
    t0 = Os::QueryPerformanceCounter();
    wholeAt = t0;
  }
  StartWinTimer(tmr, periodMs, true);  // runs from now on, whether or not Exec has been called
  if (st != nullptr) {
    Stats::Begin(*st);
    Stats::Put(st->periodUs, static_cast<std::uint32_t>(periodUs));
    Stats::Put(st->start, static_cast<std::uint64_t>(t0));
    Stats::End(*st);
  }
  CHAR a[128];
  MkMsg(a, "InitModule: ", cnt.load(std::memory_order_relaxed));  // always 0
  Message(a);
  Lib3::Terminate(DoneModule, oldTerm);
}

}  // namespace

// Written only by the main thread; read without a lock by a shutdown on another thread.
std::atomic<CARD32> periods{0};
const std::atomic<CARD32>& cnt = periods;

void Start() {
  if (started) return;
  started = true;
  Log::Start();
  SO::Start();
  Cfg::Start();
  Lib3::Start();
  Lib2::Start();
  Stats::Start();
  Runtime::NoteStart("Mot");
  InitModule();
}

Os::Handle NewWinTimer() {
  const Os::Handle h = Os::CreateWaitableTimerA();
  if (h == nullptr) {
    CHAR a[128];
    MkMsg(a, "NewWinTimer: CreateWaitableTimer failed, err ", Os::GetLastError());
    Fatal(a);
  }
  return h;
}

void StartWinTimer(Os::Handle h, CARD32 dt, BOOL8 cyc) {
  if (dt > maxPeriod) Fatal("StartWinTimer: Invalid period");
  const std::int64_t due = -static_cast<std::int64_t>(dt) * 10000;  // relative, 100 ns units
  const INT32 period = cyc ? static_cast<INT32>(dt) : 0;
  if (!Os::SetWaitableTimer(h, due, period)) {
    CHAR a[128];
    MkMsg(a, "StartWinTimer: SetWaitableTimer failed, err ", Os::GetLastError());
    Fatal(a);
  }
}

void WaitWinEvent(Os::Handle h) {
  const CARD32 r = Os::WaitForSingleObject(h, Os::infinite);
  if (r == Os::waitObject0) return;
  CHAR a[128];
  if (r == Os::waitFailed)
    MkMsg(a, "WaitWinEvent: WaitForSingleObject failed, err ", Os::GetLastError());
  else
    MkMsg(a, "WaitWinEvent: WaitForSingleObject returned ", r);
  Fatal(a);
}

void Wait() {
  WaitWinEvent(tmr);
  if (st != nullptr) Record(*st, Os::QueryPerformanceCounter());
  CARD32 c = periods.load(std::memory_order_relaxed);
  Lib2::IncL(c, 1);
  periods.store(c, std::memory_order_relaxed);
}

void Exec(Runtime::TProc p) {
  if (p == nullptr) Fatal("Exec: Invalid procedure");
  for (;;) {
    Wait();
    p();
  }
}

}  // namespace Mot
