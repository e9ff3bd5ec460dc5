"""Before a run: the walk of DIR, the cache, and the plan of what to ask for,
each said on standard error as it is found."""

from __future__ import annotations

import os
import re
from collections import Counter
from typing import TYPE_CHECKING

from orvantel import gitview
from orvantel.cache import default_cache_path
from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.cli.offline import offline_cache_path
from orvantel.cli.text import plural

if TYPE_CHECKING:
    from orvantel.cache import SummaryCache
    from orvantel.cli.display import Screen
    from orvantel.cli.options import Settings
    from orvantel.contract import Plan
    from orvantel.scanner import ScannedFile


# Beside an SQLite file while it is open.
CACHE_COMPANIONS = ("", "-wal", "-shm", "-journal")


def check_out_is_not_the_cache(settings: Settings) -> None:
    """Raises a usage Failure when --out would overwrite the cache (or its
    companions), which every later run would then find broken."""
    cache = cache_path(settings)
    if settings.out is None or cache is None:
        return
    out = os.path.realpath(settings.out)
    if any(out == os.path.realpath(cache + suffix) for suffix in CACHE_COMPANIONS):
        raise Failure(
            f"--out {settings.out} is the cache's file: write the summaries elsewhere",
            ExitStatus.USAGE,
        )


def _own_files(settings: Settings) -> list[str]:
    """What the run itself writes inside DIR, as exclude patterns of the
    walk: a later run must not pay to describe its own summaries."""
    cache = cache_path(settings)
    written = [cache + suffix for suffix in CACHE_COMPANIONS] if cache is not None else []
    if settings.out is not None:
        written.append(settings.out)
    root = os.path.realpath(settings.directory)
    patterns = []
    for path in written:
        relative = os.path.relpath(os.path.realpath(path), root)
        if relative != os.curdir and not relative.startswith(os.pardir):
            patterns.append("/" + _literal(relative.replace(os.sep, "/")))
    return patterns


def _literal(path: str) -> str:
    """`path` as an ignore pattern that matches it alone."""
    escaped = re.sub(r"([\\*?\[\]])", r"\\\1", path)
    # Trailing spaces are dropped from a pattern unless escaped.
    return re.sub(r" (?= *$)", r"\\ ", escaped)


def walk(
    settings: Settings, screen: Screen, cache: SummaryCache | None = None
) -> list[ScannedFile]:
    """The source files under DIR, but for the run's own output and cache, as
    planned files (`orvantel.planned`): those the cache's record of DIR
    vouches for are not read, unless --reread; says how many, and what was
    skipped."""
    from orvantel import planned

    skipped: list[tuple[str, str]] = []
    try:
        view = gitview.git_view(settings.directory, recurse_submodules=settings.recurse_submodules)
    except gitview.GitError as error:
        first = str(error).splitlines()[0] if str(error) else "failed"
        raise Failure(
            f"git could not list {settings.directory}: {first}", ExitStatus.FAILED
        ) from None
    rows = cache.tree_rows(settings.directory) if cache is not None and not settings.reread else ()
    try:
        files: list[ScannedFile] = list(
            planned.plan_walk(
                settings.directory,
                rows=rows,
                include=settings.include,
                exclude=(*settings.exclude, *_own_files(settings)),
                max_bytes=settings.max_bytes,
                on_skip=lambda path, reason: skipped.append((path, reason)),
                hidden=settings.hidden,
                view=view,
                screen=not settings.allow_secrets,
            )
        )
    except FileNotFoundError:
        raise Failure(f"{settings.directory}: no such directory", ExitStatus.USAGE) from None
    except NotADirectoryError:
        raise Failure(f"{settings.directory}: not a directory", ExitStatus.USAGE) from None
    except PermissionError:
        raise Failure(f"{settings.directory}: permission denied", ExitStatus.USAGE) from None
    if settings.verbose:
        for path, reason in skipped:
            screen.say(f"skipped {path} ({reason})")
    reasons = Counter(reason for _, reason in skipped)
    detail = ", ".join(f"{count:,} {reason}" for reason, count in reasons.most_common())
    if not files:
        what = f"skipped: {detail}" if detail else "nothing there"
        raise Failure(f"no source files found in {settings.directory} ({what})", ExitStatus.FAILED)
    screen.say(
        (f"{view.message()}; " if view is not None else "")
        + f"found {plural(len(files), 'source file')} in {settings.directory}"
        + (f" (skipped: {detail})" if detail else "")
    )
    return files


def cache_path(settings: Settings) -> str | None:
    """Where the run's cache is, or None with --no-cache."""
    return None if settings.no_cache else cache_file(settings.cache, settings.offline)


def cache_file(cache: str | None, offline: bool) -> str:
    """The cache file of `--cache` and `--offline`, as every command takes them:
    the one given, else the default, the offline runs' own with --offline."""
    if cache:
        return cache
    return offline_cache_path() if offline else str(default_cache_path())


def open_cache(path: str | None, screen: Screen, *, offline: bool) -> SummaryCache | None:
    """The cache at `path`; None, after a warning, when it cannot be used.

    A cache holds the answers of online runs or those of offline runs,
    never both, as its mark says; the other kind of run refuses it rather
    than keeping both in one file, where a bug in telling them apart, or an
    older orvantel that knows no such thing, would serve the local
    service's answers as the model's."""
    if path is None:
        return None
    from orvantel.cache import OFFLINE_MARK, ONLINE_MARK, SummaryCache

    cache = SummaryCache.open(path, warn=screen.warn)
    if cache is None:
        return None
    own = OFFLINE_MARK if offline else ONLINE_MARK

    def unmarked(empty: bool) -> int:
        # Older caches have no mark: the default offline one holds offline
        # answers, any other that holds answers holds the model's.
        if os.path.realpath(path) == os.path.realpath(offline_cache_path()):
            return OFFLINE_MARK
        return own if empty else ONLINE_MARK

    found = cache.mark(unmarked)
    if found is not None and found != own:
        cache.close()
        held = "offline runs (the local service's)" if found == OFFLINE_MARK else "online runs"
        if found not in (OFFLINE_MARK, ONLINE_MARK):
            held = "another program"
        raise Failure(
            f"the cache {path} holds the answers of {held}: give this run another --cache",
            ExitStatus.USAGE,
        )
    return cache


def screened(settings: Settings, plan: Plan, screen: Screen) -> Plan:
    """The plan without the files that hold secrets, which are said and counted;
    only what would be sent is screened (cached files were when they were)."""
    if not plan.todo:
        return plan
    from orvantel.contract import Plan
    from orvantel.planned import screen_files
    from orvantel.screening import Screen as Screening
    from orvantel.screening import analyses_folder

    # The analyses of the screen's patterns are kept between runs, written
    # only by a run that writes its cache (not --dry-run, not --no-cache).
    keep = not (settings.dry_run or settings.no_cache)
    screening = Screening(analyses_folder(), keep=keep)
    kept, held = screen_files(plan.todo, screening)
    if not held:
        return plan
    reasons = Counter(one.reason for one in held)
    detail = ", ".join(f"{reasons[reason]:,} {reason}" for reason in sorted(reasons))
    if settings.verbose:
        for one in held:
            for line in one.lines():
                screen.say(f"held back {line}")
    if settings.allow_secrets:
        screen.warn(f"--allow-secrets: sending {plural(len(held), 'file')} with secrets ({detail})")
        return plan
    screen.say(f"held back {plural(len(held), 'file')} with secrets ({detail})")
    out = {one.path for one in held}
    return Plan([f for f in plan.files if f.path not in out], plan.cached, kept)


def make_plan(
    settings: Settings, files: list[ScannedFile], cache: SummaryCache | None, screen: Screen
) -> Plan:
    """What the run is to ask for, screened for secrets; with --batch, a BatchPlan."""
    from orvantel.contract import plan_run

    if cache is not None:
        from orvantel.recovery import recover

        recovered = recover(files, cache)
        if recovered:
            screen.say(
                f"{plural(recovered, 'reply', 'replies')} of an earlier run made into summaries"
            )
    planned = plan_run(files, cache)
    if not settings.batch:
        return screened(settings, planned, screen)
    from orvantel.batch import plan_batches
    from orvantel.contract import Plan

    if cache is None or not cache.writable:
        raise Failure(
            "--batch records its batches in the cache, which cannot be used here",
            ExitStatus.FAILED,
        )
    batches = plan_batches(planned, cache)
    # Only what is to be submitted is screened: the files of a recorded batch
    # were screened when it was submitted, and their keys say that their texts
    # are the same, so their results, paid for, are collected whatever this
    # run's --allow-secrets says.
    fresh = screened(settings, Plan(batches.files, batches.cached, batches.fresh), screen)
    if len(fresh.todo) == len(batches.fresh):
        return batches
    out = {f.path for f in batches.fresh} - {f.path for f in fresh.todo}
    return plan_batches(
        Plan(fresh.files, planned.cached, [f for f in planned.todo if f.path not in out]), cache
    )


def record_walk(settings: Settings, plan: Plan, cache: SummaryCache) -> None:
    """Records the walk in the cache's index of trees, before the first
    request: what the run commits from then on is what a search finds."""
    from orvantel.index.store import Walk

    cache.record_tree(
        settings.directory,
        plan.files,
        Walk(settings.include, settings.exclude, settings.max_bytes),
    )
