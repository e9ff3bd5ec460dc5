"""The likely figure of a run as the command shows it: learned from the
replies earlier runs recorded in their cache (offline and online apart), or
with --count-tokens from the service's own count of each file's input."""

import http.server
import re
import shutil
import sqlite3
import sysconfig
import threading

import pytest

from orvantel.cost import prompt_chars
from orvantel.scanner import scan
from test_command_batch import spend

from test_command import SMALL, make_tree, run

STDLIB = sysconfig.get_paths()["stdlib"]
LIKELY = re.compile(
    r"likely(?: at the batch price)?: ([\d,]+) tokens in, ([\d,]+) out, \S+ \((.*)\)"
)


def likely_of(stderr):
    """The estimate's likely line: tokens in, tokens out, and what it says it came from."""
    found = LIKELY.search(stderr)
    assert found, stderr
    return int(found[1].replace(",", "")), int(found[2].replace(",", "")), found[3]


def reported(stderr):
    table = spend(stderr)
    return tuple(int(table[row][-1].replace(",", "")) for row in ("tokens in", "tokens out"))


def usage_rows(cache):
    conn = sqlite3.connect(cache)
    try:
        return conn.execute(
            "SELECT model, prompt_chars, input_tokens, output_tokens FROM reply_usage"
        ).fetchall()
    finally:
        conn.close()


def copy_packages(target, *packages):
    """A tree of some of the standard library's packages, without their tests."""
    for package in packages:
        shutil.copytree(
            f"{STDLIB}/{package}",
            target / package,
            ignore=shutil.ignore_patterns("__pycache__", "test", "tests"),
        )
    return target


def test_after_one_offline_run_the_likely_figure_for_a_similar_tree_is_within_a_tenth(tmp_path):
    # Two trees of one kind: the standard library's packages for
    # concurrency; one is described, the other estimated and described.
    first = copy_packages(tmp_path / "first", "asyncio")
    second = copy_packages(tmp_path / "second", "multiprocessing", "concurrent")
    learned = run(tmp_path, first, "--offline", "--jobs", "8", "--out", str(tmp_path / "1.jsonl"))
    assert learned.returncode == 0, learned.stderr
    files = scan(str(first))
    rows = usage_rows(tmp_path / "cache.sqlite3")
    assert len(rows) == len(files)
    # Each reply kept with the length of its prompt and the usage it reported.
    assert sorted(chars for _, chars, _, _ in rows) == sorted(map(prompt_chars, files))
    assert (sum(r[2] for r in rows), sum(r[3] for r in rows)) == reported(learned.stderr)

    result = run(tmp_path, second, "--offline", "--jobs", "8", "--out", str(tmp_path / "2.jsonl"))
    assert result.returncode == 0, result.stderr
    guess_in, guess_out, basis = likely_of(result.stderr)
    assert basis == f"learned from {len(files):,} earlier replies"
    actual_in, actual_out = reported(result.stderr)
    assert guess_in == pytest.approx(actual_in, rel=0.10)
    assert guess_out == pytest.approx(actual_out, rel=0.10)
    assert guess_in + guess_out == pytest.approx(actual_in + actual_out, rel=0.10)
    # The report sets the same figure against what was reported.
    assert spend(result.stderr)["tokens in"][1] == f"{guess_in:,}"
    assert "likely against reported: " in result.stderr


@pytest.mark.parametrize("mode", [(), ("--batch", "--wait")], ids=["requests", "batch"])
def test_each_reply_is_kept_and_offline_and_online_histories_stay_apart(tmp_path, mode, service):
    tree = make_tree(tmp_path / "tree", SMALL)
    other = make_tree(tmp_path / "other", {"more.py": "x = 1\n"})
    # The default caches: the offline runs' own, and the online one.
    first = run(tmp_path, tree, "--offline", *mode, cache=False)
    assert first.returncode == 0, first.stderr
    assert "no history yet: 4 characters a token, 150 tokens a reply" in first.stderr
    offline = run(tmp_path, other, "--offline", "--dry-run", cache=False)
    assert likely_of(offline.stderr)[2] == f"learned from {len(SMALL)} earlier replies"
    online = run(tmp_path, other, "--dry-run", service=service, cache=False)
    assert likely_of(online.stderr)[2].startswith("no history yet")


def test_count_tokens_gives_the_input_the_local_service_reports_exactly(tmp_path):
    tree = make_tree(tmp_path / "tree", SMALL)
    result = run(tmp_path, tree, "--offline", "--count-tokens", "--no-cache")
    assert result.returncode == 0, result.stderr
    counted, _, basis = likely_of(result.stderr)
    assert basis.startswith("input counted by the service; no history yet")
    assert counted == reported(result.stderr)[0]
    assert "likely against reported: +0% in" in result.stderr


class NoCounting(http.server.BaseHTTPRequestHandler):
    """A service that knows no token counting."""

    def do_POST(self):
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        body = b'{"type": "error", "error": {"type": "not_found_error", "message": "no route"}}'
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def no_counting():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoCounting)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    "where, error",
    [("no_counting", "NotFoundError"), ("closed", "APIConnectionError")],
    ids=["no endpoint", "no service"],
)
def test_a_count_that_fails_warns_in_a_line_and_the_estimate_goes_on(
    tmp_path, request, where, error
):
    tree = make_tree(tmp_path / "tree", SMALL)
    url = request.getfixturevalue(where) if where != "closed" else "http://127.0.0.1:9"
    result = run(
        tmp_path,
        tree,
        "--count-tokens",
        "--dry-run",
        "--max-retries",
        "0",
        ANTHROPIC_BASE_URL=url,
    )
    assert result.returncode == 0, result.stderr
    [warning] = [line for line in result.stderr.splitlines() if "--count-tokens" in line]
    assert warning.startswith("orvantel: warning: --count-tokens: the service did not count")
    assert error in warning and warning.endswith("the estimate goes without counts")
    assert likely_of(result.stderr)[2].startswith("no history yet")
    assert "Traceback" not in result.stderr


def test_count_tokens_without_a_key_warns_and_estimates_without(tmp_path):
    tree = make_tree(tmp_path / "tree", SMALL)
    result = run(tmp_path, tree, "--count-tokens", "--dry-run", key=None)
    assert result.returncode == 0, result.stderr
    assert "--count-tokens: ANTHROPIC_API_KEY is not set" in result.stderr
    assert likely_of(result.stderr)[2].startswith("no history yet")
