"""What the benchmarks share: the build trees they measure, found by their
presets, and how they start a tree's programs, natively on Linux or under
Wine for Windows (vantrel.target, with one Wine server for a whole
benchmark)."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The benchmarks are run by hand: the tooling's package is found from here.
sys.path.insert(0, str(ROOT / "pylib"))

from vantrel.build_tree import BuildTree, preset_folder  # noqa: E402
from vantrel.target import Target  # noqa: E402


def default_build(preset):
    """The folder of the preset `preset` (CMakePresets.json), measured unless
    another is named."""
    return preset_folder(preset)


class Build:
    """A build tree of one system; its programs run natively or under Wine,
    there in the benchmarks' own prefix of the tree (its build description's
    bench_wine_prefix): stopping its server ends no test's programs."""

    def __init__(self, name, build, windows):
        self.name = name
        self.build = build
        self.tree = BuildTree(build)
        self.windows = windows
        prefix = self.tree.path("bench_wine_prefix") or pathlib.Path(build) / "(no build description)"
        self.programs = Target(windows, prefix if windows else None)
        # The plain parent of bench/drain*.c.
        self.drain = self.target_file("vantrel-bench-drain")

    def target_file(self, name):
        """The file of the tree's target `name`; where the tree has none, a
        path named after it that is no file."""
        return self.tree.target(name) or self.build / f"(no target {name})"

    def cache_value(self, name):
        """A value of the tree's CMakeCache.txt, or None."""
        return self.tree.cache(name)

    def path(self, path):
        """A path as the tree's programs name it (Wine's drive Z: is the Unix tree)."""
        return self.programs.path(path)

    def command(self, program, args=()):
        return self.programs.command(program, args)

    def environment(self, env):
        """`env`, cleaned (vantrel.target), for the tree's programs."""
        return self.programs.environment(base=env)

    def server(self):
        """Under Wine, one Wine server from here to the end of the block (also
        when it is left by an exception or Ctrl+C), so that no run pays for
        starting one, nor meets one that is just ending."""
        return self.programs.server()
