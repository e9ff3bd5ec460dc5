"""The local service's message batches, through the real client package's
`client.messages.batches`: what each request's result is, the counts as the
batch processes, cancellation, the limits, and a batch kept for the next
instance of the service."""

import json
import time
import urllib.error
import urllib.request

import anthropic
import pytest

from orvantel import local_service
from orvantel.local_service import Batch, MessagesService, describe, error, expire, reply

from support.offline import KEY, isolate


def prompt(path, content, marker="py"):
    return (
        local_service.PROMPT_HEAD
        + path
        + local_service.PROMPT_FENCE
        + marker
        + "\n"
        + content
        + local_service.PROMPT_TAIL
    )


def request(n, content="import os\n"):
    text = prompt(f"pkg/m{n}.py", content)
    return {
        "custom_id": f"{n:064x}",
        "params": {
            "model": "claude-haiku-4-5",
            "max_tokens": 400,
            "messages": [{"role": "user", "content": text}],
        },
    }


@pytest.fixture
def client(service):
    made = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
    yield made
    made.close()


def ended(client, batch_id, bound=10.0):
    deadline = time.monotonic() + bound
    while True:
        batch = client.messages.batches.retrieve(batch_id)
        if batch.processing_status == "ended" or time.monotonic() > deadline:
            return batch
        time.sleep(0.01)


def test_each_request_gets_what_its_behaviour_would_answer_alone(service, client):
    service.script(
        error(500, "broke"),
        expire(),
        reply("plain text", usage={"input_tokens": 7, "output_tokens": 3}),
    )
    requests = [request(n) for n in range(5)]
    created = client.messages.batches.create(requests=requests)
    assert created.processing_status == "in_progress"
    assert created.request_counts.processing == 5 and created.results_url is None

    batch = ended(client, created.id)
    assert batch.request_counts.model_dump() == {
        "processing": 0,
        "succeeded": 3,
        "errored": 1,
        "expired": 1,
        "canceled": 0,
    }
    assert batch.results_url == f"{service.url}/v1/messages/batches/{created.id}/results"
    assert batch.ended_at is not None and batch.expires_at > batch.created_at

    results = list(client.messages.batches.results(created.id))
    # In an order of the service's own; every request once.
    assert [r.custom_id for r in results] != [r["custom_id"] for r in requests]
    by_id = {r.custom_id: r.result for r in results}
    assert sorted(by_id) == sorted(r["custom_id"] for r in requests)
    first, second, third, *described = (by_id[r["custom_id"]] for r in requests)
    assert (first.type, first.error.error.type, first.error.error.message) == (
        "errored",
        "api_error",
        "broke",
    )
    assert second.type == "expired"
    assert third.type == "succeeded" and third.message.content[0].text == "plain text"
    assert (third.message.usage.input_tokens, third.message.usage.output_tokens) == (7, 3)
    # The describing reply, with token counts taken from the prompt and the text.
    for result, source in zip(described, requests[3:], strict=True):
        text = result.message.content[0].text
        assert json.loads(text.strip("`").removeprefix("json"))["dependencies"] == ["os"]
        assert result.message.usage.input_tokens == local_service.tokens(
            source["params"]["messages"][0]["content"]
        )
        assert result.message.usage.output_tokens == local_service.tokens(text)


def test_a_request_without_the_modules_prompt_errors_alone(service, client):
    odd = {
        "custom_id": "odd",
        "params": {
            "model": "m",
            "max_tokens": 1,
            "messages": [{"role": "user", "content": "hello"}],
        },
    }
    batch = client.messages.batches.create(requests=[request(0), odd])
    assert ended(client, batch.id).request_counts.errored == 1
    results = {r.custom_id: r.result for r in client.messages.batches.results(batch.id)}
    assert (
        results["odd"].type == "errored"
        and results["odd"].error.error.type == "invalid_request_error"
    )
    assert results[request(0)["custom_id"]].type == "succeeded"


def test_the_counts_move_as_requests_finish_over_the_delay():
    batch = Batch(
        "msgbatch_" + "0" * 24,
        [(str(n), {}) for n in range(4)],
        [None] * 4,
        ["succeeded", "errored", "succeeded", "expired"],
        created=100.0,
        delay=8.0,
    )
    counts = [batch.body(now, "http://x")["request_counts"] for now in (100.0, 104.0, 108.0)]
    assert counts == [
        {"processing": 4, "succeeded": 0, "errored": 0, "expired": 0, "canceled": 0},
        {"processing": 2, "succeeded": 1, "errored": 1, "expired": 0, "canceled": 0},
        {"processing": 0, "succeeded": 2, "errored": 1, "expired": 1, "canceled": 0},
    ]
    assert [batch.body(now, "http://x")["processing_status"] for now in (107.9, 108.0)] == [
        "in_progress",
        "ended",
    ]


def test_a_canceled_batch_ends_with_its_unfinished_requests_canceled(monkeypatch):
    isolate(monkeypatch)
    with MessagesService(default=describe(), batch_delay=3600.0) as service:
        client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
        batch = client.messages.batches.create(requests=[request(n) for n in range(3)])
        assert client.messages.batches.retrieve(batch.id).processing_status == "in_progress"
        # The client asks for results only once a results_url is given; the
        # route itself refuses too.
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"{service.url}/v1/messages/batches/{batch.id}/results")
        assert refused.value.code == 400 and b"has not ended" in refused.value.read()
        canceling = client.messages.batches.cancel(batch.id)
        assert (
            canceling.processing_status == "canceling" and canceling.cancel_initiated_at is not None
        )
        done = ended(client, batch.id)
        assert done.request_counts.canceled == 3 and done.request_counts.processing == 0
        assert {r.result.type for r in client.messages.batches.results(batch.id)} == {"canceled"}
        client.close()


@pytest.mark.parametrize(
    "requests, status, words",
    [
        ([], anthropic.BadRequestError, "non-empty"),
        ([request(0), request(0)], anthropic.BadRequestError, "not unique"),
        ([dict(request(0), custom_id="a" * 65)], anthropic.BadRequestError, "custom_id"),
        ([dict(request(0), custom_id="a/b")], anthropic.BadRequestError, "custom_id"),
        ([{"custom_id": "a", "params": {"model": "m"}}], anthropic.BadRequestError, "params"),
        ([request(n) for n in range(4)], anthropic.BadRequestError, "at most 3 requests"),
        ([request(0, "x" * 5000)], anthropic.ContentTooLargeError, "at most 5000 bytes"),
    ],
    ids=["empty", "duplicate", "long-id", "bad-id", "no-messages", "too-many", "too-large"],
)
def test_a_batch_outside_the_limits_is_refused(service, client, requests, status, words):
    service.batch_max_requests, service.batch_max_bytes = 3, 5000
    with pytest.raises(status, match=words):
        client.messages.batches.create(requests=requests)
    assert service.batches == {}


def test_an_unknown_batch_is_not_found(service, client):
    with pytest.raises(anthropic.NotFoundError):
        client.messages.batches.retrieve("msgbatch_" + "f" * 24)
    with pytest.raises(anthropic.NotFoundError):
        client.messages.batches.cancel("msgbatch_nothing")


def test_a_batch_kept_in_a_folder_is_answered_by_the_next_service(tmp_path, monkeypatch):
    isolate(monkeypatch)
    requests = [request(n, f"import m{n}\n") for n in range(3)]
    with MessagesService(default=describe(), batch_dir=tmp_path) as first:
        client = anthropic.Anthropic(api_key=KEY, base_url=first.url, max_retries=0)
        batch_id = client.messages.batches.create(requests=requests).id
        client.close()
    with MessagesService(default=describe(), batch_dir=tmp_path) as second:
        client = anthropic.Anthropic(api_key=KEY, base_url=second.url, max_retries=0)
        assert ended(client, batch_id).request_counts.succeeded == 3
        results = {
            r.custom_id: r.result.message.content[0].text
            for r in client.messages.batches.results(batch_id)
        }
        client.close()
    assert {
        key: json.loads(text.strip("`").removeprefix("json"))["dependencies"]
        for key, text in results.items()
    } == {r["custom_id"]: [f"m{n}"] for n, r in enumerate(requests)}
