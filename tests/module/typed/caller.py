"""A caller of orvantel.summarizer as a typed tool would write it.

Not run by pytest: scripts/check-types checks it with `mypy --strict` against
the installed package. The lines marked `type: ignore[...]` are calls that
the stub must refuse; under --strict an ignore that is not needed is itself
an error, so each one fails the check if the stub stops refusing the call.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary
from orvantel.summarizer import ProgressCallback, estimate_cost, summarize_file, summarize_files

if TYPE_CHECKING:
    from typing_extensions import assert_type

    from orvantel.summarizer import CostEstimate


def report(position: int, total: int, path: str) -> None:
    print(f"[{position}/{total}] {path}")


def describe(files: list[ScannedFile], api_key: str) -> list[FileSummary]:
    estimate = estimate_cost(files)
    assert_type(estimate, CostEstimate)
    tokens: int = estimate["estimatedTokens"]
    dollars: float = estimate["estimatedCostUSD"]
    print(f"about {tokens} tokens, ${dollars:.4f}")

    first = summarize_file(files[0], api_key)
    assert_type(first, FileSummary)
    callback: ProgressCallback = report
    rest = summarize_files(files[1:], api_key, on_progress=callback)
    assert_type(rest, list[FileSummary])
    quiet = summarize_files(files, api_key)
    return [first, *rest, *quiet]


def two_arguments(position: int, total: int) -> None:
    pass


def refused(file: ScannedFile, api_key: str | None) -> None:
    summarize_file(file, api_key)  # type: ignore[arg-type]
    summarize_files((file,), "key")  # type: ignore[arg-type]
    summarize_files([file], "key", on_progress=two_arguments)  # type: ignore[arg-type]
    estimate_cost([file])["estimatedCost"]  # type: ignore[typeddict-item]
    estimate_cost([file], [file])  # type: ignore[call-arg]
    summarize_file(file=file, key="key")  # type: ignore[call-arg]
