#!/usr/bin/env python3
"""Runs the real dfu-util against the simulated STM32 bootloader (the
libusb-1.0 library built from libusb_sim.cpp) and checks what ends up in the
simulated flash.

usage: run_sim_tests.py --dfu-util PATH --sim-dir DIR [--wine LOADER]
                        [--work-dir DIR] [unittest options]

PATH is dfu-util (Linux) or dfu-util.exe (run under Wine); DIR holds the
matching libusb-1.0.so.0 or libusb-1.0.dll. Every run gets a fresh folder
under the work folder with copies of both, as the updater lays them out.
Exits 77 (skipped) when the dfu-util binary is absent, or a Windows one has
no Wine to run it.
"""

import argparse
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

FLASH_BASE = 0x08000000
KIB = 1024
BANK = [16 * KIB] * 4 + [64 * KIB] + [128 * KIB] * 7
# VANTREL_SIM_LAYOUT: (sector sizes, interface string of alternate setting 0)
LAYOUTS = {
    "f401xc": (BANK[:6], "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg"),
    "f401xe": (BANK[:8], "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"),
    "f411xe": (BANK[:8], "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"),
    "f405": (BANK, "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"),
    "f42x": (BANK * 2, "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg"),
}
# The default part.
SECTOR_SIZES = BANK
FLASH_SIZE = sum(SECTOR_SIZES)
SECTOR_STARTS = [FLASH_BASE + sum(SECTOR_SIZES[:i]) for i in range(len(SECTOR_SIZES))]
TRANSFER_SIZE = 2048
EX_USAGE = 64
EX_IOERR = 74
SKIP = 77

DEVICE_ARGS = ["-d", "0483:df11", "-a", "0"]


class Setup:
    dfu_util = None  # Path
    sim_dir = None  # Path
    wine = None  # str or None
    work_dir = None  # Path
    windows = False
    library = None  # Path of the simulated libusb


def initial_flash(size=FLASH_SIZE):
    """The flash as the device starts: byte i = (i * 7 + (i >> 11)) % 251."""
    if not hasattr(initial_flash, "cache"):
        largest = max(sum(sectors) for sectors, _ in LAYOUTS.values())
        initial_flash.cache = bytes((i * 7 + (i >> 11)) % 251 for i in range(largest))
    return initial_flash.cache[:size]


def expected_flash(erased_sectors=(), writes=(), mass_erase=False):
    flash = bytearray(b"\xff" * FLASH_SIZE if mass_erase else initial_flash())
    for i in erased_sectors:
        start = SECTOR_STARTS[i] - FLASH_BASE
        flash[start:start + SECTOR_SIZES[i]] = b"\xff" * SECTOR_SIZES[i]
    for address, data in writes:
        offset = address - FLASH_BASE
        flash[offset:offset + len(data)] = data
    return bytes(flash)


def image(size, seed):
    return random.Random(seed).randbytes(size)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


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


def wine_environment(env):
    env.setdefault("WINEPREFIX", str(Setup.work_dir / "wine-prefix"))
    env["WINEDEBUG"] = "-all"
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def start_wine_server():
    """Starts the prefix's Wine server and Wine's own services with streams of
    their own, the server kept a while after each program. Started by a run,
    they would hold that run's output pipes open until they end, seconds
    later, and every run would wait that long for the end of its output."""
    env = wine_environment({k: v for k, v in os.environ.items() if not k.startswith("VANTREL_SIM_")})
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    server = Path(Setup.wine).with_name("wineserver")
    if server.exists():
        subprocess.run([str(server), "-p15"], env=env, timeout=60, **quiet)
    subprocess.run([Setup.wine, "wineboot"], env=env, timeout=120, **quiet)


def run_dfu_util(test, tag, args, env=None, files=None, device_plugged=True):
    """Runs dfu-util with `args` in a fresh folder beside the simulated
    library; returns what it printed and the flash dump."""
    name = re.sub(r"[^A-Za-z0-9]+", "-", f"{test.id().split('.')[-1]}-{tag}").strip("-")
    folder = Setup.work_dir / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    exe = folder / Setup.dfu_util.name
    shutil.copy2(Setup.dfu_util, exe)
    shutil.copy2(Setup.library, folder / Setup.library.name)
    for file_name, data in (files or {}).items():
        (folder / file_name).write_bytes(data)
    dump = folder / "flash.bin"
    erase_log = folder / "erase.log"

    run_env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_SIM_")}
    to_device_path = windows_path if Setup.windows else str
    run_env["VANTREL_SIM_FLASH_DUMP"] = to_device_path(dump)
    run_env["VANTREL_SIM_ERASE_LOG"] = to_device_path(erase_log)
    run_env.update(env or {})
    if Setup.windows:
        wine_environment(run_env)
        command = [Setup.wine, str(exe)] + args
    else:
        # For a dfu-util without rpath $ORIGIN.
        run_env["LD_LIBRARY_PATH"] = str(folder)
        command = [str(exe)] + args
    done = subprocess.run(command, cwd=folder, env=run_env, capture_output=True, timeout=300)
    run = Run(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"),
              folder, None, None)
    if not device_plugged:
        test.assertFalse(dump.exists(), run.output())
        return run
    # The dump is written by the simulated library only: without it dfu-util
    # talked to some other libusb.
    test.assertTrue(dump.exists(), "no flash dump: the simulated libusb was not used\n" + run.output())
    run.dump = dump.read_bytes()
    run.erase_log = erase_log.read_text().split() if erase_log.exists() else None
    return run


class FlashAssertions:
    def assertFlash(self, actual, expected, run):
        self.assertEqual(len(actual), len(expected), run.output())
        if actual != expected:
            i = next(i for i in range(len(expected)) if actual[i] != expected[i])
            self.fail(f"flash differs first at 0x{FLASH_BASE + i:08X}: 0x{actual[i]:02X}, expected "
                      f"0x{expected[i]:02X}\n{run.output()}")

    def assertErased(self, run, sectors):
        self.assertEqual(run.erase_log, [f"0x{SECTOR_STARTS[i]:08X}" for i in sectors], run.output())


class Download(FlashAssertions, unittest.TestCase):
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
                run = run_dfu_util(self, what, DEVICE_ARGS + ["-s", f"0x{address:08x}", "-D", "firmware.bin"],
                                   files={"firmware.bin": data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn("File downloaded successfully", run.stdout)
                self.assertFlash(run.dump, expected_flash(sectors, [(address, data)]), run)
                self.assertErased(run, sectors)

    def test_leave_manifests_after_the_download(self):
        data = image(7000, 1)
        run = run_dfu_util(self, "leave", DEVICE_ARGS + ["-s", "0x08000000:leave", "-D", "firmware.bin"],
                           files={"firmware.bin": data})
        self.assertEqual(run.rc, 0, run.output())
        self.assertIn("File downloaded successfully", run.stdout)
        self.assertIn("Submitting leave request", run.stdout)
        self.assertIn("Transitioning to dfuMANIFEST state", run.stdout)
        self.assertFlash(run.dump, expected_flash([0], [(FLASH_BASE, data)]), run)

    def test_mass_erase_clears_the_whole_flash(self):
        data = image(3000, 2)
        run = run_dfu_util(self, "mass", DEVICE_ARGS + ["-s", "0x08000000:mass-erase:force", "-D", "firmware.bin"],
                           files={"firmware.bin": data})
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
                run = run_dfu_util(self, variable, ["-v", "-v"] + DEVICE_ARGS + ["-s", "0x08000000", "-D", "firmware.bin"],
                                   env={variable: value}, files={"firmware.bin": data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn(f"Poll timeout {erase_ms} ms", run.stderr)
                self.assertFlash(run.dump, expected_flash([0], [(FLASH_BASE, data)]), run)


class Failures(FlashAssertions, unittest.TestCase):
    DATA = image(102523, 4)

    def download(self, tag, env, address="0x08000000"):
        return run_dfu_util(self, tag, DEVICE_ARGS + ["-s", address, "-D", "firmware.bin"], env=env,
                            files={"firmware.bin": self.DATA})

    def assertFailed(self, run, rc):
        self.assertEqual(run.rc, rc, run.output())
        self.assertNotIn("File downloaded successfully", run.stdout)

    def test_no_device(self):
        run = self.download("none", {"VANTREL_SIM_NO_DEVICE": "1"})
        self.assertFailed(run, EX_IOERR)
        self.assertIn("No DFU capable USB device available", run.stderr)
        self.assertFlash(run.dump, initial_flash(), run)

    def test_malformed_setting_fails_libusb_init(self):
        cases = [
            ("VANTREL_SIM_ERROR_BLOCK", "3x", "VANTREL_SIM_ERROR_BLOCK: not a number: '3x'"),
            ("VANTREL_SIM_LAYOUT", "f407", "VANTREL_SIM_LAYOUT: not f401xc, f401xe, f411xe, f405 or f42x: 'f407'"),
        ]
        for variable, value, message in cases:
            with self.subTest(variable):
                run = run_dfu_util(self, variable, DEVICE_ARGS + ["-s", "0x08000000", "-D", "firmware.bin"],
                                   env={variable: value}, files={"firmware.bin": self.DATA}, device_plugged=False)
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
                self.assertFlash(run.dump, initial_flash(), run)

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
                self.assertFlash(run.dump, initial_flash(), run)
                self.assertEqual(run.erase_log, [], run.output())


class Layouts(FlashAssertions, unittest.TestCase):
    def test_each_part_has_its_flash_and_refuses_what_lies_past_its_end(self):
        for layout, (sectors, name) in LAYOUTS.items():
            size = sum(sectors)
            end = FLASH_BASE + size
            env = {"VANTREL_SIM_LAYOUT": layout}
            with self.subTest(layout):
                listed = run_dfu_util(self, f"{layout}-list", ["-l"], env=env)
                self.assertEqual(listed.rc, 0, listed.output())
                self.assertIn(f'alt=0, name="{name}", serial=', listed.stdout)

                # An image that ends exactly at the end of the flash.
                data = image(5000, size)
                run = run_dfu_util(self, f"{layout}-end", DEVICE_ARGS + ["-s", f"0x{end - 5000:08x}", "-D", "firmware.bin"],
                                   env=env, files={"firmware.bin": data})
                self.assertEqual(run.rc, 0, run.output())
                self.assertIn("File downloaded successfully", run.stdout)
                expected = bytearray(initial_flash(size))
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
                        run = run_dfu_util(self, f"{layout}-{what}", DEVICE_ARGS + ["-s", address, "-D", "firmware.bin"],
                                           env=env, files={"firmware.bin": data})
                        self.assertEqual(run.rc, rc, run.output())
                        self.assertNotIn("File downloaded successfully", run.stdout)
                        self.assertIn(message, run.stderr)
                        self.assertFlash(run.dump, initial_flash(size), run)


class Upload(unittest.TestCase):
    def test_upload_reads_the_flash(self):
        # The second case starts in the middle of a sector and ends with a
        # short block, which must still come from its own address.
        for address, size in [(FLASH_BASE, 5000), (0x08010100, 2 * TRANSFER_SIZE + 7)]:
            with self.subTest(f"0x{address:08x}+{size}"):
                run = run_dfu_util(self, f"{address:x}", DEVICE_ARGS + ["-s", f"0x{address:08x}:{size}", "-U", "out.bin"])
                self.assertEqual(run.rc, 0, run.output())
                offset = address - FLASH_BASE
                self.assertEqual((run.folder / "out.bin").read_bytes(), initial_flash()[offset:offset + size])


class Listing(unittest.TestCase):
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

class Libusb:
    """The Linux build of the simulated libusb, loaded into this process. Each
    libusb_init() plugs in a fresh device with the environment of that moment."""

    IN, OUT = 0xA1, 0x21  # class request to interface 0
    DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE, ABORT = 1, 2, 3, 4, 5, 6
    ERROR_NO_DEVICE, ERROR_PIPE = -4, -9

    def __init__(self, path):
        lib = ctypes.CDLL(str(path))
        vp = ctypes.c_void_p
        lib.libusb_init.argtypes = [ctypes.POINTER(vp)]
        lib.libusb_exit.argtypes = [vp]
        lib.libusb_get_device_list.argtypes = [vp, ctypes.POINTER(ctypes.POINTER(vp))]
        lib.libusb_get_device_list.restype = ctypes.c_ssize_t
        lib.libusb_free_device_list.argtypes = [ctypes.POINTER(vp), ctypes.c_int]
        lib.libusb_open.argtypes = [vp, ctypes.POINTER(vp)]
        lib.libusb_close.argtypes = [vp]
        lib.libusb_claim_interface.argtypes = [vp, ctypes.c_int]
        lib.libusb_set_interface_alt_setting.argtypes = [vp, ctypes.c_int, ctypes.c_int]
        lib.libusb_control_transfer.argtypes = [vp, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16,
                                                ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint]
        self.lib = lib
        self.ctx = None
        self.handle = None

    def plug_in(self):
        self.ctx = ctypes.c_void_p()
        assert self.lib.libusb_init(ctypes.byref(self.ctx)) == 0
        self.handle = ctypes.c_void_p()
        devices = self.list_devices()
        assert devices, "the simulated device is not listed"
        assert self.lib.libusb_open(devices[0], ctypes.byref(self.handle)) == 0
        assert self.lib.libusb_claim_interface(self.handle, 0) == 0

    def unplug(self):
        self.lib.libusb_close(self.handle)
        self.lib.libusb_exit(self.ctx)

    def list_devices(self):
        array = ctypes.POINTER(ctypes.c_void_p)()
        n = self.lib.libusb_get_device_list(self.ctx, ctypes.byref(array))
        assert n >= 0
        devices = [array[i] for i in range(n)]
        self.lib.libusb_free_device_list(array, 0)
        return devices

    def control(self, request_type, request, value, data=b"", length=None):
        length = len(data) if length is None else length
        buf = ctypes.create_string_buffer(bytes(data), max(length, 1))
        r = self.lib.libusb_control_transfer(self.handle, request_type, request, value, 0, buf, length, 1000)
        return r, buf.raw[:max(r, 0)]

    def dnload(self, block, data):
        return self.control(self.OUT, self.DNLOAD, block, data)[0]

    def upload(self, block, length):
        r, data = self.control(self.IN, self.UPLOAD, block, length=length)
        assert r >= 0, f"upload failed: {r}"
        return data

    def status(self):
        """(bStatus, bwPollTimeout, bState)"""
        r, d = self.control(self.IN, self.GETSTATUS, 0, length=6)
        assert r == 6, f"GETSTATUS returned {r}"
        return d[0], d[1] | d[2] << 8 | d[3] << 16, d[4]

    def command(self, code, address=None):
        """A DfuSe command; returns the final (bStatus, bState)."""
        payload = bytes([code]) + (address.to_bytes(4, "little") if address is not None else b"")
        assert self.dnload(0, payload) == len(payload)
        return self.finish()

    def finish(self):
        status, _, state = self.status()
        assert state == 4, f"expected dfuDNBUSY first, got state {state}"
        status, _, state = self.status()
        return status, state

    def write(self, block, data):
        assert self.dnload(block, data) == len(data)
        return self.finish()


OK, DNLOAD_IDLE, ERROR_STATE, IDLE = 0, 5, 10, 2
SET_ADDRESS, ERASE = 0x21, 0x41


class Protocol(unittest.TestCase):
    """Requests dfu-util does not make on its own."""

    @classmethod
    def setUpClass(cls):
        if Setup.windows:
            raise unittest.SkipTest("needs the Linux build of the simulated libusb")
        cls.usb = Libusb(Setup.library)

    def setUp(self):
        for k in [k for k in os.environ if k.startswith("VANTREL_SIM_")]:
            del os.environ[k]
        self.usb.plug_in()
        self.addCleanup(self.usb.unplug)

    def test_bad_addresses(self):
        usb = self.usb
        cases = [
            # (what, alternate setting, command, address, status)
            ("set address past the flash", 0, SET_ADDRESS, 0x08100000, 0x01),
            ("set address below the flash", 0, SET_ADDRESS, 0x07FFFFFF, 0x01),
            ("erase past the flash", 0, ERASE, 0x08100000, 0x01),
            ("erase option bytes", 1, ERASE, 0x1FFFC000, 0x01),
            ("set address in the option bytes", 1, SET_ADDRESS, 0x1FFFC000, OK),
        ]
        for what, alt, code, address, status in cases:
            with self.subTest(what):
                self.assertEqual(usb.lib.libusb_set_interface_alt_setting(usb.handle, 0, alt), 0)
                self.assertEqual(usb.command(code, address), (status, ERROR_STATE if status else DNLOAD_IDLE))
                usb.control(usb.OUT, usb.CLRSTATUS if status else usb.ABORT, 0)
                self.assertEqual(usb.status(), (OK, 0, IDLE))

    def test_block_reaching_past_the_flash_is_errADDRESS(self):
        usb = self.usb
        self.assertEqual(usb.command(ERASE, 0x080E0000), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.command(SET_ADDRESS, 0x080FFC00), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.write(2, b"\x55" * TRANSFER_SIZE), (0x08, ERROR_STATE))
        self.assertEqual(usb.control(usb.OUT, usb.CLRSTATUS, 0)[0], 0)
        self.assertEqual(usb.control(usb.IN, usb.GETSTATE, 0, length=1)[1], bytes([IDLE]))

    def test_blocks_are_placed_by_transfer_size(self):
        usb = self.usb
        self.assertEqual(usb.command(ERASE, FLASH_BASE), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.write(3, b"block three"), (OK, DNLOAD_IDLE))
        usb.control(usb.OUT, usb.ABORT, 0)
        self.assertEqual(usb.upload(3, 16), b"block three" + b"\xff" * 5)  # 0x08000800
        self.assertEqual(usb.upload(2, 16), b"\xff" * 16)  # 0x08000000

    def test_programming_a_cell_that_is_not_erased_is_errPROG(self):
        usb = self.usb
        self.assertEqual(usb.command(ERASE, FLASH_BASE), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE + 16), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.write(2, b"A" * 16), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.write(2, b"B" * 32), (0x06, ERROR_STATE))
        usb.control(usb.OUT, usb.CLRSTATUS, 0)
        # Written up to the first programmed byte, nothing from there on.
        self.assertEqual(usb.upload(2, 40), b"B" * 16 + b"A" * 16 + b"\xff" * 8)
        usb.control(usb.OUT, usb.ABORT, 0)
        # Unerased flash from the start: the pattern stays.
        self.assertEqual(usb.command(SET_ADDRESS, 0x08004000), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.write(2, b"C" * 8), (0x06, ERROR_STATE))

    def test_requests_in_the_wrong_state_are_stalled(self):
        usb = self.usb
        self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE), (OK, DNLOAD_IDLE))
        self.assertEqual(usb.control(usb.IN, usb.UPLOAD, 2, length=16)[0], usb.ERROR_PIPE)
        self.assertEqual(usb.status(), (0x0F, 0, ERROR_STATE))  # errSTALLEDPKT
        self.assertEqual(usb.dnload(2, b"x"), usb.ERROR_PIPE)
        usb.control(usb.OUT, usb.CLRSTATUS, 0)
        self.assertEqual(usb.status(), (OK, 0, IDLE))
        self.assertEqual(usb.dnload(0, b"\x99"), usb.ERROR_PIPE)  # no such command

    def test_string_descriptor_as_ascii(self):
        usb = self.usb
        f = usb.lib.libusb_get_string_descriptor_ascii
        f.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]
        for index, length, text in [(2, 64, b"STM32  BOOTLOADER"), (1, 6, b"STMic"), (4, 64, b"@Internal Flash  /")]:
            buf = ctypes.create_string_buffer(64)
            n = f(usb.handle, index, buf, length)
            self.assertEqual(buf.value[:len(text)], text)
            self.assertEqual(n, len(buf.value))

    def test_upload_block_0_lists_the_commands(self):
        self.assertEqual(self.usb.upload(0, 4), bytes([0x00, 0x21, 0x41, 0x92]))

    def test_leave_takes_the_device_off_the_bus(self):
        usb = self.usb
        self.assertEqual(usb.dnload(2, b""), 0)
        self.assertEqual(usb.status()[2], 7)  # dfuMANIFEST
        self.assertEqual(usb.control(usb.IN, usb.GETSTATE, 0, length=1)[0], usb.ERROR_NO_DEVICE)
        self.assertEqual(usb.list_devices(), [])

    def test_busy_operation_reports_its_time(self):
        usb = self.usb
        usb.unplug()
        os.environ["VANTREL_SIM_ERASE_MS"] = "30"
        usb.plug_in()
        self.assertEqual(usb.dnload(0, bytes([ERASE]) + FLASH_BASE.to_bytes(4, "little")), 5)
        self.assertEqual(usb.status(), (OK, 30, 4))
        # Asked again at once, the device answers when the erase is over.
        self.assertEqual(usb.status(), (OK, 0, DNLOAD_IDLE))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dfu-util", required=True, type=Path)
    parser.add_argument("--sim-dir", required=True, type=Path)
    parser.add_argument("--wine", help="Wine loader for dfu-util.exe (default /usr/lib/wine/wine64)")
    parser.add_argument("--work-dir", type=Path, help="folder for the runs (default: a temporary one)")
    args, rest = parser.parse_known_args()

    if not args.dfu_util.is_file():
        print(f"SKIP: no dfu-util at {args.dfu_util}")
        return SKIP
    Setup.dfu_util = args.dfu_util.resolve()
    Setup.windows = Setup.dfu_util.suffix.lower() == ".exe"
    library = args.sim_dir / ("libusb-1.0.dll" if Setup.windows else "libusb-1.0.so.0")
    if not library.is_file():
        print(f"no simulated libusb at {library}", file=sys.stderr)
        return 1
    Setup.library = library.resolve()
    if Setup.windows:
        Setup.wine = args.wine or "/usr/lib/wine/wine64"
        if not shutil.which(Setup.wine):
            print(f"SKIP: no Wine at {Setup.wine} to run {Setup.dfu_util}")
            return SKIP

    temporary = None
    if args.work_dir:
        Setup.work_dir = args.work_dir.resolve()
        Setup.work_dir.mkdir(parents=True, exist_ok=True)
    else:
        temporary = tempfile.TemporaryDirectory(prefix="sim-device-")
        Setup.work_dir = Path(temporary.name)
    try:
        if Setup.windows:
            start_wine_server()
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        if temporary:
            temporary.cleanup()
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
