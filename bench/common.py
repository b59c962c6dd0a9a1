"""What the benchmarks share: the build tree they measure, and how they start
its programs, natively on Linux or under Wine for Windows (vantrel.wine:
through scripts/wine-run, with one scripts/wine-server for a whole
benchmark)."""
import contextlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The benchmarks are run by hand: the tooling's package is found from here.
sys.path.insert(0, str(ROOT / "pylib"))

from vantrel import wine  # noqa: E402
from vantrel.build_tree import BuildTree  # noqa: E402

# The benchmarks' own prefix: stopping its server ends no test's programs.
WINE_PREFIX = ROOT / "build" / "bench-wine-prefix"


class Build:
    """A build tree of one system; its programs run natively or under Wine."""

    def __init__(self, name, build, windows):
        self.name = name
        self.build = build
        self.tree = BuildTree(build)
        self.windows = windows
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
        return wine.windows_path(path) if self.windows else str(path)

    def command(self, program, args=()):
        return wine.command(program, args) if self.windows else [str(program), *map(str, args)]

    def environment(self, env):
        """`env` for the tree's programs."""
        env = dict(env)
        if self.windows:
            env = wine.environment(WINE_PREFIX, env)
            env.pop("WINEPATH", None)
        return env

    def server(self):
        """Under Wine, one Wine server from here to the end of the block (also
        when it is left by an exception or Ctrl+C), so that no run pays for
        starting one, nor meets one that is just ending."""
        return wine.server(WINE_PREFIX) if self.windows else contextlib.nullcontext()
