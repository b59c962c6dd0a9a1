"""The payload write as a hostile owner's machine meets it: another updater
with the same process number in the same folder, links planted where a run
writes, runs killed at any moment, a disk without room for a second copy, and
a leftover that another program holds open."""
import os
import pathlib
import shutil
import signal
import subprocess
import time

import harness as h
import test_outcome as outcome
from test_sequence import read_exactly

SUCCESS = b"File downloaded successfully\n"
SUCCESS_STDOUT = h.BANNER + h.UPDATING + h.success_report() + h.CLOSING
HOLD_OPEN = os.environ.get("VANTREL_HOLD_OPEN", "")


def launch_failure_stdout(code, closing=True):
    return h.BANNER + h.UPDATING + h.launch_failure_report(h.message_text(code)) + (h.CLOSING if closing else b"")


def page_rounded(size):
    return (size + 4095) // 4096 * 4096


def require(case, *programs):
    found = [shutil.which(program) for program in programs]
    for program, path in zip(programs, found):
        if path is None:
            case.skipTest(f"{program} is not installed")
    return found


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


class PayloadWriteCase(outcome.StandInCase):
    def fresh_record(self):
        shutil.rmtree(self.record / "cwd-files", ignore_errors=True)
        (self.record / "starts").unlink(missing_ok=True)

    def assertToolTookWholePayloads(self, record):
        self.assertTrue((record / "starts").exists(), "the tool never started")
        for name, source in outcome.PAYLOAD_SOURCES.items():
            shown = (record / "cwd-files" / name).read_bytes()
            whole = pathlib.Path(source).read_bytes()
            self.assertTrue(shown == whole, f"the tool took {len(shown)} of the {len(whole)} bytes of {name}")


class SameProcessNumber(PayloadWriteCase):
    """Two updaters in one folder whose processes have the same number, as in
    two containers or two Wine prefixes: here each in a pid namespace of its
    own, where both are process 2 (strace, which slows their writes, is 1)."""

    HOLD_US = 300_000

    @h.labels("root")
    def test_a_run_cut_short_beside_a_whole_one(self):
        if h.WINDOWS:
            self.skipTest("pid namespaces and strace are Linux's")
        if not h.is_root():
            self.skipTest("needs root for a pid namespace")
        unshare, strace = require(self, "unshare", "strace")
        with h.home_directory(outcome.STANDIN_UPDATER) as (cwd, updater):
            runs = []
            # The second run's file-size limit cuts its writes short in the
            # middle of the first one's.
            for name, launcher in (("whole", None), ("cut-short", outcome.limit_file_size)):
                record = self.record / name
                record.mkdir(mode=0o777)
                env = {**self.tool_environment(SUCCESS), "VANTREL_STANDIN_RECORD_DIR": str(record)}
                argv = [unshare, "--pid", "--fork", "--kill-child", strace, "-qq", "-o", "/dev/null", "-e",
                        f"inject=write:delay_enter={self.HOLD_US}", str(updater)]
                proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=h.base_environment(env), preexec_fn=launcher)
                self.addCleanup(stop, proc)
                runs.append((proc, record))
            for proc, _ in runs:
                self.assertEqual(read_exactly(proc.stdout, len(h.BANNER)), h.BANNER)
            for proc, _ in runs:
                proc.stdin.write(b"\n")
                proc.stdin.flush()
                time.sleep(self.HOLD_US / 3 / 1e6)
            (whole, whole_record), (cut, cut_record) = runs
            out, err = whole.communicate(timeout=120)
            self.assertEqual((whole.returncode, h.BANNER + out, err), (0, SUCCESS_STDOUT, b""))
            self.assertToolTookWholePayloads(whole_record)
            out, err = cut.communicate(timeout=120)
            too_large = launch_failure_stdout(outcome.InheritedFromTheLauncher.EFBIG)
            self.assertEqual((cut.returncode, h.BANNER + out, err), (0, too_large, b""))
            self.assertFalse((cut_record / "starts").exists())
            self.assertEqual(h.listing(cwd), [updater.name])


class KilledDuringTheWrite(PayloadWriteCase):
    """A run killed at any moment of the write (SIGKILL, as TerminateProcess
    or a closed console window ends a Windows program) leaves at most the
    payload names, which the next run replaces and deletes."""

    # Under Wine every step of the write is a request to the Wine server or a
    # write of the payload's bytes, each one a write call of its own.
    WINE_CALLS = ("write", "writev")

    def test_killed_at_each_system_call_of_the_write(self):
        (strace,) = require(self, "strace")
        env = h.base_environment(self.tool_environment(SUCCESS))
        with h.home_directory(outcome.STANDIN_UPDATER) as (cwd, updater):
            trace = cwd.parent / f"{cwd.name}.strace"
            self.addCleanup(trace.unlink, True)
            subprocess.run([strace, "-qq", "-s", "256", "-o", str(trace), *h.command(updater)], cwd=cwd,
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120, check=True)
            lines = [line for line in trace.read_text().splitlines() if line[:1].isalpha()]
            calls = [line.split("(", 1)[0] for line in lines]
            # The write runs from the banner's end to the tool's start.
            begin = next(i for i, line in enumerate(lines) if h.BEGIN_PROMPT in line)
            end = next(i for i in range(begin, len(calls)) if calls[i] in ("clone", "clone3", "vfork", "fork"))
            points = [(calls[i], calls[:i + 1].count(calls[i])) for i in range(begin + 1, end)
                      if not h.WINDOWS or calls[i] in self.WINE_CALLS]
            self.assertGreater(len(points), 9, calls[begin:end])
            for name, count in points:
                with self.subTest(f"{name} #{count}"):
                    killed = subprocess.run([strace, "-qq", "-o", "/dev/null", "-e",
                                             f"inject={name}:signal=SIGKILL:when={count}", *h.command(updater)],
                                            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env=env, timeout=120)
                    # (No pipes: the Wine server may keep the streams of a
                    # process killed while it started the tool.)
                    self.assertEqual(killed.returncode, -signal.SIGKILL)
                    run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(SUCCESS))
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS_STDOUT, b""))
                    self.assertEqual(h.listing(cwd), [updater.name])


class NoRoomForASecondCopy(PayloadWriteCase):
    """Files at the payload names fill the disk so that each payload fits
    once, not twice: a killed run's payloads are rewritten in their own space,
    and hard links to the owner's files there are never written through."""

    @h.labels("root")
    def test_leftovers_on_a_nearly_full_disk(self):
        sizes = {name: pathlib.Path(source).stat().st_size for name, source in outcome.PAYLOAD_SOURCES.items()}
        # Less than the smallest payload to spare.
        room = sum(map(page_rounded, [outcome.STANDIN_UPDATER.stat().st_size, *sizes.values()])) + 8 * 4096
        for leftover in ("payloads of a killed run", "hard links to the owner's files"):
            with self.subTest(leftover), h.tmpfs(room) as mount:
                self.fresh_record()
                cwd, outside = mount / "home", mount / "outside"
                cwd.mkdir()
                outside.mkdir()
                updater = cwd / outcome.STANDIN_UPDATER.name
                shutil.copy2(outcome.STANDIN_UPDATER, updater)
                owners = {}
                for name, source in outcome.PAYLOAD_SOURCES.items():
                    if leftover.startswith("payloads"):
                        shutil.copyfile(source, cwd / name)
                    else:
                        owners[name] = bytes([len(owners) + 1]) * sizes[name]
                        (outside / name).write_bytes(owners[name])
                        os.link(outside / name, cwd / name)
                run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(SUCCESS))
                self.assertEqual({name: (outside / name).read_bytes() == data for name, data in owners.items()},
                                 {name: True for name in owners})
                if owners:
                    # A file with a second name is not written in place, and
                    # there is no room for another: Windows refuses to open
                    # it, Linux removes the link, which frees nothing.
                    expected = (0, launch_failure_stdout(5 if h.WINDOWS else 28), b"")
                else:
                    expected = (0, SUCCESS_STDOUT, b"")
                    self.assertToolTookWholePayloads(self.record)
                self.assertEqual((run.returncode, run.stdout, run.stderr), expected)
                self.assertEqual(h.listing(cwd), [updater.name])


class PlantedLinks(PayloadWriteCase):
    """Links that someone who can write into the owner's folder plants where
    a run writes: at the payload names and at the temporary names that runs
    used to take (`<name>.<process number>.part`). No file outside the folder
    changes."""

    # Wine numbers its processes in steps of 4 from a few dozen on.
    PROCESS_NUMBERS = range(0, 4096, 4)
    VICTIM = b"a file of the owner's, outside the folder\n"

    def test_no_file_outside_the_folder_changes(self):
        for kind in ("hard", "symbolic"):
            with self.subTest(kind), h.home_directory(outcome.STANDIN_UPDATER) as (cwd, updater), \
                    h.working_directory() as outside:
                self.fresh_record()
                victims = []
                for name in outcome.PAYLOAD_SOURCES:
                    planted = [cwd / f"{name}.{number}.part" for number in self.PROCESS_NUMBERS] + [cwd / name]
                    for index, path in enumerate(planted):
                        # A hard link reaches its victim by the file itself,
                        # so one victim serves all of them.
                        victim = outside / (f"{name}.victim" if kind == "hard" else f"{name}.{index}.victim")
                        if not victim.exists():
                            victim.write_bytes(self.VICTIM)
                            victims.append(victim)
                        if kind == "hard":
                            os.link(victim, path)
                        else:
                            path.symlink_to(victim)
                run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(SUCCESS))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS_STDOUT, b""))
                self.assertToolTookWholePayloads(self.record)
                changed = [victim.name for victim in victims
                           if not victim.exists() or victim.read_bytes() != self.VICTIM]
                self.assertEqual(changed, [])
                # The links at the payload names were replaced, and the payloads deleted.
                self.assertFalse(set(outcome.PAYLOAD_SOURCES) & set(h.listing(cwd)))


class HeldOpen(PayloadWriteCase):
    """A leftover firmware.bin that another program (a scanner, an indexer)
    holds open: the run ends as writing at the name makes it end."""

    CASES = [
        # name, share mode of the holder, the report ("success", or the code of
        # the launch error), the deletion's error code (or None), what stays
        ("read, write and delete", 7, "success", None, []),
        ("read and write", 3, "success", 32, [h.FIRMWARE_NAME]),
        ("read", 1, 32, 32, [h.FIRMWARE_NAME]),
    ]

    def test_each_share_mode(self):
        if not h.WINDOWS:
            self.skipTest("POSIX has no share modes")
        for name, share, report, deletion_code, left in self.CASES:
            with self.subTest(name), h.home_directory(outcome.STANDIN_UPDATER) as (cwd, updater):
                self.fresh_record()
                leftover = cwd / h.FIRMWARE_NAME
                leftover.write_bytes(b"an older release, held open")
                holder = subprocess.Popen(h.command(HOLD_OPEN, [h.native_path(leftover), str(share)]),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=h.base_environment())
                self.addCleanup(stop, holder)
                self.assertEqual(holder.stdout.readline().strip(), b"holding")
                run = h.run(cwd, stdin=b"", executable=updater, env=self.tool_environment(SUCCESS))
                holder.stdin.close()
                self.assertEqual(holder.wait(timeout=60), 0)
                shown = h.success_report() if report == "success" else h.launch_failure_report(h.message_text(report))
                expected = (0, h.BANNER + h.UPDATING + shown + h.CLOSING, b"")
                if deletion_code is not None:
                    detail = h.system_detail(deletion_code, "Other")
                    expected = (101, h.BANNER + h.UPDATING + shown,
                                h.fatal_report(f"{h.removal_failure('firmware')}: {detail}", h.deletion_position("firmware")))
                self.assertEqual((run.returncode, run.stdout, run.stderr), expected)
                if report == "success":
                    self.assertToolTookWholePayloads(self.record)
                self.assertEqual(h.listing(cwd), sorted([updater.name, *left]))


if __name__ == "__main__":
    import unittest
    unittest.main()
