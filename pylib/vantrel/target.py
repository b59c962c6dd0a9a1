"""Where a build's programs run: natively on Linux, or under Wine in the
build's Wine prefix. The tests, the qualification, the benchmarks and ./run
start the updater and its test equipment through one Target, which gives the
command line, the path forms, the cleaned environment, the Wine server and
the retry of a start that never reached the program.
"""
import contextlib
import os
import pathlib
import subprocess

from vantrel import simulated, wine

# Whoever starts the updater finds no flashing tool of the machine's own
# through PATH unless a case says otherwise; under Wine the Windows PATH comes
# from the prefix, and this one only serves Wine itself.
PLAIN_PATH = "/usr/bin:/bin"


class Target:
    """`windows`: the programs are Windows programs, run under Wine in
    `wine_prefix`."""

    def __init__(self, windows, wine_prefix=None):
        self.windows = bool(windows)
        self.wine_prefix = pathlib.Path(wine_prefix) if wine_prefix else None
        if self.windows and self.wine_prefix is None:
            raise ValueError("a Windows target needs a Wine prefix")

    @classmethod
    def of(cls, tree):
        """The target of a build folder (a vantrel.build_tree.BuildTree)."""
        return cls(tree.windows, tree.wine_prefix)

    def command(self, program, args=()):
        """The command line that starts `program` with `args`."""
        if self.windows:
            return wine.command(program, args)
        return [str(program), *map(str, args)]

    def path(self, path, prefix=None):
        """A path as the programs name it: under Wine on drive Z:, or on drive
        C: where it lies in the drive_c of the Wine prefix `prefix`."""
        return wine.windows_path(path, prefix) if self.windows else str(path)

    def environment(self, extra=None, base=None, search_path=PLAIN_PATH, prefix=None):
        """The environment a program gets: `base` (by default this process's)
        with nothing of the tooling's own settings (VANTREL_*: a signing
        passphrase, another device's settings, a call-stack request) nor of
        Wine's, PATH set to `search_path`, under Wine the prefix (`prefix`, by
        default the target's), then `extra`."""
        env = {name: value for name, value in (os.environ if base is None else base).items()
               if not name.startswith(("VANTREL_", "WINE"))}
        env["PATH"] = str(search_path)
        if self.windows:
            env = wine.environment(prefix or self.wine_prefix, env)
        env.update(extra or {})
        return env

    def device_environment(self, records, settings=None):
        """What the simulated part of tests/sim_device is given: where it
        leaves its records (a vantrel.simulated.Records) and its `settings`."""
        return {**(records.environment if records else {}), **(settings or {})}

    def records(self, folder):
        """The simulated part's records in `folder`, named as the programs name paths."""
        return simulated.Records(folder, self.path)

    def server(self, **options):
        """Under Wine one Wine server of the prefix from here to the end of the
        block (vantrel.wine.server); natively nothing."""
        return wine.server(self.wine_prefix, **options) if self.windows else contextlib.nullcontext()

    def retried(self, attempt, who):
        """attempt(), made once more under Wine after a start that never
        reached the program (vantrel.wine.retried)."""
        return wine.retried(attempt, who) if self.windows else attempt()

    def run(self, argv, who, **options):
        """subprocess.run of `argv` with both streams captured, retried as above."""
        return self.retried(lambda: subprocess.run(argv, capture_output=True, **options), who)
