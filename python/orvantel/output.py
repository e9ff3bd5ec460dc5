"""Writing summaries out: JSON Lines as they arrive, or one JSON array at the end."""

from __future__ import annotations

import json
import math
import os
import tempfile
from collections.abc import Iterable, Sequence
from typing import IO, TYPE_CHECKING, Protocol

from orvantel.storage import CachedSummaries, FileSummary, fallback, rebuilt

if TYPE_CHECKING:
    from orvantel.scanner import ScannedFile

_encode = json.JSONEncoder().encode
# What that encoder writes for a text.
_text = json.encoder.encode_basestring_ascii
FIELDS = ("path", "summary", "exports", "dependencies", "tags", "lastModified", "size", "extension")


class Output(Protocol):
    def write(self, summaries: Sequence[FileSummary]) -> None: ...


def record(s: FileSummary) -> dict[str, object]:
    """The eight fields in `FIELDS` order (spelt out: a rerun writes thousands)."""
    return {
        "path": s.path,
        "summary": s.summary,
        "exports": s.exports,
        "dependencies": s.dependencies,
        "tags": s.tags,
        "lastModified": s.lastModified,
        "size": s.size,
        "extension": s.extension,
    }


def cached_line(file: ScannedFile, reply: str) -> str:
    """The line of the summary the cache holds for `file`, made without
    parsing its reply text: the cache wrote that text with this encoder's
    settings, its members the four middle fields in their order."""
    modified, size = file.lastModified, file.size
    if type(modified) is float and math.isfinite(modified) and type(size) is int:
        # repr() writes these as the encoder does
        return (
            f'{{"path": {_text(file.path)}, {reply[1:-1]}, '
            f'"lastModified": {modified!r}, "size": {size!r}, '
            f'"extension": {_text(file.extension)}}}\n'
        )
    return _encode(record(rebuilt(file, reply))) + "\n"


class JsonLines:
    """One summary a line; each batch written in one call and flushed, so a
    reader (or an interrupted run) sees whole lines only."""

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream

    def write(self, summaries: Sequence[FileSummary]) -> None:
        if summaries:
            if isinstance(summaries, CachedSummaries):
                # A piece at a time: the replies are fetched as they are written.
                for piece in summaries.pieces():
                    self._stream.write(
                        "".join(
                            [
                                cached_line(file, reply)
                                if reply is not None
                                else _encode(record(fallback(file))) + "\n"
                                for file, reply in piece
                            ]
                        )
                    )
            else:
                self._stream.write("".join([_encode(record(s)) + "\n" for s in summaries]))
            self._stream.flush()


class JsonArray:
    """Collects summaries and writes them as one array, in the order of `paths`."""

    def __init__(self, paths: Iterable[str]) -> None:
        self._slot = {path: i for i, path in enumerate(paths)}
        self._summaries: list[FileSummary | None] = [None] * len(self._slot)

    def write(self, summaries: Sequence[FileSummary]) -> None:
        for summary in summaries:
            self._summaries[self._slot[summary.path]] = summary

    def dump(self, stream: IO[str]) -> None:
        json.dump([record(s) for s in self._summaries if s is not None], stream, indent=2)
        stream.write("\n")
        stream.flush()


def replace_file(path: str | os.PathLike[str], array: JsonArray) -> None:
    """Writes `array` to a temporary file beside `path` and renames it into
    place, so `path` holds either its old content or the whole new array."""
    target = os.path.abspath(os.fspath(path))
    fd, temporary = tempfile.mkstemp(
        dir=os.path.dirname(target), prefix=os.path.basename(target) + ".", suffix=".tmp"
    )
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as stream:
            array.dump(stream)
            os.fsync(stream.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
