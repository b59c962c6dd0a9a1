"""The check of the flashing tool and USB library that scripts/deps builds,
read through pefile and pyelftools: scripts/deps runs it on what it has just
built, and tests/deps/check_deps.py holds each fact of it as a test.

  python3 -m vantrel.payload_check DEPS_FOLDER   prints each fault; exit 1 if any

The Windows files must be PE32+ x86-64, stripped, and need no DLL but each
other and Windows' own; the Linux library must be a file of its own with its
soname, and the Linux tool must need nothing but it and the C library, and
load it from its own folder whatever LD_LIBRARY_PATH says.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pefile
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

from vantrel import texts

# The DLLs that every Windows x86-64 has; anything else would have to be
# shipped beside the tool. Named one by one: the API set names
# (api-ms-win-*) are a family that grows with each Windows release, and
# the UCRT ones among them are missing from a Windows that lacks the
# Universal C Runtime update, so a pattern would let through a name that
# some owner's Windows does not resolve; the tool and library built here
# link msvcrt.dll and import none of them.
WINDOWS_SYSTEM_DLLS = frozenset({
    "kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "setupapi.dll", "ole32.dll", "shell32.dll",
    "ws2_32.dll", "ntdll.dll", "cfgmgr32.dll", "ucrtbase.dll",
})
TOOL = {target: texts.tool_name(target == "windows") for target in ("windows", "linux")}
LIBRARY = {target: texts.library_name(target == "windows") for target in ("windows", "linux")}
# The C library the Linux tool may need besides the USB library.
LINUX_C_LIBRARY = "libc.so.6"
# The loader's folder of the system's own libusb.
SYSTEM_LIBRARY_FOLDER = "/usr/lib/x86_64-linux-gnu"
PE32_PLUS = 0x20B


def pe_imports(path):
    """The DLL names of a PE file's import table, in lower case."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [entry.dll.decode("ascii", "replace").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def section_names(pe):
    """The names of a PE file's sections. A name longer than eight bytes (such
    as .debug_info) stands in the header as "/N", its offset in the COFF
    string table, which follows the symbol table."""
    header = pe.FILE_HEADER
    strings = header.PointerToSymbolTable + header.NumberOfSymbols * 18
    data = pe.__data__
    names = []
    for section in pe.sections:
        name = section.Name.rstrip(b"\0")
        if header.PointerToSymbolTable and name[:1] == b"/" and name[1:].isdigit():
            start = strings + int(name[1:])
            name = data[start:data.find(b"\0", start)]
        names.append(name.decode("ascii", "replace"))
    return names


def windows_faults(folder):
    """What is wrong with the Windows tool and library in `folder`."""
    folder = pathlib.Path(folder)
    faults = []
    for name, needed in ((TOOL["windows"], {LIBRARY["windows"]}), (LIBRARY["windows"], set())):
        path = folder / name
        try:
            pe = pefile.PE(str(path), fast_load=True)
        except (OSError, pefile.PEFormatError) as error:
            faults.append(f"{name} cannot be read as a PE file: {error}")
            continue
        if (pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"] or
                pe.OPTIONAL_HEADER.Magic != PE32_PLUS):
            faults.append(f"{name} is not a PE32+ x86-64 file")
        debug = [section for section in section_names(pe) if section.startswith(".debug")]
        if debug:
            faults.append(f"{name} is not stripped: it has the sections {', '.join(debug)}")
        if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
            faults.append(f"{name} is not stripped: it has a symbol table")
        imports = set(pe_imports(path))
        for dll in sorted(needed - imports):
            faults.append(f"{name} does not import {dll}")
        if "kernel32.dll" not in imports:
            faults.append(f"{name} does not import kernel32.dll")
        for dll in sorted(imports - WINDOWS_SYSTEM_DLLS - needed):
            faults.append(f"{name} needs {dll}, which Windows does not have")
    return faults


def elf_dynamic(path):
    """{tag: [values]} of an ELF file's dynamic section, for the tags
    DT_NEEDED, DT_SONAME, DT_RPATH and DT_RUNPATH."""
    fields = {"DT_NEEDED": "needed", "DT_SONAME": "soname", "DT_RPATH": "rpath", "DT_RUNPATH": "runpath"}
    tags = {}
    with open(path, "rb") as f:
        for section in ELFFile(f).iter_sections():
            if isinstance(section, DynamicSection):
                for tag in section.iter_tags():
                    if tag.entry.d_tag in fields:
                        tags.setdefault(tag.entry.d_tag, []).append(getattr(tag, fields[tag.entry.d_tag]))
    return tags


def loaded_library(tool, library, library_path=None):
    """The libusb file that `tool`, copied with `library` into a folder of its
    own (so that only $ORIGIN can point there), loads with LD_LIBRARY_PATH
    set to `library_path` (None: unset), and that folder; or the fault of
    its run."""
    with tempfile.TemporaryDirectory(prefix="vantrel-payload-check-") as folder:
        for path in (tool, library):
            shutil.copy2(path, folder)
        env = {name: value for name, value in os.environ.items() if name != "LD_LIBRARY_PATH"}
        env["LD_DEBUG"] = "libs"
        if library_path:
            env["LD_LIBRARY_PATH"] = library_path
        # The loader's lines are read whole, so that the tool never writes into a closed pipe.
        result = subprocess.run([os.path.join(folder, pathlib.Path(tool).name), "--version"], env=env,
                                capture_output=True, text=True, errors="replace", timeout=60)
        if result.returncode != 0:
            return None, folder, f"exit status {result.returncode}: {result.stderr[-2000:]}"
        loaded = [line.split("calling init: ", 1)[1].strip() for line in result.stderr.splitlines()
                  if "calling init: " in line and "libusb" in line]
        return loaded, folder, None


def linux_faults(folder):
    """What is wrong with the Linux tool and library in `folder`."""
    folder = pathlib.Path(folder)
    tool, library = folder / TOOL["linux"], folder / LIBRARY["linux"]
    faults = []
    if library.is_symlink():
        faults.append(f"{library.name} is a symbolic link")
    try:
        library_tags, tool_tags = elf_dynamic(library), elf_dynamic(tool)
    except OSError as error:
        return faults + [f"cannot read {error.filename}: {error.strerror}"]
    if library_tags.get("DT_SONAME") != [LIBRARY["linux"]]:
        faults.append(f"{library.name} has the soname {library_tags.get('DT_SONAME')}, not {LIBRARY['linux']}")
    needed = tool_tags.get("DT_NEEDED", [])
    if LIBRARY["linux"] not in needed:
        faults.append(f"{tool.name} does not need {LIBRARY['linux']}")
    if set(needed) - {LIBRARY["linux"], LINUX_C_LIBRARY}:
        faults.append(f"{tool.name} needs {sorted(set(needed) - {LIBRARY['linux'], LINUX_C_LIBRARY})} besides "
                      f"{LIBRARY['linux']} and {LINUX_C_LIBRARY}")
    # An RPATH is searched before LD_LIBRARY_PATH; a RUNPATH comes after it.
    if tool_tags.get("DT_RPATH") != ["$ORIGIN"]:
        faults.append(f"{tool.name} does not look for its library in its own folder first "
                      f"(RPATH {tool_tags.get('DT_RPATH')}, not $ORIGIN)")
    if "DT_RUNPATH" in tool_tags:
        faults.append(f"{tool.name} has a RUNPATH, which LD_LIBRARY_PATH overrides")
    system_library = os.path.join(SYSTEM_LIBRARY_FOLDER, LIBRARY["linux"])
    # LD_LIBRARY_PATH naming the system's folder, where the system has a libusb of its own.
    for library_path in [None] + ([SYSTEM_LIBRARY_FOLDER] if os.path.exists(system_library) else []):
        loaded, copy, fault = loaded_library(tool, library, library_path)
        if fault:
            faults.append(f"{tool.name} --version failed: {fault}")
        # The loader names the physical path ($ORIGIN comes from /proc/self/exe),
        # which differs from the folder's where TMPDIR lies behind a symbolic link.
        elif loaded != [os.path.join(os.path.realpath(copy), LIBRARY["linux"])]:
            faults.append(f"{tool.name} loads {loaded or 'no libusb'}, not the {LIBRARY['linux']} beside it "
                          f"(LD_LIBRARY_PATH {library_path or 'unset'})")
    return faults


def faults(deps_dir):
    """What is wrong with the tool and library of both targets under `deps_dir`."""
    deps_dir = pathlib.Path(deps_dir)
    return windows_faults(deps_dir / "windows") + linux_faults(deps_dir / "linux")


def main(argv):
    if len(argv) != 2:
        print("usage: python3 -m vantrel.payload_check DEPS_FOLDER", file=sys.stderr)
        return 64
    found = faults(argv[1])
    for fault in found:
        print(f"payload check: {fault}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
