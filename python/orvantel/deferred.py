"""Packages whose code runs at their first use: the client package, and `requests`.

Importing `anthropic` builds some 1,750 model classes (1.4 s and more), and
freeing them at exit takes half a second again, while a run that sends no
request needs none of it. `defer_package()` enters the package in
`sys.modules` as a module that holds its import spec and nothing more;
whoever imports the package by name, the native module's loading among them,
gets that module object, and the first read of any other attribute runs the
package's code into that very object, which from then on is the package
itself, a plain module.

The standard library's `importlib.util.LazyLoader` runs the code at the
first read of any attribute, `__spec__` included; but the host reads
`__spec__` of every module it finds in `sys.modules` (to wait for one that
another thread is importing), the native module's loading and every import
statement among them, so the package would be imported at once. Here the
entries that the import system itself reads stay plain, except `__path__`,
which importing a submodule reads: that runs the package's code first.

As with `LazyLoader`, a module that is loading is not safe for another thread
to read: the command loads the package on its calling thread
(`orvantel.client.make_client`) before any worker starts.

Screening for secrets defers `requests` the same way (`orvantel.screening`):
detect-secrets' plugins import it to verify what they find with a service,
which screening never does, and importing it costs a tenth of a second.
"""

from __future__ import annotations

import gc
import importlib.util
import sys
import threading
import types
from typing import Any

PACKAGE = "anthropic"

_LOCK = threading.Lock()


class _Deferred(types.ModuleType):
    """A package whose code has not run yet."""

    def __getattr__(self, name: str) -> Any:
        # Reached only for names that the module's dictionary lacks.
        load(self)
        return getattr(self, name)


def defer_package(name: str = PACKAGE) -> None:
    """Enters the package `name` in `sys.modules` with its code not run, unless
    it is there already or cannot be found (its import then fails where it
    is first made, as it would have)."""
    if name in sys.modules:
        return
    spec = importlib.util.find_spec(name)
    if spec is None or spec.loader is None:
        return
    module = importlib.util.module_from_spec(spec)
    # Read when a submodule is imported: it must run the package's code first.
    module.__dict__.pop("__path__", None)
    module.__class__ = _Deferred
    sys.modules[name] = module


def is_deferred(module: object) -> bool:
    """Whether `module`'s code has yet to run."""
    return isinstance(module, _Deferred)


def load(module: types.ModuleType) -> None:
    """Runs a deferred package's code into `module`; nothing for any other
    module. A failure removes it from `sys.modules`, as a failed import does."""
    with _LOCK:
        if not isinstance(module, _Deferred):
            return  # loaded while this thread waited
        # Plain from here on: the package's own reads of itself while its
        # code runs must not come back here.
        module.__class__ = types.ModuleType  # type: ignore[assignment]
        spec = module.__spec__
        assert spec is not None and spec.loader is not None
        if spec.submodule_search_locations is not None:
            module.__path__ = spec.submodule_search_locations
        # The collector would run over the package's classes again and again
        # while they are made, none of them garbage: a fifth of the time.
        collecting = gc.isenabled()
        gc.disable()
        try:
            spec.loader.exec_module(module)
        except BaseException:
            if sys.modules.get(spec.name) is module:
                del sys.modules[spec.name]
            raise
        finally:
            if collecting:
                gc.enable()
