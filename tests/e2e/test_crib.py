"""The support desk's crib table in docs/behaviour.md holds true: each row
names a report, and that report, made by the updater carrying the simulated
device as the row says (no device, the tool started from the wrong folder, a
download that fails, a read-protected part, a fatal stop), holds the row's
tell-tale lines and lacks those that the row says it lacks.

A tell-tale line is a code span of the row's "Tell-tale lines" cell; one
written as "no `...`" must be missing from the report.
"""
import os
import pathlib
import re

import harness as h
from vantrel import simulated as sim

# The CTest labels of every case here (harness.labels).
LABELS = ("sim",)

SIM_UPDATER = pathlib.Path(os.environ.get("VANTREL_SIM_UPDATER", ""))
BEHAVIOUR = h.SOURCE_DIR / "docs" / "behaviour.md"
CRIB_HEADING = "## The support desk's crib"
TELL_TALE_COLUMN = "Tell-tale lines"
TELL_TALE = re.compile(r"(\bno\s+)?`([^`]+)`")


def crib_table(text):
    """The crib's table: {first cell: (lines present, lines missing)}."""
    section = text.split(CRIB_HEADING, 1)[1].split("\n## ", 1)[0]
    # The section's first table: its lines up to the first that is not one.
    lines = []
    for line in section.splitlines():
        if line.startswith("|"):
            lines.append(line)
        elif lines:
            break
    if len(lines) < 3:
        raise AssertionError(f"no table under {CRIB_HEADING!r} in {BEHAVIOUR}")
    header, _, *body = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    column = header.index(TELL_TALE_COLUMN)
    rows = {}
    for cells in body:
        present, missing = [], []
        for match in TELL_TALE.finditer(cells[column]):
            (missing if match.group(1) else present).append(match.group(2))
        rows[cells[0]] = (present, missing)
    return rows


class Crib(h.UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not SIM_UPDATER.is_file():
            self.skipTest(f"no updater carrying the simulated device at {SIM_UPDATER}")

    def run_on_device(self, faults, prepare=None, subfolder=None):
        """The run as an owner makes it, from a fresh folder holding the
        updater (or from `subfolder` of it), Enter twice."""
        with h.home_directory(SIM_UPDATER) as (home, copy):
            cwd = home
            if subfolder:
                cwd = home / subfolder
                cwd.mkdir()
            if prepare:
                prepare(cwd)
            return h.run(cwd, stdin=b"\n\n", executable=copy, env=faults)

    def reports(self):
        """Each row's way of making its report: the runs it takes."""
        size = pathlib.Path(h.PAYLOAD_INPUTS[h.FIRMWARE_NAME]).stat().st_size
        blocks = (size + sim.TRANSFER_SIZE - 1) // sim.TRANSFER_SIZE
        return {
            # The device not in its bootloader, and (as Windows without the
            # WinUSB driver shows it) a device the tool cannot open.
            "No device or no driver": lambda: [self.run_on_device({"VANTREL_SIM_NO_DEVICE": "1"}),
                                               self.run_on_device({"VANTREL_SIM_OPEN_FAILS": "1"})],
            "Launch failure": lambda: [self.run_on_device({}, subfolder="elsewhere")],
            "Failed write": lambda: [self.run_on_device({"VANTREL_SIM_ERROR_BLOCK": str(blocks // 2)}),
                                     self.run_on_device({"VANTREL_SIM_DISCONNECT_AFTER": str(size // 2)})],
            "Read-protected part": lambda: [self.run_on_device({"VANTREL_SIM_READ_PROTECTED": "1"})],
            "Fatal stop": lambda: [self.run_on_device({}, prepare=lambda cwd: (cwd / h.FIRMWARE_NAME).mkdir())],
        }

    def test_each_row_is_a_report_made_here(self):
        self.assertEqual(sorted(crib_table(BEHAVIOUR.read_text(encoding="utf-8"))), sorted(self.reports()))

    def test_each_rows_report_holds_its_tell_tale_lines(self):
        table = crib_table(BEHAVIOUR.read_text(encoding="utf-8"))
        for name, make in self.reports().items():
            present, missing = table.get(name, ([], []))
            with self.subTest(name):
                self.assertTrue(present, f"the crib's row {name!r} names no tell-tale line")
                for run in make():
                    report = (run.stdout + run.stderr).decode("utf-8", "replace")
                    for line in present:
                        self.assertIn(line, report)
                    for line in missing:
                        self.assertNotIn(line, report)
