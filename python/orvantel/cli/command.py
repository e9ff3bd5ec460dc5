"""One `orvantel summarize`, from its settings to its exit status.

The steps are the other modules' of this package: the walk and the plan
(`planning`), the estimate and the limits on the cost (`estimate`), the local
service of --offline (`offline`), where the summaries go (`destination`), the
progress (`display`) and the last lines (`report`). The work is
`orvantel.run`'s, or `orvantel.batch`'s with --batch.
"""

from __future__ import annotations

import contextlib
import functools
import os
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import TYPE_CHECKING

from orvantel.cli import planning
from orvantel.cli.destination import OutputFailure, check_output, discard_stdout, open_output
from orvantel.cli.display import BatchDisplay, RunDisplay, Screen
from orvantel.cli.estimate import allow, estimate
from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.cli.offline import OFFLINE_KEY, offline_limits, offline_service
from orvantel.cli.report import Report
from orvantel.deferred import defer_package

if TYPE_CHECKING:
    from orvantel.batch import BatchRun
    from orvantel.cache import SummaryCache
    from orvantel.cli.options import Settings
    from orvantel.contract import Plan, Tally
    from orvantel.likely import Basis
    from orvantel.output import Output
    from orvantel.run import Run
    from orvantel.scanner import ScannedFile

KEY_VARIABLE = "ANTHROPIC_API_KEY"
# Characters of the service's error that a failed --count-tokens shows.
COUNT_ERROR_WIDTH = 160
# Set to see the traceback of an internal error instead of its one line.
DEBUG_VARIABLE = "ORVANTEL_DEBUG"

Stack = contextlib.ExitStack[bool | None]
# The report of a run that has ended, once the time it took is known.
Outcome = Callable[[float], Report]


# Ended as Ctrl-C ends a run, each with its exit status.
ENDING_SIGNALS = {
    getattr(signal, name): status
    for name, status in (("SIGTERM", ExitStatus.TERMINATED), ("SIGHUP", ExitStatus.HANGUP))
    if hasattr(signal, name)
}


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP: raised where Ctrl-C would be, so that the run ends
    the same way (what was paid committed, the bar stopped)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _terminated(signum: int, _frame: object) -> None:
    raise Terminated(signum)


class Command:
    """Runs the command once; calling it gives the exit status. What went
    wrong ends as one line on standard error, never as a traceback."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        secret = os.environ.get(KEY_VARIABLE) or None
        self.key = OFFLINE_KEY if settings.offline else secret
        self.screen = Screen(secret)
        self.tally: Tally | None = None  # the run's, once it has begun
        self.cache: SummaryCache | None = None
        self.cache_path: str | None = None
        self.service_url: str | None = None  # the local service's, once started
        self.basis: Basis | None = None  # what the likely figures come from
        self.started = time.monotonic()

    def __call__(self) -> ExitStatus:
        # The client package's code runs only if a request is to be made.
        defer_package()
        if threading.current_thread() is not threading.main_thread():
            return self._ended()
        previous = {signum: signal.signal(signum, _terminated) for signum in ENDING_SIGNALS}
        try:
            return self._ended()
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)

    def _ended(self) -> ExitStatus:
        try:
            return self._summarize()
        except OutputFailure as failure:
            paid = self.tally is not None and self.cache is not None
            kept = "; what was answered is kept in the cache" if paid else ""
            self.screen.say(f"orvantel: {failure}{kept}")
            return failure.status
        except Failure as failure:
            self.screen.say(f"orvantel: {failure}")
            return failure.status
        except Terminated as ended:
            self._interrupted()
            return ENDING_SIGNALS[ended.signum]
        except KeyboardInterrupt:
            self._interrupted()
            return ExitStatus.INTERRUPTED
        except BrokenPipeError:
            # The reader of standard output went away (`| head`): what was
            # committed stays; nothing more can be written.
            discard_stdout()
            self.screen.say("orvantel: standard output was closed before the run ended")
            return ExitStatus.FAILED
        except Exception as error:
            if os.environ.get(DEBUG_VARIABLE):
                raise
            self.screen.say(f"orvantel: internal error: {type(error).__name__}: {error}")
            return ExitStatus.INTERNAL

    def _interrupted(self) -> None:
        say, tally = self.screen.say, self.tally
        if tally is None:
            say("interrupted: nothing was requested")
            return
        described = f"interrupted: {tally.all_described} of {tally.total} described"
        if self.settings.batch:
            say(f"{described}; the submitted batches are recorded: run again to collect")
            return
        say(f"{described}; run again to continue")
        if self.cache is None:
            say("(without a cache the next run starts over)")

    def _summarize(self) -> ExitStatus:
        settings = self.settings
        settings.check()
        planning.check_out_is_not_the_cache(settings)
        from orvantel.index import store

        if not store.recordable(settings.directory):
            raise Failure(store.unrecordable_message(settings.directory), ExitStatus.USAGE)
        if not settings.dry_run:
            check_output(settings)
        if self.key is None and not settings.dry_run:
            raise Failure(
                f"{KEY_VARIABLE} is not set; set it to your API key, or run with --offline",
                ExitStatus.USAGE,
            )
        if settings.cancel:
            return self._cancel()
        if settings.retry_fallbacks:
            self.screen.say(
                "--retry-fallbacks changes nothing: fallbacks are never cached, so every run "
                "asks for them again"
            )
        with contextlib.ExitStack() as stack:
            # The cache first: its record of the tree spares the walk reading
            # the files it vouches for.
            self._open_cache(stack)
            files = planning.walk(settings, self.screen, self.cache)
            plan = planning.make_plan(settings, files, self.cache, self.screen)
            self.basis = self._basis(stack, plan)
            bound = estimate(plan, self.screen, batch=settings.batch, basis=self.basis)
            if settings.dry_run:
                return ExitStatus.OK
            allow(bound, settings, self.screen)
            report = self._run(stack, plan)
        for line in report.lines(verbose=settings.verbose):
            self.screen.say(line)
        return report.return_code

    def _open_cache(self, stack: Stack) -> None:
        self.cache_path = planning.cache_path(self.settings)
        self.cache = planning.open_cache(
            self.cache_path, self.screen, offline=self.settings.offline
        )
        if self.cache is not None:
            stack.callback(self.cache.close)

    def _offline(self, stack: Stack) -> str:
        """With --offline, the local service's URL, for the length of `stack`;
        started once, whether the counts or the run ask for it first."""
        if self.service_url is None:
            batch_cache = self.cache_path if self.settings.batch else None
            self.service_url = stack.enter_context(
                offline_service(
                    self.screen,
                    delay=self.settings.offline_delay,
                    batch_cache=batch_cache,
                    limits=offline_limits(self.settings),
                )
            )
        return self.service_url

    def _basis(self, stack: Stack, plan: Plan) -> Basis:
        """What the likely figures come from: the replies the cache has kept,
        and with --count-tokens, the service's count of each file's input."""
        from orvantel.likely import Basis
        from orvantel.request import MODEL

        learned = self.cache.learned(MODEL) if self.cache is not None else Basis().learned
        files = plan.to_request
        if not (self.settings.count_tokens and files):
            return Basis(learned)
        return Basis(learned, self._counts(stack, files))

    def _counts(self, stack: Stack, files: list[ScannedFile]) -> dict[str, int]:
        """The service's count of the input tokens of each file's request;
        none, after a warning, when it cannot count them."""
        from orvantel.counting import count_tokens

        settings, without = self.settings, "the estimate goes without counts"
        if self.key is None:
            self.screen.warn(f"--count-tokens: {KEY_VARIABLE} is not set; {without}")
            return {}
        base_url = self._offline(stack) if settings.offline else None
        try:
            from orvantel.client import make_client

            with contextlib.closing(
                make_client(self.key, max_retries=settings.max_retries, base_url=base_url)
            ) as client:
                counts = count_tokens(client, files)
        except Exception as error:
            first = (str(error).splitlines() or [""])[0]
            first = first if len(first) <= COUNT_ERROR_WIDTH else first[:COUNT_ERROR_WIDTH] + "…"
            self.screen.warn(
                f"--count-tokens: the service did not count the input "
                f"({type(error).__name__}: {first}); {without}"
            )
            return {}
        return {file.path: count for file, count in zip(files, counts, strict=True)}

    def _run(self, stack: Stack, plan: Plan) -> Report:
        """The run itself, with the bar on standard error while it lasts."""
        from orvantel.contract import KeyRefused, RunError

        settings, cache = self.settings, self.cache
        if cache is not None:
            planning.record_walk(settings, plan, cache)
            # Before the cache closes, after the bar: on Ctrl-C as well.
            stack.callback(cache.catch_up_index)
        base_url = None
        if settings.offline and (
            plan.todo or (settings.batch and cache is not None and cache.pending_batches())
        ):
            base_url = self._offline(stack)
        output, finish = open_output(stack, settings, plan.files)
        # Summaries written to the same terminal would tear the bar apart;
        # plain lines interleave with them instead.
        bar = self.screen.terminal and not (settings.out is None and sys.stdout.isatty())
        run: Run | BatchRun
        if settings.batch:
            run, outcome = self._batch_run(stack, plan, output, base_url, bar=bar)
        else:
            run, outcome = self._request_run(stack, plan, output, base_url, bar=bar)
        self.tally = run.tally
        try:
            run()
        except KeyRefused as error:
            raise Failure(str(error), ExitStatus.ALL_FALLBACKS) from None
        except RunError as error:
            raise Failure(str(error), ExitStatus.FAILED) from None
        stack.close()  # the bar ends before the summaries' last write and the report
        finish()
        return outcome(time.monotonic() - self.started)

    def _request_run(
        self, stack: Stack, plan: Plan, output: Output, base_url: str | None, *, bar: bool
    ) -> tuple[Run, Outcome]:
        from orvantel.run import Run

        assert self.key is not None  # checked first, dry runs aside
        settings = self.settings
        run = Run(
            plan,
            output=output,
            events=stack.enter_context(RunDisplay(self.screen, len(plan.files), bar=bar)),
            api_key=self.key,
            cache=self.cache,
            chunk=settings.chunk,
            jobs=settings.jobs,
            max_jobs=settings.max_jobs,
            max_wait=settings.max_wait,
            max_retries=settings.max_retries,
            base_url=base_url,
            timeout=settings.timeout,
        )
        return run, functools.partial(Report.for_run, run.tally, plan, basis=self.basis)

    def _batch_run(
        self, stack: Stack, plan: Plan, output: Output, base_url: str | None, *, bar: bool
    ) -> tuple[BatchRun, Outcome]:
        from orvantel.batch import BatchPlan, BatchRun

        assert self.key is not None and self.cache is not None
        assert isinstance(plan, BatchPlan)  # as planned with --batch
        run = BatchRun(
            plan,
            output=output,
            events=stack.enter_context(BatchDisplay(self.screen, bar=bar)),
            api_key=self.key,
            cache=self.cache,
            wait=self.settings.wait,
            max_retries=self.settings.max_retries,
            base_url=base_url,
            timeout=self.settings.timeout,
            max_wait=self.settings.max_wait,
        )
        return run, functools.partial(Report.for_batches, run.tally, plan, basis=self.basis)

    def _cancel(self) -> ExitStatus:
        from orvantel.batch import BatchError, cancel

        assert self.key is not None
        with contextlib.ExitStack() as stack:
            self._open_cache(stack)
            if self.cache is None:
                raise Failure(
                    "no batches to cancel: the cache that records them cannot be used",
                    ExitStatus.FAILED,
                )
            if not self.cache.pending_batches():
                self.screen.say("no recorded batches to cancel")
                return ExitStatus.OK
            base_url = self._offline(stack) if self.settings.offline else None
            try:
                states = cancel(
                    self.cache,
                    api_key=self.key,
                    max_retries=self.settings.max_retries,
                    base_url=base_url,
                    timeout=self.settings.timeout,
                )
            except BatchError as error:
                raise Failure(str(error), ExitStatus.FAILED) from None
        for batch_id, state in states:
            self.screen.say(f"batch {batch_id}: {state}")
        self.screen.say(
            "the next --batch run collects what they finished and asks again for the rest"
        )
        return ExitStatus.OK
