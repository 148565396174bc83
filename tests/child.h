// Child processes for tests: the test binary itself started in a named child role, or any
// program, with its standard output and error captured in files, its exit observed, and
// signals sent to it. Roles are defined with CHILD_ROLE(name) { ... } in any test file; a role
// that returns ends the child with the value it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Child {

using Args = std::vector<std::string>;
using Role = int (*)(const Args& args);

struct Registrar {
  Registrar(const char* name, Role fn);
};

#define CHILD_ROLE(name)                                                    \
  static int ChildRole_##name(const ::Child::Args& args);                   \
  static ::Child::Registrar childRegistrar_##name(#name, ChildRole_##name); \
  static int ChildRole_##name([[maybe_unused]] const ::Child::Args& args)

// Called first thing in main: runs the role named on the command line, if any, and never
// returns then.
void RunRoleIfAsked(int argc, char** argv);

struct Options {
  std::string cwd;               // empty: the test's current directory
  std::vector<std::string> env;  // NAME=value entries added to (or replacing in) the environment
};

class Proc {
 public:
  Proc() = default;
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc();  // kills a child still running

  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the end; false if it did not end in time (the child is then killed).
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Valid after Wait: the exit code, or -1 when a signal ended it (Signalled() tells which).
  int Code() const { return code_; }
  int Signalled() const { return sig_; }
  std::string Out() const;  // standard output so far
  std::string Err() const;  // standard error so far
  // For a failure message: how the child ended (or that it still runs) and its standard
  // output and error, each cut to a few kilobytes. Under Wine, standard error holds what Wine
  // itself says when it cannot start or run the program.
  std::string Ending();
  // Waits until the standard output holds the text; false on time-out or when the child ended
  // without writing it.
  bool WaitForOut(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  friend Proc Start(const std::string&, const Args&, const Options&);
  friend Proc Exec(const std::string&, const Args&, const Options&);
  pid_t pid_ = -1;
  int code_ = -1;
  int sig_ = 0;
  bool done_ = false;
  std::string dir_;
};

// For a role that sets up its process and then becomes a program: replaces the process by the
// program args[first] with the arguments after it; returns 3 only when that fails.
int ReplaceBy(const Args& args, size_t first);

// The test binary in the role `role`, with args. Every test binary has the role "ExecAs"
// (args: a uid, then a program and its arguments): as root, it runs the program as that user.
Proc Start(const std::string& role, const Args& args = {}, const Options& o = {});
// Any program, with args.
Proc Exec(const std::string& path, const Args& args = {}, const Options& o = {});

// A fresh directory under /tmp that other users can enter (a test's own directory is closed to
// them), removed with all it holds at the end: for tests that run a program as another user.
struct OpenDir {
  std::string path;
  OpenDir();
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir();
  // A copy of the program prg in the directory that every user can execute, wherever the
  // checkout lies (a clone in a private directory is closed to other users).
  std::string Copy(const std::string& prg) const;
};

// At most max bytes of s, for a message: the rest is left off with a note of its size.
std::string Excerpt(const std::string& s, size_t max = 2048);

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);
// Waits until the file holds the text.
bool WaitForFile(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace Child
