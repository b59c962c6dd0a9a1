"""The updater run as its owner runs it, on the simulated part of
tests/sim_device or on none: alone in a fresh folder that is its working
directory, given lines on standard input (Enter twice), and afterwards what
it printed, the names it left in its folder and the part's flash. The
verdict holds those against what a whole update gives.

The tests, the qualification, the benchmarks and ./run all run it so.
"""
import os
import pathlib
import shutil
import subprocess
import time
import typing

from vantrel import simulated
from vantrel.target import PLAIN_PATH

# The owner's answers: Enter at the banner, Enter at the closing prompt.
ENTER_TWICE = b"\n\n"


class Outcome(typing.NamedTuple):
    """One run: its exit status (or a text saying why there is none), what it
    printed, the names in its folder afterwards, the flash dump and the
    erased sector addresses (None where the part left none), the updater's
    file name, its folder and how long it took (seconds)."""
    returncode: object
    stdout: bytes
    stderr: bytes
    left: list
    flash: typing.Optional[bytes]
    erased: typing.Optional[list]
    name: str
    home: pathlib.Path
    seconds: float

    def __repr__(self):
        flash = "None" if self.flash is None else f"<{len(self.flash)} bytes>"
        return (f"Outcome(returncode={self.returncode!r}, stdout={self.stdout!r}, stderr={self.stderr!r}, "
                f"left={self.left!r}, flash={flash}, erased={self.erased!r})")


class OwnerRuns:
    """Runs of `updater` on `target` (a vantrel.target.Target), each in a
    fresh folder under `work`, which the caller owns and removes. `env` is
    added to each run's cleaned environment, whose PATH is `search_path`;
    `device` gives the simulated part's settings of every run (None: no
    simulated part, no records)."""

    def __init__(self, target, updater, work, env=None, device=None, who="owner run", search_path=PLAIN_PATH):
        self.target = target
        self.search_path = search_path
        self.updater = pathlib.Path(updater)
        self.work = pathlib.Path(work)
        self.env = dict(env or {})
        self.device = device
        self.who = who
        self.runs = 0

    def folder(self):
        """A fresh folder for the next run: the owner's folder (home/) holding
        a copy of the updater, with the part's records beside it."""
        self.runs += 1
        base = self.work / f"run-{self.runs}"
        home = base / "home"
        home.mkdir(parents=True)
        shutil.copy2(self.updater, home / self.updater.name)
        return base, home

    def run(self, lines=ENTER_TWICE, device=None, timeout=600, **options):
        """One run (an Outcome), with the part's `device` settings on top of
        the common ones. The updater's first act is to print its banner, so
        under Wine a start that never reached it is made once more, in a fresh
        folder. `options` go to subprocess.run (a preexec_fn, say). With
        `lines` None the run has this process's own terminal (what it
        prints is not kept, so a silent start cannot be told)."""
        if lines is None:
            return self.run_once(lines, device, timeout, **options)
        return self.target.retried(lambda: self.run_once(lines, device, timeout, **options), self.who)

    def run_once(self, lines=ENTER_TWICE, device=None, timeout=600, **options):
        base, home = self.folder()
        records = None
        if self.device is not None or device is not None:
            records = self.target.records(base)
        settings = {**(self.device or {}), **(device or {})}
        env = self.target.environment({**self.env, **self.target.device_environment(records, settings)},
                                      search_path=self.search_path)
        out_path, err_path = base / "stdout", base / "stderr"
        # Files, not pipes: the run is over when the updater ends, whoever
        # else might hold a pipe's end (Wine's services, a tool left behind).
        start = time.perf_counter()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            streams = {} if lines is None else {"input": lines, "stdout": out, "stderr": err}
            try:
                status = subprocess.run(self.target.command(home / self.updater.name), cwd=home, env=env,
                                        timeout=timeout, **streams, **options).returncode
            except subprocess.TimeoutExpired:
                status = f"no end within {timeout} s"
        seconds = time.perf_counter() - start
        return Outcome(status, out_path.read_bytes(), err_path.read_bytes(), sorted(os.listdir(home)),
                       records.flash() if records else None, records.erased() if records else None,
                       self.updater.name, home, seconds)


def check_flash(layout, image, flash, erased):
    """None when the flash of the part `layout` (a layout's or a twin's name)
    is what the download of `image` leaves: the image byte for byte from the
    flash's start, the rest of the sectors the tool erased erased, every other
    byte as the part came up; else what is wrong."""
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


def verdict(outcome, texts, what="the updater", image=None, layout=simulated.DEFAULT.name):
    """None when `outcome` is a whole run that printed `texts` (the bytes
    expected on standard output, or a test of them: (description, predicate)),
    ended with exit status 0 and left its folder holding the updater alone,
    and, given the firmware `image`, left it in the flash of `layout` as the
    download does (check_flash); else the first of those that is wrong, said
    of `what`."""
    description, holds = texts if isinstance(texts, tuple) else (None, lambda stdout: stdout == texts)
    if not holds(outcome.stdout):
        return f"{what} did not print {description}" if description else f"{what} printed other texts"
    if outcome.returncode != 0:
        return f"{what} ended with exit status {outcome.returncode}"
    if outcome.left != [outcome.name]:
        return f"{what} left its folder holding {outcome.left}"
    if image is not None:
        return check_flash(layout, image, outcome.flash, outcome.erased)
    return None


def shown(outcome, who="the twin"):
    """The run's exit status and output, for a report of what went wrong."""
    return (f"--- {who}'s exit status: {outcome.returncode} ---\n--- its standard output ---\n" +
            outcome.stdout.decode("utf-8", "replace") + "\n--- its standard error ---\n" +
            outcome.stderr.decode("utf-8", "replace"))
