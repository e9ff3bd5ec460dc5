"""A tree's record in the cache file, and the full-text index over it.

`trees` holds a row per root that was walked (its resolved path), with the
commit checked out there when the root is inside git and the options of the
walk; `tree_files` a row per file that walk found: its path, its cache key,
and its size and modification time as the walk read them. A file is
*described* when the cache's `summaries` table holds its key.

`file_text`, an FTS5 table, holds the text of every described file of every
tree, its rowid that of the file's `tree_files` row. What is to be made
again is noted inside whatever transaction changes it: each commit of
summaries notes its keys in `file_text_pending_keys` (the cache's
`put_keyed`, the one way summaries are added), and triggers note in
`file_text_pending` each file recorded, changed or dropped, and the files
of a summary changed or removed (the cache's `clear()`). `catch_up` makes
the noted texts, in one transaction: the cache does it on a thread of its
own while a run's commits pause, every reader before it reads, and a run
when it ends, so what a search finds is always what the cache has
committed, and no query rebuilds the index. (FTS5 writes a segment with
every transaction it takes part in, which costs a commit of 16 summaries
more than the commit itself: the commits leave it to the pauses.)

A run records its walk once with `record_tree`, before its first request,
in one transaction that replaces the previous record of the root. From then
on the index holds exactly what the cache has committed for this walk: an
interrupted run leaves its unanswered files recorded but not described.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import itertools
import json
import os
import posixpath
import sqlite3
import subprocess
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

from orvantel.cache import SCHEMA_VERSION, SummaryCache, iter_cache_keys
from orvantel.index.schema import CATCH_UP
from orvantel.index.schema import SCHEMA as SCHEMA
from orvantel.index.schema import catch_up as catch_up
from orvantel.index.schema import ensure_schema as ensure_schema
from orvantel.index.schema import has_index as has_index
from orvantel.index.schema import pending as pending
from orvantel.planned import PlannedFile, plan_walk
from orvantel.scanner import MAX_BYTES, ScannedFile
from orvantel.storage import FileSummary

# --- opening the cache file ---------------------------------------------------------


class IndexUnavailable(Exception):
    """The cache file cannot be read as an index; the message says why, in one line."""


# Seconds a statement waits for a run's write to end.
BUSY_TIMEOUT = 5.0


def open_index(
    path: str | os.PathLike[str],
    *,
    write: bool = False,
    warn: Callable[[str], None] | None = None,
) -> sqlite3.Connection:
    """A connection to the cache file at `path`, for this thread, with the
    full-text index brought up to date. A reader never creates the file, and
    when the index cannot be brought up to date (a file it may not write, a
    writer that holds its lock too long) it reads it as it is, after a word
    to `warn`; a writer creates or upgrades the file as a run would, and adds
    the index's schema."""
    path = os.fspath(path)
    if write:
        warnings: list[str] = []
        cache = SummaryCache.open(path, warn=warnings.append)
        if cache is None:
            raise IndexUnavailable(warnings[0] if warnings else f"cannot use the cache {path}")
        cache.close()
    elif not os.path.isfile(path):
        raise IndexUnavailable(f"no cache at {path}")
    try:
        conn = sqlite3.connect(path, timeout=BUSY_TIMEOUT)
    except sqlite3.Error as exc:
        raise IndexUnavailable(f"cannot open the cache {path}: {exc}") from None
    try:
        conn.execute("PRAGMA synchronous = NORMAL")
        if not write:
            _upgrade(conn, path)
        if write:
            ensure_schema(conn)
        elif not has_index(conn):
            return conn  # a cache no walk was recorded in
        try:
            catch_up(conn)
        except sqlite3.OperationalError as exc:
            if write:
                raise
            if warn is not None:
                warn(
                    f"the full-text index could not be brought up to date ({exc}): "
                    "search may miss the latest summaries"
                )
    except sqlite3.Error as exc:
        conn.close()
        raise IndexUnavailable(f"cannot read the cache {path}: {exc}") from None
    return conn


def _upgrade(conn: sqlite3.Connection, path: str) -> None:
    """Brings a file an older version wrote to this one, as a run would; one
    that cannot be written is read as it is."""
    if 0 < conn.execute("PRAGMA user_version").fetchone()[0] < SCHEMA_VERSION:
        upgraded = SummaryCache.open(path, warn=lambda _: None)
        if upgraded is not None:
            upgraded.close()


# --- recording a walk ---------------------------------------------------------------


@dataclass(frozen=True)
class Walk:
    """The options of `scanner.scan` a tree was walked with."""

    include: tuple[str, ...] = ()
    exclude: tuple[str, ...] = ()
    max_bytes: int = MAX_BYTES

    def to_json(self) -> str:
        return json.dumps(
            {
                "include": list(self.include),
                "exclude": list(self.exclude),
                "max_bytes": self.max_bytes,
            }
        )

    @classmethod
    def from_json(cls, text: str) -> Walk:
        fields = json.loads(text)
        return cls(tuple(fields["include"]), tuple(fields["exclude"]), int(fields["max_bytes"]))


def git_revision(root: str | os.PathLike[str]) -> str | None:
    """The commit checked out where `root` is, or None outside git (or without git)."""
    try:
        done = subprocess.run(
            ["git", "-C", os.fspath(root), "rev-parse", "--verify", "--quiet", "HEAD"],
            capture_output=True,
            text=True,
            timeout=10,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    revision = done.stdout.strip()
    return revision if done.returncode == 0 and revision else None


def resolved_root(directory: str | os.PathLike[str]) -> str:
    return os.path.realpath(os.fspath(directory))


def recordable(directory: str | os.PathLike[str]) -> bool:
    """Whether the index can name the tree at `directory`: its path is kept
    as text, and the bytes of a path that are not UTF-8 have none."""
    try:
        resolved_root(directory).encode()
    except UnicodeEncodeError:
        return False
    return True


def unrecordable_message(directory: str) -> str:
    return (
        f"{directory}: the folder's path is not UTF-8, which the index cannot hold; "
        "run in a folder whose path is"
    )


def record_tree(
    conn: sqlite3.Connection,
    root: str | os.PathLike[str],
    files: Sequence[ScannedFile],
    keys: Sequence[str] | None = None,
    *,
    revision: str | None,
    walk: Walk = Walk(),
) -> int:
    """Replaces the record of the tree at `root` with `files` (a walk's
    records, `keys` their cache keys, computed when not given), in one
    transaction; returns the tree's id.

    Rows of files whose path and key are unchanged are kept, so a rerun over
    an unchanged tree rewrites no indexed text."""
    if keys is not None and len(keys) != len(files):
        raise ValueError("one key per file")
    top = resolved_root(root)
    with conn:
        conn.execute("BEGIN IMMEDIATE")
        tree_id = _stamp_tree(conn, top, revision, walk)
        # The record and the files side by side, both in order of path: only
        # what changed is held, however large the tree.
        pairs: Iterable[tuple[ScannedFile, str]] = zip(
            files, iter_cache_keys(files) if keys is None else keys, strict=True
        )
        if any(a.path >= b.path for a, b in itertools.pairwise(files)):
            pairs = sorted(pairs, key=lambda pair: pair[0].path)
        rows = conn.execute(
            "SELECT id, path, key, size, mtime, extension, mtime_ns, read_ns"
            " FROM tree_files WHERE tree_id = ? ORDER BY path",
            (tree_id,),
        )
        old = next(rows, None)
        if old is None:
            # Nothing recorded to compare with: the rows are written as they
            # are made, and none is held.
            conn.executemany(_INSERT_FILE, (_file_row(tree_id, *pair) for pair in pairs))
        else:
            _merge_record(conn, tree_id, pairs, old, rows)
        for statement in CATCH_UP:
            conn.execute(statement)
    return int(tree_id)


_INSERT_FILE = (
    "INSERT INTO tree_files (tree_id, path, key, size, mtime, extension, mtime_ns, read_ns)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
)


def _file_row(
    tree_id: int, file: ScannedFile, key: str
) -> tuple[int, str, str, int, float, str, int, int]:
    # A planned file read in this walk carries when; one trusted unread
    # (read_ns 0) keeps the recorded reading time.
    mtime_ns, read_ns = (file.mtime_ns, file.read_ns) if isinstance(file, PlannedFile) else (0, 0)
    return (
        tree_id,
        file.path,
        key,
        file.size,
        file.lastModified,
        file.extension,
        mtime_ns,
        read_ns,
    )


def _merge_record(
    conn: sqlite3.Connection,
    tree_id: int,
    pairs: Iterable[tuple[ScannedFile, str]],
    old: Any,
    rows: Iterator[Any],
) -> None:
    """Brings the record's rows (`old` the first of `rows`, in order of
    path) to `pairs`: drops the files gone, adds the new and rewrites the
    changed. Held until the end, as the record is read while they are
    found: only the changes."""
    gone: list[tuple[int]] = []
    added: list[tuple[int, str, str, int, float, str, int, int]] = []
    rekeyed: list[tuple[str, int, float, str, int, int, int]] = []
    restated: list[tuple[int, float, str, int, int, int]] = []
    for file, key in pairs:
        while old is not None and old[1] < file.path:
            gone.append((old[0],))
            old = next(rows, None)
        row = _file_row(tree_id, file, key)
        if old is None or old[1] != file.path:
            added.append(row)
            continue
        mtime_ns, read_ns = row[6:]
        if isinstance(file, PlannedFile) and not read_ns:
            read_ns = old[7]
        state = (*row[3:6], mtime_ns, read_ns)  # size, time and extension
        if old[2] != key:
            rekeyed.append((key, *state, old[0]))
        elif old[3:] != state:
            restated.append((*state, old[0]))
        old = next(rows, None)
    while old is not None:
        gone.append((old[0],))
        old = next(rows, None)
    conn.executemany("DELETE FROM tree_files WHERE id = ?", gone)
    conn.executemany(
        "UPDATE tree_files SET key = ?, size = ?, mtime = ?, extension = ?, mtime_ns = ?,"
        " read_ns = ? WHERE id = ?",
        rekeyed,
    )
    conn.executemany(
        "UPDATE tree_files SET size = ?, mtime = ?, extension = ?, mtime_ns = ?, read_ns = ?"
        " WHERE id = ?",
        restated,
    )
    conn.executemany(_INSERT_FILE, added)


def restamp_tree(
    conn: sqlite3.Connection,
    root: str | os.PathLike[str],
    *,
    revision: str | None,
    walk: Walk = Walk(),
) -> None:
    """`record_tree` for a walk that found every file as its record holds
    it: the tree's commit, options and time of walking are written, and no
    file's row is read."""
    with conn:
        _stamp_tree(conn, resolved_root(root), revision, walk)


def _stamp_tree(conn: sqlite3.Connection, top: str, revision: str | None, walk: Walk) -> int:
    """Writes the tree's own row (its commit, the walk's options, the time
    of walking), adding it when the root is new; returns its id."""
    conn.execute(
        "INSERT INTO trees (root, revision, walk, walked) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (root) DO UPDATE SET revision = excluded.revision,"
        " walk = excluded.walk, walked = excluded.walked",
        (top, revision, walk.to_json(), time.time()),
    )
    (tree_id,) = conn.execute("SELECT id FROM trees WHERE root = ?", (top,)).fetchone()
    return int(tree_id)


@dataclass(frozen=True)
class Refreshed:
    tree_id: int
    files: int
    skipped: list[tuple[str, str]] = field(default_factory=list)


def refresh_tree(
    conn: sqlite3.Connection, root: str | os.PathLike[str], walk: Walk = Walk()
) -> Refreshed:
    """Walks `root` again and records what the walk finds; no request is
    made, so the files whose content changed are recorded undescribed. As
    a run's walk, it reads only the files the record does not vouch for.
    Raises what `scanner.scan` raises for a root it cannot walk."""
    skipped: list[tuple[str, str]] = []
    rows = conn.execute(
        "SELECT t.path, t.key, t.size, t.mtime_ns, t.read_ns FROM tree_files t"
        " JOIN trees r ON r.id = t.tree_id WHERE r.root = ? ORDER BY t.path",
        (resolved_root(root),),
    )
    files: list[ScannedFile] = list(
        plan_walk(
            os.fspath(root),
            rows=rows,
            include=walk.include,
            exclude=walk.exclude,
            max_bytes=walk.max_bytes,
            on_skip=lambda path, reason: skipped.append((path, reason)),
        )
    )
    tree_id = record_tree(conn, root, files, revision=git_revision(root), walk=walk)
    return Refreshed(tree_id, len(files), skipped)


@contextlib.contextmanager
def paused_collection() -> Iterator[None]:
    """No cyclic garbage collection while a tree's records are made and
    ranked: they hold no cycles, and the collector's passes over a hundred
    thousand new objects take longer than the work."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


# --- reading a tree -----------------------------------------------------------------


@dataclass(frozen=True)
class Tree:
    """A recorded tree, or the part of it below one of its folders.

    Paths read through a `Tree` are relative to that folder: `prefix` ("" or
    a folder path ending in "/") is what they lose."""

    id: int
    root: str
    revision: str | None
    walk: Walk
    walked: float
    prefix: str = ""

    @property
    def folder(self) -> str:
        """The folder the paths are relative to."""
        return os.path.join(self.root, *self.prefix.split("/")) if self.prefix else self.root

    @property
    def name(self) -> str:
        """What the part of the tree is called: its folder's name."""
        return os.path.basename(self.folder.rstrip(os.sep)) or self.folder

    def stored(self, path: str) -> str:
        """The path as the record holds it."""
        return self.prefix + path

    def narrowed(self, folder: str) -> Tree:
        """The part of the tree below `folder` (relative to this part's folder),
        its paths relative to that folder."""
        folder = folder.strip("/")
        return dataclasses.replace(self, prefix=self.prefix + folder + "/") if folder else self


def find_tree(conn: sqlite3.Connection, directory: str | os.PathLike[str]) -> Tree | None:
    """The record of `directory`, or else of the nearest folder above it that
    has one, narrowed to `directory`; None when neither is recorded."""
    if not has_index(conn):
        return None
    top = resolved_root(directory)
    candidates = [top]
    while True:
        parent = os.path.dirname(candidates[-1])
        if parent == candidates[-1]:
            break
        candidates.append(parent)
    rows = conn.execute(
        "SELECT id, root, revision, walk, walked FROM trees"
        f" WHERE root IN ({','.join('?' * len(candidates))})",
        candidates,
    ).fetchall()
    if not rows:
        return None
    tree_id, root, revision, walk, walked = max(rows, key=lambda row: len(row[1]))
    rest = os.path.relpath(top, root)
    prefix = "" if rest == os.curdir else rest.replace(os.sep, "/") + "/"
    return Tree(tree_id, root, revision, Walk.from_json(walk), walked, prefix)


def tree_condition(tree: Tree) -> tuple[str, tuple[Any, ...]]:
    """The condition on `t` (tree_files) for the rows of `tree`, and its parameters."""
    if not tree.prefix:
        return "t.tree_id = ?", (tree.id,)
    # A range on the path rather than LIKE, whose wildcards a folder name
    # may hold: "/" + 1 is "0".
    return "t.tree_id = ? AND t.path >= ? AND t.path < ?", (
        tree.id,
        tree.prefix,
        tree.prefix[:-1] + "0",
    )


def summary_of(path: str, reply: str, size: int, mtime: float, extension: str) -> FileSummary:
    """A file's record from its reply text as the cache holds it; fields the
    reply does not have are empty."""
    try:
        fields = json.loads(reply)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        fields = {}
    return FileSummary(
        path=path,
        summary=fields.get("summary", ""),
        exports=fields.get("exports", []),
        dependencies=fields.get("dependencies", []),
        tags=fields.get("tags", []),
        lastModified=mtime,
        size=size,
        extension=extension,
    )


def described(conn: sqlite3.Connection, tree: Tree) -> list[FileSummary]:
    """The described files of `tree`, sorted by path."""
    condition, parameters = tree_condition(tree)
    cut = len(tree.prefix)
    with paused_collection():
        return [
            summary_of(path[cut:], reply, size, mtime, extension)
            for path, reply, size, mtime, extension in conn.execute(
                "SELECT t.path, s.reply, t.size, t.mtime, t.extension"
                f" FROM tree_files t JOIN summaries s ON s.key = t.key WHERE {condition}"
                " ORDER BY t.path",
                parameters,
            )
        ]


def outlines(conn: sqlite3.Connection, tree: Tree) -> list[FileSummary]:
    """The files of `tree` the full-text index holds, sorted by path, each
    with its dependencies (as indexed, a line each) but no summary or
    exports: what ranking a large tree needs, read without parsing every
    reply. `details` gives the rest for the files shown."""
    condition, parameters = tree_condition(tree)
    cut = len(tree.prefix)
    with paused_collection():
        return [
            # By position: a hundred thousand calls by keyword cost a tenth more.
            FileSummary(
                path[cut:],
                "",
                [],
                dependencies.split("\n") if dependencies else [],
                [],
                mtime,
                size,
                extension,
            )
            # Read from the full-text table's own table of its texts, as
            # `status` reads its table of sizes: a lookup by rowid through
            # the FTS5 table costs twice as much. Its columns are c0 to c4
            # in the order of `file_text`'s: dependencies are the fourth.
            for path, dependencies, size, mtime, extension in conn.execute(
                "SELECT t.path, f.c3, t.size, t.mtime, t.extension"
                " FROM tree_files t JOIN file_text_content f ON f.id = t.id"
                f" WHERE {condition} ORDER BY t.path",
                parameters,
            )
        ]


def details(
    conn: sqlite3.Connection, tree: Tree, paths: Sequence[str]
) -> dict[str, tuple[Any, Any]]:
    """Path -> the summary and exports of each of `paths` that is described."""
    found: dict[str, tuple[Any, Any]] = {}
    for start in range(0, len(paths), 500):  # under the older bound on parameters
        batch = [tree.stored(path) for path in paths[start : start + 500]]
        for path, reply in conn.execute(
            "SELECT t.path, s.reply FROM tree_files t JOIN summaries s ON s.key = t.key"
            f" WHERE t.tree_id = ? AND t.path IN ({','.join('?' * len(batch))})",
            (tree.id, *batch),
        ):
            record = summary_of(path, reply, 0, 0.0, "")
            found[path[len(tree.prefix) :]] = (record.summary, record.exports)
    return found


def describe(conn: sqlite3.Connection, tree: Tree, path: str) -> FileSummary | None:
    """The record of one described file of `tree`, None when it has none."""
    row = conn.execute(
        "SELECT s.reply, t.size, t.mtime, t.extension FROM tree_files t"
        " JOIN summaries s ON s.key = t.key WHERE t.tree_id = ? AND t.path = ?",
        (tree.id, tree.stored(path)),
    ).fetchone()
    if row is None:
        return None
    reply, size, mtime, extension = row
    return summary_of(path, reply, size, mtime, extension)


def is_recorded(conn: sqlite3.Connection, tree: Tree, path: str) -> bool:
    """Whether the last walk of `tree` found `path`, described or not."""
    row = conn.execute(
        "SELECT 1 FROM tree_files WHERE tree_id = ? AND path = ?", (tree.id, tree.stored(path))
    ).fetchone()
    return row is not None


@dataclass(frozen=True)
class Status:
    """How a tree's record compares with the tree as it is now."""

    files: int  # recorded by the last walk
    undescribed: int  # recorded, but not in the full-text index: no summary (or none it could read)
    checked: int  # files whose size and time were compared
    changed: list[str]  # of those, the ones whose size or time differ now, or that are gone

    @property
    def described(self) -> int:
        return self.files - self.undescribed


def status(
    conn: sqlite3.Connection,
    tree: Tree,
    paths: Sequence[str] | None = None,
    *,
    stat: Callable[[str], os.stat_result] = os.stat,
) -> Status:
    """Counts the files of the record the index holds no text for, and stats
    the recorded files (all, or those of `paths`; nothing is read) to find
    those changed since the walk. Files added since are found only by
    walking again. The full-text index is taken as caught up."""
    condition, parameters = tree_condition(tree)
    # FTS5's own table of document sizes has a row per indexed file: counting
    # against it avoids a lookup of every file's key among the summaries.
    files, indexed = conn.execute(
        "SELECT count(*), count(d.id) FROM tree_files t"
        f" LEFT JOIN file_text_docsize d ON d.id = t.id WHERE {condition}",
        parameters,
    ).fetchone()
    cut = len(tree.prefix)
    if paths is None:
        rows = conn.execute(
            f"SELECT t.path, t.size, t.mtime, t.mtime_ns FROM tree_files t WHERE {condition}",
            parameters,
        ).fetchall()
    else:
        rows = [
            row
            for path in paths
            for row in conn.execute(
                "SELECT path, size, mtime, mtime_ns FROM tree_files WHERE tree_id = ? AND path = ?",
                (tree.id, tree.stored(path)),
            )
        ]
    changed: list[str] = []
    join = os.path.join
    root = tree.root
    for path, size, mtime, mtime_ns in rows:
        try:
            now = stat(join(root, path))
        except OSError:
            changed.append(path[cut:])
            continue
        # The nanoseconds where the walk recorded them, else the float.
        if now.st_size != size or (
            now.st_mtime_ns != mtime_ns if mtime_ns else now.st_mtime != mtime
        ):
            changed.append(path[cut:])
    changed.sort()
    return Status(files, files - indexed, len(rows), changed)


def paths(conn: sqlite3.Connection, tree: Tree) -> list[str]:
    """Every recorded path of `tree`, described or not, sorted."""
    condition, parameters = tree_condition(tree)
    cut = len(tree.prefix)
    return [
        path[cut:]
        for (path,) in conn.execute(
            f"SELECT t.path FROM tree_files t WHERE {condition} ORDER BY t.path", parameters
        )
    ]


def relative_path(tree: Tree, path: str) -> str | None:
    """`path` (relative to the tree's folder, or absolute) as a "/"-separated
    path relative to that folder; "" for the folder itself, None when it
    leaves the folder."""
    if os.path.isabs(path) or os.path.splitdrive(path)[0]:
        path = os.path.relpath(os.path.realpath(path), tree.folder)
    text = path.replace(os.sep, "/")
    clean = posixpath.normpath(text) if text else "."
    if clean == ".":
        return ""
    if clean == ".." or clean.startswith("../") or clean.startswith("/"):
        return None
    return clean
