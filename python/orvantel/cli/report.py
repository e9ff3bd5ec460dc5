"""What a run did, as its last lines say it, and the exit status it comes to.

`Report.return_code` is the one place that turns the outcome of a run into an
exit status; each mode only says what it did (`for_run`, `for_batches`).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from orvantel import cost
from orvantel.cli.exit_status import ExitStatus
from orvantel.cli.text import dollars, plural
from orvantel.likely import Basis, against

if TYPE_CHECKING:
    from orvantel.batch import BatchPlan, BatchTally
    from orvantel.client import Usage
    from orvantel.contract import Plan, Tally
    from orvantel.likely import Likely
    from orvantel.run import RunTally
    from orvantel.scanner import ScannedFile
    from orvantel.summarizer import CostEstimate


def spend_lines(
    requests: int,
    estimate: CostEstimate,
    bound: cost.Bound,
    usage: Usage,
    *,
    batch: bool,
    likely: Likely,
) -> list[str]:
    """The module's estimate, the likely figure, the upper bound and what the
    service counted, side by side, for the requests answered in a run; then
    how far the likely figure was from what was reported."""
    reported = cost.usd(usage.input_tokens, usage.output_tokens, batch=batch)
    rows = [
        ("", "estimate", "likely", "upper bound", "reported"),
        (
            "tokens in",
            "",
            f"{likely.input_tokens:,}",
            f"{bound.input_tokens:,}",
            f"{usage.input_tokens:,}",
        ),
        (
            "tokens out",
            "",
            f"{likely.output_tokens:,}",
            f"{bound.output_tokens:,}",
            f"{usage.output_tokens:,}",
        ),
        (
            "tokens",
            f"{int(estimate['estimatedTokens']):,}",
            f"{likely.input_tokens + likely.output_tokens:,}",
            f"{bound.input_tokens + bound.output_tokens:,}",
            f"{usage.input_tokens + usage.output_tokens:,}",
        ),
        (
            "dollars",
            dollars(estimate["estimatedCostUSD"]),
            dollars(likely.usd),
            dollars(bound.usd),
            dollars(reported),
        ),
    ]
    widths = [max(len(row[n]) for row in rows) for n in range(len(rows[0]))]
    title = f"spend of {plural(requests, 'request')}" + (
        " in batches, at the batch price (half); the module's estimate is at the full price"
        if batch
        else ""
    )
    lines = [title + ":"] + [
        "  "
        + row[0].ljust(widths[0])
        + "".join("  " + cell.rjust(width) for cell, width in zip(row[1:], widths[1:], strict=True))
        for row in rows
    ]
    lines.append(f"  {against(likely, usage.input_tokens, usage.output_tokens)} ({likely.basis()})")
    return lines


def _spend(
    asked: list[ScannedFile], bound: cost.Bound, usage: Usage, *, batch: bool, basis: Basis | None
) -> list[str]:
    from orvantel import summarizer

    if not asked:
        return []
    # The module's estimate reads the number of files alone.
    estimate = summarizer.estimate_cost(asked)
    likely = (basis or Basis()).of(asked, batch=batch)
    return spend_lines(len(asked), estimate, bound, usage, batch=batch, likely=likely)


def _limits(tally: RunTally) -> list[str]:
    """How the account's rate limits held the run up, when they did."""
    if not tally.limited and tally.waited < 0.05:
        return []
    answered = f"429 or 529 {plural(tally.limited, 'time')}" if tally.limited else "no 429 or 529"
    return [f"rate limits: the service answered {answered}; {tally.waited:.1f} s spent waiting"]


def _described(tally: Tally, elapsed: float) -> str:
    return (
        f"{tally.all_described:,} of {plural(tally.total, 'file')} described in {elapsed:.1f} s "
        f"({tally.cached:,} from the cache"
    )


@dataclass(frozen=True)
class Report:
    """The lines that end a run, in the order they are shown."""

    headline: str
    notes: Sequence[str]  # after the headline: what else was kept, what it cost
    fallbacks: Sequence[str]  # the paths of the files that got a fallback
    waiting: Sequence[str]  # after the fallbacks: what a later run is to collect
    failures: Sequence[str]  # what was lost; any of them fails the run
    answers: str  # what one answer came from: "request" or "result"
    every_answer_fell_back: bool

    @property
    def return_code(self) -> ExitStatus:
        if self.failures:
            return ExitStatus.FAILED
        if self.every_answer_fell_back:
            return ExitStatus.ALL_FALLBACKS
        return ExitStatus.OK

    def lines(self, *, verbose: bool) -> list[str]:
        lines = [self.headline, *self.notes]
        if self.fallbacks:
            if verbose:
                lines += [f"fallback: {path}" for path in self.fallbacks]
            else:
                lines.append("(--verbose lists the fallbacks; the next run asks for them again)")
        lines += self.waiting
        status = self.return_code
        if status is ExitStatus.FAILED:
            lines += self.failures
        elif status is ExitStatus.ALL_FALLBACKS:
            lines.append(
                f"orvantel: every {self.answers} gave a fallback: check the key and the network"
            )
        return lines

    @classmethod
    def for_run(
        cls, tally: RunTally, plan: Plan, elapsed: float, *, basis: Basis | None = None
    ) -> Report:
        asked = plan.todo[: tally.requests]
        bound = cost.upper_bound(asked)
        # The bound of the requests made, as the run summed it.
        bound = cost.Bound(bound.files, bound.input_tokens, bound.output_tokens, tally.request_usd)
        lost = (
            [
                f"orvantel: {plural(len(tally.lost), 'file')} not described: a chunk failed; "
                "the next run asks for them again"
            ]
            if tally.lost
            else []
        )
        return cls(
            headline=f"{_described(tally, elapsed)}); "
            f"{plural(len(tally.fallbacks), 'fallback')}; "
            f"{plural(tally.requests, 'request')}, upper-bound cost {dollars(tally.request_usd)}",
            notes=_limits(tally) + _spend(asked, bound, tally.usage, batch=False, basis=basis),
            fallbacks=tally.fallbacks,
            waiting=[],
            failures=lost,
            answers="request",
            every_answer_fell_back=bool(tally.requests) and len(tally.fallbacks) == tally.requests,
        )

    @classmethod
    def for_batches(
        cls, tally: BatchTally, plan: BatchPlan, elapsed: float, *, basis: Basis | None = None
    ) -> Report:
        submitted = (
            f"; {plural(len(tally.submitted), 'request')} submitted in "
            f"{plural(len(tally.batches), 'batch', 'batches')}"
            if tally.batches
            else ""
        )
        others = (
            [f"{plural(tally.others, 'result')} for files outside this run cached for later runs"]
            if tally.others
            else []
        )
        if tally.unreadable:
            others.append(
                f"{plural(tally.unreadable, 'result line')} could not be read; "
                "the next run asks again for the files they were"
            )
        answered = tally.answered
        spend = _spend(
            answered, cost.upper_bound(answered, batch=True), tally.usage, batch=True, basis=basis
        )
        waiting = [f"batch {batch_id} is still running" for batch_id in tally.waiting]
        if tally.waiting:
            left = len(plan.todo) - len(answered) - tally.unsendable
            waiting.append(
                f"{plural(left, 'file')} not described yet: run again to collect "
                "(--wait waits for the batches)"
            )
        return cls(
            headline=f"{_described(tally, elapsed)}, {tally.described:,} from batch results); "
            f"{plural(len(tally.fallbacks), 'fallback')}{submitted}",
            notes=others + spend,
            fallbacks=tally.fallbacks,
            waiting=waiting,
            failures=[
                f"orvantel: batch {batch_id} was accepted but the cache could not record it; "
                "a later run cannot collect it"
                for batch_id in tally.unrecorded
            ],
            answers="result",
            every_answer_fell_back=bool(answered) and not tally.described,
        )
