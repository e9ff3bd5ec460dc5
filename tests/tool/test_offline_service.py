"""Many workers at once against the local service, and --offline's service in
a process of its own: every connection taken at once, no request retried,
no key handed over, nothing left running however the run ends."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from orvantel.local_service import MessagesService, Server, describe

from support import offline
from support.signals import interruptible_popen

JOBS = 64
# Generous: catches a hang, not slowness.
HANG_BOUND = 60.0
RETRIED = "Retrying request"


def environment(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if k not in offline.CLEARED_ENV}
    env.update(
        NO_PROXY="127.0.0.1",
        no_proxy="127.0.0.1",
        XDG_CACHE_HOME=str(tmp_path / "xdg-cache"),
        # The client package says on standard error each request it retries.
        ANTHROPIC_LOG="info",
    )
    env.update(extra)
    return env


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    for n in range(JOBS):
        (root / f"m{n:02}.py").write_text(f"def f{n}():\n    return {n}\n")
    return root


def summarize(tmp_path, root, *options, **extra):
    return subprocess.run(
        [sys.executable, "-m", "orvantel", "summarize", str(root), "--no-cache", *options],
        capture_output=True,
        text=True,
        env=environment(tmp_path, **extra),
        timeout=HANG_BOUND,
    )


def test_the_service_takes_every_workers_connection_before_it_accepts_any():
    # Not serving yet: each connection waits in the listen backlog, whose
    # handshake the kernel completes only while there is room.
    server = Server(("127.0.0.1", 0), None)
    connections = []
    try:
        for _ in range(JOBS):
            connections.append(socket.create_connection(server.server_address, timeout=5))
    finally:
        for connection in connections:
            connection.close()
        server.server_close()
    assert len(connections) == JOBS


def test_all_workers_request_at_once_and_none_is_retried(tmp_path, tree):
    with MessagesService(default=describe(delay=1.0)) as service:
        result = summarize(
            tmp_path,
            tree,
            *("--jobs", str(JOBS), "--chunk", "1"),
            ANTHROPIC_API_KEY=offline.KEY,
            ANTHROPIC_BASE_URL=service.url,
        )
    assert result.returncode == 0, result.stderr
    assert len(service.requests) == JOBS
    assert service.max_in_flight == JOBS
    assert RETRIED not in result.stderr
    assert f"{JOBS} of {JOBS} files described" in result.stderr


def test_offline_with_every_worker_at_once_loses_no_request(tmp_path, tree):
    result = summarize(
        tmp_path, tree, "--offline", "--jobs", str(JOBS), "--chunk", "1", "--max-retries", "0"
    )
    assert result.returncode == 0, result.stderr
    assert RETRIED not in result.stderr
    assert f"{JOBS} of {JOBS} files described" in result.stderr
    assert "; 0 fallbacks;" in result.stderr


def _children(pid):
    path = pathlib.Path(f"/proc/{pid}/task/{pid}/children")
    return [int(child) for child in path.read_text().split()]


def _service_of(process):
    """The pid of the offline service the command started, and its URL, once it answers."""
    deadline = time.monotonic() + HANG_BOUND
    while time.monotonic() < deadline:
        children = _children(process.pid)
        if children:
            return children[0]
        time.sleep(0.05)
    raise AssertionError("the command started no service")


def _gone(pid):
    deadline = time.monotonic() + HANG_BOUND
    while time.monotonic() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":  # ended, its parent not yet told
            return True
        time.sleep(0.05)
    return False


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs Linux's /proc")
@pytest.mark.parametrize("ending", ["SIGINT", "SIGTERM", "SIGKILL"])
def test_the_offline_service_has_no_key_and_ends_with_the_run(tmp_path, tree, ending):
    process = interruptible_popen(
        [sys.executable, "-m", "orvantel", "summarize", str(tree), "--no-cache"]
        + ["--offline", "--offline-delay", "30", "--jobs", "4"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(tmp_path, ANTHROPIC_API_KEY=offline.KEY, ANTHROPIC_AUTH_TOKEN="token"),
    )
    try:
        for line in process.stderr:
            if line.startswith("offline: answers from"):
                url = re.search(r"http://\S+", line).group(0)
                break
        service = _service_of(process)
        environ = pathlib.Path(f"/proc/{service}/environ").read_bytes()
        assert offline.KEY.encode() not in environ and b"ANTHROPIC_" not in environ
        # Only signal the command, as a kill of its pid alone would.
        os.kill(process.pid, getattr(signal, ending))
        process.wait(timeout=HANG_BOUND)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stderr.close()
    assert _gone(service)
    port = int(url.rsplit(":", 1)[1])
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
