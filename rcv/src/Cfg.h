// Cfg: the module ids of the receiver, its name (from which the log forms its file names) and
// the end of its description line.
#pragma once

#include "Types.h"

namespace Cfg {
enum TModId : BYTE { midNull, midLog, midTovrel, midMot, midConfig, midTovrelRcv };
constexpr TModId midFirst = midNull;
constexpr TModId midLast = midTovrelRcv;
constexpr CARD32 nMods = midLast + 1;

inline constexpr CHAR prgName[] = "TovrelRcv";
// The end of the program's one-line description, after its name, version and date.
inline constexpr CHAR prgInfo[] = "): Shared memory receiver.";

void Start();
}  // namespace Cfg
