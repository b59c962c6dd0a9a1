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
import collections
import contextlib
import os
import shutil
import subprocess
import tempfile

from lifetime import ends_with_this_process
from vantrel import simulated, texts, wine


class QualificationFailure(Exception):
    pass


# One run of the twin: its exit status and output, the names left in its
# folder, the flash dump and the erased sector addresses (None where the
# device left none) and the twin's file name.
TwinRun = collections.namedtuple("TwinRun", "returncode stdout stderr left flash erased name")


class Twin:
    """Runs the twin in fresh folders, natively or under Wine."""

    def __init__(self, settings, work):
        q = settings["qualification"]
        self.path = q["twin"]
        self.layout = simulated.layout(q["layout"]).name
        self.windows = settings["target_system"] == "Windows"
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
            self.environment = wine.environment(self.wine_prefix, self.environment)

    def session(self):
        """What the runs need around them: under Wine one server of the twin's
        own prefix (a server left to itself can end just as a run connects
        to it). The prefix is this build's own, so no one else's programs run
        in it."""
        if not self.windows:
            return contextlib.nullcontext()
        return wine.server(self.wine_prefix, preexec_fn=ends_with_this_process())

    def device_path(self, path):
        return wine.windows_path(path) if self.windows else str(path)

    def run(self, faults):
        """One run (a TwinRun). The twin's first act is to print its banner, so
        under Wine a start that never reached it is made once more, in a fresh
        folder (vantrel.wine.retried)."""
        if self.windows:
            return wine.retried(lambda: self.run_once(faults), "qualify")
        return self.run_once(faults)

    def run_once(self, faults):
        self.runs += 1
        base = os.path.join(self.work, f"run-{self.runs}")
        home = os.path.join(base, "home")
        os.makedirs(home)
        name = os.path.basename(self.path)
        shutil.copy2(self.path, os.path.join(home, name))
        records = simulated.Records(base, self.device_path)
        environment = {**self.environment, "VANTREL_SIM_LAYOUT": self.layout, **records.environment, **faults}
        argv = wine.command(name) if self.windows else [os.path.join(home, name)]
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
        return TwinRun(status, stdout, stderr, left, records.flash(), records.erased(), name)


def shown(status, stdout, stderr):
    return (f"--- the twin's exit status: {status} ---\n--- its standard output ---\n" +
            stdout.decode("utf-8", "replace") + "\n--- its standard error ---\n" + stderr.decode("utf-8", "replace"))


def check_flash(layout, image, flash, erased):
    """None when the flash is what the download leaves, else what is wrong."""
    part = simulated.layout(layout)
    size = part.size
    if flash is None:
        return "the simulated device was never opened (it left no flash contents)"
    if len(flash) != size:
        return f"the simulated flash holds {len(flash)} bytes, not the {size} of layout {layout}"
    offsets = part.offsets
    expected = bytearray(simulated.initial_flash(size))
    erased_offsets = []
    for line in erased or []:
        try:
            offset = int(line, 16) - simulated.FLASH_BASE
        except ValueError:
            return f"the device's erase log holds {line!r}"
        if offset not in offsets:
            return f"the tool erased {line}, which is no sector start of layout {layout}"
        erased_offsets.append(offset)
        sector = part.sectors[offsets.index(offset)]
        expected[offset:offset + sector] = b"\xff" * sector
    touched = [offset for offset in offsets if offset < len(image)]
    missing = [f"0x{simulated.FLASH_BASE + offset:08X}" for offset in touched if offset not in erased_offsets]
    if missing:
        return f"the tool did not erase the sectors at {', '.join(missing)} before writing the image"
    expected[:len(image)] = image
    if flash != expected:
        at = next(i for i in range(size) if flash[i] != expected[i])
        where = "inside the image" if at < len(image) else "outside the image"
        return (f"the simulated flash differs from the image and the erased sectors at "
                f"0x{simulated.FLASH_BASE + at:08X} "
                f"({where}): 0x{flash[at]:02X} where 0x{expected[at]:02X} belongs")
    return None


def qualify(settings):
    """Raises QualificationFailure with what went wrong and the twin's output."""
    layout = settings["qualification"]["layout"]
    version = settings["firmware_version"]
    with open(settings["firmware"], "rb") as f:
        image = f.read()
    fits = None
    size = simulated.layout(layout).size
    if len(image) > size:
        fits = f"the firmware image of {len(image)} bytes does not fit the {size} bytes of flash of layout {layout}"
    work = tempfile.mkdtemp(prefix="vantrel-qualify-")
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(shutil.rmtree, work, ignore_errors=True)
        twin = Twin(settings, work)
        cleanup.enter_context(twin.session())
        status, stdout, stderr, left, flash, erased, name = twin.run({})
        expected = texts.successful_run(version)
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
            # An image too big for the part is the reason, whatever the twin met.
            reason = f"{fits} ({fault})" if fits else fault
            raise QualificationFailure(f"{reason}\n{shown(status, stdout, stderr)}")

        lost_after = max(1, len(image) // 2)
        status, stdout, stderr, left, *_ = twin.run({"VANTREL_SIM_DISCONNECT_AFTER": str(lost_after)})
        fault = None
        if texts.split_failure_report(stdout, version, settings["support_address"],
                                      settings["driver_tool_address"]) is None:
            fault = f"with the device lost after {lost_after} bytes, the twin did not print the failure report"
        elif status != 0:
            fault = f"with the device lost, the twin ended with exit status {status}"
        elif left != [name]:
            fault = f"with the device lost, the twin left its folder holding {left}"
        if fault:
            raise QualificationFailure(f"{fault}\n{shown(status, stdout, stderr)}")
