"""Replies kept as they arrive: a run ended in the middle of a chunk, by
kill -9 or Ctrl-C, loses none of the replies it paid for; the next run
makes them into summaries through the module and asks only for the rest.
A subprocess over a temporary tree, the real client package talking to the
local service on 127.0.0.1."""

import signal
import sys

import pytest

from orvantel.local_service import describe, reply

from test_command import (
    HANG_BOUND,
    lines,
    make_tree,
    requested_paths,
    run,
    start,
    wait_for_requests,
)

FILES = {f"m{i:02}.py": f"X = {i}\n" for i in range(6)}


@pytest.mark.skipif(sys.platform == "win32", reason="no kill -9 or Ctrl-C between processes there")
@pytest.mark.parametrize("ending", [signal.SIGKILL, signal.SIGINT], ids=["kill -9", "Ctrl-C"])
def test_replies_answered_before_the_end_of_a_chunk_are_not_paid_again(tmp_path, service, ending):
    # One chunk of six: three quick answers, then a request that hangs far
    # longer than the test waits.
    service.script(*[describe() for _ in range(3)])
    service.default = describe(delay=HANG_BOUND * 2)
    root = make_tree(tmp_path / "tree", FILES)
    process = start(tmp_path, root, "--chunk", "16", "--jobs", "1", service=service)
    try:
        assert wait_for_requests(service, 4, process) == 4
        process.send_signal(ending)
        stdout, stderr = process.communicate(timeout=HANG_BOUND / 2)
    finally:
        process.kill()
    assert stdout == ""  # the chunk was never committed
    answered = requested_paths(service.requests[:3])

    service.default = describe()
    before = len(service.requests)
    rerun = run(tmp_path, root, "--chunk", "16", service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert "3 replies of an earlier run made into summaries" in rerun.stderr
    assert "6 files: 3 from the cache, 3 to request" in rerun.stderr
    assert sorted(requested_paths(service.requests[before:])) == sorted(set(FILES) - set(answered))
    written = {line["path"]: line for line in lines(rerun.stdout)}
    assert sorted(written) == sorted(FILES)
    # The kept replies made the summaries the service's answers make.
    fresh = run(tmp_path, root, "--no-cache", service=service, cache=False)
    for line in lines(fresh.stdout):
        assert written[line["path"]]["summary"] == line["summary"]

    again = run(tmp_path, root, service=service)
    assert "6 files: 6 from the cache, 0 to request" in again.stderr
    assert "made into summaries" not in again.stderr


def test_a_kept_reply_that_gives_a_fallback_is_asked_for_again(tmp_path, service):
    service.script(reply("not JSON at all"))
    service.default = describe(delay=HANG_BOUND * 2)
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n", "b.py": "B = 2\n"})
    process = start(tmp_path, root, service=service, interruptible=False)
    try:
        assert wait_for_requests(service, 2, process) == 2
    finally:
        process.kill()
        process.communicate()
    service.default = describe()
    before = len(service.requests)
    rerun = run(tmp_path, root, service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert "made into summaries" not in rerun.stderr
    assert sorted(requested_paths(service.requests[before:])) == ["a.py", "b.py"]
