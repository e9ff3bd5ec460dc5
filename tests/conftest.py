"""Fixtures of both folders of tests.  Nothing here imports the native
module at collection, so the walk's tests run without a build."""

import pytest

from support.offline import isolate
from support.stand_ins import FakeAnthropic, Namespace


@pytest.fixture
def namespace():
    ns = Namespace()
    yield ns
    ns.restore()


@pytest.fixture
def fake_anthropic():
    ns = Namespace()
    fake = FakeAnthropic()
    ns.set(anthropic=fake)
    yield fake
    ns.restore()


@pytest.fixture
def real_client(namespace, monkeypatch):
    """The real client package in the module namespace, with nothing that
    could take its requests off this machine."""
    import anthropic

    assert isinstance(anthropic.Anthropic, type)  # the package itself, not a stand-in
    isolate(monkeypatch)
    namespace.set(anthropic=anthropic)


@pytest.fixture
def service(monkeypatch):
    """The local Messages service answering as it does for --offline, with
    the variables that would send the client package elsewhere cleared.
    Files that need another service define their own `service`."""
    from orvantel.local_service import MessagesService, describe

    isolate(monkeypatch)
    with MessagesService(default=describe()) as running:
        yield running
