"""The tools that the release step starts end when it does.

A step killed outright (SIGKILL, as a hard kill of the build sends it) has no
time to stop them, and a tool in a session of its own (osslsigncode, waiting
for a time-stamping service that never answers) would run on. So each tool is
started with Linux's parent-death signal set to SIGKILL: the kernel ends it as
soon as the step is gone.

The step itself ends with its build: a build tool killed alone (a CI runner
may SIGKILL ninja, not its group) sends no signal to the step, so the step
watches the processes of its build (BuildWatch) and stops when one ends.
"""
import ctypes
import os
import select
import signal

_PR_SET_PDEATHSIG = 1
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    # Not Linux: the step's own handlers still stop its tools.
    _prctl = None


def ends_with_this_process():
    """A preexec_fn for subprocess: in the child, before the tool starts, it
    asks for SIGKILL when this process ends, and ends the child at once
    should this process have ended already."""
    parent = os.getpid()

    def tie():
        if _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)

    return tie


# The programs that run a build: the build tool that starts the step (through
# a shell and `cmake -E env`, or directly), and `cmake --build` above it.
BUILD_TOOLS = ("ninja", "make", "gmake")
WRAPPERS = ("sh", "dash", "bash", "cmake", "env")


def _parent_and_name(pid):
    """(parent pid, command name) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    return int(stat[stat.rindex(")") + 2:].split()[1]), name


def build_processes():
    """{pid: name} of the processes whose end is the end of this step's
    build: what runs the step (a shell, `cmake -E env`), the build tool above
    it and, above that, `cmake --build`. Where no build tool is found, the
    parent alone."""
    parent = os.getppid()
    chain, pid = {}, parent
    for _ in range(6):
        found = _parent_and_name(pid)
        if found is None or pid <= 1:
            break
        up, name = found
        chain[pid] = name
        if name in BUILD_TOOLS:
            above = _parent_and_name(up)
            if above is not None and above[1] == "cmake" and up > 1:
                chain[up] = above[1]
            return chain
        if name not in WRAPPERS:
            break
        pid = up
    found = _parent_and_name(parent)
    return {parent: found[1] if found else "parent"}


class BuildWatch:
    """Notices the end of the build that runs this step, whichever of its
    processes ended (a SIGKILL to ninja alone leaves the step's shell and the
    step running, and no signal reaches them): each is held by a pidfd, and
    an interval timer looks at them a few times a second. On an end it calls
    `ended(description)` from the timer's signal handler, so that the step
    can stop as it stops for a signal."""

    INTERVAL = 0.25

    def __init__(self, ended):
        self.ended = ended
        self.watched = {}
        for pid, name in build_processes().items():
            try:
                self.watched[os.pidfd_open(pid)] = f"{name} (pid {pid})"
            except (AttributeError, OSError):
                pass
        self.parent = os.getppid()

    def __enter__(self):
        signal.signal(signal.SIGALRM, self._look)
        signal.setitimer(signal.ITIMER_REAL, self.INTERVAL, self.INTERVAL)
        return self

    def __exit__(self, *_):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        for fd in self.watched:
            os.close(fd)
        self.watched = {}

    def gone(self):
        """The description of a build process that has ended, or None."""
        if self.watched:
            readable, _, _ = select.select(list(self.watched), [], [], 0)
            if readable:
                return self.watched[readable[0]]
        if os.getppid() != self.parent:
            return f"the step's parent (pid {self.parent})"
        return None

    def _look(self, number, frame):
        gone = self.gone()
        if gone is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.ended(gone)
