"""The real dfu-util against the simulated STM32 bootloader of tests/sim_device
(its libusb-1.0, built from libusb_sim.cpp), under Wine in the Windows tree:
what the tool prints and what ends up in the simulated flash. Every run gets
a fresh folder holding copies of the tool and the library, as the updater
lays them out.
"""
import os
import pathlib
import random
import re
import shutil
import tempfile
import unittest

import harness as h
from vantrel import simulated as sim, wine

# The CTest labels of every case here (harness.labels).
LABELS = ("sim",)

# The dfu-util that scripts/deps builds (SIM_DEVICE_DFU_UTIL), and the simulated library.
DFU_UTIL = pathlib.Path(os.environ.get("VANTREL_SIM_DFU_UTIL", ""))
LIBRARY = pathlib.Path(os.environ.get("VANTREL_SIM_LIBRARY", ""))

FLASH_BASE = sim.FLASH_BASE
TRANSFER_SIZE = sim.TRANSFER_SIZE
EX_USAGE = 64
EX_IOERR = 74

DEVICE_ARGS = ["-d", "0483:df11", "-a", "0"]


def expected_flash(erased_sectors=(), writes=(), mass_erase=False):
    """The default part's flash after these erases and writes."""
    return sim.flash(sim.DEFAULT, erased_sectors, writes, mass_erase)


def image(size, seed):
    return random.Random(seed).randbytes(size)


class Run:
    def __init__(self, rc, stdout, stderr, folder, dump, erase_log):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.folder = folder
        self.dump = dump
        self.erase_log = erase_log

    def output(self):
        return f"exit {self.rc}\n--- stdout\n{self.stdout[-3000:]}\n--- stderr\n{self.stderr[-3000:]}"


def run_dfu_util(test, tag, args, env=None, files=None, device_plugged=True):
    """Runs dfu-util with `args` in a fresh folder beside the simulated
    library; returns what it printed and the flash dump."""
    name = re.sub(r"[^A-Za-z0-9]+", "-", tag).strip("-")
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"{name[:60]}-", dir=test.work_dir))
    exe = folder / DFU_UTIL.name
    shutil.copy2(DFU_UTIL, exe)
    shutil.copy2(LIBRARY, folder / LIBRARY.name)
    for file_name, data in (files or {}).items():
        (folder / file_name).write_bytes(data)
    records = sim.Records(folder, h.native_path)

    run_env = {**sim.without_settings(h.base_environment()), **records.environment, **(env or {})}
    if not h.WINDOWS:
        # For a dfu-util without rpath $ORIGIN.
        run_env["LD_LIBRARY_PATH"] = str(folder)
    # dfu-util prints its banner whatever happens: under Wine a start that
    # printed nothing never reached it (vantrel.target.Target.run).
    done = h.PROGRAMS.run(h.command(exe, args), "test_sim_dfu_util", cwd=folder, env=run_env, timeout=300)
    run = Run(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"),
              folder, None, None)
    if not device_plugged:
        test.assertFalse(records.dump.exists(), run.output())
        return run
    # The dump is written by the simulated library only: without it dfu-util
    # talked to some other libusb.
    test.assertTrue(records.dump.exists(), "no flash dump: the simulated libusb was not used\n" + run.output())
    run.dump = records.flash()
    run.erase_log = records.erased()
    return run


class SimulatedDeviceCase(unittest.TestCase):
    def setUp(self):
        if not DFU_UTIL.is_file():
            self.skipTest(f"no dfu-util at {DFU_UTIL}")
        if h.WINDOWS and not wine.installed():
            self.skipTest(f"no Wine at {wine.LOADER} to run {DFU_UTIL}")
        self.assertTrue(LIBRARY.is_file(), f"no simulated libusb at {LIBRARY}")
        self.work_dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-sim-dfu-util-"))
        self.addCleanup(shutil.rmtree, self.work_dir, True)


class FlashAssertions:
    def assertFlash(self, actual, expected, run):
        self.assertEqual(len(actual), len(expected), run.output())
        if actual != expected:
            i = next(i for i in range(len(expected)) if actual[i] != expected[i])
            self.fail(f"flash differs first at 0x{FLASH_BASE + i:08X}: 0x{actual[i]:02X}, expected "
                      f"0x{expected[i]:02X}\n{run.output()}")

    def assertErased(self, run, sectors):
        self.assertEqual(run.erase_log, sim.erase_lines(sim.DEFAULT, sectors), run.output())


class Download(FlashAssertions, SimulatedDeviceCase):
    def test_raw_image_is_written_into_freshly_erased_sectors(self):
        cases = [
            # (what, address, size, sectors the image touches)
            ("100 KB from the start, last block short", FLASH_BASE, 102523, [0, 1, 2, 3, 4]),
            ("inside a 128 KiB sector, not at its start", 0x08020800, 5000, [5]),
            ("across the 16 KiB / 64 KiB boundary", 0x0800F000, 0x3000, [3, 4]),
        ]
        for what, address, size, sectors in cases:
            with self.subTest(what):
                data = image(size, address)
                run = run_dfu_util(self, what, DEVICE_ARGS + ["-s", f"0x{address:08x}", "-D", h.FIRMWARE_NAME],
                                   files={h.FIRMWARE_NAME: data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn("File downloaded successfully", run.stdout)
                self.assertFlash(run.dump, expected_flash(sectors, [(address, data)]), run)
                self.assertErased(run, sectors)

    def test_leave_manifests_after_the_download(self):
        data = image(7000, 1)
        run = run_dfu_util(self, "leave", DEVICE_ARGS + ["-s", "0x08000000:leave", "-D", h.FIRMWARE_NAME],
                           files={h.FIRMWARE_NAME: data})
        self.assertEqual(run.rc, 0, run.output())
        self.assertIn("File downloaded successfully", run.stdout)
        self.assertIn("Submitting leave request", run.stdout)
        self.assertIn("Transitioning to dfuMANIFEST state", run.stdout)
        self.assertFlash(run.dump, expected_flash([0], [(FLASH_BASE, data)]), run)

    def test_mass_erase_clears_the_whole_flash(self):
        data = image(3000, 2)
        run = run_dfu_util(self, "mass", DEVICE_ARGS + ["-s", "0x08000000:mass-erase:force", "-D", h.FIRMWARE_NAME],
                           files={h.FIRMWARE_NAME: data})
        self.assertEqual(run.rc, 0, run.output())
        self.assertEqual(run.erase_log, ["mass-erase"], run.output())
        self.assertFlash(run.dump, expected_flash(writes=[(FLASH_BASE, data)], mass_erase=True), run)

    def test_read_unprotect_erases_everything_and_resets(self):
        run = run_dfu_util(self, "unprotect", DEVICE_ARGS + ["-s", ":unprotect:force"])
        self.assertEqual(run.rc, 0, run.output())
        self.assertIn("Device disconnects, erases flash and resets now", run.stdout)
        self.assertEqual(run.erase_log, ["mass-erase"], run.output())
        self.assertFlash(run.dump, expected_flash(mass_erase=True), run)

    def test_poll_timeout_reports_the_erase_time(self):
        cases = [("VANTREL_SIM_ERASE_MS", "40", 40), ("VANTREL_SIM_SLOW", "1", 250)]
        for variable, value, erase_ms in cases:
            with self.subTest(variable):
                data = image(1000, 3)
                run = run_dfu_util(self, variable,
                                   ["-v", "-v"] + DEVICE_ARGS + ["-s", "0x08000000", "-D", h.FIRMWARE_NAME],
                                   env={variable: value}, files={h.FIRMWARE_NAME: data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn(f"Poll timeout {erase_ms} ms", run.stderr)
                self.assertFlash(run.dump, expected_flash([0], [(FLASH_BASE, data)]), run)


class Failures(FlashAssertions, SimulatedDeviceCase):
    DATA = image(102523, 4)

    def download(self, tag, env, address="0x08000000"):
        return run_dfu_util(self, tag, DEVICE_ARGS + ["-s", address, "-D", h.FIRMWARE_NAME], env=env,
                            files={h.FIRMWARE_NAME: self.DATA})

    def assertFailed(self, run, rc):
        self.assertEqual(run.rc, rc, run.output())
        self.assertNotIn("File downloaded successfully", run.stdout)

    def test_no_device(self):
        run = self.download("none", {"VANTREL_SIM_NO_DEVICE": "1"})
        self.assertFailed(run, EX_IOERR)
        self.assertIn("No DFU capable USB device available", run.stderr)
        self.assertFlash(run.dump, sim.initial_flash(), run)

    def test_malformed_setting_fails_libusb_init(self):
        cases = [
            ("VANTREL_SIM_ERROR_BLOCK", "3x", "VANTREL_SIM_ERROR_BLOCK: not a number: '3x'"),
            ("VANTREL_SIM_LAYOUT", "f407", "VANTREL_SIM_LAYOUT: not f401xc, f401xe, f411xe, f405 or f42x: 'f407'"),
            ("VANTREL_SIM_START_ERROR", "errCORRUPT", "VANTREL_SIM_START_ERROR: not a DFU error status: 'errCORRUPT'"),
            ("VANTREL_SIM_WRITE_PROTECT", "3-12", "VANTREL_SIM_WRITE_PROTECT: not sector numbers 0-11: '3-12'"),
            ("VANTREL_SIM_PROGRAM_RULE", "f1", "VANTREL_SIM_PROGRAM_RULE: not f4 or errPROG: 'f1'"),
            ("VANTREL_SIM_POLL_MS", "100,", "VANTREL_SIM_POLL_MS: not a number: ''"),
            ("VANTREL_SIM_FLASH_FILE", h.FIRMWARE_NAME,
             f"VANTREL_SIM_FLASH_FILE: {h.FIRMWARE_NAME} does not hold 1048576 bytes of flash"),
        ]
        for variable, value, message in cases:
            with self.subTest(variable):
                run = run_dfu_util(self, variable, DEVICE_ARGS + ["-s", "0x08000000", "-D", h.FIRMWARE_NAME],
                                   env={variable: value}, files={h.FIRMWARE_NAME: self.DATA}, device_plugged=False)
                self.assertFailed(run, EX_IOERR)
                self.assertIn(message, run.stderr)
                self.assertIn("unable to initialize libusb: LIBUSB_ERROR_INVALID_PARAM", run.stderr)

    def test_open_fails(self):
        for value, error in [("1", "LIBUSB_ERROR_NOT_SUPPORTED"), ("access", "LIBUSB_ERROR_ACCESS")]:
            with self.subTest(value):
                run = self.download(value, {"VANTREL_SIM_OPEN_FAILS": value})
                self.assertFailed(run, EX_IOERR)
                self.assertIn(f"Cannot open DFU device 0483:df11 found on devnum 5 ({error})", run.stderr)
                self.assertIn("No DFU capable USB device available", run.stderr)
                self.assertFlash(run.dump, sim.initial_flash(), run)

    def test_disconnect_midway(self):
        run = self.download("gone", {"VANTREL_SIM_DISCONNECT_AFTER": "50000"})
        self.assertFailed(run, EX_IOERR)
        self.assertIn("LIBUSB_ERROR_NO_DEVICE", run.stderr)
        # 24 whole blocks (49152 bytes) got there; the 25th went with the device.
        taken = 50000 // TRANSFER_SIZE * TRANSFER_SIZE
        self.assertFlash(run.dump, expected_flash([0, 1, 2, 3, 4], [(FLASH_BASE, self.DATA[:taken])]), run)

    def test_error_block(self):
        cases = [
            # (VANTREL_SIM_ERROR_STATUS, status number, dfu-util's text for it)
            (None, 6, "Program memory function failed"),
            ("errVERIFY", 7, "Programmed memory failed verification"),
            ("3", 3, "Device is unable to write memory"),
        ]
        for status_name, status, text in cases:
            with self.subTest(status_name):
                env = {"VANTREL_SIM_ERROR_BLOCK": "3"}
                if status_name:
                    env["VANTREL_SIM_ERROR_STATUS"] = status_name
                run = self.download(f"status-{status}", env)
                self.assertFailed(run, EX_IOERR)
                self.assertIn(f"DFU state(10) = dfuERROR, status({status}) = {text}", run.stderr)
                # Blocks 1 and 2 are written, block 3 is not, nothing after it.
                written = self.DATA[:2 * TRANSFER_SIZE]
                self.assertFlash(run.dump, expected_flash([0, 1, 2, 3, 4], [(FLASH_BASE, written)]), run)

    def test_address_outside_the_flash(self):
        cases = [
            # (what, -s value, exit code, message)
            ("refused by dfu-util from the layout", "0x08200000", EX_USAGE, "is not writeable"),
            ("forced, refused by the device", "0x08200000:force", EX_IOERR, "SET_ADDRESS not correctly executed"),
        ]
        for what, address, rc, message in cases:
            with self.subTest(what):
                run = self.download(what, {}, address)
                self.assertFailed(run, rc)
                self.assertIn(message, run.stderr)
                self.assertFlash(run.dump, sim.initial_flash(), run)
                self.assertEqual(run.erase_log, [], run.output())


def lines(text):
    """Lines as dfu-util prints them (its progress bars are redrawn after
    carriage returns), less the "dfu-util: " that the Linux build's err()
    and warn() put in front and the Windows build's do not."""
    return [line.strip().removeprefix("dfu-util: ") for line in re.split(r"[\r\n]+", text) if line.strip()]


def in_order(expected, actual):
    """Whether the lines `expected` come in `actual` in this order."""
    rest = iter(actual)
    return all(any(line == seen for seen in rest) for line in expected)


# What dfu-util prints for a few states and status answers, as real parts
# give them in published transcripts.
STATUS_LINES = ["Determining device status...", "DFU state(2) = dfuIDLE, status(0) = No error condition is present"]
FIRMWARE_CORRUPT = ["Determining device status...",
                    "DFU state(10) = dfuERROR, status(10) = Device's firmware is corrupt. It cannot return to "
                    "run-time (non-DFU) operations",
                    "Clearing status", *STATUS_LINES]
READ_PROTECTED = ["Determining device status...",
                  "DFU state(10) = dfuERROR, status(11) = iString indicates a vendor specific error",
                  "Clearing status", *STATUS_LINES]
DOWNLOADED = ["Erase    done.", "Download done.", "File downloaded successfully"]


class RealParts(FlashAssertions, SimulatedDeviceCase):
    """What real parts do in the field, one table row each: the updater's
    command (or a close one) against a part with the setting, compared with
    dfu-util's output and the flash afterwards."""

    DATA = image(102523, 5)  # 51 blocks into sectors 0-4
    BLOCKS = (len(DATA) + TRANSFER_SIZE - 1) // TRANSFER_SIZE

    def test_field_behaviours(self):
        everything = [(FLASH_BASE, self.DATA)]
        all_erased = [0, 1, 2, 3, 4]
        # DFU_GETSTATUS requests of the download: 1 when dfu-util starts, 2 per
        # sector erase, 2 for each block's Set Address Pointer and 2 for the
        # block itself.
        before_block_5 = 1 + 2 * 5 + 4 * 4 + 2
        leave_status = 1 + 2 * 5 + 4 * self.BLOCKS + 1 + 2 + 1  # after the abort and a Set Address Pointer
        cases = [
            # (what, settings, -s value, exit code, stdout lines in order, stderr lines,
            #  sectors erased, writes; None: the flash stays as it was)
            ("comes up in dfuERROR, as a bare ROM bootloader does", {"VANTREL_SIM_START_ERROR": "errFIRMWARE"},
             "0x08000000", 0, FIRMWARE_CORRUPT + DOWNLOADED, [], all_erased, everything),
            ("read protected", {"VANTREL_SIM_READ_PROTECTED": "1"}, "0x08000000", EX_IOERR,
             READ_PROTECTED + ["Downloading element to address = 0x08000000, size = 102523"],
             ["ERASE_PAGE not correctly executed"], [], None),
            ("all its sectors write protected: a false success", {"VANTREL_SIM_WRITE_PROTECT": "0-4"},
             "0x08000000", 0, STATUS_LINES + DOWNLOADED, [], [], None),
            ("sector 1 write protected", {"VANTREL_SIM_WRITE_PROTECT": "1"}, "0x08000000", 0, DOWNLOADED, [],
             [0, 2, 3, 4], [(FLASH_BASE, self.DATA[:0x4000]), (0x08008000, self.DATA[0x8000:])]),
            ("second erase fails", {"VANTREL_SIM_ERROR_ERASE": "2"}, "0x08000000", EX_IOERR, STATUS_LINES,
             ["ERASE_PAGE not correctly executed"], [0], []),
            ("erase fails with errWRITE", {"VANTREL_SIM_ERROR_ERASE": "1", "VANTREL_SIM_ERROR_STATUS": "errWRITE"},
             "0x08000000", EX_IOERR, STATUS_LINES, ["ERASE_PAGE not correctly executed"], [], None),
            ("first status request fails", {"VANTREL_SIM_ERROR_GETSTATUS": "1"}, "0x08000000", EX_IOERR,
             ["Determining device status..."], ["error get_status: LIBUSB_ERROR_IO"], [], None),
            ("status request of an erase fails", {"VANTREL_SIM_ERROR_GETSTATUS": "4"}, "0x08000000", EX_IOERR,
             STATUS_LINES, ['Error during special command "ERASE_PAGE" get_status'], [0], []),
            ("status request of block 5 fails", {"VANTREL_SIM_ERROR_GETSTATUS": str(before_block_5 + 1)},
             "0x08000000", EX_IOERR, ["Erase    done."], ["Error during download get_status"],
             all_erased, [(FLASH_BASE, self.DATA[:4 * TRANSFER_SIZE])]),
            # monome/crow#128: the part resets on the leave request before it answers.
            ("status request of the leave request fails", {"VANTREL_SIM_ERROR_GETSTATUS": str(leave_status)},
             "0x08000000:leave", EX_IOERR, DOWNLOADED + ["Submitting leave request..."],
             ["Error during download get_status"], all_erased, everything),
            ("gone after the last block", {"VANTREL_SIM_GONE_AFTER_BLOCK": str(self.BLOCKS)}, "0x08000000",
             EX_IOERR, DOWNLOADED, ["Error sending dfu abort request"], all_erased, everything),
            ("gone after block 3", {"VANTREL_SIM_GONE_AFTER_BLOCK": "3"}, "0x08000000",
             EX_IOERR, ["Erase    done."], ["Error during special command \"SET_ADDRESS\" download"],
             all_erased, [(FLASH_BASE, self.DATA[:3 * TRANSFER_SIZE])]),
            ("ROM-like poll time-outs, datasheet timings", {"VANTREL_SIM_POLL_MS": "100,0", "VANTREL_SIM_SLOW": "1"},
             "0x08000000", 0, DOWNLOADED, [], all_erased, everything),
            # dfu-util waits 100 ms and then 5 s for an answer that takes 6 s.
            ("erase held past the host's time-out", {"VANTREL_SIM_POLL_MS": "100", "VANTREL_SIM_ERASE_MS": "6000"},
             "0x08000000", EX_IOERR, STATUS_LINES, ['Error during special command "ERASE_PAGE" get_status'],
             [0], []),
        ]
        for what, env, address, rc, stdout, stderr, erased, writes in cases:
            with self.subTest(what):
                run = run_dfu_util(self, what, DEVICE_ARGS + ["-s", address, "-D", h.FIRMWARE_NAME], env=env,
                                   files={h.FIRMWARE_NAME: self.DATA})
                self.assertEqual(run.rc, rc, run.output())
                self.assertTrue(in_order(stdout, lines(run.stdout)), run.output())
                self.assertEqual("File downloaded successfully" in run.stdout, "File downloaded successfully" in stdout,
                                 run.output())
                self.assertTrue(in_order(stderr, lines(run.stderr)), run.output())
                if writes is None:
                    self.assertFlash(run.dump, sim.initial_flash(), run)
                else:
                    self.assertFlash(run.dump, expected_flash(erased, writes), run)
                self.assertErased(run, erased)

    def test_poll_time_outs_are_fixed_with_the_real_durations_spent_waiting(self):
        run = run_dfu_util(self, "rom", ["-v", "-v"] + DEVICE_ARGS + ["-s", "0x08000000", "-D", h.FIRMWARE_NAME],
                           env={"VANTREL_SIM_POLL_MS": "100,3", "VANTREL_SIM_SLOW": "1"},
                           files={h.FIRMWARE_NAME: self.DATA})
        self.assertEqual(run.rc, 0, run.output())
        polls = [line for line in lines(run.stderr) if line.startswith("Poll timeout")]
        # The first answer to each command gives the fixed value, the second (after the wait) 0.
        self.assertEqual(polls.count("Poll timeout 100 ms"), 5, run.output())
        self.assertEqual(polls.count("Poll timeout 3 ms"), self.BLOCKS, run.output())
        self.assertFlash(run.dump, expected_flash([0, 1, 2, 3, 4], [(FLASH_BASE, self.DATA)]), run)

    def test_part_keeps_its_flash_from_one_run_to_the_next(self):
        part = self.work_dir / "persisted-part.bin"
        part.unlink(missing_ok=True)
        device_part = h.native_path(part)
        first = run_dfu_util(self, "first", DEVICE_ARGS + ["-s", "0x08000000", "-D", h.FIRMWARE_NAME],
                             env={"VANTREL_SIM_FLASH_FILE": device_part, "VANTREL_SIM_ERROR_BLOCK": "20"},
                             files={h.FIRMWARE_NAME: self.DATA})
        self.assertEqual(first.rc, EX_IOERR, first.output())
        after_first = expected_flash([0, 1, 2, 3, 4], [(FLASH_BASE, self.DATA[:19 * TRANSFER_SIZE])])
        self.assertFlash(first.dump, after_first, first)
        self.assertEqual(part.read_bytes(), first.dump)
        # Another image into sector 5 only: the rest is what the first run left.
        other = image(3000, 6)
        second = run_dfu_util(self, "second", DEVICE_ARGS + ["-s", "0x08020000", "-D", h.FIRMWARE_NAME],
                              env={"VANTREL_SIM_FLASH_FILE": device_part}, files={h.FIRMWARE_NAME: other})
        self.assertEqual(second.rc, 0, second.output())
        expected = bytearray(after_first)
        expected[0x20000:0x40000] = other + b"\xff" * (0x20000 - len(other))
        self.assertFlash(second.dump, bytes(expected), second)
        self.assertEqual(part.read_bytes(), second.dump)


class Layouts(FlashAssertions, SimulatedDeviceCase):
    def test_each_part_has_its_flash_and_refuses_what_lies_past_its_end(self):
        for layout, (_, sectors, name) in sim.LAYOUTS.items():
            size = sum(sectors)
            end = FLASH_BASE + size
            env = {"VANTREL_SIM_LAYOUT": layout}
            with self.subTest(layout):
                listed = run_dfu_util(self, f"{layout}-list", ["-l"], env=env)
                self.assertEqual(listed.rc, 0, listed.output())
                self.assertIn(f'alt=0, name="{name}", serial=', listed.stdout)

                # An image that ends exactly at the end of the flash.
                data = image(5000, size)
                run = run_dfu_util(self, f"{layout}-end",
                                   DEVICE_ARGS + ["-s", f"0x{end - 5000:08x}", "-D", h.FIRMWARE_NAME],
                                   env=env, files={h.FIRMWARE_NAME: data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn("File downloaded successfully", run.stdout)
                expected = bytearray(sim.initial_flash(size))
                expected[size - sectors[-1]:] = b"\xff" * (sectors[-1] - 5000) + data
                self.assertFlash(run.dump, bytes(expected), run)
                self.assertEqual(run.erase_log, [f"0x{end - sectors[-1]:08X}"], run.output())

                # One byte further, the image does not fit the part.
                cases = [
                    # (what, -s value, exit code, message)
                    ("too long for dfu-util's view of the part", f"0x{end - 4999:08x}", EX_USAGE,
                     f"Last page at 0x{end:08x} is not writeable"),
                    ("forced past the end, refused by the device", f"0x{end:08x}:force", EX_IOERR,
                     "SET_ADDRESS not correctly executed"),
                ]
                for what, address, rc, message in cases:
                    with self.subTest(what):
                        run = run_dfu_util(self, f"{layout}-{what}",
                                           DEVICE_ARGS + ["-s", address, "-D", h.FIRMWARE_NAME],
                                           env=env, files={h.FIRMWARE_NAME: data})
                        self.assertEqual(run.rc, rc, run.output())
                        self.assertNotIn("File downloaded successfully", run.stdout)
                        self.assertIn(message, run.stderr)
                        self.assertFlash(run.dump, sim.initial_flash(size), run)


class Upload(SimulatedDeviceCase):
    def test_upload_reads_the_flash(self):
        # The second case starts in the middle of a sector and ends with a
        # short block, which must still come from its own address.
        for address, size in [(FLASH_BASE, 5000), (0x08010100, 2 * TRANSFER_SIZE + 7)]:
            with self.subTest(f"0x{address:08x}+{size}"):
                run = run_dfu_util(self, f"{address:x}", DEVICE_ARGS + ["-s", f"0x{address:08x}:{size}", "-U", "out.bin"])
                self.assertEqual(run.rc, 0, run.output())
                offset = address - FLASH_BASE
                self.assertEqual((run.folder / "out.bin").read_bytes(), sim.initial_flash()[offset:offset + size])


class Listing(SimulatedDeviceCase):
    def test_list_shows_the_bootloader_and_its_memories(self):
        run = run_dfu_util(self, "list", ["-l"])
        self.assertEqual(run.rc, 0, run.output())
        names = [
            "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
            "@Option Bytes  /0x1FFFC000/01*016 e",
            "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
            "@Device Feature/0xFFFF0000/01*004 e",
        ]
        for alt, name in enumerate(names):
            self.assertIn(f'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", '
                          f'alt={alt}, name="{name}", serial="3677388E3231"', run.stdout)


# --- the device's protocol, through the library's libusb interface -------------------
