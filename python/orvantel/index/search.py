"""Full-text search over a tree's described files: FTS5 and its bm25 ranking.

The query is FTS5's own syntax, always bound as a parameter: words (each
must occur, in any column), `pars*` for a prefix, `"two words"` for a
phrase, `OR`, `NOT`, parentheses and a column filter such as `exports:cache`
over the columns path, summary, exports, dependencies and tags. A path or an
export holding the words weighs four times what the summary does, a tag
twice.
"""

from __future__ import annotations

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


def search(
    conn: sqlite3.Connection,
    tree: Tree,
    query: str,
    *,
    limit: int = LIMIT,
    extensions: Sequence[str] = (),
    tags: Sequence[str] = (),
) -> list[Hit]:
    """The best `limit` files of `tree` for `query`, best first. `extensions`
    keeps files with any of these extensions ("py" or ".py"); each of `tags`
    must be among a file's tags (compared without case).

    Raises QueryError for a query FTS5 cannot parse."""
    if not query.strip():
        raise QueryError("the query is empty")
    condition, parameters = tree_condition(tree)
    filters = [condition]
    arguments: list[Any] = [query, *parameters]
    if extensions:
        wanted = sorted({_normal_extension(e) for e in extensions})
        filters.append(f"lower(t.extension) IN ({','.join('?' * len(wanted))})")
        arguments += wanted
    for tag in tags:
        # Tags are indexed a line each: a whole line must match.
        filters.append(
            "instr(char(10) || lower(file_text.tags) || char(10),"
            " char(10) || lower(?) || char(10)) > 0"
        )
        arguments.append(tag)
    # The ranking first, over rowids alone: the highlighted texts are made
    # for the rows shown, not for every match.
    try:
        ranked = conn.execute(
            f"SELECT file_text.rowid, t.path, {_BM25} AS score FROM file_text"
            " JOIN tree_files t ON t.id = file_text.rowid"
            f" WHERE file_text MATCH ? AND {' AND '.join(filters)}"
            " ORDER BY score, t.path LIMIT ?",
            # SQLite's integers end at 2**63 - 1: beyond, no limit at all.
            (*arguments, min(limit, 2**63 - 1)),
        ).fetchall()
        if not ranked:
            return []
        ids = [row_id for row_id, _, _ in ranked]
        shown = {
            row_id: (reply, summary, path)
            for row_id, reply, summary, path in conn.execute(
                "SELECT file_text.rowid, s.reply,"
                " highlight(file_text, 1, ?, ?), highlight(file_text, 0, ?, ?)"
                " FROM file_text JOIN tree_files t ON t.id = file_text.rowid"
                " JOIN summaries s ON s.key = t.key"
                f" WHERE file_text MATCH ? AND file_text.rowid IN ({','.join('?' * len(ids))})",
                (_OPEN, _CLOSE, _OPEN, _CLOSE, query, *ids),
            )
        }
    except sqlite3.OperationalError as exc:
        if _QUERY_ERRORS.search(str(exc)):
            raise QueryError(str(exc)) from None
        raise
    cut = len(tree.prefix)
    hits: list[Hit] = []
    for row_id, path, score in ranked:
        if row_id not in shown:
            continue  # changed between the two statements
        reply, summary, marked_path = shown[row_id]
        record = summary_of(path[cut:], reply, 0, 0.0, "")
        text, marks = marked(summary)
        full_path, path_marks = marked(marked_path)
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
