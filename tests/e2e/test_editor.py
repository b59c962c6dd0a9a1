"""An editor's clangd reads the sources without errors, through the committed
.clangd and the compile commands of the linux preset's folder: clangd 14 and 16 cannot read
-std=c++23 as the compile commands give it."""
import re
import shutil
import subprocess
import unittest

import harness as h
from vantrel import build_tree

# One of clangd's diagnostics in its check mode: "E[time] [code] Line N: text".
DIAGNOSTIC = re.compile(r"^E\[[^]]*\] \[\w+\] Line \d+: .*$", re.M)


class Clangd(unittest.TestCase):
    def test_sources_parse_without_errors(self):
        clangd = shutil.which("clangd-16")
        if clangd is None:
            self.skipTest("clangd-16 is not installed (scripts/setup installs it)")
        database = build_tree.preset_folder("linux") / "compile_commands.json"
        if not database.is_file():
            self.skipTest(f"no {database}: the preset linux is not configured")
        for source in ("src/main.cpp", "tests/outcome_test.cpp"):
            with self.subTest(source):
                done = subprocess.run([clangd, f"--check={source}"], cwd=h.SOURCE_DIR, capture_output=True,
                                      text=True, timeout=300)
                self.assertIn(f"Loaded compilation database from {database}", done.stderr)
                self.assertEqual(DIAGNOSTIC.findall(done.stderr), [])
