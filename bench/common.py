"""What the benchmarks share: the build tree they measure, and how they start
its programs, natively on Linux or under Wine for Windows (through
scripts/wine-run, with one scripts/wine-server for a whole benchmark)."""
import contextlib
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
WINE_RUN = ROOT / "scripts" / "wine-run"
WINE_SERVER = ROOT / "scripts" / "wine-server"
# The benchmarks' own prefix: stopping its server ends no test's programs.
WINE_PREFIX = ROOT / "build" / "bench-wine-prefix"


class Build:
    """A build tree of one system; its programs run natively or under Wine."""

    def __init__(self, name, build, windows):
        self.name = name
        self.build = build
        self.windows = windows
        self.suffix = ".exe" if windows else ""
        # The plain parent of bench/drain*.c.
        self.drain = build / "bench" / f"vantrel-bench-drain{self.suffix}"

    def cache_value(self, name):
        """A value of the tree's CMakeCache.txt, or None."""
        cache = self.build / "CMakeCache.txt"
        if not cache.is_file():
            return None
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
        return None

    def path(self, path):
        """A path as the tree's programs name it (Wine's drive Z: is the Unix tree)."""
        return "Z:" + str(path).replace("/", "\\") if self.windows else str(path)

    def command(self, program, args=()):
        return [str(WINE_RUN), str(program), *map(str, args)] if self.windows else [str(program), *map(str, args)]

    def environment(self, env):
        """`env` for the tree's programs."""
        env = dict(env)
        if self.windows:
            env["VANTREL_WINEPREFIX"] = str(WINE_PREFIX)
            env.pop("WINEPATH", None)
        return env

    @contextlib.contextmanager
    def server(self):
        """Under Wine, one Wine server from here to the end of the block (also
        when it is left by an exception or Ctrl+C), so that no run pays for
        starting one, nor meets one that is just ending."""
        if not self.windows:
            yield
            return
        WINE_PREFIX.mkdir(parents=True, exist_ok=True)

        def step(name):
            subprocess.run([str(WINE_SERVER), name], env=self.environment(os.environ), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=name == "start")

        try:
            step("start")
            yield
        finally:
            step("stop")
