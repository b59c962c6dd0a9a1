#!/usr/bin/env python3
"""Runs one end-to-end case, or lists the cases of a module.

  run_case.py [--dir DIR] --list MODULE
                              prints MODULE.Class.test_name and, after a tab,
                              the case's labels (comma-separated), one a line
  run_case.py [--dir DIR] MODULE.Class.test_name
                              exit 0 passed, 1 failed, 77 skipped

A case's labels are declared beside it (harness.labels, and a module's
LABELS); tests/CMakeLists.txt adds `e2e`, and `wine` in the Windows tree.
"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item


class LabelledResult(unittest.TextTestResult):
    """Tells the harness the labels of each case as it starts."""

    def startTest(self, test):
        harness.running_labels = harness.case_labels(test) if isinstance(test, unittest.TestCase) else None
        super().startTest(test)


def interrupt(number, frame):
    raise KeyboardInterrupt(signal.Signals(number).name)


def clean_up_after_interruption(suite):
    """unittest lets KeyboardInterrupt pass without the case's cleanups (its
    terminals, its folders): they run here, to their end, with no further
    signal stopping them. Whoever read the case's output may have gone."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        os.dup2(devnull.fileno(), 2)
    for case in cases(suite):
        case.doCleanups()
    for cls in {type(case) for case in cases(suite)}:
        cls.doClassCleanups()


def main():
    if sys.argv[1] == "--dir":
        sys.path.insert(0, os.path.abspath(sys.argv[2]))
        del sys.argv[1:3]
    loader = unittest.TestLoader()
    if sys.argv[1] == "--list":
        for case in cases(loader.loadTestsFromName(sys.argv[2])):
            print(f"{case.id()}\t{','.join(harness.case_labels(case))}")
        return 0
    suite = loader.loadTestsFromName(sys.argv[1])
    # Ctrl+C, a closed terminal and CTest's stop all end the case the same way.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupt)
    try:
        result = unittest.TextTestRunner(verbosity=2, resultclass=LabelledResult).run(suite)
    except KeyboardInterrupt as stop:
        clean_up_after_interruption(suite)
        return 128 + (signal.Signals[stop.args[0]] if stop.args else signal.SIGINT)
    if not result.wasSuccessful():
        return 1
    # A class whose setUpClass skips runs no case at all, and counts one skip.
    if result.skipped and result.testsRun <= len(result.skipped):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
