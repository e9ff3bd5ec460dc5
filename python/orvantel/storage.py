"""The records of the index: one description per file, and the summaries a
lookup in the cache gives back.

The native module imports `FileSummary` from here when it loads, so this
module stays light: the SQLite cache itself is `orvantel.cache`.
"""

from __future__ import annotations

import dataclasses
import json
import math
from collections.abc import Callable, Iterator, Sequence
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


# Summaries handed on at a time by `CachedSummaries.pieces`, and the replies
# fetched at a time for them: the cache finds replies in order of key, and
# the more of them one fetch asks for, the closer together they lie (over
# 100,000 summaries, 10,000 a fetch took 0.65 to 0.9 of the time that 500
# did; 20,000 were no faster). A fetch holds FETCHED replies at most,
# however large the tree: some 10 MB at the peak for replies of 800 bytes.
PIECE = 500
FETCHED = 10_000


class CachedSummaries(Sequence[FileSummary]):
    """Summaries found in the cache, kept as their files alone: the reply
    texts (the four reply fields as one JSON object, as the cache wrote it)
    are fetched FETCHED at a time when the summaries are read, so that a
    rerun holds no more of them at once. A rerun writes thousands of them as
    JSON Lines, which takes the text as it is (see `output.JsonLines`).

    `fetch(files)` gives the reply text of each file, or None for one whose
    reply is gone since it was found (another run cleared the cache): such
    a file is read as its fallback and listed in `lost`."""

    __slots__ = ("files", "_fetch", "lost")

    def __init__(
        self,
        files: list[ScannedFile],
        fetch: Callable[[Sequence[ScannedFile]], list[str | None]],
    ) -> None:
        self.files = files
        self._fetch = fetch
        self.lost: list[str] = []

    @classmethod
    def of(cls, hits: list[tuple[ScannedFile, str]]) -> CachedSummaries:
        """Summaries whose replies are at hand."""
        replies = {id(file): reply for file, reply in hits}
        return cls([file for file, _ in hits], lambda files: [replies[id(f)] for f in files])

    def pieces(self) -> Iterator[list[tuple[ScannedFile, str | None]]]:
        """The files and their replies, PIECE at a time, in order; the replies
        are fetched FETCHED at a time."""
        files = self.files
        for start in range(0, len(files), FETCHED):
            part = files[start : start + FETCHED]
            replies = self._fetch(part)
            self.lost.extend(
                f.path for f, reply in zip(part, replies, strict=True) if reply is None
            )
            hits = list(zip(part, replies, strict=True))
            # Let go of this fetch before the next is made: held through it,
            # two fetches' replies would be alive at once.
            del part, replies
            for at in range(0, len(hits), PIECE):
                yield hits[at : at + PIECE]
            del hits

    @property
    def hits(self) -> list[tuple[ScannedFile, str | None]]:
        """Every file with its reply, fetched now."""
        return [hit for piece in self.pieces() for hit in piece]

    def __len__(self) -> int:
        return len(self.files)

    @overload
    def __getitem__(self, index: int) -> FileSummary: ...

    @overload
    def __getitem__(self, index: slice) -> list[FileSummary]: ...

    def __getitem__(self, index: int | slice) -> FileSummary | list[FileSummary]:
        if isinstance(index, slice):
            files = self.files[index]
            return [_summary(f, r) for f, r in zip(files, self._fetch(files), strict=True)]
        file = self.files[index]
        return _summary(file, self._fetch([file])[0])

    def __iter__(self) -> Iterator[FileSummary]:
        for piece in self.pieces():
            for file, reply in piece:
                yield _summary(file, reply)


def _summary(file: ScannedFile, reply: str | None) -> FileSummary:
    return fallback(file) if reply is None else rebuilt(file, reply)
