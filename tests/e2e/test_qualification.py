"""The qualification's judgement of the simulated flash after a download
(release/qualify.py): the image from 0x08000000, the rest of the erased sectors
erased, every other byte as the part came up."""
import os
import pathlib
import sys
import tempfile
import unittest
from unittest import mock

import harness as h
from vantrel import simulated, wine

sys.path.insert(0, str(h.SOURCE_DIR / "release"))
import qualify  # noqa: E402

# The CTest labels of every case here (harness.labels).
LABELS = ("release",)


def erased_flash(layout, image, sectors):
    return bytearray(simulated.flash(simulated.layout(layout), sectors, [(simulated.FLASH_BASE, image)]))


class FlashCheck(unittest.TestCase):
    def test_table(self):
        image = bytes((i * 31 + 7) & 0xFF for i in range(40 * 1024))  # sectors 0 to 2 of 16 KiB
        good = erased_flash("f401xe", image, [0, 1, 2])
        log = ["0x08000000", "0x08004000", "0x08008000"]
        changed_outside = bytearray(good)
        changed_outside[0x30000] ^= 0x01
        not_erased_rest = bytearray(good)
        not_erased_rest[len(image) + 5] = 0x12
        wrong_byte = bytearray(good)
        wrong_byte[100] ^= 0x80
        cases = [
            # what, layout, flash, erase log, words of the fault (None: none)
            ("the download as it should be", "f401xe", bytes(good), log, None),
            ("another sector erased too", "f401xe", bytes(erased_flash("f401xe", image, [0, 1, 2, 5])),
             log + ["0x08020000"], None),
            ("a byte changed outside the erased sectors", "f401xe", bytes(changed_outside), log,
             ["differs", "at 0x08030000", "outside the image"]),
            ("the rest of an erased sector not erased", "f401xe", bytes(not_erased_rest), log,
             [f"at 0x{0x08000000 + len(image) + 5:08X}", "outside the image"]),
            ("a wrong byte of the image", "f401xe", bytes(wrong_byte), log, ["at 0x08000064", "inside the image"]),
            ("a sector of the image not erased", "f401xe", bytes(good), log[:2],
             ["did not erase the sectors at 0x08008000"]),
            ("an erase of no sector start", "f401xe", bytes(good), log + ["0x08002000"],
             ["erased 0x08002000, which is no sector start"]),
            ("the flash of another part", "f405", bytes(good), log, ["holds 524288 bytes, not the 1048576"]),
            ("no device reached", "f401xe", None, None, ["never opened"]),
        ]
        for what, layout, flash, erased, words in cases:
            with self.subTest(what):
                fault = qualify.check_flash(layout, image, flash, erased)
                if words is None:
                    self.assertIsNone(fault)
                    continue
                self.assertIsNotNone(fault)
                for word in words:
                    self.assertIn(word, fault)

    def test_layouts_are_the_parts(self):
        sizes = {name: simulated.layout(name).size // 1024 for name in simulated.LAYOUTS}
        self.assertEqual(sizes, {"f401xc": 256, "f401xe": 512, "f411xe": 512, "f405": 1024, "f42x": 2048})
        # The second bank of the F42x starts at 0x08100000 with 16 KiB sectors.
        self.assertEqual(simulated.layout("f42x").offsets[12], 0x100000)
        self.assertEqual(simulated.layout("f42x").sectors[12], 16 * 1024)

    def test_twins_are_qualified_on_their_twin_s_flash(self):
        for twin, layout in (("f407", "f405"), ("f43x", "f42x")):
            with self.subTest(twin):
                self.assertEqual(simulated.layout(twin).name, layout)
                self.assertEqual(simulated.layout(twin).size, simulated.layout(layout).size)
                self.assertEqual(simulated.layout(twin).offsets, simulated.layout(layout).offsets)


# Stands for scripts/wine-run: call k (from 1) does what line k of the plan
# says: "silent N" prints nothing and exits with N, "print N" prints a line on
# standard output and exits with N.
FAKE_WINE_RUN = """#!/bin/sh
here=$(dirname "$0")
calls=$(($(cat "$here/calls" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$here/calls"
set -- $(sed -n "${calls}p" "$here/plan")
[ "$1" = print ] && echo "twin output $calls"
exit "$2"
"""


class WineStart(unittest.TestCase):
    """A run under Wine that printed nothing never reached the twin: it is made
    once more, and only then."""

    def test_table(self):
        # what, plan, expected (status, standard output), calls made
        cases = [
            ("silent failure, then a run", ["silent 1", "print 0"], (0, b"twin output 2\n"), 2),
            ("silent failure twice", ["silent 1", "silent 5"], (5, b""), 2),
            ("a failure that printed something", ["print 3", "print 0"], (3, b"twin output 1\n"), 1),
            ("silent, but exit status 0", ["silent 0", "print 0"], (0, b""), 1),
        ]
        for what, plan, expected, calls in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                tmp = pathlib.Path(tmp)
                tools, work = tmp / "tools", tmp / "work"
                tools.mkdir(), work.mkdir()
                (tools / "plan").write_text("\n".join(plan) + "\n")
                wine_run = tools / "wine-run"
                wine_run.write_text(FAKE_WINE_RUN)
                wine_run.chmod(0o755)
                twin = tmp / "vantrel-updater.exe"
                twin.write_bytes(b"MZ")
                settings = {"target_system": "Windows",
                            "qualification": {"twin": str(twin), "layout": "f405",
                                              "wine_prefix": str(tmp / "prefix")}}
                with mock.patch.object(wine, "WINE_RUN", wine_run), \
                        mock.patch("sys.stderr", new_callable=lambda: open(os.devnull, "w")):
                    status, stdout, *_ = qualify.Twin(settings, str(work)).run({})
                self.assertEqual((status, stdout), expected)
                self.assertEqual(int((tools / "calls").read_text()), calls)


if __name__ == "__main__":
    unittest.main()
