#!/usr/bin/env python3
"""Writes the demo firmware image that a build carries when no release image is
named: a raw Cortex-M image for flash at 0x08000000 that does nothing useful.
It is labelled as a demo inside and is never a real release.

Every configuration runs it; the file is written only when its bytes change,
so that an unchanged image leaves the payloads and the updaters built.
"""
import os
import pathlib
import struct
import sys

SIZE = 106404
LABEL = b"VANTREL DEMO FIRMWARE IMAGE - NOT A RELEASE - FOR TESTING THE UPDATER ONLY\0"


def main():
    out = sys.argv[1]
    image = bytearray(SIZE)
    # Vector table: stack at the top of 24 KiB of SRAM, reset handler at 0x1D8
    # (Thumb bit set), the other handlers on the same endless loop.
    struct.pack_into("<II", image, 0, 0x20006000, 0x080001D9)
    for vector in range(2, 16):
        struct.pack_into("<I", image, vector * 4, 0x080001D9)
    struct.pack_into("<H", image, 0x1D8, 0xE7FE)  # b .
    image[0x200:0x200 + len(LABEL)] = LABEL
    # A fixed pseudo-random fill, so that a flash dump shows every byte's place.
    state = 0x1234567
    for i in range(0x400, SIZE):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        image[i] = (state >> 16) & 0xFF
    path = pathlib.Path(out)
    if path.is_file() and path.read_bytes() == image:
        return
    # Whole or not at all: an interrupted write leaves the old file.
    partial = path.with_name(path.name + ".part")
    partial.write_bytes(image)
    os.replace(partial, path)


if __name__ == "__main__":
    main()
