"""Qualification of a release on the simulated device, before it is signed.

The twin is the updater with one payload changed: its USB library is the
simulated STM32 bootloader of tests/sim_device. It runs as an owner runs the
updater: alone in a fresh folder, Enter twice (the Windows twin under Wine).
A release qualifies when

- the twin prints the banner, the notice, the success report naming the
  release's version and the closing prompt, byte for byte, and ends with exit
  status 0, leaving its folder as it was;
- the simulated flash holds the firmware image byte for byte from 0x08000000,
  the rest of the sectors the tool erased is erased, and every other byte is
  as the part came up;
- a second run, whose device is lost halfway through the download, ends in the
  failure report.

The part's flash layout is a setting, so that an image too big for the maker's
part fails: the simulated part refuses addresses past its end, as the real one
does.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from lifetime import ends_with_this_process

FLASH_BASE = 0x08000000
KIB = 1024
_BANK = [16 * KIB] * 4 + [64 * KIB] + [128 * KIB] * 7
# Sector sizes of the internal flash of each part, from 0x08000000.
LAYOUTS = {
    "f401xc": [16 * KIB] * 4 + [64 * KIB] + [128 * KIB],
    "f401xe": [16 * KIB] * 4 + [64 * KIB] + [128 * KIB] * 3,
    "f411xe": [16 * KIB] * 4 + [64 * KIB] + [128 * KIB] * 3,
    "f405": _BANK,
    "f42x": _BANK + _BANK,
}
# Parts whose flash is that of another layout's.
TWINS = {"f407": "f405", "f43x": "f42x"}


def flash_layout(layout):
    """The layout of LAYOUTS that a layout name (or a twin's) stands for."""
    return TWINS.get(layout, layout)

# The texts of the update sequence, as the updater prints them.
BANNER = ("\nThis program will update your Vantrel device to version {version}. Please connect your device to "
          "this computer with a USB cable, and press the Power button while holding the Update button. Then press "
          "Enter to begin.\n")
UPDATING = "Updating. This may take up to one minute...\n"
SUCCESS = ("\nFirmware succesfully updated to version {version}. You may now disconnect your device\nfrom your "
           "computer, and delete this program.\n")
FAILURE_OPENING = ("\nWe've experienced a problem flashing the device. Please contact support: {support}, and include "
                   "the following message: \n\n ")
FAILURE_CLOSING = (". \n\n Note: You may need to download and run `zadig`,available at {driver} to install the "
                   "WinUSB driver.\n")
CLOSING = "\nPress Enter to exit.\n"


class QualificationFailure(Exception):
    pass


def layout_size(layout):
    return sum(LAYOUTS[flash_layout(layout)])


def initial_flash(size):
    """The flash as the simulated part comes up: byte i = (i * 7 + (i >> 11)) % 251."""
    return bytes((i * 7 + (i >> 11)) % 251 for i in range(size))


def sector_offsets(layout):
    offsets, at = [], 0
    for size in LAYOUTS[flash_layout(layout)]:
        offsets.append(at)
        at += size
    return offsets


class Twin:
    """Runs the twin in fresh folders, natively or under Wine."""

    def __init__(self, settings, work):
        q = settings["qualification"]
        self.path = q["twin"]
        self.layout = flash_layout(q["layout"])
        self.windows = settings["target_system"] == "Windows"
        self.wine_run = q.get("wine_run", "")
        self.wine_server = q.get("wine_server", "")
        self.wine_prefix = q.get("wine_prefix", "")
        self.work = work
        self.runs = 0
        # Nothing of the build's own environment reaches the twin that could
        # change the device or leak a secret: no passphrase, no other device
        # settings, no tool on PATH.
        self.environment = {name: value for name, value in os.environ.items()
                            if not name.startswith("VANTREL_") and not name.startswith("WINE")}
        self.environment["PATH"] = "/usr/bin:/bin"
        if self.windows:
            self.environment["VANTREL_WINEPREFIX"] = self.wine_prefix
            self.start_wine()

    def wine_server_step(self, step):
        subprocess.run([self.wine_server, step], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.environment, timeout=300,
                       preexec_fn=ends_with_this_process())

    def start_wine(self):
        """The prefix and one Wine server of its own from here to stop_wine
        (see scripts/wine-server: a server left to itself can end just as a
        run connects to it). The prefix is this build's own, so no one else's
        programs run in it."""
        os.makedirs(self.wine_prefix, exist_ok=True)
        self.wine_server_step("start")

    def stop_wine(self):
        """Ends the server and every Wine process of the prefix, and waits
        until they have ended."""
        if self.windows:
            self.wine_server_step("stop")

    def device_path(self, path):
        return "Z:" + path.replace("/", "\\") if self.windows else path

    def run(self, faults):
        """One run; returns (exit status, stdout, stderr, names left in the
        folder, flash dump or None, erased sector addresses or None).

        The twin's first act is to print its banner, so a run under Wine that
        printed nothing at all on either stream never reached the twin's own
        code: Wine itself failed to start it (seen once on a loaded machine,
        with no word from Wine). Such a run is made once more, in a fresh
        folder, and said so on standard error; the second one counts."""
        result = self.run_once(faults)
        status, stdout, stderr = result[:3]
        if self.windows and not stdout and not stderr and status != 0:
            print(f"qualify: under Wine the twin printed nothing and ended with exit status {status}; it is run "
                  f"once more", file=sys.stderr)
            result = self.run_once(faults)
        return result

    def run_once(self, faults):
        self.runs += 1
        base = os.path.join(self.work, f"run-{self.runs}")
        home = os.path.join(base, "home")
        os.makedirs(home)
        name = os.path.basename(self.path)
        shutil.copy2(self.path, os.path.join(home, name))
        dump, erase_log = os.path.join(base, "flash.bin"), os.path.join(base, "erase.log")
        environment = {**self.environment, "VANTREL_SIM_LAYOUT": self.layout,
                       "VANTREL_SIM_FLASH_DUMP": self.device_path(dump),
                       "VANTREL_SIM_ERASE_LOG": self.device_path(erase_log), **faults}
        argv = [self.wine_run, name] if self.windows else [os.path.join(home, name)]
        out_path, err_path = os.path.join(base, "stdout"), os.path.join(base, "stderr")
        # Files, not pipes: the run is over when the twin ends, whoever else
        # might hold a pipe's end.
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                result = subprocess.run(argv, input=b"\n\n", stdout=out, stderr=err, cwd=home, env=environment,
                                        timeout=600, preexec_fn=ends_with_this_process())
                status = result.returncode
            except subprocess.TimeoutExpired:
                status = "no end within 600 s"
        with open(out_path, "rb") as f:
            stdout = f.read()
        with open(err_path, "rb") as f:
            stderr = f.read()
        left = sorted(os.listdir(home))
        flash = None
        if os.path.isfile(dump):
            with open(dump, "rb") as f:
                flash = f.read()
        erased = None
        if os.path.isfile(erase_log):
            with open(erase_log) as f:
                erased = f.read().split()
        return status, stdout, stderr, left, flash, erased, name


def shown(status, stdout, stderr):
    return (f"--- the twin's exit status: {status} ---\n--- its standard output ---\n" +
            stdout.decode("utf-8", "replace") + "\n--- its standard error ---\n" + stderr.decode("utf-8", "replace"))


def check_flash(layout, image, flash, erased):
    """None when the flash is what the download leaves, else what is wrong."""
    size = layout_size(layout)
    if flash is None:
        return "the simulated device was never opened (it left no flash contents)"
    if len(flash) != size:
        return f"the simulated flash holds {len(flash)} bytes, not the {size} of layout {layout}"
    offsets = sector_offsets(layout)
    expected = bytearray(initial_flash(size))
    erased_offsets = []
    for line in erased or []:
        try:
            offset = int(line, 16) - FLASH_BASE
        except ValueError:
            return f"the device's erase log holds {line!r}"
        if offset not in offsets:
            return f"the tool erased {line}, which is no sector start of layout {layout}"
        erased_offsets.append(offset)
        sector = LAYOUTS[flash_layout(layout)][offsets.index(offset)]
        expected[offset:offset + sector] = b"\xff" * sector
    touched = [offset for offset in offsets if offset < len(image)]
    missing = [f"0x{FLASH_BASE + offset:08X}" for offset in touched if offset not in erased_offsets]
    if missing:
        return f"the tool did not erase the sectors at {', '.join(missing)} before writing the image"
    expected[:len(image)] = image
    if flash != expected:
        at = next(i for i in range(size) if flash[i] != expected[i])
        where = "inside the image" if at < len(image) else "outside the image"
        return (f"the simulated flash differs from the image and the erased sectors at 0x{FLASH_BASE + at:08X} "
                f"({where}): 0x{flash[at]:02X} where 0x{expected[at]:02X} belongs")
    return None


def qualify(settings):
    """Raises QualificationFailure with what went wrong and the twin's output."""
    layout = settings["qualification"]["layout"]
    version = settings["firmware_version"]
    with open(settings["firmware"], "rb") as f:
        image = f.read()
    fits = ""
    if len(image) > layout_size(layout):
        fits = (f"\n(the firmware image of {len(image)} bytes does not fit the {layout_size(layout)} bytes of flash "
                f"of layout {layout})")
    work = tempfile.mkdtemp(prefix="vantrel-qualify-")
    twin = None
    try:
        twin = Twin(settings, work)
        status, stdout, stderr, left, flash, erased, name = twin.run({})
        expected = (BANNER + UPDATING + SUCCESS + CLOSING).format(version=version).encode()
        fault = None
        if stdout != expected:
            fault = "the twin did not print the success report of version " + version
        elif status != 0:
            fault = f"the twin ended with exit status {status}"
        elif left != [name]:
            fault = f"the twin left its folder holding {left}"
        else:
            fault = check_flash(layout, image, flash, erased)
        if fault:
            raise QualificationFailure(f"{fault}{fits}\n{shown(status, stdout, stderr)}")

        lost_after = max(1, len(image) // 2)
        status, stdout, stderr, left, *_ = twin.run({"VANTREL_SIM_DISCONNECT_AFTER": str(lost_after)})
        opening = (BANNER + UPDATING + FAILURE_OPENING).format(version=version,
                                                               support=settings["support_address"]).encode()
        closing = (FAILURE_CLOSING + CLOSING).format(driver=settings["driver_tool_address"]).encode()
        fault = None
        if not (stdout.startswith(opening) and stdout.endswith(closing) and
                len(stdout) >= len(opening) + len(closing)):
            fault = f"with the device lost after {lost_after} bytes, the twin did not print the failure report"
        elif status != 0:
            fault = f"with the device lost, the twin ended with exit status {status}"
        elif left != [name]:
            fault = f"with the device lost, the twin left its folder holding {left}"
        if fault:
            raise QualificationFailure(f"{fault}\n{shown(status, stdout, stderr)}")
    finally:
        if twin is not None:
            twin.stop_wine()
        shutil.rmtree(work, ignore_errors=True)
