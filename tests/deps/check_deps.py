#!/usr/bin/env python3
"""Checks the flashing tool and USB library that scripts/deps builds.

    PYTHONPATH=pylib:tests/e2e python3 tests/deps/check_deps.py DEPS_FOLDER

The check of the files themselves is vantrel.payload_check, which scripts/deps
runs too: here the built files pass it, and copies with one fact broken each
fail it. Besides, both tools must print their banner on standard output and,
with no device there, say so on standard error and exit with 74 (EX_IOERR);
the versions are the pinned ones, and two build folders give the same files.
"""

import contextlib
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

import harness as h
from vantrel import payload_check, texts, wine
from vantrel.target import Target

# The deps folder of the build (VANTREL_DEPS_DIR), or from the command line.
DEPS = str(h.DEPS_DIR)

DFU_ARGS = texts.TOOL_ARGUMENTS
# The payloads that scripts/deps builds, by their names.
WINDOWS_TOOL, WINDOWS_LIBRARY = texts.tool_name(True), texts.library_name(True)
LINUX_TOOL, LINUX_LIBRARY = texts.tool_name(False), texts.library_name(False)
NO_DEVICE = "No DFU capable USB device available"
EX_IOERR = 74


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def deps_file(*parts):
    return os.path.join(DEPS, *parts)


def versions():
    with open(deps_file("versions.txt")) as f:
        return dict(line.split(None, 1) for line in f.read().split("\n") if line)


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


BUILT_FILES = [f"windows/{WINDOWS_TOOL}", f"windows/{WINDOWS_LIBRARY}",
               f"linux/{LINUX_TOOL}", f"linux/{LINUX_LIBRARY}",
               "versions.txt", "recipe/BUILDING.txt", "recipe/deps", "recipe/deps.pins"]


# Where mingw-w64's ld takes the order of a PE's import table from (harness).
TOOLCHAIN_LIBRARIES = h.TOOLCHAIN_LIBRARIES
SIDES = h.SIDES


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
class DepsElsewhere(unittest.TestCase):
    """scripts/deps in a copy of the checkout that a symbolic link leads to,
    started from the link as a CI runner's shell starts it (CI workspaces
    often are such links; the shell keeps the link's path, the loader does
    not), in a folder of another name and depth on the other side of the
    toolchain's libraries from the build's deps. What it builds stays for the
    cases that compare it (Reproducible) and make a release from it
    (test_provenance.SymlinkedCheckout): the fixture deps_elsewhere."""

    def test_deps_built_in_a_checkout_reached_through_a_symlink(self):
        elsewhere = h.DepsElsewhere.of_this_tree()
        if elsewhere is None:
            self.skipTest("run through CTest, whose fixture deps_elsewhere names the folder")
        apt = os.path.join(os.path.dirname(os.path.abspath(DEPS)), "apt")
        if not os.path.isdir(os.path.join(apt, "state", "lists")):
            self.skipTest("scripts/deps has not set up its apt folder here")
        h.remove_tree(elsewhere.root)
        elsewhere.real.mkdir(parents=True)
        elsewhere.link.symlink_to(elsewhere.root / "real", target_is_directory=True)
        h.copy_checkout(elsewhere.real)
        # The package lists as they are, so that no fetch is needed.
        shutil.copytree(apt, elsewhere.real / "deps-build" / "apt", symlinks=True)
        env = {**os.environ, "PWD": str(elsewhere.checkout), "VANTREL_BUILD_DIR": str(elsewhere.build),
               "VANTREL_DEPS_JOBS": os.environ.get("VANTREL_DEPS_JOBS", "4")}
        r = run(["bash", "-c", f"cd '{elsewhere.checkout}' && scripts/deps"], env=env, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(built_by_this_script(elsewhere.deps), r.stdout + r.stderr)


@h.labels("slow")
class Reproducible(unittest.TestCase):
    """scripts/deps run into build folders of other names and depths, on
    either side of the toolchain's library folder, gives the same files byte
    for byte: no link time, no folder name and no order taken from where the
    folder lies. The deps folder that ./test has just built stands for its own
    side, those of DepsElsewhere for the other; a folder is built here for a
    side that neither stands for."""

    def test_folders_on_either_side_of_the_toolchain_give_the_same_files(self):
        apt = os.path.join(os.path.dirname(os.path.abspath(DEPS)), "apt")
        if not os.path.isdir(os.path.join(apt, "state", "lists")):
            self.skipTest("scripts/deps has not set up its apt folder here")
        # Each build's folder and the paths by which it was reached.
        folders = []
        if built_by_this_script(DEPS):
            parent = os.path.dirname(os.path.abspath(DEPS))
            folders.append((parent, [parent]))
        elsewhere = h.DepsElsewhere.of_this_tree()
        if elsewhere is not None:
            elsewhere.require()
            folders.append((str(elsewhere.deps.parent), [str(elsewhere.deps.parent), str(elsewhere.build)]))
        with contextlib.ExitStack() as stack:
            for side in SIDES:
                if any((side < TOOLCHAIN_LIBRARIES) == (folder < TOOLCHAIN_LIBRARIES) for folder, _ in folders):
                    continue
                parent = stack.enter_context(h.temporary_tree("deps-repro-", side))
                folder = os.path.join(parent, *(["a"] if folders else ["a-much-longer-folder-name", "second", "b"]))
                os.makedirs(folder)
                # The package lists as they are, so that no fetch is needed.
                shutil.copytree(apt, os.path.join(folder, "apt"), symlinks=True)
                r = run([DEPS_SCRIPT], env={**os.environ, "VANTREL_BUILD_DIR": folder, "VANTREL_DEPS_JOBS": "4"},
                        timeout=900)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                folders.append((folder, [folder]))
            self.assertEqual(sorted(folder < TOOLCHAIN_LIBRARIES for folder, _ in folders), [False, True], folders)
            for name in BUILT_FILES:
                with self.subTest(name):
                    first, second = (os.path.join(folder, "deps", name) for folder, _ in folders)
                    with open(first, "rb") as f, open(second, "rb") as g:
                        a, b = f.read(), g.read()
                    self.assertTrue(a == b, f"{name} differs (sizes {len(a)} and {len(b)}, built in {folders})")
                    for _, paths in folders:
                        for path in paths:
                            self.assertNotIn(path.encode(), a)
            with self.subTest("the recipe names the commands and the toolchain"):
                with open(os.path.join(folders[0][0], "deps", "recipe", "BUILDING.txt")) as f:
                    recipe = f.read()
                for words in ("--host=x86_64-w64-mingw32", "--no-insert-timestamp", "SOURCE_DATE_EPOCH=0",
                              "mingw-w64-x86-64-dev ", "gcc-mingw-w64-x86-64-win32 ", "dfu-util 0.11-1 ",
                              "== linux-dfu-util", "-L../../prefix/lib"):
                    self.assertIn(words, recipe)


def replaced(old, new):
    """A change of a file's bytes: every `old` becomes `new` (as long)."""
    def change(path):
        data = path.read_bytes()
        assert old in data and len(old) == len(new), (path, old)
        path.write_bytes(data.replace(old, new))
    return change


def pe_machine(machine):
    """A change of a PE file's machine type."""
    def change(path):
        data = bytearray(path.read_bytes())
        header = struct.unpack_from("<I", data, 0x3C)[0] + 4
        struct.pack_into("<H", data, header, machine)
        path.write_bytes(bytes(data))
    return change


def rpath_made_runpath(path):
    """The tool's DT_RPATH entry turned into a DT_RUNPATH entry."""
    data = bytearray(path.read_bytes())
    with open(path, "rb") as f:
        elf = ELFFile(f)
        size = 16 if elf.elfclass == 64 else 8
        dynamic = next(section for section in elf.iter_sections() if isinstance(section, DynamicSection))
        index = next(i for i, tag in enumerate(dynamic.iter_tags()) if tag.entry.d_tag == "DT_RPATH")
        offset = dynamic["sh_offset"] + index * size
    struct.pack_into("<q" if size == 16 else "<i", data, offset, 29)  # DT_RUNPATH
    path.write_bytes(bytes(data))


def made_a_link(path):
    """The library turned into a symbolic link to a copy of itself."""
    target = path.with_name(path.name + ".real")
    path.rename(target)
    path.symlink_to(target.name)


class TheCheck(unittest.TestCase):
    """The one check of the tool and library (vantrel.payload_check, which
    scripts/deps runs on what it builds): the files built here pass it, and a
    copy with one fact broken fails it with a message naming that fact."""

    def test_the_built_files_pass(self):
        for target, check in (("windows", payload_check.windows_faults), ("linux", payload_check.linux_faults)):
            with self.subTest(target):
                self.assertEqual(check(deps_file(target)), [])

    def test_each_broken_fact_is_found(self):
        cases = [
            # what, target, file, change, words of the fault
            ("a DLL that Windows lacks", "windows", WINDOWS_TOOL, replaced(b"KERNEL32.dll", b"KERNEL33.dll"),
             f"{WINDOWS_TOOL} needs kernel33.dll, which Windows does not have"),
            ("the tool without the library", "windows", WINDOWS_TOOL,
             replaced(WINDOWS_LIBRARY.encode(), WINDOWS_LIBRARY[:-1].encode() + b"x"),
             f"{WINDOWS_TOOL} does not import {WINDOWS_LIBRARY}"),
            ("the library needs another DLL", "windows", WINDOWS_LIBRARY, replaced(b"msvcrt.dll", b"msvcrx.dll"),
             f"{WINDOWS_LIBRARY} needs msvcrx.dll"),
            ("a 32-bit file", "windows", WINDOWS_LIBRARY, pe_machine(0x14C), f"{WINDOWS_LIBRARY} is not a PE32+ x86-64"),
            ("debugging sections", "windows", WINDOWS_TOOL, replaced(b".rdata\0\0", b".debug_a"),
             f"{WINDOWS_TOOL} is not stripped: it has the sections .debug_a"),
            ("another soname", "linux", LINUX_LIBRARY,
             replaced(LINUX_LIBRARY.encode() + b"\0", LINUX_LIBRARY[:-1].encode() + b"9\0"),
             f"{LINUX_LIBRARY} has the soname ['{LINUX_LIBRARY[:-1]}9']"),
            ("the library a symbolic link", "linux", LINUX_LIBRARY, made_a_link,
             f"{LINUX_LIBRARY} is a symbolic link"),
            ("a search path other than its own folder", "linux", LINUX_TOOL, replaced(b"$ORIGIN\0", b"$ORIGIX\0"),
             f"{LINUX_TOOL} does not look for its library in its own folder first"),
            ("a RUNPATH, after LD_LIBRARY_PATH", "linux", LINUX_TOOL, rpath_made_runpath,
             f"{LINUX_TOOL} has a RUNPATH, which LD_LIBRARY_PATH overrides"),
            ("a library besides libusb and libc", "linux", LINUX_TOOL, replaced(b"libc.so.6\0", b"libm.so.6\0"),
             f"{LINUX_TOOL} needs ['libm.so.6']"),
        ]
        check = {"windows": payload_check.windows_faults, "linux": payload_check.linux_faults}
        for what, target, name, change, words in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                folder = pathlib.Path(folder)
                for built in (payload_check.TOOL[target], payload_check.LIBRARY[target]):
                    shutil.copy2(deps_file(target, built), folder / built)
                change(folder / name)
                faults = check[target](folder)
                self.assertTrue(any(words in fault for fault in faults), faults)

    def test_an_unstripped_tool_is_found(self):
        # The linker's output, before scripts/deps strips it: its debugging
        # sections have names too long for the section header.
        linked = deps_file("work", "windows", texts.TOOL_PROGRAM, "src", WINDOWS_TOOL)
        if not os.path.isfile(linked):
            self.skipTest(f"no {linked}: scripts/deps keeps its work folder only until it is cleaned")
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy2(linked, folder)
            shutil.copy2(deps_file("windows", WINDOWS_LIBRARY), folder)
            faults = payload_check.windows_faults(folder)
        self.assertIn(f"{WINDOWS_TOOL} is not stripped: it has a symbol table", faults)
        self.assertTrue(any(fault.startswith(f"{WINDOWS_TOOL} is not stripped: it has the sections .debug_")
                            and ".debug_info" in fault for fault in faults), faults)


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
            self.prepare(d, "linux", [LINUX_TOOL, LINUX_LIBRARY])
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            r = run(["./" + LINUX_TOOL] + DFU_ARGS, cwd=d, env=env, timeout=60)
            self.check_run(r)

    def test_windows_under_wine(self):
        if not wine.installed():
            self.skipTest("wine64 is not installed")
        programs = Target(True, h.WINE_PREFIX)
        with tempfile.TemporaryDirectory() as d:
            self.prepare(d, "windows", [WINDOWS_TOOL, WINDOWS_LIBRARY])
            r = run(programs.command(WINDOWS_TOOL, DFU_ARGS), cwd=d, env=programs.environment(), timeout=300)
            self.check_run(r)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isdir(sys.argv[1]):
        sys.exit(f"usage: {sys.argv[0]} DEPS_FOLDER [unittest options]")
    DEPS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
