"""What the linker put into a shipped file, from the map it wrote (ld -Map).

The toolchain's code in a file is what the link took from outside the
build: the archive members it pulled in, the start-up objects it loaded, and
the templates of the C++ library's headers that the file's own objects hold
(their sections carry the mangled names of std::). Each such input is named
with the Debian package that holds it (dpkg-query -S), so that the release
names the package that really went in, whichever compiler variant was used.
"""
import os
import re
import subprocess

# A section of the own objects that holds code of a template of namespace
# std (std::string, std::expected, ...): _ZNSt..., _ZNKSt..., _ZSt..., and
# the abbreviations Sa (allocator), Sb (basic_string), Ss, Si, So, Sd.
_STD_TEMPLATE = re.compile(r"^ \.\w+[$.]_Z(?:N[KVrLO]*)?S[tabsiod]")
_MEMBER = re.compile(r"^(\S.*)\(([^()]+)\)$")
_INPUT = re.compile(r"\s0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")


class LinkMapFailure(Exception):
    pass


def read_inputs(path):
    """(files the link took code from, whether the own objects hold templates
    of std::, the C++ libraries offered to the link) of one map."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise LinkMapFailure(f"the link map {path} cannot be read ({error.strerror}; run the build again)")
    taken, cxx_libraries, templates = set(), set(), False
    part = None
    for number, line in enumerate(lines):
        if line in ("Archive member included to satisfy reference by file (symbol)", "Discarded input sections",
                    "Memory Configuration", "Linker script and memory map"):
            part = line
            continue
        if part == "Archive member included to satisfy reference by file (symbol)":
            member = _MEMBER.match(line)
            if member:
                taken.add(member.group(1))
        elif part == "Linker script and memory map":
            if line.startswith("LOAD "):
                loaded = line[5:].strip()
                if re.search(r"/lib(std|sup)c\+\+\.(a|so)$", loaded):
                    cxx_libraries.add(loaded)
                elif loaded.endswith((".o", ".obj")):
                    taken.add(loaded)
            elif _STD_TEMPLATE.match(line):
                # The section's address, size and object: on this line, or
                # on the next one when the name is long.
                found = _INPUT.search(line) or (number + 1 < len(lines) and _INPUT.search(lines[number + 1]))
                if found and int(found.group(1), 16) > 0 and not os.path.isabs(found.group(2)):
                    templates = True
    if part is None:
        raise LinkMapFailure(f"{path} is no map of the linker's")
    return taken, templates, cxx_libraries


# {file as dpkg is asked for it: its Debian package, or None}: each
# dpkg-query -S reads the file lists of every installed package, so the files
# of a release are asked for together, and each only once.
_owners = {}


def _asked_form(path, follow_links):
    return os.path.realpath(path) if follow_links else os.path.normpath(path)


def ask_owners(paths, follow_links=True):
    """Asks dpkg at once for the packages of the absolute `paths` not asked
    for before (see owner)."""
    wanted = sorted({_asked_form(path, follow_links) for path in paths if os.path.isabs(path)} - _owners.keys())
    if not wanted:
        return
    try:
        result = subprocess.run(["dpkg-query", "-S", *wanted], capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise LinkMapFailure(f"the Debian packages of {', '.join(wanted)} cannot be asked for: {error}")
    found = {}
    # "package[:arch][, package...]: /path", one line for each file found;
    # a file that no package holds is named on standard error only.
    for line in result.stdout.splitlines():
        packages, separator, rest = line.partition(": /")
        if separator and not line.startswith("diversion by "):
            found.setdefault("/" + rest, packages.split(",")[0].split(":")[0].strip())
    for path in wanted:
        _owners[path] = found.get(path)


def owner(path, follow_links=True):
    """The Debian package that holds a file, or None for a file of the build.
    With `follow_links` false, the package that holds a symbolic link at
    `path` (a -dev package's link to the library it is for)."""
    if not os.path.isabs(path):
        return None
    ask_owners([path], follow_links)
    return _owners[_asked_form(path, follow_links)]


def toolchain_inputs(path, own_folders):
    """{(Debian package, file name): how it went in} for one map: "linked"
    for code the link took from the package, "header templates" for the C++
    library whose headers' templates the file holds. A file that neither a
    package nor the build holds stops the release: it could not be named."""
    taken, templates, cxx_libraries = read_inputs(path)
    ask_owners(taken)
    found = {}
    for file in sorted(taken):
        package = owner(file)
        if package is None:
            if os.path.isabs(file) and not any(os.path.realpath(file).startswith(os.path.realpath(folder) + os.sep)
                                               for folder in own_folders):
                raise LinkMapFailure(f"the link of {os.path.basename(path)} took {file}, which no Debian package "
                                     f"and no folder of the build holds")
            continue
        found[(package, os.path.basename(file))] = "linked"
    if templates:
        # The templates come from the C++ library's headers, which are in the
        # package that offers the library to the link (libstdc++-12-dev's
        # link to the shared library, the static library of mingw-w64's g++),
        # not in the package of the shared library the link points to.
        for library in sorted(cxx_libraries):
            package = owner(library, follow_links=False) or owner(library)
            if package is not None:
                found.setdefault((package, os.path.basename(library)), "header templates")
    return found
