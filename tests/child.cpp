/*
 * Starts child processes for tests and observes them. A child is either the test binary run again
 * with a role flag, which RunRoleIfAsked sends to a role registered by name, or any program
 * started with fork and execve. Its standard input comes from /dev/null, and its standard output
 * and error go to files in its own temporary directory. Proc owns the pid and that directory:
 * Running reaps the child without blocking and records how it ended, and Wait, WaitForOut and
 * Ending build on it. The destructor kills a child that has not been reaped and removes the
 * directory.
 */
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace Child {
namespace {

constexpr char roleFlag[] = "--tovrel-child-role=";

// The map is a function-local static, so a Registrar running during another file's static
// initialization always finds it constructed.
std::map<std::string, Role>& Roles() {
  static std::map<std::string, Role> roles;
  return roles;
}

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace

Registrar::Registrar(const char* name, Role fn) {
  Roles()[name] = fn;
}

void RunRoleIfAsked(int argc, char** argv) {
  // The flag counts only as argv[1], and the role's name follows it; sizeof roleFlag - 1 leaves
  // out the NUL.
  if (argc < 2 || strncmp(argv[1], roleFlag, sizeof roleFlag - 1) != 0) return;
  const std::string name = argv[1] + sizeof roleFlag - 1;
  const auto it = Roles().find(name);
  if (it == Roles().end()) {
    fprintf(stderr, "no child role %s\n", name.c_str());
    // 120 marks an unknown role. Exec uses 121 to 123 for its own failures in the child.
    _exit(120);
  }
  Args args(argv + 2, argv + argc);
  // _exit ends the child here, so the test framework's main never runs in it.
  _exit(it->second(args));
}

Proc Exec(const std::string& path, const Args& args, const Options& o) {
  Proc p;
  char tmpl[] = "/tmp/tovrel-child-XXXXXX";
  p.dir_ = mkdtemp(tmpl);
  const std::string out = p.dir_ + "/out", err = p.dir_ + "/err";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    bool replaced = false;
    for (const std::string& n : o.env)
      if (s.substr(0, s.find('=') + 1) == n.substr(0, n.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  // Both vectors are built before fork, so the child only has to open, dup2 and execve; execve
  // needs char*, so the strings are held as mutable copies.
  std::vector<char*> envp, argvp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = path;
  argvp.push_back(prog.data());
  std::vector<std::string> a = args;
  for (std::string& s : a) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  p.pid_ = fork();
  if (p.pid_ == 0) {
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fi = open("/dev/null", O_RDONLY);
    // The codes tell apart where the child failed: 121 for redirection, 122 for chdir, 123 for
    // execve.
    if (fo < 0 || fe < 0 || fi < 0) _exit(121);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    // Signals blocked or ignored by the test runner must not be inherited.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(s, SIG_DFL);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(122);
    execve(prog.c_str(), argvp.data(), envp.data());
    _exit(123);
  }
  return p;
}

int ReplaceBy(const Args& args, size_t first) {
  std::vector<char*> v;
  for (size_t i = first; i < args.size(); ++i) v.push_back(const_cast<char*>(args[i].c_str()));
  v.push_back(nullptr);
  // execv returns only on failure; args[first] is both the path and argv[0].
  execv(v[0], v.data());
  return 3;
}

Proc Start(const std::string& role, const Args& args, const Options& o) {
  Args a;
  a.push_back(roleFlag + role);
  a.insert(a.end(), args.begin(), args.end());
  // /proc/self/exe names this test binary, whose main calls RunRoleIfAsked and so finds the role
  // flag.
  return Exec(SelfPath(), a, o);
}

Proc::Proc(Proc&& o) noexcept {
  *this = std::move(o);
}

// Swapping gives the moved-from object this one's old pid and directory, and its destructor then
// cleans those up. Moving into a default Proc leaves the source with pid -1 and no directory.
Proc& Proc::operator=(Proc&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(code_, o.code_);
  std::swap(sig_, o.sig_);
  std::swap(done_, o.done_);
  std::swap(dir_, o.dir_);
  return *this;
}

Proc::~Proc() {
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    // The killed child is reaped, with retries on EINTR, so no zombie is left behind.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Proc::Running() {
  if (done_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, 0 means the child has not changed state yet.
  if (r == 0) return true;
  done_ = true;
  if (r < 0) {  // not ours to wait for any more (ECHILD): its end is unknown
    code_ = -1;
    sig_ = 0;
    return false;
  }
  code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  sig_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return false;
}

void Proc::Signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

bool Proc::Wait(std::chrono::milliseconds limit) {
  // Measured from the start in milliseconds, not against an end time: a limit with no end of
  // its own (milliseconds::max()) would overflow the clock's time point or its nanoseconds.
  const auto start = std::chrono::steady_clock::now();
  while (Running()) {
    if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              start) > limit) {
      // After the limit the child is killed and polled until Running reaps it, so Code and
      // Signalled are set even when false is returned.
      kill(pid_, SIGKILL);
      while (Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Proc::Out() const {
  return ReadFile(dir_ + "/out");
}
std::string Proc::Err() const {
  return ReadFile(dir_ + "/err");
}

std::string Proc::Ending() {
  std::string s;
  if (Running())
    s = "still running";
  else if (sig_ != 0)
    s = "ended by signal " + std::to_string(sig_) + " (" + strsignal(sig_) + ")";
  else
    s = "ended with exit code " + std::to_string(code_);
  const std::string out = Out(), err = Err();
  s += out.empty() ? "; nothing on standard output" : "; standard output:\n" + Excerpt(out);
  s += err.empty() ? "; nothing on standard error" : "\nstandard error:\n" + Excerpt(err);
  return s;
}

bool Proc::WaitForOut(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Out().find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() > end)
      return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs the program (the arguments after the first) as user and group `uid` (the first).
CHILD_ROLE(ExecAs) {
  const unsigned u = static_cast<unsigned>(std::stoul(args.at(0)));
  // uid and gid take the same number. setgid comes first, because after setuid drops root it would
  // fail.
  if (setgid(u) != 0 || setuid(u) != 0) return 2;
  return ReplaceBy(args, 1);
}

OpenDir::OpenDir() {
  char tmpl[] = "/tmp/tovrel-open-XXXXXX";
  path = mkdtemp(tmpl);
  // mkdtemp creates the directory with mode 0700.
  chmod(path.c_str(), 0755);
}

OpenDir::~OpenDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string OpenDir::Copy(const std::string& prg) const {
  const std::string to = path + "/" + std::filesystem::path(prg).filename().string();
  // With default options, copy_file throws if the target already exists.
  std::filesystem::copy_file(prg, to);
  chmod(to.c_str(), 0755);
  return to;
}

std::string Excerpt(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // With 3000 bytes and max 2048: the first 2048 bytes, then "... (952 more bytes, 3000 in all)".
  return s.substr(0, max) + "... (" + std::to_string(s.size() - max) + " more bytes, " +
         std::to_string(s.size()) + " in all)";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitForFile(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The file is reread whole every 5 ms; a missing file reads as empty.
  while (ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace Child
