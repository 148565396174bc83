// Cfg: the module ids of the sender, its name (from which the log forms its file names) and
// the end of its description line.
#pragma once

#include "Types.h"

namespace Cfg {
enum TModId : BYTE { midNull, midLog, midTovrel, midMot, midConfig, midTovrelSnd };
constexpr TModId midFirst = midNull;
constexpr TModId midLast = midTovrelSnd;
constexpr CARD32 nMods = midLast + 1;

inline constexpr CHAR prgName[] = "TovrelSnd";
// The end of the program's one-line description, after its name, version and date.
inline constexpr CHAR prgInfo[] = "): Shared memory sender.";

void Start();
}  // namespace Cfg
