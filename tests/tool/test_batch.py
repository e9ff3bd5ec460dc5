"""Batch runs in process, through the real client package over HTTP against
the local service: the requests are the module's own, results come back as
the module's summaries or fallbacks, recorded batches are polled rather than
paid for again, and the limits split the requests."""

import gc
import json
import os
import signal
import threading

import anthropic
import pytest

import orvantel.summarizer as summarizer
from orvantel import batch as batch_module
from orvantel.batch import BatchRun, cancel, result_lines
from orvantel.cache import SummaryCache, cache_key
from orvantel.client import shared_client
from orvantel.contract import plan_run
from orvantel.local_service import MessagesService, describe, error, expire, reply, tokens
from orvantel.storage import is_fallback

from support.files import scanned
from support.offline import KEY, isolate
from support.signals import interruptible

BATCHES = "/v1/messages/batches"


FILES = [
    scanned(
        "app.py", "import os\nimport sys\n\n\ndef main():\n    pass\n\n\nclass App:\n    pass\n"
    ),
    scanned("lib/util.py", "from collections import OrderedDict\n"),
    scanned("lib/notes.md", "# Notes\n"),
    scanned("web/index.js", "export const x = 1;\n"),
    scanned("Makefile", "all:\n\ttrue\n"),
]


class Seen:
    """The run's output and events, in the order they came."""

    def __init__(self, fail_at_write=None):
        self.written = []
        self.events = []
        self.writes = 0
        self.fail_at_write = fail_at_write

    def write(self, summaries):
        if summaries:
            self.writes += 1
            if self.writes == self.fail_at_write:
                raise KeyboardInterrupt
        self.written.extend(summaries)

    def __getattr__(self, name):
        return lambda *args: self.events.append((name, *args))

    def named(self, name):
        return [event[1:] for event in self.events if event[0] == name]


@pytest.fixture
def cache(tmp_path):
    with SummaryCache.open(tmp_path / "cache.sqlite3", warn=pytest.fail) as opened:
        yield opened


def run_batch(service, cache, files=FILES, *, wait=True, seen=None, **options):
    seen = seen if seen is not None else Seen()
    run = BatchRun(
        batch_module.plan_batches(plan_run(files, cache), cache),
        output=seen,
        events=seen,
        api_key=KEY,
        cache=cache,
        wait=wait,
        base_url=service.url,
        max_retries=0,
        poll=0.01,
        **options,
    )
    return run(), seen


def creates(service):
    return [r.body for r in service.requests if r.method == "POST" and r.path == BATCHES]


def by_path(summaries):
    return sorted(summaries, key=lambda summary: summary.path)


def test_a_batch_run_gives_the_records_and_requests_of_the_normal_mode(
    service, cache, namespace, fake_anthropic
):
    tally, seen = run_batch(service, cache)
    assert summarizer.__dict__["anthropic"] is fake_anthropic  # as it was, after both phases

    namespace.set(anthropic=anthropic)
    with shared_client(KEY, base_url=service.url):
        normal = summarizer.summarize_files(list(FILES), KEY)
    assert by_path(seen.written) == by_path(normal)
    assert not any(is_fallback(f, s) for f, s in zip(FILES, normal, strict=True))

    # Each batch request is what the module sent on its own, under the file's key.
    [body] = creates(service)
    sent = [r.body for r in service.requests if r.path == "/v1/messages"]
    assert [r["params"] for r in body["requests"]] == sent
    assert [r["custom_id"] for r in body["requests"]] == [cache_key(f) for f in FILES]
    assert (tally.described, tally.fallbacks, tally.waiting, tally.batches) == (
        5,
        [],
        [],
        [seen.named("submitted")[0][0]],
    )
    assert cache.pending_batches() == [] and len(cache.get_many(FILES)) == 5


def test_a_rerun_before_the_results_polls_and_submits_nothing(service, cache):
    service.batch_delay = 3600.0
    first, seen = run_batch(service, cache, wait=False)
    assert first.waiting == first.batches and seen.written == []
    second, _ = run_batch(service, cache, wait=False)
    assert (second.batches, second.waiting) == ([], first.batches)
    assert len(creates(service)) == 1

    service.batches[first.batches[0]].delay = 0.0  # the batch ends
    third, collected = run_batch(service, cache, wait=False)
    assert third.batches == [] and third.described == len(FILES) and len(creates(service)) == 1
    assert {s.path for s in collected.written} == {f.path for f in FILES}

    asked = len(service.requests)
    fourth, cached = run_batch(service, cache, wait=False)
    assert fourth.cached == len(FILES) and len(service.requests) == asked  # not a single call
    assert by_path(cached.written) == by_path(collected.written)


def test_errored_and_expired_results_are_fallbacks_the_next_run_asks_for(service, cache):
    service.script(error(500), expire(), reply("not JSON at all"))
    tally, seen = run_batch(service, cache)
    assert sorted(tally.fallbacks) == sorted(f.path for f in FILES[:3])
    written = {s.path: s for s in seen.written}
    assert [is_fallback(f, written[f.path]) for f in FILES] == [True, True, True, False, False]
    assert tally.described == 2 and len(seen.written) == 5
    assert set(cache.get_many(FILES)) == {cache_key(f) for f in FILES[3:]}

    again, _ = run_batch(service, cache)
    assert [r["custom_id"] for r in creates(service)[1]["requests"]] == [
        cache_key(f) for f in FILES[:3]
    ]
    assert again.fallbacks == [] and len(cache.get_many(FILES)) == 5


def test_an_interrupted_collection_keeps_what_was_committed(
    service, cache, fake_anthropic, monkeypatch
):
    monkeypatch.setattr(batch_module, "COMMIT_EVERY", 2)
    # 3.12 starts with objects in the permanent generation already.
    frozen_before = gc.get_freeze_count()
    with pytest.raises(KeyboardInterrupt):
        run_batch(service, cache, seen=Seen(fail_at_write=2))
    assert summarizer.__dict__["anthropic"] is fake_anthropic
    assert (
        gc.get_freeze_count() == frozen_before
    )  # the collector's freeze while reading is undone too
    kept = cache.get_many(FILES)
    assert len(kept) == 4  # two groups committed; the second was being written out
    assert len(cache.pending_batches()) == 1

    tally, seen = run_batch(service, cache)
    assert (tally.cached, tally.described, tally.batches) == (4, 1, [])
    assert len(creates(service)) == 1
    assert {s.path for s in seen.written} == {f.path for f in FILES}
    assert cache.pending_batches() == []


def test_the_usage_of_every_result_is_summed(service, cache):
    service.script(
        reply("```json\n{}\n```", usage={"input_tokens": 1000, "output_tokens": 7}), error(529)
    )
    tally, _ = run_batch(service, cache)
    # Read again, through the client package's own typed decoder.
    with anthropic.Anthropic(api_key=KEY, base_url=service.url) as client:
        usages = [
            r.result.message.usage
            for r in client.messages.batches.results(tally.batches[0])
            if r.result.type == "succeeded"
        ]
    assert tally.usage.replies == len(usages) == 4  # the errored one reports none
    assert tally.usage.input_tokens == sum(u.input_tokens for u in usages)
    assert tally.usage.output_tokens == sum(u.output_tokens for u in usages)
    prompts = [r["params"]["messages"][0]["content"] for r in creates(service)[0]["requests"]]
    assert tally.usage.input_tokens == 1000 + sum(tokens(p) for p in prompts[2:])


def request_bytes(service):
    return [
        int(r.headers["content-length"])
        for r in service.requests
        if r.method == "POST" and r.path == BATCHES
    ]


@pytest.mark.parametrize(
    "max_requests, fit, sizes",
    [
        (2, None, [2, 2, 2, 1]),
        (100, 3, [3, 3, 1]),  # three requests fill the bytes exactly
        (100, 1, [1] * 7),
    ],
)
def test_requests_split_at_the_limits(service, cache, max_requests, fit, sizes):
    # Paths of one length: every request is as long as the others.
    files = [scanned(f"pkg/m{n}.py", "import os\n" * 20) for n in range(7)]
    [(_, _, request, _)] = batch_module.prepare([(cache_key(files[0]), files[0])])
    length = len(request)
    max_bytes = batch_module.BODY_OVERHEAD + fit * length + fit - 1 if fit else 10**9
    service.batch_max_requests, service.batch_max_bytes = (
        max_requests,
        max_bytes,
    )  # the service checks too
    tally, seen = run_batch(service, cache, files, max_requests=max_requests, max_bytes=max_bytes)
    assert [len(body["requests"]) for body in creates(service)] == sizes
    if fit:
        assert request_bytes(service)[0] == max_bytes
    assert tally.described == 7 and [n for _, n in seen.named("submitted")] == sizes


def test_a_batch_the_service_does_not_know_is_forgotten_and_asked_again_next(service, cache):
    cache.record_batch("msgbatch_" + "0" * 24, [cache_key(f) for f in FILES[:2]])
    tally, seen = run_batch(service, cache)
    assert seen.named("forgotten") == [("msgbatch_" + "0" * 24, "the service does not know it")]
    # Its files were not in this run's estimate: the next run asks for them.
    assert tally.described == len(FILES) - 2 and cache.pending_batches() == []
    again, _ = run_batch(service, cache)
    assert [len(body["requests"]) for body in creates(service)] == [len(FILES) - 2, 2]
    assert again.described == 2


def test_canceled_batches_are_collected_next_and_asked_again_after(service, cache):
    service.batch_delay = 3600.0
    first, _ = run_batch(service, cache, wait=False)
    assert cancel(cache, api_key=KEY, base_url=service.url, max_retries=0) == [
        (first.batches[0], "canceling")
    ]
    second, seen = run_batch(service, cache)
    assert second.batches == [] and sorted(second.fallbacks) == sorted(f.path for f in FILES)
    third, _ = run_batch(service, cache, wait=False)
    assert len(third.batches) == 1 and len(creates(service)[1]["requests"]) == len(FILES)
    assert cancel(cache, api_key=KEY, base_url=service.url, max_retries=0) == [
        (third.batches[0], "canceling")
    ]


def test_a_batch_the_cache_cannot_record_is_the_last_sent_and_still_collected(
    service, cache, monkeypatch
):
    monkeypatch.setattr(cache, "record_batch", lambda batch_id, keys: False)
    tally, seen = run_batch(service, cache, max_requests=2)
    assert len(creates(service)) == 1 and tally.unrecorded == tally.batches
    assert tally.described == 2 and seen.named("submitted") == []


def test_results_for_files_of_another_tree_are_cached_under_their_keys(service, cache):
    service.batch_delay = 3600.0
    elsewhere, _ = run_batch(service, cache, FILES[:3], wait=False)
    service.batch_delay = service.batches[elsewhere.batches[0]].delay = 0.0
    here, seen = run_batch(service, cache, FILES[3:])
    assert here.others == 3 and {s.path for s in seen.written} == {f.path for f in FILES[3:]}
    assert len(cache.get_many(FILES[:3])) == 3  # a later run over the other tree asks nothing


def test_a_request_that_cannot_be_sent_is_the_modules_fallback(service, cache):
    odd = scanned("bad-\udcff.py", "import os\n")  # a name with an undecodable byte
    tally, seen = run_batch(service, cache, [odd, *FILES[:1]])
    assert tally.fallbacks == [odd.path] and is_fallback(odd, seen.named("delivered")[0][0][0])
    assert [r["custom_id"] for r in creates(service)[0]["requests"]] == [cache_key(FILES[0])]


def test_ctrl_c_while_a_batch_is_made_comes_once_it_is_recorded(monkeypatch, cache):
    isolate(monkeypatch)

    class Interrupting(MessagesService):
        # A new batch takes its scripted behaviours while the service makes it.
        def take_scripted(self, count):
            os.kill(os.getpid(), signal.SIGINT)
            return super().take_scripted(count)

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    with interruptible(), Interrupting(default=describe()) as service:
        with pytest.raises(KeyboardInterrupt):
            run_batch(service, cache)
        assert list(cache.pending_batches()) == list(service.batches)
        assert cache.pending_keys() == {cache_key(f) for f in FILES}
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@pytest.mark.parametrize(
    "chunks, lines",
    [
        ([b'{"a": 1}\n{"b"', b": 2}\n"], [b'{"a": 1}', b'{"b": 2}']),
        (
            [b'{"a": 1}\n\n', b'{"b": 2}'],
            [b'{"a": 1}', b'{"b": 2}'],
        ),  # a blank line; no final line feed
        (
            [json.dumps({"t": "x\u2028y\r"}, ensure_ascii=False).encode() + b"\n"],
            [json.dumps({"t": "x\u2028y\r"}, ensure_ascii=False).encode()],
        ),  # other separators stay inside
        ([b"{", b"}", b"\n"], [b"{}"]),
        ([], []),
    ],
)
def test_result_lines_are_cut_at_line_feeds_only(chunks, lines):
    assert list(result_lines(iter(chunks))) == lines


def test_a_file_changed_after_the_plan_is_submitted_and_collected_under_its_new_key(
    service, cache, tmp_path
):
    from orvantel.planned import plan_walk

    root = tmp_path / "tree"
    root.mkdir()
    (root / "a.py").write_text("def old():\n    pass\n")
    (root / "b.py").write_text("B = 1\n")
    files = list(plan_walk(str(root)))
    old_key = files[0].key
    (root / "a.py").write_text("def new():\n    return 1\n")
    tally, seen = run_batch(service, cache, files)
    [body] = creates(service)
    new_key = cache_key(scanned("a.py", "def new():\n    return 1\n"))
    assert body["requests"][0]["custom_id"] == new_key != old_key
    assert "def new()" in body["requests"][0]["params"]["messages"][0]["content"]
    # Collected for the run's file, its size as it is now.
    [a] = [s for s in seen.written if s.path == "a.py"]
    assert "new" in a.exports and a.size == len("def new():\n    return 1\n")
    assert tally.described == 2 and tally.others == 0
