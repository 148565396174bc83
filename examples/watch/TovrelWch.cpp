#include "TovrelWch.h"

#include "Cfg.h"
#include "Config.h"
#include "Log.h"
#include "Mot.h"
#include "Runtime.h"
#include "SO.h"
#include "Tmr.h"
#include "Tmr0.h"
#include "Tovrel.h"
#include "Types.h"

namespace TovrelWch {
namespace {

BOOL8 started = false;
Tovrel::TRdrDesc* rdr = nullptr;  // the reader of Main
CARD32 t0 = 0;                    // the tick count at the end of start-up
CARD32 t1 = 0;                    // the tick count at the start of the current second
BYTE v = 0;                       // the value read last
CARD32 n = 0;                     // the periods of the current second
CARD32 cnt = 0;                   // the changes of the value in the current second

constexpr CARD32 second = 1000;

void Message(Text s) {
  Log::Write(Cfg::midTovrelWch, Log::lvlMsg, s, Config::data.vrb);
}

BYTE ReadValue() {
  BYTE x[1] = {};
  Tovrel::Read(rdr, x, 1);
  return x[0];
}

// The count of the second that has passed, and the value read last.
void Show() {
  CHAR a[128];
  SO::TBuffer b;
  SO::Init(b, a);
  SO::WrStr(b, "Update: ");
  SO::WrLngCard(b, cnt, 1);
  SO::WrStr(b, " changes in ");
  SO::WrLngCard(b, n, 1);
  SO::WrStr(b, " periods, value ");
  SO::WrLngCard(b, v, 1);
  Message(a);
}

// The run time is tested before the read: the period in which it is found to be over reads
// nothing.
void Update() {
  const CARD32 t = Tmr::Ticks();
  if (Tmr0::Diff(t0, t) >= Config::data.dur) Runtime::HaltProgram(9);
  const BYTE x = ReadValue();
  if (x != v) ++cnt;
  v = x;
  ++n;
  if (Tmr0::Diff(t1, t) >= second) {
    Show();
    t1 = t;
    n = 0;
    cnt = 0;
  }
}

}  // namespace

void StartImports() {
  Tovrel::Start();
  Tmr::Start();
  Mot::Start();
  Config::Start();
  Log::Start();
  Cfg::Start();
  SO::Start();
  Types::Start();
}

void Start() {
  if (!started) {
    started = true;
    StartImports();
    Runtime::NoteStart("TovrelWch");
  }
  Log::Register(Cfg::midTovrelWch, "TovrelWc");
  rdr = Tovrel::NewRdr(Tovrel::idMain);
  v = ReadValue();
  t0 = Tmr::Ticks();
  t1 = t0;
  Mot::Exec(Update);
}

}  // namespace TovrelWch
