"""The cache of summaries, in one SQLite file.

The cache maps a key over exactly what a request depends on (model, prompt
format, path, stripped extension, the content the prompt shows) to the four
fields taken from the model's reply, so a rerun over an unchanged tree asks
nothing. It also records the batches submitted and not yet collected, with
the keys of their requests, and the usage the service reported for each
reply, which the likely estimate learns from. It is an optimisation: when
the file cannot be used (corrupt, locked, unwritable, written by a newer
version) it warns once and the run goes on without it.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import pathlib
import sqlite3
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any

import platformdirs

from orvantel.index import schema as index_schema
from orvantel.planned import PlannedFile, RecordRow, held_key, key_text
from orvantel.request import CONTENT_LIMIT, MODEL, PROMPT_FORMAT
from orvantel.storage import CachedSummaries, FileSummary, is_fallback, rebuilt

if TYPE_CHECKING:
    from orvantel.index.store import Walk
    from orvantel.likely import Learned, Reply
    from orvantel.scanner import ScannedFile

# The schema this code reads and writes, kept in `PRAGMA user_version`.
SCHEMA_VERSION = 7

# Seconds a statement waits for another connection's lock before giving up:
# another run's commit, or a reader of the index, holds it for moments only,
# so anything longer means a stuck writer elsewhere, and the run goes on
# without writing. SQLite waits in slices of BUSY_SLICE, between which the
# interpreter runs: its own wait would hold off Ctrl-C to the end.
BUSY_TIMEOUT = 30.0
BUSY_SLICE = 0.25

# Keys per `IN (...)` query: under the 999 bound on parameters of older SQLite.
LOOKUP_BATCH = 500

# The usage the service reported for each reply a run received, beside the
# length of its prompt: what the likely estimate learns from (`orvantel.likely`).
USAGE_SCHEMA: tuple[str, ...] = (
    "CREATE TABLE IF NOT EXISTS reply_usage (model TEXT NOT NULL, prompt_chars INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, created REAL NOT NULL)",
)

# Each reply's text as it arrived, under the key of the file it answers,
# until its summary is committed: a run that ends before it commits them
# loses none, and the next run makes them into summaries without asking
# again (`orvantel.recovery`).
KEPT_SCHEMA: tuple[str, ...] = (
    "CREATE TABLE IF NOT EXISTS kept_replies (key TEXT PRIMARY KEY, text TEXT NOT NULL,"
    " created REAL NOT NULL) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS kept_reply_committed AFTER INSERT ON summaries BEGIN"
    " DELETE FROM kept_replies WHERE key = new.key; END",
)

SCHEMA: tuple[str, ...] = (
    # `reply` holds the four reply fields as one JSON object, which a rerun
    # writes into its JSON Lines unparsed. Values the reply gave in another
    # shape (null, a text where a list was asked for) come back exactly as the
    # module returned them.
    "CREATE TABLE IF NOT EXISTS summaries (key TEXT PRIMARY KEY, reply TEXT NOT NULL,"
    " created REAL NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS batches (batch_id TEXT PRIMARY KEY, created REAL, state TEXT)",
    # The cache key of every request of a batch not yet collected: a rerun
    # asks again for none of them.
    "CREATE TABLE IF NOT EXISTS batch_requests (batch_id TEXT NOT NULL, key TEXT NOT NULL,"
    " PRIMARY KEY (batch_id, key)) WITHOUT ROWID",
    # Each walk's record of its files and the full-text index over them
    # (`orvantel.index.store`), kept in step with every write here by its
    # triggers and the keys each commit notes.
    *index_schema.SCHEMA,
    *USAGE_SCHEMA,
    *KEPT_SCHEMA,
)
# Beside each recorded file, its modification time and the moment its text
# was last read, in nanoseconds, by which a rerun trusts it unread
# (`orvantel.planned`); 0 where unknown, which trusts nothing.
TREE_FILE_TIMES = (
    "ALTER TABLE tree_files ADD COLUMN mtime_ns INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE tree_files ADD COLUMN read_ns INTEGER NOT NULL DEFAULT 0",
)
SCHEMA += TREE_FILE_TIMES
# What brings a cache of each older version to the next one, in the
# transaction that sets the new version.
MIGRATIONS = {
    1: SCHEMA[2:3],
    2: index_schema.SCHEMA,
    3: USAGE_SCHEMA,
    4: KEPT_SCHEMA,
    5: TREE_FILE_TIMES,
    6: index_schema.NOTED_BY_COMMITS,
}

# Seconds without a commit after which the full-text index is brought up
# to what is committed on a thread and connection of its own: while a run
# waits on the service, so that its commits do not pay for FTS5's indexing.
# Commits that follow each other closer than this leave it to the run's end.
CATCH_UP_QUIET = 0.05

# `PRAGMA application_id` of a cache, by whose answers it holds: an offline
# run's come from the local service and must never stand for the model's.
ONLINE_MARK = 0x6F72766E  # "orvn"
OFFLINE_MARK = 0x6F72766F  # "orvo"

BATCH_PENDING = "pending"
BATCH_FINISHED = "finished"


# A row whose text is no JSON object (cut short, or holding the NaN an older
# version wrote) is not served: its file is asked for again, and the answer
# replaces it.
_READABLE = "CASE WHEN json_valid(reply) THEN json_type(reply) = 'object' END"


def cache_key(file: ScannedFile) -> str:
    """SHA-256, in hex, of the model, the prompt format and the three texts
    the prompt is built from, each framed by its length."""
    return cache_keys([file])[0]


def cache_keys(files: Iterable[ScannedFile]) -> list[str]:
    """`cache_key` of each file, in order."""
    return list(iter_cache_keys(files))


def iter_cache_keys(files: Iterable[ScannedFile]) -> Iterator[str]:
    """`cache_key` of each file, in order, made as they are taken."""
    # surrogatepass: a file name that is not valid UTF-8 reaches us with
    # surrogate escapes, and must still give a key.
    model, prompt_format = MODEL.encode("utf-8", "surrogatepass"), str(PROMPT_FORMAT).encode()
    prefix = (
        len(model).to_bytes(8, "big")
        + model
        + len(prompt_format).to_bytes(8, "big")
        + prompt_format
    )
    sha256 = hashlib.sha256
    for file in files:
        if isinstance(file, PlannedFile):
            yield file.key  # made when its text was read
            continue
        path = file.path.encode("utf-8", "surrogatepass")
        extension = file.extension.lstrip(".").encode("utf-8", "surrogatepass")
        content = file.content[:CONTENT_LIMIT].encode("utf-8", "surrogatepass")
        # One call over the framed parts: a call per part costs more than
        # hashing them.
        yield sha256(
            b"".join(
                (
                    prefix,
                    len(path).to_bytes(8, "big"),
                    path,
                    len(extension).to_bytes(8, "big"),
                    extension,
                    len(content).to_bytes(8, "big"),
                    content,
                )
            )
        ).hexdigest()


def _interrupted(exc: BaseException) -> bool:
    """Whether `exc` is SQLite's "the statement was interrupted"."""
    code = getattr(exc, "sqlite_errorcode", None)  # from 3.11
    if code is not None:
        return bool(code & 0xFF == 9)  # SQLITE_INTERRUPT
    return str(exc) == "interrupted"


def _busy(exc: BaseException) -> bool:
    """Whether `exc` is SQLite's "another connection holds the lock"."""
    code = getattr(exc, "sqlite_errorcode", None)  # from 3.11
    if code is not None:
        return bool(code & 0xFF == 5)  # SQLITE_BUSY, and its extended codes
    return str(exc).startswith("database is locked")


class _Connection(sqlite3.Connection):
    """A connection whose statements wait for another connection's lock
    up to BUSY_TIMEOUT, in slices of BUSY_SLICE. Only a statement that
    begins a transaction waits so: within one, a lock that another holds is
    a snapshot that waiting does not mend."""

    def execute(self, sql: str, parameters: Any = (), /) -> sqlite3.Cursor:
        return self._patiently(lambda: super(_Connection, self).execute(sql, parameters))

    def executemany(self, sql: str, parameters: Iterable[Any], /) -> sqlite3.Cursor:
        # Each try needs them all; within a transaction there is one try,
        # which reads them as they come.
        if not self.in_transaction and not isinstance(parameters, Sequence):
            parameters = list(parameters)
        return self._patiently(lambda: super(_Connection, self).executemany(sql, parameters))

    def _patiently(self, call: Callable[[], sqlite3.Cursor]) -> sqlite3.Cursor:
        if self.in_transaction:
            return call()
        deadline = time.monotonic() + BUSY_TIMEOUT
        while True:
            try:
                return call()
            except sqlite3.OperationalError as exc:
                if not _busy(exc) or time.monotonic() >= deadline:
                    raise
                self.rollback()  # the implicit BEGIN before it, if any


def default_cache_path() -> pathlib.Path:
    return pathlib.Path(platformdirs.user_cache_dir("orvantel")) / "summaries.sqlite3"


def _one_line(text: str) -> str:
    return " ".join(text.split())


class _Yielded(Exception):
    """The catching up gave way to a commit."""


class _Catcher:
    """Brings the full-text index of the cache file at `path` up to what is
    committed, on a thread of its own, each time commits pause for
    CATCH_UP_QUIET. A commit never waits for it: one that comes while it
    works interrupts it, and it is rolled back and tried again at the next
    pause (FTS5 merging its segments can take a catching up half a second).
    It only ever shortens what is left to do: whatever it has not done when
    it stops (or fails) stays noted in the file, for the catching up at the
    run's end or the next reader."""

    def __init__(self, path: pathlib.Path) -> None:
        self._path = path
        self._ready = threading.Condition()
        self._noted: float | None = None  # when the last commit not caught up was
        self._stopping = False
        # Whoever writes holds `_turn`: a commit, or this catching up, whose
        # connection `_working` is while it does, and which ends at a
        # statement's start when `_wanted` (commits waiting) is set.
        self._turn = threading.Lock()
        self._guard = threading.Lock()
        self._wanted = 0
        self._working: sqlite3.Connection | None = None
        self._thread = threading.Thread(target=self._run, name="orvantel-index", daemon=True)
        self._thread.start()

    def noted(self) -> None:
        """A commit noted summaries for the index."""
        with self._ready:
            self._noted = time.monotonic()
            self._ready.notify()

    @contextlib.contextmanager
    def commit_first(self) -> Iterator[None]:
        """Holds the catching up off, interrupting it, while a commit is made."""
        with self._guard:
            self._wanted += 1
            working = self._working
        if working is not None:
            working.interrupt()
        # A catching up that does not give way in time is left to SQLite's
        # own wait for the lock, as another process's would be.
        held = self._turn.acquire(timeout=BUSY_TIMEOUT)
        try:
            yield
        finally:
            with self._guard:
                self._wanted -= 1
            if held:
                self._turn.release()

    def stop(self) -> None:
        """Stops the thread, interrupting the catching up under way if any."""
        with self._ready:
            self._stopping = True
            self._ready.notify()
        with self._guard:
            self._wanted += 1
            working = self._working
        if working is not None:
            working.interrupt()
        self._thread.join()

    def _quiet(self) -> bool:
        """Waits for a pause in the commits; False when stopped first."""
        with self._ready:
            while not self._stopping:
                if self._noted is None:
                    self._ready.wait()
                    continue
                left = self._noted + CATCH_UP_QUIET - time.monotonic()
                if left <= 0:
                    self._noted = None
                    return True
                self._ready.wait(left)
            return False

    def _catch_up(self, conn: sqlite3.Connection) -> None:
        """`index_schema.catch_up`, ended by a commit that comes."""
        with self._turn:
            with self._guard:
                if self._wanted:
                    raise _Yielded
                self._working = conn
            try:
                if not index_schema.pending(conn):
                    return
                with conn:
                    conn.execute("BEGIN IMMEDIATE")
                    for statement in index_schema.CATCH_UP:
                        if self._wanted:
                            raise _Yielded
                        conn.execute(statement)
            except BaseException:
                # What an interrupted commit leaves open is never kept open.
                conn.rollback()
                raise
            finally:
                with self._guard:
                    self._working = None

    def _run(self) -> None:
        conn: sqlite3.Connection | None = None
        try:
            while self._quiet():
                if conn is None:
                    # No waiting for a lock: a commit holding it is the run
                    # at work, and its note brings this back.
                    conn = sqlite3.connect(self._path, timeout=0, check_same_thread=False)
                    conn.execute("PRAGMA synchronous = NORMAL")
                try:
                    self._catch_up(conn)
                except _Yielded:
                    self.noted()
                except sqlite3.OperationalError as exc:
                    if not (_busy(exc) or _interrupted(exc)):
                        raise
                    self.noted()
        except sqlite3.Error:
            pass  # left to the run's end, which says so if it fails too
        finally:
            if conn is not None:
                conn.close()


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
        # Set when the file can be read but not written: what it holds is
        # still served, and nothing new is kept.
        self._unwritable = False
        self._uri: str | None = None  # of every connection, when read-only
        self._catcher: _Catcher | None = None

    @classmethod
    def open(
        cls, path: str | os.PathLike[str], *, warn: Callable[[str], None]
    ) -> SummaryCache | None:
        """The cache at `path`, created when missing; None, after one line to
        `warn`, when it cannot be used."""
        cache = cls(pathlib.Path(path), warn)
        try:
            cache.path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            warn(
                _one_line(
                    f"cache disabled: cannot make the folder of {cache.path} "
                    f"({exc.strerror or exc}); running without the cache"
                )
            )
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
                    if (
                        version == 0
                        and conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
                    ):
                        raise sqlite3.DatabaseError("not an orvantel cache")
                    if version == 0:
                        for statement in SCHEMA:
                            conn.execute(statement)
                        conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
                    elif version < SCHEMA_VERSION:
                        for older in range(version, SCHEMA_VERSION):
                            for statement in MIGRATIONS[older]:
                                conn.execute(statement)
                        conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
                if version > SCHEMA_VERSION:
                    cache._close_all()
                    warn(
                        _one_line(
                            f"cache disabled: {cache.path} was written by a newer orvantel "
                            f"(cache format {version}, this one reads {SCHEMA_VERSION}); "
                            "running without the cache"
                        )
                    )
                    return None
            # A file we did not make, or one cut short, fails here rather
            # than in the middle of the run.
            conn.execute("SELECT key FROM summaries LIMIT 0").fetchall()
            conn.execute("SELECT batch_id FROM batches LIMIT 0").fetchall()
            conn.execute("SELECT key FROM batch_requests LIMIT 0").fetchall()
            conn.execute("SELECT key, mtime_ns, read_ns FROM tree_files LIMIT 0").fetchall()
            conn.execute("SELECT model FROM reply_usage LIMIT 0").fetchall()
            conn.execute("SELECT key FROM kept_replies LIMIT 0").fetchall()
            # Kept in the file: every later connection finds it in WAL mode.
            conn.execute("PRAGMA journal_mode = WAL")
        except (sqlite3.Error, OSError) as exc:
            cache._close_all()
            # Not for a lock another holds: what it holds may be half-written.
            reader = None if _busy(exc) else cls._read_only(cache.path, warn, exc)
            if reader is not None:
                return reader
            warn(_one_line(f"cache disabled: {cache.path}: {exc}; running without the cache"))
            return None
        return cache

    @classmethod
    def _read_only(
        cls, path: pathlib.Path, warn: Callable[[str], None], exc: BaseException
    ) -> SummaryCache | None:
        """The cache at `path` opened read-only, when it cannot be opened to
        write (a read-only folder or file system, a full disk) but is there
        and of this version; None otherwise.

        In WAL mode a reader needs a `-shm` file it can map, which a folder
        it cannot write to, or a full disk, may not give: with no `-wal`
        beside the file either, or an empty one, the file holds everything
        committed, and is read as immutable."""
        if not path.is_file():
            return None
        uri = f"{path.resolve().as_uri()}?mode=ro"
        tries = [uri]
        try:
            wal = os.stat(f"{path}-wal").st_size
        except OSError:
            wal = 0
        if not wal:
            tries.append(uri + "&immutable=1")
        for one in tries:
            cache = cls(path, warn)
            cache._uri, cache._unwritable = one, True
            try:
                conn = cache._connection()
                if conn.execute("PRAGMA user_version").fetchone()[0] != SCHEMA_VERSION:
                    cache._close_all()
                    return None
                for table in ("summaries", "tree_files", "kept_replies"):
                    conn.execute(f"SELECT key FROM {table} LIMIT 0").fetchall()
            except sqlite3.Error:
                cache._close_all()
                continue
            warn(
                _one_line(
                    f"cache: {path} cannot be written ({exc}); what it holds is served, "
                    "but new answers are not cached"
                )
            )
            return cache
        return None

    # connections

    def _connection(self) -> sqlite3.Connection:
        conn: sqlite3.Connection | None = getattr(self._local, "conn", None)
        if conn is None:
            # Used on this thread only; closed from whichever thread closes
            # the cache.
            slice_ = min(BUSY_SLICE, BUSY_TIMEOUT)
            if self._uri is not None:
                conn = sqlite3.connect(
                    self._uri,
                    uri=True,
                    timeout=slice_,
                    check_same_thread=False,
                    factory=_Connection,
                )
            else:
                conn = sqlite3.connect(
                    self.path, timeout=slice_, check_same_thread=False, factory=_Connection
                )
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

    @property
    def writable(self) -> bool:
        """Whether what the run is answered is kept."""
        return not self._writes_off

    @property
    def _writes_off(self) -> bool:
        return self._off or self._unwritable

    def _fail(self, doing: str, exc: BaseException) -> None:
        """A read that fails turns the cache off; a write that fails (a full
        disk, a lock held too long) turns writing off, and reading goes on."""
        reading = doing == "reading"
        with self._lock:
            first = not self._off and (reading or not self._unwritable)
            if reading:
                self._off = True
            else:
                self._unwritable = True
        if not first:
            return
        if reading:
            self._warn(
                _one_line(
                    f"cache disabled: {doing} {self.path} failed ({exc}); "
                    "the rest of the run is not cached"
                )
            )
        else:
            self._warn(
                _one_line(
                    f"cache: {doing} {self.path} failed ({exc}); what it holds is still "
                    "served, but new answers are not cached for the rest of the run"
                )
            )

    def mark(self, unmarked: Callable[[bool], int]) -> int | None:
        """The cache's mark; one without a mark gets `unmarked(empty)`, `empty`
        telling whether it holds no summary. None when the cache fails."""
        found: int
        try:
            conn = self._connection()
            if not self._writes_off:
                try:
                    with conn:
                        conn.execute("BEGIN IMMEDIATE")
                        found = conn.execute("PRAGMA application_id").fetchone()[0]
                        if found == 0:
                            empty = (
                                conn.execute("SELECT 1 FROM summaries LIMIT 1").fetchone() is None
                            )
                            found = unmarked(empty)
                            conn.execute(f"PRAGMA application_id = {int(found)}")
                    return found
                except sqlite3.Error as exc:
                    self._fail("marking", exc)
            # Not to be written: the mark as it is, or as it would be made.
            found = conn.execute("PRAGMA application_id").fetchone()[0]
            if found == 0:
                found = unmarked(conn.execute("SELECT 1 FROM summaries LIMIT 1").fetchone() is None)
        except sqlite3.Error as exc:
            self._fail("reading", exc)
            return None
        return found

    # summaries

    def get_many(self, files: Sequence[ScannedFile]) -> dict[str, FileSummary]:
        """Cache key -> the cached summary of each file found, rebuilt for the
        file as it is now (its path, time, size and extension)."""
        found: dict[str, FileSummary] = {}
        try:
            for key, (file, reply) in self._replies(files).items():
                found[key] = rebuilt(file, reply)
        except (ValueError, TypeError, KeyError) as exc:
            self._fail("reading", exc)
            return {}
        return found

    def lookup(self, files: Sequence[ScannedFile]) -> CachedSummaries:
        """The files found in the cache, in the order of `files`, as summaries
        whose replies are fetched when they are read. Only the hits are kept."""
        hits: list[ScannedFile] = []
        if self._off or not files:
            return CachedSummaries(hits, self._fetch)
        # Each key as the file holds it (a planned file's own 32 bytes), and
        # the misses, not the hits: a rerun, whose files are almost all
        # found, holds next to nothing beside its files while it looks them
        # up, where the text of every key would cost it 113 bytes a file.
        held = [held_key(file) for file in files]
        missing: set[bytes | str] = set()
        try:
            for batch, texts, rows in self._readable("key", held):
                there = {key for (key,) in rows}
                missing.update(k for k, text in zip(batch, texts, strict=True) if text not in there)
        except sqlite3.Error as exc:
            self._fail("reading", exc)
            return CachedSummaries(hits, self._fetch)
        hits = (
            [file for file, key in zip(files, held, strict=True) if key not in missing]
            if missing
            else list(files)
        )
        return CachedSummaries(hits, self._fetch)

    def _fetch(self, files: Sequence[ScannedFile]) -> list[str | None]:
        """The reply text of each file, None where the cache holds none now.
        Read even after a failure turned the cache off: what was found at
        the plan is still there to be written."""
        keys = cache_keys(files)
        replies: dict[str, str] = {}
        try:
            for _, _, rows in self._readable("key, reply", keys):
                replies.update(rows)
        except sqlite3.Error as exc:
            self._fail("reading", exc)  # what is missing is written as fallbacks
        return [replies.get(key) for key in keys]

    def _replies(self, files: Sequence[ScannedFile]) -> dict[str, tuple[ScannedFile, str]]:
        """Cache key -> each file found and its reply text, in the order of `files`."""
        if self._off or not files:
            return {}
        by_key = dict(zip(cache_keys(files), files, strict=True))
        replies: dict[str, str] = {}
        try:
            for _, _, rows in self._readable("key, reply", by_key):
                replies.update(rows)
        except sqlite3.Error as exc:
            self._fail("reading", exc)
            return {}
        return {key: (file, replies[key]) for key, file in by_key.items() if key in replies}

    def _readable(
        self, columns: str, keys: Iterable[bytes | str]
    ) -> Iterator[tuple[list[bytes | str], list[str], list[Any]]]:
        """LOOKUP_BATCH of `keys` (as text, or as `packed_key` holds them) at
        a time, as given and as text, with the rows of `columns` of the
        summaries of those the cache holds and can serve; raises what SQLite
        raises. The keys go in sorted order: those of one query then lie on
        neighbouring pages, which a random order would spread over the whole
        table (at 100,000 summaries, in order a probe costs about half as
        much). Packed keys sort as their text does; their text is made a
        query at a time."""
        packed: list[bytes | str] = []
        texts: list[bytes | str] = []
        for key in keys:
            if isinstance(key, bytes):
                packed.append(key)
            else:
                texts.append(key)
        packed.sort()
        texts.sort()
        conn = self._connection()
        for ordered in (packed, texts):
            for start in range(0, len(ordered), LOOKUP_BATCH):
                batch = ordered[start : start + LOOKUP_BATCH]
                text = [key_text(key) for key in batch]
                marks = ",".join("?" * len(text))
                yield (
                    batch,
                    text,
                    conn.execute(
                        f"SELECT {columns} FROM summaries WHERE key IN ({marks}) AND {_READABLE}",
                        text,
                    ).fetchall(),
                )

    def put_many(self, pairs: Sequence[tuple[ScannedFile, FileSummary]]) -> None:
        """Stores the summaries of these files in one transaction; fallback
        records, and records whose fields are not plain JSON values, are
        left out."""
        if self._writes_off:
            return
        self.put_keyed(
            [
                (cache_key(file), summary)
                for file, summary in pairs
                if not is_fallback(file, summary)
            ]
        )

    def put_keyed(self, pairs: Sequence[tuple[str, FileSummary]]) -> None:
        """Stores summaries under keys already computed (the results of a
        batch, whose files may not be at hand) in one transaction. Telling
        fallbacks apart is the caller's part; records whose fields are not
        plain JSON values are left out."""
        if self._writes_off:
            return
        rows: list[tuple[str, str, float]] = []
        now = time.time()
        # No NaN or infinity: a row is JSON, or it is not written.
        dumps = json.JSONEncoder(allow_nan=False).encode
        for key, summary in pairs:
            try:
                reply = dumps(
                    {
                        "summary": summary.summary,
                        "exports": summary.exports,
                        "dependencies": summary.dependencies,
                        "tags": summary.tags,
                    }
                )
                rows.append((key, reply, now))
            except (TypeError, ValueError):
                continue  # not something a reply can hold: not ours to keep
        if not rows:
            return
        with self._lock:
            catcher = self._catcher
        try:
            conn = self._connection()
            with catcher.commit_first() if catcher is not None else contextlib.nullcontext():
                with conn:
                    conn.executemany("INSERT OR REPLACE INTO summaries VALUES (?, ?, ?)", rows)
                    # The keys committed, for the full-text index to find
                    # the files they describe when it catches up.
                    noted = self._note_for_index(conn, [key for key, _, _ in rows])
        except sqlite3.Error as exc:
            self._fail("writing to", exc)
            return
        if not noted:
            return
        with self._lock:
            if self._catcher is None and not self._off:
                self._catcher = _Catcher(self.path)
            catcher = self._catcher
        if catcher is not None:
            catcher.noted()

    def _note_for_index(self, conn: sqlite3.Connection, keys: list[str]) -> bool:
        """Notes `keys` as committed, inside the commit's transaction;
        whether anything was noted for the index to catch up on."""
        conn.execute(index_schema.NOTE_KEYS, (json.dumps(keys),))
        return True

    # replies kept as they arrive

    def keep_reply(self, key: str, text: str) -> None:
        """Keeps a reply's text under its file's key, in a transaction of its
        own, committed before the module reads it."""
        self._write(
            "INSERT OR REPLACE INTO kept_replies VALUES (?, ?, ?)", (key, text, time.time())
        )

    def has_kept_replies(self) -> bool:
        """Whether any reply is kept that no summary was committed for."""
        return bool(self._read("SELECT 1 FROM kept_replies LIMIT 1", ()))

    def kept_replies(self, keys: Sequence[str]) -> dict[str, str]:
        """Key -> the kept reply text, of those of `keys` that have one."""
        found: dict[str, str] = {}
        for start in range(0, len(keys), LOOKUP_BATCH):
            batch = keys[start : start + LOOKUP_BATCH]
            marks = ",".join("?" * len(batch))
            found.update(
                self._read(f"SELECT key, text FROM kept_replies WHERE key IN ({marks})", batch)
            )
        return found

    def forget_replies(self, keys: Iterable[str]) -> None:
        """Drops kept replies (those that made no summary: asked for again)."""
        if self._writes_off:
            return
        try:
            conn = self._connection()
            with conn:
                conn.executemany("DELETE FROM kept_replies WHERE key = ?", ((k,) for k in keys))
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    def clear(self) -> None:
        """Forgets every summary. Recorded batches stay: they stand for work
        already paid for."""
        self._write("DELETE FROM summaries", ())

    # the usage of replies

    def record_usage(self, replies: Sequence[Reply]) -> None:
        """Keeps the reported usage of these replies, in one transaction."""
        if not replies:
            return
        now = time.time()
        self._write_many(
            "INSERT INTO reply_usage VALUES (?, ?, ?, ?, ?)",
            [(r.model, r.prompt_chars, r.input_tokens, r.output_tokens, now) for r in replies],
        )

    def learned(self, model: str) -> Learned:
        """The sums over every reply of `model` kept so far; none when the
        cache is off or fails."""
        from orvantel.likely import Learned

        rows = self._read(
            "SELECT count(*), total(prompt_chars), total(input_tokens), total(output_tokens)"
            " FROM reply_usage WHERE model = ?",
            (model,),
        )
        if not rows:
            return Learned()
        replies, chars, input_tokens, output_tokens = rows[0]
        return Learned(int(replies), int(chars), int(input_tokens), int(output_tokens))

    # the tree's index

    def record_tree(
        self, root: str | os.PathLike[str], files: Sequence[ScannedFile], walk: Walk
    ) -> None:
        """Replaces the index's record of the tree at `root` with this walk's
        files, in one transaction. From then on each summary committed here
        describes its file in the index: nothing more is called per chunk."""
        if self._writes_off:
            return
        from orvantel.index import store

        try:
            tree = files[0].tree if files and isinstance(files[0], PlannedFile) else None
            if tree is not None and tree.as_recorded and tree.planned == len(files):
                # The walk found the record as it is, row for row: only the
                # tree's own row is stamped anew.
                store.restamp_tree(
                    self._connection(), root, revision=store.git_revision(root), walk=walk
                )
                return
            store.record_tree(
                self._connection(),
                root,
                files,
                revision=store.git_revision(root),
                walk=walk,
            )
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    def tree_rows(self, root: str | os.PathLike[str]) -> Iterator[RecordRow]:
        """The recorded files of the tree at `root`, in order of path: path,
        key, size, modification time and reading time (ns); nothing when it
        was never recorded, and no more once the cache fails."""
        if self._off:
            return
        try:
            rows = self._connection().execute(
                "SELECT t.path, t.key, t.size, t.mtime_ns, t.read_ns FROM tree_files t"
                " JOIN trees r ON r.id = t.tree_id WHERE r.root = ? ORDER BY t.path",
                (os.path.realpath(os.fspath(root)),),
            )
            yield from rows
        except sqlite3.Error as exc:
            self._fail("reading", exc)

    def catch_up_index(self) -> None:
        """Brings the full-text index up to what is committed, in one
        transaction, so that the first search after a run does not pay for
        it. Nothing is lost when it fails: every reader catches up first."""
        self._stop_catching_up()
        if self._writes_off:
            return
        try:
            index_schema.catch_up(self._connection())
        except sqlite3.Error as exc:
            self._warn(
                _one_line(
                    f"the search index in {self.path} was not brought up to date ({exc}); "
                    "the next search does it"
                )
            )

    # batches

    def record_batch(self, batch_id: str, keys: Iterable[str] = ()) -> bool:
        """Records a submitted batch and the cache keys of its requests, in
        one transaction; False when the cache could not record it."""
        if self._writes_off:
            return False
        try:
            conn = self._connection()
            with conn:
                conn.execute(
                    "INSERT OR IGNORE INTO batches VALUES (?, ?, ?)",
                    (batch_id, time.time(), BATCH_PENDING),
                )
                conn.executemany(
                    "INSERT OR IGNORE INTO batch_requests VALUES (?, ?)",
                    ((batch_id, key) for key in keys),
                )
        except sqlite3.Error as exc:
            self._fail("writing to", exc)
            return False
        return True

    def pending_batches(self) -> list[str]:
        """The recorded batches not yet finished, oldest first."""
        rows = self._read(
            "SELECT batch_id FROM batches WHERE state = ? ORDER BY created, batch_id",
            (BATCH_PENDING,),
        )
        return [batch_id for (batch_id,) in rows]

    def pending_keys(self) -> set[str]:
        """The cache keys of every request in a batch not yet finished."""
        rows = self._read(
            "SELECT key FROM batch_requests JOIN batches USING (batch_id) WHERE state = ?",
            (BATCH_PENDING,),
        )
        return {key for (key,) in rows}

    def finish_batch(self, batch_id: str) -> None:
        """Marks a batch collected (or gone); its requests are forgotten."""
        if self._writes_off:
            return
        try:
            conn = self._connection()
            with conn:
                conn.execute(
                    "UPDATE batches SET state = ? WHERE batch_id = ?", (BATCH_FINISHED, batch_id)
                )
                conn.execute("DELETE FROM batch_requests WHERE batch_id = ?", (batch_id,))
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    def _read(self, statement: str, parameters: Sequence[Any]) -> list[Any]:
        """The rows of a query; none when the cache is off or fails."""
        if self._off:
            return []
        try:
            return self._connection().execute(statement, parameters).fetchall()
        except sqlite3.Error as exc:
            self._fail("reading", exc)
            return []

    def _write_many(self, statement: str, rows: Sequence[tuple[Any, ...]]) -> None:
        if self._writes_off:
            return
        try:
            conn = self._connection()
            with conn:
                conn.executemany(statement, rows)
        except sqlite3.Error as exc:
            self._fail("writing to", exc)

    def _write(self, statement: str, parameters: tuple[Any, ...]) -> None:
        if self._writes_off:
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
        self._stop_catching_up()
        self._close_all()

    def _stop_catching_up(self) -> None:
        with self._lock:
            catcher, self._catcher = self._catcher, None
        if catcher is not None:
            catcher.stop()

    def __enter__(self) -> SummaryCache:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()
