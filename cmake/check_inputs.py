#!/usr/bin/env python3
"""Checks the updater's build-time inputs before anything is built from them.

Prints one line per fault, naming the file and what is wrong, and exits 1 when
there is any.
"""
import argparse
import os
import struct
import sys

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
    with open(path, "rb") as f:
        head = f.read(4096)
    name = f"{what} {path}"
    if head[:2] != b"MZ" or len(head) < 0x40:
        faults.append(f"{name}: not a Windows executable file (no MZ header)")
        return
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if pe + 26 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        faults.append(f"{name}: not a Windows executable file (no PE header)")
        return
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    magic = struct.unpack_from("<H", head, pe + 24)[0]
    if machine != 0x8664 or magic != 0x20B:
        faults.append(f"{name}: not a PE32+ x86-64 file (machine 0x{machine:04X}, optional header 0x{magic:03X})")


def check_elf64(path, what, faults):
    with open(path, "rb") as f:
        head = f.read(64)
    name = f"{what} {path}"
    if head[:4] != b"\x7fELF":
        faults.append(f"{name}: not an ELF file")
        return
    machine = struct.unpack_from("<H", head, 18)[0]
    if head[4] != 2 or head[5] != 1 or machine != 62:
        faults.append(f"{name}: not a 64-bit x86-64 ELF file")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--system", required=True, choices=["Windows", "Linux"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--tool", required=True)
    # Left out for a library that the build makes itself.
    parser.add_argument("--library")
    args = parser.parse_args()

    faults = []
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
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
