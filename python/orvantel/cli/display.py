"""Standard error while the command runs: messages, and the progress of a run
as a bar on a terminal or as plain lines elsewhere.

Each mode has its display, which hears the run's events; the bar's start
and stop are `ProgressDisplay`'s, shared by both.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, TypeVar

from orvantel.cli.text import plural, printable, shorten

if TYPE_CHECKING:
    from rich.console import Console
    from rich.progress import Progress, ProgressColumn, TaskID, TextColumn

    from orvantel.batch import Counts
    from orvantel.scanner import ScannedFile
    from orvantel.storage import FileSummary

# What makes rich take standard error for a terminal when it is none.
_TERMINAL_VARIABLES = ("TTY_COMPATIBLE", "FORCE_COLOR")

D = TypeVar("D", bound="ProgressDisplay")


class Screen:
    """Standard error: messages, and the progress bar while a run goes on.

    rich leaves colour out under NO_COLOR and when standard error is not a
    terminal; there, and when the summaries go to the same terminal, the bar
    gives way to one plain line per chunk."""

    def __init__(self, secret: str | None) -> None:
        self._console: Console | None = None
        # Away from a terminal the messages are plain lines, and rich (some
        # 45 ms to import) is not loaded: a rerun that writes thousands of
        # cached lines does little else.
        self.terminal = _isatty(sys.stderr) or any(
            name in os.environ for name in _TERMINAL_VARIABLES
        )
        if self.terminal:
            self.terminal = self.console.is_terminal
        self._secret = secret

    @property
    def console(self) -> Console:
        if self._console is None:
            from rich.console import Console

            self._console = Console(
                stderr=True, markup=False, highlight=False, emoji=False, soft_wrap=True
            )
        return self._console

    def redact(self, text: str) -> str:
        # No message should ever hold the key; this holds even for an error
        # text of the client package's.
        return text.replace(self._secret, "[key]") if self._secret else text

    def say(self, text: str) -> None:
        # Paths, names and error texts from outside are part of messages:
        # escaped, none of them can work the terminal.
        line = printable(self.redact(text))
        if self.terminal:
            self.console.print(line)
        elif sys.stderr is not None:
            # What rich writes there: the line as it is.
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def warn(self, text: str) -> None:
        self.say(f"orvantel: warning: {text}")


class ProgressDisplay:
    """A run's display: while the run goes on, a bar of `_columns()` on a
    terminal, nothing there otherwise."""

    expand = False  # the bar takes the terminal's whole width

    def __init__(self, screen: Screen, *, bar: bool) -> None:
        self._screen = screen
        self._bar = bar
        self._progress: Progress | None = None

    def _columns(self) -> tuple[ProgressColumn, ...]:
        raise NotImplementedError

    def _ending(self, progress: Progress) -> None:
        """The bar's last update before it stops."""

    def __enter__(self: D) -> D:
        if self._bar:
            from rich.progress import Progress

            self._progress = Progress(
                *self._columns(),
                console=self._screen.console,
                expand=self.expand,
                redirect_stdout=False,
            )
            self._progress.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._progress is not None:
            self._ending(self._progress)
            self._progress.stop()
            self._progress = None


def _isatty(stream: object) -> bool:
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty()) if isatty is not None else False
    except ValueError:  # closed
        return False


def _counts_column() -> TextColumn:
    from rich.progress import TextColumn
    from rich.table import Column

    return TextColumn("{task.fields[counts]}", markup=False, table_column=Column(no_wrap=True))


def _rate() -> ProgressColumn:
    """The rate of requests, as a column of the bar."""
    from rich.progress import ProgressColumn, Task
    from rich.text import Text

    class Rate(ProgressColumn):
        def render(self, task: Task) -> Text:
            speed = task.finished_speed or task.speed
            return Text(
                f"{speed:.1f}/s" if speed else "-/s", style="progress.data.speed", no_wrap=True
            )

    return Rate()


class RunDisplay(ProgressDisplay):
    """Turns a run's events into the bar (on a terminal) or plain lines."""

    expand = True

    def __init__(self, screen: Screen, total: int, *, bar: bool) -> None:
        super().__init__(screen, bar=bar)
        self._total = total
        self._cached = 0
        self._requested = 0  # answered requests
        self._fallbacks = 0
        self._first: float | None = None
        self._task: TaskID | None = None
        self._waited: float | None = None  # seconds of the wait going on, once its line is said

    def _columns(self) -> tuple[ProgressColumn, ...]:
        from rich.progress import BarColumn, MofNCompleteColumn, TextColumn, TimeRemainingColumn
        from rich.table import Column

        return (
            BarColumn(bar_width=20),
            MofNCompleteColumn(),
            _rate(),
            TimeRemainingColumn(),
            _counts_column(),
            TextColumn(
                "{task.fields[path]}",
                markup=False,
                table_column=Column(ratio=1, no_wrap=True, overflow="ellipsis"),
            ),
        )

    def _ending(self, progress: Progress) -> None:
        if self._task is not None:
            progress.update(self._task, path="")

    def _counts(self) -> str:
        return f"{self._cached:,} cached, {plural(self._fallbacks, 'fallback')}"

    # the run's events

    def cache_hits(self, count: int) -> None:
        self._cached = count
        if self._progress is not None:
            # Started at the cached count, so the rate counts requests only.
            self._task = self._progress.add_task(
                "", total=self._total, completed=count, counts=self._counts(), path=""
            )

    def file_started(self, file: ScannedFile) -> None:
        if self._first is None:
            self._first = time.monotonic()
        if self._progress is not None and self._task is not None:
            self._progress.update(self._task, path=shorten(printable(file.path)))

    def file_finished(self) -> None:
        self._requested += 1
        if self._progress is not None and self._task is not None:
            self._progress.advance(self._task)

    def delivered(self, summaries: Sequence[FileSummary], fallbacks: Sequence[ScannedFile]) -> None:
        self._fallbacks += len(fallbacks)
        if self._progress is not None and self._task is not None:
            self._progress.update(self._task, counts=self._counts())
        else:
            self._line()

    def chunk_lost(self, files: Sequence[ScannedFile], error: Exception) -> None:
        self._screen.say(
            f"orvantel: {plural(len(files), 'file')} lost: {type(error).__name__}: {error}"
        )

    def limit_wait(self, seconds: float | None) -> None:
        if self._progress is not None:
            if self._task is not None:
                path = "" if seconds is None else f"waiting on the rate limit, {seconds:.0f} s"
                self._progress.update(self._task, path=path)
            return
        # Plain lines: one as a wait has lasted a second, one as it ends.
        if seconds is None:
            if self._waited is not None:
                self._screen.say(f"waited {self._waited:.0f} s on the rate limit")
            self._waited = None
        elif seconds >= 1:
            if self._waited is None:
                self._screen.say("waiting on the rate limit…")
            self._waited = seconds

    def _line(self) -> None:
        done = self._cached + self._requested
        text = f"{done:,}/{self._total:,} files, {self._counts()}"
        if self._first is not None and self._requested:
            rate = self._requested / max(time.monotonic() - self._first, 1e-9)
            left = (self._total - done) / rate
            text += f", {rate:.1f} files/s, about {left:.0f} s left"
        self._screen.say(text)


class BatchDisplay(ProgressDisplay):
    """Turns a batch run's events into lines; on a terminal, a bar of the
    batches' request counts while the run waits for them, and one of the
    results as they are collected."""

    def __init__(self, screen: Screen, *, bar: bool) -> None:
        super().__init__(screen, bar=bar)
        self._counts: Counts | None = None
        self._collected = 0
        self._fallbacks = 0
        self._batches: TaskID | None = None
        self._results: TaskID | None = None

    def _columns(self) -> tuple[ProgressColumn, ...]:
        from rich.progress import BarColumn, MofNCompleteColumn, TextColumn

        return (
            TextColumn("{task.description}", markup=False),
            BarColumn(bar_width=20),
            MofNCompleteColumn(),
            _counts_column(),
        )

    @staticmethod
    def _ended(counts: Counts) -> str:
        ended = f"{counts.succeeded:,} succeeded, {counts.errored:,} errored"
        ended += f", {counts.expired:,} expired"
        return ended + (f", {counts.canceled:,} canceled" if counts.canceled else "")

    # the run's events

    def cache_hits(self, count: int) -> None:
        pass

    def submitted(self, batch_id: str, requests: int) -> None:
        self._screen.say(f"submitted batch {batch_id}: {plural(requests, 'request')}")

    def forgotten(self, batch_id: str, reason: str) -> None:
        self._screen.warn(
            f"batch {batch_id} forgotten ({reason}); the next run asks for its files again"
        )

    def polled(self, counts: Counts) -> None:
        if counts == self._counts:
            return
        self._counts = counts
        done = counts.total - counts.processing
        if self._progress is None:
            self._screen.say(
                f"batches: {done:,}/{counts.total:,} requests ended ({self._ended(counts)})"
            )
        elif self._batches is None:
            self._batches = self._progress.add_task(
                "batches", total=counts.total, completed=done, counts=self._ended(counts)
            )
        else:
            self._progress.update(
                self._batches, total=counts.total, completed=done, counts=self._ended(counts)
            )

    def delivered(self, summaries: Sequence[FileSummary], fallbacks: Sequence[ScannedFile]) -> None:
        self._collected += len(summaries)
        self._fallbacks += len(fallbacks)
        counts = plural(self._fallbacks, "fallback")
        if self._progress is None:
            self._screen.say(f"collected {plural(self._collected, 'result')}, {counts}")
            return
        total = self._counts.total if self._counts is not None else self._collected
        if self._results is None:
            self._results = self._progress.add_task(
                "results", total=total, completed=self._collected, counts=counts
            )
        else:
            self._progress.update(
                self._results,
                total=max(total, self._collected),
                completed=self._collected,
                counts=counts,
            )
