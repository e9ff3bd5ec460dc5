"""The real `anthropic` client package, over real HTTP, against the local
Messages service of orvantel.local_service on 127.0.0.1.

The conftest puts a stand-in where `anthropic` stands in the module namespace;
these tests put the real package back, so the module really calls
`anthropic.Anthropic(api_key=...)` with the key alone and the client finds the
local service through `ANTHROPIC_BASE_URL`."""

import json
import socket
import time
import traceback
from itertools import pairwise

import anthropic
import pytest

import orvantel.summarizer as summarizer
from orvantel.local_service import MessagesService, Raw, drop, error, reply
from orvantel.storage import FileSummary

from expected import GOOD_REPLY, expected_prompt, fallback_for, good_summary
from support.files import scanned
from support.offline import KEY, service_command

# Generous bounds: they catch a hang or a long retry back-off, not slowness.
QUICK_BOUND = 5.0
RETRIED_BOUND = 20.0


def key_lines(request):
    """The header lines of `request` that hold the key."""
    return [(name.lower(), value) for name, value in request.header_lines if KEY in value]


def request_text(request):
    body = request.body if isinstance(request.body, bytes) else json.dumps(request.body).encode()
    return (request.method + " " + request.path).encode() + body


@pytest.fixture
def service(real_client, monkeypatch):
    with MessagesService() as running:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", running.url)
        yield running


@pytest.fixture
def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# --- one file ---------------------------------------------------------------------


def test_one_call_sends_one_request_and_reads_the_fenced_reply(service):
    # Non-ASCII text and a content longer than the 3000-character cut, so the
    # cut and the encoding are both seen on the wire.
    content = "# café ☕\n" + "x = 1\n" * 600
    service.script(reply(GOOD_REPLY))
    # The size is the record's, not the content's.
    file = scanned(path="src/app.py", content=content, size=10)
    result = summarizer.summarize_file(file, KEY)

    assert result == good_summary(file)
    [request] = service.requests
    assert (request.method, request.path) == ("POST", "/v1/messages")
    # The installed package sends the key as a bearer token in Authorization
    # (it sends no x-api-key header); whatever the header, the key must arrive
    # once, unchanged.
    assert key_lines(request) == [("authorization", f"Bearer {KEY}")]
    assert request.body == {
        "model": "claude-haiku-4-5",
        "max_tokens": 400,
        "messages": [
            {"role": "user", "content": expected_prompt("src/app.py", "py", content[:3000])}
        ],
    }


def test_a_slow_reply_still_succeeds(service):
    # The client's own time-out is minutes long; half a second is nothing to it.
    service.script(reply('{"summary": "late but fine"}', delay=0.5))
    result = summarizer.summarize_file(scanned(), KEY)
    assert result.summary == "late but fine"
    assert len(service.requests) == 1


# Every error reply carries `x-should-retry: false`, which the package obeys
# before its own rules. Without it the package retries 408, 409, 429 and every
# status from 500 up (529 included) twice more by default, sleeping
# 0.5 s x 2**n (x 0.75..1 jitter, at most 8 s) or what a retry-after header
# says; 400, 401, 403 and 404 it never retries.
FAILURES = [
    *[
        pytest.param(error(status), id=f"status-{status}")
        for status in (400, 401, 403, 404, 429, 500, 529)
    ],
    # invalid JSON declared as JSON: the package raises json's JSONDecodeError
    pytest.param(Raw(200, b'{"type": "message", "content": ['), id="invalid-json"),
    # an empty JSON body: JSONDecodeError as well
    pytest.param(Raw(200, b""), id="empty-json-body"),
    # without a JSON content type the package hands back the body as a str,
    # which has no `content`
    pytest.param(Raw(200, b"", content_type=None), id="empty-untyped-body"),
    pytest.param(Raw(200, b"summary: starts the app", content_type="text/plain"), id="text-body"),
    # a JSON object that is no message: the package builds a message whose
    # content is None
    pytest.param(Raw(200, b'{"id": "msg_local", "type": "message"}'), id="not-a-message"),
    # well-formed messages whose text is not the JSON object
    pytest.param(reply("This file starts the application."), id="prose-reply"),
    pytest.param(reply('["main", "os"]'), id="array-reply"),
    pytest.param(reply(""), id="empty-reply"),
    # the connection dropped half-way through the body; the headers that did
    # arrive say not to retry, and the package obeys them here too
    pytest.param(
        drop(after_headers=True, headers={"x-should-retry": "false"}), id="dropped-mid-body"
    ),
]


@pytest.mark.parametrize("behaviour", FAILURES)
def test_a_failed_exchange_gives_the_fallback_in_one_request(service, behaviour):
    service.script(behaviour)
    start = time.monotonic()
    result = summarizer.summarize_file(scanned(path="lib/db.rs"), KEY)
    elapsed = time.monotonic() - start
    assert result == fallback_for(path="lib/db.rs", extension=".rs", lastModified=5.0, size=10)
    assert len(service.requests) == 1
    assert elapsed < QUICK_BOUND


def test_the_package_retries_a_retryable_status_by_itself(service):
    # The module asks once, but without `x-should-retry: false` the package
    # sends the request again on a 529, up to its default of two retries.
    # retry-after-ms keeps its pauses to a millisecond.
    service.script(
        *[error(529, retry=True, headers={"retry-after-ms": "1"})]
        * (1 + anthropic.DEFAULT_MAX_RETRIES)
    )
    result = summarizer.summarize_file(scanned(), KEY)
    assert result == fallback_for(lastModified=5.0, size=10)
    assert len(service.requests) == 1 + anthropic.DEFAULT_MAX_RETRIES
    assert [r.body for r in service.requests] == [service.requests[0].body] * len(service.requests)


# A connection that fails before any reply carries no header the package could
# obey: it retries such a failure twice by default, sleeping about 0.4-0.5 s and
# 0.75-1 s, and no environment variable changes the count or the pauses. These
# cases therefore take one to two seconds each, and the number of requests is
# the package's affair.


def test_a_connection_dropped_before_any_reply_gives_the_fallback(service):
    service.default = drop()
    start = time.monotonic()
    result = summarizer.summarize_file(scanned(), KEY)
    assert result == fallback_for(lastModified=5.0, size=10)
    assert time.monotonic() - start < RETRIED_BOUND
    assert len(service.requests) >= 1


def test_a_refused_connection_gives_the_fallback(real_client, monkeypatch, closed_port):
    monkeypatch.setenv("ANTHROPIC_BASE_URL", f"http://127.0.0.1:{closed_port}")
    start = time.monotonic()
    result = summarizer.summarize_file(scanned(), KEY)
    assert result == fallback_for(lastModified=5.0, size=10)
    assert time.monotonic() - start < RETRIED_BOUND


# --- a batch ----------------------------------------------------------------------


def test_a_batch_asks_once_per_file_in_order_with_reports_and_pauses(service):
    files = [
        scanned(path=f"pkg/m{n}.py", content=f"VALUE = {n}\n", lastModified=float(n), size=n)
        for n in range(1, 4)
    ]
    service.script(reply(GOOD_REPLY), error(500), reply('{"summary": "third", "tags": ["t"]}'))
    reports = []

    def on_progress(*args):
        reports.append(args + (len(service.requests),))

    start = time.monotonic()
    results = summarizer.summarize_files(files, KEY, on_progress)
    elapsed = time.monotonic() - start

    # each report comes before its file's request
    assert reports == [(1, 3, "pkg/m1.py", 0), (2, 3, "pkg/m2.py", 1), (3, 3, "pkg/m3.py", 2)]
    assert [r.body["messages"][0]["content"] for r in service.requests] == [
        expected_prompt(f.path, "py", f.content) for f in files
    ]
    assert all(key_lines(r) == [("authorization", f"Bearer {KEY}")] for r in service.requests)
    assert results == [
        good_summary(files[0]),
        fallback_for(path="pkg/m2.py", lastModified=2.0, size=2),
        FileSummary(
            path="pkg/m3.py",
            summary="third",
            exports=[],
            dependencies=[],
            tags=["t"],
            lastModified=3.0,
            size=3,
            extension=".py",
        ),
    ]
    # real pauses of 0.2 s: between two requests, and over the batch
    arrivals = [r.at for r in service.requests]
    assert all(later - earlier >= 0.2 for earlier, later in pairwise(arrivals))
    assert elapsed >= 0.2 * (len(files) - 1)


# --- the key ----------------------------------------------------------------------


def test_the_key_goes_only_into_the_auth_header(service, capfd):
    service.script(reply(GOOD_REPLY), error(401), Raw(200, b"{"), reply("prose"), reply(GOOD_REPLY))
    results = [summarizer.summarize_file(scanned(), KEY) for _ in range(3)]
    results += summarizer.summarize_files(
        [scanned(path="a.py"), scanned(path="b.py")], KEY, lambda *args: None
    )

    assert KEY not in repr(results)
    assert len(service.requests) == 5
    for request in service.requests:
        assert KEY.encode() not in request_text(request)  # path, prompt and the rest of the body
        assert key_lines(request) == [("authorization", f"Bearer {KEY}")]
    out, err = capfd.readouterr()
    assert KEY not in out and KEY not in err


def failing_record(**kwargs):
    raise ValueError("record refused")


def raising_callback(*args):
    raise RuntimeError("stop the batch")


def fallback_fails(service, namespace):
    service.script(error(401))
    namespace.set(FileSummary=failing_record)
    summarizer.summarize_file(scanned(), KEY)


# Failures that a caller can meet while passing a key: binding errors, a type
# error, the unguarded preparation, a callback that ends a batch, and a fallback
# that fails with the package's own error (the 401) as its context.
RAISING = [
    pytest.param(
        lambda *_: summarizer.summarize_file(scanned(), KEY, "extra"), id="extra-argument"
    ),
    pytest.param(
        lambda *_: summarizer.summarize_file(scanned(), api_key=KEY, token=KEY),
        id="unexpected-keyword",
    ),
    pytest.param(lambda *_: summarizer.summarize_files((scanned(),), KEY), id="files-not-a-list"),
    pytest.param(
        lambda *_: summarizer.summarize_file(scanned(content=None, size=10), KEY),
        id="unsliceable-content",
    ),
    pytest.param(
        lambda *_: summarizer.summarize_files([scanned()], KEY, raising_callback),
        id="callback-raises",
    ),
    pytest.param(fallback_fails, id="fallback-fails"),
]


@pytest.mark.parametrize("call", RAISING)
def test_the_key_is_in_nothing_the_module_raises(service, namespace, capfd, call):
    with pytest.raises(Exception) as info:
        call(service, namespace)
    chain = [info.value]
    while chain[-1].__context__ is not None:
        chain.append(chain[-1].__context__)
    if call is fallback_fails:
        assert isinstance(chain[1], anthropic.AuthenticationError)

    shown = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert KEY not in shown
    assert all(KEY not in repr(exc) and KEY not in str(exc) for exc in chain)
    out, err = capfd.readouterr()
    assert KEY not in out and KEY not in err


# --- the service on its own -------------------------------------------------------


def test_the_service_runs_as_a_command_for_offline_runs(real_client, monkeypatch):
    text = '{"summary": "from the command", "tags": ["offline"]}'
    with service_command("--reply", text) as url:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", url)
        result = summarizer.summarize_file(scanned(), KEY)
        assert (result.summary, result.tags) == ("from the command", ["offline"])
