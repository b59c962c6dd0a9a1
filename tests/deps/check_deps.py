#!/usr/bin/env python3
"""Checks the flashing tool and USB library that scripts/deps builds.

    PYTHONPATH=pylib:tests/e2e python3 tests/deps/check_deps.py build/deps

The Windows files must be PE32+ x86-64 and need no DLL but each other and
Windows' own; the Linux tool must load the library from its own folder; both
tools must print their banner on standard output and, with no device there,
say so on standard error and exit with 74 (EX_IOERR).
"""

import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness as h
from vantrel import texts, wine

DEPS = os.environ.get("VANTREL_DEPS_DIR")  # or from the command line

MINGW_OBJDUMP = "x86_64-w64-mingw32-objdump"

# DLLs every Windows x86-64 has; anything else would have to be shipped.
WINDOWS_SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "setupapi.dll",
    "ole32.dll", "shell32.dll", "ws2_32.dll", "ntdll.dll", "cfgmgr32.dll",
    "ucrtbase.dll",
}

DFU_ARGS = texts.TOOL_ARGUMENTS
NO_DEVICE = "No DFU capable USB device available"
EX_IOERR = 74


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def need_tool(testcase, tool):
    if shutil.which(tool) is None and not os.path.exists(tool):
        testcase.skipTest(f"{tool} is not installed")


def deps_file(*parts):
    return os.path.join(DEPS, *parts)


def versions():
    with open(deps_file("versions.txt")) as f:
        return dict(line.split(None, 1) for line in f.read().split("\n") if line)


def pe_imports(path):
    out = run([MINGW_OBJDUMP, "-p", path], check=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name:\s*(\S+)", out, re.M)]


def elf_dynamic(path):
    """Tag -> list of values from readelf -d, e.g. {'NEEDED': ['libc.so.6']}."""
    out = run(["readelf", "-d", path], check=True).stdout
    tags = {}
    for m in re.finditer(r"\((\w+)\)\s+[^\[\n]*\[([^\]]*)\]", out):
        tags.setdefault(m.group(1), []).append(m.group(2))
    return tags


def dfu_device_attached():
    """True if a device with the id the run uses is on this machine's USB:
    the tools would then really write to it, so those cases are skipped."""
    root = "/sys/bus/usb/devices"
    if not os.path.isdir(root):
        return False
    for dev in os.listdir(root):
        try:
            with open(os.path.join(root, dev, "idVendor")) as v, \
                    open(os.path.join(root, dev, "idProduct")) as p:
                if (v.read().strip(), p.read().strip()) == ("0483", "df11"):
                    return True
        except OSError:
            continue
    return False


class VersionsFile(unittest.TestCase):
    def test_names_both_upstream_versions(self):
        v = versions()
        self.assertEqual(sorted(v), ["dfu-util", "libusb"])
        for name, version in v.items():
            with self.subTest(name=name):
                # Upstream form: no Debian epoch ("2:") or revision ("-1").
                self.assertRegex(version, r"^[0-9][0-9A-Za-z.+~]*$")


PINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "deps.pins")
DEPS_SCRIPT = os.path.join(os.path.dirname(PINS), "deps")


def pins():
    """{package: (Debian version, SHA-256 of the .dsc)} from scripts/deps.pins."""
    with open(PINS) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {package: (version, sha) for package, version, sha in rows}


class Pins(unittest.TestCase):
    def test_the_built_versions_are_the_pinned_ones(self):
        upstream = {name: version.split(":")[-1].rsplit("-", 1)[0] for name, (version, _) in pins().items()}
        self.assertEqual(versions(), {"dfu-util": upstream["dfu-util"], "libusb": upstream["libusb-1.0"]})
        for name, (version, sha) in pins().items():
            with self.subTest(name):
                dsc = deps_file("src", f"{name}_{version.split(':')[-1]}.dsc")
                with open(dsc, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha)

    def test_a_pin_the_archive_does_not_serve_stops_the_build(self):
        if not os.path.isdir(os.path.join(DEPS, "..", "apt", "state", "lists")):
            self.skipTest("scripts/deps has not set up its apt folder here")
        good = pins()
        version, sha = good["dfu-util"]
        cases = [
            # what, the dfu-util line of the pins, words of the message
            ("a version the archive does not have", f"dfu-util 0.10-99 {sha}",
             ["no source package dfu-util 0.10-99", "pinned in", "changes only in a commit"]),
            ("another .dsc", f"dfu-util {version} {'0' * 64}",
             [f"has SHA-256 {sha}, not {'0' * 64}", "pinned in"]),
        ]
        with tempfile.TemporaryDirectory() as d:
            for what, line, words in cases:
                with self.subTest(what):
                    path = os.path.join(d, "pins")
                    with open(path, "w") as f:
                        f.write(f"{line}\nlibusb-1.0 {' '.join(good['libusb-1.0'])}\n")
                    before = os.stat(deps_file("stamp")).st_mtime_ns
                    r = run([DEPS_SCRIPT], env={**os.environ, "VANTREL_DEPS_PINS": path,
                                                "VANTREL_BUILD_DIR": os.path.dirname(os.path.abspath(DEPS))},
                            timeout=600)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    for word in words:
                        self.assertIn(word, r.stderr)
                    self.assertIn(path, r.stderr)
                    # What was built from the good pins stays as it was.
                    self.assertEqual(os.stat(deps_file("stamp")).st_mtime_ns, before)


BUILT_FILES = [f"windows/{texts.tool_name(True)}", f"windows/{texts.library_name(True)}",
               f"linux/{texts.tool_name(False)}", f"linux/{texts.library_name(False)}",
               "versions.txt", "recipe/BUILDING.txt", "recipe/deps", "recipe/deps.pins"]


# mingw-w64's ld orders a PE's import table by the paths of the import
# libraries: a build folder's own sorts before the toolchain's under /tmp and
# after it under /var/tmp.
TOOLCHAIN_LIBRARIES = "/usr/x86_64-w64-mingw32/lib"
SIDES = ("/tmp", "/var/tmp")


def built_by_this_script(deps):
    """Whether `deps` holds what this checkout's scripts/deps and pins make."""
    with open(DEPS_SCRIPT, "rb") as script, open(PINS, "rb") as pinned:
        recipe = hashlib.sha256(script.read() + pinned.read()).hexdigest()
    try:
        with open(os.path.join(deps, "stamp")) as f:
            return f"recipe {recipe}" in f.read().splitlines()
    except FileNotFoundError:
        return False


@h.labels("slow")
class Reproducible(unittest.TestCase):
    """scripts/deps run into build folders of other names and depths, on
    either side of the toolchain's library folder, gives the same files byte
    for byte: no link time, no folder name and no order taken from where the
    folder lies. The build/deps that ./test has just built stands for its own
    side; a folder is built for each side it leaves."""

    def test_folders_on_either_side_of_the_toolchain_give_the_same_files(self):
        apt = os.path.join(os.path.dirname(os.path.abspath(DEPS)), "apt")
        if not os.path.isdir(os.path.join(apt, "state", "lists")):
            self.skipTest("scripts/deps has not set up its apt folder here")
        folders = []
        if built_by_this_script(DEPS):
            folders.append(os.path.dirname(os.path.abspath(DEPS)))
        sides = [side for side in SIDES
                 if not folders or (side < TOOLCHAIN_LIBRARIES) != (folders[0] < TOOLCHAIN_LIBRARIES)]
        with contextlib.ExitStack() as stack:
            for number, side in enumerate(sides):
                parent = stack.enter_context(h.temporary_tree("deps-repro-", side))
                folder = os.path.join(parent, *(["a"] if number else ["a-much-longer-folder-name", "second", "b"]))
                os.makedirs(folder)
                # The package lists as they are, so that no fetch is needed.
                shutil.copytree(apt, os.path.join(folder, "apt"), symlinks=True)
                r = run([DEPS_SCRIPT], env={**os.environ, "VANTREL_BUILD_DIR": folder, "VANTREL_DEPS_JOBS": "4"},
                        timeout=900)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                folders.append(folder)
            self.assertEqual(sorted(folder < TOOLCHAIN_LIBRARIES for folder in folders), [False, True], folders)
            for name in BUILT_FILES:
                with self.subTest(name):
                    first, second = (os.path.join(folder, "deps", name) for folder in folders)
                    with open(first, "rb") as f, open(second, "rb") as g:
                        a, b = f.read(), g.read()
                    self.assertTrue(a == b, f"{name} differs (sizes {len(a)} and {len(b)}, built in {folders})")
                    for folder in folders:
                        self.assertNotIn(folder.encode(), a)
            with self.subTest("the recipe names the commands and the toolchain"):
                with open(os.path.join(folders[0], "deps", "recipe", "BUILDING.txt")) as f:
                    recipe = f.read()
                for words in ("--host=x86_64-w64-mingw32", "--no-insert-timestamp", "SOURCE_DATE_EPOCH=0",
                              "mingw-w64-x86-64-dev ", "gcc-mingw-w64-x86-64-win32 ", "dfu-util 0.11-1 ",
                              "== linux-dfu-util", "-L../../prefix/lib"):
                    self.assertIn(words, recipe)


class WindowsFiles(unittest.TestCase):
    def setUp(self):
        need_tool(self, MINGW_OBJDUMP)

    def test_pe32plus_x86_64(self):
        for name in (texts.tool_name(True), texts.library_name(True)):
            with self.subTest(file=name):
                out = run([MINGW_OBJDUMP, "-f", deps_file("windows", name)], check=True).stdout
                self.assertIn("file format pei-x86-64", out)
                self.assertIn("architecture: i386:x86-64", out)

    def test_imports_only_each_other_and_windows(self):
        cases = [
            (texts.tool_name(True), {texts.library_name(True)}, {texts.library_name(True)}),
            (texts.library_name(True), set(), set()),
        ]
        for name, required, allowed_extra in cases:
            with self.subTest(file=name):
                imports = {d.lower() for d in pe_imports(deps_file("windows", name))}
                self.assertTrue(required <= imports, f"{name} imports {sorted(imports)}")
                self.assertIn("kernel32.dll", imports)
                foreign = imports - WINDOWS_SYSTEM_DLLS - allowed_extra
                self.assertEqual(foreign, set(), f"{name} needs DLLs Windows lacks")

    def test_stripped(self):
        for name in (texts.tool_name(True), texts.library_name(True)):
            with self.subTest(file=name):
                out = run([MINGW_OBJDUMP, "-h", deps_file("windows", name)], check=True).stdout
                self.assertEqual(re.findall(r"\s(\.debug_\w+)\s", out), [])


class LinuxFiles(unittest.TestCase):
    def setUp(self):
        need_tool(self, "readelf")

    def test_library_is_a_real_file_with_its_soname(self):
        lib = deps_file("linux", texts.library_name(False))
        self.assertFalse(os.path.islink(lib))
        self.assertEqual(elf_dynamic(lib).get("SONAME"), [texts.library_name(False)])

    def test_tool_needs_the_library_from_its_own_folder(self):
        tags = elf_dynamic(deps_file("linux", texts.tool_name(False)))
        self.assertIn(texts.library_name(False), tags.get("NEEDED", []))
        self.assertEqual(set(tags.get("NEEDED", [])), {texts.library_name(False), "libc.so.6"})
        # An RPATH, searched before LD_LIBRARY_PATH; a RUNPATH comes after it.
        self.assertEqual(tags.get("RPATH", []), ["$ORIGIN"])
        self.assertNotIn("RUNPATH", tags)

    def test_tool_loads_the_library_beside_it(self):
        system_folder = "/usr/lib/x86_64-linux-gnu"
        if not os.path.exists(f"{system_folder}/{texts.library_name(False)}"):
            self.skipTest(f"no {texts.library_name(False)} of the system in {system_folder}")
        # A copy in a folder of its own, so that only $ORIGIN can point there.
        with tempfile.TemporaryDirectory() as d:
            for name in (texts.tool_name(False), texts.library_name(False)):
                shutil.copy2(deps_file("linux", name), d)
            for library_path in (None, system_folder):
                with self.subTest(LD_LIBRARY_PATH=library_path):
                    env = dict(os.environ, LD_DEBUG="libs")
                    env.pop("LD_LIBRARY_PATH", None)
                    if library_path:
                        env["LD_LIBRARY_PATH"] = library_path
                    r = run([os.path.join(d, texts.tool_name(False)), "--version"], env=env)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    loaded = re.findall(r"calling init: (\S*libusb\S*)", r.stderr)
                    self.assertEqual(loaded, [f"{d}/{texts.library_name(False)}"])


class NoDeviceRun(unittest.TestCase):
    """Each tool, beside its library, asked to flash a device that is not there."""

    @classmethod
    def setUpClass(cls):
        cls.expected_banner = f"dfu-util {versions()['dfu-util']}"

    def check_run(self, result):
        self.assertEqual(result.returncode, EX_IOERR, result.stderr[-2000:])
        out = result.stdout.replace("\r\n", "\n")
        err = result.stderr.replace("\r\n", "\n")
        self.assertEqual(out.split("\n")[0], self.expected_banner)
        self.assertRegex(out, r"(?m)^Copyright \d{4}-\d{4} .*Weston Schmidt")
        self.assertRegex(out, r"(?m)^Copyright \d{4}-\d{4} .*Tormod Volden")
        self.assertNotIn(NO_DEVICE, out)
        self.assertIn(NO_DEVICE, err)
        self.assertNotIn("Copyright", err)

    def prepare(self, d, target, names):
        for name in names:
            shutil.copy2(deps_file(target, name), d)
        with open(os.path.join(d, texts.FIRMWARE_NAME), "wb") as f:
            f.write(bytes(range(256)) * 4)

    def setUp(self):
        if dfu_device_attached():
            self.skipTest("a 0483:df11 device is attached; not writing to it")

    def test_linux(self):
        with tempfile.TemporaryDirectory() as d:
            self.prepare(d, "linux", [texts.tool_name(False), texts.library_name(False)])
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            r = run(["./" + texts.tool_name(False)] + DFU_ARGS, cwd=d, env=env, timeout=60)
            self.check_run(r)

    def test_windows_under_wine(self):
        if not wine.installed():
            self.skipTest("wine64 is not installed")
        env = wine.environment(os.environ.get("VANTREL_WINEPREFIX") or deps_file("wine-prefix"))
        with tempfile.TemporaryDirectory() as d:
            self.prepare(d, "windows", [texts.tool_name(True), texts.library_name(True)])
            r = run(wine.command(texts.tool_name(True), DFU_ARGS), cwd=d, env=env, timeout=300)
            self.check_run(r)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isdir(sys.argv[1]):
        sys.exit(f"usage: {sys.argv[0]} DEPS_FOLDER [unittest options]")
    DEPS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
