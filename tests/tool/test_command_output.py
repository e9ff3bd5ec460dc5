"""Where the summaries go, when it cannot take them: checked before any
request, and a write that fails later is one line, with what was paid kept
in the cache. Through the command as a user runs it."""

import os
import sqlite3
import subprocess
import sys

import pytest

from orvantel.cli.exit_status import ExitStatus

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


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "tree", SMALL)


def cached_rows(tmp_path):
    with sqlite3.connect(tmp_path / "cache.sqlite3") as conn:
        return conn.execute("SELECT count(*) FROM summaries").fetchone()[0]


@pytest.mark.parametrize(
    "options",
    [
        ("--out", "{tmp}/no/such/dir/x.jsonl"),
        ("--format", "json", "--out", "{tmp}/no/such/dir/x.json"),
        ("--format", "json", "--no-cache", "--out", "{tmp}/no/such/dir/x.json"),
        ("--out", "{tmp}"),
    ],
    ids=["json lines, missing folder", "json, missing folder", "json, no cache", "a folder"],
)
def test_an_unwritable_out_is_refused_before_any_request(tmp_path, tree, service, options):
    options = [option.format(tmp=tmp_path) for option in options]
    result = run(tmp_path, tree, *options, service=service, cache="--no-cache" not in options)
    assert result.returncode == ExitStatus.OUTPUT, result.stderr
    assert service.requests == []
    assert "cannot write" in result.stderr and "Traceback" not in result.stderr


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("to_stdout", [False, True], ids=["--out", "standard output"])
@pytest.mark.parametrize("output_format", ["jsonl", "json"])
def test_a_full_output_is_one_line_and_the_cache_keeps_what_was_paid(
    tmp_path, tree, service, to_stdout, output_format
):
    args = command(tmp_path, tree, "--format", output_format, "--jobs", "1")
    if to_stdout:
        with open("/dev/full", "w") as full:
            result = subprocess.run(
                args,
                stdout=full,
                stderr=subprocess.PIPE,
                text=True,
                env=environment(tmp_path, service),
                timeout=HANG_BOUND,
            )
    else:
        result = run(
            tmp_path,
            tree,
            *("--format", output_format, "--out", "/dev/full", "--jobs", "1"),
            service=service,
        )
    assert result.returncode == ExitStatus.OUTPUT, result.stderr
    message = [line for line in result.stderr.splitlines() if "cannot write" in line]
    assert len(message) == 1 and "No space left on device" in message[0], result.stderr
    assert "kept in the cache" in message[0]
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr
    assert service.requests and cached_rows(tmp_path) == len(service.requests)


@pytest.mark.skipif(sys.platform == "win32", reason="a closed descriptor is a POSIX shell's")
def test_a_closed_standard_output_is_refused_before_any_request(tmp_path, tree, service):
    def closed_stdout(*options):
        # As `orvantel summarize DIR >&-` starts it.
        return subprocess.run(
            command(tmp_path, tree, *options),
            stderr=subprocess.PIPE,
            text=True,
            env=environment(tmp_path, service),
            timeout=HANG_BOUND,
            preexec_fn=lambda: os.close(1),
        )

    result = closed_stdout()
    assert result.returncode == ExitStatus.OUTPUT, result.stderr
    assert "standard output is closed" in result.stderr
    assert service.requests == [] and "Traceback" not in result.stderr

    with_out = closed_stdout("--out", str(tmp_path / "out.jsonl"))
    assert with_out.returncode == 0, with_out.stderr
    assert len(lines((tmp_path / "out.jsonl").read_text())) == len(SMALL)


@pytest.mark.parametrize("suffix", ["", "-wal", "-shm"])
def test_out_on_the_cache_is_refused(tmp_path, tree, service, suffix):
    assert run(tmp_path, tree, service=service).returncode == 0
    before = (tmp_path / "cache.sqlite3").read_bytes()
    result = run(tmp_path, tree, "--out", str(tmp_path / f"cache.sqlite3{suffix}"), service=service)
    assert result.returncode == ExitStatus.USAGE, result.stderr
    assert "--out" in result.stderr and "cache" in result.stderr
    assert len(service.requests) == len(SMALL)
    assert (tmp_path / "cache.sqlite3").read_bytes() == before


def test_the_output_and_the_cache_inside_dir_are_not_described(tmp_path, tree, service):
    inside = ["--out", str(tree / "summaries [all].jsonl"), "--cache", str(tree / "cache.db")]
    for _ in range(2):
        result = run(tmp_path, tree, *inside, service=service, cache=False)
        assert result.returncode == 0, result.stderr
    assert sorted(requested_paths(service.requests)) == sorted(SMALL)
    assert sorted(line["path"] for line in lines((tree / "summaries [all].jsonl").read_text())) == (
        sorted(SMALL)
    )
