// The entry point of TovrelSnd: prepares the process and hands the argument vector to the
// platform layer, then starts the main module, which never returns.
#include "TovrelSnd.h"
#include "os/os.h"

int main(int argc, char** argv) {
  Os::StartProcess();
  Os::MainArgs(argc, argv);
  TovrelSnd::Start();
}
