// A hostile namespace: traps and damage under the names that Tovrel's participants use, against
// the session directory and against each of the object files. Every case ends the participant
// with the fatal text of the call that failed and a message on standard error that names the
// file and says why; nothing is created, followed or changed through the trap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "JudgeContract.h"
#include "logs.h"
#include "os/os.h"
#include "os/posix_sys.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using Os::Posix::MutexFile;

// What can be seen of a file without following it: its kind, mode, owner, links, size, and its
// bytes or the path it leads to.
std::string Describe(const std::string& p) {
  struct stat s {};
  if (lstat(p.c_str(), &s) != 0) return "missing";
  std::string d = std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + " " +
                  std::to_string(s.st_nlink) + " " + std::to_string(s.st_size);
  if (S_ISLNK(s.st_mode)) d += " -> " + fs::read_symlink(p).string();
  if (S_ISREG(s.st_mode)) d += " " + Child::ReadFile(p);
  if (S_ISDIR(s.st_mode))
    d += " entries " + std::to_string(std::distance(fs::directory_iterator(p), {}));
  return d;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.insert(e.path().filename());
  return v;
}

// A participant that attaches a reader to Main, in a directory of its own, with session
// directory session; it must end with the fatal text and the message.
void ExpectRefused(const std::string& name, const std::string& session, const std::string& text,
                   const std::string& message, const Child::Args& before = {}) {
  Child::Args steps = before;
  steps.insert(steps.end(), {"tovrel", "rdr", "main"});
  const std::string dir = Steps::Dir("p-" + name);
  if (!before.empty()) chown(dir.c_str(), 65534, 65534);
  auto p = Steps::Run(steps, dir, {"XDG_RUNTIME_DIR=" + session});
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.Code(), 255) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find("Tovrel   F " + text + "\r\n"), std::string::npos) << p.Out();
  EXPECT_EQ(p.Err(), message) << p.Out();
}

// ---- The object files ---------------------------------------------------------------------------

struct Target {
  const char* file;
  CARD32 size;  // of a mapping; 0 for a mutex
};
// In the order in which a participant makes them.
const Target targets[] = {{JudgeContract::countsMutex.File(), 0},
                          {JudgeContract::countsBuffer.File(), 16},
                          {JudgeContract::mainMutex.File(), 0},
                          {JudgeContract::mainBuffer.File(), 512}};

std::string Failed(const Target& t, int err) {
  return std::string(t.size == 0 ? "NewMtx: CreateMutex" : "NewShm: CreateFileMapping") +
         " failed, error code " + std::to_string(err);
}

// Makes the test process a live holder of the target in the current session directory.
void Hold(const Target& t) {
  const std::string n = std::string("Local\\") + t.file;
  ASSERT_NE(t.size == 0 ? Os::CreateMutexA(n.c_str()) : Os::CreateFileMappingA(n.c_str(), t.size),
            nullptr);
}

// Overwrites four bytes of a file in place.
void Patch(const std::string& p, off_t at, CARD32 v) {
  const int fd = open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &v, sizeof v, at), ssize_t(sizeof v));
  close(fd);
}

// As an ordinary user, the traps of another user are left out (making them needs root).
TEST(Hostile, EveryTrapUnderAnObjectsNameIsRefusedAndLeftAsItWas) {
  const bool root = geteuid() == 0;
  const std::string victim = Steps::TestDir() + "/victim";
  enum Kind { any, mutex, mapping };
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(const std::string& path, const Target& t)> make;
    std::string why;    // behind "refused: "; %s stands for the size of a mapping
    int err;            // the call's error code
    bool view = false;  // the view fails, not the open
  };
  std::vector<Case> cases = {
      {"symlink", any, [&](auto& p, auto&) { fs::create_symlink(victim, p); },
       "it is a symbolic link", ELOOP},
      {"dangling symlink", any, [&](auto& p, auto&) { fs::create_symlink(victim + "-new", p); },
       "it is a symbolic link", ELOOP},
      {"hard link", any, [&](auto& p, auto&) { fs::create_hard_link(victim, p); }, "it has 2 names",
       EACCES},
      {"fifo", any, [](auto& p, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file", EACCES},
      {"directory", any, [](auto& p, auto&) { fs::create_directory(p); }, "it is a directory",
       EISDIR},
      {"other user", any,
       [](auto& p, auto&) {
         std::ofstream(p) << "theirs";
         chmod(p.c_str(), 0600);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to uid " + std::to_string(geteuid()), EACCES},
      {"group-writable", any,
       [](auto& p, auto&) {
         std::ofstream{p};
         chmod(p.c_str(), 0620);
       },
       "its mode 0620 lets group or others in", EACCES},
      {"world-writable", any,
       [](auto& p, auto&) {
         std::ofstream{p};
         chmod(p.c_str(), 0606);
       },
       "its mode 0606 lets group or others in", EACCES},
      // The header of a live mutex, changed by another process of the user.
      {"magic", mutex,
       [](auto& p, auto& t) { Hold(t), Patch(p, offsetof(MutexFile, magic), 0x12345678); },
       "it holds no mutex", EPROTO},
      {"layout version", mutex,
       [](auto& p, auto& t) { Hold(t), Patch(p, offsetof(MutexFile, version), 2); },
       "its mutex has another layout version", EPROTO},
      {"ABI", mutex,
       [](auto& p, auto& t) { Hold(t), Patch(p, offsetof(MutexFile, abi), 32 | 0x4C00); },
       "its mutex is of another ABI (bitness)", EPROTO},
      {"size", mutex, [](auto& p, auto& t) { Hold(t), Patch(p, offsetof(MutexFile, size), 24); },
       "its mutex is of another ABI (bitness)", EPROTO},
      {"PID namespace", mutex,
       [](auto& p, auto& t) { Hold(t), Patch(p, offsetof(MutexFile, nsIno), 1); },
       "its mutex is of another PID namespace", EPROTO},
      // A live object cut or grown by another process of the user.
      {"truncated", mutex, [](auto& p, auto& t) { Hold(t), fs::resize_file(p, 16); },
       "it is too small for a mutex", EPROTO},
      {"truncated", mapping, [](auto& p, auto& t) { Hold(t), fs::resize_file(p, 8); },
       "it holds 8 bytes, fewer than a view of %s", EOVERFLOW, true},
      {"truncated to 0", mapping, [](auto& p, auto& t) { Hold(t), fs::resize_file(p, 0); },
       "it holds 0 bytes, fewer than a view of %s", EOVERFLOW, true},
  };
#if defined(__GLIBC__)
  // A mutex of another kind (here one with a priority ceiling that glibc would abort on). The
  // layer reads the kind in glibc's layout only.
  cases.push_back({"mutex kind", mutex,
                   [](auto& p, auto& t) {
                     Hold(t),
                         Patch(p, offsetof(MutexFile, m) + Os::Posix::mutexKindAt, 0xFFF800C1u);
                   },
                   "its mutex is of another kind", EPROTO});
#endif
  int k = 0;
  for (const auto& c : cases) {
    if (!root && std::string(c.name) == "other user") continue;
    for (const Target& t : targets) {
      if ((c.kind == mutex && t.size != 0) || (c.kind == mapping && t.size == 0)) continue;
      const std::string id = std::to_string(k++);
      SCOPED_TRACE(std::string(c.name) + " as " + t.file);
      // A session directory of the case's own, for the participant and for this process.
      const std::string session = Steps::Dir("s" + id);
      setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
      fs::remove(victim);
      std::ofstream(victim) << "victim";
      fs::permissions(victim, fs::perms(0600));
      const std::string path = session + "/" + t.file;
      c.make(path, t);
      if (HasFatalFailure()) return;
      const std::string was = Describe(path), victimWas = Describe(victim);
      const std::set<std::string> namesWere = Names(session);

      std::string why = c.why;
      if (const size_t s = why.find("%s"); s != std::string::npos)
        why.replace(s, 2, std::to_string(t.size));
      const std::string text =
          c.view ? "NewShm: MapViewOfFile failed, error code " + std::to_string(c.err)
                 : Failed(t, c.err);
      ExpectRefused(id, session, text, "Os: object \"" + path + "\" refused: " + why + "\r\n");

      EXPECT_EQ(Describe(path), was) << "the trap is as it was";
      EXPECT_EQ(Describe(victim), victimWas) << "nothing was changed through it";
      EXPECT_FALSE(fs::exists(victim + "-new")) << "nothing was created through it";
      std::set<std::string> names = namesWere;
      for (const Target& e : targets) {
        if (std::string(e.file) == t.file) break;
        names.insert(e.file);  // the objects made before this one
      }
      EXPECT_EQ(Names(session), names);
    }
  }
}

// A file that a process of the user has grown under a live object is still the object: the
// participant attaches and works, the mapping keeping the size the file has now.
TEST(Hostile, AGrownObjectFileStillWorks) {
  for (const Target& t : targets) {
    SCOPED_TRACE(t.file);
    const std::string session = Steps::Dir(std::string("s-") + t.file);
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    Hold(t);
    fs::resize_file(session + "/" + t.file, 1 << 20);
    auto p = Steps::Run({"tovrel", "rdr", "main", "read", "128"},
                        Steps::Dir(std::string("p-") + t.file), {"XDG_RUNTIME_DIR=" + session});
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), 0) << p.Out() << p.Err();
    EXPECT_EQ(p.Out(), "tovrel\nrdr\nread 128 " + std::string(256, '0') + "\n");
  }
}

// A live mutex that another process of the user overwrites while a participant has it open:
// the participant's next wait fails with a message that says why, never aborts in the C
// library or waits for ever on an owner that is gone.
TEST(Hostile, AMutexOverwrittenWhileInUseFailsTheNextWait) {
  Child::Proc ended = Child::Exec("/bin/true");
  ASSERT_TRUE(ended.Wait());
  struct Case {
    const char* name;
    off_t at;
    CARD32 value;
    std::string why;
  };
  std::vector<Case> cases = {
      {"header", offsetof(MutexFile, magic), 0x12345678, "its header was overwritten"},
  };
#if defined(__GLIBC__)
  const off_t m = offsetof(MutexFile, m);
  cases.push_back({"kind", m + static_cast<off_t>(Os::Posix::mutexKindAt), 0xFFF800C1u,
                   "its mutex is of another kind"});
  const std::string gone = std::to_string(ended.Pid());
  cases.push_back(
      {"owner that no longer exists", m + static_cast<off_t>(Os::Posix::mutexWordAt),
       static_cast<CARD32>(ended.Pid()),
       "its owner, thread " + gone + ", no longer exists, and the mutex does not say so"});
#endif
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(k++), session = Steps::Dir("s-over" + id);
    auto p = Steps::Run({"mtx", "Local\\T_Over", "hold", "over" + id, "wait"},
                        Steps::Dir("p-over" + id), {"XDG_RUNTIME_DIR=" + session});
    ASSERT_TRUE(p.WaitForOut("hold over" + id + "\n")) << p.Ending();
    Patch(session + "/T_Over", c.at, c.value);
    Steps::Go("over" + id);
    ASSERT_TRUE(p.Wait()) << p.Ending();
    EXPECT_EQ(p.Code(), 0) << p.Ending();
    EXPECT_EQ(p.Out(), "mtx 0\nhold over" + id + "\nwait 4294967295\n") << p.Ending();
    EXPECT_EQ(p.Err(), "Os: mutex \"" + session + "/T_Over\" refused: " + c.why + "\r\n");
  }
}

// The list words of a mutex (the links of the owner's list of robust mutexes, through which the
// C library's unlock writes) rewritten by another process of the user while a participant owns
// it: the release fails with a message that says what it found, instead of a crash.
TEST(Hostile, AMutexWhoseListWasRewrittenFailsTheRelease) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the list words are read in glibc's layout only";
#else
  const off_t m = offsetof(MutexFile, m);
  const off_t next = m + static_cast<off_t>(Os::Posix::mutexNextAt);
  struct Case {
    const char* name;
    off_t at;
    std::uint64_t value;
    int bytes;
  } cases[] = {
    {"next cleared", next, 0, sizeof(void*)},
    {"next into nowhere", next, 0x4141414141414141u, sizeof(void*)},
    {"next moved by its low half", next, 0x41414140u, 4},
#if __PTHREAD_MUTEX_HAVE_PREV
    {"previous into nowhere", m + static_cast<off_t>(Os::Posix::mutexPrevAt), 0x4141414141414141u,
     sizeof(void*)},
#endif
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(k++), session = Steps::Dir("s-list" + id);
    auto p = Steps::Run({"mtx", "Local\\T_List", "wait", "hold", "list" + id, "rel"},
                        Steps::Dir("p-list" + id), {"XDG_RUNTIME_DIR=" + session});
    ASSERT_TRUE(p.WaitForOut("hold list" + id + "\n")) << p.Ending();
    const int fd = open((session + "/T_List").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &c.value, c.bytes, c.at), c.bytes);
    close(fd);
    Steps::Go("list" + id);
    ASSERT_TRUE(p.Wait()) << p.Ending();
    EXPECT_EQ(p.Code(), 0) << p.Ending();
    EXPECT_EQ(p.Out(), "mtx 0\nwait 0\nhold list" + id + "\nrel! " + std::to_string(EPROTO) + "\n")
        << p.Ending();
    const std::string says =
        "Os: mutex \"" + session + "/T_List\" refused: its list words were rewritten: next ";
    EXPECT_EQ(p.Err().substr(0, says.size()), says) << p.Ending();
  }
#endif
}

// ---- The session directory ----------------------------------------------------------------------

// As an ordinary user, another user's directory is left out (making it needs root).
TEST(Hostile, EveryUnsafeSessionDirectoryIsRefusedAndNothingIsMadeInIt) {
  const bool root = geteuid() == 0;
  const std::string d = Steps::TestDir();
  const std::string good = Steps::Dir("good");
  const std::string failed = Failed(targets[0], EACCES);
  struct Case {
    const char* name;
    std::function<void(const std::string& p)> make;
    std::string why;
  } cases[] = {
      {"symlink", [&](auto& p) { fs::create_directory_symlink(good, p); }, "it is a symbolic link"},
      {"dangling symlink", [&](auto& p) { fs::create_directory_symlink(d + "/nowhere", p); },
       "it is a symbolic link"},
      {"fifo", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0700), 0); }, "it is not a directory"},
      {"file", [](auto& p) { std::ofstream(p) << "x"; }, "it is not a directory"},
      {"other user",
       [](auto& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0700);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to uid " + std::to_string(geteuid())},
      {"group-writable",
       [](auto& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0770);
       },
       "its mode 0770 lets group or others in"},
      {"world-writable",
       [](auto& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0707);
       },
       "its mode 0707 lets group or others in"},
      {"sticky and open to all",
       [](auto& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 01777);
       },
       "its mode 1777 lets group or others in"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && std::string(c.name) == "other user") continue;
    const std::string p = d + "/session-" + std::to_string(k);
    c.make(p);
    if (HasFatalFailure()) return;
    const std::string was = Describe(p);
    ExpectRefused("dir" + std::to_string(k++), p, failed,
                  "Os: session directory \"" + p + "\" refused: " + c.why + "\r\n");
    EXPECT_EQ(Describe(p), was);
    EXPECT_TRUE(fs::is_empty(good));
    EXPECT_FALSE(fs::exists(d + "/nowhere"));
  }
}

// Another user cannot squat the directory that a user's objects go to when there is no runtime
// directory: the user finds it taken, refuses it and makes nothing in it.
TEST(Hostile, ASquattedFallbackDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const std::string squat = "/dev/shm/tovrel-65534";
  fs::remove_all(squat);
  fs::create_directory(squat);  // root's, for the user 65534
  fs::permissions(squat, fs::perms(0700));
  ExpectRefused(
      "squat", "", Failed(targets[0], EACCES),
      "Os: session directory \"" + squat + "\" refused: it belongs to uid 0, not to uid 65534\r\n",
      {"uid", "65534"});
  EXPECT_TRUE(fs::is_empty(squat));
  fs::remove_all(squat);
}

// ---- The log file -------------------------------------------------------------------------------

// The log is the program's name with ".log" in the current directory, which may be shared with
// others. Anything under that name but a regular file of the user's own with one name and no
// group or other write bit is refused at start-up: the program says on standard error which
// file and why, ends with the run-time error of a failed open (255), and writes nothing through
// it; a FIFO does not make it wait.
struct LogTrap {
  const char* name;
  std::function<void(const std::string& log, const std::string& victim)> make;
  std::string why;
  int err;
};

void ExpectLogRefused(const LogTrap& c, const std::string& dir, const std::string& exe) {
  const std::string prg = fs::path(exe).filename();
  const std::string log = dir + "/" + prg + ".log", victim = Steps::TestDir() + "/victim";
  fs::remove(victim);
  std::ofstream(victim) << "victim";
  fs::permissions(victim, fs::perms(0600));
  c.make(log, victim);
  const std::string was = Describe(log), victimWas = Describe(victim);
  auto p = Child::Exec(exe, {}, {.cwd = dir, .env = {}});
  ASSERT_TRUE(p.Wait(std::chrono::seconds(10))) << "it hangs";
  EXPECT_EQ(p.Code(), 255);
  EXPECT_EQ(p.Err(), "Os: log file \"" + log + "\" refused: " + c.why +
                         "\r\nRun-time error: Log: open \"" + prg + ".log\" failed, error code " +
                         std::to_string(c.err) + "\r\n");
  EXPECT_EQ(p.Out(), "");
  EXPECT_EQ(Describe(log), was) << "the trap is as it was";
  EXPECT_EQ(Describe(victim), victimWas) << "nothing was written through it";
  EXPECT_FALSE(fs::exists(victim + "-new")) << "nothing was created through it";
}

TEST(Hostile, EveryTrapUnderTheLogsNameIsRefused) {
  const LogTrap cases[] = {
      {"fifo", [](auto& l, auto&) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); },
       "it is not a regular file", EACCES},
      {"symlink", [](auto& l, auto& v) { fs::create_symlink(v, l); }, "it is a symbolic link",
       ELOOP},
      {"dangling symlink", [](auto& l, auto& v) { fs::create_symlink(v + "-new", l); },
       "it is a symbolic link", ELOOP},
      {"hard link", [](auto& l, auto& v) { fs::create_hard_link(v, l); }, "it has 2 names", EACCES},
      {"directory", [](auto& l, auto&) { fs::create_directory(l); }, "it is a directory", EISDIR},
      {"world-writable",
       [](auto& l, auto&) {
         std::ofstream(l) << "old";
         chmod(l.c_str(), 0666);
       },
       "its mode 0666 lets group or others write to it", EACCES},
      {"group-writable",
       [](auto& l, auto&) {
         std::ofstream(l) << "old";
         chmod(l.c_str(), 0620);
       },
       "its mode 0620 lets group or others write to it", EACCES},
  };
  int k = 0;
  for (const auto& c : cases) {
    for (const char* exe : {TOVREL_RCV_SHORT, TOVREL_SND_SHORT}) {
      SCOPED_TRACE(std::string(c.name) + " " + exe);
      ExpectLogRefused(c, Steps::Dir("log" + std::to_string(k++)), exe);
    }
  }
}

// In a directory open to all (mode 1777), another user's FIFO or world-writable file under the
// log's name: refused, not waited for, not written to.
TEST(Hostile, AnotherUsersLogInASharedDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const std::string shared = Steps::Dir("shared");
  chmod(shared.c_str(), 01777);
  auto Theirs = [](const std::string& l) { ASSERT_EQ(chown(l.c_str(), 65534, 65534), 0); };
  const LogTrap cases[] = {
      {"their fifo",
       [&](auto& l, auto&) {
         ASSERT_EQ(mkfifo(l.c_str(), 0666), 0);
         chmod(l.c_str(), 0666);
         Theirs(l);
       },
       "it is not a regular file", EACCES},
      {"their world-writable file",
       [&](auto& l, auto&) {
         std::ofstream(l) << "theirs";
         chmod(l.c_str(), 0666);
         Theirs(l);
       },
       "it belongs to uid 65534, not to uid 0", EACCES},
      {"their file",
       [&](auto& l, auto&) {
         std::ofstream(l) << "theirs";
         chmod(l.c_str(), 0644);
         Theirs(l);
       },
       "it belongs to uid 65534, not to uid 0", EACCES},
  };
  for (const auto& c : cases) {
    for (const char* exe : {TOVREL_RCV_SHORT, TOVREL_SND_SHORT}) {
      SCOPED_TRACE(std::string(c.name) + " " + exe);
      for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
      ExpectLogRefused(c, shared, exe);
    }
  }
}

// ---- Other users and the log --------------------------------------------------------------------

// A folder that the user shares with another user (uid 65534): mode 1777, or 0777 without the
// sticky bit, in a directory that every user can enter. The programs are run by user, with a
// session directory of user's own; when that is not the test's own user (the test runs as
// root), through the ExecAs role.
struct Shared {
  Child::OpenDir d;
  std::string dir, run;
  unsigned user;
  Shared(mode_t mode, unsigned u) : dir(d.path + "/shared"), run(d.path + "/run"), user(u) {
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), mode);
    mkdir(run.c_str(), 0700);
    if (u != geteuid()) {
      EXPECT_EQ(chown(run.c_str(), u, u), 0);
    }
  }
  Child::Proc Start(const std::string& prg) const {
    const Child::Options o{dir, {"XDG_RUNTIME_DIR=" + run}};
    if (user == geteuid()) return Child::Exec(prg, {}, o);
    return Child::Start("ExecAs", {std::to_string(user), prg}, o);
  }
  // Gives a file of the test to uid u.
  void Give(const std::string& p, unsigned u) const {
    if (u != geteuid()) {
      EXPECT_EQ(lchown(p.c_str(), u, u), 0) << p;
    }
  }
};

// The ordinary user that a test running as root runs the programs as.
constexpr unsigned ordinaryUser = 65533;

// Another user who can reach the folder cannot hold the log to keep the programs from starting:
// the log is private to its user, so they cannot open it, whichever lock they would take on a
// read-only descriptor.
TEST(Hostile, AnotherUserCannotHoldTheLogToKeepTheProgramsFromStarting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const struct {
    const char* lock;
    const char* prg;
  } cases[] = {{"flock", TOVREL_RCV_SHORT},
               {"posix", TOVREL_RCV_SHORT},
               {"ofd", TOVREL_RCV_SHORT},
               {"flock", TOVREL_SND_SHORT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + " " + c.prg);
    const Shared s(01777, ordinaryUser);
    const std::string prg = s.d.Copy(c.prg);
    const std::string log = s.dir + "/" + fs::path(prg).filename().string() + ".log";
    auto first = s.Start(prg);
    ASSERT_TRUE(first.Wait());
    ASSERT_EQ(first.Err(), "");
    auto theirs = Steps::Run({"uid", "65534", "lock", c.lock, log, "hold", "theirs"}, s.dir);
    ASSERT_TRUE(theirs.WaitForOut("hold theirs")) << theirs.Ending();
    EXPECT_EQ(theirs.Out(), "uid\nlock! " + std::to_string(EACCES) + "\nhold theirs\n");
    auto second = s.Start(prg);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.Code(), 255);
    EXPECT_EQ(second.Err(), "");
    Logs::ExpectOrderlyEnd(Logs::LastRun(log));
  }
}

// A log that another user opened while others could still read it (an earlier version made it
// with mode 0644), and holds: the start ends with the run-time error of the open, and standard
// error names the process that holds the log. The log is private from then on.
TEST(Hostile, ALogHeldByAnotherUserIsRefusedNamingTheHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const Shared s(01777, ordinaryUser);
  const std::string prg = s.d.Copy(TOVREL_RCV_SHORT), log = s.dir + "/TovrelRcv.log";
  std::ofstream(log) << "earlier run\r\n";
  chmod(log.c_str(), 0644);
  s.Give(log, s.user);
  auto theirs = Steps::Run({"uid", "65534", "lock", "flock", log, "hold", "theirs"}, s.dir);
  ASSERT_TRUE(theirs.WaitForOut("hold theirs")) << theirs.Ending();
  ASSERT_EQ(theirs.Out(), "uid\nlock\nhold theirs\n");
  const std::string comm = Child::ReadFile("/proc/" + std::to_string(theirs.Pid()) + "/comm");
  auto p = s.Start(prg);
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.Code(), 255);
  EXPECT_EQ(p.Err(), "Os: log file \"" + log + "\" refused: it is in use by process " +
                         std::to_string(theirs.Pid()) + " (" + comm.substr(0, comm.find('\n')) +
                         ", uid 65534)\r\nRun-time error: Log: open \"TovrelRcv.log\" failed, "
                         "error code " +
                         std::to_string(EWOULDBLOCK) + "\r\n");
  EXPECT_EQ(Child::ReadFile(log), "earlier run\r\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What a rotation could change in a folder: each entry's kind, mode, owner, names, size and
// inode, and the bytes of the small ones.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    m[e.path().filename()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                             std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(st.st_ino) +
                             (st.st_size < 4096 ? " " + Child::ReadFile(e.path()) : "");
  }
  return m;
}

// A rotation deletes and renames only the user's own generations. With the current log full
// and, under one generation's name, a file that fails the log's check (another user's, or one
// with two names), a start is refused before anything is deleted or renamed: standard error
// names the file and says why, and the run-time error names the operation. Root is no
// exception. As an ordinary user, the cases with another user's file are left out.
TEST(Hostile, ARotationMovesNothingButTheUsersOwnGenerations) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    mode_t folder;
    bool asRoot;
    int gen;
    bool theirs;  // another user's file; otherwise the user's own with a second name
  } cases[] = {
      {"theirs at 016 in 1777", 01777, false, 16, true},
      {"theirs at 001 in 1777", 01777, false, 1, true},
      {"theirs at 016 in 0777", 0777, false, 16, true},
      {"theirs at 005 in 1777, as root", 01777, true, 5, true},
      {"own with two names at 009", 01777, false, 9, false},
  };
  for (const auto& c : cases) {
    if (!root && (c.theirs || c.asRoot)) continue;
    SCOPED_TRACE(c.name);
    const Shared s(c.folder, c.asRoot || !root ? geteuid() : ordinaryUser);
    const std::string prg = s.d.Copy(TOVREL_RCV_SHORT);
    for (int i = 0; i <= 16; ++i) {
      const std::string p = s.dir + "/" + Logs::GenName(i);
      std::ofstream(p) << (i == 0 ? "current" : "generation " + std::to_string(i));
      chmod(p.c_str(), i == 0 ? 0600 : 0644);  // the current log is private
      s.Give(p, c.theirs && i == c.gen ? 65534 : s.user);
    }
    fs::resize_file(s.dir + "/" + Logs::GenName(0), 134217728);  // full: the first line rotates
    if (!c.theirs) fs::create_hard_link(s.dir + "/" + Logs::GenName(c.gen), s.dir + "/other");
    const auto before = Snapshot(s.dir);
    auto p = s.Start(prg);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), 255);
    const std::string gen = Logs::GenName(c.gen);
    const std::string why = c.theirs
                                ? "it belongs to uid 65534, not to uid " + std::to_string(s.user)
                                : "it has 2 names";
    EXPECT_EQ(p.Err(), "Os: log file \"" + s.dir + "/" + gen + "\" refused: " + why +
                           "\r\nRun-time error: Log: " + (c.gen == 16 ? "delete" : "rename") +
                           " \"" + gen + "\" failed, error code " + std::to_string(EACCES) +
                           "\r\n");
    EXPECT_EQ(Snapshot(s.dir), before) << "nothing was deleted, renamed or written";
  }
}

}  // namespace
