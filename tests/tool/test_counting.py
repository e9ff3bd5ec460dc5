"""Counting each file's input tokens with the service before spending: the
counts the local service gives are the input usage it reports for the same
requests, in the files' order, asked for in parallel; the first failure
stops what has not started."""

import threading
import time
import types

import anthropic
import pytest

from orvantel.counting import count_tokens
from orvantel.request import MAX_TOKENS, MODEL, prompt

from support.files import scanned
from support.offline import KEY

FILES = [scanned(f"pkg/m{n}.py", f"def f{n}():\n    return {'x' * n * 40!r}\n") for n in range(12)]


def test_the_counts_are_the_input_usage_the_service_reports(service):
    client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
    try:
        counted = count_tokens(client, FILES)
        reported = [
            client.messages.create(
                model=MODEL,
                max_tokens=MAX_TOKENS,
                messages=[{"role": "user", "content": prompt(f.path, f.extension, f.content)}],
            ).usage.input_tokens
            for f in FILES
        ]
    finally:
        client.close()
    assert counted == reported
    assert len(set(counted)) == len(FILES)  # distinct, so the order is shown too


class Counter:
    """A stand-in client: counts by prompt length after a pause, noting how
    many calls are under way at once; a prompt with "fail" in it raises."""

    def __init__(self, pause=0.05):
        self.pause = pause
        self.lock = threading.Lock()
        self.now = self.most = 0
        self.asked = []
        self.messages = types.SimpleNamespace(count_tokens=self.count_tokens)

    def count_tokens(self, model, messages):
        content = messages[0]["content"]
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
            self.asked.append(content)
        try:
            time.sleep(self.pause)
            if "fail" in content:
                raise anthropic.APIConnectionError(request=None)
            return types.SimpleNamespace(input_tokens=len(content))
        finally:
            with self.lock:
                self.now -= 1


def test_counts_are_asked_for_in_parallel_and_come_back_in_order():
    client = Counter()
    counted = count_tokens(client, FILES, jobs=4)
    assert counted == [len(prompt(f.path, f.extension, f.content)) for f in FILES]
    assert client.most == 4


def test_the_first_failure_is_raised_and_what_has_not_started_is_not_sent():
    files = [scanned("fail.py", "x\n"), *FILES]
    client = Counter(pause=0.2)
    with pytest.raises(anthropic.APIConnectionError):
        count_tokens(client, files, jobs=2)
    assert len(client.asked) < len(files)


def test_no_files_ask_nothing():
    client = Counter()
    assert count_tokens(client, []) == [] and client.asked == []
