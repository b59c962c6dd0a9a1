"""Windows programs under Wine: the loader, the prefix they run in and the
server that stays for a whole series of them.

A prefix is made once, under a lock, by copying a template prefix that
`wineboot --init` made once for this checkout (TEMPLATE); creating one takes
about 8 s and 0.7 GB, copying it well under a second. Every Wine process of a
prefix gets the environment of environment(): Wine headless and quiet, and a
TMPDIR inside the prefix, where Wine keeps its server's socket and lock
folder (wine-XXXXXX/server-*), so that they go with the prefix and none is
left in the caller's temporary folder, whatever ends the programs.

  python3 -m vantrel.wine run PROGRAM [ARGUMENTS...]   (scripts/wine-run)
  python3 -m vantrel.wine server start|stop            (scripts/wine-server)

Both take the prefix from VANTREL_WINEPREFIX.
"""
import contextlib
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys

from vantrel import SOURCE_DIR

LOADER = pathlib.Path("/usr/lib/wine/wine64")
SERVER = LOADER.with_name("wineserver")
WINE_RUN = SOURCE_DIR / "scripts" / "wine-run"
# The prefix that new prefixes are copied from; made on first use.
TEMPLATE = pathlib.Path(os.environ.get("VANTREL_WINE_TEMPLATE") or SOURCE_DIR / "build" / "wine-template")
# In a prefix: the mark of one that is whole (it holds the Wine version that
# made it), the lock its creation holds, the log of that creation, and the
# folder given to its Wine processes as TMPDIR.
READY = ".vantrel-ready"
LOCK = ".vantrel-init.lock"
LOG = "vantrel-init.log"
TEMPORARY = "tmp"
# Besides the marks above, what a copy of the template leaves out: Wine's
# record of the name of its server's folder, which each prefix makes anew.
NOT_COPIED = (READY, LOCK, LOG, TEMPORARY, "wineserver")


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
    such as wineboot) with `args` under Wine, in the prefix that the
    environment names (see environment())."""
    return [str(WINE_RUN), str(program), *map(str, args)]


def environment(prefix, env=None):
    """`env` (by default this process's environment) for programs in the Wine
    prefix `prefix`."""
    env = dict(os.environ if env is None else env)
    env["VANTREL_WINEPREFIX"] = str(prefix)
    return env


def _wine_environment(prefix, env):
    """What Wine's own processes of `prefix` get."""
    env = dict(env)
    env["WINEPREFIX"] = str(prefix)
    env["TMPDIR"] = str(pathlib.Path(prefix) / TEMPORARY)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def _version():
    return subprocess.run([str(LOADER), "--version"], capture_output=True, text=True, check=True).stdout.strip()


@contextlib.contextmanager
def _locked(path, mode=fcntl.LOCK_EX):
    with open(path, "a") as lock:
        fcntl.flock(lock, mode)
        yield


class PrefixError(Exception):
    pass


def _make(prefix, env, user=None):
    """wineboot --init into the empty prefix `prefix`, as `user` (a uid) or
    this process's user. Creating a prefix prints lines of Wine's own on
    standard error whatever WINEDEBUG says (Debian's wine64 has no 32-bit half
    to start rundll32 in), so they go to its log. The wait for the server's
    end is also the end of the services that the first start leaves running:
    programs started while those were still settling a new prefix stalled
    for a minute or more, or failed to start at all."""
    env = _wine_environment(prefix, env)
    as_user = [] if user is None else [shutil.which("setpriv"), f"--reuid={user}", f"--regid={user}",
                                       "--clear-groups"]
    _temporary_folder(prefix, user)
    with open(prefix / LOG, "wb") as log:
        for step in ([str(LOADER), "wineboot", "--init"], [str(SERVER), "-w"]):
            if subprocess.run([*as_user, *step], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                              timeout=600).returncode != 0:
                raise PrefixError(f"creating the Wine prefix {prefix} failed; see {prefix / LOG}")


def _temporary_folder(prefix, user=None):
    """The folder that the prefix's Wine processes get as TMPDIR; Wine wants
    it to be its user's own."""
    folder = pathlib.Path(prefix) / TEMPORARY
    if not folder.is_dir():
        folder.mkdir(mode=0o700, exist_ok=True)
        if user is not None:
            os.chown(folder, user, user)


def ready(prefix):
    """Whether the prefix `prefix` has been made whole."""
    return (pathlib.Path(prefix) / READY).exists()


def _template(env):
    """TEMPLATE, made now if it is missing or another Wine version made it;
    the caller holds its lock shared while it copies it."""
    TEMPLATE.mkdir(parents=True, exist_ok=True)
    with _locked(TEMPLATE / LOCK):
        version = _version()
        if ready(TEMPLATE) and (TEMPLATE / READY).read_text() == version:
            return
        for entry in TEMPLATE.iterdir():
            if entry.name != LOCK:
                shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
        _make(TEMPLATE, env)
        (TEMPLATE / READY).write_text(version)


def prepare(prefix, env=None, user=None):
    """Makes the Wine prefix `prefix` once: callers that start at the same time
    wait for the first. Programs of this process's user get a copy of the
    template; a prefix of another `user` (a uid) is made by that user."""
    prefix = pathlib.Path(prefix)
    if ready(prefix):
        # A prefix made before its Wine processes got a TMPDIR inside it has none yet.
        _temporary_folder(prefix, user)
        return
    env = os.environ if env is None else env
    prefix.mkdir(parents=True, exist_ok=True)
    if user is not None:
        os.chown(prefix, user, user)
    with _locked(prefix / LOCK):
        if ready(prefix):
            return
        if user is None:
            _template(env)
            with _locked(TEMPLATE / LOCK, fcntl.LOCK_SH):
                shutil.copytree(TEMPLATE, prefix, symlinks=True, dirs_exist_ok=True,
                                ignore=lambda folder, names: NOT_COPIED if folder == str(TEMPLATE) else ())
            _temporary_folder(prefix)
        else:
            _make(prefix, env, user)
        (prefix / READY).write_text(_version())


def exec_program(argv, env=None):
    """Replaces this process with `argv` (a program and its arguments) under
    Wine, in the prefix VANTREL_WINEPREFIX names, made first if need be; Wine's
    exit status is the program's own."""
    env = os.environ if env is None else env
    prefix = env["VANTREL_WINEPREFIX"]
    try:
        prepare(prefix, env)
    except PrefixError as error:
        print(f"wine-run: {error}", file=sys.stderr)
        sys.exit(125)
    os.execve(LOADER, [str(LOADER), *argv], _wine_environment(prefix, env))


def _server_step(prefix, *options, env=None, **run_options):
    # The server and Wine's services outlive the program that starts them:
    # streams of their own, so that no caller's pipe is held open.
    return subprocess.run([str(SERVER), *options], env=_wine_environment(prefix, os.environ if env is None else env),
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                          **run_options)


def start_server(prefix, env=None, linger=None, **options):
    """One Wine server for `prefix` (made first, if need be) that stays until
    stop_server. Left to itself, a Wine server ends once it has been idle for a
    few seconds, and a program that connects just as it ends fails at once,
    with nothing of its own done ("wine client error:0: recvmsg: Connection
    reset by peer"): with hundreds of short Wine runs side by side, now and
    then one of them. A server started with -p never ends by itself, nor does
    it end Wine's own services while it waits. With `linger` (seconds) it
    ends, and its services with it, that long after the last program: for a
    step that may be killed outright, with no time to stop it. `options` go
    to subprocess.run of each step."""
    prepare(prefix, env)
    stop_server(prefix, env, **options)
    _server_step(prefix, "-p" if linger is None else f"-p{linger}", env=env, check=True, **options)
    # The first program of a new server starts Wine's services.
    subprocess.run(command("wineboot"), env=environment(prefix, env), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, **options)


def stop_server(prefix, env=None, **options):
    """Ends the Wine server of `prefix` and what runs under it; the wait is
    over when it has gone, so that nothing of the prefix outlives the stop."""
    if not pathlib.Path(prefix).is_dir():
        return
    _server_step(prefix, "-k", env=env, **options)
    _server_step(prefix, "-w", env=env, **options)


@contextlib.contextmanager
def server(prefix, linger=None, **options):
    """One Wine server for the prefix `prefix` from here to the end of the
    block, ended also when the block is left by an exception or Ctrl+C (see
    start_server); `options` go to subprocess.run of its start and stop."""
    try:
        start_server(prefix, linger=linger, **options)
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


def main(argv):
    if len(argv) >= 3 and argv[1] == "run":
        exec_program(argv[2:])
    if len(argv) == 3 and argv[1] == "server" and argv[2] in ("start", "stop"):
        try:
            (start_server if argv[2] == "start" else stop_server)(os.environ["VANTREL_WINEPREFIX"])
        except (PrefixError, subprocess.CalledProcessError) as error:
            print(f"wine-server: {error}", file=sys.stderr)
            return 1
        return 0
    print("usage: python3 -m vantrel.wine run PROGRAM [ARGUMENTS...] | server start|stop", file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
