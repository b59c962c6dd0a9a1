"""The release manifest (<name>.release.txt beside the updater), read back."""
import re

FIRST_LINE = "Vantrel firmware updater release"
# The titles of its sections; every other unindented line is a key of the top.
SECTIONS = ("updater", "firmware image", "flash tool", "usb library", "toolchain")


def parse(text):
    """{"": {top-level key: value}, section title: {"file": value, key: value}};
    ValueError for a text that is no release manifest."""
    sections = {"": {}}
    current = sections[""]
    lines = text.splitlines()
    if not lines or lines[0] != FIRST_LINE:
        raise ValueError(f"release manifest starts with {lines[:1]!r}")
    for line in lines[1:]:
        if not line:
            continue
        match = re.fullmatch(r"( *)([^:]+): (.*)", line)
        if match is None:
            raise ValueError(f"release manifest line {line!r} is not 'key: value'")
        indent, key, value = match.groups()
        if indent:
            current[key] = value
        elif key in SECTIONS:
            current = sections.setdefault(key, {"file": value})
        else:
            sections[""][key] = value
            current = sections[""]
    return sections
