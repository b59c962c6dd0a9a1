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
import contextlib
import os
import pathlib
import shutil

from lifetime import ends_with_this_process
from vantrel import owner_run, simulated, texts
from vantrel.target import Target


class QualificationFailure(Exception):
    pass


# How long the twin's Wine server outlives its last run (seconds); the runs
# follow each other without a pause.
LINGER = 5

# What the flash must hold after the download (tested as the qualification's own check).
check_flash = owner_run.check_flash


class Twin:
    """Runs the twin as its owner would (vantrel.owner_run), natively or under
    Wine, each run in a fresh folder under `work`."""

    def __init__(self, settings, work):
        q = settings["qualification"]
        self.layout = simulated.layout(q["layout"]).name
        windows = settings["target_system"] == "Windows"
        # The prefix is this build's own, so no one else's programs run in it.
        self.target = Target(windows, q.get("wine_prefix") if windows else None)
        # The cleaned environment keeps nothing of the build's own that could
        # change the device or leak a secret: no passphrase, no other device
        # settings, no tool on PATH.
        self.runs = owner_run.OwnerRuns(self.target, q["twin"], work, device={"VANTREL_SIM_LAYOUT": self.layout},
                                        who="qualify")

    def session(self):
        """What the runs need around them: under Wine one server of the twin's
        own prefix (a server left to itself can end just as a run connects
        to it). A step killed outright cannot stop it, so it ends by itself
        a few seconds after the last run, and Wine's services with it."""
        return self.target.server(linger=LINGER, preexec_fn=ends_with_this_process())

    def run(self, faults):
        """One run (a vantrel.owner_run.Outcome) with the device `faults`."""
        return self.runs.run(device=faults, preexec_fn=ends_with_this_process())


def work_folder(settings):
    """The folder of the runs: beside the twin, in the build folder, so that a
    run's records (the flash holds the firmware) stay in the build whatever
    ends the step; a hard kill's are removed by the next qualification."""
    return pathlib.Path(settings["qualification"]["twin"]).parent / "runs"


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
    work = work_folder(settings)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(shutil.rmtree, work, ignore_errors=True)
        twin = Twin(settings, work)
        cleanup.enter_context(twin.session())
        outcome = twin.run({})
        fault = owner_run.verdict(outcome, (f"the success report of version {version}",
                                            lambda stdout: stdout == texts.successful_run(version)),
                                  "the twin", image, layout)
        if fault:
            # An image too big for the part is the reason, whatever the twin met.
            reason = f"{fits} ({fault})" if fits else fault
            raise QualificationFailure(f"{reason}\n{owner_run.shown(outcome)}")

        lost_after = max(1, len(image) // 2)
        outcome = twin.run({"VANTREL_SIM_DISCONNECT_AFTER": str(lost_after)})
        report = ("the failure report", lambda stdout: texts.split_failure_report(
            stdout, version, settings["support_address"], settings["driver_tool_address"]) is not None)
        fault = owner_run.verdict(outcome, report, f"with the device lost after {lost_after} bytes, the twin")
        if fault:
            raise QualificationFailure(f"{fault}\n{owner_run.shown(outcome)}")
