"""The simulated STM32 bootloader of tests/sim_device through its libusb-1.0
interface, loaded into this process (the Linux build): the requests dfu-util
does not make on its own, and the part's model (vantrel.simulated) held
against what the simulator does.
"""
import ctypes
import os
import pathlib
import tempfile
import unittest

import harness as h
from vantrel import simulated as sim

# The CTest labels of every case here (harness.labels).
LABELS = ("sim",)

LIBRARY = pathlib.Path(os.environ.get("VANTREL_SIM_LIBRARY", ""))
FLASH_BASE = sim.FLASH_BASE
TRANSFER_SIZE = sim.TRANSFER_SIZE


class Libusb:
    """The Linux build of the simulated libusb, loaded into this process. Each
    libusb_init() plugs in a fresh device with the environment of that moment."""

    IN, OUT = 0xA1, 0x21  # class request to interface 0
    DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE, ABORT = 1, 2, 3, 4, 5, 6
    ERROR_NO_DEVICE, ERROR_TIMEOUT, ERROR_PIPE = -4, -7, -9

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

    def control(self, request_type, request, value, data=b"", length=None, timeout=1000):
        length = len(data) if length is None else length
        buf = ctypes.create_string_buffer(bytes(data), max(length, 1))
        r = self.lib.libusb_control_transfer(self.handle, request_type, request, value, 0, buf, length, timeout)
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


class LibraryCase(unittest.TestCase):
    """A fresh device plugged in for each case, with no settings."""

    @classmethod
    def setUpClass(cls):
        if h.WINDOWS:
            raise unittest.SkipTest("needs the Linux build of the simulated libusb, loaded into this process")
        cls.usb = Libusb(LIBRARY)

    def setUp(self):
        for k in [k for k in os.environ if k.startswith(sim.SETTINGS_PREFIX)]:
            del os.environ[k]
        self.usb.plug_in()
        self.addCleanup(self.usb.unplug)

    def replug(self, env):
        """A fresh device with these settings alone."""
        self.usb.unplug()
        self.replug_unplugged(env)

    def replug_unplugged(self, env):
        for k in [k for k in os.environ if k.startswith(sim.SETTINGS_PREFIX)]:
            del os.environ[k]
        os.environ.update(env)
        self.usb.plug_in()


class Protocol(LibraryCase):
    """Requests dfu-util does not make on its own."""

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

    def test_programming_a_cell_that_is_not_erased(self):
        cases = [
            # (VANTREL_SIM_PROGRAM_RULE, status of the second write, the 40 bytes from 0x08000000 after it)
            # F4: bits only go from 1 to 0, and nothing tells.
            (None, OK, bytes(a & b for a, b in zip(b"B" * 32, b"\xff" * 16 + b"A" * 16)) + b"\xff" * 8),
            ("f4", OK, bytes(a & b for a, b in zip(b"B" * 32, b"\xff" * 16 + b"A" * 16)) + b"\xff" * 8),
            # Written up to the first programmed byte, nothing from there on.
            ("errPROG", 0x06, b"B" * 16 + b"A" * 16 + b"\xff" * 8),
        ]
        for rule, status, flash in cases:
            with self.subTest(rule):
                self.replug({"VANTREL_SIM_PROGRAM_RULE": rule} if rule else {})
                usb = self.usb
                self.assertEqual(usb.command(ERASE, FLASH_BASE), (OK, DNLOAD_IDLE))
                self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE + 16), (OK, DNLOAD_IDLE))
                self.assertEqual(usb.write(2, b"A" * 16), (OK, DNLOAD_IDLE))
                self.assertEqual(usb.command(SET_ADDRESS, FLASH_BASE), (OK, DNLOAD_IDLE))
                self.assertEqual(usb.write(2, b"B" * 32), (status, ERROR_STATE if status else DNLOAD_IDLE))
                usb.control(usb.OUT, usb.CLRSTATUS if status else usb.ABORT, 0)
                self.assertEqual(usb.upload(2, 40), flash)
                usb.control(usb.OUT, usb.ABORT, 0)
                # Unerased flash from the start: the pattern.
                pattern = sim.initial_flash()[0x4000:0x4008]
                self.assertEqual(usb.command(SET_ADDRESS, 0x08004000), (OK, DNLOAD_IDLE))
                self.assertEqual(usb.write(2, b"\x0f" * 8), (status, ERROR_STATE if status else DNLOAD_IDLE))
                usb.control(usb.OUT, usb.CLRSTATUS if status else usb.ABORT, 0)
                self.assertEqual(usb.upload(2, 8), pattern if status else bytes(b & 0x0F for b in pattern))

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
        self.replug({"VANTREL_SIM_ERASE_MS": "30"})
        self.assertEqual(usb.dnload(0, bytes([ERASE]) + FLASH_BASE.to_bytes(4, "little")), 5)
        self.assertEqual(usb.status(), (OK, 30, 4))
        # Asked again at once, the device answers when the erase is over.
        self.assertEqual(usb.status(), (OK, 0, DNLOAD_IDLE))

    def test_request_held_past_the_callers_time_out_is_lost(self):
        usb = self.usb
        self.replug({"VANTREL_SIM_ERASE_MS": "400", "VANTREL_SIM_POLL_MS": "7"})
        self.assertEqual(usb.dnload(0, bytes([ERASE]) + FLASH_BASE.to_bytes(4, "little")), 5)
        self.assertEqual(usb.status(), (OK, 7, 4))
        self.assertEqual(usb.control(usb.IN, usb.GETSTATUS, 0, length=6, timeout=50)[0], usb.ERROR_TIMEOUT)
        # Still erasing: the next request is held until the erase is over.
        self.assertEqual(usb.control(usb.IN, usb.GETSTATE, 0, length=1, timeout=0)[1], bytes([DNLOAD_IDLE]))

    def test_read_protected_part_stalls_uploads_with_errVENDOR(self):
        usb = self.usb
        self.replug({"VANTREL_SIM_READ_PROTECTED": "1"})
        self.assertEqual(usb.status(), (0x0B, 0, ERROR_STATE))
        usb.control(usb.OUT, usb.CLRSTATUS, 0)
        self.assertEqual(usb.control(usb.IN, usb.UPLOAD, 2, length=16)[0], usb.ERROR_PIPE)
        self.assertEqual(usb.status(), (0x0B, 0, ERROR_STATE))


class PartModel(LibraryCase):
    """The model of the part that the tests and the qualification judge by
    (vantrel.simulated) against the simulator itself, for each layout: the
    interface string, the size, the flash at plug-in, the sector starts of
    the erase log, and the dump after erases and writes."""

    INTERFACE_STRING_INDEX = 4  # iInterface of alternate setting 0

    def interface_string(self):
        f = self.usb.lib.libusb_get_string_descriptor_ascii
        f.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]
        buf = ctypes.create_string_buffer(256)
        self.assertGreater(f(self.usb.handle, self.INTERFACE_STRING_INDEX, buf, 256), 0)
        return buf.value.decode()

    def test_each_layout_as_the_simulator_has_it(self):
        usb = self.usb
        for name, part in sim.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="vantrel-sim-model-") as folder:
                records = sim.Records(folder)
                self.replug({"VANTREL_SIM_LAYOUT": name, **records.environment})
                self.assertEqual(self.interface_string(), part.interface_string)
                # Every other sector erased, and the last one; a block written
                # at the start and one that ends exactly at the end.
                last = len(part.sectors) - 1
                erased = sorted(set(range(0, last, 2)) | {last})
                for i in erased:
                    self.assertEqual(usb.command(ERASE, FLASH_BASE + part.offsets[i]), (OK, DNLOAD_IDLE))
                writes = [(FLASH_BASE, b"first block"),
                          (FLASH_BASE + part.size - TRANSFER_SIZE, bytes(range(256)) * (TRANSFER_SIZE // 256))]
                for address, data in writes:
                    self.assertEqual(usb.command(SET_ADDRESS, address), (OK, DNLOAD_IDLE))
                    self.assertEqual(usb.write(2, data), (OK, DNLOAD_IDLE))
                # The model's end is the part's: an erase there is refused (errTARGET).
                self.assertEqual(usb.command(ERASE, FLASH_BASE + part.size), (0x01, ERROR_STATE))
                usb.control(usb.OUT, usb.CLRSTATUS, 0)
                self.assertRecords(records, sim.flash(part, erased, writes), sim.erase_lines(part, erased))
                # Nothing erased or written: the flash at plug-in.
                self.replug({"VANTREL_SIM_LAYOUT": name, **records.environment})
                self.assertRecords(records, sim.initial_flash(part.size), [])

    def assertRecords(self, records, flash, erase_lines):
        """Unplugs the device and compares what it left; then a device
        without settings is plugged in, which writes no records."""
        self.usb.unplug()
        dump, erased = records.flash(), records.erased()
        self.replug_unplugged({})
        self.assertEqual(erased, erase_lines)
        self.assertIsNotNone(dump, "no flash dump")
        self.assertEqual(len(dump), len(flash))
        if dump != flash:
            at = next(i for i in range(len(flash)) if dump[i] != flash[i])
            self.fail(f"the dump differs first at 0x{FLASH_BASE + at:08X}: 0x{dump[at]:02X}, "
                      f"the model says 0x{flash[at]:02X}")
