"""Ctrl-C in tests that interrupt a process.  The suite may itself run with
SIGINT ignored (a non-interactive shell starts its background jobs so), and
an ignored signal stays ignored across fork and exec: a child started from
such a suite would never see the Ctrl-C a test sends it."""

import contextlib
import signal
import subprocess


@contextlib.contextmanager
def interruptible():
    """While inside, SIGINT raises KeyboardInterrupt in this process, and a
    child started inside begins with SIGINT at its default (exec resets a
    handled signal to the default, where it keeps an ignored one).  Main
    thread only, as every signal handler is."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        # None: a handler set outside Python, which cannot be put back.
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


# What a test may send to end a child; nohup, for one, starts the suite with
# SIGHUP ignored.
ENDING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


def interruptible_popen(args, **kwargs):
    """subprocess.Popen for a child that the test means to interrupt: it
    starts with SIGINT, SIGTERM and SIGHUP at their defaults."""
    ignored = [signum for signum in ENDING if signal.getsignal(signum) is signal.SIG_IGN]
    with interruptible():
        for signum in ignored:
            signal.signal(signum, signal.SIG_DFL)
        try:
            return subprocess.Popen(args, **kwargs)
        finally:
            for signum in ignored:
                signal.signal(signum, signal.SIG_IGN)
