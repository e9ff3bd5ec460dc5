"""The cache of summaries: its key, what it keeps and gives back, and how a
cache that cannot be used turns itself off with one warning."""

import io
import json
import sqlite3
import subprocess
import sys
import threading

import pytest

import orvantel.cache as cache_module
import orvantel.summarizer as summarizer
from orvantel import storage
from orvantel.cache import SummaryCache, cache_key, cache_keys, default_cache_path
from orvantel.index import schema as index_schema
from orvantel.likely import Learned, Reply
from orvantel.output import JsonLines
from orvantel.storage import CachedSummaries, FileSummary, is_fallback

from support.files import scanned


def described(
    file, summary="Starts the app.", exports=("main",), dependencies=("os",), tags=("cli",)
):
    return FileSummary(
        path=file.path,
        summary=summary,
        exports=list(exports),
        dependencies=list(dependencies),
        tags=list(tags),
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


class Warnings(list):
    def __call__(self, message):
        self.append(message)


@pytest.fixture
def warn():
    return Warnings()


@pytest.fixture
def cache(tmp_path, warn):
    with SummaryCache.open(tmp_path / "cache.sqlite3", warn=warn) as opened:
        yield opened
    assert warn == []


# --- the key -------------------------------------------------------------------

BASE = scanned(path="src/app.py", extension=".py", content="x" * 3000)


@pytest.mark.parametrize(
    "changed, same",
    [
        (scanned(path="src/app2.py", content=BASE.content), False),
        (scanned(extension=".pyi", content=BASE.content), False),
        (scanned(content="y" + BASE.content[1:]), False),
        # what the prompt does not show
        (scanned(content=BASE.content + "more"), True),
        (scanned(content=BASE.content, lastModified=99.0, size=1), True),
        # the prompt shows the extension without its dots
        (scanned(extension="py", content=BASE.content), True),
        (scanned(extension="..py", content=BASE.content), True),
    ],
)
def test_the_key_follows_what_the_prompt_shows(changed, same):
    key = cache_key(BASE)
    assert len(key) == 64 and set(key) <= set("0123456789abcdef")
    assert (cache_key(changed) == key) is same


def test_the_key_frames_each_part():
    # The same characters split differently between the parts.
    assert cache_key(scanned(path="a.p", extension=".y", content="")) != cache_key(
        scanned(path="a.", extension=".py", content="")
    )
    assert cache_key(scanned(path="a", extension=".b", content="c")) != cache_key(
        scanned(path="a", extension=".", content="bc")
    )


@pytest.mark.parametrize("name", ["MODEL", "PROMPT_FORMAT"])
def test_the_key_changes_with_the_model_and_the_prompt_format(monkeypatch, name):
    before = cache_key(BASE)
    monkeypatch.setattr(cache_module, name, getattr(cache_module, name) + "-next")
    assert cache_key(BASE) != before


def test_a_file_name_that_is_not_utf8_still_has_a_key():
    # os.fsdecode gives surrogate escapes for such a name
    assert cache_key(scanned(path="src/caf\udce9.py")) != cache_key(
        scanned(path="src/caf\udce8.py")
    )


@pytest.mark.parametrize(
    "file, key",
    [
        (BASE, "9f3004f8fe0a12fa10460d27e79e0735b286c04875134b2bddae3031874aa096"),
        # 3000 characters of content, more bytes; a name with a surrogate escape; the dots stripped
        (
            scanned(path="src/caf\udce9.py", extension="..py", content="\u00e9\n" * 2000),
            "aebebcebbae5fd81e5edf9e0ad87d68365588f7fc4fe36cbc68adcf9a1bf91a5",
        ),
        (
            scanned(path="README", extension="", content=""),
            "82cbbcae10a42ce1bf488be4bebd832fb28897359128b727d7ae58e44554836d",
        ),
    ],
)
def test_the_key_stays_the_one_existing_caches_hold(file, key):
    assert cache_key(file) == key
    assert cache_keys([file, BASE, file]) == [key, cache_key(BASE), key]


# --- fallbacks -----------------------------------------------------------------


@pytest.mark.parametrize("extension", [".py", "", ".tar.gz", "..rc"])
def test_the_modules_own_fallback_is_recognised(extension, fake_anthropic):
    # The stand-in client has no reply scripted, so the module returns its
    # fallback.
    file = scanned(path="lib/x" + extension, extension=extension)
    assert is_fallback(file, summarizer.summarize_file(file, "key"))


@pytest.mark.parametrize(
    "change",
    [
        {"summary": "A real summary."},
        {"exports": ["main"]},
        {"dependencies": ["os"]},
        {"tags": ["python"]},
        {"tags": []},
    ],
)
def test_a_reply_is_not_a_fallback(change):
    file = scanned()
    fields = {
        "summary": ".py file at src/app.py",
        "exports": [],
        "dependencies": [],
        "tags": ["py"],
        **change,
    }
    assert not is_fallback(
        file, FileSummary(path=file.path, lastModified=5.0, size=10, extension=".py", **fields)
    )


# --- keeping and giving back ---------------------------------------------------


def test_summaries_come_back_for_the_file_as_it_is_now(tmp_path, warn):
    file = scanned()
    odd = scanned(path="src/odd.py")
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        # values the reply gave in another shape are kept as the module returned them
        cache.put_many(
            [
                (file, described(file)),
                (
                    odd,
                    FileSummary(
                        path=odd.path,
                        summary=None,
                        exports="main",
                        dependencies={"a": 1},
                        tags=[None],
                        lastModified=5.0,
                        size=10,
                        extension=".py",
                    ),
                ),
            ]
        )

    touched = scanned(lastModified=77.0, size=12)  # same text, new time and size
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        found = cache.get_many([touched, odd, scanned(path="src/new.py")])
    assert found == {
        cache_key(touched): FileSummary(
            path="src/app.py",
            summary="Starts the app.",
            exports=["main"],
            dependencies=["os"],
            tags=["cli"],
            lastModified=77.0,
            size=12,
            extension=".py",
        ),
        cache_key(odd): FileSummary(
            path="src/odd.py",
            summary=None,
            exports="main",
            dependencies={"a": 1},
            tags=[None],
            lastModified=5.0,
            size=10,
            extension=".py",
        ),
    }
    assert warn == []


def test_fallbacks_and_unstorable_records_are_left_out(cache):
    files = [scanned(path=f"m{n}.py") for n in range(3)]
    fallback = FileSummary(
        path="m0.py",
        summary=".py file at m0.py",
        exports=[],
        dependencies=[],
        tags=["py"],
        lastModified=5.0,
        size=10,
        extension=".py",
    )
    cache.put_many(
        [
            (files[0], fallback),
            (files[1], described(files[1], exports=[object()])),
            (files[2], described(files[2])),
        ]
    )
    assert list(cache.get_many(files)) == [cache_key(files[2])]


def test_an_edited_file_is_a_miss_and_a_new_summary_replaces_the_old(cache):
    file = scanned(content="A = 1\n")
    cache.put_many([(file, described(file, summary="first"))])
    edited = scanned(content="A = 2\n")
    assert cache.get_many([edited]) == {}
    cache.put_many([(file, described(file, summary="second"))])
    assert cache.get_many([file])[cache_key(file)].summary == "second"


def test_a_large_lookup_finds_every_file_and_takes_any_text_as_a_value(cache):
    # more keys than one query takes; paths that would break a query built as text
    files = [scanned(path=f"src/{n}'; DROP TABLE summaries; --\"é.py") for n in range(1234)]
    cache.put_many([(file, described(file, summary=f"file {n}")) for n, file in enumerate(files)])
    found = cache.get_many(files)
    assert len(found) == len(files)
    assert [found[cache_key(file)].summary for file in files] == [
        f"file {n}" for n in range(len(files))
    ]


@pytest.mark.parametrize(
    "file, fields",
    [
        (scanned(), {}),
        (
            scanned(path='caf\u00e9/"q"\\b\t\U0001f600.md', extension=".md"),
            {
                "summary": "\u00dcn\u00efc\u00f6d\u00e9 \u2028 \x00 \ud800",
                "exports": ['}, {"path": '],
                "tags": ["\n"],
            },
        ),
        (
            scanned(path="src/caf\udce9.py"),
            {
                "summary": None,
                "exports": "main",
                "dependencies": {"a": [1.5, -0.0, 1e300]},
                "tags": [None, True, 12345678901234567890],
            },
        ),
        (
            scanned(lastModified=1798100645.4429095, size=0),
            {"exports": [[["deep"]]], "tags": [0.1, 2.5e-10]},
        ),
        # times that repr() does not write as JSON does
        (scanned(lastModified=7), {}),
        (scanned(lastModified=float("nan")), {}),
    ],
    ids=["plain", "texts", "shapes", "numbers", "int-time", "nan-time"],
)
def test_cached_summaries_are_written_as_the_lines_of_the_summaries_themselves(cache, file, fields):
    summary = described(file, **fields)
    cache.put_many([(file, summary)])
    found = cache.lookup([scanned(path="src/new.py"), file])
    assert [s.path for s in found] == [file.path]
    written, encoded = io.StringIO(), io.StringIO()
    JsonLines(written).write(found)
    JsonLines(encoded).write([summary])
    assert written.getvalue() == encoded.getvalue()


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_a_record_holding_what_json_cannot_write_is_left_out(cache, value):
    file = scanned()
    cache.put_many([(file, described(file, tags=["py", value]))])
    assert len(cache.lookup([file])) == 0


def test_a_lookup_keeps_the_order_of_the_files(cache):
    files = [scanned(path=f"m{n}.py") for n in range(6)]
    cache.put_many([(file, described(file, summary=file.path)) for file in reversed(files[::2])])
    found = cache.lookup(files)
    assert len(found) == 3
    assert (
        [s.summary for s in found]
        == [found[n].summary for n in range(3)]
        == ["m0.py", "m2.py", "m4.py"]
    )


def test_threads_write_through_their_own_connections(cache):
    barrier = threading.Barrier(8)
    errors = []

    def worker(n):
        try:
            files = [scanned(path=f"t{n}/f{m}.py") for m in range(60)]
            barrier.wait()
            for start in range(0, len(files), 6):
                cache.put_many([(file, described(file)) for file in files[start : start + 6]])
            assert len(cache.get_many(files)) == len(files)
        except BaseException as exc:  # reported below, on the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    every = [scanned(path=f"t{n}/f{m}.py") for n in range(8) for m in range(60)]
    assert len(cache.get_many(every)) == len(every)


def test_the_file_is_a_wal_database_with_its_schema_version(tmp_path, warn):
    path = tmp_path / "deep" / "er" / "c.sqlite3"  # missing folders are made
    SummaryCache.open(path, warn=warn).close()
    conn = sqlite3.connect(path)
    try:
        assert conn.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert conn.execute("PRAGMA user_version").fetchone() == (cache_module.SCHEMA_VERSION,)
        assert [row[1] for row in conn.execute("PRAGMA table_info(batches)")] == [
            "batch_id",
            "created",
            "state",
        ]
    finally:
        conn.close()


def test_clear_forgets_the_summaries_and_keeps_the_batches(cache):
    file = scanned()
    cache.put_many([(file, described(file))])
    cache.record_batch("msgbatch_1")
    cache.clear()
    assert cache.get_many([file]) == {}
    assert cache.pending_batches() == ["msgbatch_1"]


def test_batches_are_recorded_once_and_finished(tmp_path, warn, monkeypatch):
    clock = iter([10.0, 11.0, 12.0, 13.0])
    monkeypatch.setattr(cache_module.time, "time", lambda: next(clock))
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        for batch_id in ("msgbatch_b", "msgbatch_a", "msgbatch_b", "msgbatch_c"):
            cache.record_batch(batch_id)
        cache.finish_batch("msgbatch_a")
        cache.finish_batch("msgbatch_unknown")
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        assert cache.pending_batches() == ["msgbatch_b", "msgbatch_c"]  # oldest first, across runs
    assert warn == []


def test_a_batchs_keys_are_pending_until_it_is_finished(tmp_path, warn):
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        assert cache.record_batch("msgbatch_a", ["k1", "k2"])
        assert cache.record_batch("msgbatch_b", ["k3"])
    with SummaryCache.open(tmp_path / "c.sqlite3", warn=warn) as cache:
        assert cache.pending_keys() == {"k1", "k2", "k3"}
        cache.finish_batch("msgbatch_a")
        assert cache.pending_keys() == {"k3"}
        assert cache.pending_batches() == ["msgbatch_b"]
    assert warn == []


def test_summaries_stored_under_their_keys_are_found_by_file(cache):
    files = [scanned(path=f"m{n}.py") for n in range(2)]
    cache.put_keyed([(cache_key(files[0]), described(FileSummary(path="", summary="")))])
    [found] = cache.get_many(files).values()
    assert found == described(files[0])  # rebuilt for the file as it is now


# The first format had no batch requests; the second no index of trees; the
# third kept no usage of replies; the fourth no replies as they arrived; the
# fifth no nanosecond times of a tree's files.
_INDEXED = 3 + len(index_schema.SCHEMA)
_USAGE = _INDEXED + len(cache_module.USAGE_SCHEMA)


@pytest.mark.parametrize(
    "version, tables",
    [
        (1, 2),
        (2, 3),
        (3, _INDEXED),
        (4, _USAGE),
        (5, _USAGE + len(cache_module.KEPT_SCHEMA)),
    ],
)
def test_an_older_cache_gains_what_the_later_formats_added(tmp_path, warn, version, tables):
    path = tmp_path / "c.sqlite3"
    conn = sqlite3.connect(path)
    with conn:
        for statement in cache_module.SCHEMA[:tables]:
            conn.execute(statement)
        conn.execute(
            'INSERT INTO summaries VALUES (\'k\', \'{"summary": "s", "exports": [], '
            '"dependencies": [], "tags": []}\', 1.0)'
        )
        conn.execute("INSERT INTO batches VALUES ('msgbatch_old', 1.0, 'pending')")
        conn.execute(f"PRAGMA user_version = {version}")
    conn.close()
    with SummaryCache.open(path, warn=warn) as cache:
        assert cache.pending_batches() == ["msgbatch_old"]
        assert cache.pending_keys() == set()
        assert cache.record_batch("msgbatch_new", ["k2"])
        cache.record_usage([Reply("m", 400, 100, 20)])
        assert cache.learned("m") == Learned(1, 400, 100, 20)
    conn = sqlite3.connect(path)
    assert conn.execute("PRAGMA user_version").fetchone() == (cache_module.SCHEMA_VERSION,)
    assert conn.execute("SELECT count(*) FROM summaries").fetchone() == (1,)
    assert index_schema.has_index(conn)
    conn.close()
    assert warn == []


def test_the_usage_of_replies_is_summed_per_model_and_kept_across_opens(tmp_path, warn):
    path = tmp_path / "c.sqlite3"
    with SummaryCache.open(path, warn=warn) as cache:
        assert cache.learned("a") == Learned()
        cache.record_usage([Reply("a", 400, 100, 20), Reply("b", 90, 30, 7)])
        cache.record_usage([])
    with SummaryCache.open(path, warn=warn) as cache:
        cache.record_usage([Reply("a", 200, 50, 40)])
        assert cache.learned("a") == Learned(2, 600, 150, 60)
        assert cache.learned("b") == Learned(1, 90, 30, 7)
    cache.record_usage([Reply("a", 1, 1, 1)])  # closed: dropped, not raised
    assert cache.learned("a") == Learned()
    assert warn == []


def test_loading_the_module_leaves_sqlite_out():
    # The module imports its records from orvantel.storage when it loads;
    # the cache's SQLite is for the command to pay for.
    probe = (
        "import sys, orvantel.summarizer; "
        "print(sorted(m for m in ('sqlite3', 'orvantel.cache') if m in sys.modules))"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout.strip()) == (0, "[]"), result.stderr


def test_the_default_place_is_the_users_cache_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(
        cache_module.platformdirs,
        "user_cache_dir",
        lambda name: str(tmp_path / name) if name == "orvantel" else None,
    )
    assert default_cache_path() == tmp_path / "orvantel" / "summaries.sqlite3"


# --- a cache that cannot be used -----------------------------------------------


def garbage(tmp_path):
    path = tmp_path / "c.sqlite3"
    path.write_bytes(bytes(range(256)) * 64)
    return path, "file is not a database"


def directory(tmp_path):
    path = tmp_path / "c.sqlite3"
    path.mkdir()
    return path, "unable to open database file"


def under_a_file(tmp_path):
    (tmp_path / "plain").write_text("not a folder")
    return tmp_path / "plain" / "c.sqlite3", "cannot make the folder"


def newer(tmp_path):
    path = tmp_path / "c.sqlite3"
    SummaryCache.open(path, warn=pytest.fail).close()
    conn = sqlite3.connect(path)
    conn.execute(f"PRAGMA user_version = {cache_module.SCHEMA_VERSION + 1}")
    conn.close()
    return path, "written by a newer orvantel"


def foreign(tmp_path):
    path = tmp_path / "c.sqlite3"
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("CREATE TABLE notes (body TEXT)")
        conn.execute("INSERT INTO notes VALUES ('mine')")
    conn.close()
    return path, "not an orvantel cache"


@pytest.mark.parametrize("make", [garbage, directory, under_a_file, newer, foreign])
def test_an_unusable_file_gives_one_warning_and_no_cache(tmp_path, warn, make):
    path, reason = make(tmp_path)
    before = path.read_bytes() if path.is_file() else None
    assert SummaryCache.open(path, warn=warn) is None
    [message] = warn
    assert reason in message and str(path) in message and "\n" not in message
    if before is not None:
        assert path.read_bytes() == before  # someone else's file is left as it was


@pytest.fixture
def short_busy_timeout(monkeypatch):
    monkeypatch.setattr(cache_module, "BUSY_TIMEOUT", 0.05)


def test_a_locked_file_gives_one_warning_and_no_cache(tmp_path, warn, short_busy_timeout):
    path = tmp_path / "c.sqlite3"
    SummaryCache.open(path, warn=pytest.fail).close()
    holder = sqlite3.connect(path, isolation_level=None)
    try:
        holder.execute("PRAGMA locking_mode = EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        assert SummaryCache.open(path, warn=warn) is None
    finally:
        holder.close()
    [message] = warn
    assert "database is locked" in message and str(path) in message


def test_a_write_failing_mid_run_warns_once_and_turns_writing_off(
    tmp_path, warn, short_busy_timeout
):
    path = tmp_path / "c.sqlite3"
    files = [scanned(path=f"m{n}.py") for n in range(3)]
    with SummaryCache.open(path, warn=warn) as cache:
        cache.put_many([(files[0], described(files[0]))])
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # another writer that does not let go
        try:
            cache.put_many([(files[1], described(files[1]))])
        finally:
            holder.close()
        [message] = warn
        assert "database is locked" in message and "not cached" in message
        # nothing written from now on, nothing more said; what it holds is found
        cache.put_many([(files[2], described(files[2]))])
        assert not cache.record_batch("msgbatch_1", ["k"])
        assert list(cache.get_many(files)) == [cache_key(files[0])]
        assert cache.pending_batches() == [] and cache.pending_keys() == set()
        assert len(warn) == 1
    with SummaryCache.open(path, warn=warn) as cache:
        assert list(cache.get_many(files)) == [cache_key(files[0])]
        assert cache.pending_batches() == []


def test_a_reply_gone_since_the_lookup_is_written_as_the_fallback(cache):
    files = [scanned(path=f"m{n}.py") for n in range(3)]
    cache.put_many([(file, described(file)) for file in files])
    found = cache.lookup(files)
    cache.clear()  # another run, between the plan and the writing
    written = io.StringIO()
    JsonLines(written).write(found)
    assert [json.loads(line)["summary"] for line in written.getvalue().splitlines()] == [
        f".py file at m{n}.py" for n in range(3)
    ]
    assert found.lost == ["m0.py", "m1.py", "m2.py"]


def test_lookups_and_fetches_over_many_queries_keep_the_order_of_the_files(cache, monkeypatch):
    # The keys go to the cache in sorted order, a few a query, and the
    # replies come back a fetch at a time: neither order leaks into the
    # summaries, and a reply gone before its fetch is its file's fallback.
    monkeypatch.setattr(cache_module, "LOOKUP_BATCH", 2)
    monkeypatch.setattr(storage, "FETCHED", 3)
    monkeypatch.setattr(storage, "PIECE", 2)
    files = [scanned(path=f"m{n}.py", content=f"x = {n}\n") for n in range(9)]
    assert cache_keys(files) != sorted(cache_keys(files))
    kept = [file for n, file in enumerate(files) if n != 4]
    cache.put_many([(file, described(file, summary=file.path)) for file in kept])
    found = cache.lookup(files)
    assert [file.path for file in found.files] == [file.path for file in kept]
    written = []
    for piece in found.pieces():
        written += [(file.path, reply is not None) for file, reply in piece]
        if len(written) == 6:  # two fetches handed on, the third to come
            cache.clear()
    assert written == [(file.path, n < 6) for n, file in enumerate(kept)]
    assert found.lost == [file.path for file in kept[6:]]


def test_a_fetch_is_let_go_before_the_next_is_made(monkeypatch):
    # Replies that count themselves alive: when a fetch is asked for, no
    # more of the one before may live than the piece its reader still holds.
    monkeypatch.setattr(storage, "FETCHED", 6)
    monkeypatch.setattr(storage, "PIECE", 2)
    alive = [0]

    class Reply(str):
        def __new__(cls, text: str) -> "Reply":
            alive[0] += 1
            return super().__new__(cls, text)

        def __del__(self) -> None:
            alive[0] -= 1

    seen: list[int] = []

    def fetch(files):
        seen.append(alive[0])
        return [Reply(json.dumps({"summary": f.path})) for f in files]

    files = [scanned(path=f"m{n}.py") for n in range(18)]
    paths = [file.path for piece in CachedSummaries(files, fetch).pieces() for file, _ in piece]
    assert paths == [file.path for file in files]
    assert seen == [0, 2, 2]
