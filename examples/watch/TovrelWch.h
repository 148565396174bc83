// TovrelWch: the watcher's main module. It attaches to the shared buffer Main as a reader, reads
// its first byte every period, and once a second writes to its log how often that value changed
// in the second (with -v, also to the console). It takes one of Main's reader places and halts
// by itself once its run time is over.
#pragma once

namespace TovrelWch {

// Starts the main module's imports, in their order.
void StartImports();
// Starts the imports, then runs the program's body; never returns.
[[noreturn]] void Start();

}  // namespace TovrelWch
