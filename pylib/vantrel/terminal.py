"""A program alone on a terminal of its own, as a user sees it: pexpect starts
a new pseudo-terminal, and what the program writes there is fed to a pyte
screen, so that the screen reads as the terminal shows it. Under Wine the
program gets a real console there: GetConsoleMode succeeds on its standard
streams and ReadConsoleW returns the typed line.

The program runs as a shell with job control runs a command: the terminal's
session has a leader of its own (LEADER), and the program is the foreground
job, in a process group of its own. So the program's end hangs nothing up
(a child it leaves behind runs on), and Ctrl+C, Ctrl+Z and a signal to the
foreground job reach the program's group alone. The leader ends with the
program's status, after it took the terminal back.

The terminal holds no thread: what the program writes is read whenever the
caller waits or looks (`read`, `wait_for`, `wait_until`, `screen`, `ended`),
and a program that writes more than the terminal buffers while nobody looks
waits for the next look.

`close` ends every process of the session. A caller that is killed outright
closes the terminal as it goes: the kernel hangs it up, the leader ends on its
SIGHUP, and the foreground job gets SIGHUP from the leader's end.
"""
import os
import pathlib
import signal
import sys
import termios
import time

import pexpect
import pyte

ENTER = "\r"

# The session leader: starts argv[1:] as the terminal's foreground job, waits
# for it, takes the terminal back and ends the way the job ended. Python
# ignores SIGPIPE and SIGXFSZ for itself; the job gets them at their defaults.
LEADER = r"""
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    try:
        os.execv(sys.argv[1], sys.argv[1:])
    except OSError as error:
        sys.stderr.write(f"{sys.argv[1]}: {error.strerror}\n")
        os._exit(127)
try:
    os.setpgid(job, job)
    os.tcsetpgrp(0, job)
except OSError:
    pass
_, status = os.waitpid(job, 0)
try:
    os.tcsetpgrp(0, os.getpgrp())
except OSError:
    pass  # the terminal has been hung up
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
os._exit(os.waitstatus_to_exitcode(status))
"""


def control(key):
    """The byte that Ctrl+`key` sends: Ctrl+C "\\x03", Ctrl+Z "\\x1a"."""
    return chr(ord(key.upper()) & 0x1F)


def processes(field, value):
    """The processes whose field of /proc/PID/stat (after the name: 0 state,
    1 parent, 2 process group, 3 session) is `value`."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[field]) == value:
            found.append(int(stat.parent.name))
    return found


def session_members(session):
    """The processes of a session."""
    return processes(3, session)


def children(pid):
    return processes(1, pid)


def process_state(pid):
    """The state letter of a process (R, S, T for stopped, Z for a zombie,
    ...), or None once it has gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class Terminal:
    """`argv` (its first item a path) run in `cwd` with exactly `env`, on a
    terminal of `columns` x `rows`."""

    def __init__(self, argv, cwd, env, columns=400, rows=80):
        self.screen_buffer = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen_buffer)
        self.child = pexpect.spawn(sys.executable, ["-I", "-c", LEADER, *map(str, argv)], cwd=str(cwd), env=env,
                                   dimensions=(rows, columns), echo=True)
        self.leader = self.child.pid
        self.job = None
        # The screen's lines as last drawn, and how many of the program's
        # writes they show: drawing 80 lines of 400 cells costs far more
        # than a wait's read, so a screen that nothing has changed is not
        # drawn again.
        self.writes = 0
        self.drawn = (-1, [])
        # The program's exit status, or minus the signal that ended it, as
        # subprocess gives them; None while it runs.
        self.status = None

    # What the terminal shows.

    def read(self, seconds=0.0):
        """Feeds the screen with what the program writes within `seconds`
        (at least what it has written by now). False once the terminal has
        no writer left."""
        deadline = time.monotonic() + seconds
        while not self.child.closed:
            try:
                chunk = self.child.read_nonblocking(65536, timeout=max(0.0, min(0.05, deadline - time.monotonic())))
            except pexpect.TIMEOUT:
                chunk = b""
            except pexpect.EOF:
                return False
            if chunk:
                self.stream.feed(chunk)
                self.writes += 1
            elif time.monotonic() >= deadline:
                return True
        return False

    def screen(self):
        """The screen's lines, without the spaces that end them."""
        self.read()
        if self.drawn[0] != self.writes:
            self.drawn = (self.writes, [line.rstrip(" ") for line in self.screen_buffer.display])
        return list(self.drawn[1])

    def text(self):
        """The screen as one text, without the empty lines at its end."""
        return "\n".join(self.screen()).rstrip("\n")

    def wait_until(self, condition, timeout, what):
        """Reads the terminal until `condition()` holds."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what} did not happen within {timeout} s; the screen shows:\n{self.text()}")
            # Often enough to see each state of a line redrawn in place.
            self.read(0.02)

    def wait_for(self, text, timeout=120, each=None):
        """Waits until a line of the screen holds `text`; `each` sees every
        screen read meanwhile. Returns the screen's lines."""
        found = []

        def shown():
            lines = self.screen()
            if each is not None:
                each(lines)
            found[:] = lines
            return any(text in line for line in lines)

        self.wait_until(shown, timeout, repr(text))
        return found

    @property
    def pid(self):
        """The program's process id (it runs as long as the program does)."""
        if self.job is None:
            self.wait_until(lambda: children(self.leader), 30, "the program's start")
            self.job = children(self.leader)[0]
        return self.job

    # The terminal's settings, which the program's terminal calls change.

    def local_modes(self):
        return termios.tcgetattr(self.child.child_fd)[3]

    def echoes(self):
        """Whether the terminal echoes typed keys (ECHO)."""
        return bool(self.local_modes() & termios.ECHO)

    def canonical(self):
        """Whether the terminal hands its reader whole lines (ICANON)."""
        return bool(self.local_modes() & termios.ICANON)

    def foreground_group(self):
        return os.tcgetpgrp(self.child.child_fd)

    # Keys and signals.

    def type_keys(self, text):
        """Types `text` as it stands, without Enter."""
        self.child.send(text.encode())

    def press_enter(self):
        self.child.send(ENTER.encode())

    def press_control(self, key):
        """Ctrl+`key`: the terminal turns Ctrl+C, Ctrl+Z and Ctrl+\\ into
        signals to its foreground job."""
        self.child.send(control(key).encode())

    def signal_foreground(self, number):
        """Sends signal `number` to the terminal's foreground job."""
        os.killpg(self.foreground_group(), number)

    # The program's end.

    def ended(self):
        """Whether the program has ended (its status is then `status`)."""
        self.read()
        if self.status is None and not self.child.isalive():
            self.status = self.child.exitstatus if self.child.signalstatus is None else -self.child.signalstatus
        return self.status is not None

    def wait(self, timeout=60):
        """The program's status once it has ended (see `status`), or None if
        it still runs after `timeout` seconds."""
        try:
            self.wait_until(self.ended, timeout, "the program's end")
        except AssertionError:
            return None
        return self.status

    def close(self):
        """Ends the program and every process of its session: SIGHUP, as when
        a terminal is closed, and SIGKILL for whatever is left a moment
        later."""
        if self.child.closed:
            return
        for number, patience in ((signal.SIGHUP, 2.0), (signal.SIGKILL, 10.0)):
            deadline = time.monotonic() + patience
            members = session_members(self.leader)
            for pid in members:
                try:
                    os.kill(pid, number)
                    if number == signal.SIGHUP:
                        os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            while members and time.monotonic() < deadline:
                self.read(0.05)
                self.child.isalive()
                members = [pid for pid in session_members(self.leader) if process_state(pid) not in (None, "Z")]
            if not members:
                break
        self.child.close(force=True)
        self.ended()
