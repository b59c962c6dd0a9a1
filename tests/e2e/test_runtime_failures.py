"""Failures inside the C++ runtime and its standard library end in the fatal
stop with a message that says what happened and exit status 101, never in the
library's own abort; and a report of any bytes fits in bounded memory."""
import os
import pathlib
import re
import resource
import subprocess
import unittest

import harness as h
from vantrel import texts
from test_outcome import StandInCase, STANDIN_UPDATER

RUNTIME_FAULT = pathlib.Path(os.environ.get("VANTREL_RUNTIME_FAULT", ""))
FILE = "src/runtime_failures.cpp"
LIBRARY_FAILURE = "failure inside the C++ standard library: "


class RuntimeFaults(unittest.TestCase):
    maxDiff = None
    CASES = [
        # mode and argument, failure message, the line of runtime_failures.cpp and the column's text
        (("memory", "50"), "out of memory: the system could not supply 1125899906842624 bytes",
         "if (block == nullptr) vantrel::out_of_memory(size);", "(size)"),
        (("length", "1"), LIBRARY_FAILURE + "length_error: vector::reserve",
         'void __throw_length_error(const char* what) {', '("length_error"'),
        (("at", "7"), LIBRARY_FAILURE + "out_of_range: basic_string::at: __n (which is 7) >= this->size() (which is 3)",
         'vantrel::library_failure("out_of_range", what.c_str());', '("out_of_range", what.c_str'),
        (("terminate",), "TERMINATE", "void __verbose_terminate_handler() {", "(vantrel::terminate_text)"),
        (("throw",), "TERMINATE", "void __verbose_terminate_handler() {", "(vantrel::terminate_text)"),
    ]

    def setUp(self):
        if not RUNTIME_FAULT.is_file():
            self.skipTest(f"no runtime fault program at {RUNTIME_FAULT}")

    def test_each_fault_ends_in_the_fatal_stop(self):
        terminate_text = ("the C++ runtime called terminate: an exception was not handled, "
                          "or it left a function that must not throw")
        for args, message, line, column in self.CASES:
            with self.subTest(args[0]), h.working_directory() as cwd:
                run = h.run(cwd, executable=RUNTIME_FAULT, args=args)
                message = terminate_text if message == "TERMINATE" else message
                expected = h.fatal_report(message, h.source_position(FILE, line, column))
                self.assertEqual((run.returncode, run.stdout, h.without_sanitizer_warnings(run.stderr)),
                                 (101, b"", expected))


def require_address_space_limits(case):
    if h.WINDOWS:
        case.skipTest("Wine itself stops at its start under an address-space limit below about 2 GB")
    if h.SANITIZED:
        case.skipTest("a sanitized build reserves terabytes of address space for its shadow memory at its start")


def limit_address_space(kib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return apply


class BoundedMemory(StandInCase):
    """The updater under an address-space limit (RLIMIT_AS) that a decoded
    copy of the output, or a capture that keeps growing, does not fit in."""
    LIMIT_KIB = 400_000
    MIB = 1024 * 1024

    def run_limited(self, cwd, updater, env):
        argv = h.command(updater)
        proc = subprocess.run(argv, cwd=cwd, input=b"", capture_output=True, timeout=300,
                              env=h.base_environment(env), preexec_fn=limit_address_space(self.LIMIT_KIB))
        return proc

    def setUp(self):
        super().setUp()
        require_address_space_limits(self)

    def tool_repeating(self, chunk, times):
        env = self.tool_environment(chunk)
        env["VANTREL_STANDIN_REPEAT"] = str(times)
        return env

    def test_report_of_ill_formed_bytes_needs_no_copy_of_them(self):
        # 120 MiB of bytes that each become a replacement character, 360 MiB
        # of text: a decoded copy would not fit beside the captured bytes.
        mib = 120
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            run = self.run_limited(cwd, updater, self.tool_repeating(b"\xff" * self.MIB, mib))
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertTrue(run.stdout == h.BANNER + h.UPDATING + h.failure_report(b"\xef\xbf\xbd" * (mib * self.MIB)) +
                            h.CLOSING, f"{len(run.stdout)} bytes on standard output")
            self.assertEqual(h.listing(cwd), [updater.name])

    def test_running_out_of_memory_while_capturing_is_a_capture_failure(self):
        # A tool that writes without end: the capture's growth is what finds
        # memory gone, and that is the drain's failure, named at its append,
        # not the allocation's. The payloads stay, as after any fatal stop of
        # the capture.
        with h.home_directory(STANDIN_UPDATER) as (cwd, updater):
            run = self.run_limited(cwd, updater, self.tool_repeating(b"x" * self.MIB, 10 ** 12))
            position = h.source_position("src/flash_tool_posix.cpp", "os::append_captured(*sinks[i], piece);",
                                         "(*sinks[i]")
            message = f"{h.GENERIC_FAILURE}: {h.system_detail(12, 'OutOfMemory')}"
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (101, h.BANNER + h.UPDATING, h.fatal_report(message, position)))
            self.assertEqual(h.listing(cwd), sorted([updater.name, *h.PAYLOAD_NAMES]))



class SmallAddressSpace(h.UpdaterTestCase):
    """The updater under address-space limits (RLIMIT_AS) from far below what
    the loader needs up to where runs go through: between the two, memory
    runs out at the start, before the updater has its reserve for the fatal
    stop. Every run ends in the loader's refusal, the fatal stop or the normal
    end; none in a crash."""
    FIRST_KIB, STEP_KIB, LAST_KIB = 1024, 4, 64 * 1024
    # Runs at the normal end in a row after which the sweep stops.
    NORMAL_ENDS = 16
    FATAL_STOP = re.compile(re.escape(texts.fatal_opening("")) +
                            rb"[^\n]*(out of memory|OutOfMemory)[^\n]*', src[/\\]\S+:\d+:\d+\n" +
                            re.escape(texts.BACKTRACE_HINT.encode()))

    def setUp(self):
        super().setUp()
        require_address_space_limits(self)

    def outcome(self, run):
        """What a run ended in, or None for anything else (a crash)."""
        if run.returncode == 127 and run.stdout == b"" and run.stderr:
            return "refused by the loader"
        if run.returncode == 101 and self.FATAL_STOP.fullmatch(run.stderr):
            return "fatal stop"
        if (run.returncode, run.stderr) == (0, b"") and run.stdout.startswith(h.BANNER + h.UPDATING) and \
                run.stdout.endswith(h.CLOSING):
            return "normal end"
        return None

    def test_no_limit_ends_in_a_crash(self):
        seen, normal_in_a_row = {}, 0
        for kib in range(self.FIRST_KIB, self.LAST_KIB, self.STEP_KIB):
            with h.working_directory() as cwd:
                run = h.run(cwd, stdin=b"", launcher=limit_address_space(kib))
            outcome = self.outcome(run)
            self.assertIsNotNone(outcome, f"under {kib} KiB: {run}")
            seen.setdefault(outcome, []).append(kib)
            normal_in_a_row = normal_in_a_row + 1 if outcome == "normal end" else 0
            if normal_in_a_row == self.NORMAL_ENDS:
                break
        self.assertEqual(normal_in_a_row, self.NORMAL_ENDS, f"no run went through below {self.LAST_KIB} KiB")
        self.assertIn("refused by the loader", seen, "the sweep began above what the loader needs")

if __name__ == "__main__":
    unittest.main()
