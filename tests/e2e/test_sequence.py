"""The update sequence as a user meets it: texts, waits, payload files,
deletions and exit statuses, with the standard streams wired in many ways."""
import ast
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import time
import unittest
from unittest import mock

import pefile

import harness as h

STANDIN_UPDATER = pathlib.Path(os.environ.get("VANTREL_STANDIN_UPDATER", ""))

# What a run prints between the "Updating" notice and the closing prompt when
# the updater does not lie in the working directory: the tool it wrote is not
# looked for there.
REPORT_AWAY_FROM_HOME = h.launch_failure_report("program not found")

NORMAL_STDOUT = h.BANNER + h.UPDATING + REPORT_AWAY_FROM_HOME + h.CLOSING


def write_failure_stdout(code, closing=False):
    """A run whose payload set could not be written whole: the tool is not
    started and the first write failure is the launch error."""
    return h.BANNER + h.UPDATING + h.launch_failure_report(h.message_text(code)) + (h.CLOSING if closing else b"")


# What CreateFileW gives under Wine in a directory on a read-only mount
# (Windows itself would say 19, write protected).
WINDOWS_READ_ONLY_MEDIUM = 5


def last_wait_position():
    return h.source_position("src/main.cpp", "  wait_or_stop();", "();")


def invalid_utf8_stop():
    detail = 'Own error { class: InvalidData, message: "stream did not contain valid UTF-8" }'
    return h.fatal_report(f"{h.GENERIC_FAILURE}: {detail}", last_wait_position())


class StandardInput(h.UpdaterTestCase):
    CASES = [
        # name, standard input, exit status, expected stdout, expected stderr
        ("empty", b"", 0, NORMAL_STDOUT, b""),
        ("two lines", b"\n\n", 0, NORMAL_STDOUT, b""),
        ("typed text and carriage returns", b"go on\r\nbye\r\n", 0, NORMAL_STDOUT, b""),
        ("last line without a line feed", b"\nbye", 0, NORMAL_STDOUT, b""),
        ("invalid UTF-8 on the first line only", b"\xff\xfe\n\n", 0, NORMAL_STDOUT, b""),
        ("invalid UTF-8 on the last line", b"\n\xc3\x28\n", 101, NORMAL_STDOUT, None),
    ]

    def test_input_cases(self):
        for name, stdin, status, stdout, stderr in self.CASES:
            with self.subTest(name), h.working_directory() as cwd:
                run = h.run(cwd, stdin=stdin)
                self.assertEqual(run.returncode, status, run)
                self.assertEqual(run.stdout, stdout)
                self.assertEqual(run.stderr, invalid_utf8_stop() if stderr is None else stderr)
                self.assertEqual(h.listing(cwd), [])

    def test_empty_file_and_null_device_end_both_waits(self):
        with h.working_directory() as elsewhere:
            empty = elsewhere / "empty"
            empty.write_bytes(b"")
            for name, source in (("empty file", empty), ("null device", os.devnull)):
                with self.subTest(name), h.working_directory() as cwd:
                    run = h.run(cwd, stdin=source)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, NORMAL_STDOUT, b""))
                    self.assertEqual(h.listing(cwd), [])

    def test_closed_descriptor_is_the_end_of_input(self):
        if h.WINDOWS:
            self.skipTest("Wine turns a closed descriptor into a handle whose reads fail with code 1; "
                          "Windows gives such a process no handle at all")
        with h.working_directory() as cwd:
            run = h.run(cwd, stdin=None)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, NORMAL_STDOUT, b""))
            self.assertEqual(h.listing(cwd), [])

    def test_arguments_change_nothing(self):
        with h.working_directory() as cwd:
            run = h.run(cwd, stdin=b"\n\n", args=["--help", "-D", "other.bin", "/?"])
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, NORMAL_STDOUT, b""))
            self.assertEqual(h.listing(cwd), [])

    def test_texts_arrive_before_each_wait(self):
        # The banner must be readable while the updater waits for the first
        # line, and the closing prompt while it waits for the last.
        with h.working_directory() as cwd:
            proc = subprocess.Popen(h.command(h.UPDATER), cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=h.base_environment())
            try:
                self.assertEqual(read_exactly(proc.stdout, len(h.BANNER)), h.BANNER)
                proc.stdin.write(b"\n")
                proc.stdin.flush()
                rest = h.UPDATING + REPORT_AWAY_FROM_HOME + h.CLOSING
                self.assertEqual(read_exactly(proc.stdout, len(rest)), rest)
                self.assertIsNone(proc.poll(), "the updater ended before the last line")
                proc.stdin.write(b"\n")
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=60), 0)
                self.assertEqual(proc.stdout.read(), b"")
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
                proc.stdout.close()
                proc.stderr.close()


def read_exactly(stream, count, timeout=60):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError(f"only {data!r} arrived within {timeout} s")
        chunk = os.read(stream.fileno(), count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def file_content(path, count, timeout=60):
    """What the file holds once it holds `count` bytes (or more), or when
    `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while len(path.read_bytes()) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return path.read_bytes()


class StandardOutput(h.UpdaterTestCase):
    def test_redirected_to_a_file(self):
        with h.working_directory() as cwd, h.working_directory() as elsewhere:
            target = elsewhere / "out.txt"
            run = h.run(cwd, stdin=b"", stdout=str(target))
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(target.read_bytes(), NORMAL_STDOUT)

    def test_file_holds_each_text_before_each_wait_and_the_tool(self):
        # The updater carries the stand-in, which records what the file holds
        # when the tool starts.
        if not STANDIN_UPDATER.is_file():
            self.skipTest(f"no updater carrying the stand-in tool at {STANDIN_UPDATER}")
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater), h.working_directory() as elsewhere:
            target = elsewhere / "out.txt"
            record = elsewhere / "record"
            record.mkdir()
            env = h.base_environment({"VANTREL_STANDIN_RECORD_DIR": str(record),
                                      "VANTREL_STANDIN_SNAPSHOT_FILE": str(target)})
            with open(target, "wb") as out:
                proc = subprocess.Popen(h.command(updater), cwd=cwd, stdin=subprocess.PIPE, stdout=out,
                                        stderr=subprocess.PIPE, env=env)
            try:
                # Nothing reaches standard input before each check, so the
                # updater is waiting for it meanwhile.
                self.assertEqual(file_content(target, len(h.BANNER)), h.BANNER)
                proc.stdin.write(b"\n")
                proc.stdin.flush()
                whole = h.BANNER + h.UPDATING + h.failure_report(b"") + h.CLOSING
                self.assertEqual(file_content(target, len(whole)), whole)
                self.assertIsNone(proc.poll(), "the updater ended before the last line")
                self.assertEqual((record / "snapshot").read_bytes(), h.BANNER + h.UPDATING)
                proc.stdin.write(b"\n")
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=60), 0)
                self.assertEqual(target.read_bytes(), whole)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
                proc.stderr.close()

    def test_closed_descriptor_shows_nothing_and_completes(self):
        with h.working_directory() as cwd:
            run = h.run(cwd, stdin=b"", stdout="closed")
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(h.listing(cwd), [])

    def test_reader_gone_is_a_fatal_stop(self):
        position = h.source_position("src/console.cpp", 'fatal_stop("failed printing to "', '("failed printing')
        with h.working_directory() as cwd:
            run = h.run(cwd, stdin=b"", stdout="broken")
            self.assertEqual(run.returncode, 101, run)
            # Windows says 232 for a pipe being closed, Wine 233 (not connected); POSIX says EPIPE.
            match = re.search(rb"\(os error (\d+)\)", run.stderr)
            self.assertIsNotNone(match, run.stderr)
            code = int(match.group(1))
            self.assertIn(code, (109, 232, 233) if h.WINDOWS else (32,))
            self.assertEqual(run.stderr, h.fatal_report(f"failed printing to stdout: {h.message_text(code)}", position))
            # The stop came at the banner, before any payload was written.
            self.assertEqual(h.listing(cwd), [])


class BacktraceHint(h.UpdaterTestCase):
    def test_diagnostic_variable_shows_a_call_stack(self):
        with h.working_directory() as cwd:
            (cwd / h.FIRMWARE_NAME).mkdir()
            run = h.run(cwd, stdin=b"", env={"VANTREL_BACKTRACE": "1"})
            self.assertEqual(run.returncode, 101, run)
            first, second, *frames = run.stderr.decode().splitlines()
            self.assertTrue(first.encode().startswith(h.fatal_opening(h.removal_failure("firmware") + ": ")), first)
            self.assertEqual(second, "call-stack trace:")
            # The walk goes from the fatal stop through the update sequence
            # and main into the system's code that called main. (A sanitized
            # build's runtime adds a frame of its own on top.)
            modules = [frame.split(": ", 1)[1].rsplit("+0x", 1)[0] for frame in frames]
            system = ("kernel32.dll", "ntdll.dll") if h.WINDOWS else ("libc.so.6",)
            first_system = next((i for i, module in enumerate(modules) if module.lower() in system), None)
            self.assertIsNotNone(first_system, frames)
            self.assertGreaterEqual(modules[:first_system].count(h.UPDATER.name), 3, frames)
            self.assertEqual(modules[first_system - 1], h.UPDATER.name, frames)
            # The walk ends with the outermost frame: none lies outside every module.
            self.assertNotIn("?", modules, frames)
            if h.WINDOWS:
                # Nor outside the module it names (a zero return address
                # would be named the .exe's, at a "negative" offset).
                system32 = h.WINE_PREFIX / "drive_c" / "windows" / "system32"
                for frame, module in zip(frames, modules):
                    image = h.UPDATER if module == h.UPDATER.name else system32 / module.lower()
                    size = pefile.PE(str(image), fast_load=True).OPTIONAL_HEADER.SizeOfImage
                    self.assertLess(int(frame.rsplit("+0x", 1)[1], 16), size, frames)


class EndlessLine(h.UpdaterTestCase):
    """A line of any length is thrown away as it streams in."""

    def test_line_far_beyond_memory_is_thrown_away(self):
        # Natively the address space is capped well below the line. Wine cannot
        # start under such a cap (it reserves its address space up front), nor
        # can a sanitized build, so there the process's peak resident size is
        # compared with the line.
        size = (1 if h.WINDOWS else 2) * 1024 ** 3
        cap = 400000 * 1024
        script = (
            "import resource, subprocess, sys\n"
            "head_program, size, cap, argv = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]\n"
            "def limit():\n"
            "    if cap: resource.setrlimit(resource.RLIMIT_AS, (cap, cap))\n"
            "head = subprocess.Popen([head_program, '-c', str(size), '/dev/zero'], stdout=subprocess.PIPE)\n"
            "run = subprocess.run(argv, stdin=head.stdout, capture_output=True, preexec_fn=limit)\n"
            "head.stdout.close()\n"
            "head.wait()\n"
            "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
            "sys.stdout.buffer.write(repr((run.returncode, run.stdout, run.stderr, peak)).encode())\n")
        with h.working_directory() as cwd:
            done = subprocess.run([sys.executable, "-c", script, shutil.which("head"), str(size), str(0 if h.WINDOWS or h.SANITIZED else cap),
                                   *h.command(h.UPDATER)], cwd=cwd, env=h.base_environment(), capture_output=True,
                                  timeout=600, check=True)
            returncode, stdout, stderr, peak = ast.literal_eval(done.stdout.decode())
            self.assertEqual((returncode, stdout, stderr), (0, NORMAL_STDOUT, b""))
            self.assertLess(peak, size // 8, f"peak resident size {peak} bytes for a line of {size}")
            self.assertEqual(h.listing(cwd), [])


class PayloadFiles(h.UpdaterTestCase):
    def test_directory_in_place_of_the_tool_keeps_the_others_written(self):
        # The tool's file cannot be written, so its deletion stops the run and
        # leaves the other two payloads for inspection: a longer leftover
        # firmware.bin was replaced by exactly the payload.
        with h.working_directory() as cwd:
            (cwd / h.FIRMWARE_NAME).write_bytes(b"\x55" * (3 * 1024 * 1024))
            (cwd / h.TOOL_NAME).mkdir()
            run = h.run(cwd, stdin=b"")
            code, error_class = (5, "PermissionDenied") if h.WINDOWS else (21, "IsADirectory")
            expected = h.fatal_report(f"{h.removal_failure('tool')}: {h.system_detail(code, error_class)}",
                                      h.deletion_position("tool"))
            self.assertEqual((run.returncode, run.stdout, run.stderr), (101, write_failure_stdout(code), expected))
            self.assertPayloadsEqualInputs(cwd, [h.FIRMWARE_NAME, h.LIBRARY_NAME])

    def test_directory_named_firmware_bin(self):
        with h.working_directory() as cwd:
            (cwd / h.FIRMWARE_NAME).mkdir()
            run = h.run(cwd, stdin=b"")
            code, error_class = (5, "PermissionDenied") if h.WINDOWS else (21, "IsADirectory")
            expected = h.fatal_report(f"{h.removal_failure('firmware')}: {h.system_detail(code, error_class)}",
                                      h.deletion_position("firmware"))
            self.assertEqual((run.returncode, run.stdout, run.stderr), (101, write_failure_stdout(code), expected))
            self.assertEqual(h.listing(cwd), [h.FIRMWARE_NAME])

    @h.labels("root")
    def test_unwritable_working_directory(self):
        with h.tmpfs(1024 * 1024) as mount:
            subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)
            run = h.run(mount, stdin=b"")
            expected = h.fatal_report(f"{h.removal_failure('tool')}: {h.system_detail(2, 'NotFound')}",
                                      h.deletion_position("tool"))
            if not h.WINDOWS:
                # unlink(2) of a missing name on a read-only file system says so first.
                expected = h.fatal_report(
                    f"{h.removal_failure('tool')}: {h.system_detail(30, 'ReadOnlyFilesystem')}",
                    h.deletion_position("tool"))
            write_code = WINDOWS_READ_ONLY_MEDIUM if h.WINDOWS else 30
            self.assertEqual((run.returncode, run.stdout, run.stderr), (101, write_failure_stdout(write_code), expected))
            self.assertEqual(h.listing(mount), [])

    @h.labels("root")
    def test_disk_full_while_writing(self):
        firmware_size = pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).stat().st_size
        tool_size = pathlib.Path(h.PAYLOAD_INPUTS[h.TOOL_NAME]).stat().st_size
        # Room for the firmware and part of the tool; the library finds none.
        size = (firmware_size + tool_size // 2 + 4095) // 4096 * 4096
        with h.tmpfs(size) as mount:
            run = h.run(mount, stdin=b"")
            code = 112 if h.WINDOWS else 28
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, write_failure_stdout(code, True), b""))
            # The shortened file was deleted like the others.
            self.assertEqual(h.listing(mount), [])


@h.labels("root")
class UnprivilegedUser(h.UpdaterTestCase):
    """Cases that depend on file permissions, which root does not meet."""

    def setUp(self):
        super().setUp()
        h.require_unprivileged_runs()

    def test_read_only_leftover_library(self):
        with h.working_directory(0o777, h.nobody_home()) as cwd:
            library = cwd / h.LIBRARY_NAME
            library.write_bytes(b"an older library")
            library.chmod(0o444)
            os.chown(cwd, h.NOBODY, h.NOBODY)
            run = h.run(cwd, stdin=b"", user=h.NOBODY)
            if h.WINDOWS:
                # Windows neither replaces nor deletes a read-only file.
                expected = h.fatal_report(f"{h.removal_failure('library')}: {h.system_detail(5, 'PermissionDenied')}",
                                          h.deletion_position("library"))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (101, write_failure_stdout(5), expected))
                self.assertEqual(h.listing(cwd), [h.FIRMWARE_NAME, h.LIBRARY_NAME])
                self.assertEqual(library.read_bytes(), b"an older library")
                self.assertPayloadsEqualInputs(cwd, [h.FIRMWARE_NAME])
            else:
                # The directory's owner may remove it, and the payload is made
                # anew in its place.
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, NORMAL_STDOUT, b""))
                self.assertEqual(h.listing(cwd), [])

    def test_a_temporary_folder_that_only_root_can_write(self):
        # As libpam-tmpdir leaves root's TMPDIR: the plain user's Wine server
        # cannot keep its socket there.
        with h.working_directory(0o700) as roots_own, h.working_directory(0o777, h.nobody_home()) as cwd:
            os.chown(cwd, h.NOBODY, h.NOBODY)
            with mock.patch.dict(os.environ, {"TMPDIR": str(roots_own)}):
                run = h.run(cwd, stdin=b"", user=h.NOBODY)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, NORMAL_STDOUT, b""))
            self.assertEqual(h.listing(cwd), [])


if __name__ == "__main__":
    unittest.main()
