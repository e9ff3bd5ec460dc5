"""`orvantel search`: what ranks first, the query's syntax and filters, and
the command's output and errors as a user sees them."""

import json
import re
import sqlite3

import pytest

from orvantel.index import search, store

from support.index import indexed, orvantel, reply

TREE = {
    "src/parser.py": reply(
        "Reads tokens from the input stream.", exports=["parse_config"], tags=["config"]
    ),
    "src/cache.py": reply(
        "Keeps parsed results between runs.", exports=["ResultCache"], tags=["Storage"]
    ),
    "src/scheduler.py": reply("Runs jobs in order.", exports=["Queue"], tags=["jobs"]),
    "docs/notes.md": reply(
        "Notes that mention the config and the scheduler once, among many other words.",
        tags=["docs"],
    ),
    "web/helpers.js": reply(
        "Small functions for the browser.", exports=["debounce"], tags=["javascript", "ui"]
    ),
}


@pytest.fixture
def tree(tmp_path):
    return indexed(tmp_path, TREE)


@pytest.fixture
def conn(tree):
    conn = tree.connect()
    yield conn
    conn.close()


def paths(conn, tree, query, **options):
    return [hit.path for hit in search.search(conn, tree.tree(conn), query, **options)]


@pytest.mark.parametrize(
    "query, first",
    [
        ("tokens", "src/parser.py"),  # the summary
        ("debounce", "web/helpers.js"),  # an export
        ("storage", "src/cache.py"),  # a tag, whatever its case
        ("helpers", "web/helpers.js"),  # the path
        # the same word in an export or a path outranks it in a summary
        ("config", "src/parser.py"),
        ("scheduler", "src/scheduler.py"),
        ('"between runs"', "src/cache.py"),
        ("exports:queue", "src/scheduler.py"),
        ("input stream", "src/parser.py"),
    ],
)
def test_the_file_that_holds_the_words_ranks_first(conn, tree, query, first):
    assert paths(conn, tree, query)[0] == first


def test_prefix_phrase_and_boolean_queries(conn, tree):
    assert set(paths(conn, tree, "pars*")) == {"src/parser.py", "src/cache.py"}
    assert paths(conn, tree, '"runs between"') == []  # a phrase keeps its order
    assert paths(conn, tree, "config NOT tokens") == ["docs/notes.md"]
    assert set(paths(conn, tree, "debounce OR queue")) == {"web/helpers.js", "src/scheduler.py"}
    # every word must occur: stemming finds "parsed" for "parses"
    assert paths(conn, tree, "parses results") == ["src/cache.py"]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"extensions": ["md"]}, ["docs/notes.md"]),
        ({"extensions": [".PY"]}, ["src/parser.py", "src/scheduler.py"]),
        ({"extensions": ["js", "md"]}, ["docs/notes.md"]),
        ({"tags": ["CONFIG"]}, ["src/parser.py"]),
        ({"tags": ["docs", "config"]}, []),  # every tag given
        ({"tags": ["conf"]}, []),  # a whole tag, not part of one
    ],
)
def test_filters_by_extension_and_tag(conn, tree, options, expected):
    assert sorted(paths(conn, tree, "config OR scheduler", **options)) == expected


@pytest.mark.parametrize("limit", [1, 2, 10])
@pytest.mark.parametrize(
    "query, options",
    [
        ("config OR scheduler OR tokens OR runs", {}),
        ("config OR scheduler", {"extensions": ["py"]}),
        ("config OR scheduler OR debounce", {"tags": ["Config"]}),
        ("pars*", {}),
    ],
)
def test_the_best_matches_first_give_what_ranking_every_match_gives(
    conn, tree, monkeypatch, query, options, limit
):
    found = search.search(conn, tree.tree(conn), query, limit=limit, **options)
    # Fewer of the best read than the tree has matches: they settle it or
    # the other way answers.
    monkeypatch.setattr(search, "_FIRST", 1)
    assert search.search(conn, tree.tree(conn), query, limit=limit, **options) == found
    monkeypatch.setattr(search, "_best", lambda *args: None)
    assert search.search(conn, tree.tree(conn), query, limit=limit, **options) == found
    assert found


def test_limit_and_scores(conn, tree):
    hits = search.search(conn, tree.tree(conn), "config OR scheduler OR tokens", limit=2)
    assert [hit.rank for hit in hits] == [1, 2]
    assert hits[0].score >= hits[1].score > 0


def test_matched_words_are_marked_as_written(conn, tree):
    (hit,) = search.search(conn, tree.tree(conn), "pars* results")[:1]
    marked = [hit.text[start:end] for start, end in hit.marks]
    assert marked == ["parsed", "results"]
    (helpers,) = search.search(conn, tree.tree(conn), "helpers")
    assert [helpers.path[a:b] for a, b in helpers.path_marks] == ["helpers"]


@pytest.mark.parametrize(
    "query", ["foo)", '"unterminated', "AND", "nosuch:word", "*", "   ", "foo-bar"]
)
def test_a_query_fts5_cannot_run_is_a_query_error(conn, tree, query):
    with pytest.raises(search.QueryError):
        search.search(conn, tree.tree(conn), query)


class Recording(sqlite3.Connection):
    """Keeps every statement and its parameters."""

    def execute(self, sql, parameters=(), /):
        self.statements.append((sql, tuple(parameters)))
        return super().execute(sql, parameters)


@pytest.mark.parametrize(
    "query",
    ['config OR "stream\'s end"', "x'); DROP TABLE summaries; --", 'a" OR 1=1 --'],
)
def test_the_query_is_always_a_parameter(tree, query):
    conn = sqlite3.connect(tree.cache, factory=Recording)
    conn.statements = []
    record = store.find_tree(conn, tree.root)
    try:
        search.search(conn, record, query, tags=[query], extensions=[query])
    except search.QueryError:
        pass
    assert conn.statements
    for sql, _ in conn.statements:
        assert query not in sql
    assert any(query in parameters for _, parameters in conn.statements)
    assert conn.execute("SELECT count(*) FROM summaries").fetchone() == (len(TREE),)
    conn.close()


# --- the command ------------------------------------------------------------------------


def test_json_lines_and_nothing_else_on_standard_output(tmp_path, tree):
    done = orvantel(tmp_path, "search", "config", str(tree.root), "--cache", str(tree.cache))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [set(line) for line in lines] == [{"path", "score", "summary", "exports"}] * 2
    assert lines[0] == {
        "path": "src/parser.py",
        "score": lines[0]["score"],
        "summary": "Reads tokens from the input stream.",
        "exports": ["parse_config"],
    }


def test_the_table_highlights_the_matched_words(tmp_path, tree):
    done = orvantel(
        tmp_path,
        "search",
        "tokens",
        str(tree.root),
        "--cache",
        str(tree.cache),
        "--format",
        "table",
        FORCE_COLOR="1",
    )
    assert done.returncode == 0, done.stderr
    assert "src/parser.py" in done.stdout
    assert re.search(r"\x1b\[[0-9;]*m(tokens)\x1b\[0m", done.stdout)


def test_dir_defaults_to_the_current_folder_and_a_subfolder_searches_its_part(tmp_path, tree):
    done = orvantel(
        tmp_path, "search", "config OR debounce", "--cache", str(tree.cache), cwd=tree.root / "src"
    )
    assert [json.loads(line)["path"] for line in done.stdout.splitlines()] == ["parser.py"]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["nothing_like_it", "{root}"], 1, "nothing in"),
        (["foo)", "{root}"], 2, "cannot search for 'foo)'"),
        (["config", "{tmp}"], 2, "no index for"),  # a folder no walk recorded
        (["config", "{root}", "--cache", "{tmp}/none.sqlite3"], 2, "no index for"),
        (["config", "{tmp}/nowhere"], 2, "no such directory"),
    ],
)
def test_errors_are_one_line_and_an_exit_code(tmp_path, tree, args, code, message):
    args = [arg.format(tmp=tmp_path, root=tree.root) for arg in args]
    if "--cache" not in args:
        args += ["--cache", str(tree.cache)]
    done = orvantel(tmp_path, "search", *args)
    assert (done.returncode, done.stdout) == (code, "")
    assert message in done.stderr and done.stderr.startswith("orvantel: ")
    assert len(done.stderr.splitlines()) == 1, done.stderr


def test_the_command_says_what_changed_since_and_refresh_walks_again(tmp_path, tree):
    (tree.root / "src" / "cache.py").write_text("# changed\n")
    (tree.root / "src" / "new.py").write_text("# new\n")
    common = ["search", "results OR jobs", str(tree.root), "--cache", str(tree.cache)]
    done = orvantel(tmp_path, *common)
    assert "1 of those shown changed since they were described" in done.stderr
    found = {json.loads(line)["path"] for line in done.stdout.splitlines()}
    assert found == {"src/cache.py", "src/scheduler.py"}
    done = orvantel(tmp_path, *common, "--refresh")
    assert "walked" in done.stderr and "6 files recorded" in done.stderr
    assert "2 of 6 files not described yet" in done.stderr
    # Changed, it is no longer described, so not found.
    assert [json.loads(line)["path"] for line in done.stdout.splitlines()] == ["src/scheduler.py"]


def test_offline_reads_the_offline_cache(tmp_path, tree):
    # Where summarize --offline keeps its cache, under the XDG_CACHE_HOME the command gets.
    offline = tmp_path / "xdg-cache" / "orvantel" / "summaries-offline.sqlite3"
    offline.parent.mkdir(parents=True)
    tree.cache.rename(offline)
    done = orvantel(tmp_path, "search", "jobs", str(tree.root), "--offline")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["path"] for line in done.stdout.splitlines()] == ["src/scheduler.py"]
    online = orvantel(tmp_path, "search", "jobs", str(tree.root))
    assert online.returncode == 2 and "no index for" in online.stderr
