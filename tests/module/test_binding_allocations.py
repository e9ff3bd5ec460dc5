"""Binding allocates nothing: positional and keyword arguments are bound
straight from the caller's vector, whatever mix of them a call uses.

An allocator call is counted through the host's allocator hooks: with every
allocation made to fail, a call that makes none still succeeds. A tuple or
dictionary can come from the host's free lists without an allocator call,
so for the calls whose body makes neither, those free lists are emptied
first; the one list `summarize_files` returns comes from its free list,
which the warm-up calls fill.
"""

from __future__ import annotations

from typing import Callable

import pytest

import orvantel.summarizer as summarizer

_testcapi = pytest.importorskip("_testcapi")

FILES: list[object] = []
KEY = "key"

estimate_cost = summarizer.estimate_cost
summarize_files = summarizer.summarize_files

CALLS: dict[str, tuple[Callable[[], object], bool]] = {
    # The result dictionary and its float come from the free lists.
    "estimate_cost(files)": (lambda: estimate_cost(FILES), False),
    "estimate_cost(files=files)": (lambda: estimate_cost(files=FILES), False),
    "summarize_files(files, key)": (lambda: summarize_files(FILES, KEY), True),
    "summarize_files(files, key, None)": (lambda: summarize_files(FILES, KEY, None), True),
    "summarize_files(files, api_key=key)": (lambda: summarize_files(FILES, api_key=KEY), True),
    "summarize_files(files=files, api_key=key)": (
        lambda: summarize_files(files=FILES, api_key=KEY),
        True,
    ),
    "summarize_files(api_key=key, files=files)": (
        lambda: summarize_files(api_key=KEY, files=FILES),
        True,
    ),
    "summarize_files(files, key, on_progress=None)": (
        lambda: summarize_files(FILES, KEY, on_progress=None),
        True,
    ),
}


def allocator_calls(call: Callable[[], object]) -> int | None:
    """How many allocations `call()` makes: the least n for which it
    succeeds when every allocation after the n-th fails."""
    for allowed in range(100):
        _testcapi.set_nomemory(allowed, 0)
        try:
            call()
        except MemoryError:
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return allowed
    return None


def hold_free_lists() -> list[object]:
    """Fresh tuples of one to three items and dictionaries, with and without
    keys, more than the free lists keep: while they live, those lists are
    empty."""
    held: list[object] = [(i,) for i in range(3000)]
    held += [(i, i) for i in range(3000)] + [(i, i, i) for i in range(3000)]
    held += [{} for _ in range(200)] + [{"k": i} for i in range(200)]
    return held


@pytest.mark.parametrize("name", CALLS)
def test_binding_makes_no_allocator_call(name: str) -> None:
    call, empty_free_lists = CALLS[name]
    for _ in range(10):
        call()
    held = hold_free_lists() if empty_free_lists else None
    made = allocator_calls(call)
    del held
    assert made == 0, f"{name} made {made} allocator calls"
