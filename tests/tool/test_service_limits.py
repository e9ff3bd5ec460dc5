"""The local service playing an account: token buckets on requests, input
and output tokens a minute, bursts of 529, the `anthropic-ratelimit-*`
headers as the real client package reads them, and the --offline-* options
that hand them to the offline service."""

import datetime
import json
import os
import subprocess
import sys
import threading

import anthropic
import pytest

from orvantel.local_service import MessagesService, error, reply

from support import offline
from support.offline import KEY, isolate, service_command

PREFIX = "anthropic-ratelimit-"
MESSAGE = {"model": "m", "messages": [{"role": "user", "content": "x"}]}


class Clock:
    """The service's clock, moved by hand."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def account(monkeypatch, clock):
    """Starts a service with the given limits on the fake clock; yields it and a client."""
    isolate(monkeypatch)
    started = []

    def start(max_retries=0, **limits):
        service = MessagesService(clock=clock, **limits).start()
        client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=max_retries)
        started.append((service, client))
        return service, client

    yield start
    for service, client in started:
        client.close()
        service.stop()


def ask(client, max_tokens=400):
    """The reply's headers, or the error's, and the status."""
    try:
        raw = client.messages.with_raw_response.create(max_tokens=max_tokens, **MESSAGE)
    except anthropic.APIStatusError as exc:
        return exc.response.status_code, exc.response.headers, exc
    return raw.status_code, raw.headers, None


def reset_in(headers, name):
    """Seconds from now to the reset time in a header (the fake clock has not moved)."""
    at = datetime.datetime.fromisoformat(headers[PREFIX + name + "-reset"].replace("Z", "+00:00"))
    return at.timestamp() - (datetime.datetime.now(datetime.timezone.utc).timestamp())


def test_a_burst_beyond_the_requests_limit_is_refused_until_the_bucket_refills(account, clock):
    service, client = account(requests_per_minute=3)
    remaining = []
    for _ in range(3):
        status, headers, _ = ask(client)
        assert status == 200
        assert headers[PREFIX + "requests-limit"] == "3"
        remaining.append(headers[PREFIX + "requests-remaining"])
    assert remaining == ["2", "1", "0"]
    # Empty, the bucket is full again in a minute (the header has whole seconds).
    assert 59 <= reset_in(headers, "requests") <= 61

    status, headers, exc = ask(client)
    assert status == 429 and isinstance(exc, anthropic.RateLimitError)
    assert exc.body["error"]["type"] == "rate_limit_error"
    assert "3 requests per minute" in exc.message and KEY not in exc.message
    assert headers["retry-after"] == "20"  # one request every 20 s
    assert headers[PREFIX + "requests-remaining"] == "0"
    # The real service lets the client retry a 429: no x-should-retry.
    assert "x-should-retry" not in headers

    clock.now += 19.5
    assert ask(client)[1]["retry-after"] == "1"  # rounded up to a whole second
    clock.now += 0.5
    status, headers, _ = ask(client)
    assert status == 200 and headers[PREFIX + "requests-remaining"] == "0"
    clock.now += 60
    assert ask(client)[1][PREFIX + "requests-remaining"] == "2"  # never more than the limit
    assert [r.status for r in service.requests] == [200, 200, 200, 429, 429, 200, 200]


def test_a_shorter_burst_holds_that_many_seconds_of_the_limit(account, clock):
    service, client = account(requests_per_minute=60, burst=10)
    statuses = [ask(client)[0] for _ in range(11)]
    assert statuses == [200] * 10 + [429]
    status, headers, _ = ask(client)
    assert headers[PREFIX + "requests-limit"] == "60"  # the limit is still a minute's
    assert headers["retry-after"] == "1"
    assert 9 <= reset_in(headers, "requests") <= 11
    clock.now += 5
    assert [ask(client)[0] for _ in range(6)] == [200] * 5 + [429]


def test_input_tokens_are_charged_on_arrival_as_the_reply_reports_them(account, clock):
    service, client = account(input_tokens_per_minute=10_000)
    service.default = reply("{}", usage={"input_tokens": 4000, "output_tokens": 1})
    seen = [ask(client)[1] for _ in range(2)]
    assert [h[PREFIX + "input-tokens-remaining"] for h in seen] == ["6000", "2000"]
    # The tokens headers are the most restrictive token limit: here the only one.
    assert [h[PREFIX + "tokens-remaining"] for h in seen] == ["6000", "2000"]
    assert seen[0][PREFIX + "tokens-limit"] == "10000"
    assert PREFIX + "requests-limit" not in seen[0]  # no limit set, no header

    status, headers, exc = ask(client)
    assert status == 429 and "10,000 input tokens per minute" in exc.message
    assert headers["retry-after"] == "12"  # 2,000 short at 10,000 a minute
    clock.now += 12
    assert ask(client)[0] == 200


def test_output_is_estimated_from_max_tokens_and_settled_by_the_reply(account, clock):
    service, client = account(output_tokens_per_minute=1000, input_tokens_per_minute=100_000)
    service.default = reply("{}", usage={"input_tokens": 10, "output_tokens": 500})
    status, headers, _ = ask(client, max_tokens=600)
    # 600 taken on arrival, 100 given back: 500 left, shown to the thousand.
    assert status == 200 and headers[PREFIX + "output-tokens-remaining"] == "1000"
    assert headers[PREFIX + "tokens-limit"] == "1000"  # output is the tighter limit
    status, headers, exc = ask(client, max_tokens=600)
    assert status == 429 and "1,000 output tokens per minute" in exc.message
    # 100 short at 1,000 a minute: without the settling it would be 200 short.
    assert headers["retry-after"] == "6"


def test_a_request_larger_than_a_minute_waits_for_a_full_bucket(account, clock):
    service, client = account(output_tokens_per_minute=300)
    service.default = reply("{}", usage={"input_tokens": 10, "output_tokens": 400})
    assert ask(client, max_tokens=400)[0] == 200  # a full bucket admits it
    status, headers, _ = ask(client, max_tokens=400)
    # It took the bucket 100 below empty: 400 short of a full one, at 5 a second.
    assert status == 429 and headers["retry-after"] == "80"
    clock.now += 80
    assert ask(client, max_tokens=400)[0] == 200


def test_overload_bursts_answer_529_and_charge_nothing(account, clock):
    service, client = account(requests_per_minute=6, overload=(10, 2))
    assert ask(client)[0] == 200
    seen = []
    for at in (1008.0, 1009.9):  # the last 2 s of every 10
        clock.now = at
        status, headers, exc = ask(client)
        assert status == 529 and isinstance(exc, anthropic.OverloadedError)
        assert exc.body["error"]["type"] == "overloaded_error"
        assert "x-should-retry" not in headers and "retry-after" not in headers
        seen.append(headers[PREFIX + "requests-remaining"])
    clock.now = 1010.0
    status, headers, _ = ask(client)
    # One request taken, one a 10 s refilled: a 529 took none.
    assert status == 200 and seen + [headers[PREFIX + "requests-remaining"]] == ["5"] * 3
    assert [r.status for r in service.requests] == [200, 529, 529, 200]


def test_the_client_package_retries_the_accounts_refusals(account, clock):
    service, client = account(max_retries=1, requests_per_minute=1, overload=(3600, 1))
    assert ask(client)[0] == 200
    clock.now = 1059.5  # half a second short: retry-after is 1
    assert isinstance(ask(client)[2], anthropic.RateLimitError)
    clock.now = 1000 + 3599.5  # in the burst at the end of the first hour
    assert isinstance(ask(client)[2], anthropic.OverloadedError)
    assert [r.status for r in service.requests] == [200, 429, 429, 529, 529]


def test_scripted_errors_still_tell_the_client_not_to_retry(account):
    service, client = account(requests_per_minute=10)
    service.script(error(429), error(529))
    for _ in range(2):
        status, headers, _ = ask(client)
        assert headers["x-should-retry"] == "false"
        assert headers[PREFIX + "requests-limit"] == "10"  # every reply says the limits
    assert len(service.requests) == 2


def test_counting_tokens_is_free(account):
    service, client = account(requests_per_minute=1, input_tokens_per_minute=1)
    for _ in range(3):
        assert client.messages.count_tokens(**MESSAGE).input_tokens == 10
    assert ask(client)[0] == 200


def test_no_limit_no_headers(account):
    service, client = account()
    status, headers, _ = ask(client)
    assert status == 200 and not [name for name in headers if name.startswith(PREFIX)]
    assert service.account is None


def test_requests_at_once_share_the_buckets(account):
    service, client = account(requests_per_minute=20)
    start = threading.Barrier(50)
    statuses = []

    def worker():
        start.wait()
        statuses.append(ask(client)[0])

    threads = [threading.Thread(target=worker) for _ in range(50)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(statuses) == [200] * 20 + [429] * 30
    assert service.max_in_flight > 1


@pytest.mark.parametrize(
    "limits, message",
    [
        ({"requests_per_minute": 0}, "at least 1"),
        ({"overload": (1, 2)}, "at most the period"),
        ({"overload": (1, 0)}, "more than 0"),
        ({"overload": (float("nan"), 1)}, "more than 0"),
        ({"requests_per_minute": 1, "burst": 0}, "at most 60"),
        ({"requests_per_minute": 1, "burst": 61}, "at most 60"),
    ],
)
def test_limits_that_allow_nothing_are_refused(limits, message):
    with pytest.raises(ValueError, match=message):
        MessagesService(**limits)


def test_the_command_takes_the_limits_and_records_each_status(real_client, tmp_path):
    record = tmp_path / "record.jsonl"
    options = ("--rpm", "1", "--tpm", "5000", "--output-tpm", "900", "--overload", "60:0.5")
    options += ("--burst", "30")
    with service_command("--reply", "{}", *options, "--record", str(record)) as url:
        client = anthropic.Anthropic(api_key=KEY, base_url=url, max_retries=0)
        try:
            status, headers, _ = ask(client)
            assert status == 200
            assert [headers[PREFIX + name + "-limit"] for name in ("requests", "input-tokens")] == [
                "1",
                "5000",
            ]
            assert ask(client)[0] == 429
        finally:
            client.close()
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    assert [line["status"] for line in lines[:-1]] == [200, 429]
    assert lines[-1]["limits"] == {
        "requests_per_minute": 1,
        "input_tokens_per_minute": 5000,
        "output_tokens_per_minute": 900,
        "overload": [60.0, 0.5],
        "burst": 30.0,
    }


@pytest.mark.parametrize(
    "option",
    ["--rpm", "--tpm", "--output-tpm", "--overload", "--burst"],
    ids=lambda option: option,
)
@pytest.mark.parametrize("value", ["0", "x", "2:3"])
def test_the_command_refuses_limits_that_allow_nothing(option, value):
    done = subprocess.run(
        [sys.executable, "-m", "orvantel.local_service", option, value],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 2 and done.stdout == ""
    assert f"argument {option}: " in done.stderr.splitlines()[-1]


# --- --offline's options ----------------------------------------------------------------


def summarize(tmp_path, *options, **env):
    tree = tmp_path / "tree"
    tree.mkdir(exist_ok=True)
    for n in range(3):
        (tree / f"m{n}.py").write_text(f"def f{n}():\n    return {n}\n")
    environ = {k: v for k, v in os.environ.items() if k not in offline.CLEARED_ENV}
    environ.update(XDG_CACHE_HOME=str(tmp_path / "xdg-cache"), NO_PROXY="127.0.0.1", **env)
    return subprocess.run(
        [sys.executable, "-m", "orvantel", "summarize", str(tree), "--no-cache", *options],
        capture_output=True,
        text=True,
        env=environ,
        timeout=60,
    )


LIMITS = {
    "--offline-rpm": "1000",
    "--offline-tpm": "100000",
    "--offline-output-tpm": "50000",
    "--offline-overload": "3600:0.5",
    "--offline-burst": "20",
}


def test_offline_hands_its_limits_to_the_service(tmp_path):
    record = tmp_path / "record.jsonl"
    options = [part for pair in LIMITS.items() for part in pair]
    done = summarize(tmp_path, "--offline", *options, ORVANTEL_OFFLINE_RECORD=str(record))
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    assert [line["status"] for line in lines[:-1]] == [200] * 3
    assert lines[-1]["limits"] == {
        "requests_per_minute": 1000,
        "input_tokens_per_minute": 100000,
        "output_tokens_per_minute": 50000,
        "overload": [3600.0, 0.5],
        "burst": 20.0,
    }


@pytest.mark.parametrize("option", list(LIMITS), ids=lambda option: option)
def test_a_limit_without_offline_is_a_usage_error(tmp_path, option):
    done = summarize(tmp_path, option, LIMITS[option], "--dry-run")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [f"orvantel: {option} goes with --offline"]
    assert done.stdout == ""


@pytest.mark.parametrize(
    "option, value",
    [
        ("--offline-rpm", "0"),
        ("--offline-tpm", "-5"),
        ("--offline-output-tpm", "x"),
        ("--offline-overload", "10"),
        ("--offline-overload", "1:2"),
        ("--offline-overload", "inf:1"),
        ("--offline-burst", "0"),
        ("--offline-burst", "61"),
    ],
)
def test_limits_out_of_range_are_usage_errors(tmp_path, option, value):
    done = summarize(tmp_path, "--offline", option, value)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].startswith(f"Error: Invalid value for '{option}': ")
