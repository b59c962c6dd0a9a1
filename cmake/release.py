#!/usr/bin/env python3
"""The release step after every link of the updater.

  release.py SETTINGS.json UPDATER

Qualifies a release on the simulated device (qualify.py) when SETTINGS ask
for it, signs UPDATER in place when they name a certificate and key, then writes
<name>.release.txt beside it: the firmware version, the three files the updater
carries (size, SHA-256, and the version the tool and library name for
themselves where it can be read) and the SHA-256 of the updater itself.

The key's passphrase comes only from the environment variable
VANTREL_SIGNING_PASSPHRASE. It reaches osslsigncode through a file of mode 0600
in a private temporary folder, removed right after, never through a command
line, and is taken out of the environment osslsigncode runs in.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qualify import QualificationFailure, layout_size, qualify
from release_folder import ReleaseFolderFailure, digest, make_release_folder

PASSPHRASE_VARIABLE = "VANTREL_SIGNING_PASSPHRASE"
DESCRIPTION = "Vantrel firmware updater"


class Failure(Exception):
    pass


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def key_is_encrypted(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    return b"-----BEGIN ENCRYPTED PRIVATE KEY-----" in head or b"Proc-Type: 4,ENCRYPTED" in head


def sign(settings, updater):
    passphrase = os.environ.get(PASSPHRASE_VARIABLE) or None
    key = settings["signing_key"]
    if passphrase is None and key_is_encrypted(key):
        raise Failure(f"the key {key} is encrypted: set its passphrase in the environment variable "
                      f"{PASSPHRASE_VARIABLE} of the build")
    signed = updater + ".signing"
    remove(signed)
    argv = [settings["signing_tool"], "sign", "-certs", settings["signing_certificate"], "-key", key,
            "-h", "sha256", "-n", DESCRIPTION]
    if settings.get("signing_timestamp_url"):
        argv += ["-ts", settings["signing_timestamp_url"]]
    environment = {name: value for name, value in os.environ.items() if name != PASSPHRASE_VARIABLE}
    private = tempfile.mkdtemp(prefix="vantrel-sign-")
    try:
        if passphrase is not None:
            passphrase_file = os.path.join(private, "passphrase")
            fd = os.open(passphrase_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(passphrase)
            argv += ["-readpass", passphrase_file]
        argv += ["-in", updater, "-out", signed]
        # A session of its own and no standard input: OpenSSL cannot stop the
        # build to ask for a passphrase on the terminal.
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                start_new_session=True)
    finally:
        shutil.rmtree(private, ignore_errors=True)
    if result.returncode != 0 or not os.path.isfile(signed):
        remove(signed)
        output = (result.stdout + result.stderr).decode(errors="replace")
        if passphrase:
            output = output.replace(passphrase, "(passphrase)")
        raise Failure(f"osslsigncode could not sign the updater (exit status {result.returncode}):\n"
                      f"{output.strip()}")
    os.replace(signed, updater)


def tool_version(path):
    """The name and version dfu-util prints as its banner, from the string in the binary."""
    with open(path, "rb") as f:
        data = f.read()
    found = set(re.findall(rb"(?<![\w.-])dfu-util (\d+(?:\.\d+)+)(?=[\n\0])", data))
    if len(found) != 1:
        return "unknown"
    return "dfu-util " + found.pop().decode()


LINUX_LIBRARY_PROBE = """
import ctypes, sys
class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint16), ("minor", ctypes.c_uint16), ("micro", ctypes.c_uint16),
                ("nano", ctypes.c_uint16), ("rc", ctypes.c_char_p), ("describe", ctypes.c_char_p)]
get_version = ctypes.CDLL(sys.argv[1]).libusb_get_version
get_version.restype = ctypes.POINTER(Version)
v = get_version().contents
print(f"{v.major}.{v.minor}.{v.micro}.{v.nano}{(v.rc or b'').decode()}")
"""


def library_version(path, settings):
    """What the library says of itself: libusb_get_version() of the Linux
    library (in a process of its own), the FileVersion of the DLL's version
    resource, read with windres."""
    if settings["target_system"] == "Linux" and sys.platform.startswith("linux"):
        try:
            result = subprocess.run([sys.executable, "-c", LINUX_LIBRARY_PROBE, os.path.abspath(path)],
                                    capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return "unknown"
        text = result.stdout.decode(errors="replace").strip()
        if result.returncode != 0 or not re.fullmatch(r"\d+\.\d+\.\d+\.\d+[\w.-]*", text):
            return "unknown"
        return "libusb " + text
    compiler = settings.get("resource_compiler")
    if settings["target_system"] != "Windows" or not compiler:
        return "unknown"
    try:
        result = subprocess.run([compiler, "-i", path, "-O", "rc"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    text = result.stdout.decode(errors="replace")
    match = re.search(r'VALUE "FileVersion", L?"([0-9][0-9A-Za-z.\- ]*)"', text)
    if result.returncode != 0 or match is None:
        return "unknown"
    return "libusb " + match.group(1).strip()


def file_lines(title, path, version=None):
    lines = [f"{title}: {os.path.basename(path)}",
             f"  size: {os.path.getsize(path)}",
             f"  sha256: {digest(path)}"]
    if version is not None:
        lines.append(f"  version: {version}")
    return lines


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        settings = json.load(f)
    updater = sys.argv[2]
    manifest = os.path.join(os.path.dirname(updater),
                            os.path.splitext(os.path.basename(updater))[0] + ".release.txt")
    # Whatever fails below, no manifest or release folder of an earlier build
    # stays beside it.
    remove(manifest)
    release_folder = settings.get("release_folder")
    if release_folder:
        shutil.rmtree(release_folder, ignore_errors=True)
    signing = "signing_key" in settings
    unsigned_digest = digest(updater)
    qualification = settings.get("qualification")
    if qualification:
        try:
            qualify(settings)
        except QualificationFailure as failure:
            # What failed must not be shipped, signed or not.
            remove(updater)
            print(f"release: the qualification on the simulated device (layout {qualification['layout']}) "
                  f"failed: {failure}\nrelease: {updater} was removed; it is built and qualified again by the "
                  f"next build", file=sys.stderr)
            return 1
    if signing:
        try:
            sign(settings, updater)
        except Failure as failure:
            # An unsigned file under the release's name could be shipped by mistake.
            remove(updater)
            print(f"release: {failure}\nrelease: {updater} was removed; it is built and signed again "
                  f"by the next build", file=sys.stderr)
            return 1

    lines = ["Vantrel firmware updater release",
             f"firmware version: {settings['firmware_version']}",
             f"support address: {settings['support_address']}"]
    if qualification:
        lines += ["qualification: passed",
                  f"qualification layout: {qualification['layout']} ({layout_size(qualification['layout']) // 1024} "
                  f"KiB of flash)",
                  f"qualification tool: {tool_version(settings['tool'])}"]
    else:
        lines.append("qualification: not qualified")
    lines.append("")
    lines += file_lines("updater", updater)
    if signing:
        lines.append("  signature: Authenticode")
        lines.append(f"  unsigned sha256: {unsigned_digest}")
    else:
        lines.append("  signature: none")
    lines.append("")
    lines += file_lines("firmware image", settings["firmware"])
    lines.append("")
    versions = {"tool": tool_version(settings["tool"]), "library": library_version(settings["library"], settings)}
    lines += file_lines("flash tool", settings["tool"], versions["tool"])
    lines.append("")
    lines += file_lines("usb library", settings["library"], versions["library"])
    text = "\n".join(lines) + "\n"
    partial = manifest + ".partial"
    with open(partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(partial, manifest)
    if release_folder:
        try:
            make_release_folder(settings, updater, manifest, versions["tool"], versions["library"])
        except (ReleaseFolderFailure, OSError) as failure:
            shutil.rmtree(release_folder, ignore_errors=True)
            remove(updater)
            remove(manifest)
            print(f"release: the release folder {release_folder} could not be made: {failure}\n"
                  f"release: {updater} was removed; it is built again by the next build", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
