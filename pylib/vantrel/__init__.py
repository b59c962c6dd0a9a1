"""The tooling's shared knowledge: the tests, the release step and the
benchmarks import it from here, so that each fact is written once.

  vantrel.wine          Wine, its prefixes and its server
  vantrel.target        where a build's programs run: natively or under Wine
  vantrel.owner_run     the updater run as its owner runs it, and the verdict
  vantrel.simulated     the simulated STM32 part's model
  vantrel.texts         the updater's texts and payload names as the tests expect them
  vantrel.terminal      a program on a terminal of its own, its screen as shown
  vantrel.build_tree    a build folder's build description and cache
  vantrel.payload_check the check of the tool and library that scripts/deps builds
  vantrel.pe_resources  the resources of a Windows executable or DLL

Importers find it through PYTHONPATH, which CMake sets for every Python
program it starts (the tests, the release step) and ./run for its own; the
benchmarks, run by hand, add this folder's parent to sys.path themselves
(bench/common.py).
"""
import pathlib

# The checkout this package belongs to.
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
