"""The tools that the release step starts end when it does.

A step killed outright (SIGKILL, as a hard kill of the build sends it) has no
time to stop them, and a tool in a session of its own (osslsigncode, waiting
for a time-stamping service that never answers) would run on. So each tool is
started with Linux's parent-death signal set to SIGKILL: the kernel ends it as
soon as the step is gone.
"""
import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    # Not Linux: the step's own handlers still stop its tools.
    _prctl = None


def ends_with_this_process():
    """A preexec_fn for subprocess: in the child, before the tool starts, it
    asks for SIGKILL when this process ends, and ends the child at once
    should this process have ended already."""
    parent = os.getpid()

    def tie():
        if _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)

    return tie
