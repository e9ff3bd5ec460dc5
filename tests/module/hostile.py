"""What the property tests share: their settings, the exceptions that hostile
objects raise, a stateless stand-in for the client package, outcomes that
compare by value, and the check that the module still works."""

import os
import sys
import tempfile
import traceback
import types

from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

import orvantel.summarizer as summarizer

from expected import GOOD_REPLY, good_summary
from support.files import scanned
from tracebacks import SOURCE

# Modest runs, so the suite stays quick on every host (ORVANTEL_EXAMPLES asks
# for a longer hunt).  Nothing is written into the checkout: no example
# database, and hypothesis keeps its other caches in the temporary directory.
# The namespace fixture is restored by hand after every example, so sharing
# it between examples is safe.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "orvantel-hypothesis"))
PROPERTY = settings(
    max_examples=int(os.environ.get("ORVANTEL_EXAMPLES", "150")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

SUMMARIZE_FILE = summarizer.summarize_file
SUMMARIZE_FILES = summarizer.summarize_files
ESTIMATE_COST = summarizer.estimate_cost
FUNCTIONS = {
    "summarize_file": SUMMARIZE_FILE,
    "summarize_files": SUMMARIZE_FILES,
    "estimate_cost": ESTIMATE_COST,
}


class Oops(Exception):
    """An ordinary failure: the guard of summarize_file catches it."""


class Halt(BaseException):
    """A failure outside `Exception`: nothing in the module catches it."""


def tb_name(function):
    return f"orvantel.summarizer.{function}"


class Client:
    """Stands where the client package stands.  Every request gets the reply
    that `answer(request)` gives (a ready reply object, or an exception to
    raise); keeps no state of its own, so any number of threads can share it.
    `on_client` sees each constructor's keywords."""

    def __init__(self, answer=None, on_client=None):
        self.answer = answer or (lambda request: text_reply(GOOD_REPLY))
        self.on_client = on_client

    def Anthropic(self, **kwargs):
        if self.on_client is not None:
            self.on_client(kwargs)
        answer = self.answer

        class Messages:
            def create(self, **request):
                reply = answer(request)
                if isinstance(reply, BaseException):
                    raise reply
                return reply

        return types.SimpleNamespace(messages=Messages())


def text_reply(text):
    return types.SimpleNamespace(content=[types.SimpleNamespace(text=text)])


def module_entries(exc):
    """(traceback name, line) of every entry the module added, outermost first."""
    return [
        (entry.name, entry.lineno)
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.filename == SOURCE
    ]


class Raised:
    """An exception as the tests compare it: its type, its text, the module's
    traceback entries and the name of the innermost frame."""

    def __init__(self, kind, message, entries, innermost):
        self.kind, self.message, self.entries, self.innermost = kind, message, entries, innermost

    @classmethod
    def of(cls, exc):
        frames = traceback.extract_tb(exc.__traceback__)
        return cls(type(exc), str(exc), module_entries(exc), frames[-1].name if frames else None)

    def _key(self):
        return (self.kind, self.message, self.entries, self.innermost)

    def __eq__(self, other):
        return isinstance(other, Raised) and self._key() == other._key()

    def __repr__(self):
        return f"Raised{self._key()!r}"


def outcome(call):
    """What `call()` returned, or the Raised it ended with.  A return must
    leave no exception pending or handled behind."""
    try:
        result = call()
    except BaseException as exc:  # noqa: B036 - Halt is one of the outcomes
        return Raised.of(exc)
    assert sys.exc_info() == (None, None, None)
    return result


def assert_module_works():
    """The three functions still give their plain results."""
    client = Client()
    saved = summarizer.__dict__.get("anthropic")
    summarizer.__dict__["anthropic"] = client
    try:
        file = scanned(path="after/hostile.py")
        assert SUMMARIZE_FILE(file, "k") == good_summary(file)
        assert SUMMARIZE_FILES([file], "k") == [good_summary(file)]
        assert ESTIMATE_COST([file, file]) == {
            "estimatedTokens": 500,
            "estimatedCostUSD": 2 * 0.0004,
        }
    finally:
        summarizer.__dict__["anthropic"] = saved
