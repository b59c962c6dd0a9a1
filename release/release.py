#!/usr/bin/env python3
"""The release step after every link of the updater.

  release.py SETTINGS.json UPDATER

Qualifies a release on the simulated device (qualify.py) when SETTINGS ask
for it, signs UPDATER in place when they name a certificate and key
(signing.py), then writes <name>.release.txt beside it: the firmware version
and settings, what the release was built from (provenance.py: the commit,
the checkout's changes, the source date, the toolchain's Debian packages),
the three files the updater carries (size, SHA-256, and the version the tool
and library name for themselves where it can be read) and the SHA-256 of the
updater itself. What the release folder needs from elsewhere is found before
the qualification, so that a missing part stops the step before a time stamp
is spent. A release's folder is written beside the last good one and takes
its place only when it is complete; the build then ends with a short summary
and the release's files with their digests.

Whatever fails, or stops the build (SIGTERM, SIGINT, SIGHUP, or the end of
the build's ninja or cmake, however they ended), the updater and its manifest
are removed, so that nothing unqualified or unsigned is left under their
names, and the release folder of the last good build stays as it was. What a
step that was killed outright leaves (a half-written folder or manifest) lies
under names of its own, which the next step clears first. A stop that comes
once the new release folder has taken its place leaves that release as it
is, complete, and says so.

The key's passphrase and the token's PIN are taken from the environment
before anything else happens (signing.start_again_without_secrets and
take_secrets), so that nothing the step starts inherits them: only the
signing commands get one, through a pipe.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pefile

import provenance
import signing
from check_inputs import timestamp_service_fault
from lifetime import BuildWatch
from qualify import QualificationFailure, qualify
from release_folder import ReleaseFolderFailure, digest, gather, make_release_folder
from vantrel import simulated
from vantrel.pe_resources import read_resources, version_strings


class Stopped(BaseException):
    """A signal to the build: the step ends, cleaning up on its way out."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class BuildEnded(BaseException):
    """The build that runs the step is gone (lifetime.BuildWatch)."""

    def __init__(self, process):
        super().__init__(process)
        self.process = process


def _stop(number, frame):
    raise Stopped(number)


def _build_ended(process):
    raise BuildEnded(process)


# The signals that stop the step, and the watch's timer, held back while the
# release folder changes places.
HELD_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM}


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def discard(path):
    """Removes a file or a folder at `path`, whichever lies there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        remove(path)


def say(text):
    """A line on standard error, which may be gone with the build."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


class Names:
    """The files the step writes: the updater and its manifest, the names of
    their unfinished forms, and the release folder with its new and its
    previous form."""

    def __init__(self, updater, release_folder):
        self.updater = updater
        self.manifest = os.path.join(os.path.dirname(updater),
                                     os.path.splitext(os.path.basename(updater))[0] + ".release.txt")
        self.manifest_partial = self.manifest + ".partial"
        self.unsigned = updater + ".unsigned"
        self.signed = updater + ".signing"
        self.folder = release_folder
        self.folder_partial = release_folder + ".partial" if release_folder else None
        self.folder_previous = release_folder + ".previous" if release_folder else None
        # Whether the new release folder has taken the place of the last one.
        self.published = False

    def clear_unfinished(self):
        """What an earlier step left unfinished goes; a last good folder that
        was moved aside to make room comes back, or goes where the folder
        holds a newer release."""
        for path in (self.manifest_partial, self.unsigned, self.signed, self.folder_partial):
            if path:
                discard(path)
        if self.folder and os.path.isdir(self.folder_previous):
            if os.path.exists(self.folder):
                discard(self.folder_previous)
            else:
                os.rename(self.folder_previous, self.folder)

    def withdraw(self):
        """Nothing stays under the release's names."""
        remove(self.updater)
        remove(self.manifest)
        self.clear_unfinished()


def tool_lines(output):
    return "".join(f"  | {line}\n" for line in output.strip().splitlines())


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
    resource."""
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
    if settings["target_system"] != "Windows":
        return "unknown"
    try:
        version = version_strings(read_resources(path)).get("FileVersion", "")
    except pefile.PEFormatError:
        return "unknown"
    if not re.fullmatch(r"[0-9][0-9A-Za-z.\- ]*", version):
        return "unknown"
    return "libusb " + version.strip()


def file_lines(title, path, version=None):
    lines = [f"{title}: {os.path.basename(path)}",
             f"  size: {os.path.getsize(path)}",
             f"  sha256: {digest(path)}"]
    if version is not None:
        lines.append(f"  version: {version}")
    return lines


def put_in_place(names):
    """Moves the complete new release folder to its name; the last good one
    gives way only now. No signal comes between the two renames and the
    note that the new folder is in place, so that a stop says what is true."""
    discard(names.folder_previous)
    held = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    try:
        if os.path.exists(names.folder):
            os.rename(names.folder, names.folder_previous)
        os.rename(names.folder_partial, names.folder)
        names.published = True
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    discard(names.folder_previous)


def digest_table(sums):
    """The release's files and their SHA-256, as SHA256SUMS lists them."""
    return ["  files (sha256):"] + [f"    {line}" for line in sums]


def summary(settings, release_folder, signer, time_stamped, state, sums):
    qualification = settings.get("qualification")
    lines = [f"release: done, in {release_folder}",
             f"  firmware {settings['firmware_version']}, image sha256 {digest(settings['firmware'])}",
             f"  support address {settings['support_address']}, driver address {settings['driver_tool_address']}",
             state.summary_line()]
    if qualification:
        lines.append(f"  qualified on layout {qualification['layout']} "
                     f"({simulated.layout(qualification['layout']).size // 1024} KiB of flash)")
    else:
        lines.append("  not qualified")
    if signer:
        lines.append(f"  signed by {signer['subject']}, certificate valid until "
                     f"{signer['not_after']:%Y-%m-%d %H:%M UTC}")
        lines.append(f"  time-stamped by {settings['signing_timestamp_url']}" if time_stamped else
                     "  not time-stamped: the signature is trusted only until the certificate expires")
    else:
        lines.append("  not signed")
    return "\n".join(lines + digest_table(sums))


def preflight(settings, names, contents_wanted):
    """What the release needs and can be checked before the qualification
    and the signature: the release folder's parts, the time-stamping
    service's host. Returns the release folder's contents (or None)."""
    contents = gather(settings, names.updater) if contents_wanted else None
    url = settings.get("signing_timestamp_url") if "signing_certificate" in settings else None
    if url:
        fault = timestamp_service_fault(url)
        if fault:
            raise PreflightFailure(f"the time-stamping service {url} cannot be reached: {fault}")
    return contents


class PreflightFailure(Exception):
    pass


def main():
    # Before anything is started, so that nothing inherits them.
    signing.start_again_without_secrets()
    secrets = signing.take_secrets()
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, _stop)
    updater = sys.argv[2]
    names = Names(updater, None)
    try:
        with BuildWatch(_build_ended):
            with open(sys.argv[1], encoding="utf-8") as f:
                settings = json.load(f)
            names = Names(updater, settings.get("release_folder"))
            return release(settings, names, secrets)
    except Stopped as stopped:
        name = signal.Signals(stopped.number).name
        say(f"release: stopped by {name}; {stopped_after(names)}")
        # Ends as the signal would have ended it, for whoever waits for the build.
        signal.signal(stopped.number, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.number)
        return 128 + stopped.number
    except BuildEnded as ended:
        say(f"release: the build ended ({ended.process} is gone), so the release step stops; {stopped_after(names)}")
        return 1
    except Exception as error:
        # Whatever else goes wrong is one line too, and leaves nothing under
        # the release's names.
        hold_stops()
        names.withdraw()
        say(f"release: the release step failed: {type(error).__name__}: {error}\nrelease: {updater} was removed "
            f"and the release folder left as it was; it is built again by the next build")
        return 1


def hold_stops():
    """From here on the step cleans up: a second signal (a second Ctrl+C) or
    the build watch does not cut that short."""
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)


def stopped_after(names):
    """Cleans up after a stop, and says what it left."""
    hold_stops()
    if names.published:
        # The new release is complete and in place: it stays, and the last
        # one goes.
        discard(names.folder_previous)
        return (f"the release folder {names.folder} already held this build's release, complete, and keeps it "
                f"({names.updater} is its updater)")
    names.withdraw()
    return f"{names.updater} was removed, the release folder was left as it was"


def release(settings, names, secrets):
    updater = names.updater
    # Whatever fails below, no manifest of an earlier build stays beside it,
    # and nothing that an earlier step left unfinished.
    remove(names.manifest)
    names.clear_unfinished()
    signing_settings = "signing_certificate" in settings
    qualification = settings.get("qualification")
    signer, time_stamped = None, False
    unsigned = updater
    try:
        contents = preflight(settings, names, bool(names.folder))
        linked = sorted({package for _, package in contents["runtimes"]}) if contents else []
        state, epoch, source_lines = provenance.manifest_lines(settings, linked)
        signing_tool = provenance.program_line(settings["signing_tool"]) if signing_settings else None
    except (ReleaseFolderFailure, PreflightFailure, provenance.ProvenanceFailure) as failure:
        names.withdraw()
        say(f"release: the release cannot be made: {failure}\nrelease: {updater} was removed before its "
            f"qualification and signature; it is built again by the next build")
        return 1
    if signing_settings or qualification:
        # Until it is qualified and signed the updater lies under a name of
        # its own, so that no step killed meanwhile leaves it unqualified or
        # unsigned under its own.
        unsigned = names.unsigned
        os.replace(updater, unsigned)
    if signing_settings:
        # The certificate and key first: a fault there is found before the
        # qualification's minutes.
        try:
            signer = signing.check_for_signing(settings, secrets)
        except signing.SigningFailure as failure:
            return signing_failed(names, failure)
    unsigned_digest = digest(unsigned)
    if qualification:
        try:
            qualify(settings)
        except QualificationFailure as failure:
            # What failed must not be shipped, signed or not.
            names.withdraw()
            say(f"release: the qualification on the simulated device (layout {qualification['layout']}) "
                f"failed: {failure}\nrelease: {updater} was removed; it is built and qualified again by the "
                f"next build")
            return 1
    if signing_settings:
        try:
            time_stamped = signing.sign(settings, unsigned, names.signed, secrets)
        except signing.SigningFailure as failure:
            return signing_failed(names, failure)
        os.replace(names.signed, updater)
        remove(unsigned)
    elif unsigned != updater:
        os.replace(unsigned, updater)

    lines = ["Vantrel firmware updater release",
             f"firmware version: {settings['firmware_version']}",
             f"support address: {settings['support_address']}",
             f"driver tool address: {settings['driver_tool_address']}"]
    if settings.get("company_name"):
        lines.append(f"company name: {settings['company_name']}")
    if settings.get("icon"):
        lines.append(f"icon sha256: {digest(settings['icon'])}")
    if qualification:
        lines += ["qualification: passed",
                  f"qualification layout: {qualification['layout']} "
                  f"({simulated.layout(qualification['layout']).size // 1024} KiB of flash)",
                  f"qualification tool: {tool_version(settings['tool'])}"]
    else:
        lines.append("qualification: not qualified")
    lines += ["", *source_lines, ""]
    lines += file_lines("updater", updater)
    if signing_settings:
        lines.append("  signature: Authenticode")
        lines.append(f"  signing tool: {signing_tool}")
        lines.append(f"  unsigned sha256: {unsigned_digest}")
        lines.append(f"  time stamp: {settings['signing_timestamp_url']}" if time_stamped else "  time stamp: none")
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
    with open(names.manifest_partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(names.manifest_partial, names.manifest)
    if names.folder:
        try:
            sums = make_release_folder(settings, contents, names.folder_partial, updater, names.manifest,
                                       versions["tool"], versions["library"], epoch)
            put_in_place(names)
        except (ReleaseFolderFailure, OSError) as failure:
            names.withdraw()
            say(f"release: the release folder {names.folder} could not be made: {failure}\n"
                f"release: {updater} was removed and the release folder left as it was; it is built again by "
                f"the next build")
            return 1
        try:
            print(summary(settings, names.folder, signer, time_stamped, state, sums), flush=True)
        except OSError:
            # The build's output is gone; the release is made all the same.
            pass
    return 0


def signing_failed(names, failure):
    # An unsigned file under the release's name could be shipped by mistake.
    names.withdraw()
    say(f"release: signing failed: {failure.line} ({names.updater} was removed; the next build signs again)"
        f"{chr(10) + tool_lines(failure.output) if failure.output.strip() else ''}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
