#!/usr/bin/env python3
"""Checks the updater's build-time inputs before anything is built from them.

Prints one line per fault, naming the setting or file and what is wrong, and
exits 1 when there is any. Every setting is one line of text. A release (a
release build, or a signed one) must not carry the demo image, a placeholder
or empty address, a support address that is not one mail address under a real
mail domain, or an address under a domain reserved for examples; its
time-stamping service must resolve.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import urllib.parse

import pefile
from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile

from make_demo_firmware import LABEL as DEMO_LABEL

FLASH_BASE = 0x08000000
SRAM_BASE = 0x20000000
SRAM_LIMIT = 0x40000000  # the peripheral region starts here on Cortex-M


def check_firmware(path, faults):
    with open(path, "rb") as f:
        image = f.read()
    name = f"firmware image {path}"
    if len(image) < 8:
        faults.append(f"{name}: {len(image)} bytes is too short to hold a vector table")
        return
    if image.startswith(b"DfuSe"):
        faults.append(f"{name}: starts with a DfuSe file prefix; the updater needs the raw flash image")
    if len(image) >= 16 and image[-8:-5] == b"UFD" and image[-5] >= 16:
        faults.append(f"{name}: ends with a DFU suffix; the updater needs the raw flash image")
    stack_pointer, reset_vector = struct.unpack_from("<II", image, 0)
    if not (SRAM_BASE <= stack_pointer <= SRAM_LIMIT) or stack_pointer % 4 != 0:
        faults.append(
            f"{name}: initial stack pointer 0x{stack_pointer:08X} is not a word-aligned SRAM address "
            f"(0x{SRAM_BASE:08X} and above); is this an image for 0x{FLASH_BASE:08X}?")
    if reset_vector % 2 != 1 or not (FLASH_BASE + 8 <= (reset_vector & ~1) < FLASH_BASE + len(image)):
        faults.append(
            f"{name}: reset vector 0x{reset_vector:08X} is not an odd (Thumb) address inside the image "
            f"(0x{FLASH_BASE:08X} to 0x{FLASH_BASE + len(image):08X})")


def check_pe64(path, what, faults):
    name = f"{what} {path}"
    try:
        pe = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError as error:
        # Past the MZ (DOS) header, pefile looks for the NT (PE) headers where e_lfanew points.
        header = "no PE header" if "NT Headers" in error.value or "e_lfanew" in error.value else "no MZ header"
        faults.append(f"{name}: not a Windows executable file ({header})")
        return
    machine, magic = pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic
    pe.close()
    if machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"] or magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        faults.append(f"{name}: not a PE32+ x86-64 file (machine 0x{machine:04X}, optional header 0x{magic:03X})")


def check_elf64(path, what, faults):
    name = f"{what} {path}"
    with open(path, "rb") as f:
        try:
            elf = ELFFile(f)
        except ELFError:
            faults.append(f"{name}: not an ELF file")
            return
        if elf.elfclass != 64 or not elf.little_endian or elf["e_machine"] != "EM_X86_64":
            faults.append(f"{name}: not a 64-bit x86-64 ELF file")


PLACEHOLDER_SUPPORT_ADDRESS = "support@vantrel.example"
# Names reserved for documentation and tests (RFC 2606, RFC 6761): nobody
# receives mail or serves pages there.
RESERVED_TOP_LEVEL = ("example", "test", "invalid", "localhost")
RESERVED_SECOND_LEVEL = ("example.com", "example.net", "example.org")
CONTROL_NAMES = {"\n": "a line feed", "\r": "a carriage return", "\t": "a tab"}


def check_one_line(name, value, faults):
    for position, c in enumerate(value):
        if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F:
            what = CONTROL_NAMES.get(c, f"the control character U+{ord(c):04X}")
            faults.append(f"{name}: holds {what} at position {position}; a setting is one line of text")
            return


def address_domain(address):
    """The domain of an e-mail address (also in "Name <user@domain>" form) or
    the host of a web address; None where there is neither."""
    mail = re.search(r"@([^\s<>@]+)\s*>?\s*$", address)
    if mail:
        return mail.group(1)
    parts = urllib.parse.urlsplit(address if "//" in address else "//" + address)
    return parts.hostname


def is_reserved(domain):
    domain = domain.lower().rstrip(".")
    return any(domain == reserved or domain.endswith("." + reserved)
               for reserved in RESERVED_TOP_LEVEL + RESERVED_SECOND_LEVEL)


# One label of a domain name: letters (any script), digits and inner hyphens.
_LABEL = r"(?:[^\W_](?:[\w-]*[^\W_])?)"
_MAILBOX = re.compile(r"(?:[^<>@]*<)?\s*([^\s<>@,;\"]+)@([^\s<>@,;]+?)\s*>?\s*")


def mail_address_fault(address):
    """Why `address` is not one mail address under a real mail domain (as
    "user@domain" or "Name <user@domain>"), or None."""
    if address.count("@") > 1 or re.search(r"[,;]", address.split("<")[-1]):
        return "holds more than one address; the failure reports show one"
    match = _MAILBOX.fullmatch(address)
    if match is None:
        return "is no mail address (user@domain)"
    domain = match.group(2).rstrip(".")
    if domain.startswith("[") or re.fullmatch(r"[\d.]+|[0-9A-Fa-f:.]+:[0-9A-Fa-f:.]*", domain):
        return f"{match.group(2)} is an address literal, not a mail domain"
    labels = domain.split(".")
    if len(labels) < 2 or not all(re.fullmatch(_LABEL, label) for label in labels) or labels[-1].isdigit():
        return f"{match.group(2)} is no mail domain (name.tld)"
    return None


def check_release_address(name, address, faults):
    if not address.strip():
        faults.append(f"{name}: is empty; a release needs the address that the failure report shows")
        return
    if name == "VANTREL_SUPPORT_ADDRESS" and PLACEHOLDER_SUPPORT_ADDRESS in address.lower():
        faults.append(f"{name} {address!r}: is the placeholder; a release needs the maker's support address")
        return
    if name == "VANTREL_SUPPORT_ADDRESS":
        fault = mail_address_fault(address)
        if fault:
            faults.append(f"{name} {address!r}: {fault}; a release needs the maker's support address")
            return
    domain = address_domain(address)
    if domain and is_reserved(domain):
        faults.append(f"{name} {address!r}: {domain} is a domain reserved for examples; nobody answers there")


def host_resolves(host, seconds=10):
    """Whether the system's resolver finds an address for `host`, asked in a
    process of its own so that a resolver that hangs is bounded."""
    try:
        return subprocess.run(["getent", "ahosts", host], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=seconds).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def timestamp_service_fault(url):
    """Why the time-stamping service `url` cannot answer, or None: a signing
    build finds out now, not after its qualification."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return "is no http:// or https:// address of a time-stamping service"
    if is_reserved(parts.hostname):
        return f"{parts.hostname} is a domain reserved for examples; no time-stamping service answers there"
    if not host_resolves(parts.hostname):
        return (f"the host {parts.hostname} does not resolve (no address found for it); check the name and "
                f"this machine's network")
    return None


def check_timestamp_service(url, faults):
    if url.strip():
        fault = timestamp_service_fault(url)
        if fault:
            faults.append(f"VANTREL_SIGNING_TIMESTAMP_URL {url!r}: {fault}")


def check_not_demo(path, faults):
    with open(path, "rb") as f:
        image = f.read()
    if DEMO_LABEL.rstrip(b"\0") in image:
        faults.append(f"VANTREL_FIRMWARE_FILE: firmware image {path} is the demo image; a release needs the "
                      f"maker's firmware image")


def check_icon(path, faults):
    """A Windows .ico file: ICONDIR (reserved 0, type 1, count), the entries,
    and each image (PNG or a BITMAPINFOHEADER) inside the file."""
    name = f"VANTREL_ICON_FILE: icon {path}"
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 6:
        faults.append(f"{name}: is not an .ico file ({len(data)} bytes)")
        return
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        faults.append(f"{name}: is not an .ico file (header {data[:6].hex()})")
        return
    if 6 + 16 * count > len(data):
        faults.append(f"{name}: its directory of {count} images runs past the end of the file")
        return
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        image = data[offset:offset + size]
        if size < 8 or offset < 6 + 16 * count or offset + size > len(data):
            faults.append(f"{name}: image {i + 1} ({size} bytes at {offset}) lies outside the file")
            return
        if not (image.startswith(b"\x89PNG\r\n\x1a\n") or struct.unpack_from("<I", image, 0)[0] == 40):
            faults.append(f"{name}: image {i + 1} is neither PNG nor a bitmap")
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--system", required=True, choices=["Windows", "Linux"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--tool", required=True)
    # Left out for a library that the build makes itself.
    parser.add_argument("--library")
    # NAME=VALUE of every setting, each to be one line of text.
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("--icon", default="")
    parser.add_argument("--release", action="store_true")
    args = parser.parse_args()

    faults = []
    settings = dict(setting.split("=", 1) for setting in args.setting)
    for name, value in settings.items():
        check_one_line(name, value, faults)
    if not args.version or any(not (0x20 <= ord(c) <= 0x7E) for c in args.version):
        faults.append(f"VANTREL_FIRMWARE_VERSION {args.version!r}: must be non-empty printable ASCII")
    inputs = [("VANTREL_FIRMWARE_FILE", "firmware image", args.firmware),
              ("VANTREL_FLASH_TOOL_FILE", "flashing tool", args.tool),
              ("VANTREL_USB_LIBRARY_FILE", "USB library", args.library)]
    if args.library is None:
        inputs.pop()
    present = {}
    for variable, what, path in inputs:
        if not path or not os.path.isfile(path):
            faults.append(f"{variable}: {what} {path or '(not set)'} does not exist or is not a file")
        else:
            present[what] = path
    if "firmware image" in present:
        check_firmware(present["firmware image"], faults)
    check_binary = check_pe64 if args.system == "Windows" else check_elf64
    for what in ("flashing tool", "USB library"):
        if what in present:
            check_binary(present[what], what, faults)
    if args.icon:
        if args.system != "Windows":
            faults.append("VANTREL_ICON_FILE: an icon applies to the Windows updater only; leave it empty here")
        elif not os.path.isfile(args.icon):
            faults.append(f"VANTREL_ICON_FILE: icon {args.icon} does not exist or is not a file")
        else:
            check_icon(args.icon, faults)
    if args.release:
        if "firmware image" in present:
            check_not_demo(present["firmware image"], faults)
        for name in ("VANTREL_SUPPORT_ADDRESS", "VANTREL_DRIVER_TOOL_ADDRESS"):
            check_release_address(name, settings.get(name, ""), faults)
        check_timestamp_service(settings.get("VANTREL_SIGNING_TIMESTAMP_URL", ""), faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
