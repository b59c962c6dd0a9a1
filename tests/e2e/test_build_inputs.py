"""The configuration refuses build inputs that would make a broken updater,
with a message that names the file and the fault."""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import harness as h

CHECK = h.SOURCE_DIR / "cmake" / "check_inputs.py"
DEMO = h.SOURCE_DIR / "cmake" / "make_demo_firmware.py"


def vector_table_image(stack_pointer=0x20006000, reset=0x080001D9, size=4096):
    image = bytearray(size)
    struct.pack_into("<II", image, 0, stack_pointer, reset)
    return bytes(image)


def pe_file(machine=0x8664, magic=0x20B):
    head = bytearray(512)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x84, machine)
    struct.pack_into("<H", head, 0x98, magic)
    return bytes(head)


def elf_file(machine=62, elf_class=2):
    head = bytearray(64)
    head[:4] = b"\x7fELF"
    head[4] = elf_class
    head[5] = 1
    struct.pack_into("<H", head, 18, machine)
    return bytes(head)


class InputChecks(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-inputs-"))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def check(self, system, firmware, tool, library, version="0.1.1"):
        paths = []
        for name, data in (("firmware.bin", firmware), ("tool", tool), ("library", library)):
            path = self.folder / name
            if data is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(data)
            paths.append(str(path))
        result = subprocess.run([sys.executable, str(CHECK), "--system", system, "--version", version,
                                 "--firmware", paths[0], "--tool", paths[1], "--library", paths[2]],
                                capture_output=True, text=True)
        return result.returncode, result.stdout

    def test_good_inputs_pass_for_both_systems(self):
        self.assertEqual(self.check("Windows", vector_table_image(), pe_file(), pe_file()), (0, ""))
        self.assertEqual(self.check("Linux", vector_table_image(), elf_file(), elf_file()), (0, ""))

    def test_the_demo_image_passes(self):
        demo = self.folder / "demo.bin"
        subprocess.run([sys.executable, str(DEMO), str(demo)], check=True)
        self.assertEqual(self.check("Windows", demo.read_bytes(), pe_file(), pe_file()), (0, ""))
        self.assertIn(b"DEMO FIRMWARE IMAGE", demo.read_bytes())

    def test_faults_are_named(self):
        dfu_suffix = b"\x00\x22\x11\xdf\x83\x04\x1a\x01UFD\x10" + b"\0\0\0\0"
        cases = [
            # name, system, firmware, tool, library, version, words the message must hold
            ("missing firmware", "Windows", None, pe_file(), pe_file(), "0.1.1", ["VANTREL_FIRMWARE_FILE", "does not exist"]),
            ("missing tool", "Windows", vector_table_image(), None, pe_file(), "0.1.1", ["VANTREL_FLASH_TOOL_FILE"]),
            ("missing library", "Linux", vector_table_image(), elf_file(), None, "0.1.1", ["VANTREL_USB_LIBRARY_FILE"]),
            ("DfuSe file prefix", "Windows", b"DfuSe\x01" + vector_table_image()[6:], pe_file(), pe_file(), "0.1.1",
             ["firmware.bin", "DfuSe file prefix"]),
            ("DFU suffix", "Windows", vector_table_image() + dfu_suffix, pe_file(), pe_file(), "0.1.1",
             ["firmware.bin", "DFU suffix"]),
            ("stack pointer outside SRAM", "Windows", vector_table_image(stack_pointer=0x08004000), pe_file(),
             pe_file(), "0.1.1", ["firmware.bin", "stack pointer 0x08004000"]),
            ("unaligned stack pointer", "Windows", vector_table_image(stack_pointer=0x20006002), pe_file(), pe_file(),
             "0.1.1", ["stack pointer 0x20006002"]),
            ("even reset vector", "Windows", vector_table_image(reset=0x080001D8), pe_file(), pe_file(), "0.1.1",
             ["reset vector 0x080001D8"]),
            ("reset vector beyond the image", "Windows", vector_table_image(reset=0x08100001), pe_file(), pe_file(),
             "0.1.1", ["reset vector 0x08100001"]),
            ("too short for a vector table", "Windows", b"\0\0\0", pe_file(), pe_file(), "0.1.1", ["too short"]),
            ("32-bit tool", "Windows", vector_table_image(), pe_file(machine=0x14C, magic=0x10B), pe_file(), "0.1.1",
             ["flashing tool", "PE32+ x86-64"]),
            ("library not a PE file", "Windows", vector_table_image(), pe_file(), elf_file(), "0.1.1",
             ["USB library", "no MZ header"]),
            ("Linux tool for another machine", "Linux", vector_table_image(), elf_file(machine=183), elf_file(),
             "0.1.1", ["flashing tool", "x86-64 ELF"]),
            ("version with a line feed", "Windows", vector_table_image(), pe_file(), pe_file(), "0.1\n1",
             ["VANTREL_FIRMWARE_VERSION", "printable ASCII"]),
            ("version beyond ASCII", "Windows", vector_table_image(), pe_file(), pe_file(), "0.1.1\u00e9",
             ["VANTREL_FIRMWARE_VERSION"]),
            ("empty version", "Windows", vector_table_image(), pe_file(), pe_file(), "", ["VANTREL_FIRMWARE_VERSION"]),
        ]
        for name, system, firmware, tool, library, version, words in cases:
            with self.subTest(name):
                status, message = self.check(system, firmware, tool, library, version)
                self.assertEqual(status, 1, message)
                for word in words:
                    self.assertIn(word, message)

    def test_configuration_stops_with_the_message(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            self.skipTest("cmake is not installed")
        bad = self.folder / "prefixed.bin"
        bad.write_bytes(b"DfuSe\x01" + vector_table_image()[6:])
        build = self.folder / "build"
        result = subprocess.run([cmake, "-S", str(h.SOURCE_DIR), "-B", str(build), "-G", "Ninja",
                                 "-DVANTREL_BUILD_TESTS=OFF", f"-DVANTREL_FIRMWARE_FILE={bad}"],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        message = " ".join(result.stderr.split())  # CMake wraps long lines
        self.assertIn("The updater's build inputs are not usable", message)
        self.assertIn(f"firmware image {bad}: starts with a DfuSe file prefix", message)


if __name__ == "__main__":
    unittest.main()
