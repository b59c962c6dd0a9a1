"""The resources of a Windows executable or DLL (pefile): read by the release
step for the version a DLL names for itself, and by the tests of a release's
version resource."""
import pefile


def read_resources(path):
    """The PE file with its resource directory parsed (and with it the version
    resource, if any)."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    return pe


def version_strings(pe):
    """{name: value} of the string tables of the version resource; empty
    without one."""
    strings = {}
    for file_info in pe.FileInfo[0] if getattr(pe, "FileInfo", None) else []:
        if file_info.Key != b"StringFileInfo":
            continue
        for table in file_info.StringTable:
            for name, text in table.entries.items():
                strings[name.decode("utf-8")] = text.decode("utf-8")
    return strings
