"""Before a run: the walk of DIR, the cache, and the plan of what to ask for,
each said on standard error as it is found."""

from __future__ import annotations

from collections import Counter
from typing import TYPE_CHECKING

from orvantel import gitview, scanner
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


def walk(settings: Settings, screen: Screen) -> list[ScannedFile]:
    """The source files under DIR; says how many, and what was skipped."""
    skipped: list[tuple[str, str]] = []
    try:
        view = gitview.git_view(settings.directory, recurse_submodules=settings.recurse_submodules)
    except gitview.GitError as error:
        first = str(error).splitlines()[0] if str(error) else "failed"
        raise Failure(
            f"git could not list {settings.directory}: {first}", ExitStatus.FAILED
        ) from None
    try:
        files = scanner.scan(
            settings.directory,
            include=settings.include,
            exclude=settings.exclude,
            max_bytes=settings.max_bytes,
            on_skip=lambda path, reason: skipped.append((path, reason)),
            hidden=settings.hidden,
            view=view,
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
    if settings.no_cache:
        return None
    if settings.cache:
        return settings.cache
    return offline_cache_path() if settings.offline else str(default_cache_path())


def open_cache(path: str | None, screen: Screen) -> SummaryCache | None:
    """The cache at `path`; None, after a warning, when it cannot be used."""
    if path is None:
        return None
    from orvantel.cache import SummaryCache

    return SummaryCache.open(path, warn=screen.warn)


def screened(settings: Settings, plan: Plan, screen: Screen) -> Plan:
    """The plan without the files that hold secrets, which are said and counted;
    only what would be sent is screened (cached files were when they were)."""
    if not plan.todo:
        return plan
    from orvantel.contract import Plan
    from orvantel.screening import Screen as Screening

    kept, held = Screening().files(plan.todo)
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

    planned = screened(settings, plan_run(files, cache), screen)
    if not settings.batch:
        return planned
    from orvantel.batch import plan_batches

    if cache is None:
        raise Failure(
            "--batch records its batches in the cache, which cannot be used here",
            ExitStatus.FAILED,
        )
    return plan_batches(planned, cache)
