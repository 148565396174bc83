#!/usr/bin/env python3
"""The main job's watcher (scripts/run starts it): runs a receiver and a sender side by side,
shows a live status, stops the other program when one ends, and reports a verdict on the
screen and in tovrel-run.json.

  scripts/run [--duration TIME] [--bin DIR] [working directory]

Exit code: 0 PASS, 1 a torn block, 2 any other failure (of the pair or of the runner).

It only watches: it reads the logs, the console output and the first byte of the object file of
Main; it never opens an object the way the programs do, never locks it and never counts."""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

PROGRAMS = ("TovrelRcv", "TovrelSnd")
MARKER = " 00000000 M " + "=" * 40
SIGNAL_LINE = "ConSigs: Signal received, terminating."
ABANDONED = "Enter: WaitForSingleObject returned 128"
GRACE_S = 5.0  # after a normal end, the other program's own end is awaited this long
STOP_LIMIT_S = 15.0  # a program that has not ended this long after Ctrl+C is killed
TTY_EVERY_S = 0.5
PLAIN_EVERY_S = 60.0


def utc(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc)


def utc_iso(t):
    return utc(t).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def clock(seconds):
    s = int(max(seconds, 0))
    return "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)


def parse_duration(text):
    """90 (seconds), 90s, 10m, 1h, 500ms -> milliseconds."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*(ms|s|m|h)?\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(
            "%r is not a duration (examples: 30s, 10m, 1h, 500ms)" % text)
    ms = int(round(float(m.group(1)) * {"ms": 1, "s": 1000, "m": 60000, "h": 3600000}[
        m.group(2) or "s"]))
    if not 1 <= ms <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("%r is out of range (1 ms to 49 days)" % text)
    return ms


# ---- The programs' logs ---------------------------------------------------------------------
# A line: "YYYYMMDD HHMMSS.mmm TTTTTTTT <name, 8 wide> L <text>", ticks in hexadecimal.

def log_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    return data.decode("latin-1").split("\r\n")


def line_time(line):
    """The UTC time of a log line in seconds since the epoch, or None."""
    try:
        d = datetime.datetime.strptime(line[:19], "%Y%m%d %H%M%S.%f")
    except ValueError:
        return None
    return d.replace(tzinfo=datetime.timezone.utc).timestamp()


def line_ticks(line):
    try:
        return int(line[20:28], 16)
    except ValueError:
        return None


def line_level(line):
    # The name column is 8 wide, longer names push the rest to the right.
    m = re.match(r"\d{8} \d{6}\.\d{3} [0-9A-F]{8} \S+\s+([MWEF]) ", line)
    return m.group(1) if m else None


def line_text(line):
    m = re.match(r"\d{8} \d{6}\.\d{3} [0-9A-F]{8} \S+\s+[MWEF] (.*)$", line)
    return m.group(1) if m else line


def this_run(path, since):
    """The lines of the log from its last start marker on, if that marker was written at or
    after `since` (a run's own lines); None when the log holds no such run."""
    lines = log_lines(path)
    start = None
    for i, l in enumerate(lines):
        if MARKER in l:
            start = i
    if start is None:
        return None, 0
    t = line_time(lines[start])
    if t is None or t < since - 2.0:  # the clock's resolution and a little slack
        return None, 0
    return [l for l in lines[start:] if l], start + 1


class LogFacts:
    """What one run's log says: run time setting, periods, ticks, the faults it reports."""

    def __init__(self, lines):
        self.lines = lines
        self.dur = None
        self.periods = None
        self.ms = None
        self.check = None
        self.fatal = []
        t0 = line_ticks(lines[0])
        last = None
        for l in lines:
            text = line_text(l)
            m = re.fullmatch(r"\s*dur : (\d+)", text)
            if m and " Config " in l[28:38]:
                self.dur = int(m.group(1))
            m = re.fullmatch(r"DoneModule: (\d+)", text)
            if m and l[29:37] == "Mot     ":
                self.periods = int(m.group(1))
                self.ms = (line_ticks(l) - t0) % 2**32
            if text.startswith("Check: ") and line_level(l) == "E" and self.check is None:
                self.check = l
            if line_level(l) == "F":
                self.fatal.append(l)
            last = l
        if self.ms is None and last is not None and line_ticks(last) is not None:
            self.ms = (line_ticks(last) - t0) % 2**32
        self.full = self.dur is not None and self.ms is not None and self.ms >= self.dur


def read_new(path, offset):
    """The bytes appended to a file since offset, and the new offset."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size < offset:  # a new file (the log was rotated)
                offset = 0
            f.seek(offset)
            data = f.read()
    except OSError:
        return b"", offset
    return data, offset + len(data)


def size_of(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


# ---- The object file of Main ----------------------------------------------------------------

def session_dir():
    """The directory where the platform layer keeps this user's named objects."""
    x = os.environ.get("XDG_RUNTIME_DIR", "")
    if x.startswith("/"):
        return x
    uid = os.geteuid()
    run = "/run/user/%d" % uid
    try:
        st = os.lstat(run)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and st.st_mode & 0o077 == 0:
            return run
    except OSError:
        pass
    return "/dev/shm/tovrel-%d" % uid


def main_first_byte(path):
    """Byte 0 of Main, read as a plain file: open, read, close. No lock, no count, no mutex, so
    the object's life is not touched. None when there is no such file (yet)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        b = os.read(fd, 1)
    except OSError:
        return None
    finally:
        os.close(fd)
    return b[0] if b else None


# ---- Building -------------------------------------------------------------------------------

def build(src, run_ms):
    """Builds the release programs (run_ms: a copy with that run time, in a build directory
    of its own); returns the directory of the programs."""
    if run_ms is None:
        steps = [["cmake", "--preset", "release", "-S", src],
                 ["cmake", "--build", "--preset", "release", "-j", str(os.cpu_count() or 1)]]
        bindir = os.path.join(src, "build", "release", "bin")
    else:
        d = os.path.join(src, "build", "run-%d" % run_ms)
        steps = [["cmake", "--preset", "release", "-S", src, "-B", d,
                  "-DTOVREL_RUN_MS=%d" % run_ms],
                 ["cmake", "--build", d, "-j", str(os.cpu_count() or 1)]]
        bindir = os.path.join(d, "bin")
    for s in steps:
        p = subprocess.run(s, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            sys.stdout.write(p.stdout)
            raise SystemExit("Tovrel: the build failed: %s" % " ".join(s))
    return bindir


# ---- Running the pair -----------------------------------------------------------------------

class Program:
    def __init__(self, name, bindir, work):
        self.name = name
        self.exe = os.path.join(bindir, name)
        self.log = os.path.join(work, name + ".log")
        self.out = os.path.join(work, name + ".out")
        self.proc = None
        self.rc = None
        self.ended = None  # time of the end
        self.stop_sent = None  # time of the runner's Ctrl+C
        self.killed = False  # had to be killed after Ctrl+C
        self.out_offset = 0
        self.out_rest = b""

    def start(self):
        # A session of its own: Ctrl+C in the terminal reaches the runner only, which then
        # signals each program once (a second signal would cut its shutdown short).
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([self.exe], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def running(self):
        return self.proc is not None and self.rc is None

    def poll(self):
        if self.running() and self.proc.poll() is not None:
            self.rc = self.proc.returncode
            self.ended = time.time()
        return self.rc

    def stop(self):
        if self.running() and self.stop_sent is None:
            self.stop_sent = time.time()
            try:
                self.proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass

    def new_console_lines(self):
        data, self.out_offset = read_new(self.out, self.out_offset)
        data = self.out_rest + data
        *lines, self.out_rest = data.split(b"\n")
        return [l.decode("latin-1").rstrip("\r") for l in lines]

    def console(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except OSError:
            return ""


class Status:
    """The live status: on a terminal one line rewritten in place, elsewhere a plain line every
    minute."""

    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.shown = False
        self.last = 0.0

    def due(self, now):
        return now - self.last >= (TTY_EVERY_S if self.tty else PLAIN_EVERY_S)

    def show(self, text, now):
        self.last = now
        if self.tty:
            width = shutil.get_terminal_size((100, 24)).columns
            sys.stdout.write("\r" + text[:max(width - 1, 10)] + "\x1b[K")
            self.shown = True
        else:
            sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def above(self, text):
        """A line of its own, above the status line."""
        if self.tty and self.shown:
            sys.stdout.write("\r\x1b[K")
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
        self.last = 0.0

    def done(self):
        if self.tty and self.shown:
            sys.stdout.write("\n")
            sys.stdout.flush()


def run_pair(bindir, work):
    rcv, snd = progs = [Program(n, bindir, work) for n in PROGRAMS]
    for p in progs:
        if not os.access(p.exe, os.X_OK):
            raise SystemExit("Tovrel: no program %s" % p.exe)
    main_file = os.path.join(session_dir(), "Tovrel_Main_Buffer")
    log_offset, log_rest = size_of(rcv.log), b""
    user_stop = []  # the time and the signal of the user's stop, once
    runner_stop = {}  # "after": the program whose end made the runner stop the other
    stopping_all = False

    def on_signal(signum, frame):
        if not user_stop:
            name = signal.Signals(signum).name
            user_stop.append((time.time(), "Ctrl+C" if name == "SIGINT" else name))

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    start = time.time()
    rcv.start()
    time.sleep(0.2)
    snd.start()
    status = Status()
    check = None
    dur = None
    byte, byte_changed = None, None
    while True:
        now = time.time()
        for p in progs:
            p.poll()
        if user_stop and not stopping_all:
            stopping_all = True
            status.above("Tovrel: stopping both programs (Ctrl+C)")
            for p in progs:
                p.stop()
        ended = [p for p in progs if not p.running()]
        if ended and len(ended) < len(progs) and "after" not in runner_stop and not user_stop:
            first = ended[0]
            other = progs[1 - progs.index(first)]
            run, _ = this_run(first.log, start)
            f = LogFacts(run) if run else None
            normal = first.rc == 255 and f is not None and f.full and not f.check and not f.fatal
            # After a normal end the partner ends by itself a moment later; after anything else
            # it is stopped at once.
            if not normal or now - first.ended >= GRACE_S:
                runner_stop["after"] = (first.name, now)
                status.above("Tovrel: %s has ended; stopping %s (Ctrl+C)" % (
                    first.name, other.name))
                other.stop()
        for p in progs:
            if p.running() and p.stop_sent is not None and now - p.stop_sent > STOP_LIMIT_S:
                p.killed = True
                p.proc.kill()
        for p in progs:
            for l in p.new_console_lines():
                status.above("%s: %s" % (p.name, l))
        data, log_offset = read_new(rcv.log, log_offset)
        *lines, log_rest = (log_rest + data).split(b"\r\n")
        for l in (l.decode("latin-1") for l in lines):
            if dur is None:
                m = re.search(r" Config   M   dur : (\d+)$", l)
                if m:
                    dur = int(m.group(1))
            if check is None and " E Check: " in l:
                check = l
        b = main_first_byte(main_file)
        if b is not None and b != byte:
            if byte is not None:
                byte_changed = now
            byte = b
        if not any(p.running() for p in progs):
            break
        if status.due(now):
            status.show(status_line(now - start, dur, progs, check, byte, byte_changed, now),
                        now)
        time.sleep(0.1)
    status.show(status_line(time.time() - start, dur, progs, check, byte, byte_changed,
                            time.time()), time.time())
    status.done()
    return progs, start, time.time(), user_stop, runner_stop


def status_line(elapsed, dur, progs, check, byte, byte_changed, now):
    if dur is None:
        times = "%s elapsed" % clock(elapsed)
    else:
        times = "%s of %s, %s left" % (clock(elapsed), clock(dur / 1000),
                                       clock(dur / 1000 - elapsed))
    states = ", ".join("%s %s" % (p.name, "runs" if p.running() else "ended (%s)" % rc_text(p))
                       for p in progs)
    torn = "torn blocks: none" if check is None else "TORN BLOCK: " + line_text(check)
    if byte is None:
        moving = "Main: not there yet"
    elif not any(p.running() for p in progs):
        moving = "Main byte 0: %02X" % byte
    else:
        moving = "Main byte 0: %02X, %s" % (byte, "moving" if byte_changed is not None
                                            and now - byte_changed < 2.0 else "not moving")
    return "Tovrel %s | %s | %s | %s" % (times, states, moving, torn)


def rc_text(p):
    if p.rc is None:
        return "running"
    if p.rc < 0:
        return signal.Signals(-p.rc).name
    return str(p.rc)


# ---- The verdict ----------------------------------------------------------------------------

def meaning(p):
    if p.rc is None:
        return "still running"
    if p.killed:
        return "killed by the runner: it had not ended %d s after Ctrl+C" % STOP_LIMIT_S
    if p.rc < 0:
        return "ended by signal %s" % signal.Signals(-p.rc).name
    return {
        0: "ended after its help text: no run",
        255: "halted: the end of every run (run time over, a stop, or a fault in its log)",
        9: "a second halt while its shutdown was running",
    }.get(p.rc, "an exit code the programs never use")


def stopped_before(line, other, f):
    """Whether the partner `other` was stopped with Ctrl+C and had ended (so it may have left
    the mutex abandoned, stopped in the middle of a copy) by the time of the log line."""
    if f is None or not f.lines or SIGNAL_LINE not in other.console():
        return False
    t, t_end = line_time(line), line_time(f.lines[-1])
    return t is not None and t_end is not None and t >= t_end


def judge(progs, start, end, user_stop, runner_stop, run_ms_option):
    """The verdict, the reason and the report's details."""
    faults = []  # (exit code of the runner, the kind of fault, the line that says why)
    notes = []
    details = []
    facts = {}
    for p in progs:
        run, first_line = this_run(p.log, start)
        f = LogFacts(run) if run else None
        facts[p.name] = f
        signalled = SIGNAL_LINE in p.console()
        d = {"name": p.name, "exit_code": p.rc if p.rc is not None and p.rc >= 0 else None,
             "signal": signal.Signals(-p.rc).name if p.rc is not None and p.rc < 0 else None,
             "meaning": meaning(p), "stopped_by_ctrl_c": signalled,
             "log": p.log, "log_first_line": first_line if run else None,
             "console": p.out, "run_ms_setting": f.dur if f else None,
             "periods": f.periods if f else None, "ms": f.ms if f else None,
             "on_time_percent": (round(100.0 * f.periods / f.ms, 2)
                                 if f and f.periods is not None and f.ms else None)}
        details.append(d)
    for p, d in zip(progs, details):
        f = facts[p.name]
        other = progs[1 - progs.index(p)]
        console_last = [l for l in p.console().splitlines() if l.strip()]
        console_last = console_last[-1] if console_last else "(no console output)"
        if f is None:
            faults.append((2, "no log of this run", "%s: no log lines of this run in %s; its "
                           "console: %s" % (p.name, p.log, console_last)))
            continue
        if f.check:
            faults.append((1, "a torn block", f.check))
        for l in f.fatal:
            if ABANDONED in l and stopped_before(l, other, facts[other.name]):
                notes.append("%s met the mutex of Main abandoned by %s, which was stopped with "
                             "Ctrl+C in the middle of a copy: a consequence of the stop, not a "
                             "fault: %s" % (p.name, other.name, l))
            elif ABANDONED in l:
                faults.append((2, "an abandoned mutex", l))
            elif "IncCnt: Too many " in l:
                faults.append((2, "a refused participant", l))
            else:
                faults.append((2, "a fatal report", l))
        if p.killed:
            faults.append((2, "no end after Ctrl+C", "%s had not ended %d s after Ctrl+C and "
                           "was killed" % (p.name, STOP_LIMIT_S)))
        elif p.rc is not None and p.rc < 0:
            faults.append((2, "an exit by a signal", "%s was ended by signal %s" % (
                p.name, signal.Signals(-p.rc).name)))
        elif p.rc == 9:
            if d["stopped_by_ctrl_c"]:
                notes.append("%s ended with 9: a second halt while its shutdown after Ctrl+C was "
                             "running" % p.name)
            else:
                faults.append((2, "a second halt", "%s ended with exit code 9 (a second halt "
                               "during its shutdown); its console: %s" % (p.name, console_last)))
        elif p.rc != 255:
            faults.append((2, "an unexpected exit code", "%s ended with exit code %s (%s)" % (
                p.name, p.rc, meaning(p))))
        elif not f.full and not d["stopped_by_ctrl_c"] and not f.check and not f.fatal:
            faults.append((2, "an early end", "%s ended after %s of its %s ms with neither a stop "
                           "nor a report in its log; its console: %s" % (
                               p.name, f.ms, f.dur, console_last)))
    if faults:
        faults.sort(key=lambda f: f[0])
        code, reason, line = faults[0]
        verdict = "FAIL"
    else:
        code, verdict, line = 0, "PASS", None
        if user_stop:
            reason = "stopped by the user (%s); no torn block, no fault" % user_stop[0][1]
        elif "after" in runner_stop:
            reason = ("%s ended, %s was stopped with Ctrl+C; no torn block, no fault" % (
                runner_stop["after"][0], [p.name for p in progs
                                          if p.name != runner_stop["after"][0]][0]))
        else:
            reason = "both ran their full time; no torn block, no fault"
    if user_stop:
        stop = "by the user (%s) after %s" % (user_stop[0][1], clock(user_stop[0][0] - start))
    elif "after" in runner_stop:
        name, t = runner_stop["after"]
        stop = "by the runner after %s, when %s had ended" % (clock(t - start), name)
    else:
        stop = None
    return {
        "verdict": verdict, "reason": reason, "line": line, "exit_code": code,
        "faults": [{"kind": k, "line": l} for _, k, l in faults], "notes": notes,
        "start_utc": utc_iso(start), "end_utc": utc_iso(end),
        "run_seconds": round(end - start, 3),
        "duration_option_ms": run_ms_option,
        "stopped": stop,
        "programs": details,
    }


def report_text(r, json_path):
    out = ["", "Tovrel run report", ""]
    out.append("  Verdict:   %s: %s" % (r["verdict"], r["reason"]))
    if r["line"]:
        out.append("  Why:       %s" % r["line"])
    for fault in r["faults"][1:]:
        out.append("  Also:      %s: %s" % (fault["kind"], fault["line"]))
    for n in r["notes"]:
        out.append("  Note:      %s" % n)
    out.append("  Started:   %s" % r["start_utc"].replace("T", " ").replace("Z", " UTC"))
    out.append("  Ended:     %s" % r["end_utc"].replace("T", " ").replace("Z", " UTC"))
    setting = r["programs"][0]["run_ms_setting"]
    line = "  Run time:  %s" % clock(r["run_seconds"])
    if setting is not None:
        line += " (the programs' run time: %s" % clock(setting / 1000)
        if r["duration_option_ms"] is not None:
            line += ", a copy built for --duration"
        line += ")"
    out.append(line)
    out.append("  Stopped:   %s" % (r["stopped"] or "no: the programs ended by themselves"))
    for d in r["programs"]:
        code = d["exit_code"] if d["exit_code"] is not None else d["signal"]
        out.append("  %s: exit code %s, %s" % (d["name"], code, d["meaning"]))
        if d["periods"] is not None and d["ms"]:
            out.append("             %s periods in %s ms, %.2f %% on time" % (
                format(d["periods"], ","), format(d["ms"], ","), d["on_time_percent"]))
        elif d["ms"] is not None:
            out.append("             no period count in its log (ran %s ms)" % format(d["ms"], ","))
        where = " (this run from line %d)" % d["log_first_line"] if d["log_first_line"] else ""
        out.append("             log: %s%s" % (d["log"], where))
    out.append("  Report:    %s" % json_path)
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(prog="scripts/run", description=__doc__.split("\n\n")[0])
    ap.add_argument("--duration", type=parse_duration, metavar="TIME",
                    help="build a copy of the programs with this run time (30s, 10m, 1h, "
                    "500ms) in build/run-<ms> and run that")
    ap.add_argument("--bin", metavar="DIR",
                    help="run the programs in DIR as they are (no build)")
    ap.add_argument("work", nargs="?", default=os.path.join(os.getcwd(), "tovrel-run"),
                    help="working directory (default: ./tovrel-run)")
    a = ap.parse_args()
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if a.bin and a.duration is not None:
        ap.error("--bin and --duration exclude each other: --duration builds its own copy")
    if a.bin:
        bindir = os.path.abspath(a.bin)
    else:
        what = "the programs" if a.duration is None else (
            "a copy of the programs with a run time of %s" % clock(a.duration / 1000))
        print("Tovrel: building %s (release)" % what, flush=True)
        bindir = build(src, a.duration)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    print("Tovrel: receiver and sender in %s; Ctrl+C stops both" % work, flush=True)
    progs, start, end, user_stop, runner_stop = run_pair(bindir, work)
    r = judge(progs, start, end, user_stop, runner_stop, a.duration)
    json_path = os.path.join(work, "tovrel-run.json")
    with open(json_path + ".new", "w") as f:
        json.dump(r, f, indent=2)
        f.write("\n")
    os.replace(json_path + ".new", json_path)
    sys.stdout.write(report_text(r, json_path))
    return r["exit_code"]


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\nTovrel: interrupted before the programs were started", file=sys.stderr)
        sys.exit(2)
    except SystemExit as e:
        if isinstance(e.code, str):
            print(e.code, file=sys.stderr)
            sys.exit(2)
        raise
