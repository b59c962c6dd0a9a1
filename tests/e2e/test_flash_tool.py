"""The flash tool launch, run with the stand-in tool: where the tool is looked
up, what it is started with, and what comes back of its two output streams.

Most cases run vantrel-capture-flash-tool, which calls the updater's launch
once and writes the result into a directory, so that the capture is checked
byte for byte whatever the reports make of it. The last class runs an updater
that carries the stand-in as its tool payload.
"""
import contextlib
import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness as h
from vantrel import texts, wine

STANDIN = pathlib.Path(os.environ.get("VANTREL_STANDIN_TOOL", ""))
CAPTURE = pathlib.Path(os.environ.get("VANTREL_CAPTURE_FLASH_TOOL", ""))
STANDIN_UPDATER = pathlib.Path(os.environ.get("VANTREL_STANDIN_UPDATER", ""))
READ_FAILS = pathlib.Path(os.environ.get("VANTREL_READ_FAILS", ""))

FIXED_ARGUMENTS = texts.TOOL_ARGUMENTS
NOT_FOUND = 'Own error { class: NotFound, message: "program not found" }'
GRANDCHILD_OUT = b"late output of the grandchild\n"
GRANDCHILD_ERR = b"late errors of the grandchild\n"
MIB = 1024 * 1024
ERROR_CLASSES = {5: "PermissionDenied", 6: "InvalidHandle", 8: "InvalidInput", 13: "PermissionDenied",
                 193: "InvalidInput"}


def same_path(a, b):
    return a.lower() == b.lower() if h.WINDOWS else a == b


class Result:
    def __init__(self, out_dir):
        text = (out_dir / "result").read_text()
        self.completed = text.startswith("completed ")
        self.exit_status = int(text.split(" ", 1)[1]) if self.completed else None
        self.launch_error = None if self.completed else text[len("launch error "):]
        self.stdout = (out_dir / "stdout").read_bytes() if self.completed else None
        self.stderr = (out_dir / "stderr").read_bytes() if self.completed else None
        self.observed = (out_dir / "observed").read_bytes() if self.completed else None

    def __repr__(self):
        if not self.completed:
            return f"Result(launch error {self.launch_error})"
        return f"Result(exit {self.exit_status}, stdout {len(self.stdout)} bytes, stderr {len(self.stderr)} bytes)"


class Scene:
    """One launch: the capture program alone in its own directory (`home`), a
    separate working directory, a record directory for the stand-in, and
    room for copies of the stand-in in other places."""

    def __init__(self, root, prefix=None):
        self.root = root
        self.prefix = prefix
        self.home = root / "home"
        self.cwd = root / "cwd"
        self.record = root / "record"
        self.out = root / "out"
        self.data = root / "data"
        for directory in (self.home, self.cwd, self.record, self.out, self.data):
            directory.mkdir()
        shutil.copy2(CAPTURE, self.home / CAPTURE.name)

    def put_tool(self, directory):
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copy2(STANDIN, directory / h.TOOL_NAME)
        return directory / h.TOOL_NAME

    def data_file(self, name, content):
        path = self.data / name
        path.write_bytes(content)
        return h.native_path(path)

    def environment(self, env=None, path_entries=None):
        extra = {"VANTREL_STANDIN_RECORD_DIR": h.native_path(self.record)}
        if path_entries is not None:
            if h.WINDOWS:
                extra["WINEPATH"] = ";".join(path_entries)
            else:
                extra["PATH"] = ":".join(path_entries)
        if self.prefix is not None:
            extra["VANTREL_WINEPREFIX"] = str(self.prefix)
        extra.update(env or {})
        return h.base_environment(extra)

    def capture(self, env=None, path_entries=None, stdin_bytes=b"", timeout=300, pass_fds=(), launcher=None):
        """Runs the launch. Its standard input stays open, with `stdin_bytes`
        in it, until the run has ended: a tool that read it instead of the
        null device would wait for ever. `pass_fds` are inherited by the
        capture program, as a launcher's extra descriptors would be, and
        `launcher` runs in its process before it starts (as in h.run)."""
        argv = h.command(self.home / CAPTURE.name, [h.native_path(self.out)])
        with open(self.root / "capture-stdout", "w+b") as out, open(self.root / "capture-stderr", "w+b") as err:
            proc = subprocess.Popen(argv, cwd=self.cwd, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                    env=self.environment(env, path_entries), pass_fds=pass_fds,
                                    preexec_fn=launcher)
            try:
                if stdin_bytes:
                    # The capture program never reads it and may have ended already.
                    with contextlib.suppress(BrokenPipeError):
                        proc.stdin.write(stdin_bytes)
                        proc.stdin.flush()
                status = proc.wait(timeout=timeout)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                with contextlib.suppress(BrokenPipeError):
                    proc.stdin.close()
            out.seek(0)
            err.seek(0)
            if status != 0:
                raise AssertionError(f"the capture program ended with {status}: {out.read()!r} {err.read()!r}")
        return Result(self.out)

    def starts(self):
        path = self.record / "starts"
        return path.read_text().splitlines() if path.exists() else []

    def recorded(self, name):
        return (self.record / name).read_bytes()


@contextlib.contextmanager
def scene(prefix=None):
    with h.working_directory() as root:
        yield Scene(root, prefix)


@contextlib.contextmanager
def private_wine_prefix():
    """A Wine prefix of the case's own (a copy of the template that the
    build's prefix is a copy of too), so that a stand-in put into its system
    or Windows directory is seen by no other test."""
    if not wine.installed():
        raise unittest.SkipTest("wine64 is not installed")
    target = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-prefix-"))
    try:
        wine.prepare(target)
        yield target
    finally:
        wine.stop_server(target)
        shutil.rmtree(target, ignore_errors=True)


def digest(data):
    return f"{len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}"


class LaunchTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        for what, path in (("stand-in tool", STANDIN), ("capture program", CAPTURE)):
            if not path.is_file():
                self.skipTest(f"no {what} at {path}")

    def assertStartedFrom(self, s, tool_path):
        starts = s.starts()
        self.assertEqual(len(starts), 1, starts)
        expected = h.native_path(tool_path, s.prefix)
        self.assertTrue(same_path(starts[0], expected), f"{starts[0]} ran, not {expected}")


class Lookup(LaunchTestCase):
    # name, places holding a copy, PATH entries (templates), winner (None: not found).
    # Places: home (the launching program's own directory), cwd, p1 and p2
    # (directories listed in PATH), semi (a directory named "semi;colon").
    ROWS = [
        ("own directory before PATH", ["home", "p1"], ["{p1}"], "home"),
        ("PATH entries in the order listed", ["p1", "p2"], ["{p1}", "{p2}"], "p1"),
        ("empty PATH entries are passed over", ["p2"], ["", "{p1}", "", "", "{p2}", ""], "p2"),
        ("'.' finds the working directory", ["cwd"], ["."], "cwd"),
        ("'.' comes after the own directory", ["home", "cwd"], [".", "{p1}"], "home"),
        ("a relative entry resolves against the working directory", ["cwd/sub"], ["sub"], "cwd/sub"),
        ("the working directory is not searched as such", ["cwd"], ["{p1}"], None),
        ("a quoted entry with a semicolon is one directory",
         ["semi"], ['"{semi}"'] if h.WINDOWS else ["{semi}"], "semi"),
        ("an unquoted semicolon splits (Windows) / quotes are kept (Linux)",
         ["semi"], ["{semi}"] if h.WINDOWS else ['"{semi}"'], None),
        # Entries that cannot name a file: a name of 256 bytes, a path of 5,000.
        ("entries too long to name a file find nothing", [], ["{p1}/" + "n" * 256, "{p1}" + "/long" * 1000], None),
        ("an entry too long to name a file is passed over", ["p2"], ["{p1}/" + "n" * 256, "{p2}"], "p2"),
    ]

    def places(self, s):
        return {"home": s.home, "cwd": s.cwd, "cwd/sub": s.cwd / "sub", "p1": s.root / "p1", "p2": s.root / "p2",
                "semi": s.root / "semi;colon"}

    def test_search_order(self):
        for name, holders, entries, winner in self.ROWS:
            with self.subTest(name), scene() as s:
                places = self.places(s)
                for place in ("p1", "p2"):
                    places[place].mkdir()
                for holder in holders:
                    s.put_tool(places[holder])
                path_entries = [e.format(**{k: h.native_path(v) for k, v in places.items()}) for e in entries]
                result = s.capture(path_entries=path_entries)
                if winner is None:
                    self.assertEqual(result.launch_error, NOT_FOUND)
                    self.assertEqual(s.starts(), [])
                else:
                    self.assertTrue(result.completed, result)
                    self.assertStartedFrom(s, places[winner] / h.TOOL_NAME)

    # Places only Windows has: system (the system directory) and windows (the
    # Windows directory) of the Wine prefix.
    FIXED_ROWS = [
        ("own directory before the system directory", ["home", "system"], [], "home"),
        ("system directory before the Windows directory", ["system", "windows"], [], "system"),
        ("Windows directory before PATH", ["windows", "p1"], ["{p1}"], "windows"),
        ("'.' comes after the fixed directories", ["system", "cwd"], ["."], "system"),
        ("the Windows directory alone", ["windows"], [], "windows"),
    ]

    def test_fixed_directories_before_path(self):
        if not h.WINDOWS:
            self.skipTest("Linux has no system or Windows directory; those search steps do not exist there")
        with private_wine_prefix() as prefix:
            windows = prefix / "drive_c" / "windows"
            for name, holders, entries, winner in self.FIXED_ROWS:
                with self.subTest(name), scene(prefix) as s:
                    places = {"home": s.home, "cwd": s.cwd, "p1": s.root / "p1", "system": windows / "system32",
                              "windows": windows}
                    placed = [s.put_tool(places[holder]) for holder in holders]
                    try:
                        path_entries = [e.format(p1=h.native_path(places["p1"])) for e in entries]
                        result = s.capture(path_entries=path_entries)
                    finally:
                        for copy in placed:
                            copy.unlink()
                    self.assertTrue(result.completed, result)
                    self.assertStartedFrom(s, places[winner] / h.TOOL_NAME)


class StartFailures(LaunchTestCase):
    def test_found_but_not_runnable(self):
        # Windows refuses a directory with 5; Wine 8 says 6. The POSIX codes
        # are execve's.
        rows = [
            ("directory", "dir", None, (5, 6) if h.WINDOWS else (13,)),
            ("directory before a real copy in PATH", "dir", "p1", (5, 6) if h.WINDOWS else (13,)),
            ("file that is no program", "text", None, (193,) if h.WINDOWS else (8,)),
        ]
        if not h.WINDOWS:
            rows.append(("file without execute permission", "unexecutable", None, (13,)))
        for name, kind, also, codes in rows:
            with self.subTest(name), scene() as s:
                entry = s.home / h.TOOL_NAME
                if kind == "dir":
                    entry.mkdir()
                else:
                    entry.write_bytes(b"#not a program\n" + bytes(range(256)))
                    entry.chmod(0o644 if kind == "unexecutable" else 0o755)
                path_entries = []
                if also:
                    s.put_tool(s.root / also)
                    path_entries = [h.native_path(s.root / also)]
                result = s.capture(path_entries=path_entries)
                self.assertFalse(result.completed, result)
                code = next((c for c in codes if f"code: {c}," in result.launch_error), codes[0])
                self.assertEqual(result.launch_error, h.system_detail(code, ERROR_CLASSES[code]))
                self.assertEqual(s.starts(), [])


class Capture(LaunchTestCase):
    def test_streams_and_exit_status(self):
        text = bytes(range(256)) * 3 + b"\r\n\n\r\x00\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80\xff\r"
        rows = [
            # name, stdout bytes, stderr bytes, repeat, chunk, exit code
            ("nothing written", b"", b"", 1, 65536, 0),
            ("non-text bytes, in small writes", text, text[::-1], 1, 7, 0),
            ("one stream only", b"", text, 1, 1000, 0),
            ("odd write sizes across many reads", os.urandom(MIB), os.urandom(MIB // 2), 3, 4099, 0),
            ("non-zero exit code", b"some output\n", b"an error\n", 1, 65536, 74),
            ("exit code 1", b"", b"", 1, 65536, 1),
            ("exit code 255", b"", b"", 1, 65536, 255),
        ]
        if h.WINDOWS:
            rows += [("exit code STILL_ACTIVE", b"", b"", 1, 65536, 259),
                     ("exit code of a crash", b"", b"", 1, 65536, 0xC0000005),
                     ("largest exit code", b"", b"", 1, 65536, 0xFFFFFFFF)]
        for name, out, err, repeat, chunk, code in rows:
            with self.subTest(name), scene() as s:
                s.put_tool(s.home)
                env = {"VANTREL_STANDIN_STDOUT_FILE": s.data_file("out", out),
                       "VANTREL_STANDIN_STDERR_FILE": s.data_file("err", err),
                       "VANTREL_STANDIN_REPEAT": str(repeat), "VANTREL_STANDIN_CHUNK": str(chunk),
                       "VANTREL_STANDIN_EXIT_CODE": str(code)}
                result = s.capture(env)
                self.assertTrue(result.completed, result)
                self.assertEqual(result.exit_status, code)
                if len(out) * repeat > 64 * 1024:
                    self.assertEqual(digest(result.stdout), digest(out * repeat))
                    self.assertEqual(digest(result.stderr), digest(err * repeat))
                    self.assertEqual(digest(result.observed), digest(out * repeat))
                else:
                    self.assertEqual(result.stdout, out * repeat)
                    self.assertEqual(result.stderr, err * repeat)
                    # The observer is told of standard output alone, every byte once, in order.
                    self.assertEqual(result.observed, out * repeat)

    def test_far_more_than_a_pipe_holds_on_both_streams(self):
        # The stand-in writes both streams in turns: a drain that read one to
        # its end first would leave it stuck on the other's full pipe.
        with scene() as s:
            s.put_tool(s.home)
            out, err = os.urandom(MIB), os.urandom(MIB)
            repeat = 40
            env = {"VANTREL_STANDIN_STDOUT_FILE": s.data_file("out", out),
                   "VANTREL_STANDIN_STDERR_FILE": s.data_file("err", err),
                   "VANTREL_STANDIN_REPEAT": str(repeat), "VANTREL_STANDIN_CHUNK": str(256 * 1024)}
            result = s.capture(env, timeout=240)
            self.assertTrue(result.completed, result)
            self.assertEqual(digest(result.stdout), digest(out * repeat))
            self.assertEqual(digest(result.stderr), digest(err * repeat))

    def test_standard_input_is_at_its_end_at_once(self):
        with scene() as s:
            s.put_tool(s.home)
            result = s.capture({"VANTREL_STANDIN_READ_STDIN": "1"}, stdin_bytes=b"typed by the user\n", timeout=120)
            self.assertTrue(result.completed, result)
            self.assertEqual(s.recorded("stdin"), b"")
            self.assertEqual(s.recorded("stdin-end"), b"end")

    def test_drain_waits_for_every_writer(self):
        # The tool ends at once; a process it started keeps both pipes open
        # and writes to them later.
        with scene() as s:
            s.put_tool(s.home)
            env = {"VANTREL_STANDIN_STDOUT_FILE": s.data_file("out", b"early output\n"),
                   "VANTREL_STANDIN_STDERR_FILE": s.data_file("err", b"early errors\n"),
                   "VANTREL_STANDIN_GRANDCHILD_DELAY_MS": "1500", "VANTREL_STANDIN_EXIT_CODE": "3"}
            result = s.capture(env)
            self.assertTrue(result.completed, result)
            self.assertEqual((result.exit_status, result.stdout, result.stderr),
                             (3, b"early output\n" + GRANDCHILD_OUT, b"early errors\n" + GRANDCHILD_ERR))
            self.assertEqual(result.observed, result.stdout)

    def test_argument_vector_and_working_directory(self):
        # The stand-in's settings reach it through the environment, so a run
        # that records anything has inherited the launcher's environment.
        with scene() as s:
            s.put_tool(s.home)
            result = s.capture()
            self.assertTrue(result.completed, result)
            self.assertEqual(s.recorded("argv").split(b"\0")[:-1],
                             [texts.TOOL_PROGRAM.encode(), *map(str.encode, FIXED_ARGUMENTS)])
            expected_line = (f'"{texts.TOOL_PROGRAM}" ' + " ".join(FIXED_ARGUMENTS)).encode() if h.WINDOWS else b""
            self.assertEqual(s.recorded("command_line"), expected_line)
            self.assertTrue(same_path(s.recorded("cwd").decode(), h.native_path(s.cwd)), s.recorded("cwd"))


    def test_only_the_standard_streams_and_the_updaters_signal_actions(self):
        if h.WINDOWS:
            self.skipTest("POSIX descriptors and signal actions; Windows has neither")
        # The capture program ignores SIGPIPE and SIGXFSZ, as the updater does,
        # and has inherited from its launcher a descriptor without
        # close-on-exec, as a launcher's `7<file` gives one, and an ignored
        # SIGCHLD, under which the system would reap the tool by itself.
        with scene() as s:
            s.put_tool(s.home)
            with open(s.data / "launcher-file", "wb") as extra:
                os.set_inheritable(extra.fileno(), True)
                result = s.capture(pass_fds=(extra.fileno(),),
                                   launcher=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
            self.assertTrue(result.completed, result)
            self.assertEqual(result.exit_status, 0)
            self.assertEqual([s.recorded(name) for name in ("sigpipe", "sigxfsz", "sigchld")],
                             [b"ignored", b"ignored", b"default"])
            self.assertEqual(sorted(int(n) for n in s.recorded("fds").split()), [0, 1, 2])


class UpdaterWithStandIn(unittest.TestCase):
    """The launch inside the update sequence, with the stand-in as the tool
    payload."""

    def setUp(self):
        if not STANDIN_UPDATER.is_file():
            self.skipTest(f"no updater with the stand-in at {STANDIN_UPDATER}")

    def run_updater(self, home, cwd, record, stderr_file):
        env = {"VANTREL_STANDIN_RECORD_DIR": h.native_path(record),
               "VANTREL_STANDIN_STDERR_FILE": h.native_path(stderr_file)}
        return h.run(cwd, stdin=b"", executable=home / STANDIN_UPDATER.name, env=env)

    def test_started_from_its_own_directory(self):
        marker = b"stand-in error stream, never shown\n"
        with h.working_directory() as home, h.working_directory() as elsewhere:
            shutil.copy2(STANDIN_UPDATER, home / STANDIN_UPDATER.name)
            record = elsewhere / "record"
            record.mkdir()
            (elsewhere / "err").write_bytes(marker)
            run = self.run_updater(home, home, record, elsewhere / "err")
            self.assertEqual(run.returncode, 0, run)
            self.assertNotIn(marker.strip(), run.stdout + run.stderr)
            starts = (record / "starts").read_text().splitlines()
            self.assertEqual(len(starts), 1, starts)
            self.assertTrue(same_path(starts[0], h.native_path(home / h.TOOL_NAME)), starts)
            self.assertEqual((record / "argv").read_bytes().split(b"\0")[:-1],
                             [texts.TOOL_PROGRAM.encode(), *map(str.encode, FIXED_ARGUMENTS)])
            self.assertTrue(same_path((record / "cwd").read_text(), h.native_path(home)))
            inputs = {h.FIRMWARE_NAME: h.PAYLOAD_INPUTS[h.FIRMWARE_NAME], h.TOOL_NAME: STANDIN,
                      h.LIBRARY_NAME: h.PAYLOAD_INPUTS[h.LIBRARY_NAME]}
            for name, source in inputs.items():
                with self.subTest(payload=name):
                    self.assertEqual((record / "cwd-files" / name).read_bytes(), pathlib.Path(source).read_bytes())
            self.assertEqual(h.listing(home), [STANDIN_UPDATER.name])

    def test_started_from_another_directory_runs_the_tool_beside_it(self):
        # The tool beside the updater runs in the working directory and takes
        # the firmware that the updater wrote there.
        with h.working_directory() as home, h.working_directory() as cwd, h.working_directory() as elsewhere:
            shutil.copy2(STANDIN_UPDATER, home / STANDIN_UPDATER.name)
            shutil.copy2(STANDIN, home / h.TOOL_NAME)
            (elsewhere / "err").write_bytes(b"")
            run = self.run_updater(home, cwd, elsewhere, elsewhere / "err")
            self.assertEqual(run.returncode, 0, run)
            starts = (elsewhere / "starts").read_text().splitlines()
            self.assertEqual(len(starts), 1, starts)
            self.assertTrue(same_path(starts[0], h.native_path(home / h.TOOL_NAME)), starts)
            self.assertTrue(same_path((elsewhere / "cwd").read_text(), h.native_path(cwd)))
            self.assertEqual((elsewhere / "cwd-files" / h.FIRMWARE_NAME).read_bytes(),
                             pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).read_bytes())
            self.assertEqual(h.listing(cwd), [])
            self.assertEqual(h.listing(home), sorted([STANDIN_UPDATER.name, h.TOOL_NAME]))

    def test_started_from_another_directory_runs_no_tool(self):
        with h.working_directory() as home, h.working_directory() as cwd, h.working_directory() as elsewhere:
            shutil.copy2(STANDIN_UPDATER, home / STANDIN_UPDATER.name)
            (elsewhere / "err").write_bytes(b"")
            run = self.run_updater(home, cwd, elsewhere, elsewhere / "err")
            self.assertEqual(run.returncode, 0, run)
            self.assertFalse((elsewhere / "starts").exists(), "the tool written into the working directory ran")
            self.assertEqual(h.listing(cwd), [])
            self.assertEqual(h.listing(home), [STANDIN_UPDATER.name])

    def test_read_error_while_capturing_is_a_fatal_stop(self):
        # The capture's read of a pipe fails (EIO): the fatal stop names the
        # drain's read, nothing more runs, and every payload stays in place.
        if h.WINDOWS:
            self.skipTest("LD_PRELOAD is the Linux loader's")
        if not READ_FAILS.is_file():
            self.skipTest(f"no read-failing library at {READ_FAILS}")
        with h.working_directory() as home, h.working_directory() as elsewhere:
            shutil.copy2(STANDIN_UPDATER, home / STANDIN_UPDATER.name)
            (elsewhere / "stdin").write_bytes(b"\n\n")
            (elsewhere / "out").write_bytes(b"File downloaded successfully\n")
            env = {"LD_PRELOAD": str(READ_FAILS), "VANTREL_STANDIN_STDOUT_FILE": str(elsewhere / "out")}
            run = h.run(home, stdin=elsewhere / "stdin", executable=home / STANDIN_UPDATER.name, env=env)
            lines = (h.SOURCE_DIR / "src/flash_tool_posix.cpp").read_text().splitlines()
            read_at = next(i for i, line in enumerate(lines) if "::read(streams[i].fd" in line)
            failed_at = next(i for i in range(read_at, len(lines)) if "return capture_failure(" in lines[i])
            position = f"src/flash_tool_posix.cpp:{failed_at + 1}:{lines[failed_at].index('capture_failure(') + 16}"
            message = f"{h.GENERIC_FAILURE}: {h.system_detail(5, 'Other')}"
            self.assertEqual((run.returncode, run.stdout, h.without_sanitizer_warnings(run.stderr)),
                             (101, h.BANNER + h.UPDATING, h.fatal_report(message, position)))
            self.assertEqual(h.listing(home), sorted([STANDIN_UPDATER.name, *h.PAYLOAD_NAMES]))


if __name__ == "__main__":
    unittest.main()
