"""The report that ends a run: the exit status it comes to, and the lines that
say why, in both modes."""

import pytest

from orvantel.batch import BatchPlan, BatchTally
from orvantel.cli.exit_status import ExitStatus
from orvantel.cli.report import Report
from orvantel.contract import Plan
from orvantel.run import RunTally

from support.files import scanned

FILES = [scanned(f"m{n}.py") for n in range(3)]


def run_report(**tally):
    return Report.for_run(RunTally(total=3, **tally), Plan(FILES, [], FILES), 1.0)


def batch_report(**tally):
    plan = BatchPlan(FILES, [], FILES, {f"k{n}": f for n, f in enumerate(FILES)}, [])
    return Report.for_batches(BatchTally(total=3, **tally), plan, 1.0)


EVERY_REQUEST = "orvantel: every request gave a fallback: check the key and the network"
EVERY_RESULT = "orvantel: every result gave a fallback: check the key and the network"
LOST = "orvantel: 1 file not described: a chunk failed; the next run asks for them again"
UNRECORDED = (
    "orvantel: batch {} was accepted but the cache could not record it; "
    "a later run cannot collect it"
)


@pytest.mark.parametrize(
    "report, status, last",
    [
        (lambda: run_report(cached=3), ExitStatus.OK, None),
        (
            lambda: run_report(requests=2, described=1, fallbacks=["m1.py"]),
            ExitStatus.OK,
            "(--verbose lists the fallbacks; the next run asks for them again)",
        ),
        (
            lambda: run_report(requests=2, fallbacks=["m0.py", "m1.py"]),
            ExitStatus.ALL_FALLBACKS,
            EVERY_REQUEST,
        ),
        # a lost chunk fails the run, whatever the answers were
        (
            lambda: run_report(requests=2, fallbacks=["m0.py", "m1.py"], lost=["m2.py"]),
            ExitStatus.FAILED,
            LOST,
        ),
        (
            lambda: batch_report(answered=FILES[:2], fallbacks=["m0.py", "m1.py"]),
            ExitStatus.ALL_FALLBACKS,
            EVERY_RESULT,
        ),
        (
            lambda: batch_report(
                answered=FILES[:2], fallbacks=["m0.py", "m1.py"], unrecorded=["b1", "b2"]
            ),
            ExitStatus.FAILED,
            UNRECORDED.format("b2"),
        ),
        (
            lambda: batch_report(answered=FILES[:1], described=1, unsendable=1, waiting=["b1"]),
            ExitStatus.OK,
            "1 file not described yet: run again to collect (--wait waits for the batches)",
        ),
    ],
    ids=[
        "all cached",
        "some fallbacks",
        "every request",
        "lost",
        "every result",
        "unrecorded",
        "waiting",
    ],
)
def test_the_outcome_decides_the_status_and_the_last_line_says_why(report, status, last):
    made = report()
    lines = made.lines(verbose=False)
    assert made.return_code is status
    if last is not None:
        assert lines[-1] == last
    # Only a failing run ends with a line of the command's own.
    assert lines[-1].startswith("orvantel: ") is (status is not ExitStatus.OK)


def test_every_unrecorded_batch_is_named_and_verbose_lists_the_fallbacks():
    made = batch_report(answered=FILES, described=2, fallbacks=["m1.py"], unrecorded=["b1", "b2"])
    lines = made.lines(verbose=True)
    assert lines[-3:] == ["fallback: m1.py", UNRECORDED.format("b1"), UNRECORDED.format("b2")]
