"""One client for a whole run.

The module makes a new client for every file (`anthropic.Anthropic(api_key=...)`,
looked up by the name `anthropic` in its namespace at each call), and the
package's constructor costs far more interpreter time than a request to a
local service. For the length of a run that name is bound to a factory that
hands every call the one client made here; the package's clients are
thread-safe and keep their connections alive. The factory also sums the
`usage` of every reply the module receives, as the service counted it.

`standing_in` is the seam itself: the batch mode binds its own stand-ins
through it. This is the only code that rebinds anything in the module's
namespace.

Nothing here imports the package or the native module when this module is
imported: a run that sends no request never runs the package's code (see
`orvantel.deferred`), and `make_client` runs it on the calling thread.
"""

from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import ModuleType
from typing import TYPE_CHECKING, Any

from orvantel import deferred

if TYPE_CHECKING:
    import anthropic

_UNBOUND = object()


def load_package() -> ModuleType:
    """The client package, its code run now if it was deferred (or imported
    now if it was not)."""
    import anthropic

    deferred.load(anthropic)
    return anthropic


class Usage:
    """Tokens the service reported, summed over replies. Workers of one run
    add to it from their threads."""

    def __init__(self) -> None:
        self.replies = 0
        self.input_tokens = 0
        self.output_tokens = 0
        self._lock = threading.Lock()

    def add(self, usage: Any) -> None:
        """Adds a reply's `usage` (`anthropic.types.Usage`); a reply without
        one counts as a reply of no tokens."""
        input_tokens = getattr(usage, "input_tokens", None) or 0
        output_tokens = getattr(usage, "output_tokens", None) or 0
        with self._lock:
            self.replies += 1
            self.input_tokens += input_tokens
            self.output_tokens += output_tokens


class _CountedMessages:
    def __init__(self, messages: Any, usage: Usage) -> None:
        self._messages = messages
        self._usage = usage

    def create(self, **kwargs: Any) -> Any:
        reply = self._messages.create(**kwargs)
        self._usage.add(getattr(reply, "usage", None))
        return reply

    def __getattr__(self, name: str) -> Any:
        return getattr(self._messages, name)


class CountedClient:
    """A client whose `messages.create` adds each reply's usage to a tally;
    everything else is the client's own."""

    def __init__(self, client: anthropic.Anthropic, usage: Usage) -> None:
        self.client = client
        self.messages = _CountedMessages(client.messages, usage)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.client, name)


class ClientFactory:
    """Stands where the `anthropic` package stands: `Anthropic(...)` with the
    shared client's key returns the shared client, and every other name is
    the package's own. With a `usage` tally, the clients it hands out count
    the tokens of every reply into it."""

    def __init__(
        self,
        client: anthropic.Anthropic,
        package: ModuleType | None = None,
        usage: Usage | None = None,
    ) -> None:
        self.client = client
        self.package = package if package is not None else load_package()
        self.usage = usage
        self._handed: Any = client if usage is None else CountedClient(client, usage)

    def Anthropic(self, **kwargs: Any) -> Any:
        if kwargs == {"api_key": self.client.api_key}:
            return self._handed
        # Another key, or other options: not the run's client.
        made: anthropic.Anthropic = self.package.Anthropic(**kwargs)
        return made if self.usage is None else CountedClient(made, self.usage)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.package, name)


def make_client(
    api_key: str, *, max_retries: int | None = None, base_url: str | None = None
) -> anthropic.Anthropic:
    """A client of the package with the run's options; the key goes here and nowhere else."""
    import anthropic

    deferred.load(anthropic)  # here, on the calling thread
    options: dict[str, Any] = {"api_key": api_key}
    if max_retries is not None:
        options["max_retries"] = max_retries
    if base_url is not None:
        options["base_url"] = base_url
    return anthropic.Anthropic(**options)


@contextmanager
def standing_in(package: object) -> Iterator[None]:
    """Binds the module's name `anthropic` to `package` until the block ends,
    then puts the previous binding back (or none, if there was none),
    whatever ended the block, Ctrl-C included."""
    from orvantel import summarizer

    namespace = summarizer.__dict__
    previous = namespace.get("anthropic", _UNBOUND)
    namespace["anthropic"] = package
    try:
        yield
    finally:
        if previous is _UNBOUND:
            namespace.pop("anthropic", None)
        else:
            namespace["anthropic"] = previous


@contextmanager
def shared_client(
    api_key: str,
    *,
    max_retries: int | None = None,
    base_url: str | None = None,
    usage: Usage | None = None,
) -> Iterator[anthropic.Anthropic]:
    """Makes one client and lets every call of the module use it until the
    block ends; then puts the previous binding back and closes the client,
    whatever ended the block. With `usage`, every reply's tokens are added
    to it."""
    client = make_client(api_key, max_retries=max_retries, base_url=base_url)
    try:
        with standing_in(ClientFactory(client, usage=usage)):
            yield client
    finally:
        client.close()
