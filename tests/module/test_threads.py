"""Sixteen threads call the three functions at once, with stand-ins and with
the real client package against the local Messages service.  Every thread
checks its own results (a reply meant for another thread would name another
file), its reports and its exceptions with their traceback entries; after
warm-up rounds, the allocated blocks stay flat from round to round."""

import gc
import hashlib
import json
import re
import sys
import threading
import time
import traceback
import types
from itertools import pairwise

import anthropic
import pytest

from orvantel.local_service import Behaviour, MessagesService, error, reply
from orvantel.storage import FileSummary

from expected import fallback_for
from hostile import (
    ESTIMATE_COST,
    SUMMARIZE_FILE,
    SUMMARIZE_FILES,
    module_entries,
    tb_name,
    text_reply,
)
from support.files import scanned

THREADS = 16
PATH = re.compile(r"File path: (.*)\n")


def fingerprint(key):
    """Names a key without showing it."""
    return hashlib.sha256(key.encode()).hexdigest()[:12]


def answer_for(prompt, key):
    """The reply text for a prompt: a summary naming the file the prompt
    names, and the fingerprint of the key of the client that asked."""
    path = PATH.search(prompt).group(1)
    return json.dumps(
        {"summary": f"about {path}", "exports": [], "dependencies": [], "tags": [fingerprint(key)]}
    )


def expected_summary(file, key):
    if "/fail/" in file.path:
        return fallback_for(
            path=file.path, extension=file.extension, lastModified=file.lastModified, size=file.size
        )
    return FileSummary(
        path=file.path,
        summary=f"about {file.path}",
        exports=[],
        dependencies=[],
        tags=[fingerprint(key)],
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


class EchoClient:
    """The client package as a stand-in that keeps no shared state: each client
    answers from its own key and its request's prompt; a file under a `fail`
    folder gets a refused request."""

    @staticmethod
    def Anthropic(*, api_key):
        def create(**request):
            prompt = request["messages"][0]["content"]
            if "/fail/" in prompt:
                raise ConnectionError("refused")
            return text_reply(answer_for(prompt, api_key))

        return types.SimpleNamespace(messages=types.SimpleNamespace(create=create))


class Yield:
    """`time` whose pause only lets the other threads run."""

    @staticmethod
    def sleep(seconds):
        assert seconds == 0.2
        time.sleep(0)


def refuse(*args):
    raise LookupError(f"stopped at {args[0]}")


def one_round(t, r, key):
    """One thread's calls in one round; asserts on everything they give."""
    files = [scanned(path=f"t{t}/r{r}/f{k}.py", lastModified=float(t), size=r) for k in range(3)]
    files.append(scanned(path=f"t{t}/r{r}/fail/x.rs", extension=".rs"))
    reports = []
    results = SUMMARIZE_FILES(files, key, lambda *args: reports.append(args))
    assert results == [expected_summary(file, key) for file in files]
    assert reports == [(k + 1, len(files), file.path) for k, file in enumerate(files)]

    assert SUMMARIZE_FILE(files[0], key) == expected_summary(files[0], key)
    slot = type(SUMMARIZE_FILE).__call__
    assert slot(SUMMARIZE_FILE, api_key=key, file=files[3]) == expected_summary(files[3], key)
    assert ESTIMATE_COST(files) == {"estimatedTokens": 1000, "estimatedCostUSD": 4 * 0.0004}

    # Failures carry their own thread's entries, whatever the others raise.
    # (Plain handlers: pytest.raises keeps a little memory of its own.)
    try:
        SUMMARIZE_FILES(files[1:2], key, refuse)
    except LookupError as exc:
        assert (str(exc), module_entries(exc)) == (
            "stopped at 1",
            [(tb_name("summarize_files"), 84)],
        )
    else:
        raise AssertionError("no exception")
    try:
        slot(SUMMARIZE_FILES, files, **{"api_key": key, f"extra{t}": r})
    except TypeError as exc:
        assert str(exc) == f"summarize_files() got an unexpected keyword argument 'extra{t}'"
        assert module_entries(exc) == [(tb_name("summarize_files"), 75)]
    else:
        raise AssertionError("no exception")


def settle_earlier_threads():
    """Lets threads that earlier tests left behind end first: serving threads
    of a kept-alive connection end once the client at its other end is
    collected, and what they free or print (a traceback read into the line
    cache) would otherwise land in a measured round."""
    deadline = time.monotonic() + 2
    count = None
    while threading.active_count() != count and time.monotonic() < deadline:
        count = threading.active_count()
        gc.collect()
        time.sleep(0.1)


class Rounds:
    """THREADS threads that run `work(t, r)` together, round after round; the
    main thread measures while they wait between rounds."""

    def __init__(self, work, rounds):
        self.work, self.rounds = work, rounds
        self.start = threading.Barrier(THREADS + 1, timeout=120)
        self.done = threading.Barrier(THREADS + 1, timeout=120)
        self.failures = []

    def _worker(self, t):
        for r in range(self.rounds):
            self.start.wait()
            try:
                self.work(t, r)
            except BaseException:  # noqa: B036 - reported by the main thread
                self.failures.append(f"thread {t}, round {r}:\n{traceback.format_exc()}")
            self.done.wait()
        self.start.wait()  # parked until the last count is taken

    def run(self, after_round=lambda: None):
        """Allocated blocks after each round."""
        settle_earlier_threads()
        threads = [
            threading.Thread(target=self._worker, args=(t,), name=f"caller-{t}")
            for t in range(THREADS)
        ]
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # many switches, so calls interleave anywhere
        blocks = []
        try:
            for thread in threads:
                thread.start()
            for _ in range(self.rounds):
                self.start.wait()
                self.done.wait()
                after_round()
                gc.collect()
                blocks.append(sys.getallocatedblocks())
            self.start.wait()
        except BaseException:
            self.start.abort()  # the workers stop waiting
            self.done.abort()
            raise
        finally:
            sys.setswitchinterval(interval)
            for thread in threads:
                thread.join(timeout=120)
        assert not self.failures, "\n".join(self.failures[:3])
        return blocks


WARM_UP = 3


def typical_growth(blocks):
    """The median growth from one round to the next.  Every round does the
    same work, so a leak adds to every round; one-off bursts come in single
    rounds (a serving thread whose client went away prints its traceback,
    reading some 900 lines of the host's sources into the line cache)."""
    growth = sorted(later - earlier for earlier, later in pairwise(blocks))
    return growth[len(growth) // 2]


def test_sixteen_threads_with_stand_ins(namespace):
    namespace.set(anthropic=EchoClient, time=Yield)
    rounds = Rounds(lambda t, r: [one_round(t, r, f"key-{t}") for _ in range(5)], WARM_UP + 6)
    blocks = rounds.run()
    # Each round makes 800 calls of the module (each thread: five times a
    # batch of four, its five summarize_file calls, two more calls, an
    # estimate and two failures); a leak of one block per call would add 800
    # a round.  Without a leak a round moves the count by a few dozen at
    # most: the host's freelists and the threads' switching.
    assert typical_growth(blocks[WARM_UP:]) < 100, blocks


# --- the real client package ----------------------------------------------------


class Echo(Behaviour):
    """Answers each request from its own prompt and key (answer_for), or with
    a refusal for a file under a `fail` folder."""

    def respond(self, handler, request):
        prompt = request.body["messages"][0]["content"]
        if "/fail/" in prompt:
            return error(500).respond(handler, request)
        key = request.headers["authorization"].removeprefix("Bearer ")
        return reply(answer_for(prompt, key)).respond(handler, request)


@pytest.fixture
def echo_service(real_client, namespace, monkeypatch):
    """The local service, answering with Echo, and the real package in the
    module namespace pointed at it."""
    with MessagesService(default=Echo()) as service:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
        namespace.set(time=Yield)
        yield service


def real_round(t, r):
    key = f"sk-ant-local-thread-{t}"
    files = [
        scanned(path=f"t{t}/r{r}/a.py", size=r),
        scanned(path=f"t{t}/r{r}/fail/b.rs", extension=".rs"),
    ]
    reports = []
    assert SUMMARIZE_FILES(files, key, lambda *args: reports.append(args)) == [
        expected_summary(file, key) for file in files
    ]
    assert reports == [(1, 2, files[0].path), (2, 2, files[1].path)]


def live(*types):
    gc.collect()
    return sum(type(obj) in types for obj in gc.get_objects())


# The module drops each call's client unclosed: its sockets are closed as
# the client is collected, which the debug host reports each time.
@pytest.mark.filterwarnings("ignore:unclosed <socket.socket:ResourceWarning")
def test_sixteen_threads_with_the_real_client(echo_service):
    baseline = threading.active_count()
    kept = (anthropic.Anthropic, anthropic.types.Message, FileSummary)
    before = live(*kept)

    def settle():
        # Clients are dropped unclosed; their connections end as they are
        # collected, and the serving threads with them.
        echo_service.requests.clear()
        deadline = time.monotonic() + 10
        while threading.active_count() > baseline + THREADS and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)

    blocks = Rounds(real_round, 5).run(settle)
    # Nothing of the package, and no record, outlives the calls.
    assert live(*kept) == before
    # The package and the host keep some blocks per request by themselves:
    # the same requests made without the module grow the count by one to
    # three blocks per request, up to five when this runs first in its
    # process, and never quite flat.  So the bound is loose, 10 blocks for
    # each of a round's 32 requests: a reply, a record or a client kept by
    # the module would cost dozens to hundreds per request (and the count
    # above).  One object kept per call is the stand-in test's to catch.
    assert typical_growth(blocks) < 10 * 32, blocks
