"""Properties of the built updater file itself."""
import re
import shutil
import subprocess
import unittest

import harness as h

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
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if objdump is None:
            self.skipTest("x86_64-w64-mingw32-objdump is not installed")
        dump = subprocess.run([objdump, "-p", str(h.UPDATER)], capture_output=True, text=True, check=True).stdout
        self.assertIn("pei-x86-64", subprocess.run([objdump, "-f", str(h.UPDATER)], capture_output=True,
                                                  text=True, check=True).stdout)
        names = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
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
