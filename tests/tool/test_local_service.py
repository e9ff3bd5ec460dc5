"""The local service's describing reply, read from the module's real prompt
and parsed by the module; its count of requests answered at once; its command
line."""

import threading
import time

import anthropic
import pytest

import orvantel.summarizer as summarizer
from orvantel.client import shared_client
from orvantel.local_service import Describe, MessagesService, describe, error, reply
from orvantel.request import MAX_TOKENS, MODEL, prompt
from orvantel.storage import FileSummary

from support.files import scanned
from support.offline import KEY, isolate, service_command


@pytest.fixture
def service(real_client, monkeypatch):
    with MessagesService(default=describe()) as running:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", running.url)
        yield running


MODULE = '''"""Reads the settings. More follows here."""
from __future__ import annotations

import os
import os.path, json
from . import sibling, other
from ..pkg.mod import thing

LIMIT = 3


def load(path):
    import csv
    return path


async def fetch():
    pass


class Settings:
    def method(self):
        import os


def _private():
    pattern = "\\d+"  # an invalid escape: warns while parsing, on newer hosts
'''

# 200 small functions, cut by the module in the middle of the 115th's name.
MANY = "import collections, string\n" + "".join(
    f"def f{n:03}():\n    return 1\n\n" for n in range(200)
)
assert MANY[:3000].endswith("\ndef f114(")

CASES = [
    pytest.param(
        scanned("pkg/settings.py", MODULE),
        "Python module `settings.py` defining 3 functions and 1 class; imports os, os.path, "
        "json, .sibling, .other, ..pkg.mod and 1 more. Reads the settings.",
        ["load", "fetch", "Settings", "_private"],
        ["os", "os.path", "json", ".sibling", ".other", "..pkg.mod", "csv"],
        ["python"],
        id="python",
    ),
    pytest.param(
        scanned("tests/test_cli.py", "import pytest\n\n\ndef test_run():\n    assert True\n"),
        "Python module `test_cli.py` defining 1 function; imports pytest.",
        ["test_run"],
        ["pytest"],
        ["python", "tests"],
        id="python-test",
    ),
    pytest.param(
        scanned("pkg/many.py", MANY),
        "Python module `many.py` defining 114 functions in its first 3000 characters; imports "
        "collections, string.",
        [f"f{n:03}" for n in range(114)],
        ["collections", "string"],
        ["python"],
        id="python-cut",
    ),
    pytest.param(
        scanned("pkg/consts.py", "X = 1\n"),
        "Python module `consts.py` with no top-level functions or classes; no imports.",
        [],
        [],
        ["python"],
        id="python-no-definitions",
    ),
    pytest.param(
        scanned("pkg/__init__.py", ""),
        "Empty Python module `__init__.py`.",
        [],
        [],
        ["python"],
        id="empty",
    ),
    # A title with backticks and a fenced block: the module strips every fence
    # from the reply, so the reply's texts must carry none.
    pytest.param(
        scanned("README.md", "# Using `tool`\n\n```json\n{}\n```\n"),
        'Markdown document `README.md` of 5 lines, titled "Using `tool`".',
        [],
        [],
        ["docs"],
        id="markdown",
    ),
    pytest.param(
        scanned(
            "src/parse.cpp", "// parse.cpp - reads tokens. More here.\n#include <vector>\nint x;\n"
        ),
        "C++ source `parse.cpp` of 3 lines. parse.cpp - reads tokens.",
        [],
        [],
        ["c++"],
        id="c++",
    ),
    pytest.param(
        scanned("scripts/run", "#!/bin/sh\n# Runs the suite\nexec pytest\n"),
        "File `run` of 3 lines. Runs the suite.",
        [],
        [],
        [],
        id="no-extension",
    ),
    pytest.param(
        scanned("data/big.txt", "x\n" * 2000),
        "Text file `big.txt` of at least 1500 lines.",
        [],
        [],
        ["text"],
        id="text-cut",
    ),
]


@pytest.mark.parametrize("file, summary, exports, dependencies, tags", CASES)
def test_the_reply_describes_the_file_the_prompt_shows(
    service, file, summary, exports, dependencies, tags
):
    results = [summarizer.summarize_file(file, KEY) for _ in range(2)]
    assert results[0] == FileSummary(
        path=file.path,
        summary=summary,
        exports=exports,
        dependencies=dependencies,
        tags=tags,
        lastModified=5.0,
        size=file.size,
        extension=file.extension,
    )
    assert results[1] == results[0]  # deterministic
    assert service.requests[0].body == service.requests[1].body


def test_a_file_that_does_not_parse_is_said_to(service):
    file = scanned("pkg/bad.py", "import os\n\ndef broken(:\n    pass\n")
    result = summarizer.summarize_file(file, KEY)
    assert result.summary.startswith("Python module `bad.py` that could not be parsed (line 3: ")
    assert (result.exports, result.dependencies, result.tags) == ([], [], ["python"])


def test_parsing_warns_nothing(service, recwarn):
    summarizer.summarize_file(scanned("pkg/settings.py", MODULE), KEY)
    assert [str(w.message) for w in recwarn] == []


def test_a_request_without_the_modules_prompt_is_refused(service):
    client = anthropic.Anthropic(api_key=KEY, max_retries=0)
    with pytest.raises(anthropic.BadRequestError):
        client.messages.create(
            model="claude-haiku-4-5",
            max_tokens=10,
            messages=[{"role": "user", "content": "Describe app.py"}],
        )
    client.close()


def message(content):
    return {
        "model": MODEL,
        "messages": [{"role": "user", "content": content}],
    }


@pytest.mark.parametrize(
    "path, content",
    [("app.py", MODULE), ("README.md", "# Title\n\nText.\n"), ("empty.txt", "")],
)
def test_counted_tokens_are_the_input_usage_of_the_reply_to_the_same_prompt(service, path, content):
    file = scanned(path, content)
    body = message(prompt(file.path, file.extension, file.content))
    client = anthropic.Anthropic(api_key=KEY, max_retries=0)
    try:
        counted = client.messages.count_tokens(**body)
        reply = client.messages.create(max_tokens=MAX_TOKENS, **body)
    finally:
        client.close()
    assert counted.input_tokens == reply.usage.input_tokens
    assert [r.path for r in service.requests] == ["/v1/messages/count_tokens", "/v1/messages"]


def test_counting_follows_the_default_reply_and_leaves_the_script_alone(real_client, monkeypatch):
    isolate(monkeypatch)
    with MessagesService(
        default=reply("{}", usage={"input_tokens": 77, "output_tokens": 5})
    ) as svc:
        svc.script(error(529))
        client = anthropic.Anthropic(api_key=KEY, base_url=svc.url, max_retries=0)
        try:
            assert client.messages.count_tokens(**message("anything")).input_tokens == 77
            with pytest.raises(anthropic.InternalServerError):
                client.messages.create(max_tokens=10, **message("anything"))
        finally:
            client.close()


@pytest.mark.parametrize(
    "default",
    [describe(), error(500)],
    ids=["no messages to count", "a default that answers no message"],
)
def test_what_cannot_be_counted_is_refused(real_client, monkeypatch, default):
    isolate(monkeypatch)
    body = {"model": MODEL, "messages": []} if isinstance(default, Describe) else message("x")
    with MessagesService(default=default) as svc:
        client = anthropic.Anthropic(api_key=KEY, base_url=svc.url, max_retries=0)
        try:
            with pytest.raises(anthropic.BadRequestError):
                client.messages.count_tokens(**body)
        finally:
            client.close()


def test_the_service_counts_the_requests_it_answers_at_once(monkeypatch):
    isolate(monkeypatch)
    files = [scanned(f"pkg/m{n}.py", f"def f{n}():\n    pass\n") for n in range(4)]
    with (
        MessagesService(default=describe(delay=0.5)) as service,
        shared_client(KEY, base_url=service.url),
    ):
        summarizer.summarize_file(files[0], KEY)
        assert service.max_in_flight == 1
        start = threading.Barrier(len(files))
        results = [None] * len(files)

        def worker(n):
            start.wait()
            results[n] = summarizer.summarize_file(files[n], KEY)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(len(files))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert service.max_in_flight == 4
    assert service.in_flight == 0
    assert [result.exports for result in results] == [[f"f{n}"] for n in range(4)]


def test_the_command_describes_after_its_delay(real_client, monkeypatch):
    with service_command("--delay", "0.3") as url:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", url)
        began = time.monotonic()
        result = summarizer.summarize_file(
            scanned("app.py", "import os\n\n\ndef main():\n    pass\n"), KEY
        )
        assert time.monotonic() - began >= 0.3  # a lower bound: the service slept that long
        assert (result.exports, result.dependencies) == (["main"], ["os"])


def test_a_stopped_service_leaves_no_reply_waiting_out_its_delay(real_client):
    service = MessagesService(default=describe(delay=60.0)).start()
    client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
    asking = threading.Thread(
        target=lambda: pytest.raises(
            anthropic.APIConnectionError,
            client.messages.create,
            model="m",
            max_tokens=1,
            messages=[{"role": "user", "content": "x"}],
        )
    )
    asking.start()
    deadline = time.monotonic() + 10
    while not service.in_flight and time.monotonic() < deadline:
        time.sleep(0.01)
    began = time.monotonic()
    service.stop()
    while service.in_flight and time.monotonic() < deadline:
        time.sleep(0.01)
    assert service.in_flight == 0 and time.monotonic() - began < 5
    asking.join(10)
    client.close()


def test_a_stopped_service_leaves_no_serving_thread_behind(real_client):
    before = set(threading.enumerate())
    service = MessagesService().start()
    # The client keeps its connection open after the reply, so the thread
    # serving it waits for a next request until the service shuts it.
    client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
    try:
        client.messages.create(model="m", max_tokens=1, messages=[{"role": "user", "content": "x"}])
        assert set(threading.enumerate()) - before
        service.stop()
        assert set(threading.enumerate()) - before == set()
    finally:
        service.stop()
        client.close()
