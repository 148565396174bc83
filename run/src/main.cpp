// The entry point of TovrelRun: prepares the process as the programs' entry points do (closed
// standard descriptors on the null device, a failed console write only a failed write), then
// runs the runner, or its helper role (Proc::HelperRole).
#include "TovrelRun.h"
#include "os/os.h"
#include "os/proc.h"

int main(int argc, char** argv) {
  Os::StartProcess();
  if (const auto code = Proc::HelperRole(argc, argv)) return *code;
  return TovrelRun::Main(argc, argv);
}
