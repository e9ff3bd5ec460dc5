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
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from types import ModuleType
from typing import TYPE_CHECKING, Any

from orvantel import deferred
from orvantel.likely import Reply

if TYPE_CHECKING:
    import anthropic

    from orvantel.limiter import Limiter

_UNBOUND = object()


def load_package() -> ModuleType:
    """The client package, its code run now if it was deferred (or imported
    now if it was not)."""
    import anthropic

    deferred.load(anthropic)
    return anthropic


class Usage:
    """Tokens the service reported, summed over replies. Workers of one run
    add to it from their threads.

    Each reply whose model and prompt are known is also kept, until the run
    takes it (`take`) to record at its next commit: the history the likely
    estimate learns from."""

    def __init__(self) -> None:
        self.replies = 0
        self.input_tokens = 0
        self.output_tokens = 0
        self._kept: list[Reply] = []
        self._lock = threading.Lock()

    def add(self, usage: Any, *, model: str | None = None, prompt_chars: int | None = None) -> None:
        """Adds a reply's `usage` (`anthropic.types.Usage`); a reply without
        one counts as a reply of no tokens. With the request's `model` and
        the length of its prompt, the reply is kept for the history too."""
        input_tokens = getattr(usage, "input_tokens", None) or 0
        output_tokens = getattr(usage, "output_tokens", None) or 0
        with self._lock:
            self.replies += 1
            self.input_tokens += input_tokens
            self.output_tokens += output_tokens
            if model is not None and prompt_chars is not None and usage is not None:
                self._kept.append(Reply(model, prompt_chars, input_tokens, output_tokens))

    def take(self) -> list[Reply]:
        """The replies kept since the last call, handed over once."""
        with self._lock:
            taken, self._kept = self._kept, []
        return taken


def _request_of(kwargs: dict[str, Any]) -> dict[str, Any]:
    """The model and the prompt's length of a request, as `Usage.add` takes them."""
    model = kwargs.get("model")
    try:
        content = kwargs["messages"][0]["content"]
    except (KeyError, IndexError, TypeError):
        content = None
    if not isinstance(model, str) or not isinstance(content, str):
        return {}
    return {"model": model, "prompt_chars": len(content)}


class Replies:
    """What a run hears of each reply at the seam, as it arrives, before the
    module reads it: its text goes to `keep` under the cache key of the file
    it answers, and an authentication or permission error goes to `refused`.

    The run names the file before each request (`expect`, on the thread that
    is to make it): the module calls its progress callback, then makes that
    file's one request on the same thread."""

    def __init__(
        self,
        keep: Callable[[str, str], None] | None = None,
        refused: Callable[[Exception], None] | None = None,
    ) -> None:
        self._keep = keep
        self._refused = refused
        self._local = threading.local()

    def expect(self, key: str) -> None:
        """The next request made on this thread is for the file of `key`."""
        self._local.key = key

    def take(self) -> str | None:
        """The key named for the request about to be made on this thread."""
        key: str | None = getattr(self._local, "key", None)
        self._local.key = None  # one request a file: never a second reply under it
        return key

    def failed(self, error: Exception) -> None:
        """A request raised `error`; a refused key is told to `refused`."""
        import anthropic

        refused = (anthropic.AuthenticationError, anthropic.PermissionDeniedError)
        if self._refused is not None and isinstance(error, refused):
            self._refused(error)

    def received(self, key: str | None, reply: Any) -> None:
        """A reply arrived for the request named `key`."""
        if key is None or self._keep is None:
            return
        try:
            text = reply.content[0].text
        except (AttributeError, IndexError, TypeError):
            return  # nothing the module can use: it falls back, and nothing is kept
        if isinstance(text, str):
            self._keep(key, text)


class _CountedMessages:
    def __init__(self, messages: Any, usage: Usage, replies: Replies | None = None) -> None:
        self._messages = messages
        self._usage = usage
        self._replies = replies

    def create(self, **kwargs: Any) -> Any:
        replies = self._replies
        key = replies.take() if replies is not None else None
        try:
            reply = self._messages.create(**kwargs)
        except Exception as error:
            if replies is not None:
                replies.failed(error)
            raise
        self._usage.add(getattr(reply, "usage", None), **_request_of(kwargs))
        if replies is not None:
            replies.received(key, reply)
        return reply

    def __getattr__(self, name: str) -> Any:
        return getattr(self._messages, name)


class CountedClient:
    """A client whose `messages.create` adds each reply's usage to a tally;
    everything else is the client's own."""

    def __init__(
        self, client: anthropic.Anthropic, usage: Usage, replies: Replies | None = None
    ) -> None:
        self.client = client
        self.messages = _CountedMessages(client.messages, usage, replies)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.client, name)


class ClientFactory:
    """Stands where the `anthropic` package stands: `Anthropic(...)` with the
    shared client's key returns the shared client, and every other name is
    the package's own. With a `usage` tally, the clients it hands out count
    the tokens of every reply into it, and tell `replies` of each."""

    def __init__(
        self,
        client: anthropic.Anthropic,
        package: ModuleType | None = None,
        usage: Usage | None = None,
        replies: Replies | None = None,
    ) -> None:
        self.client = client
        self.package = package if package is not None else load_package()
        self.usage = usage
        self.replies = replies
        self._handed: Any = client if usage is None else CountedClient(client, usage, replies)

    def Anthropic(self, **kwargs: Any) -> Any:
        if kwargs == {"api_key": self.client.api_key}:
            return self._handed
        # Another key, or other options: not the run's client.
        made: anthropic.Anthropic = self.package.Anthropic(**kwargs)
        return made if self.usage is None else CountedClient(made, self.usage, self.replies)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.package, name)


def make_client(
    api_key: str,
    *,
    max_retries: int | None = None,
    base_url: str | None = None,
    timeout: float | None = None,
    limiter: Limiter | None = None,
) -> anthropic.Anthropic:
    """A client of the package with the run's options; the key goes here and
    nowhere else. With a `limiter`, every attempt of every request passes
    through it (see `orvantel.limiter`)."""
    import anthropic

    deferred.load(anthropic)  # here, on the calling thread
    options: dict[str, Any] = {"api_key": api_key}
    if limiter is not None:
        options["middleware"] = [limiter.handle]
    if max_retries is not None:
        options["max_retries"] = max_retries
    if timeout is not None:
        options["timeout"] = timeout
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
    timeout: float | None = None,
    replies: Replies | None = None,
    limiter: Limiter | None = None,
) -> Iterator[anthropic.Anthropic]:
    """Makes one client and lets every call of the module use it until the
    block ends; then puts the previous binding back and closes the client,
    whatever ended the block. With `usage`, every reply's tokens are added
    to it, and `replies` hears of each reply; with `limiter`, every request
    is paced by it."""
    client = make_client(
        api_key, max_retries=max_retries, base_url=base_url, timeout=timeout, limiter=limiter
    )
    try:
        with standing_in(ClientFactory(client, usage=usage, replies=replies)):
            yield client
    finally:
        client.close()
