"""The release folder: everything a maker publishes with a release.

  release/
    vantrel-updater.exe            the updater, as signed
    vantrel-updater.release.txt    its release manifest
    THIRD-PARTY-NOTICES.txt        copyright lines and full licence texts of
                                   the flashing tool and the USB library
    sources/                       the exact sources they were built from (for
                                   scripts/deps' files the Debian source
                                   packages: .dsc, upstream and Debian tarballs,
                                   and in recipe/ how scripts/deps built them)
    vantrel-updater.spdx.json      SPDX 2.3: the updater, its three payloads and
                                   the toolchain's code that each file holds
    SHA256SUMS                     for `sha256sum -c`, of every file above

dfu-util is GPL-2.0-or-later and libusb LGPL-2.1-or-later: whoever hands out
the updater hands out both, so their notices and sources go with it. The
toolchain links parts of its own runtime into the executables (the MinGW-w64
runtime, winpthreads, libgcc, the templates of libstdc++'s headers, the C
library's start-up files); what each file holds is read from the map of its
link (link_map.py), and the notices of exactly that go with them too. The
folder names no path of the build machine.
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import urllib.parse

import pefile
from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile

import provenance
from link_map import LinkMapFailure, toolchain_inputs

DFU_UTIL_LICENCE = "GPL-2.0-or-later"
LIBUSB_LICENCE = "LGPL-2.1-or-later"


class ReleaseFolderFailure(Exception):
    pass


_GCC_LICENCE = "GPL-3.0-or-later WITH GCC-exception-3.1"
# What the pieces of the toolchain are, and their licences.
RUNTIMES = {
    "MinGW-w64 runtime": {"licence": "NOASSERTION",
                          "licence_comment": "ZPL-2.1 for most files, parts public domain or under other permissive "
                                             "licences: see the Debian copyright file in THIRD-PARTY-NOTICES.txt"},
    "winpthreads": {"licence": "MIT AND BSD-3-Clause"},
    "libgcc": {"licence": _GCC_LICENCE},
    "libstdc++": {"licence": _GCC_LICENCE},
    "GNU C Library": {"licence": "LGPL-2.1-or-later",
                      "licence_comment": "only its start-up files, which its licence lets any program link"},
}


def runtime_of(package, file):
    """The piece of the toolchain that a file of a Debian package is part of,
    or None where the release knows no licence for it."""
    if re.fullmatch(r"lib(win)?pthread\.a", file):
        return "winpthreads"
    if re.fullmatch(r"lib(stdc|sup)\+\+\.(a|so)", file):
        return "libstdc++"
    if package.startswith(("gcc-mingw-w64-", "libgcc-")):
        return "libgcc"
    if package == "mingw-w64-x86-64-dev":
        return "MinGW-w64 runtime"
    if package == "libc6-dev":
        return "GNU C Library"
    return None


def debian_package_facts(package):
    """(version, architecture) of an installed Debian package."""
    try:
        return provenance.debian_version(package)
    except provenance.ProvenanceFailure:
        raise ReleaseFolderFailure(f"the Debian package {package}, whose runtime is linked into the release, is not "
                                   f"installed (scripts/setup installs it)")


def package_version(package):
    return debian_package_facts(package)[0]


def package_url(name, version, architecture):
    """The package URL by which vulnerability scanners know a Debian package
    (architecture "source" for a source package): the version percent-encoded
    ("+" as %2B) but for its epoch's colon, which a package URL keeps."""
    return f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe=':')}?arch={architecture}"


def purl_reference(name, version, architecture):
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": package_url(name, version, architecture)}


def link_maps(settings, updater, tool, library):
    """(shipped file name, its link map) of each file whose link the release
    knows: the updater's, and those of scripts/deps. A tool or library of the
    maker's own brings notices of its own."""
    maps = [(os.path.basename(updater), settings["updater_map"])]
    folder = os.path.join(settings["deps_dir"], "link-maps", settings["target_system"].lower())
    for component, path in ((tool, settings["tool"]), (library, settings["library"])):
        if component["from_deps"]:
            maps.append((os.path.basename(path), os.path.join(folder, os.path.basename(path) + ".map")))
    return maps


def linked_runtimes(settings, updater, tool, library):
    """{(runtime, Debian package): {shipped file name: how it went in}}, in a
    fixed order, from the maps of the links."""
    found = {}
    own = [os.path.dirname(os.path.abspath(updater)), settings["deps_dir"]]
    for name, path in link_maps(settings, updater, tool, library):
        try:
            inputs = toolchain_inputs(path, own)
        except LinkMapFailure as failure:
            raise ReleaseFolderFailure(str(failure))
        for (package, file), way in inputs.items():
            runtime = runtime_of(package, file)
            if runtime is None:
                raise ReleaseFolderFailure(f"the link of {name} took {file} of the Debian package {package}, whose "
                                           f"licence this release does not know")
            ways = found.setdefault((runtime, package), {})
            if ways.get(name) != "linked":
                ways[name] = way
    order = list(RUNTIMES)
    return {key: found[key] for key in sorted(found, key=lambda key: (order.index(key[0]), key[1]))}


def held(files):
    """"linked into a, b; header templates in c" for the files a runtime is in."""
    linked = [name for name, way in files.items() if way == "linked"]
    compiled = [name for name, way in files.items() if way != "linked"]
    parts = [f"linked into {', '.join(linked)}"] if linked else []
    if compiled:
        parts.append(f"its header templates compiled into {', '.join(compiled)}")
    return "; ".join(parts)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def dsc_fields(path):
    """Source, Version and the files (name -> SHA-256) of a Debian .dsc."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # A signed .dsc carries its fields between the signature's armour lines.
    fields = {}
    for name in ("Source", "Version"):
        match = re.search(rf"^{name}:[ \t]*(\S+)", text, re.M)
        if match is None:
            raise ReleaseFolderFailure(f"{path} has no {name} field")
        fields[name] = match.group(1)
    block = re.search(r"^Checksums-Sha256:[ \t]*\n((?:[ \t]+\S+[ \t]+\d+[ \t]+\S+\n)+)", text, re.M)
    if block is None:
        raise ReleaseFolderFailure(f"{path} lists no Checksums-Sha256")
    fields["files"] = {name: sha for sha, _, name in (line.split() for line in block.group(1).splitlines())}
    return fields


def debian_package(deps_dir, source):
    """The source package of scripts/deps named `source` (dfu-util, libusb-1.0):
    its .dsc, the files it lists and its unpacked tree."""
    src = os.path.join(deps_dir, "src")
    names = sorted(name for name in os.listdir(src) if name.startswith(source + "_") and name.endswith(".dsc")) \
        if os.path.isdir(src) else []
    if len(names) != 1:
        raise ReleaseFolderFailure(f"{src} does not hold one .dsc of {source} (run scripts/deps)")
    dsc = os.path.join(src, names[0])
    fields = dsc_fields(dsc)
    files = [dsc]
    for name, sha in sorted(fields["files"].items()):
        path = os.path.join(src, name)
        if not os.path.isfile(path) or digest(path) != sha:
            raise ReleaseFolderFailure(f"{path}, listed in {dsc}, is missing or not the listed file (run scripts/deps)")
        files.append(path)
    upstream = fields["Version"].split(":", 1)[-1].rsplit("-", 1)[0]
    tree = os.path.join(src, f"{fields['Source']}-{upstream}")
    return {"version": fields["Version"], "files": files, "tree": tree, "dsc": names[0]}


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().rstrip() + "\n"


def notice_section(title, parts):
    rule = "=" * 78
    text = f"{rule}\n{title}\n{rule}\n"
    for heading, body in parts:
        text += f"\n--- {heading} ---\n\n{body}"
    return text + "\n"


def component(settings, kind):
    """What the release says of the tool or library: its notices text, its
    source files, its licence and where its sources come from."""
    entry = {key[len(kind) + 1:]: value for key, value in settings.items() if key.startswith(kind + "_")}
    if entry.get("debian_source"):
        package = debian_package(settings["deps_dir"], entry["debian_source"])
        tree = package["tree"]
        copyright_file = os.path.join(tree, "debian", "copyright")
        licence_file = os.path.join(tree, "COPYING")
        for path in (copyright_file, licence_file):
            if not os.path.isfile(path):
                raise ReleaseFolderFailure(f"no {path} in the unpacked source package (run scripts/deps)")
        notices = [("copyright (debian/copyright of the source package)", read_text(copyright_file)),
                   ("licence (COPYING)", read_text(licence_file))]
        return {"notices": notices, "sources": package["files"], "licence": entry["licence"],
                "source_info": f"built from the Debian source package {entry['debian_source']} {package['version']} "
                               f"(sources/{package['dsc']}) as sources/recipe/BUILDING.txt says",
                "source_version": package["version"], "from_deps": True, "debian_source": entry["debian_source"]}
    notices = [("notices supplied by the maker", read_text(entry["notices"]))]
    return {"notices": notices, "sources": [entry["sources"]], "licence": "NOASSERTION",
            "source_info": f"sources supplied by the maker (sources/{os.path.basename(entry['sources'])})",
            "source_version": None, "from_deps": False}


RECIPE_FILES = ("BUILDING.txt", "deps", "deps.pins")


def recipe_files(settings):
    """scripts/deps' record of how it built the tool and library."""
    folder = os.path.join(settings["deps_dir"], "recipe")
    paths = [os.path.join(folder, name) for name in RECIPE_FILES]
    for path in paths:
        if not os.path.isfile(path):
            raise ReleaseFolderFailure(f"no {path}, scripts/deps' record of how it built the files (run scripts/deps)")
    return paths


def spdx_package(spdx_id, name, version, path, licence, source_info, supplier=None, comment=None):
    package = {
        "SPDXID": spdx_id,
        "name": name,
        "versionInfo": version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
    }
    if path is not None:
        package["packageFileName"] = os.path.basename(path)
        package["checksums"] = [{"algorithm": "SHA256", "checksumValue": digest(path)}]
    if source_info:
        package["sourceInfo"] = source_info
    if supplier:
        package["supplier"] = f"Organization: {supplier}"
    if comment:
        package["comment"] = comment
    return package


def creation_time(epoch):
    """The source date (SOURCE_DATE_EPOCH, by default the commit's time), so
    that every builder of one commit writes the same document; now where
    there is none."""
    moment = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch is not None
              else datetime.datetime.now(datetime.timezone.utc))
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def imported_libraries(path):
    """The file names of the shared libraries a PE or ELF file loads."""
    try:
        pe = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError:
        pass
    else:
        pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
        names = {entry.dll.decode(errors="replace").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
        pe.close()
        return names
    with open(path, "rb") as f:
        try:
            elf = ELFFile(f)
        except ELFError:
            return set()
        dynamic = elf.get_section_by_name(".dynamic")
        return {tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"} if dynamic else set()


def spdx_id(runtime, package):
    return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]+", "-", f"{runtime}-{package}".replace("+", "x"))


def runtime_packages(runtimes):
    packages = []
    for (runtime, debian_package), files in runtimes.items():
        facts = RUNTIMES[runtime]
        version, architecture = debian_package_facts(debian_package)
        package = spdx_package(spdx_id(runtime, debian_package), runtime, version, None,
                               facts["licence"], f"Debian package {debian_package} of the build's toolchain",
                               comment=f"{held(files)[0].upper()}{held(files)[1:]}, by the toolchain.")
        package["externalRefs"] = [purl_reference(debian_package, version, architecture)]
        if facts.get("licence_comment"):
            package["licenseComments"] = facts["licence_comment"]
        packages.append(package)
    return packages


def spdx_document(settings, updater, tool, library, tool_version, library_version, runtimes, epoch):
    version = settings["firmware_version"]
    updater_digest = digest(updater)
    company = settings.get("company_name") or None
    packages = [
        spdx_package("SPDXRef-Package-updater", "Vantrel firmware updater", version, updater, "NOASSERTION", None,
                     company, "The updater for owners; it carries the three packages it CONTAINS as payloads."),
        spdx_package("SPDXRef-Package-firmware", "Vantrel firmware image", version, settings["firmware"],
                     "NOASSERTION", None, company),
        spdx_package("SPDXRef-Package-dfu-util", "dfu-util", tool["source_version"] or tool_version,
                     settings["tool"], tool["licence"], tool["source_info"],
                     comment=f"The flashing tool; it names itself {tool_version}."),
        spdx_package("SPDXRef-Package-libusb", "libusb-1.0", library["source_version"] or library_version,
                     settings["library"], library["licence"], library["source_info"],
                     comment=f"The USB library the tool loads; it names itself {library_version}."),
    ]
    for package, component_facts in ((packages[2], tool), (packages[3], library)):
        if component_facts["from_deps"]:
            package["externalRefs"] = [purl_reference(component_facts["debian_source"],
                                                      component_facts["source_version"], "source")]
    packages += runtime_packages(runtimes)
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-Package-updater"}]
    for payload in ("firmware", "dfu-util", "libusb"):
        relationships.append({"spdxElementId": "SPDXRef-Package-updater", "relationshipType": "CONTAINS",
                              "relatedSpdxElement": f"SPDXRef-Package-{payload}"})
    holders = {os.path.basename(updater): "SPDXRef-Package-updater",
               os.path.basename(settings["tool"]): "SPDXRef-Package-dfu-util",
               os.path.basename(settings["library"]): "SPDXRef-Package-libusb"}
    # The tool loads the library it is shipped with.
    if os.path.basename(settings["library"]).lower() in {name.lower() for name in imported_libraries(settings["tool"])}:
        relationships.append({"spdxElementId": "SPDXRef-Package-dfu-util", "relationshipType": "DYNAMIC_LINK",
                              "relatedSpdxElement": "SPDXRef-Package-libusb"})
    for (runtime, package), files in runtimes.items():
        for file in files:
            relationships.append({"spdxElementId": holders[file], "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": spdx_id(runtime, package)})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"vantrel-updater-{version}",
        "documentNamespace": f"https://vantrel.invalid/spdx/vantrel-updater-{updater_digest}",
        "creationInfo": {"created": creation_time(epoch), "creators": ["Tool: vantrel-updater release build"]},
        "packages": packages,
        "relationships": relationships,
    }


def runtime_notices(runtimes):
    """One section per copyright file, naming the runtimes it covers and the
    files they are in."""
    by_file = {}
    for (runtime, package), files in runtimes.items():
        path = os.path.realpath(f"/usr/share/doc/{package}/copyright")
        by_file.setdefault(path, []).append((runtime, package, files))
    text = ""
    for path, entries in by_file.items():
        packages = sorted({package for _, package, _ in entries})
        if not os.path.isfile(path):
            raise ReleaseFolderFailure(f"no {path}, the notices of the toolchain's code in the release (Debian "
                                       f"package {', '.join(packages)})")
        licences = sorted({RUNTIMES[runtime]["licence"] for runtime, _, _ in entries} - {"NOASSERTION"})
        title = " and ".join(f"{runtime} of {package} ({held(files)})" for runtime, package, files in entries)
        title += ", of the toolchain"
        if licences:
            title += ": " + ", ".join(licences)
        versions = ", ".join(f"{package} {package_version(package)}" for package in packages)
        text += notice_section(title, [(f"copyright (Debian's copyright file of {versions})", read_text(path))])
    return text


def gather(settings, updater):
    """Everything the release folder takes from elsewhere, found before the
    qualification and the signature, so that a release that lacks a part
    stops before a time stamp is spent: the notices and sources of the tool
    and library, scripts/deps' recipe, the toolchain's code in each file (from
    the maps of the links) and its copyright files. `updater` is the name the
    updater is released under."""
    contents = {"tool": component(settings, "tool"), "library": component(settings, "library")}
    for kind in ("tool", "library"):
        for path in contents[kind]["sources"]:
            if not os.path.isfile(path):
                raise ReleaseFolderFailure(f"no {path}, a source file of the {kind} (run scripts/deps)")
    contents["runtimes"] = linked_runtimes(settings, updater, contents["tool"], contents["library"])
    contents["recipe"] = (recipe_files(settings) if contents["tool"]["from_deps"] or contents["library"]["from_deps"]
                          else [])
    contents["runtime_notices"] = runtime_notices(contents["runtimes"])
    return contents


def make_release_folder(settings, contents, folder, updater, manifest, tool_version, library_version, epoch):
    """Writes the release folder into `folder`, which must not exist, from
    what gather() found; returns the lines of its SHA256SUMS."""
    tool, library, runtimes, recipe = (contents[key] for key in ("tool", "library", "runtimes", "recipe"))
    os.makedirs(os.path.join(folder, "sources"))
    for path in (updater, manifest):
        shutil.copy2(path, os.path.join(folder, os.path.basename(path)))
    notices = ("Third-party software in the Vantrel firmware updater\n\n"
               "The updater carries the programs below as payloads, written beside it while it runs. Their "
               "sources are in the folder sources/ of this release.\n\n")
    notices += notice_section(f"dfu-util ({tool_version}), the flashing tool: {tool['licence']}", tool["notices"])
    notices += notice_section(f"libusb-1.0 ({library_version}), the USB library: {library['licence']}",
                              library["notices"])
    notices += contents["runtime_notices"]
    with open(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write(notices)
    for path in tool["sources"] + library["sources"]:
        target = os.path.join(folder, "sources", os.path.basename(path))
        if os.path.exists(target):
            raise ReleaseFolderFailure(f"two source files named {os.path.basename(path)}")
        shutil.copy2(path, target)
    if recipe:
        os.makedirs(os.path.join(folder, "sources", "recipe"))
        for path in recipe:
            shutil.copy2(path, os.path.join(folder, "sources", "recipe", os.path.basename(path)))
    name = os.path.splitext(os.path.basename(updater))[0]
    document = spdx_document(settings, updater, tool, library, tool_version, library_version, runtimes, epoch)
    with open(os.path.join(folder, f"{name}.spdx.json"), "w", encoding="utf-8", newline="\n") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")
    lines = []
    for top, _, files in sorted(os.walk(folder)):
        for file in sorted(files):
            path = os.path.join(top, file)
            lines.append(f"{digest(path)}  {os.path.relpath(path, folder)}")
    lines.sort(key=lambda line: line[66:])
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return lines
