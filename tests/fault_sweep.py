#!/usr/bin/env python3
"""The launcher under a failure in every system call it makes, one at a time.

For each situation (a start with nothing running, a stop with a server up,
each beside a leftover of a run that died, a status), one run is traced to list
the system calls of the launcher and of its child up to the server's exec;
then each call in turn is made to fail (ENOSPC, EIO, EMFILE) or to bring
SIGKILL, in a fresh copy of the situation, and after each run:

- it gave one well-formed reply or none, and did not hang;
- a reply that claims success is true: a start's server runs and is recorded,
  a stop's server has ended, a stop that found nothing leaves nothing running,
  a status that names no server finds none running;
- a plain stop afterwards succeeds, and leaves nothing running, nothing on
  the port and no record;
- a process outside the server's session (a sentinel) was never signalled.

Each call is told apart by its name, and by the file it touches where it
touches one, counted per process (strace's -P and when=); a call of the child
on its own /proc entry or a pipe is counted by its name alone, so the same
ordinal call of the launcher fails with it.

  fault_sweep.py LAUNCHER FIXTURE_SERVER [SITUATION...]
Exits 0 when every case holds, 1 with each broken case listed, 77 (skip) when
strace is missing.
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORT = 9124
RUN_LIMIT = 40  # seconds: the lock's wait and a stop's whole bound, with room
FAULTS = ["error=ENOSPC", "error=EIO", "error=EMFILE", "signal=KILL"]
# Calls the kernel has no way to fail: only the SIGKILL is tried at them.
CANNOT_FAIL = {"getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "umask", "sched_yield"}
# Calls that fail by another answer than an errno: brk refuses by returning a
# break below the one asked for (mm/mmap.c), which the C library reads as
# ENOMEM; an errno there would be taken for a new break.
OWN_FAILURE = {"brk": "retval=0"}
LEFT_RUN = "7777777"  # the run number of a leftover: no process has it
READ_CALL = {"x86_64": 0, "aarch64": 63}.get(os.uname().machine)


def frame(word):
    body = json.dumps({"command": word}).encode()
    return struct.pack("<I", len(body)) + body


def reply_of(out):
    """The reply object, None for no output, or a text saying what is wrong."""
    if not out:
        return None
    if len(out) < 4:
        return "short frame"
    (n,) = struct.unpack("<I", out[:4])
    if len(out) != 4 + n:
        return "not one frame: %d bytes after a length of %d" % (len(out) - 4, n)
    try:
        value = json.loads(out[4:].decode("ascii"))
    except ValueError:
        return "not JSON"
    if not isinstance(value, dict) or not isinstance(value.get("ok"), bool):
        return "no ok member"
    return value


# A poll's deadline: what it waits for takes milliseconds, but CI's lanes
# share two cores with builds, and a deadline that passes is a broken case.
def wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except OSError:
        return True


def session_alive(sid):
    """Whether a process of session `sid` has not yet ended."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] not in ("Z", "X"):
            return True
    return False


def port_alive():
    s = socket.socket()
    s.settimeout(0.5)
    try:
        s.connect(("127.0.0.1", PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Tree:
    def __init__(self, launcher, fixture):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="tolvane-sweep-"))
        self.here = os.path.join(self.root, "project", "host")
        os.makedirs(self.here)
        self.launcher = os.path.join(self.here, "tolvane-launcher")
        shutil.copy(launcher, self.launcher)
        shutil.copy(fixture, os.path.join(self.here, "tolvane-server"))
        # Writable by their owner alone, whatever the umask: start refuses others' hands.
        for path in (os.path.dirname(self.here), self.here, os.path.join(self.here, "tolvane-server")):
            os.chmod(path, 0o755)

    def path(self, name):
        return os.path.join(self.here, name)

    def servers(self):
        """Every live process that runs this tree's server, found by its
        executable: one that has not yet written to its log counts too."""
        server = self.path("tolvane-server")
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == server and not gone(int(entry)):
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def records(self):
        return sorted(n for n in os.listdir(self.here) if re.match(r"\.tolvane\.(pid|id)(\.\d+)?$", n))

    def read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except OSError:
            return None


def environment(mode):
    env = dict(os.environ)
    env["FIXTURE_MODE"] = mode
    env["ASAN_OPTIONS"] = "detect_leaks=0:halt_on_error=1"  # no leak check under ptrace
    return env


def run(tree, word, mode="listen", strace_args=None):
    """Runs the launcher with one frame: (reply, exit status, stderr, hung).
    With strace_args, strace attaches once the launcher waits for its frame,
    {run} in them made the launcher's id."""
    launcher = subprocess.Popen([tree.launcher], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment(mode), cwd="/")
    tracer = None
    if strace_args is not None:
        waiting = lambda: read_first("/proc/%d/syscall" % launcher.pid) == str(READ_CALL)
        wait_until(waiting, 30)
        args = [a.replace("{run}", str(launcher.pid)) for a in strace_args]
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-b", "execve"] + args + ["-p", str(launcher.pid)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: tracer_of(launcher.pid) not in (None, 0), 30)
    hung = False
    try:
        out, err = launcher.communicate(frame(word), timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        hung = True
        launcher.kill()
        out, err = launcher.communicate()
    if tracer:
        try:
            tracer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
    return reply_of(out), launcher.returncode, err.decode(errors="replace"), hung


def read_first(path):
    try:
        with open(path) as f:
            return f.read().split(" ", 1)[0].strip()
    except OSError:
        return None


def tracer_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


# The situations: each makes its state in a fresh tree and names the command.
def nothing(tree):
    return "start", "listen"


def started(tree, mode="listen"):
    reply, _, _, _ = run(tree, "start", mode)
    assert isinstance(reply, dict) and reply.get("launched_via"), reply
    if mode == "listen":
        assert wait_until(port_alive, 30.0), "the server did not listen"
    return reply["pid"]


def as_leftover(tree):
    """Turns the record of the running server into one a run that died left."""
    os.rename(tree.path(".tolvane.pid"), tree.path(".tolvane.pid." + LEFT_RUN))
    os.rename(tree.path(".tolvane.id"), tree.path(".tolvane.id." + LEFT_RUN))


def running(word):
    def make(tree):
        started(tree)
        return word, "listen"
    return make


def left(word):
    def make(tree):
        started(tree)
        as_leftover(tree)
        return word, "listen"
    return make


def beside(word):
    """A leftover of a live server beside another recorded one (idle: no port)."""
    def make(tree):
        started(tree, "idle")
        os.rename(tree.path(".tolvane.pid"), tree.path("first.pid"))
        os.rename(tree.path(".tolvane.id"), tree.path("first.id"))
        started(tree, "idle")
        os.rename(tree.path("first.pid"), tree.path(".tolvane.pid." + LEFT_RUN))
        os.rename(tree.path("first.id"), tree.path(".tolvane.id." + LEFT_RUN))
        return word, "idle"
    return make


def dead_leftover(tree):
    pid = started(tree)
    as_leftover(tree)
    os.kill(-pid, signal.SIGKILL)
    # The whole session, not the leader alone: a member still dying of the
    # SIGKILL keeps the session the server's, and a start then rightly finds
    # it running.
    # Init may reap the killed members late on a loaded machine: a wide deadline.
    assert wait_until(lambda: gone(pid) and not session_alive(pid), limit=30.0), "the leftover's server did not end"
    return "start", "listen"


SITUATIONS = {
    "start": nothing,
    "stop": running("stop"),
    "status": running("status"),
    "start-leftover": left("start"),
    "stop-leftover": left("stop"),
    "start-dead-leftover": dead_leftover,
    "stop-beside": beside("stop"),
}

LINE = re.compile(r"^(\d+) +([a-z_0-9]+)\((.*)$")
QUOTED = re.compile(r'"(/[^"]*)"')
ANNOTATED = re.compile(r"<(/[^>]*)>")


def calls_of(trace_path, launcher_pid):
    """The calls of a trace as (name, path or None), in order, per process: the
    launcher's first. Paths that name a process by its id are not kept, but
    the launcher's own id in a temporary file's name becomes {run}."""
    per = {}
    with open(trace_path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            pid, name, rest = int(m.group(1)), m.group(2), m.group(3)
            paths = QUOTED.findall(rest) + ANNOTATED.findall(rest)
            chosen = None
            for p in paths:
                if re.match(r"/proc/(\d+|self|thread-self)/", p):
                    continue
                chosen = re.sub(r"\.(pid|id)\.%d$" % launcher_pid, r".\1.{run}", p)
                break
            per.setdefault(pid, []).append((name, chosen))
    order = [launcher_pid] + [p for p in per if p != launcher_pid]
    return [per.get(p, []) for p in order]


# A call repeated in one process more often than this (the walk of /proc, one
# entry after another) is tried at its first REPEATS and at its last.
REPEATS = 12


# Calls on paths that are not the launcher's, left out of the sweep: a
# coverage build's own counters (make darwin-coverage sets it to "\.gcda$").
SKIP_PATHS = re.compile(os.environ["FAULT_SWEEP_SKIP_PATHS"]) if os.environ.get("FAULT_SWEEP_SKIP_PATHS") else None


def cases_of(processes):
    """Every (name, path, ordinal) that some process's calls hold, once."""
    seen = []
    for calls in processes:
        counts = {}
        for name, path in calls:
            if SKIP_PATHS and path and SKIP_PATHS.search(path):
                continue
            if name not in ("exit_group", "exit"):
                counts[(name, path)] = counts.get((name, path), 0) + 1
        for (name, path), total in counts.items():
            for ordinal in sorted(set(list(range(1, min(total, REPEATS) + 1)) + [total])):
                if (name, path, ordinal) not in seen:
                    seen.append((name, path, ordinal))
    return seen


def clean(tree):
    """Ends whatever a case left, so that the next starts from nothing."""
    def ended():
        for pid in tree.servers():  # a server may fork while it is ended
            for target in (pid, -pid):
                try:
                    os.kill(target, signal.SIGKILL)
                except OSError:
                    pass
        return not tree.servers()
    wait_until(ended)
    for name in os.listdir(tree.here):
        if name.startswith(".tolvane.") or name.startswith("first."):
            os.unlink(tree.path(name))


def check(tree, word, reply, status, err, hung, sentinel):
    """What is wrong after a run with a fault: [] when all holds."""
    wrong = []
    if hung:
        wrong.append("hung")
    if isinstance(reply, str):
        wrong.append("bad reply: " + reply)
    if status not in (0, 1, -signal.SIGKILL):
        wrong.append("exit status %s" % status)
    if "terminate called" in err or "Sanitizer" in err or "runtime error" in err:
        wrong.append("stderr: " + err.strip()[:200])
    if isinstance(reply, dict) and reply["ok"]:
        if word == "start":
            pid = reply.get("pid")
            if reply.get("external"):
                pass
            elif not pid or gone(pid):
                wrong.append("start claims %s, which does not run" % pid)
            elif (tree.read(".tolvane.pid") or "").strip() != str(pid):
                wrong.append("start claims %s, which is not recorded" % pid)
        if word == "status" and not reply.get("pid") and tree.servers():
            # "external", or "nothing runs", for a recorded server it could not judge
            wrong.append("status names no server while %s runs: %s" % (tree.servers(), reply))
        if word == "stop":
            pid = reply.get("stopped_pid")
            if pid and not wait_until(lambda: gone(pid)):
                wrong.append("stop claims %d ended, which runs" % pid)
            if not pid and not wait_until(lambda: not tree.servers()):
                wrong.append("stop found nothing while a server runs")
    if gone(sentinel):
        wrong.append("the sentinel was signalled")
    after, _, after_err, after_hung = run(tree, "stop")
    if after_hung or not isinstance(after, dict) or not after["ok"]:
        wrong.append("the plain stop after it: %s %s" % (after, after_err.strip()[:200]))
    if not wait_until(lambda: not tree.servers()):
        wrong.append("running after the plain stop: %s" % tree.servers())
    if not wait_until(lambda: not port_alive()):
        wrong.append("the port still answers after the plain stop")
    left_over = [n for n in tree.records() if n not in (".tolvane.lock",)]
    if left_over:
        wrong.append("records left after the plain stop: %s" % left_over)
    return wrong


def sweep(tree, name, make, sentinel, report):
    word, mode = make(tree)
    trace = os.path.join(tree.root, "trace")
    reply, _, _, _ = run(tree, word, mode, ["-y", "-o", trace])
    processes = calls_of(trace, int(read_pid_of_trace(trace)))
    clean(tree)
    cases = cases_of(processes)
    broken = 0
    tried = 0
    for call, path, ordinal in cases:
        faults = FAULTS[-1:] if call in CANNOT_FAIL else FAULTS
        if call in OWN_FAILURE:
            faults = [OWN_FAILURE[call]] + FAULTS[-1:]
        for fault in faults:
            tried += 1
            word, mode = make(tree)
            args = ["-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=%s:%s:when=%d" % (call, fault, ordinal)]
            if path is not None:
                args += ["-P", path]
            reply, status, err, hung = run(tree, word, mode, args)
            wrong = check(tree, word, reply, status, err, hung, sentinel)
            if wrong:
                broken += 1
                report.append("%s: %s%s #%d %s: %s" % (name, call, " " + path if path else "", ordinal, fault,
                                                       "; ".join(wrong)))
                print("fault_sweep: broken: " + report[-1], flush=True)
            clean(tree)
    print("fault_sweep: %s: %d calls, %d cases, %d broken" % (name, len(cases), tried, broken),
          flush=True)


def read_pid_of_trace(trace):
    with open(trace) as f:
        for line in f:
            m = LINE.match(line)
            if m:
                return m.group(1)
    raise RuntimeError("an empty trace")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    if shutil.which("strace") is None:
        print("fault_sweep: skipped: strace is not installed")
        return SKIP
    if READ_CALL is None:
        print("fault_sweep: skipped: no read system call number known for %s" % os.uname().machine)
        return SKIP
    launcher, fixture = sys.argv[1], sys.argv[2]
    chosen = sys.argv[3:] or list(SITUATIONS)
    sentinel = subprocess.Popen(["sleep", "3600"], start_new_session=True)
    report = []
    tree = Tree(launcher, fixture)
    try:
        for name in chosen:
            sweep(tree, name, SITUATIONS[name], sentinel.pid, report)
    finally:
        clean(tree)
        sentinel.kill()
        sentinel.wait()
        shutil.rmtree(tree.root, ignore_errors=True)
    print("fault_sweep: %d broken" % len(report))
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main())
