"""The updater with the real dfu-util and libusb as its payloads, and no
device attached: the owner sees the tool's banner in the failure report."""
import unittest

import harness as h


class RealToolWithoutDevice(h.UpdaterTestCase):
    def test_failure_report_shows_the_banner_and_not_the_errors(self):
        with h.home_directory() as (cwd, updater):
            run = h.run(cwd, stdin=b"\n\n", executable=updater)
            self.assertEqual((run.returncode, run.stderr), (0, b""), run)
            text = h.split_failure_report(run.stdout)
            self.assertIsNotNone(text, run.stdout)
            self.assertRegex(text, rb"^dfu-util \d+\.\d+")
            self.assertIn(b"Copyright", text)
            # The tool says this on standard error, which is never shown.
            self.assertNotIn(b"No DFU capable USB device available", run.stdout)
            self.assertNotIn(b"Invalid DFU suffix", run.stdout)
            self.assertEqual(h.listing(cwd), [updater.name])


if __name__ == "__main__":
    unittest.main()
