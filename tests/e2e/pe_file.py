"""Reads what the release checks need from a PE32+ file: header fields, the
certificate table, resources and the version resource. Written from the PE
format itself, independent of the tools (windres, osslsigncode) that build
the updater."""
import struct

RT_VERSION = 16
RT_MANIFEST = 24

# Offsets in the PE32+ optional header.
CHECKSUM_OFFSET = 64
DATA_DIRECTORY_OFFSET = 112
RESOURCE_DIRECTORY = 2
SECURITY_DIRECTORY = 4


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        (self.machine, section_count, self.time_date_stamp, symbol_table, symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, self.pe + 4)
        # Names longer than eight characters (.debug_info, ...) are "/n":
        # offset n in the COFF string table after the symbols.
        strings = symbol_table + 18 * symbol_count
        self.optional = self.pe + 24
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            raise ValueError("not PE32+")
        self.checksum = struct.unpack_from("<I", data, self.optional + CHECKSUM_OFFSET)[0]
        self.sections = []
        table = self.optional + optional_size
        for i in range(section_count):
            name, virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            name = name.rstrip(b"\0").decode()
            if name.startswith("/") and symbol_table:
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode()
            self.sections.append((name, virtual_address, virtual_size, raw_pointer, raw_size))

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def directory_offset(self, index):
        return self.optional + DATA_DIRECTORY_OFFSET + 8 * index

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directory_offset(index))

    def section_of(self, offset):
        """Name of the section whose file bytes hold `offset`, or the header
        or trailing part it falls in."""
        for name, _, _, raw_pointer, raw_size in self.sections:
            if raw_pointer <= offset < raw_pointer + raw_size:
                return name
        return "headers" if offset < self.sections[0][3] else "after the sections"

    def rva_to_offset(self, rva):
        for _, virtual_address, virtual_size, raw_pointer, raw_size in self.sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_pointer + rva - virtual_address
        raise ValueError(f"RVA 0x{rva:x} is in no section")

    def resources(self):
        """{(type, name, language): bytes} and the time stamps of every
        resource directory table."""
        rva, size = self.directory(RESOURCE_DIRECTORY)
        found, stamps = {}, []
        if not rva:
            return found, stamps
        base = self.rva_to_offset(rva)

        def walk(offset, path):
            _, stamp, _, _, named, numbered = struct.unpack_from("<IIHHHH", self.data, base + offset)
            stamps.append(stamp)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                if ident & 0x80000000:
                    name_at = base + (ident & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, name_at)[0]
                    ident = self.data[name_at + 2:name_at + 2 + 2 * length].decode("utf-16-le")
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (ident,))
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.rva_to_offset(data_rva)
                    found[path + (ident,)] = self.data[start:start + data_size]

        walk(0, ())
        return found, stamps

    def resource(self, kind):
        """The one resource of a type (any name and language)."""
        items = [data for key, data in self.resources()[0].items() if key[0] == kind]
        if len(items) != 1:
            raise ValueError(f"{len(items)} resources of type {kind}")
        return items[0]


def _node(data, offset):
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise ValueError(f"version resource node at {offset} has length {length}")
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:value_start + value_size]
    children = []
    child = (value_start + value_size + 3) & ~3
    while child < end:
        node = _node(data, child)
        children.append(node)
        child = (child + node[3] + 3) & ~3
    return key, value, children, length


def version_info(data):
    """(fixed file info as a dict, {string name: value}) from an RT_VERSION resource."""
    key, value, children, _ = _node(data, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version resource starts with {key!r}")
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_kind, file_type, _, date_ms,
     date_ls) = struct.unpack("<13I", value)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")
    fixed = {
        "file_version": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product_version": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
        "flags": flags, "os": os_kind, "type": file_type, "date": (date_ms, date_ls),
    }
    strings = {}
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, entries, _ in tables:
            for name, text, _, _ in entries:
                strings[name] = text.decode("utf-16-le").rstrip("\0")
    return fixed, strings
