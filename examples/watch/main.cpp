// The entry point of TovrelWch: prepares the process and hands the argument vector to the
// platform layer, then starts the main module, which never returns.
#include "TovrelWch.h"
#include "os/os.h"

int main(int argc, char** argv) {
  Os::StartProcess();
  Os::MainArgs(argc, argv);
  TovrelWch::Start();
}
