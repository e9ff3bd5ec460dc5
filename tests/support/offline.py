"""What the tests against the local Messages service share: a key that must
never show, and an environment in which the real client package can reach
nothing but 127.0.0.1."""

import contextlib
import subprocess
import sys

KEY = "sk-ant-local-5e1d9c7a-never-leaves-this-machine"

# Variables that would send the client elsewhere or add to its requests.
CLEARED_ENV = (
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_CUSTOM_HEADERS",
)


def isolate(monkeypatch):
    for name in CLEARED_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")


@contextlib.contextmanager
def service_command(*args):
    """Runs `python -m orvantel.local_service ARGS` and yields the URL it prints;
    on leaving, stops it as a terminal would and checks it ended cleanly."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvantel.local_service", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        yield url
    finally:
        proc.terminate()
        try:
            returncode = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
        stderr = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
    assert returncode == 0, stderr
