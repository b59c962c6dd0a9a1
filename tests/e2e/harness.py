"""Runs the built updater as a user would: in a fresh working directory, with
its standard streams wired the way a case needs, natively or under Wine.

What the build is comes from its build description (vantrel.build_tree), in
the build folder that CTest names in VANTREL_BUILD_DIR (see
tests/CMakeLists.txt); the test equipment's paths from the environment.
"""
import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from vantrel import owner_run, terminal, texts, wine
from vantrel.build_tree import BuildTree
from vantrel.target import PLAIN_PATH, Target

SOURCE_DIR = pathlib.Path(os.environ.get("VANTREL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR", "."))
BUILD = BuildTree(BUILD_DIR)
# The trees that cases build from a copy of the sources (release builds) copy
# their Wine prefixes from this checkout's template too, made once for all.
os.environ.setdefault("VANTREL_WINE_TEMPLATE", str(wine.TEMPLATE))


def described(key):
    """A path of the build description. CMake lists the cases before it
    writes the description, and then a path of no file stands in."""
    return BUILD.path(key) or BUILD_DIR / f"(no {key} in the build description)"


TARGET = BUILD.get("target") or "linux"
WINDOWS = BUILD.windows
# Where this build's programs run: natively, or under Wine in the build's prefix.
PROGRAMS = Target.of(BUILD)
UPDATER = BUILD.target("vantrel-updater") or described("updater")
WINE_PREFIX = described("wine_prefix")
# The tool and library that scripts/deps builds (VANTREL_DEPS_DIR).
DEPS_DIR = described("deps_dir")
# The tool and library that scripts/deps builds once more, for the cases
# that compare them with DEPS_DIR's and make a release from them: in a copy
# of the checkout that a symbolic link leads to, on the other side of the
# toolchain's import libraries from DEPS_DIR (mingw-w64's ld orders a PE's
# imports by the libraries' paths: a folder's own sort before the toolchain's
# under /tmp and after it under /var/tmp). check_deps.DepsElsewhere builds
# them once, before those cases (the fixture deps_elsewhere of
# tests/CMakeLists.txt, which names the folder in VANTREL_DEPS_ELSEWHERE).
TOOLCHAIN_LIBRARIES = "/usr/x86_64-w64-mingw32/lib"
SIDES = ("/tmp", "/var/tmp")


class DepsElsewhere:
    """The folder (root), the real checkout and the checkout as the link
    reaches it, the build folder that scripts/deps is given there (through
    the link) and the deps folder it makes; None outside CTest's fixture."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.real = self.root / "real" / "a-much-longer-folder-name" / "checkout"
        self.link = self.root / "workspace"
        self.checkout = self.link / "a-much-longer-folder-name" / "checkout"
        self.build = self.checkout / "deps-build"
        self.deps = self.real / "deps-build" / "deps"

    @classmethod
    def of_this_tree(cls):
        name = os.environ.get("VANTREL_DEPS_ELSEWHERE")
        if not name:
            return None
        before = (os.path.abspath(DEPS_DIR) < TOOLCHAIN_LIBRARIES) if DEPS_DIR else True
        side = next(side for side in SIDES if (side < TOOLCHAIN_LIBRARIES) != before)
        return cls(pathlib.Path(side) / name)

    def remove(self):
        remove_tree(self.root)

    def require(self):
        """Skips the calling case where the deps are not built (the case runs
        outside CTest, or its fixture failed)."""
        if not (self.deps / "stamp").is_file():
            raise unittest.SkipTest(f"no deps built elsewhere in {self.deps}: run the case through CTest, whose "
                                    f"fixture deps_elsewhere builds them")
        return self


FIRMWARE_VERSION = BUILD.get("firmware_version") or ""
SUPPORT_ADDRESS = BUILD.get("support_address") or ""
DRIVER_TOOL_ADDRESS = BUILD.get("driver_tool_address") or ""
# A sanitized build reserves terabytes of address space for its shadow memory,
# so no address-space limit can be set on it.
SANITIZED = bool(BUILD.get("sanitizers"))
# Where an allocation fails, a sanitized build says so on standard error
# before the updater answers it.
SANITIZER_ALLOCATION_WARNING = re.compile(rb"==\d+==WARNING: AddressSanitizer failed to allocate [^\n]*\n")


def without_sanitizer_warnings(stderr):
    return SANITIZER_ALLOCATION_WARNING.sub(b"", stderr) if SANITIZED else stderr


FIRMWARE_NAME = texts.FIRMWARE_NAME
TOOL_NAME = texts.tool_name(WINDOWS)
LIBRARY_NAME = texts.library_name(WINDOWS)
PAYLOAD_NAMES = texts.payload_names(WINDOWS)

# {payload file name: the input file the updater carries}.
PAYLOAD_INPUTS = {name: str(path) if path else None for name, path in BUILD.payload_inputs().items()}

NOBODY = 65534

# The texts of the update sequence, with this build's settings (vantrel.texts).
BANNER = texts.banner(FIRMWARE_VERSION)
UPDATING = texts.UPDATING
CLOSING = texts.CLOSING
GENERIC_FAILURE = texts.GENERIC_FAILURE
fatal_report = texts.fatal_report
fatal_opening = texts.fatal_opening
removal_failure = texts.removal_failure
# What a terminal shows of them: the banner's request for Enter, the notice's
# line and the closing prompt.
BEGIN_PROMPT = texts.BEGIN_PROMPT
UPDATING_LINE = texts.UPDATING_LINE
CLOSING_PROMPT = texts.CLOSING_PROMPT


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
    """Declares CTest labels of a test method, or of every case of a class
    (and its subclasses). The labels of all cases of a module are its
    `LABELS`. tests/CMakeLists.txt adds `e2e`, and `wine` in the Windows tree."""
    def mark(item):
        item.vantrel_labels = tuple(getattr(item, "vantrel_labels", ())) + names
        return item
    return mark


def case_labels(case):
    """The labels declared for a case: its module's, its class's and its
    method's."""
    module = sys.modules[type(case).__module__]
    method = getattr(type(case), case._testMethodName)
    return sorted({*getattr(module, "LABELS", ()), *getattr(type(case), "vantrel_labels", ()),
                   *getattr(method, "vantrel_labels", ())})


# The labels of the case that runs now, set by tests/e2e/run_case.py as each
# case starts (None outside it).
running_labels = None


def require_label(label, helper):
    """A helper that only some runs can give (root's, for one) stops a case
    that does not declare so: a run without root would skip it, yet
    `ctest -L root` would not pick it."""
    if running_labels is not None and label not in running_labels:
        raise AssertionError(f"the case calls harness.{helper}, which needs {label}: declare "
                             f"@harness.labels({label!r}) on it or on its class")


def command(executable, args=()):
    return PROGRAMS.command(executable, args)


def base_environment(extra=None, wine_prefix=None):
    """The cleaned environment of a program under test (vantrel.target), with
    `extra`. No flashing tool of the machine's own may be found through PATH;
    Wine takes its Windows PATH from its prefix, not from here."""
    search_path = PLAIN_PATH if WINDOWS else empty_search_directory()
    return PROGRAMS.environment(extra, search_path=search_path, prefix=wine_prefix)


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
    return PROGRAMS.path(path, prefix)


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


def copy_checkout(target):
    """The checkout's files (tracked or not, less the ignored ones) into `target`."""
    listed = subprocess.run(["git", "-C", str(SOURCE_DIR), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True)
    for name in filter(None, listed.stdout.decode().split("\0")):
        if (SOURCE_DIR / name).is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE_DIR / name, target / name)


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
    require_label("root", "tmpfs")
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
    """A Wine prefix owned by the unprivileged user, made once (vantrel.wine.prepare)."""
    prefix = nobody_home() / WINE_PREFIX.name
    wine.prepare(prefix, base_environment(nobody_environment(), str(prefix)), user=NOBODY)
    return str(prefix)


def require_unprivileged_runs():
    require_label("root", "require_unprivileged_runs")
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


@contextlib.contextmanager
def owner_runs(updater=None, device=None):
    """Runs of the updater (or `updater`) as its owner runs it
    (vantrel.owner_run.OwnerRuns), each in a fresh folder of a temporary one,
    with the simulated part's `device` settings (None: no simulated part)."""
    with temporary_tree("vantrel-owner-") as work:
        yield owner_run.OwnerRuns(PROGRAMS, updater or UPDATER, work, device=device, who="harness",
                                  search_path=PLAIN_PATH if WINDOWS else empty_search_directory())


class Console(terminal.Terminal):
    """A program (`argv`, e.g. command(updater)) alone on a terminal of its
    own (vantrel.terminal), as a user sees it: `width` columns wide, run in `cwd`
    with the tests' environment and `env`. Under Wine the program gets a real
    console there. It ends with the case, however that ends."""

    def __init__(self, case, cwd, argv, env, width=400, height=80):
        environment = base_environment(env)
        environment.update({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "xterm"})
        super().__init__(argv, cwd, environment, columns=width, rows=height)
        case.addCleanup(self.close)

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


def screen_lines(text):
    """How `text` (bytes written from the top of a wide terminal, ASCII) shows: its
    lines without the spaces that end them."""
    return [line.rstrip(" ") for line in text.decode().split("\n")]
