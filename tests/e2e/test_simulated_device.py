"""The whole update against a device: the updater carries the real dfu-util and,
as its library payload, the simulated STM32 bootloader of tests/sim_device.
Each case runs the updater as a user would, alone in a fresh working
directory, and reads the device's flash back afterwards.

Under Wine the tool can only reach the device by loading the library that the
updater wrote beside it, which is what the product relies on on Windows.
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h
from vantrel import owner_run, simulated as sim, texts
from vantrel.terminal import children, process_state
import release_checks as rc

# The CTest labels of every case here (harness.labels).
LABELS = ("sim",)

SIM_UPDATER = pathlib.Path(os.environ.get("VANTREL_SIM_UPDATER", ""))
SIM_LIBRARY = pathlib.Path(os.environ.get("VANTREL_SIM_LIBRARY", ""))

# The simulated part: an STM32F4 with 1 MiB of flash in 4 x 16, 1 x 64 and
# 7 x 128 KiB sectors (the default layout), taking the download in blocks of
# 2048 bytes.
PART = sim.DEFAULT
# The updater's command, run directly for comparison.
TOOL_ARGS = texts.TOOL_ARGUMENTS
# Said on the tool's standard error in every run with this image (no DFU suffix).
SUFFIX_WARNING = b"Invalid DFU suffix signature"


def expected_flash(image, written, erased=None):
    """The flash after the sectors `image` touches (or the first `erased` of
    them) were erased and its first `written` bytes programmed."""
    return sim.flash(PART, PART.touched(len(image))[:erased], [(sim.FLASH_BASE, image[:written])])


def erase_lines(size):
    return sim.erase_lines(PART, PART.touched(size))


# One frame of the tool's progress bar. It draws a frame whenever the bar
# grows, and again whenever a second has passed since the last one.
PROGRESS_FRAME = re.compile(rb"\r(Erase   |Download|Upload  )\t\[([= ]+)\]\s+\d+%\s+\d+ bytes")


def without_repeated_frames(output):
    """The tool's output less the frames drawn only because time passed."""
    kept, last, previous = [], 0, None
    for frame in PROGRESS_FRAME.finditer(output):
        key = frame.group(1, 2)
        kept.append(output[last:frame.start()])
        if key != previous:
            kept.append(frame.group(0))
        previous, last = key, frame.end()
    kept.append(output[last:])
    return b"".join(kept)


def firmware_image():
    return pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).read_bytes()


class Device(sim.Records):
    """The records one plug-in of the simulated device leaves, and the
    settings (`faults`) it is plugged in with."""

    def __init__(self, folder, faults):
        super().__init__(folder, h.native_path)
        self.environment.update(faults)


class Recorded:
    """The records of an owner's run, read as those of a Device."""

    def __init__(self, run):
        self.run = run

    def flash(self):
        return self.run.flash

    def erased(self):
        return self.run.erased


class SimulatedDeviceCase(h.UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not SIM_UPDATER.is_file():
            self.skipTest(f"no updater carrying the simulated device at {SIM_UPDATER}")
        self.records = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-sim-records-"))
        self.addCleanup(shutil.rmtree, self.records, True)
        self.image = firmware_image()

    def device(self, faults):
        return Device(pathlib.Path(tempfile.mkdtemp(prefix="device-", dir=self.records)), faults)

    def run_updater(self, faults, updater=SIM_UPDATER):
        """The update as its owner runs it (vantrel.owner_run); returns the
        run, what the working directory holds afterwards, the updater's name
        and the device's records."""
        with h.owner_runs(updater, device=faults) as runs:
            run = runs.run()
        return run, run.left, run.name, Recorded(run)

    def run_tool_directly(self, faults):
        """The updater's command run by hand on the same device, in a folder
        holding the tool, the simulated library and the image."""
        device = self.device(faults)
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tool-", dir=self.records))
        tool = folder / h.TOOL_NAME
        shutil.copy2(h.PAYLOAD_INPUTS[h.TOOL_NAME], tool)
        shutil.copy2(SIM_LIBRARY, folder / h.LIBRARY_NAME)
        (folder / h.FIRMWARE_NAME).write_bytes(self.image)
        done = subprocess.run(h.command(tool, TOOL_ARGS), cwd=folder, capture_output=True, timeout=300,
                              env=h.base_environment(device.environment))
        return done, device

    def assertCarries(self, updater, library, carried):
        self.assertEqual(library.read_bytes() in updater.read_bytes(), carried,
                         f"{updater} {'does not carry' if carried else 'carries'} {library}")

    def assertFlash(self, actual, expected, what):
        self.assertIsNotNone(actual, f"{what}: no flash dump, so the tool did not load the simulated library")
        self.assertEqual(len(actual), PART.size)
        if actual != expected:
            offset = next(i for i in range(PART.size) if actual[i] != expected[i])
            self.fail(f"{what}: the flash differs first at 0x{sim.FLASH_BASE + offset:08X}: "
                      f"0x{actual[offset]:02X}, expected 0x{expected[offset]:02X}")


class Update(SimulatedDeviceCase):
    CASES = [
        # name, device settings
        ("instant device", {}),
        # Poll time-outs of seconds in all, as a real part gives them.
        ("datasheet timings", {"VANTREL_SIM_SLOW": "1"}),
    ]

    def test_image_lands_in_freshly_erased_sectors(self):
        for name, faults in self.CASES:
            with self.subTest(name):
                run, left, updater_name, device = self.run_updater(faults)
                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
                self.assertEqual(left, [updater_name])
                flash = device.flash()
                self.assertFlash(flash, expected_flash(self.image, len(self.image)), name)
                # The same, read the way an engineer would look at it.
                self.assertEqual(flash[:len(self.image)], self.image)
                end = max(PART.offsets[i] + PART.sectors[i] for i in PART.touched(len(self.image)))
                self.assertEqual(flash[len(self.image):end], b"\xff" * (end - len(self.image)))
                self.assertEqual(flash[end:], sim.initial_flash()[end:])
                self.assertEqual(device.erased(), erase_lines(len(self.image)))
                # The verdict that the qualification and the benchmarks give.
                self.assertIsNone(owner_run.verdict(run, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING,
                                                    "the update", self.image, PART.name))


class CarriedLibrary(SimulatedDeviceCase):
    def test_loaded_whatever_ld_library_path_names(self):
        # The system's own libusb knows no simulated device: loaded in place of
        # the carried one, it would end the run in the failure report.
        if h.WINDOWS:
            self.skipTest("LD_LIBRARY_PATH is the Linux loader's")
        system_folder = "/usr/lib/x86_64-linux-gnu"
        if not os.path.exists(f"{system_folder}/{h.LIBRARY_NAME}"):
            self.skipTest(f"no {h.LIBRARY_NAME} of the system in {system_folder}")
        run, left, updater_name, device = self.run_updater({"LD_LIBRARY_PATH": system_folder})
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
        self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "LD_LIBRARY_PATH set")
        self.assertEqual(left, [updater_name])


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"{what} did not happen within {timeout} s")


class UpdaterEndsDuringTheFlash(SimulatedDeviceCase):
    def start_flashing(self, cwd, updater, device, **options):
        """Starts the updater, presses Enter and returns it with the tool's
        pid once the device erases its first sector."""
        proc = subprocess.Popen([str(updater)], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=h.base_environment(device.environment), **options)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        wait_until(lambda: bool(device.erased()), 60, "the first erase")
        tools = children(proc.pid)
        self.assertEqual(len(tools), 1, tools)
        return proc, tools[0]

    def test_tool_finishes_the_download_after_the_updater_is_killed(self):
        # A signal to the updater alone (a launcher closing it, `kill`): the
        # tool writes its next progress line into a pipe nobody reads.
        if h.WINDOWS:
            self.skipTest("POSIX signals: on Windows a write to a pipe nobody reads fails, it kills nothing")
        device = self.device({"VANTREL_SIM_SLOW": "1"})
        with h.home_directory(SIM_UPDATER) as (cwd, updater):
            proc, tool = self.start_flashing(cwd, updater, device, stderr=subprocess.DEVNULL)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
            proc.stdout.close()  # the updater's end of the pipes is gone now
            wait_until(lambda: process_state(tool) in (None, "Z"), 120, "the end of the tool")
            self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "after the kill")
            self.assertEqual(device.erased(), erase_lines(len(self.image)))

    def test_ctrl_c_ends_updater_and_tool_and_a_second_run_completes(self):
        # Ctrl+C signals the terminal's whole foreground process group, and the
        # tool runs in the updater's: both end by the signal's default action,
        # with no report and no further step. The owner then runs the updater
        # again in the same folder.
        if h.WINDOWS:
            self.skipTest("POSIX process groups")
        device = self.device({"VANTREL_SIM_SLOW": "1"})
        with h.home_directory(SIM_UPDATER) as (cwd, updater):
            # As a shell with job control starts it: a process group of its
            # own, with SIGINT at its default action.
            proc, tool = self.start_flashing(cwd, updater, device, stderr=subprocess.PIPE, process_group=0,
                                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=30)
            self.assertEqual((proc.returncode, out, err), (-signal.SIGINT, h.BANNER + h.UPDATING, b""))
            wait_until(lambda: process_state(tool) in (None, "Z"), 30, "the end of the tool")
            self.assertFalse(device.flash() == expected_flash(self.image, len(self.image)),
                             "the tool finished the download after Ctrl+C")
            self.assertEqual(h.listing(cwd), sorted([updater.name, *h.PAYLOAD_NAMES]))

            again = self.device({"VANTREL_SIM_SLOW": "1"})
            run = h.run(cwd, stdin=b"\n\n", executable=updater, env=again.environment)
            self.assertEqual((run.returncode, run.stderr), (0, b""), run)
            self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
            self.assertEqual(h.listing(cwd), [updater.name])
            self.assertFlash(again.flash(), expected_flash(self.image, len(self.image)), "the second run")


class RealConsole(SimulatedDeviceCase):
    """A whole run in a terminal (under Wine: a Windows console), with the
    device at the timings of a real part."""

    def test_keys_typed_ahead_do_not_close_the_report(self):
        device = self.device({"VANTREL_SIM_SLOW": "1"})
        with h.home_directory(SIM_UPDATER) as (cwd, updater):
            console = h.Console(self, cwd, h.command(updater), device.environment)
            ended = console.ended
            console.wait_for(h.BEGIN_PROMPT, timeout=90)
            console.press_enter_until(h.UPDATING_LINE)
            console.press_enter()  # one more than the banner asks for
            console.wait_until(lambda: bool(device.erased()), 90, "the first erase")
            console.press_enter()  # pressed while the device is flashed
            console.wait_until(lambda: ended() or any(h.CLOSING_PROMPT in line for line in console.screen()), 120,
                               "the closing prompt")
            console.read(2)
            self.assertFalse(ended(), "the updater ended without a fresh Enter")
            shown = "\n".join(line.rstrip(" ") for line in console.screen()).rstrip()
            expected = (h.success_report() + h.CLOSING).decode().rstrip("\n")
            self.assertTrue(shown.endswith(expected), shown)
            self.assertFalse(ended(), "the updater ended without a fresh Enter")
            console.press_enter()
            self.assertEqual(console.wait(), 0, "the end after a fresh Enter")
            self.assertEqual(h.listing(cwd), [updater.name])
        self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "in a console")


class FailedUpdate(SimulatedDeviceCase):
    def cases(self):
        size = len(self.image)
        blocks = (size + sim.TRANSFER_SIZE - 1) // sim.TRANSFER_SIZE
        cut, bad_block = size // 2, blocks // 2
        self.assertGreater(bad_block, 1, "the image is too small to fail in the middle")
        return [
            # name, device settings, texts only the tool's stderr holds,
            # download begun, bytes that reach the flash
            ("no device", {"VANTREL_SIM_NO_DEVICE": "1"}, [b"No DFU capable USB device available"], False, 0),
            ("device that cannot be opened", {"VANTREL_SIM_OPEN_FAILS": "1"},
             [b"Cannot open DFU device 0483:df11", b"LIBUSB_ERROR_NOT_SUPPORTED",
              b"No DFU capable USB device available"], False, 0),
            ("disconnect in the middle of the download", {"VANTREL_SIM_DISCONNECT_AFTER": str(cut)},
             [b"LIBUSB_ERROR_NO_DEVICE", b"Error during download"], True, cut // sim.TRANSFER_SIZE * sim.TRANSFER_SIZE),
            ("error status on one block", {"VANTREL_SIM_ERROR_BLOCK": str(bad_block)},
             [b"dfuERROR", b"Program memory function failed"], True, (bad_block - 1) * sim.TRANSFER_SIZE),
        ]

    def test_failure_report_holds_the_tools_standard_output(self):
        for name, faults, stderr_texts, begun, written in self.cases():
            with self.subTest(name):
                run, left, updater_name, device = self.run_updater(faults)
                direct, direct_device = self.run_tool_directly(faults)
                self.assertNotEqual(direct.returncode, 0, direct)

                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                self.assertEqual(left, [updater_name])
                text = h.split_failure_report(run.stdout)
                self.assertIsNotNone(text, run.stdout)
                # What the tool printed on its standard output, byte for byte
                # but for the progress frames that depend on the clock.
                self.assertEqual(without_repeated_frames(text), without_repeated_frames(direct.stdout))
                self.assertTrue(PROGRESS_FRAME.search(text) if begun else not PROGRESS_FRAME.search(text), text)
                self.assertRegex(text, rb"^dfu-util \d+\.\d+\r?\n")
                for said in [SUFFIX_WARNING, *stderr_texts]:
                    with self.subTest(stderr=said):
                        self.assertIn(said, direct.stderr)
                        self.assertNotIn(said, run.stdout)
                self.assertNotIn(b"File downloaded successfully", text)
                if begun:
                    # The progress lines up to the failure, and no line of a finished download.
                    self.assertIn(b"Erase    done.", text)
                    self.assertIn(b"Download\t[", text)
                    self.assertNotIn(b"Download done.", text)
                    self.assertNotIn(b"100%", text.split(b"Erase    done.")[1])
                else:
                    # The banner alone: the tool stopped before it had a device.
                    self.assertNotIn(b"Opening DFU capable USB device", text)
                    self.assertNotIn(b"Download", text)
                expected = expected_flash(self.image, written) if begun else sim.initial_flash()
                self.assertFlash(device.flash(), expected, f"{name}, through the updater")
                self.assertFlash(direct_device.flash(), expected, f"{name}, run directly")
                self.assertEqual(device.erased(), erase_lines(len(self.image)) if begun else [])


class ProgressOnAConsole(SimulatedDeviceCase):
    """The update in a real terminal (under Wine: a real console) at datasheet
    timings: while the tool runs, one line under the "Updating" notice follows
    its progress; once the report is there, the screen is exactly the texts."""

    PROGRESS_LINE = re.compile(r"(Erasing|Writing) (\d+)%(, do not disconnect)?")
    WIDE = 400

    @staticmethod
    def rows(text, width):
        """The rows that `text` (ASCII lines) fills in a pane `width` columns
        wide, without the spaces that end them."""
        return [line[at:at + width].rstrip(" ") for line in text.split("\n")
                for at in range(0, max(len(line), 1), width)]

    @staticmethod
    def before_the_tool(presses):
        # The terminal echoes each Enter typed after the banner as a line end.
        return h.BANNER + b"\n" * presses + h.UPDATING

    def console_run(self, faults, width=WIDE):
        """Runs the update on a console `width` columns wide; returns the
        screen once the closing prompt is there, the progress (stage 0
        erasing, 1 writing, and percentage) read off the line under the notice
        while the tool ran, the device, and the texts before the tool as the
        screen shows them."""
        device = self.device({"VANTREL_SIM_SLOW": "1", **faults})
        with h.home_directory(SIM_UPDATER) as (cwd, copy):
            console = h.Console(self, cwd, h.command(copy), device.environment, width=width)
            banner = [line for line in self.rows(h.BANNER.decode(), width) if line]
            console.wait_until(lambda: [line for line in console.screen() if line][:len(banner)] == banner, 120,
                               "the banner")
            notice = self.rows(h.UPDATING_LINE, width)
            seen, below = [], []

            def note_progress(lines):
                starts = [i for i in range(len(lines)) if lines[i:i + len(notice)] == notice]
                if not starts:
                    return
                under_notice = starts[0] + len(notice)
                if [line for line in lines[:starts[0]] if line] == banner and lines[under_notice]:
                    if not seen or seen[-1] != lines[under_notice]:
                        seen.append(lines[under_notice])
                    # Drawn in place: nothing under the line while it is there.
                    below.extend(line for line in lines[under_notice + 1:] if line)

            presses = console.press_enter_until(notice[0], each=note_progress)
            shown = console.wait_for(h.CLOSING_PROMPT, each=note_progress)
            console.press_enter()
            self.assertEqual(console.wait(), 0)
            self.assertEqual(h.listing(cwd), [copy.name])

        self.assertTrue(seen, f"no progress line was seen while the tool ran; at the end: {shown}")
        self.assertEqual(below, [], f"lines under the progress line: {seen}")
        read = []
        for line in seen:
            match = self.PROGRESS_LINE.fullmatch(line)
            self.assertIsNotNone(match, f"{line!r} under the notice; seen: {seen}")
            stage = ["Erasing", "Writing"].index(match.group(1))
            # The warning while writing, where the console is wide enough for it.
            warning = f"{match.group(1)} {match.group(2)}%, do not disconnect"
            self.assertEqual(bool(match.group(3)), stage == 1 and len(warning) < width, line)
            read.append((stage, int(match.group(2))))
        self.assertEqual(read, sorted(read), f"the progress went back: {seen}")
        self.assertTrue(all(percent <= 100 for _, percent in read), seen)
        return shown, read, device, self.before_the_tool(presses)

    def rendered(self, stdout, width=WIDE):
        """The screen that `stdout` gives in the same kind of terminal,
        written there by cat: what the updater showed before it drew any
        progress line."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="screen-", dir=self.records))
        (folder / "stdout").write_bytes(stdout)
        console = h.Console(self, folder, [shutil.which("cat"), str(folder / "stdout")], {}, width=width)
        return console.wait_for(h.CLOSING_PROMPT)

    def test_progress_line_while_flashing_and_the_plain_texts_after(self):
        shown, read, device, before = self.console_run({})
        self.assertIn(0, [stage for stage, _ in read], "no erase was seen")
        expected = h.screen_lines(before + h.success_report() + h.CLOSING)
        self.assertEqual(shown[:len(expected)], expected)
        self.assertEqual([line for line in shown[len(expected):] if line], [])
        self.assertEqual(shown, self.rendered(before + h.success_report() + h.CLOSING))
        self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "on a console")

    def test_narrow_console_gets_lines_that_fit(self):
        # At 20 columns the line with its warning would wrap, and a carriage
        # return would then take each update back to its second row only,
        # leaving the first on the screen.
        width = 20
        shown, read, device, before = self.console_run({}, width)
        self.assertIn(1, [stage for stage, _ in read], "no writing was seen")
        self.assertEqual(shown, self.rendered(before + h.success_report() + h.CLOSING, width))
        self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "on a narrow console")

    def test_keys_typed_while_flashing_leave_no_progress_text(self):
        # The terminal echoes what is typed where its cursor is, and an echoed
        # Enter takes the cursor to the next line: no progress text may stay
        # behind on a line it left. In a full pane each echoed Enter scrolls
        # it, too. Writing is slowed down so that the keys come while the line
        # is drawn.
        rows = [
            # name, lines printed in the pane before the updater starts
            ("room under the notice", 0),
            ("pane full, so that echoed line ends scroll it", 100),
        ]
        progress = re.compile(r"(Erasing|Writing) \d+%")

        def drawn(screen):
            return {match.group(0) for match in map(progress.search, screen) if match}

        for name, lines_before in rows:
            with self.subTest(name), h.home_directory(SIM_UPDATER) as (cwd, copy):
                device = self.device({"VANTREL_SIM_SLOW": "1", "VANTREL_SIM_PROGRAM_US_PER_KB": "50000"})
                script = f"'{shutil.which('seq')}' {lines_before}; exec \"$0\" \"$@\""
                console = h.Console(self, cwd, [shutil.which("sh"), "-c", script, *h.command(copy)],
                                    device.environment, height=40)
                console.wait_for(h.BEGIN_PROMPT)
                console.press_enter_until(h.UPDATING_LINE)
                before = drawn(console.wait_for("Writing"))
                console.type_keys("abc")
                console.press_enter()
                console.type_keys("xyz")
                console.press_enter()
                console.press_enter()
                # The line is drawn again after the keys: a percentage not on the screen before them.
                console.wait_until(lambda: drawn(console.screen()) - before, 120,
                                   "a progress line drawn after the keys")
                shown = console.wait_for(h.CLOSING_PROMPT)
                self.assertEqual([line for line in shown if progress.search(line)], [], "\n".join(shown))
                text = "\n".join(line.rstrip(" ") for line in shown).rstrip()
                self.assertTrue(text.endswith((h.success_report() + h.CLOSING).decode().rstrip("\n")), text)
                # What the owner types at the closing prompt shows again.
                console.type_keys("typed at the prompt")
                console.wait_for("typed at the prompt")
                console.press_enter()
                self.assertEqual(console.wait(), 0)
                self.assertEqual(h.listing(cwd), [copy.name])
                self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), name)

    def test_signal_while_the_line_is_drawn_leaves_the_terminal_echoing(self):
        # Keys are not echoed while the line is drawn; a signal that ends the
        # updater meanwhile (a launcher's, a script's time-out) must not leave
        # the owner's terminal so.
        if h.WINDOWS:
            self.skipTest("POSIX signals and terminal settings")
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(number).name), h.home_directory(SIM_UPDATER) as (cwd, copy):
                device = self.device({"VANTREL_SIM_SLOW": "1"})
                console = h.Console(self, cwd, h.command(copy), device.environment)
                console.wait_for(h.BEGIN_PROMPT)
                console.press_enter_until(h.UPDATING_LINE)
                console.wait_for("Erasing")
                self.assertFalse(console.echoes(), "keys are echoed while the progress line is drawn")
                self.assertTrue(console.canonical(), "the line changed more of the terminal's settings than the echo")
                tools = children(console.pid)
                self.assertEqual(len(tools), 1, tools)
                os.kill(console.pid, number)
                self.assertEqual(console.wait(), -number, "not ended by the signal's default action")
                self.assertTrue(console.echoes(), "the terminal was left without its echo")
                # The tool, which got no signal, finishes the download.
                for tool in tools:
                    console.wait_until(lambda: process_state(tool) in (None, "Z"), 120, "the end of the tool")
                self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "after the signal")

    def test_download_broken_off_leaves_the_failure_report_as_it_is(self):
        # The device goes away halfway through the download, with the line at
        # about "Writing 48%"; the report then shows the tool's own bars.
        faults = {"VANTREL_SIM_DISCONNECT_AFTER": str(len(self.image) // 2)}
        shown, read, _, before = self.console_run(faults)
        self.assertTrue(all(percent < 100 for stage, percent in read if stage == 1), read)
        direct, _ = self.run_tool_directly({"VANTREL_SIM_SLOW": "1", **faults})
        self.assertIn(b"Download\t[", direct.stdout)
        # The tool draws each bar over the one before, so the screen holds
        # only the last of each, whichever were redrawn because time passed.
        self.assertEqual(shown, self.rendered(before + h.failure_report(direct.stdout) + h.CLOSING))


def folder_of_length(parent, length):
    """A new folder under `parent` whose path is `length` bytes long: folders
    of at most 100 bytes each, every one a name of at least one byte after its
    "/", whatever the length of `parent`."""
    left = length - len(str(parent))
    if left < 2:
        raise ValueError(f"no folder of {length} bytes fits under {parent}")
    count = -(-left // 101)
    names = [(left - count) // count + (i < (left - count) % count) for i in range(count)]
    path = str(parent) + "".join("/" + "d" * size for size in names)
    os.makedirs(path)
    return pathlib.Path(path)


class NearThePathLimit(SimulatedDeviceCase):
    """The updater (under a short name) in a working folder whose paths come
    near the system's limit: the tool's path, and the library's beside it that
    the tool loads. The update runs, or the launch-failure report names the
    system's path-length error; never "program not found", and never a run
    on another copy of the library."""

    # Linux: PATH_MAX is 4096 bytes with the terminating NUL. The library's
    # path is the folder's and 16 bytes, the tool's the folder's and 9.
    LINUX_ROWS = [
        # folder length, launch error code (None: the update runs)
        (4079, None),  # the library's path 4095 bytes
        (4082, 36),    # the library's 4098: the loader would take the system's
        (4090, 36),    # the tool's 4099: not even looked at
    ]
    # Windows: the folder is Z:\... under Wine, MAX_PATH 260 characters with
    # the terminating NUL; the library's path is the folder's and 17, the
    # tool's the folder's and 15.
    WINDOWS_ROWS = [
        (242, None),   # the library's path 259 characters
        (243, 206),    # the library's 260
        (250, 206),    # the tool's 265, which CreateProcessW cannot start
    ]

    def test_update_runs_or_the_report_names_the_limit(self):
        rows = self.WINDOWS_ROWS if h.WINDOWS else self.LINUX_ROWS
        for length, code in rows:
            with self.subTest(f"{length} bytes"), h.working_directory() as parent:
                cwd = folder_of_length(parent, length)
                self.assertEqual(len(str(cwd)), length)
                updater = cwd / ("u.exe" if h.WINDOWS else "u")
                shutil.copy2(SIM_UPDATER, updater)
                device = self.device({})
                run = h.run(cwd, stdin=b"\n\n", executable=updater, env=device.environment)
                report = h.success_report() if code is None else h.launch_failure_report(h.message_text(code))
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, h.BANNER + h.UPDATING + report + h.CLOSING, b""))
                if code is None:
                    self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), f"{length} bytes")
                else:
                    self.assertIsNone(device.flash(), "a tool ran")
                self.assertEqual(h.listing(cwd), [updater.name])


class JobControl(SimulatedDeviceCase):
    """The updater started from an interactive shell in a terminal and stopped
    while the progress line is drawn (Ctrl+Z, or SIGSTOP from another shell),
    then handled with the shell's job control. Whatever follows, the updater
    ends (or runs on), the tool is never left stopped, no progress text stays
    on the screen and the terminal echoes afterwards. Writing is slowed down
    so that the keys come while the line is drawn."""

    PROGRESS = re.compile(r"(Erasing|Writing) \d+%")
    STOPPED = "T"

    # How the updater is stopped; each gives the progress texts that may
    # stay on the screen.

    def ctrl_z(self, console, updater):
        console.press_control("z")
        console.wait_until(lambda: process_state(updater) == self.STOPPED, 30, "the stop")
        self.assertTrue(console.echoes(), "the shell got its terminal without the echo")
        return set()

    def sigstop(self, console, updater):
        # A stop the updater cannot catch: the line stays drawn where the
        # shell's lines follow it, and the echo stays off (bash puts its own
        # settings back, dash does not).
        os.kill(updater, signal.SIGSTOP)
        console.wait_until(lambda: process_state(updater) == self.STOPPED, 30, "the stop")
        return self.drawn(console.screen())

    def drawn(self, screen):
        return {match.group(0) for match in map(self.PROGRESS.search, screen) if match}

    # What the owner does then; each says whether the download completes.

    def enter_at_the_closing_prompt(self, console, updater):
        """Enter ends the updater, with status 0; the download completed."""
        console.press_enter()
        console.wait_until(lambda: process_state(updater) in (None, "Z"), 30, "the end after Enter")
        console.type_keys("echo status $?")
        console.press_enter()
        console.wait_for("status 0")
        return True

    def fg_at_the_last_wait(self, console, updater):
        # Continued in the background, the updater finishes the update and
        # prints the report there, then stops where it next uses the terminal
        # for more than writing (the tool may have ended meanwhile, so that
        # all of this takes less than a look at the process).
        console.wait_for(h.success_report().decode().strip().splitlines()[0])
        console.wait_until(lambda: process_state(updater) == self.STOPPED, 30,
                           "the stop at the terminal after the report")
        console.type_keys("fg")
        console.press_enter()
        console.wait_for(h.CLOSING_PROMPT)
        return self.enter_at_the_closing_prompt(console, updater)

    def in_background_then_fg_at_the_last_wait(self, console, updater, tool):
        console.type_keys("bg")
        console.press_enter()
        return self.fg_at_the_last_wait(console, updater)

    def continued_from_outside_then_fg_at_the_last_wait(self, console, updater, tool):
        # Continued once the shell has taken the terminal back from the
        # stopped job: a shell slow to see the stop (zsh on a loaded machine)
        # would else still leave the updater in the foreground.
        group = os.getpgid(updater)
        console.wait_until(lambda: console.foreground_group() != group, 30, "the shell's taking the terminal back")
        os.kill(updater, signal.SIGCONT)
        return self.fg_at_the_last_wait(console, updater)

    def in_background_then_sigterm(self, console, updater, tool):
        console.type_keys("bg")
        console.press_enter()
        console.wait_until(lambda: process_state(updater) != self.STOPPED, 30,
                           "the updater's continuing in the background")
        os.kill(updater, signal.SIGTERM)
        return True

    def kill_the_job(self, console, updater, tool):
        console.type_keys("kill %1")
        console.press_enter()
        # bash continues a stopped job that it signals; dash leaves the signal
        # pending until the owner continues the job, here with fg. (To bash the
        # job has ended by then, and fg says so.)
        console.type_keys("fg")
        console.press_enter()
        return False

    def in_foreground_with_keys(self, console, updater, tool):
        console.type_keys("fg")
        console.press_enter()
        console.wait_until(lambda: process_state(updater) != self.STOPPED, 30, "the updater's continuing")
        # In the foreground again, the echo is off while the line is drawn.
        console.wait_until(lambda: not console.echoes(), 30, "the echo going off again")
        console.type_keys("abc")
        console.press_enter()
        console.type_keys("xyz")
        shown = console.wait_for(h.CLOSING_PROMPT)
        text = "\n".join(line.rstrip(" ") for line in shown).rstrip()
        self.assertTrue(text.endswith((h.success_report() + h.CLOSING).decode().rstrip("\n")), text)
        self.assertNotIn("abc", text)
        return self.enter_at_the_closing_prompt(console, updater)

    ROWS = [
        # name, how the updater is stopped, what the owner does then
        ("bg, then SIGTERM to the updater alone", ctrl_z, in_background_then_sigterm),
        ("kill %1, then fg", ctrl_z, kill_the_job),
        ("fg, with keys typed", ctrl_z, in_foreground_with_keys),
        ("SIGSTOP, bg, then fg at the last wait", sigstop, in_background_then_fg_at_the_last_wait),
        ("SIGSTOP, SIGCONT, then fg at the last wait", sigstop, continued_from_outside_then_fg_at_the_last_wait),
    ]

    def run_rows(self, shell):
        if h.WINDOWS:
            self.skipTest("POSIX job control")
        if shutil.which(shell[0]) is None:
            self.skipTest(f"{shell[0]} is not installed")
        for name, stop, then in self.ROWS:
            with self.subTest(name), h.home_directory(SIM_UPDATER) as (cwd, copy):
                device = self.device({"VANTREL_SIM_SLOW": "1", "VANTREL_SIM_PROGRAM_US_PER_KB": "50000"})
                console = h.Console(self, cwd, [shutil.which(shell[0]), *shell[1:]], device.environment)
                console.wait_until(lambda: any(console.screen()), 30, "the shell's prompt")
                console.type_keys(f"'./{copy.name}'")
                console.press_enter()
                console.wait_for(h.BEGIN_PROMPT)
                console.press_enter_until(h.UPDATING_LINE)
                console.wait_for("Writing")
                updaters = children(console.pid)
                self.assertEqual(len(updaters), 1, updaters)
                updater = updaters[0]
                tools = children(updater)
                self.assertEqual(len(tools), 1, tools)
                tool = tools[0]
                may_stay = stop(self, console, updater)
                completes = then(self, console, updater, tool)
                console.wait_until(lambda: process_state(updater) in (None, "Z"), 30, "the end of the updater")
                states = []
                console.wait_until(lambda: states.append(process_state(tool)) or states[-1] in (None, "Z"), 120,
                                   "the end of the tool")
                self.assertNotIn(self.STOPPED, states, "the tool was left stopped")
                # The shell's prompt, and nothing of the progress line.
                console.type_keys("echo prompt back")
                console.press_enter()
                shown = console.wait_for("prompt back")
                self.assertLessEqual(self.drawn(shown), may_stay, "\n".join(shown))
                self.assertTrue(console.echoes(), "the terminal was left without its echo")
                if completes:
                    self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), name)

    def test_under_bash(self):
        self.run_rows(["bash", "--norc", "--noprofile", "--noediting", "-i"])

    def test_under_dash(self):
        self.run_rows(["dash", "-i"])

    def test_under_zsh(self):
        # No start-up files, and no line editor: as bash above, the shell
        # reads its lines with the terminal's own echo.
        self.run_rows(["zsh", "-f", "-i", "+o", "zle"])


class RealPartBehaviour(SimulatedDeviceCase):
    """What real parts do in the field, and the report the owner gets for
    each: the updater judges by what the tool prints, so a part that says
    everything went well gets the success report whatever its flash holds."""

    def cases(self):
        size = len(self.image)
        blocks = (size + sim.TRANSFER_SIZE - 1) // sim.TRANSFER_SIZE
        sectors = len(PART.touched(size))
        half = blocks // 2
        self.assertGreater(half, 1, "the image is too small to fail in the middle")
        # DFU_GETSTATUS requests before the status of block half + 1: one when
        # the tool starts, two per sector erase, and for each block two for its
        # Set Address Pointer and two for the block itself; then two more for
        # that block's Set Address Pointer.
        status_of_block = 1 + 2 * sectors + 4 * half + 2 + 1
        full = expected_flash(self.image, size)
        return [
            # name, device settings, success, lines of the tool's output in the
            # failure report, flash afterwards
            ("comes up in dfuERROR, cleared by the tool", {"VANTREL_SIM_START_ERROR": "errFIRMWARE"}, True, [], full),
            ("read protected", {"VANTREL_SIM_READ_PROTECTED": "1"}, False,
             [b"DFU state(10) = dfuERROR, status(11) = iString indicates a vendor specific error",
              b"Clearing status", b"DFU state(2) = dfuIDLE, status(0) = No error condition is present"],
             sim.initial_flash()),
            # The known limit of judging by the tool's output: a false success.
            ("write protected", {"VANTREL_SIM_WRITE_PROTECT": "all"}, True, [], sim.initial_flash()),
            ("erase fails", {"VANTREL_SIM_ERROR_ERASE": "2"}, False, [b"Downloading element to address = 0x08000000"],
             expected_flash(self.image, 0, erased=1)),
            ("status request fails in the middle of the download",
             {"VANTREL_SIM_ERROR_GETSTATUS": str(status_of_block)}, False, [b"Erase    done."],
             expected_flash(self.image, half * sim.TRANSFER_SIZE)),
            # The tool says the download worked, then fails to put the part back to idle.
            ("gone after the last block", {"VANTREL_SIM_GONE_AFTER_BLOCK": str(blocks)}, True, [], full),
            ("ROM-like poll time-outs, datasheet timings", {"VANTREL_SIM_POLL_MS": "100,0", "VANTREL_SIM_SLOW": "1"},
             True, [], full),
        ]

    def assertReport(self, run, success, lines):
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        if success:
            self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
            return
        text = h.split_failure_report(run.stdout)
        self.assertIsNotNone(text, run.stdout)
        self.assertNotIn(b"File downloaded successfully", text)
        for line in lines:
            self.assertIn(line, text)

    def test_report_for_each_behaviour(self):
        for name, faults, success, lines, flash in self.cases():
            with self.subTest(name):
                run, left, updater_name, device = self.run_updater(faults)
                self.assertReport(run, success, lines)
                self.assertEqual(left, [updater_name])
                self.assertFlash(device.flash(), flash, name)

    def test_retry_on_the_same_part_after_a_failed_update(self):
        part = self.records / "part.bin"
        size = len(self.image)
        bad_block = (size + sim.TRANSFER_SIZE - 1) // sim.TRANSFER_SIZE // 2
        first, _, _, first_device = self.run_updater(
            {"VANTREL_SIM_FLASH_FILE": h.native_path(part), "VANTREL_SIM_ERROR_BLOCK": str(bad_block)})
        self.assertReport(first, False, [])
        half_written = expected_flash(self.image, (bad_block - 1) * sim.TRANSFER_SIZE)
        self.assertFlash(first_device.flash(), half_written, "first run")
        self.assertEqual(part.read_bytes(), half_written)

        second, left, updater_name, second_device = self.run_updater({"VANTREL_SIM_FLASH_FILE": h.native_path(part)})
        self.assertReport(second, True, [])
        self.assertEqual(left, [updater_name])
        self.assertFlash(second_device.flash(), expected_flash(self.image, size), "second run")
        self.assertEqual(part.read_bytes(), second_device.flash())


class ProductUpdater(SimulatedDeviceCase):
    def test_product_carries_the_real_library(self):
        self.assertCarries(h.UPDATER, pathlib.Path(h.PAYLOAD_INPUTS[h.LIBRARY_NAME]), True)
        self.assertCarries(h.UPDATER, SIM_LIBRARY, False)
        self.assertCarries(SIM_UPDATER, SIM_LIBRARY, True)
        # Run with the simulated device's settings, the product never reaches it.
        run, left, updater_name, device = self.run_updater({}, updater=h.UPDATER)
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        self.assertIsNotNone(h.split_failure_report(run.stdout), run.stdout)
        self.assertIsNone(device.flash())
        self.assertEqual(left, [updater_name])


@h.labels("slow")
class SimulatedDevicePreset(SimulatedDeviceCase):
    """The `linux-sim` and `windows-sim` presets: their product updater carries
    the simulated device. Each case configures a fresh build folder with the
    preset of this build's target and the same inputs and settings."""

    def setUp(self):
        super().setUp()
        for program in ("cmake", "ninja"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="sim-preset-", dir=h.BUILD_DIR))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.output = ""

    def cmake(self, *args):
        result = subprocess.run(["cmake", *args], cwd=h.SOURCE_DIR, capture_output=True, text=True, timeout=900)
        self.output += f"$ cmake {' '.join(args)}\n{result.stdout}{result.stderr}"
        return result

    def configure(self, *options):
        return self.cmake("--preset", f"{h.TARGET}-sim", "-B", str(self.folder),
                          f"-DVANTREL_FIRMWARE_FILE={h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]}",
                          f"-DVANTREL_FLASH_TOOL_FILE={h.PAYLOAD_INPUTS[h.TOOL_NAME]}",
                          f"-DVANTREL_FIRMWARE_VERSION={h.FIRMWARE_VERSION}",
                          f"-DVANTREL_SUPPORT_ADDRESS={h.SUPPORT_ADDRESS}",
                          f"-DVANTREL_DRIVER_TOOL_ADDRESS={h.DRIVER_TOOL_ADDRESS}", *options)

    def test_product_of_the_preset_flashes_the_simulated_device(self):
        library = self.folder / "tests" / "sim_device" / "lib" / h.LIBRARY_NAME
        self.assertEqual(self.configure().returncode, 0, self.output)
        # The library is made by the build, so the configuration cannot have asked for it.
        self.assertFalse(library.exists())
        self.assertEqual(self.cmake("--build", str(self.folder), "--target", "vantrel-updater").returncode, 0,
                         self.output[-6000:])
        updater = self.folder / ("vantrel-updater-simulated.exe" if h.WINDOWS else "vantrel-updater-simulated")
        # No name, description or release manifest of the product.
        self.assertEqual([path.name for path in self.folder.rglob("*.release.*")], [])
        self.assertFalse((self.folder / h.UPDATER.name).exists())
        if h.WINDOWS:
            strings = rc.version_info(rc.read_resources(updater))[1]
            self.assertIn("SIMULATED device", strings["FileDescription"])
            self.assertIn("not for release", strings["FileDescription"])
            self.assertEqual(strings["OriginalFilename"], updater.name)
        self.assertCarries(updater, library, True)
        self.assertCarries(updater, pathlib.Path(h.PAYLOAD_INPUTS[h.LIBRARY_NAME]), False)

        run, left, updater_name, device = self.run_updater({}, updater=updater)
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        self.assertEqual(run.stdout, h.BANNER + h.UPDATING + h.success_report() + h.CLOSING)
        self.assertFlash(device.flash(), expected_flash(self.image, len(self.image)), "preset build")
        self.assertEqual(left, [updater_name])

    def test_configuration_refuses_to_make_it_more_than_a_demonstration(self):
        certificate, key = self.folder / "certificate.pem", self.folder / "key.pem"
        certificate.write_text("not read before the configuration stops\n")
        key.write_text("not read before the configuration stops\n")
        cases = [
            # what, options, message
            ("with the tests, which take it for the product", ["-DVANTREL_BUILD_TESTS=ON"],
             "VANTREL_SIMULATED_DEVICE builds no tests"),
            ("a release", ["-DVANTREL_RELEASE=ON"], "An updater carrying the simulated device is not a release"),
        ]
        # Signing applies to the Windows updater, and needs the signing tool
        # before the configuration gets that far.
        if h.WINDOWS and shutil.which("osslsigncode"):
            cases.append(("signed", [f"-DVANTREL_SIGNING_CERTIFICATE={certificate}", f"-DVANTREL_SIGNING_KEY={key}"],
                          "An updater carrying the simulated device is not a release"))
        for what, options, message in cases:
            with self.subTest(what):
                (self.folder / "CMakeCache.txt").unlink(missing_ok=True)
                result = self.configure(*options)
                self.assertNotEqual(result.returncode, 0, self.output)
                self.assertIn(message, " ".join(result.stderr.split()))

if __name__ == "__main__":
    unittest.main()
