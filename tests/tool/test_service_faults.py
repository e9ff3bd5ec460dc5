"""The command against a service that misbehaves: a refused key, replies
that are not what they claim. A subprocess over a temporary tree, the real
client package talking to the local service on 127.0.0.1."""

import pytest

from orvantel.local_service import describe, error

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
