#!/usr/bin/env python3
"""Writes the settings of the release step (cmake/release.cmake) as JSON.

  settings_file.py FILE NAME=VALUE...

Each value is a string; a NAME of the form GROUP.NAME goes into the object
GROUP. FILE is written only when its contents change (under another name,
then renamed into place), so that an unchanged configuration does not run
the release step again.
"""
import json
import os
import sys


def settings(arguments):
    found = {}
    for argument in arguments:
        name, value = argument.split("=", 1)
        group, _, member = name.rpartition(".")
        (found.setdefault(group, {}) if group else found)[member] = value
    return found


def main():
    path = sys.argv[1]
    text = json.dumps(settings(sys.argv[2:]), indent=2, ensure_ascii=False) + "\n"
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".part", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".part", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
