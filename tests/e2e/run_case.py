#!/usr/bin/env python3
"""Runs one end-to-end case, or lists the cases of a module.

  run_case.py [--dir DIR] --list MODULE
                              prints MODULE.Class.test_name, one a line
  run_case.py [--dir DIR] MODULE.Class.test_name
                              exit 0 passed, 1 failed, 77 skipped
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item


def main():
    if sys.argv[1] == "--dir":
        sys.path.insert(0, os.path.abspath(sys.argv[2]))
        del sys.argv[1:3]
    loader = unittest.TestLoader()
    if sys.argv[1] == "--list":
        for case in cases(loader.loadTestsFromName(sys.argv[2])):
            print(case.id())
        return 0
    suite = loader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and result.testsRun == len(result.skipped):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
