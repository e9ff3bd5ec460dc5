"""One client for a whole run.

The module makes a new client for every file (`anthropic.Anthropic(api_key=...)`,
looked up by the name `anthropic` in its namespace at each call), and the
package's constructor costs far more interpreter time than a request to a
local service. For the length of a run that name is bound to a factory that
hands every call the one client made here; the package's clients are
thread-safe and keep their connections alive. This is the only code that
rebinds anything in the module's namespace.
"""

from __future__ import annotations

import importlib
from contextlib import contextmanager
from types import ModuleType
from typing import Any, Iterator

import anthropic

# Imported by name: the native module ships no type information.
summarizer = importlib.import_module("orvantel.summarizer")

_UNBOUND = object()


class ClientFactory:
    """Stands where the `anthropic` package stands: `Anthropic(...)` with the
    shared client's key returns the shared client, and every other name is
    the package's own."""

    def __init__(self, client: anthropic.Anthropic, package: ModuleType = anthropic) -> None:
        self.client = client
        self.package = package

    def Anthropic(self, **kwargs: Any) -> anthropic.Anthropic:
        if kwargs == {"api_key": self.client.api_key}:
            return self.client
        # Another key, or other options: not the run's client.
        made: anthropic.Anthropic = self.package.Anthropic(**kwargs)
        return made

    def __getattr__(self, name: str) -> Any:
        return getattr(self.package, name)


@contextmanager
def shared_client(api_key: str, *, max_retries: int | None = None,
                  base_url: str | None = None) -> Iterator[anthropic.Anthropic]:
    """Makes one client and lets every call of the module use it until the
    block ends; then puts the previous binding back and closes the client,
    whatever ended the block."""
    options: dict[str, Any] = {"api_key": api_key}
    if max_retries is not None:
        options["max_retries"] = max_retries
    if base_url is not None:
        options["base_url"] = base_url
    client = anthropic.Anthropic(**options)
    try:
        namespace = summarizer.__dict__
        previous = namespace.get("anthropic", _UNBOUND)
        namespace["anthropic"] = ClientFactory(client)
        try:
            yield client
        finally:
            if previous is _UNBOUND:
                namespace.pop("anthropic", None)
            else:
                namespace["anthropic"] = previous
    finally:
        client.close()
