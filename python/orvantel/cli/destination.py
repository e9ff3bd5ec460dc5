"""Where the summaries go: standard output or --out, as JSON Lines while the
run goes on or as one JSON array at its end."""

from __future__ import annotations

import contextlib
import os
import stat
import sys
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, TypeVar

from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.output import JsonArray, JsonLines, Output, replace_file

if TYPE_CHECKING:
    from orvantel.cli.options import Settings
    from orvantel.scanner import ScannedFile
    from orvantel.storage import FileSummary

T = TypeVar("T")
STDOUT = "standard output"


class OutputFailure(Failure):
    """The summaries could not be written where they were to go."""

    def __init__(self, where: str, error: OSError | str) -> None:
        reason = error if isinstance(error, str) else error.strerror or str(error)
        super().__init__(f"cannot write {where}: {reason}", ExitStatus.OUTPUT)


def check_output(settings: Settings) -> None:
    """Raises an OutputFailure, before anything is paid for, when the
    summaries could not go where they are to go. Nothing is created: a
    full disk or device is only found at the first write."""
    out = settings.out
    if out is None:
        if sys.stdout is None:  # started with standard output closed (`>&-`)
            raise Failure(
                "standard output is closed: give --out FILE for the summaries",
                ExitStatus.OUTPUT,
            )
        return
    if os.path.isdir(out):
        raise OutputFailure(out, "it is a folder")
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise OutputFailure(out, "no such folder")
    # A JSON array is written beside the file and renamed into place.
    renamed = settings.output_format == "json" and not _special(out)
    target = folder if renamed or not os.path.exists(out) else out
    if not os.access(target, os.W_OK):
        raise OutputFailure(out, "permission denied")


def discard_stdout() -> None:
    """Points standard output at the null device: what is left in its
    buffer then goes nowhere at exit instead of failing once more."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _special(path: str) -> bool:
    """A device, a pipe: anything there but a regular file, written in place."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


class _Checked:
    """An output whose failed writes end the run as an OutputFailure; a
    reader that went away (BrokenPipeError) is the command's to handle."""

    def __init__(self, output: Output, where: str) -> None:
        self._output = output
        self._where = where
        self.failed = False

    def write(self, summaries: Sequence[FileSummary]) -> None:
        self.attempt(lambda: self._output.write(summaries))

    def attempt(self, action: Callable[[], T]) -> T:
        try:
            return action()
        except BrokenPipeError:
            raise
        except OSError as error:
            self.failed = True
            if self._where == STDOUT:
                discard_stdout()
            raise OutputFailure(self._where, error) from None

    def close(self, stream: IO[str]) -> None:
        try:
            stream.close()
        except OSError as error:
            # After a failed write the buffer still holds it: already said.
            if not self.failed:
                raise OutputFailure(self._where, error) from None


def open_output(
    stack: contextlib.ExitStack[bool | None], settings: Settings, files: list[ScannedFile]
) -> tuple[Output, Callable[[], None]]:
    """The writer for the run, and what to do once the run has ended."""
    out = settings.out
    where = STDOUT if out is None else out
    if settings.output_format == "json":
        array = JsonArray(f.path for f in files)
        checked = _Checked(array, where)
        if out is None:
            return checked, lambda: checked.attempt(lambda: array.dump(sys.stdout))
        return checked, lambda: checked.attempt(lambda: _write_array(out, array))
    if out is None:
        return _Checked(JsonLines(sys.stdout), where), lambda: None
    try:
        stream = open(out, "w", encoding="utf-8", newline="")
    except OSError as error:
        raise OutputFailure(out, error) from None
    checked = _Checked(JsonLines(stream), where)
    stack.callback(checked.close, stream)
    return checked, lambda: None


def _write_array(out: str, array: JsonArray) -> None:
    if _special(out):
        with open(out, "w", encoding="utf-8") as stream:
            array.dump(stream)
    else:
        replace_file(out, array)
