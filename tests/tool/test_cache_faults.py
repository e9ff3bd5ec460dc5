"""The command over a cache that misbehaves, and over replies that are not
quite JSON: a subprocess over a temporary tree, the real client package
talking to the local service on 127.0.0.1."""

import json
import sqlite3

import pytest

from orvantel.local_service import reply

from test_command import SMALL, lines, make_tree, requested_paths, run


def strict(text):
    """JSON as RFC 8259 has it: no NaN, no Infinity."""

    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    return json.loads(text, parse_constant=refuse)


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "tree", SMALL)


def test_a_reply_holding_nan_or_infinity_is_written_and_cached_as_json(tmp_path, tree, service):
    service.script(
        reply(
            '{"summary": NaN, "exports": [Infinity], "dependencies": [], "tags": ["py", -Infinity]}'
        )
    )
    first = run(tmp_path, tree, service=service)
    assert first.returncode == 0, first.stderr
    written = {line["path"]: line for line in map(strict, first.stdout.splitlines())}
    assert (written["app.py"]["summary"], written["app.py"]["exports"]) == (None, [None])
    assert written["app.py"]["tags"] == ["py", None]

    requests = len(service.requests)
    again = run(tmp_path, tree, "--format", "json", service=service)
    assert again.returncode == 0, again.stderr
    assert len(service.requests) == requests  # served from the cache, as JSON
    assert {line["path"]: line for line in strict(again.stdout)} == written


@pytest.mark.parametrize(
    "text",
    [
        '{"summary": "cut sho',
        '{"summary": NaN, "exports": [], "dependencies": [], "tags": []}',
        '["not", "an", "object"]',
    ],
    ids=["cut short", "NaN", "not an object"],
)
@pytest.mark.parametrize("form", ["jsonl", "json"])
def test_a_cached_row_that_is_not_a_json_object_is_a_miss(tmp_path, tree, service, text, form):
    first = run(tmp_path, tree, service=service)
    assert first.returncode == 0, first.stderr
    with sqlite3.connect(tmp_path / "cache.sqlite3") as conn:
        [(key,)] = conn.execute("SELECT key FROM tree_files WHERE path = 'lib/util.py'").fetchall()
        conn.execute("UPDATE summaries SET reply = ? WHERE key = ?", (text, key))
    before = len(service.requests)
    again = run(tmp_path, tree, "--format", form, service=service)
    assert again.returncode == 0, again.stderr
    assert requested_paths(service.requests[before:]) == ["lib/util.py"]
    out = (
        strict(again.stdout)
        if form == "json"
        else [strict(line) for line in again.stdout.splitlines()]
    )
    assert sorted(line["path"] for line in out) == sorted(SMALL)
    assert sorted(out, key=lambda line: line["path"]) == sorted(
        lines(first.stdout), key=lambda line: line["path"]
    )
