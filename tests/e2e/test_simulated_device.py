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
import subprocess
import tempfile
import unittest

import harness as h

SIM_UPDATER = pathlib.Path(os.environ.get("VANTREL_SIM_UPDATER", ""))
SIM_LIBRARY = pathlib.Path(os.environ.get("VANTREL_SIM_LIBRARY", ""))

# The simulated part: an STM32F4 with 1 MiB of flash in 4 x 16, 1 x 64 and
# 7 x 128 KiB sectors, taking the download in blocks of 2048 bytes.
FLASH_BASE = 0x08000000
FLASH_SIZE = 1024 * 1024
SECTOR_SIZES = [16 * 1024] * 4 + [64 * 1024] + [128 * 1024] * 7
SECTOR_OFFSETS = [sum(SECTOR_SIZES[:i]) for i in range(len(SECTOR_SIZES))]
TRANSFER_SIZE = 2048
WINESERVER = "/usr/lib/wine/wineserver"
# The updater's command, run directly for comparison.
TOOL_ARGS = ["-d", "0483:df11", "-a", "0", "-s", "0x08000000", "-D", "firmware.bin"]
# Said on the tool's standard error in every run with this image (no DFU suffix).
SUFFIX_WARNING = b"Invalid DFU suffix signature"


def initial_flash():
    """The flash as the device comes up: byte i = (i * 7 + (i >> 11)) % 251."""
    if not hasattr(initial_flash, "cache"):
        initial_flash.cache = bytes((i * 7 + (i >> 11)) % 251 for i in range(FLASH_SIZE))
    return initial_flash.cache


def touched_sectors(size):
    return [i for i, offset in enumerate(SECTOR_OFFSETS) if offset < size]


def expected_flash(image, written):
    """The flash after the sectors `image` touches were erased and its first
    `written` bytes programmed."""
    flash = bytearray(initial_flash())
    for i in touched_sectors(len(image)):
        flash[SECTOR_OFFSETS[i]:SECTOR_OFFSETS[i] + SECTOR_SIZES[i]] = b"\xff" * SECTOR_SIZES[i]
    flash[:written] = image[:written]
    return bytes(flash)


def erase_lines(size):
    return [f"0x{FLASH_BASE + SECTOR_OFFSETS[i]:08X}" for i in touched_sectors(size)]


def device_path(path):
    """A path as the library opens it: under Wine a Windows path on drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if h.WINDOWS else str(path)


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


def start_wine_session():
    """Starts the Wine server of the prefix and Wine's own services with
    streams of their own. Started by a run, they would inherit its standard
    streams and hold them open until the server ends, seconds after the run,
    and each run would wait that long for the end of its output."""
    env = h.base_environment()
    env["WINEPREFIX"] = env["VANTREL_WINEPREFIX"]
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if os.path.exists(WINESERVER):
        # Kept a while after the last program, so that one case's runs share it
        # (refused, harmlessly, when the prefix's server is running already).
        subprocess.run([WINESERVER, "-p15"], env=env, timeout=60, **quiet)
    subprocess.run(h.command("wineboot"), env=env, timeout=120, **quiet)


def firmware_image():
    return pathlib.Path(h.PAYLOAD_INPUTS["firmware.bin"]).read_bytes()


class Device:
    """The records one plug-in of the simulated device leaves: its flash when
    the tool let go of it, and the sectors it erased."""

    def __init__(self, folder, faults):
        self.dump = folder / "flash.bin"
        self.erase_log = folder / "erase.log"
        self.environment = {"VANTREL_SIM_FLASH_DUMP": device_path(self.dump),
                            "VANTREL_SIM_ERASE_LOG": device_path(self.erase_log), **faults}

    def flash(self):
        return self.dump.read_bytes() if self.dump.exists() else None

    def erased(self):
        return self.erase_log.read_text().split() if self.erase_log.exists() else None


class SimulatedDeviceCase(h.UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not SIM_UPDATER.is_file():
            self.skipTest(f"no updater carrying the simulated device at {SIM_UPDATER}")
        self.records = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-sim-records-"))
        self.addCleanup(shutil.rmtree, self.records, True)
        self.image = firmware_image()
        if h.WINDOWS:
            start_wine_session()

    def device(self, faults):
        return Device(pathlib.Path(tempfile.mkdtemp(prefix="device-", dir=self.records)), faults)

    def run_updater(self, faults, updater=SIM_UPDATER):
        """The update as a user runs it; returns the run, what the working
        directory holds afterwards, and the device."""
        device = self.device(faults)
        with h.home_directory(updater) as (cwd, copy):
            run = h.run(cwd, stdin=b"\n\n", executable=copy, env=device.environment)
            return run, h.listing(cwd), copy.name, device

    def run_tool_directly(self, faults):
        """The updater's command run by hand on the same device, in a folder
        holding the tool, the simulated library and the image."""
        device = self.device(faults)
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tool-", dir=self.records))
        tool = folder / h.TOOL_NAME
        shutil.copy2(h.PAYLOAD_INPUTS[h.TOOL_NAME], tool)
        shutil.copy2(SIM_LIBRARY, folder / h.LIBRARY_NAME)
        (folder / "firmware.bin").write_bytes(self.image)
        done = subprocess.run(h.command(tool, TOOL_ARGS), cwd=folder, capture_output=True, timeout=300,
                              env=h.base_environment(device.environment))
        return done, device

    def assertCarries(self, updater, library, carried):
        self.assertEqual(library.read_bytes() in updater.read_bytes(), carried,
                         f"{updater} {'does not carry' if carried else 'carries'} {library}")

    def assertFlash(self, actual, expected, what):
        self.assertIsNotNone(actual, f"{what}: no flash dump, so the tool did not load the simulated library")
        self.assertEqual(len(actual), FLASH_SIZE)
        if actual != expected:
            offset = next(i for i in range(FLASH_SIZE) if actual[i] != expected[i])
            self.fail(f"{what}: the flash differs first at 0x{FLASH_BASE + offset:08X}: "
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
                end = max(SECTOR_OFFSETS[i] + SECTOR_SIZES[i] for i in touched_sectors(len(self.image)))
                self.assertEqual(flash[len(self.image):end], b"\xff" * (end - len(self.image)))
                self.assertEqual(flash[end:], initial_flash()[end:])
                self.assertEqual(device.erased(), erase_lines(len(self.image)))


class FailedUpdate(SimulatedDeviceCase):
    def cases(self):
        size = len(self.image)
        blocks = (size + TRANSFER_SIZE - 1) // TRANSFER_SIZE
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
             [b"LIBUSB_ERROR_NO_DEVICE", b"Error during download"], True, cut // TRANSFER_SIZE * TRANSFER_SIZE),
            ("error status on one block", {"VANTREL_SIM_ERROR_BLOCK": str(bad_block)},
             [b"dfuERROR", b"Program memory function failed"], True, (bad_block - 1) * TRANSFER_SIZE),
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
                expected = expected_flash(self.image, written) if begun else initial_flash()
                self.assertFlash(device.flash(), expected, f"{name}, through the updater")
                self.assertFlash(direct_device.flash(), expected, f"{name}, run directly")
                self.assertEqual(device.erased(), erase_lines(len(self.image)) if begun else [])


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
                          f"-DVANTREL_FIRMWARE_FILE={h.PAYLOAD_INPUTS['firmware.bin']}",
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
        updater = self.folder / ("vantrel-updater.exe" if h.WINDOWS else "vantrel-updater")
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
