"""Checks of a built updater as a release: its release manifest, its version
resource and its application manifest. Shared by the tests of the suite's own
build and of the release builds that test_release makes."""
import hashlib
import pathlib
import re
import xml.etree.ElementTree as ElementTree

import pefile

from vantrel import pe_resources, release_manifest

PRODUCT = "Vantrel firmware updater"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def release_manifest_path(updater):
    updater = pathlib.Path(updater)
    return updater.with_name(updater.stem + ".release.txt")


def parse_release_manifest(text):
    """{"": {top-level key: value}, section title: {"file": name, key: value}}"""
    try:
        return release_manifest.parse(text)
    except ValueError as error:
        raise AssertionError(str(error))


read_resources = pe_resources.read_resources


def resource(pe, kind):
    """The bytes of the one resource of a type (any name and language)."""
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        raise AssertionError("no resource directory")
    found = []
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id != kind:
            continue
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.append(pe.get_data(data.OffsetToData, data.Size))
    if len(found) != 1:
        raise AssertionError(f"{len(found)} resources of type {kind}")
    return found[0]


def resource_directory_stamps(pe):
    """The time stamps of every table of the resource directory."""
    stamps = []

    def walk(directory):
        stamps.append(directory.struct.TimeDateStamp)
        for entry in directory.entries:
            if hasattr(entry, "directory"):
                walk(entry.directory)

    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        walk(pe.DIRECTORY_ENTRY_RESOURCE)
    return stamps


def version_info(pe):
    """(fixed file info as a dict, {string name: value}) of the version resource."""
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        raise AssertionError("no version resource with a VS_FIXEDFILEINFO")
    info = pe.VS_FIXEDFILEINFO[0]
    if info.Signature != 0xFEEF04BD:
        raise AssertionError(f"VS_FIXEDFILEINFO signature 0x{info.Signature:08X}")

    def numbers(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    fixed = {
        "file_version": numbers(info.FileVersionMS, info.FileVersionLS),
        "product_version": numbers(info.ProductVersionMS, info.ProductVersionLS),
        "flags": info.FileFlags, "os": info.FileOS, "type": info.FileType,
        "date": (info.FileDateMS, info.FileDateLS),
    }
    return fixed, pe_resources.version_strings(pe)


def expected_file_version(version):
    """The four numbers a Windows file version takes from the firmware version."""
    match = re.match(r"\d+(?:\.\d+){0,3}", version)
    numbers = [int(part) for part in match.group(0).split(".")] if match else []
    if any(number > 65535 for number in numbers):
        numbers = []
    return tuple(numbers + [0] * (4 - len(numbers)))


def check_release_manifest(case, updater, version, support_address, inputs):
    """inputs: {section title: input file path} for the firmware image, flash
    tool and USB library. Returns the parsed manifest."""
    path = release_manifest_path(updater)
    case.assertTrue(path.is_file(), f"no release manifest at {path}")
    manifest = parse_release_manifest(path.read_text(encoding="utf-8"))
    case.assertEqual(manifest[""].get("firmware version"), version)
    case.assertEqual(manifest[""].get("support address"), support_address)
    for title, file in [("updater", updater), *inputs.items()]:
        with case.subTest(file=title):
            entry = manifest.get(title, {})
            case.assertEqual(entry.get("file"), pathlib.Path(file).name)
            case.assertEqual(entry.get("size"), str(pathlib.Path(file).stat().st_size))
            case.assertEqual(entry.get("sha256"), sha256(file))
    return manifest


def check_version_resource(case, updater, version, support_address):
    fixed, strings = version_info(read_resources(updater))
    expected = {
        "FileDescription": PRODUCT,
        "ProductName": PRODUCT,
        "ProductVersion": version,
        "FileVersion": version,
        "OriginalFilename": pathlib.Path(updater).name,
    }
    for name, value in expected.items():
        with case.subTest(field=name):
            case.assertEqual(strings.get(name), value)
    with case.subTest(field="Comments"):
        case.assertIn(support_address, strings.get("Comments", ""))
    with case.subTest(field="fixed file info"):
        numbers = expected_file_version(version)
        case.assertEqual(fixed["file_version"], numbers)
        case.assertEqual(fixed["product_version"], numbers)
        case.assertEqual(fixed["type"], 1, "VFT_APP")
        case.assertEqual(fixed["date"], (0, 0), "a file date is a time stamp")


def check_application_manifest(case, updater):
    text = resource(read_resources(updater), pefile.RESOURCE_TYPE["RT_MANIFEST"])
    root = ElementTree.fromstring(text)
    levels = [element.attrib for element in root.iter(f"{ASM_V3}requestedExecutionLevel")]
    case.assertEqual(levels, [{"level": "asInvoker", "uiAccess": "false"}])
    systems = {element.get("Id") for element in root.iter(f"{COMPATIBILITY}supportedOS")}
    case.assertIn(WINDOWS_10_AND_11, systems)
    # The active code page and every other process setting live under
    # windowsSettings; the updater must not change the console's.
    local_names = {element.tag.rsplit("}", 1)[-1] for element in root.iter()}
    case.assertNotIn("activeCodePage", local_names)
    case.assertNotIn("windowsSettings", local_names)
    case.assertNotIn(b"activeCodePage", text)
