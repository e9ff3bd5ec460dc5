"""One client for a run: the real client package, over HTTP, against the local
Messages service, with the module's `anthropic` name bound to the shared
client's factory for the length of a block."""

import functools
import json

import anthropic
import pytest

import orvantel.summarizer as summarizer
from orvantel.client import shared_client
from orvantel.local_service import MessagesService, describe, error
from orvantel.storage import is_fallback

from support import files
from support.offline import KEY, isolate

# A module with one function, for the service to find as an export.
scanned = functools.partial(files.scanned, content="import os\n\n\ndef main():\n    pass\n")


@pytest.fixture
def service(monkeypatch):
    isolate(monkeypatch)
    with MessagesService(default=describe()) as running:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", running.url)
        yield running


@pytest.fixture
def constructions(monkeypatch):
    """The keyword names of every client the package constructs."""
    made = []

    class Counted(anthropic.Anthropic):
        def __init__(self, **kwargs):
            made.append(sorted(kwargs))
            super().__init__(**kwargs)

    monkeypatch.setattr(anthropic, "Anthropic", Counted)
    return made


def test_every_call_in_the_block_uses_one_client_over_one_connection(service, constructions):
    files = [scanned(path=f"pkg/m{n}.py") for n in range(2)]
    with shared_client(KEY) as client:
        results = summarizer.summarize_files(files, KEY) + summarizer.summarize_files(files, KEY)
        results.append(summarizer.summarize_file(files[0], KEY))
        assert not client.is_closed()
    assert constructions == [["api_key"]]
    assert len(service.requests) == 5
    assert len({request.peer for request in service.requests}) == 1  # kept alive between calls
    assert not any(
        is_fallback(file, result) for file, result in zip(files * 3, results, strict=False)
    )
    assert client.is_closed()


class Stop(Exception):
    pass


@pytest.mark.parametrize("ending", [None, Stop, KeyboardInterrupt])
@pytest.mark.parametrize("bound", [True, False], ids=["bound", "unbound"])
def test_the_previous_binding_comes_back_however_the_block_ends(service, namespace, ending, bound):
    if not bound:
        namespace.delete("anthropic")
    before = summarizer.__dict__.get("anthropic", "unbound")
    order = list(summarizer.__dict__)
    try:
        with shared_client(KEY) as client:
            assert summarizer.__dict__["anthropic"] is not before
            assert summarizer.summarize_file(scanned(), KEY).exports == ["main"]
            if ending is not None:
                raise ending()
    except (Stop, KeyboardInterrupt) as exc:
        assert type(exc) is ending
    assert summarizer.__dict__.get("anthropic", "unbound") is before
    assert list(summarizer.__dict__) == order
    assert client.is_closed()


@pytest.mark.parametrize("max_retries", [None, 0, 3])
def test_max_retries_and_base_url_reach_the_one_client(service, monkeypatch, max_retries):
    monkeypatch.delenv("ANTHROPIC_BASE_URL")  # found through base_url alone
    retries = anthropic.DEFAULT_MAX_RETRIES if max_retries is None else max_retries
    # Retryable 529s with a pause of a millisecond, one more than the retries.
    service.script(*[error(529, retry=True, headers={"retry-after-ms": "1"})] * (retries + 1))
    with shared_client(KEY, max_retries=max_retries, base_url=service.url):
        file = scanned()
        assert is_fallback(file, summarizer.summarize_file(file, KEY))
        assert len(service.requests) == retries + 1
        # the script is used up: the next call is answered
        assert summarizer.summarize_file(file, KEY).exports == ["main"]


def test_the_factory_is_the_package_for_every_other_name(service):
    with shared_client(KEY) as client:
        factory = summarizer.__dict__["anthropic"]
        assert factory.APIError is anthropic.APIError
        assert factory.DEFAULT_MAX_RETRIES == anthropic.DEFAULT_MAX_RETRIES
        assert factory.Anthropic(api_key=KEY) is client
        # another key is not the run's client
        other = factory.Anthropic(api_key="sk-ant-other")
        assert isinstance(other, anthropic.Anthropic) and other is not client
        other.close()
        assert KEY not in repr(factory)


def test_a_stopped_service_ends_the_connections_it_kept_alive(service):
    with shared_client(KEY, max_retries=0):
        summarizer.summarize_file(scanned(), KEY)
        service.stop()
        file = scanned()
        assert is_fallback(file, summarizer.summarize_file(file, KEY))
    assert len(service.requests) == 1


def test_the_usage_of_every_reply_is_summed_across_threads(service):
    from concurrent.futures import ThreadPoolExecutor

    from orvantel.client import Usage
    from orvantel.local_service import tokens

    files = [scanned(path=f"pkg/m{n}.py", content=f"import m{n}\n" * (n + 1)) for n in range(8)]
    service.script(*[error(500)] * 2)  # failed replies report no usage
    usage = Usage()
    with shared_client(KEY, max_retries=0, usage=usage):
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda file: summarizer.summarize_file(file, KEY), files))
    answered = service.requests[2:]
    assert sum(is_fallback(f, s) for f, s in zip(files, results, strict=True)) == 2
    assert usage.replies == 6
    assert usage.input_tokens == sum(tokens(r.body["messages"][0]["content"]) for r in answered)
    texts = [json.loads(describe().answer(r.body).body)["content"][0]["text"] for r in answered]
    assert usage.output_tokens == sum(tokens(text) for text in texts)
    # Each reply is kept for the history too, once: the request's model, the
    # length of its prompt and the usage it reported.
    from orvantel.cost import prompt_chars
    from orvantel.request import MODEL

    kept = usage.take()
    assert usage.take() == []
    assert {r.model for r in kept} == {MODEL}
    assert sorted((r.prompt_chars, r.input_tokens) for r in kept) == sorted(
        (len(r.body["messages"][0]["content"]), tokens(r.body["messages"][0]["content"]))
        for r in answered
    )
    assert sum(r.output_tokens for r in kept) == usage.output_tokens
    assert set(map(prompt_chars, files)) >= {r.prompt_chars for r in kept}
