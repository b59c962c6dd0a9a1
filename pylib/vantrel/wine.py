"""Windows programs under Wine, always through scripts/wine-run (the prefix,
made once, with Wine headless and quiet) and scripts/wine-server (one server
that stays for a whole series of programs).

The prefix is named by VANTREL_WINEPREFIX in the environment a program gets
(see environment()); without it scripts/wine-run takes build/wine-prefix of
this checkout.
"""
import contextlib
import os
import pathlib
import subprocess
import sys

from vantrel import SOURCE_DIR

LOADER = pathlib.Path("/usr/lib/wine/wine64")
WINE_RUN = SOURCE_DIR / "scripts" / "wine-run"
WINE_SERVER = SOURCE_DIR / "scripts" / "wine-server"


def installed():
    return LOADER.exists()


def windows_path(path, prefix=None):
    """A Unix path as a program under Wine names it: on drive C: when it lies
    in the drive_c of the Wine prefix `prefix`, else on drive Z:, Wine's
    drive for the whole Unix tree."""
    path = pathlib.Path(path)
    if prefix is not None:
        drive_c = pathlib.Path(prefix) / "drive_c"
        if path == drive_c or drive_c in path.parents:
            return "C:\\" + str(path.relative_to(drive_c)).replace("/", "\\")
    return "Z:" + str(path).replace("/", "\\")


def command(program, args=()):
    """The command line that runs `program` (a path, or a program of Wine's
    such as wineboot) with `args` under Wine."""
    return [str(WINE_RUN), str(program), *map(str, args)]


def environment(prefix, env=None):
    """`env` (by default this process's environment) for programs in the Wine
    prefix `prefix`."""
    env = dict(os.environ if env is None else env)
    env["VANTREL_WINEPREFIX"] = str(prefix)
    return env


def _server(step, prefix, **options):
    # The server and Wine's services outlive the program that starts them:
    # streams of their own, so that no caller's pipe is held open.
    subprocess.run([str(WINE_SERVER), step], env=environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, **options)


def stop_server(prefix, **options):
    """Ends the Wine server of `prefix` and what runs under it; `options` go
    to subprocess.run."""
    _server("stop", prefix, **options)


@contextlib.contextmanager
def server(prefix, **options):
    """One Wine server for the prefix `prefix` (made first, if need be) from
    here to the end of the block, ended also when the block is left by an
    exception or Ctrl+C. See scripts/wine-server for why a server is kept;
    `options` go to subprocess.run of its start and stop."""
    pathlib.Path(prefix).mkdir(parents=True, exist_ok=True)
    try:
        _server("start", prefix, **options)
        yield
    finally:
        stop_server(prefix, **options)


def silent_start(returncode, stdout, stderr):
    """Whether a start under Wine never reached the program: now and then Wine
    ends at once with a non-zero status and nothing on either stream, before
    any of the program's own code has run. Only for programs that print
    something whatever happens (a GoogleTest program, the updater's banner)."""
    return returncode != 0 and not stdout and not stderr


def retried(attempt, who):
    """attempt() (which gives an object with returncode, stdout and stderr),
    made once more after a silent start, and said so on standard error as
    `who`; the second one counts, so that a program that really fails still
    fails."""
    result = attempt()
    if silent_start(result.returncode, result.stdout, result.stderr):
        print(f"{who}: Wine ended with status {result.returncode} and printed nothing (the program never ran); "
              f"starting it once more", file=sys.stderr)
        result = attempt()
    return result


def run(argv, who, **options):
    """subprocess.run of a command under Wine with both streams captured, made
    once more after a silent start (see retried)."""
    return retried(lambda: subprocess.run(argv, capture_output=True, **options), who)
