// The named objects of the Linux platform layer: file mappings and mutexes, created by whoever
// asks first and opened by everyone later, alive while some process holds them. What every layer
// promises is tested in the contract table (contract_test.cpp); here, what is the Linux layer's
// own: its files, the racing creators, failures, the mutex file's header and the namespace. The
// other processes are real ones (the "steps" child role); each test has a session directory of
// its own.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "os/posix_sys.h"
#include "os_fault.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using Steps::Go;
using Steps::SessionDir;

// The names in a directory, the layer's temporary files included.
std::vector<std::string> Files(const std::string& dir = SessionDir()) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

// Waits until the child has written to standard error or has ended.
void WaitForErr(Child::Proc& p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.Err().empty() && p.Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---- Created, opened, shared --------------------------------------------------------------------

// Created and opened, shared, alive while held: the contract table (contract_test.cpp). Here, what
// the objects are on Linux: "Local\" names are files of the session directory; a mapping's holds
// its bare bytes, as many as its creator asked for, whatever a later opener asks.
TEST(Objects, TheObjectsAreFilesOfTheSessionDirectory) {
  ASSERT_NE(Os::CreateFileMappingA("Local\\T_Buffer", 64), nullptr);
  EXPECT_EQ(Os::GetLastError(), 0u);
  ASSERT_NE(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
  EXPECT_EQ(Os::GetLastError(), 0u);
  auto c = Steps::Run({"shm", "Local\\T_Buffer", "4096", "view", "64", "mtx", "Local\\T_Mutex"});
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.Out(), "shm 183\nview\nmtx 183\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"T_Buffer", "T_Mutex"}));
  EXPECT_EQ(fs::file_size(SessionDir() + "/T_Buffer"), 64u);
}

// Racing creators: exactly one of them creates, every other one opens the same object.
TEST(Objects, OfManyRacingProcessesExactlyOneCreates) {
  constexpr int n = 6;
  std::vector<Child::Proc> cs;
  for (int i = 0; i < n; ++i)
    cs.push_back(
        Steps::Run({"hold", "go", "shm", "Local\\T_Race", "16", "view", "16", "poke",
                    std::to_string(i + 1), "1", "mtx", "Local\\T_RaceMutex", "hold", "end"}));
  for (auto& c : cs) ASSERT_TRUE(c.WaitForOut("hold go\n"));
  Go("go");
  int created = 0;
  for (auto& c : cs) {
    ASSERT_TRUE(c.WaitForOut("hold end\n"));
    const std::string o = c.Out();
    const bool shm0 = o.find("shm 0\n") != std::string::npos;
    const bool mtx0 = o.find("mtx 0\n") != std::string::npos;
    EXPECT_EQ(o, std::string("hold go\n") + (shm0 ? "shm 0\n" : "shm 183\n") + "view\npoke\n" +
                     (mtx0 ? "mtx 0\n" : "mtx 183\n") + "hold end\n");
    created += shm0 + 10 * mtx0;
  }
  EXPECT_EQ(created, 11) << "one creator of the mapping, one of the mutex";
  // All wrote into one object, and it is the only file there.
  Os::Handle m = Os::CreateFileMappingA("Local\\T_Race", 16);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Os::GetLastError(), Os::errAlreadyExists);
  const BYTE v = *static_cast<BYTE*>(Os::MapViewOfFile(m, 16));
  EXPECT_TRUE(v >= 1 && v <= n) << int(v);
  EXPECT_EQ(Files(), (std::vector<std::string>{"T_Race", "T_RaceMutex"}));
  Go("end");
}

// ---- Lifetime -----------------------------------------------------------------------------------

// The object's descriptors do not pass to a program that a holder starts.
TEST(Objects, DescriptorsAreCloseOnExec) {
  ASSERT_NE(Os::CreateFileMappingA("Local\\T_Buffer", 16), nullptr);
  ASSERT_NE(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
  int seen = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.parent_path() != fs::path(SessionDir())) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << target;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

// ---- Mappings -----------------------------------------------------------------------------------

TEST(Objects, HandlesOfTheWrongKindFail) {
  EXPECT_EQ(Os::CreateFileMappingA("Local\\T_Buffer", 0), nullptr);
  EXPECT_EQ(Os::GetLastError(), unsigned(EINVAL));
  EXPECT_EQ(Os::MapViewOfFile(nullptr, 16), nullptr);
  Os::Handle mtx = Os::CreateMutexA("Local\\T_Mutex");
  ASSERT_NE(mtx, nullptr);
  EXPECT_EQ(Os::MapViewOfFile(mtx, 16), nullptr);
  Os::Handle shm = Os::CreateFileMappingA("Local\\T_Buffer", 16);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(Os::WaitForSingleObject(shm, 0), Os::waitFailed);
  EXPECT_FALSE(Os::ReleaseMutex(shm));
}

// Pages are reserved when the object is made: a full file system fails the creation instead of
// raising SIGBUS later, and the failed creation leaves nothing alive and no temporary file.
int NoSpace(int, off_t, off_t) {
  return ENOSPC;
}
TEST(Objects, AFailedCreationLeavesNothingBehind) {
  {
    OsFault::Guard g;
    OsFault::Sys().posix_fallocate = NoSpace;
    EXPECT_EQ(Os::CreateFileMappingA("Local\\T_Buffer", 1 << 20), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(ENOSPC));
    EXPECT_EQ(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(ENOSPC));
  }
  for (const auto& f : Files()) EXPECT_NE(f[0], '.') << f;
  ASSERT_NE(Os::CreateFileMappingA("Local\\T_Buffer", 1 << 20), nullptr);
  EXPECT_EQ(Os::GetLastError(), 0u);
  ASSERT_NE(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
  EXPECT_EQ(Os::GetLastError(), 0u);
  EXPECT_EQ(fs::file_size(SessionDir() + "/T_Buffer"), 1u << 20);
}

// ---- Mutexes ------------------------------------------------------------------------------------

// A wait with a time limit ends at a deadline on the monotonic clock, so that setting the
// system clock neither stretches nor cuts it: the deadline is the monotonic time read at the
// call plus the limit, and the lock is told to measure it on that clock. The clock reads a
// fixed time just short of a whole second, so that every limit carries into the seconds.
struct ClockLockSeen {
  int reads = 0, locks = 0;
  clockid_t read = -1, lock = -1;
  timespec deadline{};
} seen;

int FixedClock(clockid_t c, timespec* ts) {
  ++seen.reads;
  seen.read = c;
  *ts = {1000, 999500000};
  return 0;
}

int TimesOut(pthread_mutex_t*, clockid_t c, const timespec* t) {
  ++seen.locks;
  seen.lock = c;
  seen.deadline = *t;
  return ETIMEDOUT;
}

TEST(Objects, AWaitWithATimeLimitEndsAtAMonotonicDeadline) {
  Os::Handle m = Os::CreateMutexA("Local\\T_Mutex");
  ASSERT_NE(m, nullptr);
  const struct {
    CARD32 ms;
    time_t sec;
    long nsec;
  } cases[] = {
      {0, 1000, 999500000},
      {1, 1001, 500000},
      {50, 1001, 49500000},
      {1500, 1002, 499500000},
      {Os::infinite - 1, 1000 + 4294967 + 1, 293500000},  // the longest limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    seen = {};
    CARD32 got = 0;
    {
      OsFault::Guard g;
      OsFault::Sys().clock_gettime = FixedClock;
      OsFault::Sys().pthread_mutex_clocklock = TimesOut;
      got = Os::WaitForSingleObject(m, c.ms);
    }
    EXPECT_EQ(got, Os::waitTimeout);
    EXPECT_EQ(seen.reads, 1);
    EXPECT_EQ(seen.read, CLOCK_MONOTONIC);
    ASSERT_EQ(seen.locks, 1);
    EXPECT_EQ(seen.lock, CLOCK_MONOTONIC);
    EXPECT_EQ(seen.deadline.tv_sec, c.sec);
    EXPECT_EQ(seen.deadline.tv_nsec, c.nsec);
  }
  EXPECT_EQ(Os::WaitForSingleObject(m, 0), Os::waitObject0) << "the mutex stayed free";
  EXPECT_TRUE(Os::ReleaseMutex(m));
}

// The mutex file's header is checked on every open: a file of another layout, bitness or PID
// namespace, or no mutex at all, is refused with EPROTO. The header is reached here the way
// the README describes: a mapping opened on the mutex's name sees its file as plain bytes.
TEST(Objects, AMutexWhoseHeaderDoesNotMatchIsRefused) {
  ASSERT_NE(Os::CreateFileMappingA("Local\\T_Buffer", 64), nullptr);
  EXPECT_EQ(Os::CreateMutexA("Local\\T_Buffer"), nullptr);
  EXPECT_EQ(Os::GetLastError(), unsigned(EPROTO));

  ASSERT_NE(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
  Os::Handle h = Os::CreateFileMappingA("Local\\T_Mutex", 32);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Os::GetLastError(), Os::errAlreadyExists);
  CARD32* header = static_cast<CARD32*>(Os::MapViewOfFile(h, 32));
  ASSERT_NE(header, nullptr);
  using Os::Posix::MutexFile;
  for (size_t at :
       {offsetof(MutexFile, magic), offsetof(MutexFile, version), offsetof(MutexFile, size),
        offsetof(MutexFile, abi), offsetof(MutexFile, nsDev), offsetof(MutexFile, nsIno)}) {
    SCOPED_TRACE(at);
    header[at / 4] ^= 0x100;
    auto c = Steps::Run({"mtx", "Local\\T_Mutex"});
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.Out(), "mtx! " + std::to_string(EPROTO) + "\n");
    header[at / 4] ^= 0x100;
  }
  auto c = Steps::Run({"mtx", "Local\\T_Mutex", "try", "rel"});
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.Out(), "mtx 183\ntry 0\nrel\n");
}

// A waiter whose wake-up was used up by another: a waiter woken and killed before it took the
// mutex leaves the futex word without the bit that tells a release that anyone sleeps, so no
// release, and no death of the owner, wakes the waiters left asleep. Made here by clearing that
// bit under a waiter asleep in the lock: it still gets the mutex when the owner gives it back,
// and is told 128 when the owner dies owning it.
TEST(Objects, AWaiterWhoseWakeUpWasLostStillGetsTheMutex) {
  using Os::Posix::MutexFile;
  struct {
    const char* name;
    const char* end;  // the owner's step after its hold
    std::string told;
  } cases[] = {{"released", "rel", "wait 0"}, {"owner killed", "kill", "wait 128"}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Local\\T_Lost" + std::to_string(k), go = "end" + std::to_string(k);
    ++k;
    auto owner = Steps::Run({"mtx", name, "wait", "hold", go, c.end});
    ASSERT_TRUE(owner.WaitForOut("hold " + go + "\n")) << owner.Ending();
    auto waiter = Steps::Run({"mtx", name, "wait"});
    ASSERT_TRUE(waiter.WaitForOut("mtx 183\n")) << waiter.Ending();
    // The mutex file, seen as plain bytes through a mapping of the same name.
    Os::Handle h = Os::CreateFileMappingA(name.c_str(), sizeof(MutexFile));
    ASSERT_NE(h, nullptr);
    auto* f = static_cast<unsigned char*>(Os::MapViewOfFile(h, sizeof(MutexFile)));
    ASSERT_NE(f, nullptr);
    auto* word =
        reinterpret_cast<std::uint32_t*>(f + offsetof(MutexFile, m) + Os::Posix::mutexWordAt);
    const auto asleep = [&] {
      const std::string wchan = Child::ReadFile("/proc/" + std::to_string(waiter.Pid()) + "/wchan");
      return (__atomic_load_n(word, __ATOMIC_SEQ_CST) & Os::Posix::mutexWaitersBit) != 0 &&
             wchan.rfind("futex", 0) == 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!asleep() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(asleep()) << "the waiter never slept in the lock; " << waiter.Ending();
    __atomic_fetch_and(word, ~Os::Posix::mutexWaitersBit, __ATOMIC_SEQ_CST);
    Go(go);
    EXPECT_TRUE(waiter.WaitForOut("mtx 183\n" + c.told + "\n", std::chrono::seconds(30)))
        << waiter.Ending();
    ASSERT_TRUE(owner.Wait()) << owner.Ending();
  }
}

// Names itself by its argument, writes "named" and sleeps until it is killed: a live process
// that owns nothing.
CHILD_ROLE(Named) {
  prctl(PR_SET_NAME, args.at(0).c_str(), 0, 0, 0);
  std::printf("named\n");
  std::fflush(stdout);
  for (;;) pause();
}

// A futex word that names a live thread of another process, which never took the mutex (another
// process of the user wrote its id there): a waiter without a limit says after a second, once,
// for whom it waits, naming the process with its name made safe to show, and waits on. It gets
// the mutex when the word is given back.
TEST(Objects, AWaiterKeptWaitingByAnotherProcessSaysForWhom) {
  using Os::Posix::MutexFile;
  auto named = Child::Start("Named", {"\x1b[2Jowner"});
  ASSERT_TRUE(named.WaitForOut("named\n")) << named.Ending();
  ASSERT_NE(Os::CreateMutexA("Local\\T_Owned"), nullptr);
  Os::Handle h = Os::CreateFileMappingA("Local\\T_Owned", sizeof(MutexFile));
  ASSERT_NE(h, nullptr);
  auto* f = static_cast<unsigned char*>(Os::MapViewOfFile(h, sizeof(MutexFile)));
  ASSERT_NE(f, nullptr);
  auto* word =
      reinterpret_cast<std::uint32_t*>(f + offsetof(MutexFile, m) + Os::Posix::mutexWordAt);
  __atomic_store_n(word, static_cast<std::uint32_t>(named.Pid()), __ATOMIC_SEQ_CST);
  auto waiter = Steps::Run({"mtx", "Local\\T_Owned", "wait", "rel"});
  WaitForErr(waiter);
  const std::string says = "Os: mutex \"" + SessionDir() + "/T_Owned\": waiting for process " +
                           std::to_string(named.Pid()) + " (\\x1B[2Jowner, uid " +
                           std::to_string(geteuid()) + "), which owns it\r\n";
  EXPECT_EQ(waiter.Err(), says);
  EXPECT_EQ(waiter.Out(), "mtx 183\n") << "it waits";
  // Long enough for a line said every second to show twice; the line is said once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(waiter.Err(), says);
  EXPECT_EQ(waiter.Out(), "mtx 183\n") << "it still waits";
  __atomic_store_n(word, 0u, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(waiter.Wait()) << waiter.Ending();
  EXPECT_EQ(waiter.Out(), "mtx 183\nwait 0\nrel\n");
  EXPECT_EQ(waiter.Err(), says);
}

// ---- The namespace ------------------------------------------------------------------------------

// Names are plain file names of the session directory; anything that could reach outside it, or
// meet the layer's temporary files, is refused and creates nothing.
TEST(Objects, NamesThatCouldLeaveTheSessionDirectoryAreRefused) {
  const std::string longName = "Local\\" + std::string(256, 'n');
  struct Case {
    std::string name;
    int err;
  } cases[] = {
      {"Local\\", EINVAL},     {"Local\\a/b", EINVAL},     {"Local\\..", EINVAL},
      {"Local\\a..b", EINVAL}, {"Local\\.hidden", EINVAL}, {"Global\\T_Buffer", EINVAL},
      {"Local\\x\\y", EINVAL}, {longName, ENAMETOOLONG},   {"Local\\/etc/passwd", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Os::CreateFileMappingA(c.name.c_str(), 16), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(c.err));
    EXPECT_EQ(Os::CreateMutexA(c.name.c_str()), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(c.err));
  }
  EXPECT_TRUE(Files().empty());
  // The longest name that fits, and a name without the prefix, are fine.
  EXPECT_NE(Os::CreateFileMappingA(("Local\\" + std::string(255, 'n')).c_str(), 16), nullptr);
  EXPECT_NE(Os::CreateFileMappingA("Plain", 16), nullptr);
  EXPECT_EQ(Files(), (std::vector<std::string>{"Plain", std::string(255, 'n')}));
}

// Something other than an object file of ours under an object's name is never opened, and is
// left as it was.
TEST(Objects, FilesThatAreNotObjectsOfOursAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string d = SessionDir();
  std::ofstream(d + "/Open") << "x";
  fs::permissions(d + "/Open", fs::perms(0644));
  std::ofstream(d + "/Foreign") << "x";
  fs::permissions(d + "/Foreign", fs::perms(0600));
  ASSERT_EQ(chown((d + "/Foreign").c_str(), 65534, 65534), 0);
  std::ofstream(d + "/Linked") << "x";
  fs::permissions(d + "/Linked", fs::perms(0600));
  fs::create_hard_link(d + "/Linked", d + "/Linked2");
  fs::create_directory(d + "/Dir");
  fs::create_symlink("/etc/passwd", d + "/Link");
  ASSERT_EQ(mkfifo((d + "/Fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int err;
  } cases[] = {{"Local\\Open", EACCES}, {"Local\\Foreign", EACCES}, {"Local\\Linked", EACCES},
               {"Local\\Dir", EISDIR},  {"Local\\Link", ELOOP},     {"Local\\Fifo", EACCES}};
  const auto before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Os::CreateFileMappingA(c.name, 16), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(c.err));
    EXPECT_EQ(Os::CreateMutexA(c.name), nullptr);
    EXPECT_EQ(Os::GetLastError(), unsigned(c.err));
  }
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(fs::file_size(d + "/Open"), 1u);
  EXPECT_EQ(fs::file_size(d + "/Linked"), 1u);
}

// The session directory itself must be a directory of the user's own that nobody else may
// enter; otherwise every creation fails with the access-denied code and a message that says
// why, and nothing is made through it.
TEST(Objects, AnUnsafeSessionDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string d = SessionDir();
  fs::create_directory(d + "/good");
  fs::permissions(d + "/good", fs::perms(0700));
  fs::create_directory_symlink(d + "/good", d + "/link");
  fs::create_directory(d + "/open");
  fs::permissions(d + "/open", fs::perms(0750));
  fs::create_directory(d + "/foreign");
  fs::permissions(d + "/foreign", fs::perms(0700));
  ASSERT_EQ(chown((d + "/foreign").c_str(), 65534, 65534), 0);
  std::ofstream(d + "/file") << "x";
  struct Case {
    const char* dir;
    std::string why;
  } cases[] = {
      {"link", "it is a symbolic link"},
      {"open", "its mode 0750 lets group or others in"},
      {"foreign", "it belongs to uid 65534, not to uid 0"},
      {"file", "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = d + "/" + c.dir;
    auto ch = Steps::Run({"shm", "Local\\T_Buffer", "16", "mtx", "Local\\T_Mutex"}, "",
                         {"XDG_RUNTIME_DIR=" + dir});
    ASSERT_TRUE(ch.Wait());
    EXPECT_EQ(ch.Out(), "shm! 13\nmtx! 13\n");
    const std::string msg = "Os: session directory \"" + dir + "\" refused: " + c.why + "\r\n";
    EXPECT_EQ(ch.Err(), msg + msg);
    if (fs::is_directory(dir)) {
      EXPECT_TRUE(Files(dir).empty());
    }
  }
  EXPECT_TRUE(Files(d + "/good").empty());
}

// Another user cannot reach the objects: the session directory is not theirs.
TEST(Objects, AnotherUserCannotOpenTheObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Os::Handle m = Os::CreateFileMappingA("Local\\T_Buffer", 16);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(Os::CreateMutexA("Local\\T_Mutex"), nullptr);
  static_cast<BYTE*>(Os::MapViewOfFile(m, 16))[0] = 0x11;
  const auto before = Files();
  auto c = Steps::Run({"uid", "65534", "shm", "Local\\T_Buffer", "16", "mtx", "Local\\T_Mutex",
                       "shm", "Local\\T_New", "16"});
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.Out(), "uid\nshm! 13\nmtx! 13\nshm! 13\n");
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(static_cast<BYTE*>(Os::MapViewOfFile(m, 16))[0], 0x11);
}

// Without a runtime directory (empty, or no absolute path) the layer keeps its objects
// in /dev/shm/tovrel-<uid>, which it makes with mode 0700.
TEST(Objects, WithoutARuntimeDirectoryTheObjectsLiveInDevShm) {
  const std::string name = "T_Fallback_" + std::to_string(getpid());
  const std::string dir = "/dev/shm/tovrel-" + std::to_string(geteuid());
  for (const char* env : {"XDG_RUNTIME_DIR=", "XDG_RUNTIME_DIR=relative"}) {
    SCOPED_TRACE(env);
    auto c = Steps::Run({"shm", "Local\\" + name, "16"}, "", {env});
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.Out(), "shm 0\n");
    struct stat s {};
    ASSERT_EQ(lstat(dir.c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, 0700u);
    EXPECT_EQ(s.st_uid, geteuid());
    EXPECT_TRUE(fs::exists(dir + "/" + name));
    fs::remove(dir + "/" + name);
  }
}

// /run/user/<uid> appears while a program of the user runs (a first login): the program keeps
// its objects in /dev/shm/tovrel-<uid>, and one started now, without a runtime directory or
// with /run/user/<uid> as its runtime directory, in any spelling, still meets them there. Once
// nobody holds them, new objects go to /run/user/<uid>. Played by a user of the test's own,
// whose /run/user directory the test makes and removes.
TEST(Objects, AProgramStartedAfterTheRuntimeDirectoryAppearedMeetsTheOlderOnes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's runtime directory";
  const std::string uid = std::to_string(40000 + getpid() % 20000);
  const std::string run = "/run/user/" + uid, fallback = "/dev/shm/tovrel-" + uid;
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{run, fallback};
  ASSERT_FALSE(fs::exists(run));
  const std::string name = "Local\\T_Meet";
  // It sleeps rather than holds: the test's own directory, where a hold waits for its word, is
  // closed to that user.
  auto older =
      Steps::Run({"uid", uid, "shm", name, "16", "view", "16", "poke", "7", "1", "sleep", "600000"},
                 "/", {"XDG_RUNTIME_DIR="});
  ASSERT_TRUE(older.WaitForOut("uid\nshm 0\nview\npoke\n")) << older.Ending();
  fs::create_directories("/run/user");
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), std::stoul(uid), std::stoul(uid)), 0);
  // A link to /run/user in a directory that the user can enter, as /var/run leads to /run.
  Child::OpenDir d;
  fs::create_directory_symlink("/run/user", d.path + "/user");
  for (const std::string& x : {std::string(), run, run + "/", "/run/./user//" + uid + "/.",
                               d.path + "/user/" + uid, "/run/user/../user/" + uid}) {
    const std::string e = "XDG_RUNTIME_DIR=" + x;
    SCOPED_TRACE(e);
    auto later = Steps::Run({"uid", uid, "shm", name, "16", "view", "16", "peek", "1"}, "/", {e});
    ASSERT_TRUE(later.Wait()) << later.Ending();
    EXPECT_EQ(later.Out(), "uid\nshm 183\nview\npeek 07\n") << later.Ending();
  }
  EXPECT_FALSE(fs::exists(run + "/T_Meet"));
  older.Signal(SIGKILL);
  ASSERT_TRUE(older.Wait()) << older.Ending();
  auto anew = Steps::Run({"uid", uid, "shm", name, "16"}, "/", {"XDG_RUNTIME_DIR="});
  ASSERT_TRUE(anew.Wait()) << anew.Ending();
  EXPECT_EQ(anew.Out(), "uid\nshm 0\n");
  EXPECT_TRUE(fs::exists(run + "/T_Meet"));
}

// ---- Users, umasks and creators that die
// ---------------------------------------------------------

// The layer's temporary files in the session directory.
std::vector<std::string> Temporaries(const std::string& dir = SessionDir()) {
  std::vector<std::string> v;
  for (const std::string& f : Files(dir))
    if (f.rfind(".tovrel-", 0) == 0) v.push_back(f);
  return v;
}

int DieFallocating(int, off_t, off_t) {
  kill(getpid(), SIGKILL);
  return EIO;
}
int DieRenaming(int, const char*, int, const char*, unsigned) {
  kill(getpid(), SIGKILL);
  return -1;
}
// Creates the mapping T_Dying and is killed (SIGKILL: nothing of the process runs any more)
// while it reserves the fresh file's pages ("fallocate") or right before the fresh file takes
// the object's name ("rename").
CHILD_ROLE(DieCreating) {
  if (args.at(0) == "fallocate") OsFault::Sys().posix_fallocate = DieFallocating;
  if (args.at(0) == "rename") OsFault::Sys().renameat2 = DieRenaming;
  Os::CreateFileMappingA("Local\\T_Dying", 4096);
  return 1;
}

// Creates the mapping T_Slow, writing "creating" and waiting for Go("slow") while its fresh
// file is being made, then "shm <last error>"; with the argument "keep", then keeps it until
// Go("kept"). A second argument is the name that the process gives itself first.
CHILD_ROLE(SlowCreating) {
  if (args.size() > 1) prctl(PR_SET_NAME, args[1].c_str(), 0, 0, 0);
  OsFault::Sys().posix_fallocate = [](int fd, off_t at, off_t n) {
    std::printf("creating\n");
    std::fflush(stdout);
    while (!fs::exists(Steps::GoFile("slow")))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Os::Posix::sysDefault.posix_fallocate(fd, at, n);
  };
  const bool ok = Os::CreateFileMappingA("Local\\T_Slow", 4096) != nullptr;
  std::printf("shm%s %u\n", ok ? "" : "!", Os::GetLastError());
  std::fflush(stdout);
  while (!args.empty() && !fs::exists(Steps::GoFile("kept")))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}

// A creator killed while it builds a new object leaves no temporary file for good: the next
// process that creates an object in the directory removes it. The temporary file of a creator
// that still runs is left alone, and its creation succeeds.
TEST(Objects, NoTemporaryFileOutlivesItsCreator) {
  for (const char* when : {"fallocate", "rename"}) {
    SCOPED_TRACE(when);
    auto d = Child::Start("DieCreating", {when});
    ASSERT_TRUE(d.Wait());
    ASSERT_EQ(d.Signalled(), SIGKILL);
    auto next = Steps::Run({"shm", "Local\\T_Dying", "4096"});
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Out(), "shm 0\n");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  }
  auto slow = Child::Start("SlowCreating");
  ASSERT_TRUE(slow.WaitForOut("creating\n"));
  ASSERT_EQ(Temporaries().size(), 1u);
  auto other = Steps::Run({"shm", "Local\\T_Other", "16"});
  ASSERT_TRUE(other.Wait());
  EXPECT_EQ(other.Out(), "shm 0\n");
  EXPECT_EQ(Temporaries().size(), 1u) << "a live creator's file was removed";
  Go("slow");
  ASSERT_TRUE(slow.Wait());
  EXPECT_EQ(slow.Out(), "creating\nshm 0\n");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A process that holds the creation guard for long (here a creator that waits in the middle of
// building the object) keeps every other opener waiting: after a second they say for whom, and
// they open the object once it is built. The holder's name, which another process of the user
// may have chosen, is shown with its control characters escaped.
TEST(Objects, AnOpenerKeptWaitingByACreatorSaysForWhom) {
  const struct {
    std::string name;  // that the creator gives itself; empty: it keeps its own
    std::string shown;
  } cases[] = {{"", "tovrel_tests"}, {"\x1b[2Jcleared", "\\x1B[2Jcleared"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::remove(Steps::GoFile("slow"));
    fs::remove(Steps::GoFile("kept"));
    Child::Args args = {"keep"};
    if (!c.name.empty()) args.push_back(c.name);
    auto slow = Child::Start("SlowCreating", args);
    ASSERT_TRUE(slow.WaitForOut("creating\n")) << slow.Ending();
    auto other = Steps::Run({"shm", "Local\\T_Slow", "4096"});
    WaitForErr(other);
    EXPECT_EQ(other.Err(), "Os: object \"" + SessionDir() + "/T_Slow\": waiting for process " +
                               std::to_string(slow.Pid()) + " (" + c.shown + ", uid " +
                               std::to_string(geteuid()) + "), which creates or opens it\r\n");
    EXPECT_EQ(other.Out(), "") << "it waits";
    Go("slow");
    ASSERT_TRUE(other.Wait()) << other.Ending();
    EXPECT_EQ(other.Out(), "shm 183\n");
    Go("kept");
    ASSERT_TRUE(slow.Wait()) << slow.Ending();
    EXPECT_EQ(slow.Out(), "creating\nshm 0\n");
  }
}

// When every temporary name of the process is taken (here by files planted under them), the
// creation fails with EEXIST and removes none of them: a name it did not make is not its own.
TEST(Objects, ATakenTemporaryNameIsNeverRemoved) {
  std::vector<std::string> planted;
  for (int k = 0; k < 100; ++k) {
    planted.push_back(".tovrel-" + std::to_string(getpid()) + "-" + std::to_string(k));
    std::ofstream(SessionDir() + "/" + planted.back()) << "planted";
  }
  EXPECT_EQ(Os::CreateFileMappingA("Local\\T_Buffer", 16), nullptr);
  EXPECT_EQ(Os::GetLastError(), unsigned(EEXIST));
  for (const std::string& f : planted)
    EXPECT_EQ(Child::ReadFile(SessionDir() + "/" + f), "planted") << f;
}

// Runs the steps (the arguments after the first two) with the umask given in octal, as the user
// given (root gives up its uid; "-" stays), and with XDG_RUNTIME_DIR removed when it is empty.
// The steps "keep NAME" create the mapping NAME of 16 bytes, write "shm <last error>" and keep
// it until the process is killed.
CHILD_ROLE(AsUser) {
  umask(static_cast<mode_t>(std::stoul(args.at(0), nullptr, 8)));
  if (args.at(1) != "-") {
    const unsigned u = static_cast<unsigned>(std::stoul(args.at(1)));
    if (setgroups(0, nullptr) != 0 || setgid(u) != 0 || setuid(u) != 0) return 2;
  }
  if (const char* x = getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '\0')
    unsetenv("XDG_RUNTIME_DIR");
  if (args.at(2) == "keep") {
    const bool ok = Os::CreateFileMappingA(args.at(3).c_str(), 16) != nullptr;
    std::printf("shm%s %u\n", ok ? "" : "!", Os::GetLastError());
    std::fflush(stdout);
    for (;;) pause();
  }
  std::vector<std::string> a = {"tovrel_tests", "--tovrel-child-role=steps"};
  a.insert(a.end(), args.begin() + 2, args.end());
  std::vector<char*> v;
  for (std::string& x : a) v.push_back(x.data());
  Child::RunRoleIfAsked(static_cast<int>(v.size()), v.data());
  return 4;
}

mode_t Mode(const std::string& p) {
  struct stat s {};
  return lstat(p.c_str(), &s) == 0 ? s.st_mode & 07777 : 0;
}

// The modes that the layer checks are set by the layer, whatever the umask: an ordinary user
// (as root, the test becomes uid 65531) whose umask takes owner bits away still gets a
// session directory of mode 0700 and object files of mode 0600, and a directory or an object
// file of the user's own that only lacks owner bits (left by such a start) is repaired.
TEST(Objects, TheModesTheLayerReliesOnDoNotDependOnTheUmask) {
  const bool root = geteuid() == 0;
  const unsigned uid = root ? 65531 : geteuid();
  const std::string user = root ? std::to_string(uid) : "-";
  const std::string fallback = "/dev/shm/tovrel-" + std::to_string(uid);
  Child::OpenDir d;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) fs::remove_all(dir);
    }
  } cleanup{root ? fallback : ""};  // the fallback directory of the test's own user
  struct Case {
    const char* name;
    const char* umask;
    std::function<std::string()> make;  // the session directory ("" for none)
    std::string dir;                    // the directory that the objects must be in
  } cases[] = {
      {"a session directory without its x bit", "022",
       [&] {
         const std::string s = d.path + "/a";
         mkdir(s.c_str(), 0700);
         chmod(s.c_str(), 0600);
         return s;
       },
       d.path + "/a"},
      {"an object file without its write bit", "022",
       [&] {
         const std::string s = d.path + "/b";
         mkdir(s.c_str(), 0700);
         std::ofstream(s + "/T_Buffer") << "left";
         chmod((s + "/T_Buffer").c_str(), 0400);
         if (root) chown((s + "/T_Buffer").c_str(), uid, uid);
         return s;
       },
       d.path + "/b"},
      {"objects made under umask 0277", "0277",
       [&] {
         const std::string s = d.path + "/c";
         mkdir(s.c_str(), 0700);
         return s;
       },
       d.path + "/c"},
      {"the fallback directory made under umask 0177", "0177",
       [&] {
         fs::remove_all(fallback);
         return std::string();
       },
       fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir == fallback && !root) {
      std::printf(
          "skipped \"%s\": the user's own fallback directory is shared by the tests; as "
          "root a user of its own is used\n",
          c.name);
      continue;
    }
    const std::string s = c.make();
    if (root && !s.empty()) {
      ASSERT_EQ(chown(s.c_str(), uid, uid), 0);
    }
    for (int run = 0; run < 2; ++run) {
      auto p = Child::Start(
          "AsUser", {c.umask, user, "shm", "Local\\T_Buffer", "16", "mtx", "Local\\T_Mutex"},
          Child::Options{"", {"XDG_RUNTIME_DIR=" + s}});
      ASSERT_TRUE(p.Wait());
      EXPECT_EQ(p.Out(), "shm 0\nmtx 0\n") << p.Err();
      EXPECT_EQ(p.Err(), "");
    }
    EXPECT_EQ(Mode(c.dir), 0700u);
    EXPECT_EQ(Mode(c.dir + "/T_Buffer"), 0600u);
    EXPECT_EQ(Mode(c.dir + "/T_Mutex"), 0600u);
  }
}

// Started without XDG_RUNTIME_DIR (cron, a service, "sudo -u"), a process keeps its objects in
// /run/user/<uid> when that is a safe directory of the user's own, and so meets the user's
// programs that have the variable set; one that is not safe is passed over for the fallback.
TEST(Objects, WithoutARuntimeDirectoryTheUsersRunDirectoryIsUsedWhenItIsSafe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make /run/user/<uid> for another user";
  const unsigned uid = 65530;
  const std::string run = "/run/user/" + std::to_string(uid);
  const std::string fallback = "/dev/shm/tovrel-" + std::to_string(uid);
  // Whatever the test made is removed at its end, also when an assertion ends it early.
  struct Cleanup {
    std::string run, fallback;
    bool madeRunUser = mkdir("/run/user", 0755) == 0;
    ~Cleanup() {
      fs::remove_all(run);
      fs::remove_all(fallback);
      if (madeRunUser) rmdir("/run/user");
    }
  } cleanup{run, fallback};
  struct Case {
    mode_t mode;
    std::string dir;  // where the objects must be
  } cases[] = {{0700, run}, {0755, fallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::remove_all(run);
    fs::remove_all(fallback);
    ASSERT_EQ(mkdir(run.c_str(), c.mode), 0);
    chmod(run.c_str(), c.mode);
    ASSERT_EQ(chown(run.c_str(), uid, uid), 0);
    auto a = Child::Start("AsUser", {"022", std::to_string(uid), "keep", "Local\\T_Meet"},
                          Child::Options{"", {"XDG_RUNTIME_DIR="}});
    ASSERT_TRUE(a.WaitForOut("\n")) << a.Err();
    EXPECT_EQ(a.Out(), "shm 0\n");
    EXPECT_EQ(a.Err(), "");
    EXPECT_TRUE(fs::exists(c.dir + "/T_Meet"));
    if (c.dir == run) {
      auto b = Child::Start("AsUser", {"022", std::to_string(uid), "shm", "Local\\T_Meet", "16"},
                            Child::Options{"", {"XDG_RUNTIME_DIR=" + run}});
      ASSERT_TRUE(b.Wait());
      EXPECT_EQ(b.Out(), "shm 183\n") << "the two processes did not meet";
    }
  }
}

}  // namespace
