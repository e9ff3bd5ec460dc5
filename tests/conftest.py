"""Shared fixtures: stand-ins rebound in the module namespace.

No test may reach the network, so every test runs with `anthropic` in the
module namespace replaced by a recording stand-in (see `fake_anthropic`).
"""

import types
import warnings

import pytest

import orvantel.summarizer as summarizer

_MISSING = object()


class Namespace:
    """Rebinds names in the module namespace and restores them afterwards."""

    def __init__(self):
        self._ns = summarizer.__dict__
        self._order = list(self._ns)
        self._saved = {}

    def set(self, **names):
        for name, value in names.items():
            self._saved.setdefault(name, self._ns.get(name, _MISSING))
            self._ns[name] = value

    def delete(self, *names):
        for name in names:
            self._saved.setdefault(name, self._ns.get(name, _MISSING))
            self._ns.pop(name, None)

    def restore(self):
        for name, value in self._saved.items():
            if value is _MISSING:
                self._ns.pop(name, None)
            else:
                self._ns[name] = value
        self._saved.clear()
        # A deleted name comes back at the end; put the original order back,
        # which other tests check.
        if list(self._ns) != self._order:
            entries = {key: self._ns.pop(key) for key in list(self._ns)}
            self._ns.update((key, entries.pop(key)) for key in self._order if key in entries)
            self._ns.update(entries)


@pytest.fixture
def namespace():
    ns = Namespace()
    yield ns
    ns.restore()


FUNCTIONS = [summarizer.summarize_file, summarizer.summarize_files, summarizer.estimate_cost]
WRITABLE = ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__",
            "__annotations__"]


@pytest.fixture
def pristine_functions():
    """Puts every function's attributes back as they were, whatever a test
    assigned or deleted."""
    saved = [(f, {name: getattr(f, name) for name in WRITABLE}, dict(f.__dict__)) for f in FUNCTIONS]
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for f, values, attributes in saved:
            for name, value in values.items():
                setattr(f, name, value)
            f.__dict__.clear()
            f.__dict__.update(attributes)


class FakeAnthropic:
    """Stands where the `anthropic` package stands: `Anthropic(api_key=...)`
    gives a client whose `messages.create(**kwargs)` records its keywords and
    answers with the next scripted reply (a text, an exception to raise, or a
    ready reply object)."""

    def __init__(self):
        self.replies = []
        self.clients = []  # the api_key of each client made
        self.requests = []  # the keyword arguments of each create call

    def reply(self, *items):
        self.replies.extend(items)

    def Anthropic(self, **kwargs):
        self.clients.append(kwargs)
        fake = self

        class Messages:
            def create(self, **request):
                fake.requests.append(request)
                item = fake.replies.pop(0) if fake.replies else ConnectionError("no reply scripted")
                if isinstance(item, BaseException):
                    raise item
                if isinstance(item, str):
                    return types.SimpleNamespace(content=[types.SimpleNamespace(text=item)])
                return item

        return types.SimpleNamespace(messages=Messages())


@pytest.fixture(autouse=True)
def fake_anthropic():
    ns = Namespace()
    fake = FakeAnthropic()
    ns.set(anthropic=fake)
    yield fake
    ns.restore()


@pytest.fixture
def service(monkeypatch):
    """The local Messages service answering as it does for --offline, with
    the variables that would send the client package elsewhere cleared.
    Files that need another service define their own `service`."""
    from offline import isolate
    from orvantel.local_service import MessagesService, describe

    isolate(monkeypatch)
    with MessagesService(default=describe()) as running:
        yield running
