"""The command over a cache that misbehaves, and over replies that are not
quite JSON: a subprocess over a temporary tree, the real client package
talking to the local service on 127.0.0.1."""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from orvantel.local_service import reply

from support.signals import interruptible_popen
from test_command import (
    HANG_BOUND,
    SMALL,
    command,
    environment,
    lines,
    make_tree,
    requested_paths,
    run,
)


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
    first = run(tmp_path, tree, "--jobs", "1", service=service)  # the reply is the first file's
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


# --- a cache another process holds, or that cannot be written -------------------------

MORE = {f"more/m{i}.py": f"M = {i}\n" for i in range(4)}


@contextlib.contextmanager
def locked(path, seconds):
    """Another process holding the write lock of the cache at `path` for `seconds`."""
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sqlite3, sys, time; conn = sqlite3.connect(sys.argv[1], isolation_level=None);"
            " conn.execute('BEGIN IMMEDIATE'); print('held', flush=True);"
            " time.sleep(float(sys.argv[2])); conn.execute('COMMIT')",
            str(path),
            str(seconds),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def test_a_run_waits_for_a_lock_another_process_holds_for_seconds(tmp_path, tree, service):
    assert run(tmp_path, tree, service=service).returncode == 0
    make_tree(tree, MORE)
    with locked(tmp_path / "cache.sqlite3", 3):
        second = run(tmp_path, tree, service=service)
    assert second.returncode == 0, second.stderr
    assert "cache" not in second.stderr.split("\n", 1)[1].split("files:")[0]  # no warning
    assert "warning" not in second.stderr
    before = len(service.requests)
    third = run(tmp_path, tree, service=service)
    assert third.returncode == 0, third.stderr
    assert len(service.requests) == before  # everything was kept


@pytest.mark.skipif(
    sys.platform == "win32", reason="Ctrl-C is not a signal one process sends another there"
)
def test_ctrl_c_ends_a_wait_for_the_lock_at_once(tmp_path, tree, service):
    assert run(tmp_path, tree, service=service).returncode == 0
    with locked(tmp_path / "cache.sqlite3", HANG_BOUND * 2):
        process = interruptible_popen(
            command(tmp_path, tree),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=environment(tmp_path, service),
        )
        try:
            # The cache is opened before the walk: started and waiting for
            # the lock by now.
            time.sleep(2.0)
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=HANG_BOUND / 3)
        finally:
            process.kill()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr


def mount(*args):
    """Mounts as `mount ARGS` does; skips the test where this process may not."""
    if os.name != "posix" or os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    made = subprocess.run(["mount", *args], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount here: {made.stderr.strip()}")


def fill(folder):
    with contextlib.suppress(OSError), open(folder / "fill", "wb") as stream:
        while True:
            stream.write(b"\0" * 4096)
            stream.flush()


@pytest.mark.parametrize("fault", ["read-only folder", "full disk"])
def test_a_cache_that_cannot_be_written_still_serves_what_it_holds(tmp_path, tree, service, fault):
    folder = tmp_path / "caches"
    folder.mkdir()
    cache = ["--cache", str(folder / "c.sqlite3")]
    if fault == "full disk":
        mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder))
    try:
        assert run(tmp_path, tree, *cache, service=service, cache=False).returncode == 0
        if fault == "full disk":
            fill(folder)
        else:
            assert not (folder / "c.sqlite3-wal").exists()
            mount("--bind", "-o", "ro", str(folder), str(folder))
        make_tree(tree, MORE)
        before = len(service.requests)
        second = run(tmp_path, tree, *cache, service=service, cache=False)
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)
    assert second.returncode == 0, second.stderr
    [warning] = [line for line in second.stderr.splitlines() if "warning" in line]
    assert "what it holds is served, but new answers are not cached" in warning
    assert f"{len(SMALL) + len(MORE)} files: {len(SMALL)} from the cache" in second.stderr
    assert sorted(requested_paths(service.requests[before:])) == sorted(MORE)
    assert len(lines(second.stdout)) == len(SMALL) + len(MORE)
