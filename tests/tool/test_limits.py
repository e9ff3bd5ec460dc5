"""Under the account's rate limits: the limiter at the run's client waits out
429 and 529 itself, keeps the requests in flight within what the headers
allow, finds the window of `--jobs auto`, and gives up after `--max-wait`."""

import signal
import sys
import time

import pytest

import orvantel.summarizer as summarizer
from orvantel.client import shared_client
from orvantel.limiter import Bucket, Limiter, Reading, Window, readings, retry_after
from orvantel.local_service import describe, error
from orvantel.local_service.behaviours import Behaviour
from orvantel.storage import is_fallback

from support import files
from test_command import (
    HANG_BOUND,
    KEY,
    lines,
    make_tree,
    requested_paths,
    run,
    start,
    wait_for_requests,
)

scanned = files.scanned


# --- the parts, on their own ------------------------------------------------------------


def test_the_window_doubles_a_round_until_limited_then_halves_once_a_round_and_adds_one():
    window = Window(32, start=4)
    for _ in range(4):  # one round of replies at 4
        window.grow()
    assert window.limit == 8
    # The 429s of one round of requests are one decrease: those sent before
    # it (at 1.0) do not halve the halved window again.
    assert window.shrink(sent_at=1.0, now=2.0) and window.limit == 4
    assert not window.shrink(sent_at=1.5, now=2.1) and window.limit == 4
    for _ in range(5):  # past the first limit: about one more a round
        window.grow()
    assert window.limit == 5
    assert window.shrink(sent_at=2.5, now=3.0) and window.limit == 2
    for _ in range(1000):
        window.grow()
    assert window.limit == 32  # never above the ceiling
    for n in range(10):
        window.shrink(sent_at=10.0 + n, now=10.5 + n)
    assert window.limit == 1  # nor below one


@pytest.mark.parametrize(
    "headers, seconds",
    [
        ({"retry-after": "3"}, 3.0),
        ({"retry-after": "1.5"}, 1.5),
        ({"retry-after-ms": "250", "retry-after": "9"}, 0.25),
        ({"retry-after": "Thu, 01 Jan 1970 00:00:40 GMT"}, 30.0),  # a date, the clock at 10
        ({"retry-after": "soon"}, None),
        ({"retry-after": "nan"}, None),
        ({}, None),
    ],
)
def test_retry_after(headers, seconds):
    assert retry_after(headers, now=10.0) == seconds


def test_the_buckets_as_the_headers_give_them():
    headers = {
        "anthropic-ratelimit-requests-limit": "300",
        "anthropic-ratelimit-requests-remaining": "120",
        # RFC 3339, with more digits of fraction than fromisoformat takes before 3.11
        "anthropic-ratelimit-requests-reset": "1970-01-01T00:00:40.1234567Z",
        "anthropic-ratelimit-input-tokens-limit": "60000",
        "anthropic-ratelimit-input-tokens-remaining": "59000",
        "anthropic-ratelimit-output-tokens-limit": "x",  # unreadable: left out
        "anthropic-ratelimit-output-tokens-remaining": "10",
    }
    found = readings(headers, now=10.0)
    assert sorted(found) == ["input-tokens", "requests"]
    assert found["requests"].limit == 300 and found["requests"].remaining == 120
    assert found["requests"].reset == pytest.approx(30.1234567)
    assert found["input-tokens"].reset is None


def test_a_bucket_refills_at_its_limit_a_minute_and_is_full_at_its_reset():
    # 60 a minute: one a second. 2 left as read, 1 of them still in flight.
    bucket = Bucket.read(Reading(limit=60, remaining=2, reset=30.0), pending=1, now=0.0)
    assert bucket.wait(1, now=0.0) == 0
    bucket.take(1)
    assert bucket.wait(1, now=0.0) == pytest.approx(1.0)
    assert bucket.wait(1, now=1.0) == 0
    bucket.take(1)
    # The reset bounds a long wait: the service's bucket is full then.
    assert bucket.wait(58, now=1.0) == pytest.approx(29.0)
    # At the reset it is full, less what the run took since the reading.
    assert bucket.wait(58, now=30.0) == 0 and bucket.level == pytest.approx(58)


# --- against the local service, through the real client package ----------------------


class Limited(Behaviour):
    """The service's describing reply, with the headers of an account that
    has `remaining` requests left after each request."""

    def __init__(self, remaining: int, *, delay: float = 0.2) -> None:
        self.remaining = remaining
        self.inner = describe(delay=delay)

    def respond(self, handler, request):
        answer = self.inner.answer(request.body)
        answer.headers = [
            ("anthropic-ratelimit-requests-limit", "10"),
            ("anthropic-ratelimit-requests-remaining", str(self.remaining)),
        ]
        answer.delay = self.inner.delay
        answer.respond(handler, request)


def python_file(n=0):
    return scanned(path=f"pkg/m{n}.py", content=f"import os\n\n\ndef main{n}():\n    pass\n")


WAITED_OUT = [
    ([(429, {"retry-after": "1"})], True),
    ([(429, {"retry-after": "1"})], False),
    ([(529, {"retry-after-ms": "200"})] * 3, True),
    ([(529, {"retry-after-ms": "200"})] * 3, False),
    ([(529, {})], True),  # backed off, with jitter
]


@pytest.mark.parametrize(
    "answers, retry",
    WAITED_OUT,
    ids=["429", "429, x-should-retry false", "529 burst", "529 burst, x-should-retry false", "529"],
)
def test_a_limited_answer_is_waited_out_and_the_file_described(service, answers, retry):
    # `retry` false sends `x-should-retry: false`, which the package obeys;
    # without it the package would try a 429 or 529 again itself.
    service.script(*[error(status, retry=retry, headers=headers) for status, headers in answers])
    limiter = Limiter(jobs=1)
    began = time.monotonic()
    with shared_client(KEY, base_url=service.url, limiter=limiter, max_retries=2):
        summary = summarizer.summarize_file(python_file(), KEY)
    elapsed = time.monotonic() - began
    assert summary.exports == ["main0"]
    # Each limited answer was tried again by the limiter alone: the package
    # waited none of them out on top of it.
    assert len(service.requests) == len(answers) + 1
    stats = limiter.snapshot()
    assert stats.limited == len(answers) and stats.given_up == 0
    asked = sum(
        float(h.get("retry-after", 0)) + float(h.get("retry-after-ms", 0)) / 1000
        for _, h in answers
    )
    assert elapsed >= asked and stats.waited >= asked * 0.9


def test_a_retry_after_of_zero_backs_off_instead_of_asking_again_at_once(service):
    service.script(error(429, retry=True, headers={"retry-after": "0"}))
    with shared_client(KEY, base_url=service.url, limiter=Limiter(jobs=1)):
        assert summarizer.summarize_file(python_file(), KEY).exports == ["main0"]
    first, second = service.requests
    assert second.at - first.at >= 0.5  # the first backoff, at its shortest


def test_told_not_to_retry_and_not_when_is_a_fallback_at_once(service):
    service.script(error(529))  # x-should-retry: false, no retry-after
    limiter = Limiter(jobs=1)
    with shared_client(KEY, base_url=service.url, limiter=limiter, max_retries=2):
        file = python_file()
        assert is_fallback(file, summarizer.summarize_file(file, KEY))
    assert len(service.requests) == 1 and limiter.snapshot().limited == 1


def test_a_plain_error_is_still_the_packages_to_retry(service):
    service.script(error(500, retry=True, headers={"retry-after-ms": "1"}))
    limiter = Limiter(jobs=1)
    with shared_client(KEY, base_url=service.url, limiter=limiter, max_retries=1):
        assert summarizer.summarize_file(python_file(), KEY).exports == ["main0"]
    assert len(service.requests) == 2 and limiter.snapshot().limited == 0


def test_the_requests_in_flight_stay_within_what_the_headers_allow(tmp_path, service):
    service.default = Limited(remaining=3)
    root = make_tree(tmp_path / "tree", {f"m{i:02}.py": f"X = {i}\n" for i in range(16)})
    result = run(tmp_path, root, "--max-jobs", "8", "--chunk", "2", service=service)
    assert result.returncode == 0, result.stderr
    assert len(service.requests) == 16
    assert service.max_in_flight == 3


def test_jobs_auto_grows_past_its_start_without_limits(tmp_path, service):
    service.default = describe(delay=0.3)
    root = make_tree(tmp_path / "tree", {f"m{i:02}.py": f"X = {i}\n" for i in range(48)})
    result = run(tmp_path, root, "--max-jobs", "12", service=service)
    assert result.returncode == 0, result.stderr
    assert len(service.requests) == 48
    assert 4 < service.max_in_flight <= 12


def test_past_max_wait_the_file_falls_back_uncached_and_no_message_shows_the_key(tmp_path, service):
    # The service's message echoes the key: none of the run's lines may.
    service.script(error(429, f"slow down, {KEY}", headers={"retry-after": "30"}))
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n", "b.py": "B = 2\n"})
    began = time.monotonic()
    result = run(
        tmp_path,
        root,
        "--jobs",
        "1",
        "--max-wait",
        "1",
        "--verbose",
        "--max-retries",
        "3",
        service=service,
    )
    assert time.monotonic() - began < 20  # the 30 s were not waited
    assert result.returncode == 0, result.stderr
    assert "fallback: a.py" in result.stderr
    assert "rate limits: the service answered 429 or 529 1 time" in result.stderr
    assert KEY not in result.stderr + result.stdout
    # Given up at once, and not retried by the package beneath.
    assert len(service.requests) == 2
    rerun = run(tmp_path, root, "--jobs", "1", service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert requested_paths(service.requests[2:]) == ["a.py"]


@pytest.mark.skipif(
    sys.platform == "win32", reason="Ctrl-C is not a signal one process sends another there"
)
def test_ctrl_c_while_waiting_on_the_limit_ends_at_once_and_keeps_what_was_committed(
    tmp_path, service
):
    service.script(
        describe(), describe(), error(429, retry=True, headers={"retry-after": str(HANG_BOUND)})
    )
    root = make_tree(tmp_path / "tree", {f"m{i}.py": f"X = {i}\n" for i in range(4)})
    process = start(tmp_path, root, "--jobs", "1", "--chunk", "1", service=service)
    try:
        assert wait_for_requests(service, 3, process) == 3
        time.sleep(1.5)  # well into the wait, which the progress shows
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stdout, stderr = process.communicate(timeout=HANG_BOUND / 2)
        ended = time.monotonic() - sent
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert ended < 2.0
    assert "interrupted: 2 of 4 described" in stderr and "Traceback" not in stderr
    assert "waiting on the rate limit…" in stderr
    assert [line["path"] for line in lines(stdout)] == ["m0.py", "m1.py"]
    assert len(service.requests) == 3  # the wait was never cut short by a request


@pytest.mark.parametrize("retry", [True, False], ids=["as the service sends it", "do not retry"])
def test_a_batch_create_or_retrieve_answered_429_is_waited_out(tmp_path, service, retry):
    # The batch endpoints answer 429 to the first create and the first retrieve.
    batches = service._batches
    respond = batches.respond
    limited = []

    def limiting(handler, request, **kwargs):
        if request.method in ("POST", "GET") and request.method not in limited:
            limited.append(request.method)
            return error(429, retry=retry, headers={"retry-after-ms": "300"}).respond(
                handler, request
            )
        return respond(handler, request, **kwargs)

    batches.respond = limiting
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n", "b.py": "B = 2\n"})
    result = run(tmp_path, root, "--batch", "--wait", "--max-retries", "0", service=service)
    assert result.returncode == 0, result.stderr
    assert limited == ["POST", "GET"]
    assert sorted(line["path"] for line in lines(result.stdout)) == ["a.py", "b.py"]
    assert "0 fallbacks" in result.stderr
