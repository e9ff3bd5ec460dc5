"""The records of the index: one description per file, and the summaries a
lookup in the cache gives back.

The native module imports `FileSummary` from here when it loads, so this
module stays light: the SQLite cache itself is `orvantel.cache`.
"""

from __future__ import annotations

import json
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, overload

if TYPE_CHECKING:
    from orvantel.scanner import ScannedFile


@dataclass
class FileSummary:
    path: str
    summary: str
    exports: list[str] = field(default_factory=list)
    dependencies: list[str] = field(default_factory=list)
    tags: list[str] = field(default_factory=list)
    lastModified: float = 0.0
    size: int = 0
    extension: str = ""


def is_fallback(file: ScannedFile, summary: FileSummary) -> bool:
    """Whether `summary` is the record the module returns when its exchange
    with the model failed: such a record is never cached."""
    return (
        summary.summary == f"{file.extension} file at {file.path}"
        and summary.exports == []
        and summary.dependencies == []
        and summary.tags == [file.extension.lstrip(".")]
    )


def fallback(file: ScannedFile) -> FileSummary:
    """The record the module returns for `file` when no answer is had: for
    a file that no request could be made for."""
    return FileSummary(
        path=file.path,
        summary=f"{file.extension} file at {file.path}",
        exports=[],
        dependencies=[],
        tags=[file.extension.lstrip(".")],
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


def rebuilt(file: ScannedFile, reply: str) -> FileSummary:
    """The summary of `file` as it is now from the reply text the cache holds."""
    fields = json.loads(reply)
    return FileSummary(
        path=file.path,
        summary=fields["summary"],
        exports=fields["exports"],
        dependencies=fields["dependencies"],
        tags=fields["tags"],
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


class CachedSummaries(Sequence[FileSummary]):
    """Summaries found in the cache, each kept as its file and reply text
    (the four reply fields as one JSON object, as the cache wrote it) and
    rebuilt when asked for. A rerun writes thousands of them as JSON Lines,
    which takes the text as it is (see `output.JsonLines`)."""

    __slots__ = ("hits",)

    def __init__(self, hits: list[tuple[ScannedFile, str]]) -> None:
        self.hits = hits

    def __len__(self) -> int:
        return len(self.hits)

    @overload
    def __getitem__(self, index: int) -> FileSummary: ...

    @overload
    def __getitem__(self, index: slice) -> list[FileSummary]: ...

    def __getitem__(self, index: int | slice) -> FileSummary | list[FileSummary]:
        if isinstance(index, slice):
            return [rebuilt(file, reply) for file, reply in self.hits[index]]
        return rebuilt(*self.hits[index])

    def __iter__(self) -> Iterator[FileSummary]:
        for file, reply in self.hits:
            yield rebuilt(file, reply)
