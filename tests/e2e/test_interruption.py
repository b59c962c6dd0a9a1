"""A case stopped from outside (Ctrl+C, a closed terminal, CTest's stop, a hard
kill) leaves no process behind, and, where it can still clean up, no folder."""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import harness as h
from vantrel import terminal

RUN_CASE = pathlib.Path(__file__).with_name("run_case.py")


def descendants(pid):
    """The processes below `pid`, from /proc."""
    children = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, waiting = [], [pid]
    while waiting:
        below = children.get(waiting.pop(), [])
        found += below
        waiting += below
    return found


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Interruption(h.UpdaterTestCase):
    def test_a_stopped_case_leaves_nothing_behind(self):
        # signal, whether the case can still clean up its folders
        for number, cleans_up in ((signal.SIGINT, True), (signal.SIGHUP, True), (signal.SIGTERM, True),
                                  (signal.SIGKILL, False)):
            with self.subTest(signal.Signals(number).name), h.working_directory() as scratch:
                record_file = scratch / "record.json"
                runner = subprocess.Popen([sys.executable, str(RUN_CASE), "interrupted_case.WaitingCase"],
                                          env={**os.environ, "VANTREL_INTERRUPTED_RECORD": str(record_file)},
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
                record = None
                try:
                    deadline = time.monotonic() + 120
                    while not record_file.exists():
                        self.assertIsNone(runner.poll(), "the case ended before its updater waited")
                        self.assertLess(time.monotonic(), deadline, "the updater never showed its banner")
                        time.sleep(0.1)
                    record = json.loads(record_file.read_text())
                    # The updater leads the terminal's session.
                    session = record["terminal"]
                    started = [session, *descendants(session)]
                    # As Ctrl+C and a closing terminal do: to the whole group.
                    os.killpg(runner.pid, number)
                    runner.wait(timeout=120)
                finally:
                    if runner.poll() is None:
                        os.killpg(runner.pid, signal.SIGKILL)
                        runner.wait()
                try:
                    def left():
                        return sorted({*terminal.session_members(session), *filter(running, started)})

                    deadline = time.monotonic() + 60
                    while left() and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertEqual(left(), [], "processes of the terminal's session still running")
                    if cleans_up:
                        self.assertEqual([f for f in record["folders"] if os.path.lexists(f)], [])
                finally:
                    for pid in left():
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGKILL)
                    for folder in record["folders"]:
                        h.remove_tree(folder)
