"""Before a run starts: what it is to ask for, what that may cost, and the
limits on the cost (--max-cost, and the question on a terminal)."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

import click

from orvantel import cost
from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.cli.text import dollars, plural
from orvantel.likely import Basis

if TYPE_CHECKING:
    from orvantel.cli.display import Screen
    from orvantel.cli.options import Settings
    from orvantel.contract import Plan

CONFIRM_ABOVE_USD = 1.0


def estimate(plan: Plan, screen: Screen, *, batch: bool, basis: Basis | None = None) -> cost.Bound:
    """Says what the run is to ask for and what it may cost: the module's
    estimate, the upper bound, and the likely figure of `basis`; returns the
    upper bound. With --batch, the files in batches already submitted cost
    nothing more."""
    from orvantel import summarizer

    total, todo = len(plan.files), plan.to_request
    cached = total - len(plan.todo)
    if batch:
        screen.say(
            f"{plural(total, 'file')}: {cached:,} from the cache, "
            f"{len(plan.todo) - len(todo):,} in batches already submitted, {len(todo):,} to submit"
        )
    else:
        screen.say(f"{plural(total, 'file')}: {cached:,} from the cache, {len(todo):,} to request")
    bound = cost.upper_bound(todo, batch=batch)
    if todo:
        guess = summarizer.estimate_cost(todo)
        screen.say(
            f"estimate: {guess['estimatedTokens']:,} tokens, "
            f"{dollars(guess['estimatedCostUSD'])}; "
            f"upper bound{' at the batch price' if batch else ''}: "
            f"{bound.input_tokens:,} tokens in, {bound.output_tokens:,} out, {dollars(bound.usd)}"
        )
        likely = (basis or Basis()).of(todo, batch=batch)
        screen.say(
            f"likely{' at the batch price' if batch else ''}: {likely.input_tokens:,} tokens in, "
            f"{likely.output_tokens:,} out, {dollars(likely.usd)} ({likely.basis()})"
        )
    return bound


def allow(bound: cost.Bound, settings: Settings, screen: Screen) -> None:
    """Raises a Failure when the bound exceeds --max-cost, or when asked on a
    terminal whether to start a costly run, the answer is no."""
    if settings.max_cost is not None and bound.usd > settings.max_cost:
        raise Failure(
            f"not started: the upper bound {dollars(bound.usd)} exceeds --max-cost "
            f"{dollars(settings.max_cost)}",
            ExitStatus.FAILED,
        )
    if bound.usd <= CONFIRM_ABOVE_USD or settings.yes:
        return
    if not (sys.stdin.isatty() and screen.terminal):
        return
    try:
        go = click.confirm(f"This run may cost up to {dollars(bound.usd)}. Start it?", err=True)
    except click.Abort as abort:
        # click turns Ctrl-C (and SIGTERM, which the command raises in its
        # place) into Abort, as it does the end of input: an interruption
        # ends as one, on a line of its own.
        if isinstance(abort.__context__, KeyboardInterrupt):
            click.echo(err=True)
            raise abort.__context__ from None
        go = False
    if not go:
        raise Failure("not started", ExitStatus.FAILED)
