"""Where the summaries go: standard output or --out, as JSON Lines while the
run goes on or as one JSON array at its end."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, TypeVar

from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.output import JsonArray, JsonLines, Output, replace_file

if TYPE_CHECKING:
    from orvantel.cli.options import Settings
    from orvantel.scanner import ScannedFile

T = TypeVar("T")


def open_output(
    stack: contextlib.ExitStack[bool | None], settings: Settings, files: list[ScannedFile]
) -> tuple[Output, Callable[[], None]]:
    """The writer for the run, and what to do once the run has ended."""
    out = settings.out
    if settings.output_format == "json":
        array = JsonArray(f.path for f in files)
        if out is None:
            return array, lambda: array.dump(sys.stdout)
        return array, lambda: _writing(out, lambda: replace_file(out, array))
    if out is None:
        return JsonLines(sys.stdout), lambda: None
    stream = _writing(out, lambda: open(out, "w", encoding="utf-8", newline=""))
    stack.enter_context(stream)
    return JsonLines(stream), lambda: None


def _writing(path: str, action: Callable[[], T]) -> T:
    try:
        return action()
    except OSError as error:
        raise Failure(f"cannot write {path}: {error.strerror or error}", ExitStatus.USAGE) from None
