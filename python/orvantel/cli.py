"""The `orvantel` command: options, what the user sees, and how the process ends.

The work is `orvantel.run`'s (`orvantel.batch`'s with --batch); this module
parses the options, walks the tree, shows the estimate, asks, renders
progress on standard error, reports what the run cost and turns the outcome
into an exit code. Summaries go to standard output (or `--out`) and nothing
else does.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import os
import pathlib
import platform
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, TypeVar

import click
from rich.console import Console
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    ProgressColumn,
    Task,
    TaskID,
    TextColumn,
    TimeRemainingColumn,
)
from rich.table import Column
from rich.text import Text

from orvantel import cost, scanner
from orvantel.cache import default_cache_path
from orvantel.output import JsonArray, JsonLines, Output, replace_file

if TYPE_CHECKING:
    from orvantel.batch import BatchPlan, BatchTally, Counts
    from orvantel.cache import SummaryCache
    from orvantel.client import Usage
    from orvantel.contract import Plan, Tally
    from orvantel.run import RunTally
    from orvantel.scanner import ScannedFile
    from orvantel.storage import FileSummary
    from orvantel.summarizer import CostEstimate

EXIT_OK = 0
EXIT_FAILED = 1  # nothing to describe, the cost refused, or files lost to an error
EXIT_USAGE = 2  # a bad option, DIR missing or not a directory, no key
EXIT_ALL_FALLBACKS = 3  # every request came back without a usable answer
EXIT_INTERNAL = 4  # a bug: an error nothing else accounts for
EXIT_INTERRUPTED = 130

KEY_VARIABLE = "ANTHROPIC_API_KEY"
BASE_URL_VARIABLE = "ANTHROPIC_BASE_URL"
# Set to see the traceback of an internal error instead of its one line.
DEBUG_VARIABLE = "ORVANTEL_DEBUG"
OFFLINE_KEY = "orvantel-offline"  # the local service accepts any key
CONFIRM_ABOVE_USD = 1.0


T = TypeVar("T")


class Failure(Exception):
    """Ends the command with a one-line message and an exit code."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


def version_text() -> str:
    import orvantel

    version = getattr(orvantel, "__version__", None) or importlib.metadata.version("orvantel")
    return f"orvantel {version} (Python {platform.python_version()})"


def offline_cache_path() -> str:
    # Offline answers come from the local service: kept apart, they never
    # stand in for the model's answers in a later online run.
    path = default_cache_path()
    return str(path.with_name(path.stem + "-offline" + path.suffix))


def offline_batch_folder(cache_path: str) -> str:
    """Where the offline service keeps its batches: beside the cache that
    records them, so that the next offline run can still collect them."""
    path = pathlib.Path(cache_path)
    return str(path.with_name(path.stem + "-batches"))


def dollars(amount: float) -> str:
    return f"${amount:,.2f}" if amount >= 1 else f"${amount:.4f}"


def plural(count: int, noun: str, many: str | None = None) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {many or noun + 's'}"


def shorten(path: str, width: int = 48) -> str:
    return path if len(path) <= width else "…" + path[-(width - 1) :]


# --- standard error ---------------------------------------------------------------


class Screen:
    """Standard error: messages, and the progress bar while a run goes on.

    rich leaves colour out under NO_COLOR and when standard error is not a
    terminal; there, and when the summaries go to the same terminal, the bar
    gives way to one plain line per chunk."""

    def __init__(self, secret: str | None) -> None:
        self.console = Console(
            stderr=True, markup=False, highlight=False, emoji=False, soft_wrap=True
        )
        self.terminal = self.console.is_terminal
        self._secret = secret

    def redact(self, text: str) -> str:
        # No message should ever hold the key; this holds even for an error
        # text of the client package's.
        return text.replace(self._secret, "[key]") if self._secret else text

    def say(self, text: str) -> None:
        self.console.print(self.redact(text))

    def warn(self, text: str) -> None:
        self.say(f"orvantel: warning: {text}")


class _Rate(ProgressColumn):
    def render(self, task: Task) -> Text:
        speed = task.finished_speed or task.speed
        return Text(f"{speed:.1f}/s" if speed else "-/s", style="progress.data.speed", no_wrap=True)


class Display:
    """Turns a run's events into the bar (on a terminal) or plain lines."""

    def __init__(self, screen: Screen, total: int, *, bar: bool) -> None:
        self._screen = screen
        self._bar = bar
        self._total = total
        self._cached = 0
        self._requested = 0  # answered requests
        self._fallbacks = 0
        self._first: float | None = None
        self._progress: Progress | None = None
        self._task: TaskID | None = None

    def __enter__(self) -> Display:
        if self._bar:
            self._progress = Progress(
                BarColumn(bar_width=20),
                MofNCompleteColumn(),
                _Rate(),
                TimeRemainingColumn(),
                TextColumn(
                    "{task.fields[counts]}", markup=False, table_column=Column(no_wrap=True)
                ),
                TextColumn(
                    "{task.fields[path]}",
                    markup=False,
                    table_column=Column(ratio=1, no_wrap=True, overflow="ellipsis"),
                ),
                console=self._screen.console,
                expand=True,
                redirect_stdout=False,
            )
            self._progress.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._progress is not None:
            if self._task is not None:
                self._progress.update(self._task, path="")
            self._progress.stop()
            self._progress = None

    def _counts(self) -> str:
        return f"{self._cached:,} cached, {self._fallbacks:,} fallback{'' if self._fallbacks == 1 else 's'}"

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
            self._progress.update(self._task, path=shorten(file.path))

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

    def _line(self) -> None:
        done = self._cached + self._requested
        text = f"{done:,}/{self._total:,} files, {self._counts()}"
        if self._first is not None and self._requested:
            rate = self._requested / max(time.monotonic() - self._first, 1e-9)
            left = (self._total - done) / rate
            text += f", {rate:.1f} files/s, about {left:.0f} s left"
        self._screen.say(text)


class BatchDisplay:
    """Turns a batch run's events into lines; on a terminal, a bar of the
    batches' request counts while the run waits for them, and one of the
    results as they are collected."""

    def __init__(self, screen: Screen, *, bar: bool) -> None:
        self._screen = screen
        self._bar = bar
        self._counts: Counts | None = None
        self._collected = 0
        self._fallbacks = 0
        self._progress: Progress | None = None
        self._batches: TaskID | None = None
        self._results: TaskID | None = None

    def __enter__(self) -> BatchDisplay:
        if self._bar:
            self._progress = Progress(
                TextColumn("{task.description}", markup=False),
                BarColumn(bar_width=20),
                MofNCompleteColumn(),
                TextColumn(
                    "{task.fields[counts]}", markup=False, table_column=Column(no_wrap=True)
                ),
                console=self._screen.console,
                redirect_stdout=False,
            )
            self._progress.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._progress is not None:
            self._progress.stop()
            self._progress = None

    @staticmethod
    def _ended(counts: Counts) -> str:
        return (
            f"{counts.succeeded:,} succeeded, {counts.errored:,} errored, {counts.expired:,} expired"
            + (f", {counts.canceled:,} canceled" if counts.canceled else "")
        )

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
        counts = f"{plural(self._fallbacks, 'fallback')}"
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


def spend_lines(
    requests: int, estimate: CostEstimate, bound: cost.Bound, usage: Usage, *, batch: bool
) -> list[str]:
    """The module's estimate, the upper bound and what the service counted,
    side by side, for the requests answered in a run."""
    reported = cost.usd(usage.input_tokens, usage.output_tokens, batch=batch)
    rows = [
        ("", "estimate", "upper bound", "reported"),
        ("tokens in", "", f"{bound.input_tokens:,}", f"{usage.input_tokens:,}"),
        ("tokens out", "", f"{bound.output_tokens:,}", f"{usage.output_tokens:,}"),
        (
            "tokens",
            f"{int(estimate['estimatedTokens']):,}",
            f"{bound.input_tokens + bound.output_tokens:,}",
            f"{usage.input_tokens + usage.output_tokens:,}",
        ),
        ("dollars", dollars(estimate["estimatedCostUSD"]), dollars(bound.usd), dollars(reported)),
    ]
    widths = [max(len(row[n]) for row in rows) for n in range(4)]
    title = f"spend of {plural(requests, 'request')}" + (
        " in batches, at the batch price (half); the module's estimate is at the full price"
        if batch
        else ""
    )
    return [title + ":"] + [
        "  "
        + row[0].ljust(widths[0])
        + "".join("  " + cell.rjust(width) for cell, width in zip(row[1:], widths[1:]))
        for row in rows
    ]


# --- the command ------------------------------------------------------------------


@dataclass(frozen=True)
class Settings:
    directory: str
    out: str | None
    format: str
    chunk: int
    jobs: int
    max_retries: int | None
    cache: str | None
    no_cache: bool
    retry_fallbacks: bool
    dry_run: bool
    max_cost: float | None
    yes: bool
    offline: bool
    offline_delay: float
    include: tuple[str, ...]
    exclude: tuple[str, ...]
    max_bytes: int
    verbose: bool
    batch: bool = False
    wait: bool = False
    cancel: bool = False


class Summarize:
    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        secret = os.environ.get(KEY_VARIABLE) or None
        self.key = OFFLINE_KEY if settings.offline else secret
        self.screen = Screen(secret)
        self.tally: Tally | None = None
        self.cache: SummaryCache | None = None
        self.cache_path: str | None = None
        self.started = time.monotonic()

    def __call__(self) -> int:
        try:
            return self._summarize()
        except Failure as failure:
            self.screen.say(f"orvantel: {failure}")
            return failure.code
        except KeyboardInterrupt:
            self._interrupted()
            return EXIT_INTERRUPTED
        except BrokenPipeError:
            # The reader of standard output went away (`| head`): what was
            # committed stays; nothing more can be written.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
            self.screen.say("orvantel: standard output was closed before the run ended")
            return EXIT_FAILED
        except Exception as error:
            if os.environ.get(DEBUG_VARIABLE):
                raise
            self.screen.say(f"orvantel: internal error: {type(error).__name__}: {error}")
            return EXIT_INTERNAL

    def _interrupted(self) -> None:
        tally = self.tally
        if tally is None:
            self.screen.say("interrupted: nothing was requested")
            return
        described = tally.cached + tally.described
        if self.settings.batch:
            self.screen.say(
                f"interrupted: {described} of {tally.total} described; the submitted batches are "
                "recorded: run again to collect"
            )
            return
        self.screen.say(
            f"interrupted: {described} of {tally.total} described; run again to continue"
        )
        if self.cache is None:
            self.screen.say("(without a cache the next run starts over)")

    def _summarize(self) -> int:
        settings, screen = self.settings, self.screen
        if (settings.wait or settings.cancel) and not settings.batch:
            raise Failure(
                f"{'--wait' if settings.wait else '--cancel'} goes with --batch", EXIT_USAGE
            )
        if settings.batch and settings.no_cache:
            raise Failure(
                "--batch records its batches in the cache: it does not go with --no-cache",
                EXIT_USAGE,
            )
        if self.key is None and not settings.dry_run:
            raise Failure(
                f"{KEY_VARIABLE} is not set; set it to your API key, or run with --offline",
                EXIT_USAGE,
            )
        if settings.cancel:
            return self._cancel()
        if settings.retry_fallbacks:
            screen.say(
                "--retry-fallbacks changes nothing: fallbacks are never cached, so every run asks for "
                "them again"
            )
        files = self._scan()
        with contextlib.ExitStack() as stack:
            self.cache = self._open_cache()
            if self.cache is not None:
                stack.callback(self.cache.close)
            from orvantel.contract import plan_run
            from orvantel.run import Run

            work = plan_run(files, self.cache)
            batch_plan: BatchPlan | None = None
            if settings.batch:
                from orvantel import batch

                if self.cache is None:
                    raise Failure(
                        "--batch records its batches in the cache, which cannot be used here",
                        EXIT_FAILED,
                    )
                batch_plan = batch.plan_batches(work, self.cache)
                bound = self._estimate(
                    len(files),
                    [file for _, file in batch_plan.fresh],
                    held=len(batch_plan.todo) - len(batch_plan.fresh),
                )
            else:
                bound = self._estimate(len(files), work.todo)
            if settings.dry_run:
                return EXIT_OK
            if settings.max_cost is not None and bound.usd > settings.max_cost:
                raise Failure(
                    f"not started: the upper bound {dollars(bound.usd)} exceeds --max-cost "
                    f"{dollars(settings.max_cost)}",
                    EXIT_FAILED,
                )
            if (
                bound.usd > CONFIRM_ABOVE_USD
                and not settings.yes
                and sys.stdin.isatty()
                and screen.terminal
            ):
                try:
                    go = click.confirm(
                        f"This run may cost up to {dollars(bound.usd)}. Start it?", err=True
                    )
                except click.Abort:
                    go = False
                if not go:
                    raise Failure("not started", EXIT_FAILED)

            base_url = None
            if settings.offline and (
                work.todo
                or (settings.batch and self.cache is not None and self.cache.pending_batches())
            ):
                base_url = stack.enter_context(self._offline_service())
            output, finish = self._open_output(stack, work.files)
            # Summaries written to the same terminal would tear the bar apart;
            # plain lines interleave with them instead.
            bar = screen.terminal and not (settings.out is None and sys.stdout.isatty())
            assert self.key is not None  # checked above, dry runs aside
            from orvantel.contract import ClientError

            if batch_plan is not None:
                return self._batches(stack, batch_plan, output, finish, base_url, bar=bar)
            display = stack.enter_context(Display(screen, len(files), bar=bar))
            run = Run(
                work,
                output=output,
                events=display,
                api_key=self.key,
                cache=self.cache,
                chunk=settings.chunk,
                jobs=settings.jobs,
                max_retries=settings.max_retries,
                base_url=base_url,
            )
            self.tally = run.tally
            try:
                tally = run()
            except ClientError as error:
                raise Failure(f"cannot create the client: {error}", EXIT_FAILED) from None
            stack.close()  # the bar ends before the report
            finish()
            return self._report(tally, work)

    def _batches(
        self,
        stack: contextlib.ExitStack[bool | None],
        work: BatchPlan,
        output: Output,
        finish: Callable[[], None],
        base_url: str | None,
        *,
        bar: bool,
    ) -> int:
        from orvantel.batch import BatchError, BatchRun
        from orvantel.contract import ClientError

        settings = self.settings
        assert self.key is not None and self.cache is not None
        display = stack.enter_context(BatchDisplay(self.screen, bar=bar))
        run = BatchRun(
            work,
            output=output,
            events=display,
            api_key=self.key,
            cache=self.cache,
            wait=settings.wait,
            max_retries=settings.max_retries,
            base_url=base_url,
        )
        self.tally = run.tally
        try:
            tally = run()
        except ClientError as error:
            raise Failure(f"cannot create the client: {error}", EXIT_FAILED) from None
        except BatchError as error:
            raise Failure(str(error), EXIT_FAILED) from None
        stack.close()  # the bar ends before the report
        finish()
        return self._batch_report(tally, work)

    def _cancel(self) -> int:
        from orvantel.batch import BatchError, cancel

        self.cache = self._open_cache()
        if self.cache is None:
            raise Failure(
                "no batches to cancel: the cache that records them cannot be used", EXIT_FAILED
            )
        assert self.key is not None
        with contextlib.ExitStack() as stack:
            stack.callback(self.cache.close)
            if not self.cache.pending_batches():
                self.screen.say("no recorded batches to cancel")
                return EXIT_OK
            base_url = (
                stack.enter_context(self._offline_service()) if self.settings.offline else None
            )
            try:
                states = cancel(
                    self.cache,
                    api_key=self.key,
                    max_retries=self.settings.max_retries,
                    base_url=base_url,
                )
            except BatchError as error:
                raise Failure(str(error), EXIT_FAILED) from None
        for batch_id, state in states:
            self.screen.say(f"batch {batch_id}: {state}")
        self.screen.say(
            "the next --batch run collects what they finished and asks again for the rest"
        )
        return EXIT_OK

    def _scan(self) -> list[ScannedFile]:
        settings, screen = self.settings, self.screen
        skipped: list[tuple[str, str]] = []
        try:
            files = scanner.scan(
                settings.directory,
                include=settings.include,
                exclude=settings.exclude,
                max_bytes=settings.max_bytes,
                on_skip=lambda path, reason: skipped.append((path, reason)),
            )
        except FileNotFoundError:
            raise Failure(f"{settings.directory}: no such directory", EXIT_USAGE) from None
        except NotADirectoryError:
            raise Failure(f"{settings.directory}: not a directory", EXIT_USAGE) from None
        except PermissionError:
            raise Failure(f"{settings.directory}: permission denied", EXIT_USAGE) from None
        if settings.verbose:
            for path, reason in skipped:
                screen.say(f"skipped {path} ({reason})")
        reasons = Counter(reason for _, reason in skipped)
        detail = ", ".join(f"{count:,} {reason}" for reason, count in reasons.most_common())
        if not files:
            what = f"skipped: {detail}" if detail else "nothing there"
            raise Failure(f"no source files found in {settings.directory} ({what})", EXIT_FAILED)
        screen.say(
            f"found {plural(len(files), 'source file')} in {settings.directory}"
            + (f" (skipped: {detail})" if detail else "")
        )
        return files

    def _open_cache(self) -> SummaryCache | None:
        settings = self.settings
        if settings.no_cache:
            return None
        from orvantel.cache import SummaryCache

        path = settings.cache or (
            offline_cache_path() if settings.offline else str(default_cache_path())
        )
        self.cache_path = path
        return SummaryCache.open(path, warn=self.screen.warn)

    def _estimate(self, total: int, todo: list[ScannedFile], held: int | None = None) -> cost.Bound:
        """Says what the run is to ask for and what it may cost. `held`: with
        --batch, the files in batches already submitted, which cost nothing more."""
        from orvantel import summarizer

        batch = held is not None
        cached = total - len(todo) - (held or 0)
        if batch:
            self.screen.say(
                f"{plural(total, 'file')}: {cached:,} from the cache, {held:,} in batches already "
                f"submitted, {len(todo):,} to submit"
            )
        else:
            self.screen.say(
                f"{plural(total, 'file')}: {cached:,} from the cache, {len(todo):,} to request"
            )
        bound = cost.upper_bound(todo, batch=batch)
        if todo:
            estimate = summarizer.estimate_cost(todo)
            self.screen.say(
                f"estimate: {estimate['estimatedTokens']:,} tokens, {dollars(estimate['estimatedCostUSD'])}; "
                f"upper bound{' at the batch price' if batch else ''}: {bound.input_tokens:,} tokens in, "
                f"{bound.output_tokens:,} out, {dollars(bound.usd)}"
            )
        return bound

    @contextlib.contextmanager
    def _offline_service(self) -> Iterator[str]:
        from orvantel.local_service import MessagesService, describe

        settings = self.settings
        # With --batch the offline delay is the time a batch takes, and the
        # batches are kept for the next offline run to collect.
        batches = settings.batch and self.cache_path is not None
        with MessagesService(
            default=describe(delay=settings.offline_delay),
            batch_delay=settings.offline_delay if batches else 0.0,
            batch_dir=offline_batch_folder(self.cache_path)
            if batches and self.cache_path
            else None,
        ) as service:
            # Through the environment too, so that no client of this process
            # can reach anything but the local service.
            previous = os.environ.get(BASE_URL_VARIABLE)
            os.environ[BASE_URL_VARIABLE] = service.url
            try:
                self.screen.say(f"offline: answers from the local service at {service.url}")
                yield service.url
            finally:
                if previous is None:
                    os.environ.pop(BASE_URL_VARIABLE, None)
                else:
                    os.environ[BASE_URL_VARIABLE] = previous

    def _open_output(
        self, stack: contextlib.ExitStack[bool | None], files: list[ScannedFile]
    ) -> tuple[Output, Callable[[], None]]:
        """The writer for the run, and what to do once the run has ended."""
        out = self.settings.out
        if self.settings.format == "json":
            array = JsonArray(f.path for f in files)
            if out is None:
                return array, lambda: array.dump(sys.stdout)
            return array, lambda: self._write_file(out, lambda: replace_file(out, array))
        if out is None:
            return JsonLines(sys.stdout), lambda: None
        stream = self._write_file(out, lambda: open(out, "w", encoding="utf-8", newline=""))
        stack.enter_context(stream)
        return JsonLines(stream), lambda: None

    @staticmethod
    def _write_file(path: str, action: Callable[[], T]) -> T:
        try:
            return action()
        except OSError as error:
            raise Failure(f"cannot write {path}: {error.strerror or error}", EXIT_USAGE) from None

    def _report(self, tally: RunTally, work: Plan) -> int:
        from orvantel import summarizer

        settings, screen = self.settings, self.screen
        elapsed = time.monotonic() - self.started
        described = tally.cached + tally.described
        screen.say(
            f"{described:,} of {plural(tally.total, 'file')} described in {elapsed:.1f} s "
            f"({tally.cached:,} from the cache); {plural(len(tally.fallbacks), 'fallback')}; "
            f"{plural(tally.requests, 'request')}, upper-bound cost {dollars(tally.request_usd)}"
        )
        if tally.requests:
            # The module's estimate reads the number of files alone.
            asked = work.todo[: tally.requests]
            bound = cost.upper_bound(asked)
            bound = cost.Bound(
                bound.files, bound.input_tokens, bound.output_tokens, tally.request_usd
            )
            for line in spend_lines(
                tally.requests, summarizer.estimate_cost(asked), bound, tally.usage, batch=False
            ):
                screen.say(line)
        if tally.fallbacks:
            if settings.verbose:
                for path in tally.fallbacks:
                    screen.say(f"fallback: {path}")
            else:
                screen.say("(--verbose lists the fallbacks; the next run asks for them again)")
        if tally.lost:
            screen.say(
                f"orvantel: {plural(len(tally.lost), 'file')} not described: a chunk failed; "
                "the next run asks for them again"
            )
            return EXIT_FAILED
        if tally.requests and len(tally.fallbacks) == tally.requests:
            screen.say("orvantel: every request gave a fallback: check the key and the network")
            return EXIT_ALL_FALLBACKS
        return EXIT_OK

    def _batch_report(self, tally: BatchTally, work: BatchPlan) -> int:
        from orvantel import summarizer

        settings, screen = self.settings, self.screen
        elapsed = time.monotonic() - self.started
        described = tally.cached + tally.described
        submitted = (
            f"; {plural(len(tally.submitted), 'request')} submitted in "
            f"{plural(len(tally.batches), 'batch', 'batches')}"
            if tally.batches
            else ""
        )
        screen.say(
            f"{described:,} of {plural(tally.total, 'file')} described in {elapsed:.1f} s "
            f"({tally.cached:,} from the cache, {tally.described:,} from batch results); "
            f"{plural(len(tally.fallbacks), 'fallback')}{submitted}"
        )
        if tally.others:
            screen.say(
                f"{plural(tally.others, 'result')} for files outside this run cached for later runs"
            )
        if tally.answered:
            answered = tally.answered
            for line in spend_lines(
                len(answered),
                summarizer.estimate_cost(answered),
                cost.upper_bound(answered, batch=True),
                tally.usage,
                batch=True,
            ):
                screen.say(line)
        if tally.fallbacks:
            if settings.verbose:
                for path in tally.fallbacks:
                    screen.say(f"fallback: {path}")
            else:
                screen.say("(--verbose lists the fallbacks; the next run asks for them again)")
        if tally.waiting:
            for batch_id in tally.waiting:
                screen.say(f"batch {batch_id} is still running")
            waiting = len(work.todo) - len(tally.answered) - tally.unsendable
            screen.say(
                f"{plural(waiting, 'file')} not described yet: run again to collect (--wait waits for "
                "the batches)"
            )
        if tally.unrecorded:
            for batch_id in tally.unrecorded:
                screen.say(
                    f"orvantel: batch {batch_id} was accepted but the cache could not record it; a later "
                    "run cannot collect it"
                )
            return EXIT_FAILED
        if tally.answered and not tally.described:
            screen.say("orvantel: every result gave a fallback: check the key and the network")
            return EXIT_ALL_FALLBACKS
        return EXIT_OK


# --- options ----------------------------------------------------------------------


def _print_version(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    if value and not ctx.resilient_parsing:
        click.echo(version_text())
        ctx.exit()


@click.group(
    name="orvantel", context_settings={"help_option_names": ["-h", "--help"], "show_default": True}
)
@click.option(
    "--version",
    is_flag=True,
    expose_value=False,
    is_eager=True,
    callback=_print_version,
    help="Show the version of orvantel and of Python, and exit.",
)
def group() -> None:
    """Describe the source files of a code base with a language model."""


@group.command(
    epilog="""\b
Exit codes:
  0    done (fallbacks are listed in the report)
  1    nothing described: no source files, the cost refused, or files lost to an error
  2    usage: a bad option, DIR missing or not a directory, ANTHROPIC_API_KEY not set
  3    every request gave a fallback: check the key and the network
  4    internal error
  130  interrupted; what was described is kept in the cache"""
)
@click.argument("directory", metavar="DIR")
@click.option(
    "--out",
    metavar="FILE",
    show_default="standard output",
    help="Write the summaries to FILE (replaced; JSON Lines are flushed as each chunk ends).",
)
@click.option(
    "--format",
    "format_",
    type=click.Choice(["jsonl", "json"]),
    default="jsonl",
    help="JSON Lines as chunks finish, or one JSON array in scan order at the end.",
)
@click.option(
    "--chunk",
    type=click.IntRange(min=1),
    default=16,
    metavar="N",
    help="Files per call of the module; an interruption loses at most the chunks in flight.",
)
@click.option(
    "--jobs",
    type=click.IntRange(min=1),
    default=1,
    metavar="N",
    help="Chunks described at once, each on its own thread, each paced on its own.",
)
@click.option(
    "--max-retries",
    type=click.IntRange(min=0),
    metavar="N",
    show_default="the client package's own",
    help="Retries of the client package beneath each file's one request (429, 5xx, connection errors).",
)
@click.option(
    "--cache",
    metavar="PATH",
    show_default=str(default_cache_path()),
    help="The cache of summaries (SQLite). Offline runs keep a cache of their own beside it.",
)
@click.option("--no-cache", is_flag=True, help="Neither read nor write the cache.")
@click.option(
    "--retry-fallbacks",
    is_flag=True,
    help="Changes nothing: fallbacks are never cached, so a plain rerun asks for them again.",
)
@click.option("--dry-run", is_flag=True, help="Show the estimate and stop; no key needed.")
@click.option(
    "--max-cost",
    type=click.FloatRange(min=0),
    metavar="USD",
    show_default="no limit",
    help="Do not start when the upper bound of the cost exceeds USD.",
)
@click.option(
    "--yes", "-y", is_flag=True, help="Do not ask before a run whose upper bound exceeds $1."
)
@click.option(
    "--offline",
    is_flag=True,
    help="Answer from a local stand-in for the service, made from what each file shows; no key, no network.",
)
@click.option(
    "--offline-delay",
    type=click.FloatRange(min=0),
    default=0.0,
    metavar="SECONDS",
    help="Make the offline service wait this long before each answer.",
)
@click.option(
    "--include",
    multiple=True,
    metavar="GLOB",
    help="Describe only files matching GLOB (repeatable).",
)
@click.option(
    "--exclude", multiple=True, metavar="GLOB", help="Leave out files matching GLOB (repeatable)."
)
@click.option(
    "--max-bytes",
    type=click.IntRange(min=0),
    default=scanner.MAX_BYTES,
    metavar="N",
    help="Leave out files larger than N bytes.",
)
@click.option("--verbose", "-v", is_flag=True, help="List skipped files and fallbacks.")
@click.option(
    "--batch",
    is_flag=True,
    help="Send the files to the service's message batches: half the price, answered within 24 hours. "
    "Each batch is recorded in the cache, and a rerun collects what has ended instead of paying "
    "again.",
)
@click.option(
    "--wait",
    is_flag=True,
    help="With --batch: wait for the batches to end, showing their request counts, and collect them.",
)
@click.option(
    "--cancel",
    is_flag=True,
    help="With --batch: cancel the recorded batches still running and stop (DIR is not walked).",
)
@click.pass_context
def summarize(
    ctx: click.Context,
    directory: str,
    out: str | None,
    format_: str,
    chunk: int,
    jobs: int,
    max_retries: int | None,
    cache: str | None,
    no_cache: bool,
    retry_fallbacks: bool,
    dry_run: bool,
    max_cost: float | None,
    yes: bool,
    offline: bool,
    offline_delay: float,
    include: tuple[str, ...],
    exclude: tuple[str, ...],
    max_bytes: int,
    verbose: bool,
    batch: bool,
    wait: bool,
    cancel: bool,
) -> None:
    """Describe every source file under DIR, one JSON line each on standard output.

    The walk honours .gitignore and .orvantelignore files and skips hidden
    files, virtual environments, dependency folders, build output, binary,
    large and lock files. Summaries are cached: a rerun asks only for files
    that changed, that got a fallback, or that an interruption left out.
    The key is read from ANTHROPIC_API_KEY and goes to the client only.
    """
    settings = Settings(
        directory,
        out,
        format_,
        chunk,
        jobs,
        max_retries,
        cache,
        no_cache,
        retry_fallbacks,
        dry_run,
        max_cost,
        yes,
        offline,
        offline_delay,
        include,
        exclude,
        max_bytes,
        verbose,
        batch,
        wait,
        cancel,
    )
    ctx.exit(Summarize(settings)())


def main() -> None:
    try:
        group(prog_name="orvantel")
    except KeyboardInterrupt:
        # Arrived while the command was already ending.
        sys.exit(EXIT_INTERRUPTED)
