"""The records of the index: one description per file, and the summaries a
lookup in the cache gives back.

The native module imports `FileSummary` from here when it loads, so this
module stays light: the SQLite cache itself is `orvantel.cache`.
"""

from __future__ import annotations

import dataclasses
import json
import math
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


def _json_value(value: object) -> object:
    """`value`, or a copy with every NaN and infinity in it made None."""
    if type(value) is float:
        return value if math.isfinite(value) else None
    if type(value) is list:
        items = [_json_value(item) for item in value]
        return value if all(a is b for a, b in zip(items, value, strict=True)) else items
    if type(value) is dict:
        members = {key: _json_value(item) for key, item in value.items()}
        return value if all(members[key] is item for key, item in value.items()) else members
    return value


def as_json_allows(summary: FileSummary) -> FileSummary:
    """`summary` with every NaN and infinity of its reply fields written as
    null, as JavaScript's `JSON.stringify` writes them. The module's parser
    takes `NaN` and `Infinity` in a reply, which JSON has no way to write:
    the rest of a paid reply is kept, and the output and the cache stay JSON."""
    fields = (summary.summary, summary.exports, summary.dependencies, summary.tags)
    made = [_json_value(value) for value in fields]
    if all(a is b for a, b in zip(made, fields, strict=True)):
        return summary
    # Not one of the texts and lists a reply is asked for, so its own shape.
    return dataclasses.replace(
        summary,
        summary=made[0],  # type: ignore[arg-type]
        exports=made[1],  # type: ignore[arg-type]
        dependencies=made[2],  # type: ignore[arg-type]
        tags=made[3],  # type: ignore[arg-type]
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
