"""The tooling's facts, each in one place: the build description that CMake
writes (vantrel.build_tree), the places that alone may spell a fact out, and
the Wine prefixes that vantrel.wine makes (copied from one template, under a
lock, with Wine's server folder inside the prefix)."""
import json
import pathlib
import re
import shutil
import subprocess
import unittest

import harness as h
from vantrel import build_tree, wine
from vantrel.target import Target

ROOT = h.SOURCE_DIR


def tooling_files():
    """The files of the tooling: Python, shell and CMake, the documents aside."""
    files = [ROOT / "CMakeLists.txt", *sorted((ROOT / "cmake").glob("*.cmake"))]
    for folder in ("pylib", "tests", "release", "bench", "scripts"):
        for path in sorted((ROOT / folder).rglob("*")):
            if not path.is_file() or "fixtures" in path.parts or path.suffix in (".md", ".c", ".cpp", ".hpp", ".h"):
                continue
            if path.suffix in (".py", ".txt", ".cmake") or path.read_bytes()[:2] == b"#!":
                files.append(path)
    return files


# Each fact, how it is spelt, and the files that alone may spell it.
FACTS = [
    ("the presets' build folders (CMakePresets.json)",
     r"\bbuild/(linux|windows)\b|[\"']build[\"']\s*/\s*[\"'](linux|windows)", []),
    ("the deps folder's default", r"\bbuild/deps\b|[\"']build[\"']\s*/\s*[\"']deps[\"']",
     ["CMakeLists.txt", "scripts/deps"]),
    # The release configuration refuses a qualification without Wine before any tool runs.
    ("the Wine loader's path", r"/usr/lib/wine\b", ["pylib/vantrel/wine.py", "cmake/release.cmake"]),
    # The qualification's prefix belongs to the release build folder.
    ("the Wine prefixes' names", r"\bwine-prefix\b|bench-wine-prefix",
     ["cmake/build_tree.cmake", "cmake/release.cmake"]),
    ("creating a Wine prefix", r"wineboot\W+(-i|--init)\b", ["pylib/vantrel/wine.py"]),
    ("a lock around it", r"\bflock\b", ["pylib/vantrel/wine.py", "scripts/deps"]),
    ("the DLLs every Windows has", r"\bsetupapi\.dll|api-ms-win", ["pylib/vantrel/payload_check.py"]),
    ("binaries read through readelf or objdump", r"\breadelf\b|objdump\b", []),
    ("the build description's file", r"vantrel-build\.json|vantrel-targets",
     ["cmake/build_tree.cmake", "pylib/vantrel/build_tree.py"]),
    ("the native or Wine choice", r"\bwine\.(command|windows_path|environment|retried)\(",
     ["pylib/vantrel/target.py", "pylib/vantrel/wine.py", "scripts/wine-gtest"]),
]


class SinglePlaces(unittest.TestCase):
    """A fact written again outside its place fails here, with the file that
    does it."""

    def test_each_fact_is_spelt_out_in_its_place_only(self):
        files = tooling_files()
        self.assertIn(ROOT / "pylib" / "vantrel" / "wine.py", files)
        texts = {path.relative_to(ROOT).as_posix(): path.read_text(errors="replace") for path in files}
        this = pathlib.Path(__file__).resolve().relative_to(ROOT).as_posix()
        for what, pattern, places in FACTS:
            with self.subTest(what):
                outside = sorted(name for name, text in texts.items()
                                 if name not in places and name != this and re.search(pattern, text))
                self.assertEqual(outside, [], f"{what} is written outside {places or 'its one place'}")


class BuildDescription(unittest.TestCase):
    """vantrel-build.json of this build folder holds what the cache and the
    build hold."""

    def test_names_the_cache_s_values_and_the_built_files(self):
        tree = h.BUILD
        if not tree.configured():
            self.skipTest(f"{tree.folder} has no build description")
        for key, entry in (("deps_dir", "VANTREL_DEPS_DIR"), ("flash_tool_file", "VANTREL_FLASH_TOOL_FILE"),
                           ("usb_library_file", "VANTREL_USB_LIBRARY_FILE"), ("firmware_file", "VANTREL_FIRMWARE_FILE"),
                           ("firmware_version", "VANTREL_FIRMWARE_VERSION"), ("preset", "VANTREL_PRESET")):
            with self.subTest(key):
                self.assertEqual(tree.get(key), tree.cache(entry))
        self.assertEqual(tree.windows, tree.cache("CMAKE_SYSTEM_NAME") == "Windows")
        self.assertEqual(pathlib.Path(tree.get("build_dir")), tree.folder.resolve())
        self.assertEqual(tree.wine_prefix.parent, tree.folder.resolve())
        self.assertTrue(tree.target("vantrel-updater").is_file(), tree.target("vantrel-updater"))
        missing = sorted(name for name, path in tree.targets().items() if not path.exists())
        self.assertEqual(missing, [], "the description names files that the build did not make")
        # A preset of CMakePresets.json configured it (its folder can be another, with -B).
        self.assertIsNotNone(build_tree.preset_folder(tree.get("preset")), tree.get("preset"))

    @h.labels("slow")
    def test_settings_that_need_quoting_come_back_as_they_were_set(self):
        for program in ("cmake", "ninja"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        address = 'Ünïcødé "Support" <help@vantrel.eu>; back\\slash'
        with h.temporary_tree("vantrel-description-") as folder:
            firmware = folder / "a \"quoted\"; folder" / h.FIRMWARE_NAME
            firmware.parent.mkdir()
            firmware.write_bytes(pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).read_bytes())
            build = folder / "build"
            result = subprocess.run(["cmake", "--preset", "linux-sim", "-B", str(build),
                                     f"-DVANTREL_SUPPORT_ADDRESS={address}", f"-DVANTREL_FIRMWARE_FILE={firmware}",
                                     f"-DVANTREL_DEPS_DIR={h.DEPS_DIR}"],
                                    cwd=ROOT, capture_output=True, text=True, timeout=600)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            described = json.loads((build / build_tree.DESCRIPTION).read_text())
            self.assertEqual((described["support_address"], described["firmware_file"]), (address, str(firmware)))
            self.assertTrue(described["simulated_device"])


WINE_CLIENT_ERROR = re.compile(rb"wine client error:[0-9a-f]+: \w+: [^\n]*\n?\Z")


@h.labels("slow")
class WinePrefixes(unittest.TestCase):
    """Prefixes made side by side from a template that does not exist yet: it
    is made once, each prefix is a copy that runs programs, and Wine leaves
    nothing in the caller's temporary folder."""

    def test_made_once_under_a_lock_and_nothing_left_in_tmpdir(self):
        if not wine.installed():
            self.skipTest("wine64 is not installed")
        with h.temporary_tree("vantrel-prefixes-") as folder:
            caller_tmp = folder / "tmp"
            caller_tmp.mkdir()
            template = folder / "template"
            settings = {"VANTREL_WINE_TEMPLATE": str(template), "TMPDIR": str(caller_tmp)}
            prefixes = [folder / f"prefix-{n}" for n in range(2)]
            starts = [subprocess.Popen(Target(True, prefix).command("cmd", ["/c", "echo", f"ran-in-{prefix.name}"]),
                                       env=Target(True, prefix).environment(settings), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for prefix in prefixes]
            self.addCleanup(lambda: [start.kill() for start in starts if start.poll() is None])
            try:
                for prefix, start in zip(prefixes, starts):
                    out, err = start.communicate(timeout=300)
                    # Under a heavy load, a Wine client that starts its
                    # prefix's server now and then says so on standard error
                    # ("wine client error:10c: sendmsg: Socket operation on
                    # non-socket") and runs the program all the same: Wine's
                    # own, and not what is checked here.
                    said = [line for line in err.splitlines(keepends=True) if WINE_CLIENT_ERROR.match(line)]
                    if said:
                        print(f"{prefix.name}: Wine said {b''.join(said)!r}")
                    err = b"".join(line for line in err.splitlines(keepends=True) if line not in said)
                    self.assertEqual((start.returncode, out.strip(), err), (0, f"ran-in-{prefix.name}".encode(), b""))
            finally:
                for prefix in prefixes:
                    wine.stop_server(prefix, Target(True, prefix).environment(settings))
            self.assertTrue(wine.ready(template))
            # One creation: the template's own log; the copies have none of their own.
            self.assertTrue((template / wine.LOG).is_file())
            for prefix in prefixes:
                with self.subTest(prefix.name):
                    self.assertTrue(wine.ready(prefix))
                    self.assertFalse((prefix / wine.LOG).exists())
                    # Wine's server folder (wine-XXXXXX/server-*) of each prefix is its own.
                    self.assertEqual(len(list((prefix / wine.TEMPORARY).glob("wine-*/server-*"))), 1)
            names = [(prefix / "wineserver").read_text() for prefix in prefixes]
            self.assertEqual(len(set(names)), 2, names)
            self.assertEqual(sorted(caller_tmp.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
