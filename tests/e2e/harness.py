"""Runs the built updater as a user would: in a fresh working directory, with
its standard streams wired the way a case needs, natively or under Wine.

Settings come from the environment that CTest gives each case (see
tests/CMakeLists.txt).
"""
import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from vantrel import texts, wine

TARGET = os.environ.get("VANTREL_TARGET", "linux")
WINDOWS = TARGET == "windows"
# A sanitized build reserves terabytes of address space for its shadow memory,
# so no address-space limit can be set on it.
SANITIZED = bool(os.environ.get("VANTREL_SANITIZERS"))
# Where an allocation fails, a sanitized build says so on standard error
# before the updater answers it.
SANITIZER_ALLOCATION_WARNING = re.compile(rb"==\d+==WARNING: AddressSanitizer failed to allocate [^\n]*\n")


def without_sanitizer_warnings(stderr):
    return SANITIZER_ALLOCATION_WARNING.sub(b"", stderr) if SANITIZED else stderr
SOURCE_DIR = pathlib.Path(os.environ.get("VANTREL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR", "."))
UPDATER = pathlib.Path(os.environ.get("VANTREL_UPDATER", ""))
# The build's Wine prefix (tests/CMakeLists.txt).
WINE_PREFIX = pathlib.Path(os.environ.get("VANTREL_WINEPREFIX", BUILD_DIR / "wine-prefix"))
FIRMWARE_VERSION = os.environ.get("VANTREL_FIRMWARE_VERSION", "0.1.1")
SUPPORT_ADDRESS = os.environ.get("VANTREL_SUPPORT_ADDRESS", "")
DRIVER_TOOL_ADDRESS = os.environ.get("VANTREL_DRIVER_TOOL_ADDRESS", "")

TOOL_NAME = texts.tool_name(WINDOWS)
LIBRARY_NAME = texts.library_name(WINDOWS)
PAYLOAD_NAMES = [texts.FIRMWARE_NAME, TOOL_NAME, LIBRARY_NAME]

PAYLOAD_INPUTS = {
    texts.FIRMWARE_NAME: os.environ.get("VANTREL_FIRMWARE_FILE"),
    TOOL_NAME: os.environ.get("VANTREL_FLASH_TOOL_FILE"),
    LIBRARY_NAME: os.environ.get("VANTREL_USB_LIBRARY_FILE"),
}

NOBODY = 65534

# The texts of the update sequence, with this build's settings (vantrel.texts).
BANNER = texts.banner(FIRMWARE_VERSION)
UPDATING = texts.UPDATING
CLOSING = texts.CLOSING
GENERIC_FAILURE = texts.GENERIC_FAILURE
fatal_report = texts.fatal_report


class Run:
    def __init__(self, returncode, stdout, stderr, cwd):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.cwd = cwd

    def __repr__(self):
        return f"Run(returncode={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def is_root():
    return os.geteuid() == 0


def labels(*names):
    """Marks a test method or class with CTest labels beyond the ones that
    tests/e2e/run_case.py derives by itself (see there)."""
    def mark(item):
        item.vantrel_labels = tuple(getattr(item, "vantrel_labels", ())) + names
        return item
    return mark


# The helpers that need root: a case that calls one gets the label `root`.
ROOT_HELPERS = ("tmpfs", "require_unprivileged_runs")


def command(executable, args=()):
    executable = str(executable)
    return wine.command(executable, args) if WINDOWS else [executable, *args]


def base_environment(extra=None, wine_prefix=None):
    env = dict(os.environ)
    # No flashing tool of the machine's own may be found through PATH; Wine
    # takes its Windows PATH from its prefix, not from here.
    env["PATH"] = "/usr/bin:/bin" if WINDOWS else str(empty_search_directory())
    env.pop("VANTREL_BACKTRACE", None)
    if WINDOWS:
        env["VANTREL_WINEPREFIX"] = str(wine_prefix or WINE_PREFIX)
        env.pop("WINEPATH", None)
    if extra:
        env.update(extra)
    return env


def run(cwd, stdin=b"", args=(), executable=None, stdout="pipe", env=None, user=None, timeout=300, launcher=None):
    """Runs the updater (or `executable`) in `cwd`.

    stdin: bytes to feed, None for a closed descriptor, or a path to a file.
    stdout: "pipe", "closed", "broken" (a pipe whose reader has gone), or a
    path to a file.
    user: a uid to run as (with a Wine prefix of that user's own).
    launcher: called in the new process before the updater starts, to leave
    it what a launcher of its own might (signal actions, limits, a umask).
    """
    executable = executable or UPDATER
    wine_prefix = None
    preexec = [launcher] if launcher else []
    if user is not None:
        wine_prefix = nobody_wine_prefix() if WINDOWS else None
        env = {**(env or {}), **nobody_environment()}
    environment = base_environment(env, wine_prefix)
    argv = command(executable, args)
    if user is not None:
        argv = [shutil.which("setpriv"), f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]

    closers = []
    out_target = subprocess.PIPE
    if stdout == "closed":
        out_target = None
        preexec.append(lambda: os.close(1))
    elif stdout == "broken":
        read_end, write_end = os.pipe()
        os.close(read_end)
        out_target = write_end
        closers.append(write_end)
    elif stdout != "pipe":
        out_target = open(stdout, "wb")
        closers.append(out_target)
    in_target = subprocess.PIPE
    if stdin is None:
        in_target = None
        preexec.append(lambda: os.close(0))
    elif not isinstance(stdin, bytes):
        in_target = open(stdin, "rb")
        closers.append(in_target)
        stdin = b""

    def prepare():
        for step in preexec:
            step()

    try:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=in_target, stdout=out_target, stderr=subprocess.PIPE,
                                env=environment, preexec_fn=prepare if preexec else None)
        out, err = proc.communicate(stdin if in_target == subprocess.PIPE else None, timeout=timeout)
    finally:
        for item in closers:
            if isinstance(item, int):
                os.close(item)
            else:
                item.close()
    return Run(proc.returncode, out if out is not None else b"", err, pathlib.Path(cwd))


def native_path(path, prefix=None):
    """A path as the program under test names it: under Wine on drive C: when
    it lies in the drive_c of `prefix`, else on drive Z:."""
    return wine.windows_path(path, prefix) if WINDOWS else str(path)


def empty_search_directory():
    path = BUILD_DIR / "e2e-empty-path"
    path.mkdir(exist_ok=True)
    return path


def message_text(code):
    """The text form of a system error code as the updater's platform gives it."""
    result = subprocess.run(command(os.environ["VANTREL_MESSAGE_TEXT"], [str(code)]), capture_output=True,
                            env=base_environment(), check=True)
    return result.stdout.decode().rstrip("\r\n")


def source_position(relative_file, line_needle, column_needle):
    """The position a report names for the statement holding `line_needle`:
    its line, and the column at which `column_needle` starts."""
    lines = (SOURCE_DIR / relative_file).read_text().splitlines()
    hits = [i for i, line in enumerate(lines) if line_needle in line]
    if len(hits) != 1:
        raise AssertionError(f"{relative_file}: {len(hits)} lines hold {line_needle!r}")
    line = lines[hits[0]]
    name = relative_file.replace("/", "\\") if WINDOWS else relative_file
    return f"{name}:{hits[0] + 1}:{line.index(column_needle) + 1}"


def escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def system_detail(code, error_class):
    return f'System error {{ code: {code}, class: {error_class}, message: "{escape(message_text_only(code))}" }}'


def message_text_only(code):
    text = message_text(code)
    suffix = f" (os error {code})"
    assert text.endswith(suffix), text
    return text[: -len(suffix)]


def deletion_position(row):
    return source_position("src/main.cpp", f"delete_or_stop(table.{row}.", f"(table.{row}.")


def remove_tree(path, patience=60):
    """Removes a folder that programs a case started may still be writing into
    for a moment: after Ctrl+C they end when they see the signal, and a build
    step's compiler or a Wine server may write a last file meanwhile."""
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path) or time.monotonic() > deadline:
            return
        time.sleep(0.2)


@contextlib.contextmanager
def temporary_tree(prefix, parent=None):
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
    try:
        yield path
    finally:
        remove_tree(path)


@contextlib.contextmanager
def working_directory(mode=None, parent=None):
    with temporary_tree("vantrel-e2e-", parent) as path:
        try:
            if mode is not None:
                path.chmod(mode)
            yield path
        finally:
            path.chmod(0o755)


@contextlib.contextmanager
def tmpfs(size_bytes):
    """A small file system of its own, so that a write really finds the disk full."""
    if not is_root() or not shutil.which("mount"):
        raise unittest.SkipTest("needs root to mount a tmpfs")
    path = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-tmpfs-"))
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes},mode=0777", "tmpfs", str(path)],
                            capture_output=True)
    if result.returncode != 0:
        path.rmdir()
        raise unittest.SkipTest(f"cannot mount a tmpfs here: {result.stderr.decode().strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)
        path.rmdir()


def nobody_home():
    """The unprivileged user's home, where the folders of its runs go: it
    reaches them there whatever the caller's TMPDIR lets others do."""
    home = BUILD_DIR / "nobody-home"
    home.mkdir(exist_ok=True)
    os.chown(home, NOBODY, NOBODY)
    return home


def nobody_environment():
    """HOME and TMPDIR of the unprivileged user's own. Wine keeps its server's
    socket under TMPDIR, and the caller's may be one that only root can write
    (as libpam-tmpdir gives each user a folder of their own)."""
    temporary = nobody_home() / "tmp"
    temporary.mkdir(mode=0o700, exist_ok=True)
    os.chown(temporary, NOBODY, NOBODY)
    return {"HOME": str(nobody_home()), "TMPDIR": str(temporary)}


def nobody_wine_prefix():
    """A Wine prefix owned by the unprivileged user, made once: cases that run
    side by side must not both be the first to start Wine in it."""
    prefix = nobody_home() / "wine-prefix"
    with open(nobody_home() / "wine-prefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (prefix / "system.reg").exists():
            env = base_environment(nobody_environment(), str(prefix))
            subprocess.run([shutil.which("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            *wine.command("wineboot", ["--init"])], env=env, capture_output=True, timeout=300)
    return str(prefix)


def require_unprivileged_runs():
    if not is_root() or not shutil.which("setpriv"):
        raise unittest.SkipTest("needs root to run the updater as an unprivileged user")
    # The updater and the inputs have to be readable by that user.
    for parent in [UPDATER, *UPDATER.parents]:
        if parent == pathlib.Path("/"):
            break
        if parent.is_dir() and not os.stat(parent).st_mode & 0o001:
            raise unittest.SkipTest(f"{parent} is not searchable by an unprivileged user")


def listing(path):
    return sorted(p.name for p in pathlib.Path(path).iterdir())


class UpdaterTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not UPDATER.is_file():
            self.skipTest(f"no updater at {UPDATER}")

    def assertPayloadsEqualInputs(self, directory, names=PAYLOAD_NAMES):
        for name in names:
            with self.subTest(payload=name):
                self.assertEqual((pathlib.Path(directory) / name).read_bytes(),
                                 pathlib.Path(PAYLOAD_INPUTS[name]).read_bytes())


# The three reports, with this build's settings.
def success_report(version=None):
    return texts.success_report(version or FIRMWARE_VERSION)


def failure_report(tool_output_text):
    return texts.failure_report(SUPPORT_ADDRESS, DRIVER_TOOL_ADDRESS, tool_output_text)


def launch_failure_report(error_text):
    return texts.launch_failure_report(SUPPORT_ADDRESS, error_text)


def split_failure_report(stdout):
    """The tool output text inside a run's failure report, or None when the
    run's standard output does not have the frame of one."""
    return texts.split_failure_report(stdout, FIRMWARE_VERSION, SUPPORT_ADDRESS, DRIVER_TOOL_ADDRESS)


@contextlib.contextmanager
def home_directory(executable=None, parent=None):
    """A fresh working directory that holds a copy of the updater, as when a
    user starts it from the folder it was downloaded to."""
    executable = pathlib.Path(executable or UPDATER)
    with working_directory(parent=parent) as cwd:
        shutil.copy2(executable, cwd / executable.name)
        yield cwd, cwd / executable.name


class TmuxConsole:
    """A program (`argv`, e.g. command(updater)) alone in a terminal of its
    own, as a user sees it: a tmux server of its own (so that the session gets
    `env`), one pane of `width` columns running it in `cwd`. Under Wine the
    program gets a real console there."""

    def __init__(self, case, cwd, argv, env, width=400, height=80):
        tmux = shutil.which("tmux")
        if tmux is None:
            case.skipTest("tmux is not installed")
        session = f"vantrel-{os.getpid()}-{time.monotonic_ns()}"
        self.tmux = [tmux, "-L", session]
        self.session = session
        self.status_file = pathlib.Path(cwd).parent / f"{session}.exit-status"
        environment = base_environment(env)
        environment.update({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "xterm"})
        inner = " ".join(f"'{part}'" for part in argv)
        # The pane stays, so that it can be read after the program has ended;
        # named by its path, as the program's PATH may hold nothing. The status
        # is written under another name and renamed into place, so that the
        # file never exists without its number.
        sleep, move = shutil.which("sleep"), shutil.which("mv")
        writing = self.status_file.with_name(self.status_file.name + ".part")
        subprocess.run([*self.tmux, "-u", "new-session", "-d", "-s", session, "-x", str(width), "-y", str(height),
                        f"cd '{cwd}' && {inner}; echo $? > '{writing}' && '{move}' '{writing}' '{self.status_file}'; "
                        f"'{sleep}' 600"],
                       check=True, env=environment)
        case.addCleanup(self.status_file.unlink, missing_ok=True)
        case.addCleanup(writing.unlink, missing_ok=True)
        case.addCleanup(subprocess.run, [*self.tmux, "kill-server"], capture_output=True)
        # The server ends with this process, however that ends (a SIGKILL
        # included), and with it the program in its pane.
        subprocess.run([*self.tmux, "run-shell", "-b",
                        f"'{shutil.which('tail')}' -s 0.2 --pid={os.getpid()} -f /dev/null; '{tmux}' -L '{session}' "
                        "kill-server"], check=True)

    def screen(self):
        """The pane's lines, read back without the spaces that end them."""
        return subprocess.run([*self.tmux, "capture-pane", "-p", "-t", self.session], capture_output=True,
                              check=True).stdout.decode("utf-8", "replace").split("\n")

    def wait_for(self, text, timeout=120, each=None):
        """Waits until a line of the screen holds `text`; `each` sees every
        screen read meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            if each is not None:
                each(lines)
            if any(text in line for line in lines):
                return lines
            time.sleep(0.02)
        raise AssertionError(f"{text!r} did not appear; the screen shows:\n" + "\n".join(self.screen()))

    def press_enter(self):
        subprocess.run([*self.tmux, "send-keys", "-t", self.session, "Enter"], check=True)

    def type_keys(self, text):
        """Types `text` as it stands, without Enter."""
        subprocess.run([*self.tmux, "send-keys", "-t", self.session, "-l", text], check=True)

    def shell_pid(self):
        """The process of the pane: the shell that starts the program."""
        return int(self.pane_format("#{pane_pid}"))

    def echoes(self):
        """Whether the pane's terminal echoes typed keys (its ECHO flag)."""
        settings = subprocess.run([shutil.which("stty"), "-F", self.pane_format("#{pane_tty}"), "-a"],
                                  capture_output=True, check=True, text=True).stdout
        return "echo" in settings.replace(";", " ").split()

    def pane_format(self, text):
        return subprocess.run([*self.tmux, "display-message", "-p", "-t", self.session, text], capture_output=True,
                              check=True, text=True).stdout.strip()

    def press_enter_until(self, text, timeout=120, each=None):
        """Presses Enter, then waits until a line of the screen holds `text`;
        returns how often Enter was pressed (the terminal echoes each as a line
        end). Under Wine the answer to a key sent just as the program has
        started is now and then missing for long (seen on a loaded machine,
        with a Wine prefix fresh from its creation); an owner would press Enter
        again, and so does this, under Wine only."""
        deadline = time.monotonic() + timeout
        presses = 0
        while True:
            self.press_enter()
            presses += 1
            if not WINDOWS:
                self.wait_for(text, timeout, each)
                return presses
            try:
                self.wait_for(text, min(30, max(deadline - time.monotonic(), 0)), each)
                return presses
            except AssertionError:
                if time.monotonic() >= deadline:
                    raise

    def exit_status(self, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.status_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        return int(self.status_file.read_text()) if self.status_file.exists() else None


def screen_lines(text):
    """How `text` (bytes written from the top of a wide pane, ASCII) shows: its
    lines without the spaces that end them."""
    return [line.rstrip(" ") for line in text.decode().split("\n")]
