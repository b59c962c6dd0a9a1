"""Checks that what the README names is there: the files and folders of the
source tree, the commands, the presets and the documents it links to, and
that its layout covers every file of src/ (a file named, or a source file of
a header named), so that a file renamed, added or removed shows up as a
README out of date."""
import json
import os
import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")

# Paths under these prefixes are made by a build or a run, not kept in the tree.
MADE_BY_RUNS = ("build/", "/")
# A command of the tree at the start of a line of a code block (a program run
# after a `cd` elsewhere is a built one).
COMMAND = re.compile(r"^(?:[A-Z_]+=\S+ )*(\./[\w-]+|scripts/[\w-]+)", re.M)
PRESET = re.compile(r"\b(cmake|ctest)(?: --build)? --preset ([\w-]+)")


def code_blocks(text):
    return re.findall(r"^```\w*\n(.*?)^```", text, re.S | re.M)


def quoted(text):
    return re.findall(r"`([^`\n]+)`", text)


def layout_entry(directory):
    """The text of the layout's bullet for `directory/`, its sub-bullets included."""
    match = re.search(r"^- `%s/`:(.*?)(?=^- |^#|\Z)" % re.escape(directory), README, re.S | re.M)
    return match.group(1) if match else ""


class Readme(unittest.TestCase):
    def test_named_paths_and_links_exist(self):
        named = [token.rstrip("/") for token in quoted(README) if "/" in token]
        named = [
            path for path in named
            if not path.startswith(MADE_BY_RUNS) and not re.search(r"[\s*<>$]", path)
        ]
        named += re.findall(r"\]\(([^)#]+)\)", README)
        self.assertTrue(named)
        missing = sorted({path for path in named if not (ROOT / path).exists()})
        self.assertEqual(missing, [], "README names paths that the tree does not have")

    def test_commands_are_programs_of_the_tree(self):
        commands = {command for block in code_blocks(README) for command in COMMAND.findall(block)}
        commands |= {token.split()[0] for token in quoted(README) if re.match(r"(\./|scripts/)\w", token)}
        self.assertIn("./test", commands)
        not_programs = sorted(c for c in commands if not os.access(ROOT / c, os.X_OK) or (ROOT / c).is_dir())
        self.assertEqual(not_programs, [], "README names commands that are not programs of the tree")

    def test_presets_exist(self):
        presets = json.loads((ROOT / "CMakePresets.json").read_text(encoding="utf-8"))
        kinds = {
            "cmake": {p["name"] for p in presets["configurePresets"]},
            "cmake --build": {p["name"] for p in presets["buildPresets"]},
            "ctest": {p["name"] for p in presets["testPresets"]},
        }
        uses = [(m.group(0).rsplit(" --preset", 1)[0], m.group(2)) for m in PRESET.finditer(README)]
        uses += [("cmake", name) for name in re.findall(r"preset `([\w-]+)`", README)]
        self.assertTrue(uses)
        unknown = sorted({f"{kind} --preset {name}" for kind, name in uses if name not in kinds[kind]})
        self.assertEqual(unknown, [], "README names presets that CMakePresets.json does not define")

    def test_layout_names_each_file_of_its_folders(self):
        for directory, every_file in (("src", True), ("cmake", False), ("release", False)):
            with self.subTest(directory=directory):
                entry = layout_entry(directory)
                self.assertTrue(entry, f"README's layout has no entry for {directory}/")
                named = {token for token in quoted(entry) if re.fullmatch(r"[\w.-]+\.\w+", token)}
                present = {path.name for path in (ROOT / directory).iterdir() if path.is_file()}
                self.assertEqual(sorted(named - present), [], f"README names files that {directory}/ lacks")
                if every_file:
                    # A source file goes with its header: x.cpp, x_posix.cpp and
                    # x_windows.cpp with x.hpp.
                    def covered(name):
                        stem = re.sub(r"(_posix|_windows)?\.cpp$", "", name)
                        return name in named or f"{stem}.hpp" in named
                    self.assertEqual(sorted(name for name in present if not covered(name)), [],
                                     f"README's layout leaves out files of {directory}/")


if __name__ == "__main__":
    unittest.main()
