// Cfg: the module ids of the watcher, its name (from which the log forms its file names) and
// the end of its description line.
#pragma once

#include "Types.h"

namespace Cfg {
enum TModId : BYTE { midNull, midLog, midTovrel, midMot, midConfig, midTovrelWch };
constexpr TModId midFirst = midNull;
constexpr TModId midLast = midTovrelWch;
constexpr CARD32 nMods = midLast + 1;

inline constexpr CHAR prgName[] = "TovrelWch";
// The end of the program's one-line description, after its name, version and date.
inline constexpr CHAR prgInfo[] = "): Shared memory watcher.";

void Start();
}  // namespace Cfg
