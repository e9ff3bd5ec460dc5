"""The statements that add a tree's record and its full-text index to a
cache file, and the catching up of that index.

They live apart from `store` so that the cache's own schema can take them on
(`orvantel.cache` appends `SCHEMA` as its version 3) without importing what
reads the index. How the tables are kept is told in `store`.
"""

from __future__ import annotations

import sqlite3


def _text_columns(reply: str) -> str:
    """The texts of a file's summary, exports, dependencies and tags from
    its reply text `reply` (an SQL expression). Lists are joined a line
    each; a field in another shape is indexed as the JSON it is."""

    def joined(name: str) -> str:
        return f"(SELECT group_concat(value, char(10)) FROM json_each({reply}, '$.{name}'))"

    return (
        f"json_extract({reply}, '$.summary'), {joined('exports')}, "
        f"{joined('dependencies')}, {joined('tags')}"
    )


def _pending(ids: str) -> str:
    return f"INSERT OR IGNORE INTO file_text_pending (id) {ids};"


PENDING_KEYS = (
    "CREATE TABLE IF NOT EXISTS file_text_pending_keys (id INTEGER PRIMARY KEY, keys TEXT NOT NULL)"
)

# What brings the index of an older cache file to the one above: the
# commits note their keys instead of a trigger on each summary.
NOTED_BY_COMMITS = ("DROP TRIGGER IF EXISTS summary_added", PENDING_KEYS)

# The statements that add the index to a cache file, each safe to repeat:
# the cache's schema takes them on as its next version.
SCHEMA = (
    # `walk`: the walk's options as JSON, so that --refresh walks the same way.
    "CREATE TABLE IF NOT EXISTS trees (id INTEGER PRIMARY KEY, root TEXT NOT NULL UNIQUE,"
    " revision TEXT, walk TEXT NOT NULL, walked REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tree_files (id INTEGER PRIMARY KEY, tree_id INTEGER NOT NULL,"
    " path TEXT NOT NULL, key TEXT NOT NULL, size INTEGER NOT NULL, mtime REAL NOT NULL,"
    " extension TEXT NOT NULL, UNIQUE (tree_id, path))",
    "CREATE INDEX IF NOT EXISTS tree_files_by_key ON tree_files (key)",
    # Porter stemming: "parses" finds "parse" and "parsing"; highlight()
    # still marks the words as written.
    "CREATE VIRTUAL TABLE IF NOT EXISTS file_text USING fts5(path, summary, exports,"
    " dependencies, tags, tokenize = 'porter unicode61')",
    # The `tree_files` ids whose text in `file_text` is to be made again.
    "CREATE TABLE IF NOT EXISTS file_text_pending (id INTEGER PRIMARY KEY)",
    "CREATE TRIGGER IF NOT EXISTS tree_file_added AFTER INSERT ON tree_files BEGIN "
    + _pending("VALUES (new.id)")
    + " END",
    "CREATE TRIGGER IF NOT EXISTS tree_file_removed AFTER DELETE ON tree_files BEGIN "
    + _pending("VALUES (old.id)")
    + " END",
    "CREATE TRIGGER IF NOT EXISTS tree_file_changed AFTER UPDATE OF path, key ON tree_files BEGIN "
    + _pending("VALUES (old.id)")
    + " END",
    # The keys of each commit of summaries, as one JSON list a commit,
    # written by the commit itself (`SummaryCache.put_keyed`): a trigger
    # that looked up every summary's files as it was inserted cost a run's
    # commits a tenth more. The catching up finds the files.
    PENDING_KEYS,
    "CREATE TRIGGER IF NOT EXISTS summary_changed AFTER UPDATE OF reply ON summaries BEGIN "
    + _pending("SELECT id FROM tree_files WHERE key = new.key")
    + " END",
    "CREATE TRIGGER IF NOT EXISTS summary_removed AFTER DELETE ON summaries BEGIN "
    + _pending("SELECT id FROM tree_files WHERE key = old.key")
    + " END",
)

# Making the text of what is pending. The reply is read through the join
# and only for valid JSON: the cache keeps whatever json.dumps wrote, NaN
# included, and json_extract of that would fail.
CATCH_UP = (
    "INSERT OR IGNORE INTO file_text_pending (id) SELECT t.id FROM file_text_pending_keys k,"
    " json_each(k.keys) j JOIN tree_files t ON t.key = j.value",
    "DELETE FROM file_text_pending_keys",
    "DELETE FROM file_text WHERE rowid IN (SELECT id FROM file_text_pending)",
    "INSERT INTO file_text (rowid, path, summary, exports, dependencies, tags)"
    f" SELECT t.id, t.path, {_text_columns('s.reply')} FROM file_text_pending p"
    " JOIN tree_files t ON t.id = p.id JOIN summaries s ON s.key = t.key"
    " WHERE json_valid(s.reply)",
    "DELETE FROM file_text_pending",
)

TABLES = ("trees", "tree_files", "file_text", "file_text_pending")

# Noting a commit's keys, in the commit's own transaction.
NOTE_KEYS = "INSERT INTO file_text_pending_keys (keys) VALUES (?)"


def ensure_schema(conn: sqlite3.Connection) -> None:
    """Adds the index's tables and triggers to a cache file that has the
    summaries table, in one transaction."""
    with conn:
        # Python's sqlite3 opens no transaction before DDL on its own.
        conn.execute("BEGIN IMMEDIATE")
        for statement in SCHEMA:
            conn.execute(statement)


def has_index(conn: sqlite3.Connection) -> bool:
    found = conn.execute(
        f"SELECT count(*) FROM sqlite_master WHERE name IN ({','.join('?' * len(TABLES))})",
        TABLES,
    ).fetchone()[0]
    return bool(found == len(TABLES))


def pending(conn: sqlite3.Connection) -> bool:
    """Whether summaries or files were committed since the full-text index was last made."""
    row = conn.execute(
        "SELECT EXISTS (SELECT 1 FROM file_text_pending)"
        " OR EXISTS (SELECT 1 FROM file_text_pending_keys)"
    ).fetchone()
    return bool(row[0])


def catch_up(conn: sqlite3.Connection) -> None:
    """Brings the full-text index up to what is committed, in one
    transaction: the text of every file whose row or summary changed since
    is made again. Cheap when nothing changed."""
    if not pending(conn):
        return
    with conn:
        conn.execute("BEGIN IMMEDIATE")
        for statement in CATCH_UP:
            conn.execute(statement)
