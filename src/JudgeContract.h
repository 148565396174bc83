// JudgeContract: what the programs write and the runner's judge (run/src/Judge.h) reads, spelled
// once. The modules write these pieces as they stand; the judge, the runner and the tests read
// them from here. Logs on users' disks already hold them, so none of them is ever reworded: the
// judge's tests hold lines of such logs and check every piece here against them.
//
// In this order: the log line, the start marker, the texts the judge recognises, the log's
// generations, and the named objects. A header of constants only, with nothing of the modules.
#pragma once

#include <cstddef>
#include <string_view>

namespace JudgeContract {

// A name or text joined from pieces when the program is compiled, NUL-terminated.
template <std::size_t N>
struct Joined {
  char s[N] = {};
  constexpr std::string_view View() const { return {s, N - 1}; }
};

template <std::size_t... N>
constexpr Joined<(N + ...) - sizeof...(N) + 1> Join(const char (&... piece)[N]) {
  Joined<(N + ...) - sizeof...(N) + 1> j;
  std::size_t k = 0;
  const auto put = [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; ++i) j.s[k++] = p[i];
  };
  (put(piece, N), ...);
  return j;
}

// ---- The log line -----------------------------------------------------------------------------
// "YYYYMMDD HHMMSS.mmm TTTTTTTT <module, 8 wide> L <text>", ended by CR LF: the UTC date, the
// UTC time with its milliseconds after a point, the tick count in hexadecimal (capital letters,
// zero-filled), the module's name left-aligned in its column (a longer name, up to 16
// characters, pushes the rest to the right), the level letter, the text. One blank between the
// fields.
inline constexpr char fieldSeparator = ' ';
inline constexpr char millisecondPoint = '.';
inline constexpr std::size_t dateDigits = 8;     // YYYYMMDD
inline constexpr std::size_t timeDigits = 6;     // HHMMSS
inline constexpr std::size_t msDigits = 3;       // mmm
inline constexpr std::size_t ticksDigits = 8;    // TTTTTTTT
inline constexpr std::size_t moduleWidth = 8;    // the name column
inline constexpr std::size_t moduleMaxLen = 16;  // the longest name a module may register
// The level letters, in the order of the log's levels: message, warning, error, fatal.
inline constexpr char levels[] = "MWEF";
inline constexpr char levelMessage = levels[0], levelError = levels[2], levelFatal = levels[3];

// Where each field begins; the text begins at textAt when the module's name fits its column.
inline constexpr std::size_t timeAt = dateDigits + 1;
inline constexpr std::size_t msAt = timeAt + timeDigits + 1;
inline constexpr std::size_t ticksAt = msAt + msDigits + 1;
inline constexpr std::size_t moduleAt = ticksAt + ticksDigits + 1;
inline constexpr std::size_t levelAt = moduleAt + moduleWidth + 1;
inline constexpr std::size_t textAt = levelAt + 2;

// ---- The start marker -------------------------------------------------------------------------
// The first line a program writes when it starts: level message, in the name column of the
// module id 0 that no module registers (the id in hexadecimal, 8 digits), 40 '='.
inline constexpr char startModule[] = "00000000";
inline constexpr char startText[] = "========================================";
inline constexpr std::size_t startLineLen = textAt + sizeof startText - 1;

// ---- The texts the judge recognises -----------------------------------------------------------
// The modules' names in the log, as they register them.
inline constexpr char logModule[] = "Log";
inline constexpr char motModule[] = "Mot";
inline constexpr char configModule[] = "Config";

// The log's last line at a program's end: its own "DoneModule", level message.
inline constexpr char lastLine[] = "DoneModule";
// Mot's period count at the end, level message: "DoneModule: <periods>".
inline constexpr char periodCount[] = "DoneModule: ";
// The configuration listing's lines: "  <field, 3 wide> : <value>", level message, of Config. The
// field "dur" holds the programs' run time in milliseconds.
inline constexpr char listingSeparator[] = " : ";
inline constexpr char runTimeField[] = "dur";
inline constexpr auto runTimeLine = Join(runTimeField, listingSeparator);
// The receiver's torn block, level error: "Check: <index> <length>  <bytes in hex>".
inline constexpr char tornBlock[] = "Check: ";
// A fatal report of Tovrel, a mutex received abandoned: "Enter: WaitForSingleObject returned
// <result>", with the result WAIT_ABANDONED in decimal.
inline constexpr char waitReturned[] = "Enter: WaitForSingleObject returned ";
inline constexpr char waitAbandoned[] = "128";
inline constexpr auto abandonedReport = Join(waitReturned, waitAbandoned);
// A fatal report of Tovrel, a participant refused: "IncCnt: Too many readers (writers) for
// buffer "<name>".".
inline constexpr char tooMany[] = "IncCnt: Too many ";
// The console line of the console control handler when a signal stops a program: its head and
// its text, then CR LF.
inline constexpr char consoleHead[] = "ConSigs: ";
inline constexpr char signalReceived[] = "Signal received, terminating.";
inline constexpr auto signalLine = Join(consoleHead, signalReceived);

// ---- The log's generations --------------------------------------------------------------------
// "<program>.log", the current file, and "<program>001.log" (the newest) to "<program>016.log".
inline constexpr char logExtension[] = ".log";
inline constexpr int generations = 16;
inline constexpr int generationDigits = 3;

// ---- The named objects ------------------------------------------------------------------------
// Each buffer of the buffer table, and the participant counts, is two named objects of the
// session: "Local\Tovrel_<base>_Buffer", the file mapping, and "Local\Tovrel_<base>_Mutex", its
// mutex; on Linux the files of those names, without "Local\", in the session directory.
inline constexpr char sessionNamespace[] = "Local\\";
inline constexpr char objectPrefix[] = "Tovrel_";
inline constexpr char bufferSuffix[] = "_Buffer";
inline constexpr char mutexSuffix[] = "_Mutex";
inline constexpr char mainBase[] = "Main";
inline constexpr char backBase[] = "Back";
inline constexpr char countsBase[] = "Counts";  // reserved: no buffer of the table has it

// An object's name as the programs give it, and its file in the session directory on Linux.
template <std::size_t N, std::size_t F>
struct Object {
  Joined<N> name;
  Joined<F> file;
  constexpr const char* Name() const { return name.s; }
  constexpr const char* File() const { return file.s; }
};
template <std::size_t B, std::size_t S>
constexpr auto MakeObject(const char (&base)[B], const char (&suffix)[S]) {
  const auto name = Join(sessionNamespace, objectPrefix, base, suffix);
  const auto file = Join(objectPrefix, base, suffix);
  return Object<sizeof name.s, sizeof file.s>{name, file};
}
inline constexpr auto mainBuffer = MakeObject(mainBase, bufferSuffix);
inline constexpr auto mainMutex = MakeObject(mainBase, mutexSuffix);
inline constexpr auto backBuffer = MakeObject(backBase, bufferSuffix);
inline constexpr auto backMutex = MakeObject(backBase, mutexSuffix);
inline constexpr auto countsBuffer = MakeObject(countsBase, bufferSuffix);
inline constexpr auto countsMutex = MakeObject(countsBase, mutexSuffix);

// Each program's statistics object (StatsLayout.h), a file mapping of its own:
// "Local\Tovrel_<program>_Stats", with the program's name as it names its log ("TovrelRcv").
inline constexpr char statsSuffix[] = "_Stats";
template <std::size_t P>
constexpr auto StatsObject(const char (&program)[P]) {
  return MakeObject(program, statsSuffix);
}

}  // namespace JudgeContract
