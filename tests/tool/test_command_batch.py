"""`orvantel summarize DIR --batch` as a user runs it: a subprocess over a
temporary tree, the real client package talking over HTTP to the local
service's message batches on 127.0.0.1; and the spend report of both modes."""

import json
import re
import signal
import sqlite3
import subprocess
import sys
import time
import types

import pytest

from orvantel import cost
from orvantel.cli.text import dollars
from orvantel.local_service import describe, error, expire, tokens
from orvantel.scanner import ScannedFile
from orvantel.storage import is_fallback

from support.signals import interruptible_popen
from test_command import (
    HANG_BOUND,
    KEY,
    SMALL,
    command,
    environment,
    index_of,
    lines,
    make_tree,
    run,
    run_on_terminal,
    secret_tree,
)

BATCHES = "/v1/messages/batches"


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "tree", SMALL)


def creates(service):
    return [r.body for r in service.requests if r.method == "POST" and r.path == BATCHES]


def paths_of(body):
    return sorted(
        re.search(r"File path: (.*)\n", r["params"]["messages"][0]["content"]).group(1)
        for r in body["requests"]
    )


def batch_ids(stderr):
    return re.findall(r"batch (msgbatch_\w+) is still running", stderr)


def fallback(line):
    return is_fallback(
        ScannedFile(line["path"], line["extension"], "", 0.0, 0), types.SimpleNamespace(**line)
    )


def spend(stderr):
    """The spend report's rows: name -> (estimate, likely, upper bound, reported)."""
    head = stderr.index("spend of ")
    table = {}
    for row in stderr[head:].splitlines()[2:6]:
        name, *cells = re.split(r"\s{2,}", row.strip())
        table[name] = cells if len(cells) == 4 else ["", *cells]
    return table


def test_a_batch_run_gives_the_records_of_the_normal_mode(tmp_path, tree, service):
    normal = run(
        tmp_path, tree, "--cache", str(tmp_path / "normal.sqlite3"), service=service, cache=False
    )
    batched = run(tmp_path, tree, "--batch", "--wait", service=service)
    assert normal.returncode == batched.returncode == 0, batched.stderr
    by_path = sorted(lines(batched.stdout), key=lambda line: line["path"])
    assert by_path == sorted(lines(normal.stdout), key=lambda line: line["path"])
    assert all(len(line) == 8 for line in by_path) and not any(map(fallback, by_path))
    [body] = creates(service)
    assert paths_of(body) == sorted(SMALL)
    assert "4 of 4 files described" in batched.stderr and "1 batch" in batched.stderr
    assert KEY not in batched.stdout + batched.stderr
    described = sorted(SMALL)
    assert index_of(tmp_path / "cache.sqlite3", tree) == (described, described)


@pytest.mark.parametrize("mode", [(), ("--batch", "--wait")], ids=["normal", "batch"])
def test_the_spend_report_sums_the_services_usage_exactly(tmp_path, tree, service, mode):
    result = run(tmp_path, tree, *mode, service=service)
    assert result.returncode == 0, result.stderr
    if mode:
        params = [r["params"] for r in creates(service)[0]["requests"]]
    else:
        params = [r.body for r in service.requests]
    prompts = [p["messages"][0]["content"] for p in params]
    texts = [json.loads(describe().answer(p).body)["content"][0]["text"] for p in params]
    spent_in, spent_out = sum(map(tokens, prompts)), sum(map(tokens, texts))
    table = spend(result.stderr)
    assert table["tokens in"][-1] == f"{spent_in:,}" and table["tokens out"][-1] == f"{spent_out:,}"
    assert table["tokens"][-1] == f"{spent_in + spent_out:,}"
    assert table["dollars"][-1] == dollars(cost.usd(spent_in, spent_out, batch=bool(mode)))
    assert table["tokens"][0] == "1,000" and table["dollars"][0] == dollars(
        0.0016
    )  # the module's, four files
    assert ("at the batch price" in result.stderr) is bool(mode)


def test_a_rerun_before_collecting_submits_nothing(tmp_path, tree, service):
    service.batch_delay = 3600.0
    first = run(tmp_path, tree, "--batch", service=service)
    assert first.returncode == 0, first.stderr
    [batch_id] = batch_ids(first.stderr)
    assert "run again to collect" in first.stderr and first.stdout == ""

    second = run(tmp_path, tree, "--batch", service=service)
    assert (
        batch_ids(second.stderr) == [batch_id]
        and "4 in batches already submitted, 0 to submit" in second.stderr
    )
    assert len(creates(service)) == 1

    service.batches[batch_id].delay = 0.0  # the service finishes it
    third = run(tmp_path, tree, "--batch", service=service)
    assert third.returncode == 0, third.stderr
    assert sorted(line["path"] for line in lines(third.stdout)) == sorted(SMALL)
    assert len(creates(service)) == 1 and "run again" not in third.stderr


def test_a_batch_sent_with_allow_secrets_is_collected_whole_without_it(tmp_path, service):
    # Its files were screened when it was submitted; their results are paid for.
    root = tmp_path / "tree"
    secret_tree(root)
    service.batch_delay = 3600.0
    first = run(tmp_path, root, "--batch", "--allow-secrets", service=service)
    assert first.returncode == 0, first.stderr
    [batch_id] = batch_ids(first.stderr)

    service.batches[batch_id].delay = 0.0
    second = run(tmp_path, root, "--batch", service=service)
    assert second.returncode == 0, second.stderr
    assert "held back" not in second.stderr and "naming no request" not in second.stderr
    assert sorted(line["path"] for line in lines(second.stdout)) == sorted(
        ["app.py", "keys/id_rsa", "settings.py"]
    )


def test_errored_and_expired_results_are_fallbacks_the_next_run_asks_for(tmp_path, tree, service):
    service.script(error(500), expire())  # the first two requests, in path order
    first = run(tmp_path, tree, "--batch", "--wait", service=service)
    assert first.returncode == 0, first.stderr
    failed = sorted(SMALL)[:2]
    assert sorted(line["path"] for line in lines(first.stdout) if fallback(line)) == failed
    assert "2 fallbacks" in first.stderr

    second = run(tmp_path, tree, "--batch", "--wait", service=service)
    assert second.returncode == 0, second.stderr
    assert paths_of(creates(service)[1]) == failed
    assert not any(map(fallback, lines(second.stdout))) and len(lines(second.stdout)) == 4


def committed(path):
    try:
        conn = sqlite3.connect(path, timeout=0.1)
        try:
            return conn.execute("SELECT count(*) FROM summaries").fetchone()[0]
        finally:
            conn.close()
    except sqlite3.Error:
        return 0


@pytest.mark.skipif(
    sys.platform == "win32", reason="Ctrl-C is not a signal one process sends another there"
)
def test_ctrl_c_while_collecting_keeps_what_was_committed(tmp_path, service):
    service.result_delay = 0.25  # a slow stream of results: the command commits as they come
    names = [f"m{i:02}.py" for i in range(12)]
    root = make_tree(tmp_path / "tree", {name: f"X = {i}\n" for i, name in enumerate(names)})
    process = interruptible_popen(
        command(tmp_path, root, "--batch", "--wait"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(tmp_path, service),
    )
    try:
        deadline = time.monotonic() + HANG_BOUND
        while (
            not committed(tmp_path / "cache.sqlite3")
            and time.monotonic() < deadline
            and process.poll() is None
        ):
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=HANG_BOUND / 2)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert "run again to collect" in stderr and "Traceback" not in stderr
    kept = committed(tmp_path / "cache.sqlite3")
    assert 1 <= kept < len(names)
    # Written only once committed; a commit holds what arrived in its half
    # second, and the last one's lines may have been cut short.
    assert len(lines(stdout)) <= kept

    service.result_delay = 0.0
    rerun = run(tmp_path, root, "--batch", "--wait", service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert f"{kept} from the cache" in rerun.stderr and len(creates(service)) == 1
    assert sorted(line["path"] for line in lines(rerun.stdout)) == names


def test_cancel_stops_the_recorded_batches_and_the_next_runs_ask_again(tmp_path, tree, service):
    service.batch_delay = 3600.0
    run(tmp_path, tree, "--batch", service=service)
    [batch_id] = service.batches
    canceled = run(tmp_path, tree, "--batch", "--cancel", service=service)
    assert canceled.returncode == 0 and f"batch {batch_id}: canceling" in canceled.stderr
    assert canceled.stdout == ""

    collected = run(tmp_path, tree, "--batch", "--wait", service=service)
    assert collected.returncode == 3 and "every result gave a fallback" in collected.stderr
    assert all(map(fallback, lines(collected.stdout)))
    service.batch_delay = 0.0
    again = run(tmp_path, tree, "--batch", "--wait", service=service)
    assert again.returncode == 0 and len(creates(service)) == 2
    assert not any(map(fallback, lines(again.stdout)))


def test_offline_batches_are_collected_by_the_next_offline_run(tmp_path, tree):
    first = run(tmp_path, tree, "--offline", "--batch", key=None)
    assert first.returncode == 0 and "run again to collect" in first.stderr, first.stderr
    second = run(tmp_path, tree, "--offline", "--batch", key=None)
    assert second.returncode == 0, second.stderr
    offline = run(tmp_path, tree, "--offline", "--no-cache", key=None)
    assert sorted(lines(second.stdout), key=lambda line: line["path"]) == sorted(
        lines(offline.stdout), key=lambda line: line["path"]
    )


def test_on_a_terminal_waiting_shows_the_request_counts_and_the_results(tmp_path, tree):
    code, shown = run_on_terminal(
        tmp_path,
        command(
            tmp_path,
            tree,
            "--offline",
            "--batch",
            "--wait",
            "--out",
            str(tmp_path / "out.jsonl"),
            "--offline-delay",
            "0.5",
        ),
        environment(tmp_path, key=None),
    )
    assert code == 0, shown
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)
    assert re.search(r"batches .*4/4 4 succeeded, 0 errored, 0 expired", plain), plain
    assert re.search(r"results .*4/4 0 fallbacks", plain), plain
    assert len(lines((tmp_path / "out.jsonl").read_text())) == 4


@pytest.mark.parametrize(
    "options, words",
    [
        (("--wait",), "--wait goes with --batch"),
        (("--cancel",), "--cancel goes with --batch"),
        (("--batch", "--no-cache"), "does not go with --no-cache"),
    ],
)
def test_batch_options_out_of_place_are_usage_errors(tmp_path, tree, service, options, words):
    result = run(tmp_path, tree, *options, service=service)
    assert result.returncode == 2 and words in result.stderr and result.stdout == ""
    assert service.requests == []
