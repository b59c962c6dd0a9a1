"""The configuration refuses build inputs that would make a broken updater,
with a message that names the file and the fault."""
import json
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import harness as h
from vantrel import texts

# The Linux tool and library that scripts/deps builds, named as the payloads.
LINUX_TOOL = texts.tool_name(windows=False)
LINUX_LIBRARY = texts.library_name(windows=False)
CHECK = h.SOURCE_DIR / "release" / "check_inputs.py"
DEMO = h.SOURCE_DIR / "release" / "make_demo_firmware.py"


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

    def check(self, system, firmware, tool, library, version="0.1.1", settings=None, release=False, icon=None):
        paths = []
        for name, data in ((h.FIRMWARE_NAME, firmware), ("tool", tool), ("library", library)):
            path = self.folder / name
            if data is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(data)
            paths.append(str(path))
        extra = [f"--setting={name}={value}" for name, value in (settings or {}).items()]
        if release:
            extra.append("--release")
        if icon is not None:
            (self.folder / "icon.ico").write_bytes(icon)
            extra.append(f"--icon={self.folder / 'icon.ico'}")
        result = subprocess.run([sys.executable, str(CHECK), "--system", system, "--version", version,
                                 "--firmware", paths[0], "--tool", paths[1], "--library", paths[2], *extra],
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
             [h.FIRMWARE_NAME, "DfuSe file prefix"]),
            ("DFU suffix", "Windows", vector_table_image() + dfu_suffix, pe_file(), pe_file(), "0.1.1",
             [h.FIRMWARE_NAME, "DFU suffix"]),
            ("stack pointer outside SRAM", "Windows", vector_table_image(stack_pointer=0x08004000), pe_file(),
             pe_file(), "0.1.1", [h.FIRMWARE_NAME, "stack pointer 0x08004000"]),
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

    def test_settings_and_release_faults_are_named(self):
        demo = self.folder / "demo.bin"
        subprocess.run([sys.executable, str(DEMO), str(demo)], check=True)
        good = {"VANTREL_SUPPORT_ADDRESS": "Support <help@vantrel.eu>",
                "VANTREL_DRIVER_TOOL_ADDRESS": "https://zadig.akeo.ie"}
        cases = [
            # name, settings over the good ones, release, demo image, words (None: no fault)
            ("a release with the maker's settings", {}, True, False, None),
            ("the demo image in a build that is no release", {}, False, True, None),
            ("the placeholder in a build that is no release", {"VANTREL_SUPPORT_ADDRESS": "support@vantrel.example"},
             False, False, None),
            ("the demo image", {}, True, True, ["VANTREL_FIRMWARE_FILE", "is the demo image"]),
            ("the placeholder support address", {"VANTREL_SUPPORT_ADDRESS": "support@vantrel.example"}, True, False,
             ["VANTREL_SUPPORT_ADDRESS 'support@vantrel.example'", "placeholder"]),
            ("an example domain", {"VANTREL_SUPPORT_ADDRESS": "Help <help@mail.EXAMPLE.com>"}, True, False,
             ["VANTREL_SUPPORT_ADDRESS", "mail.EXAMPLE.com is a domain reserved for examples"]),
            ("a .test domain", {"VANTREL_SUPPORT_ADDRESS": "help@vantrel.test"}, True, False,
             ["vantrel.test is a domain reserved"]),
            ("an example driver tool address", {"VANTREL_DRIVER_TOOL_ADDRESS": "https://zadig.example.org/get"},
             True, False, ["VANTREL_DRIVER_TOOL_ADDRESS", "zadig.example.org is a domain reserved"]),
            ("an empty support address", {"VANTREL_SUPPORT_ADDRESS": ""}, True, False,
             ["VANTREL_SUPPORT_ADDRESS: is empty"]),
            ("a blank driver tool address", {"VANTREL_DRIVER_TOOL_ADDRESS": "  "}, True, False,
             ["VANTREL_DRIVER_TOOL_ADDRESS: is empty"]),
            ("a line feed", {"VANTREL_SUPPORT_ADDRESS": "help@vantrel.eu\nX"}, False, False,
             ["VANTREL_SUPPORT_ADDRESS: holds a line feed at position 15"]),
            ("a tab", {"VANTREL_COMPANY_NAME": "Vantrel\tGmbH"}, False, False,
             ["VANTREL_COMPANY_NAME: holds a tab at position 7"]),
            ("a carriage return in a path", {"VANTREL_FIRMWARE_FILE": "/x/firmware\r.bin"}, False, False,
             ["VANTREL_FIRMWARE_FILE: holds a carriage return"]),
            ("another control character", {"VANTREL_DRIVER_TOOL_ADDRESS": "https://zadig.akeo.ie\x1b"}, False,
             False, ["VANTREL_DRIVER_TOOL_ADDRESS: holds the control character U+001B"]),
        ]
        firmware = vector_table_image()
        for name, settings, release, use_demo, words in cases:
            with self.subTest(name):
                status, message = self.check("Windows", demo.read_bytes() if use_demo else firmware, pe_file(),
                                             pe_file(), settings={**good, **settings}, release=release)
                if words is None:
                    self.assertEqual((status, message), (0, ""))
                    continue
                self.assertEqual(status, 1, message)
                self.assertEqual(len(message.splitlines()), 1, message)
                for word in words:
                    self.assertIn(word, message)

    def test_addresses_of_the_documentation_cannot_ship(self):
        # Whoever copies an example unedited gets a refusal, not a release
        # that sends owners to someone else's mail box.
        documents = [*h.SOURCE_DIR.glob("*.md"), *(h.SOURCE_DIR / "docs").rglob("*.md"),
                     h.SOURCE_DIR / "CMakeUserPresets.json.example"]
        addresses = {address for path in documents if path.is_file()
                     for address in re.findall(r"[\w.+-]+@[\w-]+(?:\.[\w-]+)+", path.read_text(encoding="utf-8"))}
        self.assertIn("support@vantrel.example", addresses)
        for address in sorted(addresses):
            with self.subTest(address):
                status, message = self.check("Windows", vector_table_image(), pe_file(), pe_file(), release=True,
                                             settings={"VANTREL_SUPPORT_ADDRESS": address,
                                                       "VANTREL_DRIVER_TOOL_ADDRESS": "https://zadig.akeo.ie"})
                self.assertEqual(status, 1, message)
                self.assertIn(f"VANTREL_SUPPORT_ADDRESS {address!r}", message)

    def test_icon_must_be_a_valid_ico_file(self):
        def icon(count=1, size=40 + 4, offset=None, image=None):
            offset = 6 + 16 * count if offset is None else offset
            head = struct.pack("<HHH", 0, 1, count)
            entries = b"".join(struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, size, offset) for _ in range(count))
            return head + entries + (image if image is not None else struct.pack("<I", 40) + bytes(size - 4))
        png = b"\x89PNG\r\n\x1a\n" + bytes(24)
        cases = [
            ("a bitmap icon", "Windows", icon(), None),
            ("a PNG icon", "Windows", icon(size=len(png), image=png), None),
            ("a cursor file", "Windows", struct.pack("<HHH", 0, 2, 1) + icon()[6:], "is not an .ico file"),
            ("a PNG picture", "Windows", png, "is not an .ico file"),
            ("an image past the end", "Windows", icon(size=4000, image=struct.pack("<I", 40) + bytes(40)),
             "lies outside the file"),
            ("a directory past the end", "Windows", icon(count=9)[:60], "runs past the end"),
            ("neither PNG nor bitmap", "Windows", icon(image=bytes(44)), "neither PNG nor a bitmap"),
            ("an icon for Linux", "Linux", icon(), "applies to the Windows updater only"),
        ]
        for name, system, data, words in cases:
            with self.subTest(name):
                binary = pe_file() if system == "Windows" else elf_file()
                status, message = self.check(system, vector_table_image(), binary, binary, icon=data)
                if words is None:
                    self.assertEqual((status, message), (0, ""))
                else:
                    self.assertEqual(status, 1, message)
                    self.assertIn("VANTREL_ICON_FILE", message)
                    self.assertIn(words, message)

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


class Configurations(unittest.TestCase):
    """Whole configurations (Linux, tests off): the release guards stop them
    with messages naming the setting and the fault, and input paths with ';',
    spaces and quotes work."""

    def setUp(self):
        for program in ("cmake", "ninja"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        if not (h.DEPS_DIR / "linux" / LINUX_TOOL).is_file():
            self.skipTest("no tool of scripts/deps")
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-configurations-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A maker's image: the demo's vector table and code without its label.
        self.image = self.folder / "maker's; \"image\" folder" / "firmware 1.4.bin"
        self.image.parent.mkdir()
        subprocess.run([sys.executable, str(DEMO), str(self.image)], check=True)
        data = self.image.read_bytes()
        self.image.write_bytes(data.replace(b"VANTREL DEMO FIRMWARE IMAGE", b"A MAKER'S FIRMWARE IMAGE!!"))

    def tool_copy(self):
        copy = self.folder / LINUX_TOOL
        shutil.copy2(h.DEPS_DIR / "linux" / LINUX_TOOL, copy)
        return copy

    def configure(self, preset, *options):
        build = self.folder / f"build-{len(list(self.folder.iterdir()))}"
        result = subprocess.run(["cmake", "--preset", preset, "-B", str(build), *options], cwd=h.SOURCE_DIR,
                                capture_output=True, text=True, timeout=300)
        return result, " ".join((result.stdout + result.stderr).split()), build

    def test_refused_configurations(self):
        maker = [f"-DVANTREL_FIRMWARE_FILE={self.image}", "-DVANTREL_SUPPORT_ADDRESS=help@vantrel.eu"]
        example = json.loads((h.SOURCE_DIR / "CMakeUserPresets.json.example").read_text(encoding="utf-8"))
        example_settings = example["configurePresets"][0]["cacheVariables"]
        cases = [
            ("the settings of CMakeUserPresets.json.example, unedited", "windows-release",
             [f"-DVANTREL_FIRMWARE_FILE={self.image}", *(f"-D{name}={example_settings[name]}" for name in (
                 "VANTREL_SUPPORT_ADDRESS", "VANTREL_COMPANY_NAME", "VANTREL_QUALIFY_LAYOUT"))],
             [f"VANTREL_SUPPORT_ADDRESS '{example_settings['VANTREL_SUPPORT_ADDRESS']}'",
              "is a domain reserved for examples"]),
            # what, preset, options, words of the message
            ("the release preset as it comes", "linux-release", [],
             ["is the demo image", "VANTREL_SUPPORT_ADDRESS 'support@vantrel.example': is the placeholder"]),
            ("an empty support address", "linux-release", [*maker, "-DVANTREL_SUPPORT_ADDRESS="],
             ["VANTREL_SUPPORT_ADDRESS: is empty"]),
            ("an empty driver tool address", "linux-release", [*maker, "-DVANTREL_DRIVER_TOOL_ADDRESS="],
             ["VANTREL_DRIVER_TOOL_ADDRESS: is empty"]),
            ("an example domain", "linux-release", [*maker, "-DVANTREL_SUPPORT_ADDRESS=help@example.net"],
             ["example.net is a domain reserved for examples"]),
            ("a tool of the maker's without its notices and sources", "linux-release",
             [*maker, f"-DVANTREL_FLASH_TOOL_FILE={self.tool_copy()}"],
             ["VANTREL_FLASH_TOOL_NOTICES: a release carrying", "name its notices file in VANTREL_FLASH_TOOL_NOTICES "
              "and its source archive in VANTREL_FLASH_TOOL_SOURCES"]),
            ("an unknown part for the qualification", "linux-release", [*maker, "-DVANTREL_QUALIFY_LAYOUT=f103"],
             ["VANTREL_QUALIFY_LAYOUT 'f103' is no known part"]),
            ("a line break in any build", "linux", ["-DVANTREL_SUPPORT_ADDRESS=help@vantrel.eu\nCc: x"],
             ["VANTREL_SUPPORT_ADDRESS: holds a line feed"]),
            ("a tab in the company name", "linux", ["-DVANTREL_COMPANY_NAME=Vantrel\tGmbH"],
             ["VANTREL_COMPANY_NAME: holds a tab"]),
            # A fresh clone: the tool and library are not built yet.
            ("no files of scripts/deps", "linux", [f"-DVANTREL_DEPS_DIR={self.folder / 'no-deps'}"],
             ["dfu-util is missing: run scripts/deps first", "or ./test, which runs it"]),
        ]
        for what, preset, options, words in cases:
            with self.subTest(what):
                result, output, _ = self.configure(preset, "-DVANTREL_BUILD_TESTS=OFF", *options)
                self.assertNotEqual(result.returncode, 0, output)
                for word in words:
                    self.assertIn(word, output)

    def test_accepted_release_configurations_and_their_warnings(self):
        maker = [f"-DVANTREL_FIRMWARE_FILE={self.image}", "-DVANTREL_SUPPORT_ADDRESS=help@vantrel.eu"]
        unsigned = "This Windows release is not signed"
        cases = [
            # what, preset, options, words of the output, words it must not have
            ("the F407, the F405's twin", "linux-release", [*maker, "-DVANTREL_QUALIFY_LAYOUT=f407"], [],
             ["no known part", unsigned]),
            ("the F43x, the F42x's twin", "linux-release", [*maker, "-DVANTREL_QUALIFY_LAYOUT=f43x"], [],
             ["no known part"]),
            ("a Windows release without signing settings", "windows-release", maker,
             ["CMake Warning", f"{unsigned} (VANTREL_SIGNING_CERTIFICATE and VANTREL_SIGNING_KEY are empty)"], []),
            ("a Windows build that is no release", "windows", [], [], [unsigned]),
        ]
        for what, preset, options, words, absent in cases:
            with self.subTest(what):
                result, output, _ = self.configure(preset, "-DVANTREL_BUILD_TESTS=OFF", *options)
                self.assertEqual(result.returncode, 0, output)
                for word in words:
                    self.assertIn(word, output)
                for word in absent:
                    self.assertNotIn(word, output)

    def test_a_folder_of_another_preset_is_refused(self):
        # Taken over, the Windows folder would build .exe files under the
        # Linux preset's name and pass their Wine tests for the Linux ones.
        result, output, build = self.configure("windows", "-DVANTREL_BUILD_TESTS=OFF")
        self.assertEqual(result.returncode, 0, output)
        result = subprocess.run(["cmake", "--preset", "linux", "-B", str(build), "-DVANTREL_BUILD_TESTS=OFF"],
                                cwd=h.SOURCE_DIR, capture_output=True, text=True, timeout=300)
        output = " ".join((result.stdout + result.stderr).split())
        self.assertNotEqual(result.returncode, 0, output)
        self.assertIn(f"The build folder {build} was configured with the preset 'windows', so it cannot be "
                      "configured with the preset 'linux'", output)
        again = subprocess.run(["cmake", "--preset", "windows", "-B", str(build)], cwd=h.SOURCE_DIR,
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)

    def test_input_paths_with_semicolons_spaces_and_quotes_work(self):
        tool_folder = self.folder / "tools; \"dfu\" 'util'"
        tool_folder.mkdir()
        for name in (LINUX_TOOL, LINUX_LIBRARY):
            shutil.copy2(h.DEPS_DIR / "linux" / name, tool_folder / name)
        notices = {}
        for setting in ("FLASH_TOOL_NOTICES", "FLASH_TOOL_SOURCES", "USB_LIBRARY_NOTICES", "USB_LIBRARY_SOURCES"):
            notices[setting] = tool_folder / f"{setting.lower()}; \"mine\".txt"
            notices[setting].write_text(f"the maker's {setting}\n")
        result, output, build = self.configure(
            "linux-release", f"-DVANTREL_FIRMWARE_FILE={self.image}", "-DVANTREL_SUPPORT_ADDRESS=help@vantrel.eu",
            f"-DVANTREL_FLASH_TOOL_FILE={tool_folder / LINUX_TOOL}",
            f"-DVANTREL_USB_LIBRARY_FILE={tool_folder / LINUX_LIBRARY}",
            *[f"-DVANTREL_{setting}={path}" for setting, path in notices.items()])
        self.assertEqual(result.returncode, 0, output)
        built = subprocess.run(["cmake", "--build", str(build), "--target", "vantrel-updater"], capture_output=True,
                               text=True, timeout=600)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr)
        updater = (build / "vantrel-updater").read_bytes()
        for path in (self.image, tool_folder / LINUX_TOOL, tool_folder / LINUX_LIBRARY):
            with self.subTest(path.name):
                self.assertIn(path.read_bytes(), updater)
        manifest = (build / "vantrel-updater.release.txt").read_text()
        self.assertIn("firmware image: firmware 1.4.bin", manifest)
        # The twin ran with these paths too.
        self.assertIn("qualification: passed", manifest)
        release = build / "release"
        self.assertIn("the maker's FLASH_TOOL_NOTICES", (release / "THIRD-PARTY-NOTICES.txt").read_text())
        self.assertEqual((release / "sources" / notices["USB_LIBRARY_SOURCES"].name).read_text(),
                         "the maker's USB_LIBRARY_SOURCES\n")


if __name__ == "__main__":
    unittest.main()
