"""The command against a service that misbehaves: a refused key, replies
that are not what they claim. A subprocess over a temporary tree, the real
client package talking to the local service on 127.0.0.1."""

import contextlib
import http.server
import json
import sqlite3
import threading
import types

import pytest

from orvantel.local_service import Raw, describe, error

from support.offline import isolate
from test_command import lines, make_tree, requested_paths, run

MANY = {f"m{i:02}.py": f"X = {i}\n" for i in range(24)}


@pytest.mark.parametrize("status", [401, 403])
def test_a_refused_key_stops_the_run_at_once_and_keeps_what_was_answered(tmp_path, service, status):
    service.script(describe(), describe())
    service.default = error(status)
    root = make_tree(tmp_path / "tree", MANY)
    result = run(tmp_path, root, "--jobs", "4", "--chunk", "2", service=service)
    assert result.returncode == 3, result.stderr
    [line] = [line for line in result.stderr.splitlines() if "check the key" in line]
    assert line.startswith("orvantel: the service refused the key") and f"HTTP {status}" in line
    assert "Traceback" not in result.stderr
    # The workers stopped at their next file: at most one refused request each.
    assert len(service.requests) <= 2 + 4
    answered = requested_paths(service.requests[:2])

    service.default = describe()
    before = len(service.requests)
    rerun = run(tmp_path, root, "--jobs", "8", service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert sorted(requested_paths(service.requests[before:])) == sorted(set(MANY) - set(answered))
    assert len(lines(rerun.stdout)) == len(MANY)


# --- batches ---------------------------------------------------------------------------

BATCHES = "/v1/messages/batches"


@contextlib.contextmanager
def answering(behaviour):
    """A service on 127.0.0.1 that answers every request with `behaviour`."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            behaviour.respond(self, None)

        do_GET = do_POST

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield types.SimpleNamespace(url=f"http://127.0.0.1:{server.server_address[1]}")
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    ("body", "said"),
    [
        (b"{this is not JSON", "is not JSON"),
        (b'{"id": "msg_01", "type": "message", "content": []}', "is not a batch"),
        (b"[1, 2]", "is not a batch"),
    ],
    ids=["malformed", "a message", "a list"],
)
def test_a_create_reply_that_is_not_a_batch_is_one_line_and_records_nothing(
    tmp_path, monkeypatch, body, said
):
    isolate(monkeypatch)
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n", "b.py": "B = 2\n"})
    with answering(Raw(200, body)) as service:
        result = run(tmp_path, root, "--batch", service=service)
    assert result.returncode == 1, result.stderr
    [line] = [line for line in result.stderr.splitlines() if said in line]
    assert line.startswith("orvantel: the service's reply to a batch of 2 requests")
    assert "nothing was recorded" in line and "Traceback" not in result.stderr
    with sqlite3.connect(tmp_path / "cache.sqlite3") as conn:
        assert conn.execute("SELECT count(*) FROM batches").fetchone() == (0,)


def corrupted(results, broken):
    """The result lines, with those whose custom_id is a key of `broken`
    replaced by what it maps to."""

    def lines(default, now):
        for line in results(default, now):
            custom_id = json.loads(line)["custom_id"]
            yield broken.get(custom_id, line)

    return lines


def test_broken_result_lines_keep_the_rest_and_end_the_batch(tmp_path, service):
    root = make_tree(tmp_path / "tree", {f"m{i}.py": f"X = {i}\n" for i in range(6)})
    service.batch_delay = 3600.0
    first = run(tmp_path, root, "--batch", service=service)
    assert first.returncode == 0, first.stderr
    [batch] = service.batches.values()
    keys = [custom_id for custom_id, _ in batch.requests]
    path = {
        custom_id: requested_paths([types.SimpleNamespace(body=params)])[0]
        for custom_id, params in batch.requests
    }
    batch.delay = 0.0
    batch.results = corrupted(
        batch.results,
        {
            keys[0]: b'{"custom_id": "' + keys[0].encode() + b'", "res\n',  # cut short
            keys[1]: b"\xff\xfe not even text\n",
            keys[2]: json.dumps({"custom_id": keys[2], "result": "garbage"}).encode() + b"\n",
            keys[3]: json.dumps(
                {"custom_id": keys[3], "result": {"type": "succeeded", "message": 5}}
            ).encode()
            + b"\n",
        },
    )
    second = run(tmp_path, root, "--batch", service=service)
    assert second.returncode == 0, second.stderr
    assert "2 result lines could not be read" in second.stderr
    written = {line["path"]: line for line in lines(second.stdout)}
    # Whose result was readable: the good ones described, the broken ones fallbacks.
    assert sorted(written) == sorted(path[k] for k in keys[2:])
    assert sorted(
        p for p, line in written.items() if line["summary"].endswith(f"file at {p}")
    ) == sorted(path[k] for k in keys[2:4])

    # The batch has ended for good: the next run asks again for the four
    # files without a summary, in a new batch, and looks at the old one no more.
    service.batch_delay = 0.0
    looked = len(service.requests)
    third = run(tmp_path, root, "--batch", "--wait", service=service)
    assert third.returncode == 0, third.stderr
    assert not any(batch.id in r.path for r in service.requests[looked:])
    [create] = [r.body for r in service.requests[looked:] if r.path == BATCHES]
    assert sorted(
        requested_paths([types.SimpleNamespace(body=r["params"]) for r in create["requests"]])
    ) == sorted(path[k] for k in keys[:4])
    assert "6 files: 2 from the cache" in third.stderr
