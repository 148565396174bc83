/*
 * Starts the module once and notes its start with Runtime.
 */
#include "Cfg.h"

#include "Runtime.h"

namespace Cfg {
namespace {
BOOL8 started = false;
}

void Start() {
  // Later calls return here, so the start is noted only once.
  if (started) return;
  started = true;
  Runtime::NoteStart("Cfg");
}
}  // namespace Cfg
