"""The options of `orvantel summarize`: click's declarations, and the one
typed record of settings they make."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import click

from orvantel import scanner
from orvantel.cache import default_cache_path
from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.limiter import MAX_JOBS, MAX_WAIT

F = TypeVar("F", bound=Callable[..., Any])

# How long the run's client waits for the service on each try of a request:
# the client package's own ten minutes would hold a file that long a try.
TIMEOUT = 60.0


@dataclass(frozen=True)
class Settings:
    """One command's options, as click parsed them; the key is not among them."""

    directory: str
    out: str | None
    output_format: str
    chunk: int
    jobs: int | None  # None: auto
    max_jobs: int
    max_wait: float
    max_retries: int | None
    timeout: float
    cache: str | None
    no_cache: bool
    retry_fallbacks: bool
    dry_run: bool
    max_cost: float | None
    yes: bool
    offline: bool
    offline_delay: float
    offline_rpm: int | None
    offline_tpm: int | None
    offline_output_tpm: int | None
    offline_overload: tuple[float, float] | None
    offline_burst: float | None
    include: tuple[str, ...]
    exclude: tuple[str, ...]
    max_bytes: int
    verbose: bool
    batch: bool
    wait: bool
    cancel: bool
    hidden: bool = False
    recurse_submodules: bool = False
    allow_secrets: bool = False
    count_tokens: bool = False
    reread: bool = False

    def check(self) -> None:
        """Raises a usage Failure for options that do not go together."""
        if (self.wait or self.cancel) and not self.batch:
            raise Failure(
                f"{'--wait' if self.wait else '--cancel'} goes with --batch", ExitStatus.USAGE
            )
        if not self.offline:
            for option, value in OFFLINE_LIMITS.items():
                if getattr(self, value) is not None:
                    raise Failure(f"{option} goes with --offline", ExitStatus.USAGE)
        if self.batch and self.no_cache:
            raise Failure(
                "--batch records its batches in the cache: it does not go with --no-cache",
                ExitStatus.USAGE,
            )


# The options that give the offline service an account's limits, by the
# field of Settings each one sets.
OFFLINE_LIMITS = {
    "--offline-rpm": "offline_rpm",
    "--offline-tpm": "offline_tpm",
    "--offline-output-tpm": "offline_output_tpm",
    "--offline-overload": "offline_overload",
    "--offline-burst": "offline_burst",
}


class Finite(click.FloatRange):
    """A FloatRange that refuses nan and the infinities: nan passes every
    range test, and neither is a cost or a time."""

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        number = super().convert(value, param, ctx)
        if not math.isfinite(number):
            self.fail(f"{value!r} is not a finite number.", param, ctx)
        return number


class Seconds(Finite):
    """A wait: at least 0 (more than 0 with `positive`), and no longer than
    the platform can wait, past which waiting is an OverflowError."""

    def __init__(self, *, positive: bool = False) -> None:
        super().__init__(min=0, min_open=positive)

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        number = super().convert(value, param, ctx)
        if number > threading.TIMEOUT_MAX:
            self.fail(f"{value!r} is longer than this platform can wait.", param, ctx)
        return number


def an_overload(
    ctx: click.Context, param: click.Parameter, value: str | None
) -> tuple[float, float] | None:
    """P:B, a burst of B seconds in every P seconds, at most as long as its period."""
    if value is None:
        return None
    from orvantel.local_service.limits import Overload

    try:
        period, burst = Overload.parse(value)
    except ValueError as exc:
        raise click.BadParameter(str(exc) + ".", ctx, param) from None
    return period, burst


class Jobs(click.ParamType[int | None, Any]):
    """`auto`, taken as None, or a whole number of at least 1."""

    name = "jobs"

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        if value is None or isinstance(value, int):
            return value
        if isinstance(value, str) and value.strip().lower() == "auto":
            return None
        return click.IntRange(min=1).convert(value, param, ctx)


def a_path(ctx: click.Context, param: click.Parameter, value: str | None) -> str | None:
    """Refuses an empty path, which names no file (an empty --cache would
    stand for the default one)."""
    if value == "":
        raise click.BadParameter("an empty path names no file.", ctx, param)
    return value


# In the order --help lists them; each one's name is a field of Settings.
OPTIONS = (
    click.argument("directory", metavar="DIR"),
    click.option(
        "--out",
        metavar="FILE",
        callback=a_path,
        show_default="standard output",
        help="Write the summaries to FILE (replaced; JSON Lines are flushed as each chunk ends).",
    ),
    click.option(
        "--format",
        "output_format",
        type=click.Choice(["jsonl", "json"]),
        default="jsonl",
        help="JSON Lines as chunks finish, or one JSON array in scan order at the end.",
    ),
    click.option(
        "--chunk",
        type=click.IntRange(min=1),
        default=16,
        metavar="N",
        help="Files per call of the module; an interruption loses at most the chunks in flight.",
    ),
    click.option(
        "--jobs",
        type=Jobs(),
        default="auto",
        metavar="auto|N",
        help="Requests at once: auto finds how many the account's limits allow, up to "
        "--max-jobs; N is at most N, paced by the same limits.",
    ),
    click.option(
        "--max-jobs",
        type=click.IntRange(min=1),
        default=MAX_JOBS,
        metavar="N",
        help="With --jobs auto: the most requests at once.",
    ),
    click.option(
        "--max-wait",
        type=Seconds(),
        default=MAX_WAIT,
        metavar="SECONDS",
        help="How long one file may wait on the account's rate limits (429, 529) all told; "
        "after that it gets a fallback, which the next run asks for again.",
    ),
    click.option(
        "--max-retries",
        type=click.IntRange(min=0),
        metavar="N",
        show_default="the client package's own",
        help="Retries of the client package beneath each file's one request "
        "(5xx, connection errors, timeouts; 429 and 529 are waited out up to --max-wait).",
    ),
    click.option(
        "--timeout",
        type=Seconds(positive=True),
        default=TIMEOUT,
        metavar="SECONDS",
        help="How long the client waits for the service on each try of a request; "
        "a file whose every try times out gets a fallback.",
    ),
    click.option(
        "--cache",
        metavar="PATH",
        callback=a_path,
        show_default=str(default_cache_path()),
        help="The cache of summaries (SQLite). Offline runs keep a cache of their own beside it.",
    ),
    click.option("--no-cache", is_flag=True, help="Neither read nor write the cache."),
    click.option(
        "--retry-fallbacks",
        is_flag=True,
        help="Changes nothing: fallbacks are never cached, so a plain rerun asks for them again.",
    ),
    click.option("--dry-run", is_flag=True, help="Show the estimate and stop; no key needed."),
    click.option(
        "--count-tokens",
        is_flag=True,
        help="Before the estimate, ask the service's free token-counting endpoint for the exact "
        "input tokens of every file to send.",
    ),
    click.option(
        "--max-cost",
        type=Finite(min=0),
        metavar="USD",
        show_default="no limit",
        help="Do not start when the upper bound of the cost exceeds USD.",
    ),
    click.option(
        "--yes", "-y", is_flag=True, help="Do not ask before a run whose upper bound exceeds $1."
    ),
    click.option(
        "--offline",
        is_flag=True,
        help="Answer from a local stand-in for the service, made from what each file shows; "
        "no key, no network.",
    ),
    click.option(
        "--offline-delay",
        type=Seconds(),
        default=0.0,
        metavar="SECONDS",
        help="Make the offline service wait this long before each answer.",
    ),
    click.option(
        "--offline-rpm",
        type=click.IntRange(min=1),
        metavar="N",
        show_default="no limit",
        help="Make the offline service an account that allows N requests a minute "
        "(429 with retry-after beyond it).",
    ),
    click.option(
        "--offline-tpm",
        type=click.IntRange(min=1),
        metavar="N",
        show_default="no limit",
        help="Make the offline service an account that allows N input tokens a minute.",
    ),
    click.option(
        "--offline-output-tpm",
        type=click.IntRange(min=1),
        metavar="N",
        show_default="no limit",
        help="Make the offline service an account that allows N output tokens a minute.",
    ),
    click.option(
        "--offline-overload",
        metavar="P:B",
        callback=an_overload,
        show_default="never",
        help="Make the offline service answer 529 overloaded for B seconds at the end "
        "of every P seconds.",
    ),
    click.option(
        "--offline-burst",
        type=Finite(min=0, min_open=True, max=60),
        metavar="SECONDS",
        show_default="60, a minute",
        help="Make the offline account's limits hold this many seconds of their rate, "
        "not a whole minute's.",
    ),
    click.option(
        "--include",
        multiple=True,
        metavar="GLOB",
        help="Describe only files matching GLOB (repeatable).",
    ),
    click.option(
        "--exclude",
        multiple=True,
        metavar="GLOB",
        help="Leave out files matching GLOB (repeatable).",
    ),
    click.option(
        "--hidden",
        is_flag=True,
        help="Outside a git work tree, take in files and folders whose names begin with "
        '"." (never .git).',
    ),
    click.option(
        "--recurse-submodules",
        is_flag=True,
        help="Inside a git work tree, take a checked-out submodule's files as tracked files.",
    ),
    click.option(
        "--allow-secrets",
        is_flag=True,
        help="Send the files screening would hold back for secrets, after a warning.",
    ),
    click.option(
        "--reread",
        is_flag=True,
        help="Read every file, also those whose size and modification time are as the "
        "cache recorded them.",
    ),
    click.option(
        "--max-bytes",
        type=click.IntRange(min=0),
        default=scanner.MAX_BYTES,
        metavar="N",
        help="Leave out files larger than N bytes.",
    ),
    click.option("--verbose", "-v", is_flag=True, help="List skipped files and fallbacks."),
    click.option(
        "--batch",
        is_flag=True,
        help="Send the files to the service's message batches: half the price, answered within "
        "24 hours. Each batch is recorded in the cache, and a rerun collects what has ended "
        "instead of paying again.",
    ),
    click.option(
        "--wait",
        is_flag=True,
        help="With --batch: wait for the batches to end, showing their request counts, "
        "and collect them.",
    ),
    click.option(
        "--cancel",
        is_flag=True,
        help="With --batch: cancel the recorded batches still running and stop "
        "(DIR is not walked).",
    ),
)


def with_options(command: F) -> F:
    """Declares OPTIONS on `command`, which receives them as Settings' keywords."""
    for declare in reversed(OPTIONS):
        command = declare(command)
    return command
