"""The updater's texts and the names of its payload files are written once, in
vantrel.texts, and every test takes them from there: no test module spells one
in a string of its own, so that a text changed in src/ takes one edit on this
side, and a copy that a test keeps for itself shows up here.

The Linux tool's bare name ("dfu-util") is also the name of the program, of
its Debian package and the first word of its banner, which the tests name for
those; of the payload names it alone is not looked for.
"""
import ast
import pathlib
import re
import unittest

from vantrel import texts

ROOT = pathlib.Path(__file__).resolve().parents[2]
# This module's own copies are its check's test.
TEST_MODULES = sorted({*(ROOT / "tests" / "e2e").glob("*.py"), *(ROOT / "tests" / "deps").glob("*.py")} -
                      {pathlib.Path(__file__).resolve()})

# Where a text holds a setting, a position or another program's output.
PLACEHOLDER = "\0"
# Pieces of the texts shorter than this are words any test may use; a string
# found inside a text is a copy of a part of it once it has two words or more
# and is at least TEXT_PART long.
SHORTEST_PIECE = 8
TEXT_PART = 12
PAYLOAD_NAMES = {*texts.payload_names(windows=True), *texts.payload_names(windows=False)} - {texts.TOOL_PROGRAM}


def printed_texts():
    """Every text that the updater prints, as str."""
    p = PLACEHOLDER
    found = [texts.banner(p), texts.UPDATING, texts.CLOSING, texts.success_report(p),
             texts.failure_report(p, p, p.encode()), texts.launch_failure_report(p, p), texts.fatal_report(p, p),
             texts.GENERIC_FAILURE, *map(texts.removal_failure, texts.REMOVAL_NAMES)]
    return [text.decode() if isinstance(text, bytes) else text for text in found]


def pieces(text):
    """The sentences and lines of `text` between its placeholders."""
    found = []
    for part in re.split(r"\0|\n|(?<=[.:,])\s+", text):
        part = part.strip(" .,:`")
        if len(part) >= SHORTEST_PIECE:
            found.append(part)
    return found


TEXTS = printed_texts()
PIECES = sorted({piece for text in TEXTS for piece in pieces(text)})


def strings(source):
    """(line, text) of each string constant of a module's source, f-string
    parts included, docstrings left out."""
    tree = ast.parse(source)
    docstrings = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                docstrings.add(id(first.value))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)) and id(node) not in docstrings:
            value = node.value.decode("latin-1") if isinstance(node.value, bytes) else node.value
            yield node.lineno, value


def spelt_texts(source):
    """What a module spells of the updater's texts and payload names itself."""
    found = []
    for line, value in strings(source):
        stripped = value.strip()
        names = PAYLOAD_NAMES.intersection(re.split(r"[\s/\\,;:()'\"{}\[\]=]+", value))
        if (names or any(piece in value for piece in PIECES)
                or (len(stripped) >= TEXT_PART and " " in stripped and any(stripped in text for text in TEXTS))):
            found.append(f"{line}: {value!r}")
    return found


class TextsInOnePlace(unittest.TestCase):
    def test_no_test_module_spells_an_updater_text(self):
        self.assertGreater(len(TEST_MODULES), 10)
        for path in TEST_MODULES:
            with self.subTest(path.relative_to(ROOT).as_posix()):
                self.assertEqual(spelt_texts(path.read_text(encoding="utf-8")), [],
                                 "take these from vantrel.texts (or the harness's names for them)")

    def test_the_check_finds_a_text_a_test_spells(self):
        # The kinds of copies the tests once kept: a prompt to wait for, the
        # start of a fatal stop's message, a payload name in a path.
        rows = [
            'console.wait_for("Press Enter to exit.")',
            'console.wait_for("press Enter to begin")',
            'expected = f"Problem removing df-util: {detail}"',
            'self.assertTrue(err.startswith(b"thread \'main\' failed at \'"))',
            'path = folder / "firmware.bin"',
            'files = ["windows/libusb-1.0.dll"]',
            'text = rb"Unable to run the Flash utility -.*"',
        ]
        for row in rows:
            with self.subTest(row):
                self.assertEqual(len(spelt_texts(row)), 1)
        self.assertEqual(spelt_texts('"""Waits for "Press Enter to exit."."""\nname = texts.FIRMWARE_NAME'), [])


if __name__ == "__main__":
    unittest.main()
