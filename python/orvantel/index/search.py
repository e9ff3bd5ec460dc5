"""Full-text search over a tree's described files: FTS5 and its bm25 ranking.

The query is FTS5's own syntax, always bound as a parameter: words (each
must occur, in any column), `pars*` for a prefix, `"two words"` for a
phrase, `OR`, `NOT`, parentheses and a column filter such as `exports:cache`
over the columns path, summary, exports, dependencies and tags. A path or an
export holding the words weighs four times what the summary does, a tag
twice.
"""

from __future__ import annotations

import json
import re
import sqlite3
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from orvantel.index.store import Tree, summary_of, tree_condition

COLUMNS = ("path", "summary", "exports", "dependencies", "tags")
WEIGHTS = {"path": 4.0, "summary": 1.0, "exports": 4.0, "dependencies": 1.0, "tags": 2.0}
LIMIT = 10

# Around each matched word in the texts highlight() returns: characters no
# summary has reason to hold.
_OPEN, _CLOSE = "\x02", "\x03"
_BM25 = "bm25(file_text, " + ", ".join(str(WEIGHTS[column]) for column in COLUMNS) + ")"

# What FTS5 says of a query it cannot parse; anything else is the file's fault.
_QUERY_ERRORS = re.compile(
    r"fts5: |unterminated string|unknown special query|no such column|"
    r"malformed MATCH|MATCH expression"
)


class QueryError(Exception):
    """The query is not one FTS5 can run; the message says why, in one line."""


@dataclass(frozen=True)
class Hit:
    rank: int  # 1 for the best match
    path: str  # relative to the tree's folder
    score: float  # bm25's, negated: higher is better
    summary: Any  # as the reply gave it
    exports: Any
    tags: Any
    text: str  # the summary as indexed, one line
    marks: tuple[tuple[int, int], ...]  # spans of `text` that matched
    path_marks: tuple[tuple[int, int], ...]  # spans of `path` that matched


def marked(text: str | None) -> tuple[str, tuple[tuple[int, int], ...]]:
    """The text highlight() marked, without its marks, and the marked spans."""
    if not text:
        return "", ()
    plain: list[str] = []
    spans: list[tuple[int, int]] = []
    length = 0
    start = -1
    for piece in re.split(f"([{_OPEN}{_CLOSE}])", text):
        if piece == _OPEN:
            start = length
        elif piece == _CLOSE:
            if start >= 0:
                spans.append((start, length))
            start = -1
        else:
            plain.append(piece)
            length += len(piece)
    return "".join(plain), tuple(spans)


def _normal_extension(extension: str) -> str:
    return "." + extension.lstrip(".").lower() if extension.strip(".") else ""


# The best matches of the whole index, ranked by FTS5 alone before any
# join or filter: when the tree's and the filters' rows among them settle
# the answer, no match beyond them is joined with anything.
_FIRST = 64
_BEST = (
    f"SELECT rowid, {_BM25} AS score FROM file_text WHERE file_text MATCH ? ORDER BY score LIMIT ?"
)


def search(
    conn: sqlite3.Connection,
    tree: Tree,
    query: str,
    *,
    limit: int = LIMIT,
    extensions: Sequence[str] = (),
    tags: Sequence[str] = (),
) -> list[Hit]:
    """The best `limit` files of `tree` for `query`, best first (ties by
    path). `extensions` keeps files with any of these extensions ("py" or
    ".py"); each of `tags` must be among a file's tags (compared without
    case).

    Raises QueryError for a query FTS5 cannot parse."""
    if not query.strip():
        raise QueryError("the query is empty")
    condition, parameters = tree_condition(tree)
    filters = [condition]
    arguments: list[Any] = list(parameters)
    if extensions:
        wanted = sorted({_normal_extension(e) for e in extensions})
        filters.append(f"lower(t.extension) IN ({','.join('?' * len(wanted))})")
        arguments += wanted
    for tag in tags:
        # Tags are indexed a line each: a whole line must match.
        filters.append(
            "instr(char(10) || lower({tags}) || char(10), char(10) || lower(?) || char(10)) > 0"
        )
        arguments.append(tag)
    # SQLite's integers end at 2**63 - 1, and the first pass reads four
    # times the limit: any limit beyond an index's size is no limit at all.
    limit = min(limit, 2**60)
    try:
        rows = _best(conn, query, filters, arguments, limit)
        if rows is None:
            rows = _ranked(conn, query, filters, arguments, limit)
    except sqlite3.OperationalError as exc:
        if _QUERY_ERRORS.search(str(exc)):
            raise QueryError(str(exc)) from None
        raise
    cut = len(tree.prefix)
    hits: list[Hit] = []
    for path, reply, score, summary, marked_path in rows:
        record = summary_of(path[cut:], reply, 0, 0.0, "")
        text, marks = marked(summary)
        _, path_marks = marked(marked_path)
        hits.append(
            Hit(
                rank=len(hits) + 1,
                path=path[cut:],
                score=round(-score, 6),
                summary=record.summary,
                exports=record.exports,
                tags=record.tags,
                text=" ".join(text.split()),
                marks=_one_line_marks(text, marks),
                path_marks=tuple(
                    (start - cut, end - cut) for start, end in path_marks if start >= cut
                ),
            )
        )
    return hits


# A file's path, reply, score, and highlighted summary and path.
_Row = tuple[str, str, float, "str | None", "str | None"]


def _files(
    conn: sqlite3.Connection, ids: Sequence[int], filters: Sequence[str], arguments: Sequence[Any]
) -> dict[int, tuple[str, str]]:
    """Id -> the path and reply of each of `ids` that is a described file
    of the tree and passes the filters."""
    # The ids first (CROSS JOIN keeps that order): by the tree's index
    # SQLite would rather read every file of the tree.
    return {
        row_id: (path, reply)
        for row_id, path, reply in conn.execute(
            "SELECT t.id, t.path, s.reply FROM json_each(?) AS wanted"
            " CROSS JOIN tree_files t ON t.id = wanted.value JOIN summaries s ON s.key = t.key"
            " WHERE "
            + " AND ".join(filters).replace(
                "{tags}", "(SELECT tags FROM file_text WHERE rowid = t.id)"
            ),
            (json.dumps(list(ids)), *arguments),
        )
    }


def _best(
    conn: sqlite3.Connection,
    query: str,
    filters: Sequence[str],
    arguments: Sequence[Any],
    limit: int,
) -> list[_Row] | None:
    """The answer from the best matches of the whole index, or None when
    they do not settle it: too few of them are the tree's, or the last one
    kept ties with matches not read."""
    first = max(_FIRST, 4 * limit)
    best = conn.execute(_BEST, (query, first)).fetchall()
    if not best:
        return []
    files = _files(conn, [row_id for row_id, _ in best], filters, arguments)
    kept = sorted(
        ((row_id, score) for row_id, score in best if row_id in files),
        key=lambda row: (row[1], files[row[0]][0]),
    )[:limit]
    if len(best) == first and (len(kept) < limit or kept[-1][1] >= best[-1][1]):
        return None
    marks = _highlighted(conn, query, [row_id for row_id, _ in kept])
    return [(*files[row_id], score, *marks[row_id]) for row_id, score in kept if row_id in marks]


def _highlighted(
    conn: sqlite3.Connection, query: str, ids: Sequence[int]
) -> dict[int, tuple[str | None, str | None]]:
    """Id -> the highlighted summary and path of each of `ids`: made for the
    rows shown, not for every match."""
    if not ids:
        return {}
    return {
        row_id: (summary, path)
        for row_id, summary, path in conn.execute(
            "SELECT rowid, highlight(file_text, 1, ?, ?), highlight(file_text, 0, ?, ?)"
            f" FROM file_text WHERE file_text MATCH ? AND rowid IN ({','.join('?' * len(ids))})",
            (_OPEN, _CLOSE, _OPEN, _CLOSE, query, *ids),
        )
    }


def _ranked(
    conn: sqlite3.Connection,
    query: str,
    filters: Sequence[str],
    arguments: Sequence[Any],
    limit: int,
) -> list[_Row]:
    """The answer over every match: ranked with the filters first, then the
    texts highlighted for the rows shown."""
    ranked = conn.execute(
        f"SELECT t.id, {_BM25} AS score FROM file_text"
        " JOIN tree_files t ON t.id = file_text.rowid"
        " WHERE file_text MATCH ? AND "
        + " AND ".join(filters).replace("{tags}", "file_text.tags")
        + " ORDER BY score, t.path LIMIT ?",
        (query, *arguments, limit),
    ).fetchall()
    if not ranked:
        return []
    ids = [row_id for row_id, _ in ranked]
    marks = _highlighted(conn, query, ids)
    files = _files(conn, ids, ("1",), ())
    return [
        (*files[row_id], score, *marks[row_id])
        for row_id, score in ranked
        if row_id in files and row_id in marks  # else changed between the statements
    ]


def _one_line_marks(text: str, marks: tuple[tuple[int, int], ...]) -> tuple[tuple[int, int], ...]:
    """The spans of `marks` once the runs of white space in `text` are one space each."""
    if not marks:
        return ()
    # Map each offset of the original to its offset once collapsed.
    offsets: list[int] = []
    position = 0
    previous_space = True  # leading white space goes
    for character in text:
        offsets.append(position)
        if character.isspace():
            if not previous_space:
                position += 1
            previous_space = True
        else:
            position += 1
            previous_space = False
    offsets.append(position)
    return tuple((offsets[start], offsets[end]) for start, end in marks)
