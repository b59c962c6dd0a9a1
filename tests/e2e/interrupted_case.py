"""The case that test_interruption.py stops while the updater waits in a
terminal: it holds what cases hold, a terminal with the updater on it,
a folder of its own and a working directory. Not a test of its own; tests/
CMakeLists.txt does not list it."""
import json
import os
import pathlib
import shutil
import tempfile
import time

import harness as h


class WaitingCase(h.UpdaterTestCase):
    def test_waits_at_the_banner(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-interrupted-"))
        self.addCleanup(shutil.rmtree, folder, True)
        with h.working_directory() as cwd:
            console = h.Console(self, cwd, h.command(h.UPDATER), {})
            console.wait_for(h.BEGIN_PROMPT)
            record = pathlib.Path(os.environ["VANTREL_INTERRUPTED_RECORD"])
            writing = record.with_name(record.name + ".part")
            writing.write_text(json.dumps({"terminal": console.pid,
                                           "folders": [str(folder), str(cwd)]}))
            writing.rename(record)
            time.sleep(600)
