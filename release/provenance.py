"""What a release was built from, for whoever builds it again: the project's
commit, whether the checkout held changes that the commit does not, the time
the build gives its files (SOURCE_DATE_EPOCH, by default the commit's time),
and the Debian packages of the toolchain with their versions.

A release from a checkout with changes is made, and says so in its manifest
and in the build's last lines: nobody can rebuild it from the commit alone.
"""
import datetime
import functools
import os
import shutil
import subprocess

import link_map

# Shown of a changed checkout, at most.
CHANGED_NAMES_SHOWN = 5


class ProvenanceFailure(Exception):
    pass


def _git(source_dir, *arguments):
    # The checkout itself decides, not a GIT_DIR of the maker's shell; and no
    # query refreshes the index (which would touch the checkout).
    env = {key: value for key, value in os.environ.items()
           if key not in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY")}
    env["GIT_OPTIONAL_LOCKS"] = "0"
    try:
        return subprocess.run(["git", "-C", source_dir, *arguments], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=60)
    except FileNotFoundError:
        return None
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ProvenanceFailure(f"git cannot be asked about the checkout {source_dir}: {error}")


class SourceState:
    """The checkout at `source_dir`: `commit` (None where it is no git
    checkout, `why` then says so), `commit_time`, and `changed`, the paths
    that differ from the commit (tracked files changed, untracked files not
    ignored)."""

    def __init__(self, source_dir):
        self.commit, self.commit_time, self.changed, self.why = None, None, [], None
        top = _git(source_dir, "rev-parse", "--show-toplevel")
        if top is None:
            self.why = "git is not installed"
            return
        if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(source_dir):
            # A copy of the sources inside some other checkout is no checkout.
            self.why = "the source tree is not a git checkout"
            return
        head = _git(source_dir, "log", "-1", "--format=%H %ct")
        if head.returncode != 0 or len(head.stdout.split()) != 2:
            self.why = f"git names no commit: {(head.stderr.strip().splitlines() or ['no commit yet'])[0]}"
            return
        commit, time = head.stdout.split()
        status = _git(source_dir, "status", "--porcelain=v1", "-z", "--untracked-files=normal")
        if status.returncode != 0:
            raise ProvenanceFailure(f"git status failed in {source_dir}: {status.stderr.strip()}")
        entries = [entry for entry in status.stdout.split("\0") if entry]
        # A rename's entry is followed by its old name, which is no entry of its own.
        changed, skip = [], False
        for entry in entries:
            if skip:
                skip = False
                continue
            changed.append(entry[3:])
            skip = entry[0] in "RC"
        self.commit, self.commit_time, self.changed = commit, int(time), sorted(changed)

    def summary_line(self):
        """The build's last words about it."""
        if self.commit is None:
            return f"  built from a source tree without a commit ({self.why}): nobody can rebuild it from a commit"
        if self.changed:
            return (f"  built from commit {self.commit} WITH CHANGES: {len(self.changed)} files differ from the "
                    f"commit, so nobody can rebuild this release from the commit alone")
        return f"  built from commit {self.commit}, a clean checkout"

    def tree_line(self):
        if self.commit is None:
            return "unknown"
        if not self.changed:
            return "clean"
        names = ", ".join(self.changed[:CHANGED_NAMES_SHOWN]) + (", ..." if len(self.changed) > CHANGED_NAMES_SHOWN
                                                                   else "")
        return (f"CHANGED: {len(self.changed)} files differ from the commit ({names}); this release cannot be "
                f"rebuilt from the commit alone")


def source_date(state):
    """(epoch, where it comes from): SOURCE_DATE_EPOCH of the build, else the
    commit's time; (None, why) where there is neither."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if given:
        if not given.isdigit():
            raise ProvenanceFailure(f"SOURCE_DATE_EPOCH {given!r} is no number of seconds since 1970")
        return int(given), "SOURCE_DATE_EPOCH of the build"
    if state.commit_time is not None:
        return state.commit_time, "the commit's time"
    return None, state.why


def date_line(epoch, origin):
    if epoch is None:
        return f"none ({origin}; files are dated when they are made)"
    moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return f"{moment:%Y-%m-%d %H:%M:%S} UTC (SOURCE_DATE_EPOCH {epoch}, {origin})"


def found_on_path(program):
    return program if os.path.isabs(program) else shutil.which(program) or program


def package_of(program):
    """The Debian package that holds a program (found on PATH when it is a bare name)."""
    try:
        return link_map.owner(found_on_path(program))
    except link_map.LinkMapFailure as failure:
        raise ProvenanceFailure(str(failure))


def program_line(program):
    """"<Debian package> <version>" of a program, or its name where no package holds it."""
    package = package_of(program)
    return f"{package} {debian_version(package)[0]}" if package else f"{os.path.basename(program)} (of no Debian package)"


@functools.cache
def debian_version(package):
    """(version, architecture) of an installed Debian package."""
    try:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", package], capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ProvenanceFailure(f"the version of the Debian package {package} cannot be read: {error}")
    fields = result.stdout.split()
    if result.returncode != 0 or len(fields) != 2:
        raise ProvenanceFailure(f"the Debian package {package} of the toolchain is not installed")
    return fields[0], fields[1]


def compiler_parts(compiler):
    """The compiler proper behind a gcc driver (cc1, cc1plus), whose package
    may differ from the driver's."""
    parts = []
    for name in ("cc1", "cc1plus"):
        try:
            found = subprocess.run([compiler, f"-print-prog-name={name}"], capture_output=True, text=True,
                                   timeout=60, stdin=subprocess.DEVNULL).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if os.path.isabs(found) and os.path.isfile(found):
            parts.append(found)
    return parts


def toolchain_packages(programs, compilers, linked_packages=()):
    """{Debian package: version} of the programs that made the build (and of
    the compilers proper behind `compilers`) and of the packages whose code
    the links took. A program that no package holds is left out: it cannot be
    named by a version."""
    paths = list(programs)
    for compiler in compilers:
        paths += compiler_parts(compiler)
    try:
        link_map.ask_owners([found_on_path(path) for path in paths])
    except link_map.LinkMapFailure as failure:
        raise ProvenanceFailure(str(failure))
    packages = {package for package in map(package_of, paths) if package}
    packages |= set(linked_packages)
    return {package: debian_version(package)[0] for package in sorted(packages)}


def manifest_lines(settings, linked_packages):
    """(the checkout's state, the source date, the manifest's lines of what
    the release was built from and with which toolchain)."""
    state = SourceState(settings["source_dir"])
    epoch, origin = source_date(state)
    lines = [f"source commit: {state.commit}" if state.commit else f"source commit: unknown ({state.why})",
             f"source tree: {state.tree_line()}",
             f"source date: {date_line(epoch, origin)}",
             "",
             "toolchain: Debian packages of the build machine"]
    toolchain = settings.get("toolchain", {})
    compilers = [toolchain[key] for key in ("c_compiler", "cxx_compiler") if toolchain.get(key)]
    packages = toolchain_packages([path for path in toolchain.values() if path], compilers, linked_packages)
    return state, epoch, lines + [f"  {package}: {version}" for package, version in packages.items()]
