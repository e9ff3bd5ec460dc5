"""Repeated calls on every path hold no memory: a reference kept by mistake
shows as allocated blocks that grow with the number of calls."""

import gc
import sys
import types
import warnings

import pytest

import orvantel.summarizer as summarizer
from orvantel.scanner import ScannedFile

FILE = ScannedFile("src/app.py", ".py", "print('hi')\n" * 400, 1700000000.0, 4800)
REPLY = '```json\n{"summary": "s", "exports": ["a"], "dependencies": [], "tags": ["t"]}\n```'


class Client:
    def __init__(self, **kwargs):
        self.messages = self

    def create(self, **request):
        return types.SimpleNamespace(content=[types.SimpleNamespace(text=REPLY)])


class FailingClient(Client):
    def create(self, **request):
        raise ConnectionError("refused")


def swallow(call):
    def run():
        try:
            call()
        except (TypeError, AttributeError):
            pass

    return run


CALLS = {
    "reply": lambda: summarizer.summarize_file(FILE, "key"),
    "keywords": lambda: summarizer.summarize_file(file=FILE, api_key="key"),
    "batch": lambda: summarizer.summarize_files([FILE, FILE], "key", lambda *a: None),
    "estimate": lambda: summarizer.estimate_cost([FILE] * 3),
    "dict path": lambda: type(summarizer.estimate_cost).__call__(
        summarizer.estimate_cost, files=[]
    ),
    "count error": swallow(lambda: summarizer.summarize_file(FILE)),
    "keyword error": swallow(lambda: summarizer.summarize_files([], "k", nope=1)),
    "type error": swallow(lambda: summarizer.summarize_file(FILE, None)),
    "body error": swallow(lambda: summarizer.summarize_file(types.SimpleNamespace(), "key")),
}


def assert_no_growth(call):
    for _ in range(200):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        call()
    gc.collect()
    assert sys.getallocatedblocks() - before < 50


@pytest.mark.parametrize("client", [Client, FailingClient], ids=["reply", "fallback"])
@pytest.mark.parametrize("name", CALLS)
def test_no_growth(namespace, name, client):
    namespace.set(
        anthropic=types.SimpleNamespace(Anthropic=client),
        time=types.SimpleNamespace(sleep=lambda seconds: None),
    )
    assert_no_growth(CALLS[name])


class Holder:
    cost = summarizer.estimate_cost


def churn_attributes():
    f = summarizer.summarize_files
    f.__doc__ = f"doc {id(f)}"
    f.__name__ = f"name {id(f)}"
    f.__qualname__ = f"qualname {id(f)}"
    f.__module__ = f"module {id(f)}"
    f.__defaults__ = (object(),)
    f.__kwdefaults__ = {"on_progress": object()}
    f.__annotations__ = {"files": object()}
    f.extra = object()
    del f.__doc__, f.__module__, f.__annotations__, f.__kwdefaults__, f.extra
    f.__annotations__  # noqa: B018 - the read makes them afresh
    repr(f), f.__reduce__(), f.__reduce__(1)
    for name in ("__name__", "__defaults__", "__annotations__"):
        try:
            setattr(f, name, [])
        except TypeError:
            pass
    Holder.cost, Holder().cost, Holder().cost


def test_attribute_changes_hold_no_memory(pristine_functions):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_no_growth(churn_attributes)
