"""A tree's record in the cache file: what a walk recorded, what the cache
has described of it, how it compares with the tree on disk, and the
full-text index kept in step with both."""

import json
import os
import sqlite3
import threading
import time

import pytest

from orvantel import cache as cache_module
from orvantel.cache import SummaryCache
from orvantel.index import schema, search, store
from orvantel.scanner import scan
from orvantel.storage import FileSummary

from support.index import HANG_BOUND, describe, indexed, reply, write_tree


def found(conn, tree, query):
    store.catch_up(conn)
    return [hit.path for hit in search.search(conn, tree, query)]


def text_rows(conn):
    return conn.execute("SELECT rowid, path FROM file_text ORDER BY rowid").fetchall()


# --- recording a walk -------------------------------------------------------------------


def test_an_interrupted_run_leaves_exactly_its_committed_files_described(tmp_path):
    # The run records its walk, then commits chunk by chunk; it stops after the first.
    tree = indexed(
        tmp_path,
        {"a.py": reply("Parses the options."), "b.py": reply("Parses the config.")},
        undescribed=["c.py", "d.py"],
    )
    with tree.connect() as conn:
        record = tree.tree(conn)
        assert [s.path for s in store.described(conn, record)] == ["a.py", "b.py"]
        assert found(conn, record, "parses") == ["a.py", "b.py"]
        assert store.paths(conn, record) == ["a.py", "b.py", "c.py", "d.py"]
        state = store.status(conn, record)
        assert (state.files, state.undescribed, state.changed) == (4, 2, [])
    # The next run describes the rest.
    describe(tree.cache, tree.root, {"c.py": reply("Parses the rest.")})
    with tree.connect() as conn:
        assert found(conn, tree.tree(conn), "parses") == ["a.py", "b.py", "c.py"]


def test_recording_again_replaces_the_record_and_keeps_unchanged_rows(tmp_path):
    tree = indexed(tmp_path, {"a.py": reply("Alpha."), "b.py": reply("Beta.")})
    conn = store.open_index(tree.cache, write=True)
    before = text_rows(conn)
    store.record_tree(conn, tree.root, scan(tree.root), revision="abc")
    assert text_rows(conn) == before  # an unchanged tree rewrites no text
    store.record_tree(conn, tree.root, scan(tree.root)[::-1], revision="abc")
    assert text_rows(conn) == before  # nor does one given out of order
    # b.py changes (a new key: undescribed), c.py appears, a.py goes.
    (tree.root / "b.py").write_text("# changed\n")
    (tree.root / "c.py").write_text("# new\n")
    (tree.root / "a.py").unlink()
    store.record_tree(conn, tree.root, scan(tree.root), revision="def")
    record = tree.tree(conn)
    assert record.revision == "def"
    assert store.paths(conn, record) == ["b.py", "c.py"]
    assert store.described(conn, record) == []
    assert text_rows(conn) == []
    conn.close()


def test_a_summary_committed_later_is_indexed_for_every_tree_that_holds_its_key(tmp_path):
    # Two clones of one tree: the same paths and contents, so the same keys.
    for clone in ("one", "two"):
        write_tree(tmp_path / clone, ["m.py"])
        conn = store.open_index(tmp_path / "cache.sqlite3", write=True)
        store.record_tree(conn, tmp_path / clone, scan(tmp_path / clone), revision=None)
        conn.close()
    describe(tmp_path / "cache.sqlite3", tmp_path / "one", {"m.py": reply("Shared words.")})
    with store.open_index(tmp_path / "cache.sqlite3") as conn:
        for clone in ("one", "two"):
            assert found(conn, store.find_tree(conn, tmp_path / clone), "shared") == ["m.py"]


# --- the full-text index in step with the cache ----------------------------------------


def test_replaced_and_cleared_summaries_leave_the_index(tmp_path):
    tree = indexed(tmp_path, {"a.py": reply("Old words.")})
    describe(tree.cache, tree.root, {"a.py": reply("New words.")})  # INSERT OR REPLACE
    with tree.connect() as conn:
        record = tree.tree(conn)
        assert found(conn, record, "old") == []
        assert found(conn, record, "new") == ["a.py"]
    with SummaryCache.open(tree.cache, warn=pytest.fail) as cache:
        cache.clear()
    with tree.connect() as conn:
        assert found(conn, tree.tree(conn), "words") == []
        assert text_rows(conn) == []


def test_a_reply_that_is_not_json_to_sqlite_neither_fails_the_commit_nor_is_indexed(tmp_path):
    # An older version wrote NaN as json.dumps does, which SQLite's JSON
    # functions refuse; a commit now leaves such a record out.
    tree = indexed(tmp_path, {"a.py": reply("Fine.")}, undescribed=["b.py"])
    with tree.connect() as conn:
        [(key,)] = conn.execute("SELECT key FROM tree_files WHERE path = 'b.py'").fetchall()
    raw = sqlite3.connect(tree.cache)
    with raw:
        raw.execute(
            "INSERT INTO summaries VALUES (?, ?, 0)",
            (key, json.dumps(reply(float("nan"), exports=["odd"]))),
        )
    raw.close()
    with tree.connect() as conn:
        record = tree.tree(conn)
        assert found(conn, record, "odd") == []
        assert found(conn, record, "fine") == ["a.py"]
        # It is described all the same, as the cache holds it.
        assert [s.path for s in store.described(conn, record)] == ["a.py", "b.py"]


def test_reply_fields_of_another_shape_are_indexed_as_they_are(tmp_path):
    tree = indexed(
        tmp_path,
        {"a.py": {"summary": "Odd.", "exports": "single_name", "dependencies": None, "tags": 7}},
    )
    with tree.connect() as conn:
        assert found(conn, tree.tree(conn), "single_name") == ["a.py"]


def test_the_index_is_caught_up_by_the_next_reader_and_once(tmp_path):
    tree = indexed(tmp_path, {"a.py": reply("First.")}, undescribed=["b.py"])
    tree.connect().close()
    describe(tree.cache, tree.root, {"b.py": reply("Second.")})
    raw = sqlite3.connect(tree.cache)
    assert schema.pending(raw)
    with tree.connect() as conn:  # opening a reader catches up
        assert not schema.pending(raw)
        assert [hit.path for hit in search.search(conn, tree.tree(conn), "second")] == ["b.py"]
    raw.close()


def test_a_pause_in_the_commits_catches_the_index_up_on_a_thread_of_its_own(tmp_path, monkeypatch):
    monkeypatch.setattr(cache_module, "CATCH_UP_QUIET", 0.01)
    tree = indexed(tmp_path, {"a.py": reply("First.")}, undescribed=["b.py", "c.py"])
    tree.connect().close()
    files = {f.path: f for f in scan(tree.root)}
    raw = sqlite3.connect(tree.cache)
    with SummaryCache.open(tree.cache, warn=pytest.fail) as cache:
        for path, words in (("b.py", "Second."), ("c.py", "Third.")):
            cache.put_many([(files[path], FileSummary(path=path, **reply(words)))])
            deadline = time.monotonic() + HANG_BOUND
            while schema.pending(raw):  # no reader, and the run has not ended
                assert time.monotonic() < deadline
                time.sleep(0.005)
    assert not [t for t in threading.enumerate() if t.name == "orvantel-index"]
    hits = raw.execute("SELECT path FROM file_text WHERE file_text MATCH 'second OR third'")
    assert sorted(hits.fetchall()) == [("b.py",), ("c.py",)]
    raw.close()


def test_a_commit_interrupts_the_catching_up_rather_than_wait_for_it(tmp_path, monkeypatch):
    monkeypatch.setattr(cache_module, "CATCH_UP_QUIET", 0.01)
    tree = indexed(tmp_path, {"a.py": reply("First.")}, undescribed=["b.py", "c.py"])
    tree.connect().close()
    files = {f.path: f for f in scan(tree.root)}
    # A catching up that would never end on its own, holding the lock.
    endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n"
    monkeypatch.setattr(schema, "CATCH_UP", (endless, *schema.CATCH_UP))
    with SummaryCache.open(tree.cache, warn=pytest.fail) as cache:
        cache.put_many([(files["b.py"], FileSummary(path="b.py", **reply("Second.")))])
        time.sleep(0.1)  # the catching up has begun
        started = time.monotonic()
        cache.put_many([(files["c.py"], FileSummary(path="c.py", **reply("Third.")))])
        assert time.monotonic() - started < HANG_BOUND / 10
    monkeypatch.undo()
    with tree.connect() as conn:  # nothing was lost: the reader catches up
        assert found(conn, tree.tree(conn), "second OR third") == ["b.py", "c.py"]


def test_commits_into_a_file_of_the_format_before_are_noted_as_they_are_now(tmp_path):
    # That format noted each summary's files by a trigger; a reader brings
    # the file to this one as a run would.
    tree = indexed(tmp_path, {"a.py": reply("First.")}, undescribed=["b.py"])
    tree.connect().close()
    raw = sqlite3.connect(tree.cache)
    with raw:
        raw.execute("DROP TABLE file_text_pending_keys")
        raw.execute(
            "CREATE TRIGGER summary_added AFTER INSERT ON summaries BEGIN INSERT OR IGNORE"
            " INTO file_text_pending (id) SELECT id FROM tree_files WHERE key = new.key; END"
        )
        raw.execute("PRAGMA user_version = 6")
    with tree.connect() as conn:
        assert found(conn, tree.tree(conn), "first") == ["a.py"]
    assert raw.execute("PRAGMA user_version").fetchone() == (cache_module.SCHEMA_VERSION,)
    assert (
        raw.execute(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name = 'summary_added'"
        ).fetchall()
        == []
    )
    raw.close()
    describe(tree.cache, tree.root, {"b.py": reply("Second.")})
    with tree.connect() as conn:
        assert found(conn, tree.tree(conn), "second") == ["b.py"]


# --- reading -----------------------------------------------------------------------------


def test_a_folder_inside_a_recorded_tree_reads_its_part_of_it(tmp_path):
    tree = indexed(
        tmp_path,
        {"src/app/a.py": reply("Inside."), "src/b.py": reply("Inside too."), "c.py": reply("Out.")},
    )
    with tree.connect() as conn:
        part = store.find_tree(conn, tree.root / "src")
        assert (part.root, part.prefix) == (str(tree.root), "src/")
        assert [s.path for s in store.described(conn, part)] == ["app/a.py", "b.py"]
        assert [hit.path for hit in search.search(conn, part, "inside")] == ["app/a.py", "b.py"]
        assert store.describe(conn, part, "b.py").summary == "Inside too."
        assert store.find_tree(conn, tmp_path) is None


def test_a_reader_neither_creates_a_cache_nor_finds_a_tree_in_one_without_an_index(tmp_path):
    missing = tmp_path / "none.sqlite3"
    with pytest.raises(store.IndexUnavailable):
        store.open_index(missing)
    assert not missing.exists()
    with SummaryCache.open(tmp_path / "plain.sqlite3", warn=pytest.fail):
        pass
    with store.open_index(tmp_path / "plain.sqlite3") as conn:
        assert store.find_tree(conn, tmp_path) is None


def test_the_cache_still_opens_a_file_with_the_index_in_it(tmp_path):
    tree = indexed(tmp_path, {"a.py": reply("Here.")})
    store.ensure_schema(sqlite3.connect(tree.cache))  # safe to repeat
    with SummaryCache.open(tree.cache, warn=pytest.fail) as cache:
        assert list(cache.get_many(scan(tree.root)).values())[0].summary == "Here."


def test_status_finds_changed_and_gone_files_by_size_and_time(tmp_path):
    tree = indexed(
        tmp_path, {"same.py": reply("."), "grown.py": reply("."), "touched.py": reply(".")}
    )
    (tree.root / "grown.py").write_text("# much longer than before\n")
    os.utime(tree.root / "touched.py", (1, 1))
    (tree.root / "gone.py").write_text("")  # added since: not seen without a walk
    with tree.connect() as conn:
        assert store.status(conn, tree.tree(conn)).changed == ["grown.py", "touched.py"]
    (tree.root / "same.py").unlink()
    with tree.connect() as conn:
        assert store.status(conn, tree.tree(conn)).changed == ["grown.py", "same.py", "touched.py"]


def test_refresh_walks_again_as_recorded_and_describes_from_the_cache_only(tmp_path):
    write_tree(tmp_path / "tree", ["a.py", "notes.txt"])
    conn = store.open_index(tmp_path / "cache.sqlite3", write=True)
    walk = store.Walk(exclude=("*.txt",))
    store.refresh_tree(conn, tmp_path / "tree", walk)
    describe(tmp_path / "cache.sqlite3", tmp_path / "tree", {"a.py": reply("Kept.")})
    (tmp_path / "tree" / "b.py").write_text("# new\n")
    record = store.find_tree(conn, tmp_path / "tree")
    refreshed = store.refresh_tree(conn, record.root, record.walk)
    record = store.find_tree(conn, tmp_path / "tree")
    assert refreshed.files == 2 and record.walk == walk
    assert store.paths(conn, record) == ["a.py", "b.py"]
    assert [s.path for s in store.described(conn, record)] == ["a.py"]
    conn.close()


@pytest.mark.parametrize(
    "path, relative",
    [
        ("a/b.py", "a/b.py"),
        ("./a//b.py", "a/b.py"),
        ("", ""),
        (".", ""),
        ("a/..", ""),
        ("..", None),
        ("../tree2/a.py", None),
        ("a/../../x", None),
        ("/etc/passwd", None),
        ("{root}/a/b.py", "a/b.py"),
        ("{root}/../x", None),
    ],
)
def test_a_path_that_leaves_the_tree_is_refused(tmp_path, path, relative):
    tree = indexed(tmp_path, {"a/b.py": reply(".")})
    with tree.connect() as conn:
        record = tree.tree(conn)
        assert store.relative_path(record, path.format(root=tree.root)) == relative


def test_summary_of_reads_any_reply_text():
    record = store.summary_of("a.py", "not json", 3, 1.5, ".py")
    assert record == FileSummary("a.py", "", [], [], [], 1.5, 3, ".py")
