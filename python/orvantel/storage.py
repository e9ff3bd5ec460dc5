"""Records kept by the index: one description per file, and the cache of them.

The cache maps a key over exactly what a request depends on (model, prompt
format, path, stripped extension, the content the prompt shows) to the four
fields taken from the model's reply, so a rerun over an unchanged tree asks
nothing. It is an optimisation: when the file cannot be used (corrupt, locked,
unwritable, written by a newer version) it warns once and the run goes on
without it.
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import sqlite3
import threading
import time
from dataclasses import dataclass, field
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, List, Sequence

import platformdirs

if TYPE_CHECKING:
    from orvantel.scanner import ScannedFile


@dataclass
class FileSummary:
    path: str
    summary: str
    exports: List[str] = field(default_factory=list)
    dependencies: List[str] = field(default_factory=list)
    tags: List[str] = field(default_factory=list)
    lastModified: float = 0.0
    size: int = 0
    extension: str = ""


# What the module asks with: bump PROMPT_FORMAT whenever the module's prompt
# or request changes, so that answers to the old prompt are asked again.
MODEL = "claude-haiku-4-5"
PROMPT_FORMAT = 1
CONTENT_LIMIT = 3000

# The schema this code reads and writes, kept in `PRAGMA user_version`.
SCHEMA_VERSION = 1

# Seconds a statement waits for another connection's lock before giving up.
# Writes are one small transaction per chunk, so anything longer means a
# stuck writer elsewhere, and the run is better off without the cache.
BUSY_TIMEOUT = 2.0

# Keys per `IN (...)` query: under the 999 bound on parameters of older SQLite.
LOOKUP_BATCH = 500

SCHEMA = (
    # `reply` holds the four reply fields as one JSON object, one parse a row
    # on a rerun. Values the reply gave in another shape (null, a text where a
    # list was asked for) come back exactly as the module returned them.
    "CREATE TABLE IF NOT EXISTS summaries (key TEXT PRIMARY KEY, reply TEXT NOT NULL, created REAL NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS batches (batch_id TEXT PRIMARY KEY, created REAL, state TEXT)",
)

BATCH_PENDING = "pending"
BATCH_FINISHED = "finished"


def cache_key(file: ScannedFile) -> str:
    """SHA-256, in hex, of the model, the prompt format and the three texts
    the prompt is built from, each framed by its length."""
    digest = hashlib.sha256()
    for part in (MODEL, str(PROMPT_FORMAT), file.path, file.extension.lstrip("."), file.content[:CONTENT_LIMIT]):
        # surrogatepass: a file name that is not valid UTF-8 reaches us with
        # surrogate escapes, and must still give a key.
        data = part.encode("utf-8", "surrogatepass")
        digest.update(len(data).to_bytes(8, "big"))
        digest.update(data)
    return digest.hexdigest()


def is_fallback(file: ScannedFile, summary: FileSummary) -> bool:
    """Whether `summary` is the record the module returns when its exchange
    with the model failed: such a record is never cached."""
    return (summary.summary == f"{file.extension} file at {file.path}"
            and summary.exports == [] and summary.dependencies == []
            and summary.tags == [file.extension.lstrip(".")])


def default_cache_path() -> pathlib.Path:
    return pathlib.Path(platformdirs.user_cache_dir("orvantel")) / "summaries.sqlite3"


def _one_line(text: str) -> str:
    return " ".join(text.split())


class SummaryCache:
    """The summaries of earlier runs, in one SQLite file.

    Every thread that uses the cache gets its own connection. Any failure of
    the database calls `warn` once and turns the cache off: lookups then find
    nothing and writes are dropped, so the run goes on uncached."""

    def __init__(self, path: pathlib.Path, warn: Callable[[str], None]) -> None:
        self.path = path
        self._warn = warn
        self._local = threading.local()
        self._connections: list[sqlite3.Connection] = []
        self._lock = threading.Lock()
        self._off = False

    @classmethod
    def open(cls, path: str | os.PathLike[str], *, warn: Callable[[str], None]) -> SummaryCache | None:
        """The cache at `path`, created when missing; None, after one line to
        `warn`, when it cannot be used."""
        cache = cls(pathlib.Path(path), warn)
        try:
            cache.path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            warn(_one_line(f"cache disabled: cannot make the folder of {cache.path} "
                           f"({exc.strerror or exc}); running without the cache"))
            return None
        try:
            # Nothing is written before the file is known to be ours (or new).
            conn = cache._connection()
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            if version != SCHEMA_VERSION:
                with conn:
                    # An immediate transaction: two runs creating the same new
                    # file do it one after the other.
                    conn.execute("BEGIN IMMEDIATE")
                    version = conn.execute("PRAGMA user_version").fetchone()[0]
                    if version == 0 and conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]:
                        raise sqlite3.DatabaseError("not an orvantel cache")
                    if version == 0:
                        for statement in SCHEMA:
                            conn.execute(statement)
                        conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
                if version > SCHEMA_VERSION:
                    cache._close_all()
                    warn(_one_line(f"cache disabled: {cache.path} was written by a newer orvantel (cache format "
                                   f"{version}, this one reads {SCHEMA_VERSION}); running without the cache"))
                    return None
            # A file we did not make, or one cut short, fails here rather
            # than in the middle of the run.
            conn.execute("SELECT key FROM summaries LIMIT 0").fetchall()
            conn.execute("SELECT batch_id FROM batches LIMIT 0").fetchall()
            # Kept in the file: every later connection finds it in WAL mode.
            conn.execute("PRAGMA journal_mode = WAL")
        except (sqlite3.Error, OSError) as exc:
            cache._close_all()
            warn(_one_line(f"cache disabled: {cache.path}: {exc}; running without the cache"))
            return None
        return cache

    # connections

    def _connection(self) -> sqlite3.Connection:
        conn: sqlite3.Connection | None = getattr(self._local, "conn", None)
        if conn is None:
            # Used on this thread only; closed from whichever thread closes
            # the cache.
            conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, check_same_thread=False)
            try:
                # In WAL mode a commit then waits for no disk flush; a crash
                # loses at most the last transactions, never the file.
                conn.execute("PRAGMA synchronous = NORMAL")
            except BaseException:
                conn.close()
                raise
            with self._lock:
                self._connections.append(conn)
            self._local.conn = conn
        return conn

    def _close_all(self) -> None:
        with self._lock:
            connections, self._connections = self._connections, []
        for conn in connections:
            conn.close()

    def _fail(self, doing: str, exc: BaseException) -> None:
        with self._lock:
            first, self._off = not self._off, True
        if first:
            self._warn(_one_line(f"cache disabled: {doing} {self.path} failed ({exc}); "
                                 "the rest of the run is not cached"))

    # summaries

    def get_many(self, files: Sequence[ScannedFile]) -> dict[str, FileSummary]:
        """Cache key -> the cached summary of each file found, rebuilt for the
        file as it is now (its path, time, size and extension)."""
        if self._off or not files:
            return {}
        by_key = {cache_key(file): file for file in files}
        keys = list(by_key)
        found: dict[str, FileSummary] = {}
        loads = json.loads
        try:
            conn = self._connection()
            for start in range(0, len(keys), LOOKUP_BATCH):
                batch = keys[start:start + LOOKUP_BATCH]
                rows = conn.execute(
                    f"SELECT key, reply FROM summaries WHERE key IN ({','.join('?' * len(batch))})", batch
                ).fetchall()
                for key, text in rows:
                    file = by_key[key]
                    reply = loads(text)
                    found[key] = FileSummary(path=file.path, summary=reply["summary"], exports=reply["exports"],
                                             dependencies=reply["dependencies"], tags=reply["tags"],
                                             lastModified=file.lastModified, size=file.size,
                                             extension=file.extension)
        except (sqlite3.Error, ValueError, TypeError, KeyError) as exc:
            self._fail("reading", exc)
            return {}
        return found

    def put_many(self, pairs: Sequence[tuple[ScannedFile, FileSummary]]) -> None:
        """Stores the summaries of these files in one transaction; fallback
        records, and records whose fields are not plain JSON values, are
        left out."""
        if self._off:
            return
        rows: list[tuple[str, str, float]] = []
        now = time.time()
        dumps = json.dumps
        for file, summary in pairs:
            if is_fallback(file, summary):
                continue
            try:
                reply = dumps({"summary": summary.summary, "exports": summary.exports,
                               "dependencies": summary.dependencies, "tags": summary.tags})
                rows.append((cache_key(file), reply, now))
            except (TypeError, ValueError):
                continue  # not something a reply can hold: not ours to keep
        if not rows:
            return
        try:
            conn = self._connection()
            with conn:
                conn.executemany("INSERT OR REPLACE INTO summaries VALUES (?, ?, ?)", rows)
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    def clear(self) -> None:
        """Forgets every summary. Recorded batches stay: they stand for work
        already paid for."""
        self._write("DELETE FROM summaries", ())

    # batches

    def record_batch(self, batch_id: str) -> None:
        self._write("INSERT OR IGNORE INTO batches VALUES (?, ?, ?)", (batch_id, time.time(), BATCH_PENDING))

    def pending_batches(self) -> list[str]:
        """The recorded batches not yet finished, oldest first."""
        if self._off:
            return []
        try:
            rows = self._connection().execute(
                "SELECT batch_id FROM batches WHERE state = ? ORDER BY created, batch_id", (BATCH_PENDING,)
            ).fetchall()
        except sqlite3.Error as exc:
            self._fail("reading", exc)
            return []
        return [batch_id for (batch_id,) in rows]

    def finish_batch(self, batch_id: str) -> None:
        self._write("UPDATE batches SET state = ? WHERE batch_id = ?", (BATCH_FINISHED, batch_id))

    def _write(self, statement: str, parameters: tuple[Any, ...]) -> None:
        if self._off:
            return
        try:
            conn = self._connection()
            with conn:
                conn.execute(statement, parameters)
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    # lifetime

    def close(self) -> None:
        """Closes every thread's connection; the cache is off from then on."""
        with self._lock:
            self._off = True
        self._close_all()

    def __enter__(self) -> SummaryCache:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()
