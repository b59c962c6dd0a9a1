"""The reports that follow the tool's run, with a stand-in tool whose output a
case sets, and the refusal to run the tool on a payload set that was not
written whole."""
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h
from vantrel import texts

STANDIN_UPDATER = pathlib.Path(os.environ.get("VANTREL_STANDIN_UPDATER", ""))
STANDIN_LIBRARY = h.PAYLOAD_INPUTS[h.LIBRARY_NAME]
FFFD = "\ufffd".encode()
STANDIN_TOOL = os.environ.get("VANTREL_STANDIN_TOOL")
# What the stand-in updater writes for each payload.
PAYLOAD_SOURCES = {h.FIRMWARE_NAME: h.PAYLOAD_INPUTS[h.FIRMWARE_NAME], h.TOOL_NAME: STANDIN_TOOL,
                   h.LIBRARY_NAME: STANDIN_LIBRARY}


class StandInCase(h.UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not STANDIN_UPDATER.is_file():
            self.skipTest(f"no updater carrying the stand-in tool at {STANDIN_UPDATER}")
        self.record_in(None)

    def record_in(self, parent):
        """The stand-in's record folder, a new one under `parent` (None: TMPDIR)."""
        self.record = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-record-", dir=parent))
        self.record.chmod(0o777)
        self.addCleanup(shutil.rmtree, self.record, True)

    def tool_environment(self, stdout=b"", stderr=b"", exit_code=0):
        files = {}
        for name, data in (("stdout", stdout), ("stderr", stderr)):
            path = self.record.parent / f"{self.record.name}-{name}.bin"
            path.write_bytes(data)
            path.chmod(0o644)
            self.addCleanup(path.unlink, True)
            files[name] = str(path)
        return {
            "VANTREL_STANDIN_RECORD_DIR": str(self.record),
            "VANTREL_STANDIN_STDOUT_FILE": files["stdout"],
            "VANTREL_STANDIN_STDERR_FILE": files["stderr"],
            "VANTREL_STANDIN_EXIT_CODE": str(exit_code),
        }

    def tool_started(self):
        return (self.record / "starts").exists()


class Reports(StandInCase):
    TOOL_BANNER = (b"dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   b"This program is Free Software and has ABSOLUTELY NO WARRANTY\n\n")
    CASES = [
        # name, tool stdout, tool stderr, exit code, expected report
        ("success among other lines",
         TOOL_BANNER + b"Download\t[=========================] 100%       106404 bytes\nDownload done.\n"
         b"File downloaded successfully\n", b"Warning: Invalid DFU suffix signature\n", 0, "success"),
        ("phrase only on standard error", TOOL_BANNER, b"File downloaded successfully\n", 0, "failure"),
        ("non-zero exit with the phrase", b"FILE DOWNLOADED SUCCESSFULLY", b"", 74, "success"),
        ("exit 0 without the phrase", TOOL_BANNER + b"Download done.\n", b"", 0, "failure"),
        ("empty standard output", b"", b"No DFU capable USB device available\n", 74, "failure"),
        ("output ending without a line feed", b"dfu-util 0.11", b"", 1, "failure"),
        ("carriage returns kept", b"dfu-util 0.11\r\n\r\nOpening DFU capable USB device...\r\n", b"", 74, "failure"),
        ("phrase broken by two spaces", b"File downloaded  successfully\n", b"", 0, "failure"),
        ("NUL inside the phrase", b"File downloaded\0 successfully\n", b"", 0, "failure"),
        ("phrase split across standard output and standard error", b"File downloaded", b" successfully\n", 0,
         "failure"),
    ]

    def test_each_report_byte_for_byte(self):
        for name, stdout, stderr, exit_code, kind in self.CASES:
            with self.subTest(name), h.home_directory(STANDIN_UPDATER) as (cwd, updater):
                run = h.run(cwd, stdin=b"\n\n", executable=updater,
                            env=self.tool_environment(stdout, stderr, exit_code))
                report = h.success_report() if kind == "success" else h.failure_report(stdout)
                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                self.assertEqual(run.stdout, h.BANNER + h.UPDATING + report + h.CLOSING)
                self.assertTrue(self.tool_started())
                self.assertEqual(h.listing(cwd), [updater.name])

    def test_empty_output_leaves_a_line_of_a_full_stop(self):
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(b""))
            self.assertIn(b"include the following message: \n\n . \n\n Note: You may need", run.stdout)

    def test_ill_formed_bytes_are_shown_as_replacement_characters(self):
        stdout = b"a\xc3\x28 b\xe2\x82 c\xf0\x9f\x98A d\xed\xa0\x80 e\xc0\xaf \xc3\xa9\xe2\x82\xac end\xe2\x82"
        shown = (b"a" + FFFD + b"( b" + FFFD + b" c" + FFFD + b"A d" + FFFD * 3 + b" e" + FFFD * 2 +
                 b" \xc3\xa9\xe2\x82\xac end" + FFFD)
        self.assertEqual(stdout.decode("utf-8", "replace").encode(), shown)  # the same rule as Python's
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(stdout))
            self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.failure_report(shown) + h.CLOSING)

    def test_long_ill_formed_output_is_decoded_as_python_does(self):
        # The report's pieces end everywhere in this text, which holds
        # ill-formed sequences of every kind among characters of every length.
        pieces = [b"a", b" ", b"\r\n", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xff", b"\x80", b"\xc0\xaf",
                  b"\xe0\x80", b"\xed\xa0\x80", b"\xf4\x90", b"\xc3", b"\xe2\x82", b"\xf1\x80\x80", b"Download"]
        generator = random.Random(20261220)
        stdout = b"".join(generator.choice(pieces) for _ in range(400_000)) * 20  # about 24 MiB
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(stdout), timeout=600)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            expected = h.BANNER + h.UPDATING + h.failure_report(stdout.decode("utf-8", "replace").encode()) + h.CLOSING
            self.assertTrue(run.stdout == expected, f"{len(run.stdout)} bytes, {len(expected)} expected")

    def test_tool_that_cannot_start_gives_the_systems_text(self):
        # The tool's name is taken by a directory beside the updater, while the
        # payloads go to another working directory.
        with h.home_directory(STANDIN_UPDATER) as (home, updater), h.working_directory() as cwd:
            (home / h.TOOL_NAME).mkdir()
            run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(b"x"))
            self.assertEqual((run.returncode, run.stderr), (0, b""), run)
            match = re.search(re.escape(texts.LAUNCH_FAILURE) + rb".* \(os error (\d+)\)\n", run.stdout)
            self.assertIsNotNone(match, run.stdout)
            code = int(match.group(1))
            # Windows refuses with 5; Wine's CreateProcessW says 6 for a directory.
            self.assertIn(code, (5, 6) if h.WINDOWS else (13,))
            expected = h.BANNER + h.UPDATING + h.launch_failure_report(h.message_text(code)) + h.CLOSING
            self.assertEqual(run.stdout, expected)
            self.assertFalse(self.tool_started())
            self.assertEqual(h.listing(cwd), [])


class OneThread(StandInCase):
    """The whole run, a long report included, happens on one thread."""

    def test_long_ill_formed_report_starts_no_thread(self):
        if h.WINDOWS:
            self.skipTest("Wine runs threads of its own beside the program's")
        if h.SANITIZED:
            self.skipTest("the sanitizers' runtime starts threads of its own")
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        line = b"Download \xff\xe2\x82 \xc3\xa9\r\n"
        stdout = line * (1024 * 1024 // len(line) + 1)
        env = self.tool_environment(stdout)
        env["VANTREL_STANDIN_REPEAT"] = "64"  # 64 MiB and more
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            trace = cwd.parent / f"{cwd.name}.strace"
            self.addCleanup(trace.unlink, True)
            # Every process and thread made, by the updater and the tool, with its pid.
            run = h.run(cwd, stdin=b"", executable=strace,
                        args=["-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-e", "signal=none", "-o", str(trace),
                              str(updater)],
                        env=env, timeout=600)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            shown = (stdout * 64).decode("utf-8", "replace").encode()
            self.assertTrue(run.stdout == h.BANNER + h.UPDATING + h.failure_report(shown) + h.CLOSING)
            calls = trace.read_text().splitlines()
            updater_pid = calls[0].split()[0]
            # (A call that another process's trace line cut in two ends in a "resumed" line.)
            made_by_updater = [call for call in calls if call.split()[0] == updater_pid and "resumed>" not in call]
            # One new process (the tool) and no thread.
            self.assertEqual(len(made_by_updater), 1, calls)
            self.assertNotIn("CLONE_THREAD", made_by_updater[0])


class IncompletePayloadSet(StandInCase):
    """A set that was not written whole is never handed to the tool."""

    def expected_stdout(self, code, closing):
        return (h.BANNER + h.UPDATING + h.launch_failure_report(h.message_text(code)) +
                (h.CLOSING if closing else b""))

    def test_directory_named_firmware_bin(self):
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            (cwd / h.FIRMWARE_NAME).mkdir()
            run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(b"File downloaded successfully"))
            code = 5 if h.WINDOWS else 21
            self.assertFalse(self.tool_started())
            self.assertEqual((run.returncode, run.stdout), (101, self.expected_stdout(code, False)))
            self.assertTrue(run.stderr.startswith(h.fatal_opening(h.removal_failure("firmware") + ": ")))

    @h.labels("root")
    def test_full_disk_while_writing(self):
        sizes = [STANDIN_UPDATER.stat().st_size, pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).stat().st_size]
        # Room for the updater, the firmware and a part of the tool.
        with h.tmpfs((sum(sizes) + 8192 + 4095) // 4096 * 4096 + 2 * 4096) as mount:
            updater = mount / STANDIN_UPDATER.name
            shutil.copy2(STANDIN_UPDATER, updater)
            run = h.run(mount, stdin=b"", executable=updater, env=self.tool_environment(b"File downloaded successfully"))
            self.assertFalse(self.tool_started())
            code = 112 if h.WINDOWS else 28
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, self.expected_stdout(code, True), b""))
            self.assertEqual(h.listing(mount), [updater.name])

    @h.labels("root")
    def test_read_only_leftovers_as_a_plain_user(self):
        h.require_unprivileged_runs()
        self.record_in(h.nobody_home())
        for leftover in (h.FIRMWARE_NAME, h.TOOL_NAME):
            with self.subTest(leftover), h.home_directory(STANDIN_UPDATER, h.nobody_home()) as (cwd, updater):
                shutil.rmtree(self.record / "cwd-files", ignore_errors=True)
                (self.record / "starts").unlink(missing_ok=True)
                old = cwd / leftover
                old.write_bytes(b"an older release")
                old.chmod(0o444)
                os.chown(cwd, h.NOBODY, h.NOBODY)
                run = h.run(cwd, stdin=b"", executable=updater, user=h.NOBODY,
                            env=self.tool_environment(b"File downloaded successfully"))
                code = 5
                if h.WINDOWS:
                    self.assertFalse(self.tool_started())
                    # Windows neither replaces nor deletes a read-only file.
                    row = "firmware" if leftover == h.FIRMWARE_NAME else "tool"
                    self.assertEqual((run.returncode, run.stdout), (101, self.expected_stdout(code, False)))
                    self.assertTrue(run.stderr.startswith(h.fatal_opening(h.removal_failure(row) + ": ")))
                    self.assertEqual(old.read_bytes(), b"an older release")
                else:
                    # The leftover is removed and the payload made anew, so the
                    # tool runs on the right files.
                    self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                    self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
                    self.assertTrue(self.tool_started())
                    self.assertEqual((self.record / "cwd-files" / leftover).read_bytes(),
                                     pathlib.Path(PAYLOAD_SOURCES[leftover]).read_bytes())
                    self.assertEqual(h.listing(cwd), [updater.name])


class WholeFilesOnly(StandInCase):
    """A tool started while the payloads are written (another updater's, in
    the same folder a moment later) finds at each name nothing, the file that
    was there, or the whole payload, never a part of one."""

    HOLD_US = 300_000

    def test_names_while_the_writes_are_held(self):
        if h.WINDOWS:
            self.skipTest("strace holds the system calls of a Linux process")
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        payloads = {name: pathlib.Path(source).read_bytes() for name, source in PAYLOAD_SOURCES.items()}
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            # Each write call of the updater (not of the tool) waits before it is made.
            argv = [strace, "-qq", "-o", "/dev/null", "-e", f"inject=write:delay_enter={self.HOLD_US}", str(updater)]
            proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    env=h.base_environment(self.tool_environment(b"File downloaded successfully\n")))
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            seen, partial = set(), []
            while proc.poll() is None:
                for name, payload in payloads.items():
                    try:
                        shown = (cwd / name).read_bytes()
                    except FileNotFoundError:
                        continue
                    seen.add(name)
                    if shown != payload:
                        partial.append(f"{name}: {len(shown)} of {len(payload)} bytes")
                time.sleep(0.005)
            out, err = proc.communicate(timeout=60)
            self.assertEqual(partial, [])
            self.assertEqual(seen, set(payloads), "a name was never seen while the updater ran")
            self.assertEqual((proc.returncode, out, err),
                             (0, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING, b""))
            self.assertEqual(h.listing(cwd), [updater.name])


class RemovedWhileTheToolRuns(StandInCase):
    """Another process removes a payload while the tool runs (here the tool
    itself): its deletion ends the run in a fatal stop with its row's text,
    and the rows after it are not attempted."""

    CASES = [
        # payload removed, its row, what stays in the working directory
        (h.FIRMWARE_NAME, "firmware", []),
        (h.LIBRARY_NAME, "library", [h.FIRMWARE_NAME]),
        (h.TOOL_NAME, "tool", [h.FIRMWARE_NAME, h.LIBRARY_NAME]),
    ]

    def test_each_payload(self):
        # Windows deletes no program's file while the program runs.
        cases = [case for case in self.CASES if not (h.WINDOWS and case[0] == h.TOOL_NAME)]
        for removed, row, left in cases:
            with self.subTest(removed), h.home_directory(STANDIN_UPDATER) as (cwd, updater):
                env = {**self.tool_environment(b"File downloaded successfully\n"),
                       "VANTREL_STANDIN_REMOVE_FILE": removed}
                run = h.run(cwd, stdin=b"", executable=updater, env=env)
                expected = h.fatal_report(f"{h.removal_failure(row)}: {h.system_detail(2, 'NotFound')}",
                                          h.deletion_position(row))
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (101, h.BANNER + h.UPDATING + h.success_report(), expected))
                self.assertEqual(h.listing(cwd), sorted([updater.name, *left]))


class Leftovers(StandInCase):
    """Whatever lies at a payload's name before the run (POSIX): it is removed,
    and the payload is written as a new file of its own."""

    VICTIM = b"a file of the owner's, outside the folder\n"

    def make_symbolic_link(self, path, victim):
        path.symlink_to(victim)

    def make_hard_link(self, path, victim):
        os.link(victim, path)

    def make_fifo(self, path, victim):
        os.mkfifo(path)

    def make_unexecutable(self, path, victim):
        path.write_bytes(b"an older tool")
        path.chmod(0o644)

    CASES = [
        # name, payload name, how the leftover is made, umask of the run
        (f"symbolic link as {h.FIRMWARE_NAME}", h.FIRMWARE_NAME, make_symbolic_link, 0o022),
        ("symbolic link as the tool", h.TOOL_NAME, make_symbolic_link, 0o022),
        ("symbolic link as the library", h.LIBRARY_NAME, make_symbolic_link, 0o022),
        (f"hard link as {h.FIRMWARE_NAME}", h.FIRMWARE_NAME, make_hard_link, 0o022),
        ("hard link as the tool", h.TOOL_NAME, make_hard_link, 0o022),
        (f"FIFO as {h.FIRMWARE_NAME}", h.FIRMWARE_NAME, make_fifo, 0o022),
        ("FIFO as the library", h.LIBRARY_NAME, make_fifo, 0o022),
        ("tool without the execute bit", h.TOOL_NAME, make_unexecutable, 0o022),
        ("umask 0177", None, None, 0o177),
        ("umask 000", None, None, 0o000),
    ]
    # What the tool finds, whatever the umask: no other user may change a
    # payload before the tool has read it.
    MODES = {h.FIRMWARE_NAME: "600", h.TOOL_NAME: "700", h.LIBRARY_NAME: "600"}

    def test_each_leftover_ends_in_a_successful_update(self):
        if h.WINDOWS:
            self.skipTest("the Windows target replaces a leftover file in place (CREATE_ALWAYS)")
        for name, payload, make, umask in self.CASES:
            with self.subTest(name), h.home_directory(STANDIN_UPDATER) as (cwd, updater), \
                    h.working_directory() as outside:
                shutil.rmtree(self.record / "cwd-files", ignore_errors=True)
                (self.record / "starts").unlink(missing_ok=True)
                victim = outside / "thesis.txt"
                victim.write_bytes(self.VICTIM)
                if make is not None:
                    make(self, cwd / payload, victim)
                previous = os.umask(umask)
                try:
                    run = h.run(cwd, stdin=b"", executable=updater, timeout=60,
                                env=self.tool_environment(b"File downloaded successfully\n"))
                finally:
                    os.umask(previous)
                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
                self.assertEqual(victim.read_bytes(), self.VICTIM)
                for file_name, source in PAYLOAD_SOURCES.items():
                    self.assertEqual((self.record / "cwd-files" / file_name).read_bytes(),
                                     pathlib.Path(source).read_bytes(), file_name)
                modes = dict(line.split(" ") for line in (self.record / "modes").read_text().splitlines())
                self.assertEqual(modes, self.MODES)
                self.assertEqual(h.listing(cwd), [updater.name])


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


def limit_file_size():
    # Below the firmware image, the first payload written.
    limit = pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).stat().st_size // 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


class InheritedFromTheLauncher(StandInCase):
    """Settings that a launcher leaves the updater with (POSIX), and the report
    each run ends in."""

    EFBIG = 27
    CASES = [
        # name, what the launcher does, report ("success", or the code of the
        # launch error), whether the tool runs
        ("SIGCHLD ignored", ignore_sigchld, "success", True),
        ("file-size limit below the firmware image", limit_file_size, EFBIG, False),
    ]

    def test_each_setting(self):
        if h.WINDOWS:
            self.skipTest("POSIX signal actions and resource limits; Windows has neither")
        for name, launcher, report, runs in self.CASES:
            with self.subTest(name), h.home_directory(STANDIN_UPDATER) as (cwd, updater):
                (self.record / "starts").unlink(missing_ok=True)
                run = h.run(cwd, stdin=b"", executable=updater, launcher=launcher,
                            env=self.tool_environment(b"File downloaded successfully\n"))
                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                shown = h.success_report() if report == "success" else h.launch_failure_report(h.message_text(report))
                self.assertEqual(run.stdout, h.BANNER + h.UPDATING + shown + h.CLOSING)
                self.assertEqual(self.tool_started(), runs)
                self.assertEqual(h.listing(cwd), [updater.name])


class RealConsole(StandInCase):
    """A whole run as a user sees it in a terminal."""

    def screen_run(self, tool_stdout):
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            console = h.Console(self, cwd, h.command(updater), self.tool_environment(tool_stdout))
            console.wait_for(h.BEGIN_PROMPT, timeout=90)
            console.press_enter_until(h.UPDATING_LINE)
            shown = "\n".join(console.wait_for(h.CLOSING_PROMPT, timeout=90))
            console.press_enter()
            self.assertEqual(console.wait(), 0)
            self.assertEqual(h.listing(cwd), [updater.name])
            return shown

    @staticmethod
    def on_screen(text):
        return "\n".join(line.rstrip(" ") for line in text.split("\n"))

    def test_success_on_screen(self):
        shown = self.screen_run(b"dfu-util 0.11\nDownload done.\nFile downloaded successfully\n")
        report = h.success_report().decode()
        self.assertIn(self.on_screen(h.UPDATING.decode() + report + h.CLOSING.decode()), shown)

    def test_failure_with_text_beyond_ascii_on_screen(self):
        tool_output = "dfu-util 0.11 \u2192 Ger\u00e4t nicht gefunden \u2713\n"
        shown = self.screen_run(tool_output.encode())
        report = h.failure_report(tool_output.encode()).decode()
        self.assertIn(self.on_screen(h.UPDATING.decode() + report + h.CLOSING.decode()), shown)


if __name__ == "__main__":
    unittest.main()
