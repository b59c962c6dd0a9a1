"""Properties of the built updater file itself."""
import unittest

import pefile

import harness as h
from vantrel import payload_check

# DLLs that Windows always loads from its system directory (the KnownDLLs and
# ntdll), whatever lies beside the program.
KNOWN_SYSTEM_DLLS = {
    "kernel32.dll", "ntdll.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "gdi32.dll", "shell32.dll",
    "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "sechost.dll", "shlwapi.dll", "ws2_32.dll", "combase.dll",
}


class ImportTable(h.UpdaterTestCase):
    def test_windows_updater_imports_only_system_dlls(self):
        if not h.WINDOWS:
            self.skipTest("the import table is a property of the Windows build")
        pe = pefile.PE(str(h.UPDATER), fast_load=True)
        self.assertEqual((pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic),
                         (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], payload_check.PE32_PLUS))
        names = set(payload_check.pe_imports(h.UPDATER))
        self.assertIn("kernel32.dll", names)
        self.assertEqual(names - KNOWN_SYSTEM_DLLS, set())


class RuntimeFailurePaths(h.UpdaterTestCase):
    def test_windows_updater_carries_none_of_the_librarys_abort_texts(self):
        # The library's own terminate handler (which prints these and aborts,
        # and brings the demangler) is replaced by the updater's; the Linux
        # updater takes the library from the system, so the texts are in
        # neither build's own file.
        if not h.WINDOWS:
            self.skipTest("the Linux updater links the C++ library dynamically")
        data = h.UPDATER.read_bytes()
        for text in (b"terminate called after throwing", b"terminate called without an active exception",
                     b"terminate called recursively"):
            with self.subTest(text):
                self.assertNotIn(text, data)


if __name__ == "__main__":
    unittest.main()
