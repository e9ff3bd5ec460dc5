"""estimate_cost: flat per-file token and dollar estimate of a batch."""

import traceback

import pytest

import orvantel.summarizer as summarizer
from orvantel.scanner import ScannedFile

from expected import assert_type_message
from tracebacks import SOURCE


@pytest.mark.parametrize(
    "count, tokens, cost",
    [
        (0, 0, 0.0),
        (1, 250, 0.0004),
        (3, 750, 3 * 0.0004),
        (7, 1750, 7 * 0.0004),
        (10, 2500, 10 * 0.0004),
        (1_000_000, 250_000_000, 1_000_000 * 0.0004),
    ],
)
def test_tokens_and_cost_per_file(count, tokens, cost):
    result = summarizer.estimate_cost([None] * count)
    assert type(result) is dict
    assert list(result) == ["estimatedTokens", "estimatedCostUSD"]
    assert type(result["estimatedTokens"]) is int and result["estimatedTokens"] == tokens
    assert type(result["estimatedCostUSD"]) is float and result["estimatedCostUSD"] == cost


def test_cost_is_the_full_precision_double_product():
    cost = summarizer.estimate_cost([None, None, None])["estimatedCostUSD"]
    assert cost == 3.0 * 0.0004
    assert cost != 0.0012  # not rounded to a fixed number of decimals
    assert cost == 0.0012000000000000001


def test_cost_follows_the_count_not_the_tokens():
    # deriving the cost from the tokens would give other doubles for some counts
    assert any(n * 0.0004 != n * 250 * 0.0004 / 250 for n in range(200))
    for n in range(200):
        assert summarizer.estimate_cost([0] * n)["estimatedCostUSD"] == n * 0.0004


class Untouchable:
    """Any use of the element would raise."""

    def __getattribute__(self, name):
        raise AssertionError(f"element read: {name}")

    def __eq__(self, other):
        raise AssertionError("element compared")

    __hash__ = None

    def __bool__(self):
        raise AssertionError("element tested")


def test_elements_are_never_read():
    records = [ScannedFile("a.py", ".py", "x" * 10_000, 1.0, 10_000) for _ in range(3)]
    expected = summarizer.estimate_cost(records)
    assert summarizer.estimate_cost([Untouchable(), Untouchable(), Untouchable()]) == expected
    assert summarizer.estimate_cost([None, None, None]) == expected


def test_every_call_returns_a_new_dict():
    files = [None, None]
    first = summarizer.estimate_cost(files)
    first["estimatedTokens"] = -1
    first["extra"] = True
    second = summarizer.estimate_cost(files)
    assert second is not first
    assert second == {"estimatedTokens": 500, "estimatedCostUSD": 2 * 0.0004}


def test_no_module_name_is_needed(namespace, fake_anthropic):
    namespace.delete(
        "json", "re", "time", "anthropic", "FileSummary", "ScannedFile", "summarize_file"
    )
    assert summarizer.estimate_cost([1]) == {"estimatedTokens": 250, "estimatedCostUSD": 0.0004}
    assert fake_anthropic.clients == [] and fake_anthropic.requests == []


def test_files_by_keyword():
    assert summarizer.estimate_cost(files=[1, 2]) == {
        "estimatedTokens": 500,
        "estimatedCostUSD": 0.0008,
    }


class Files(list):
    pass


@pytest.mark.parametrize(
    "files, message",
    [
        ((1, 2), "Argument 'files' has incorrect type (expected list, got tuple)"),
        (None, "Argument 'files' has incorrect type (expected list, got NoneType)"),
        ({"a": 1}, "Argument 'files' has incorrect type (expected list, got dict)"),
        (Files([1]), "Argument 'files' has incorrect type (expected list, got Files). "),
    ],
    ids=["tuple", "None", "dict", "list-subclass"],
)
def test_files_must_be_exactly_a_list(files, message):
    with pytest.raises(TypeError) as info:
        summarizer.estimate_cost(files)
    assert_type_message(str(info.value), message)
    assert [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename == SOURCE] == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((), r"^estimate_cost\(\) takes exactly 1 positional argument \(0 given\)$"),
        (([], []), r"^estimate_cost\(\) takes exactly 1 positional argument \(2 given\)$"),
    ],
)
def test_argument_count_errors_name_the_definition_line(args, message):
    with pytest.raises(TypeError, match=message) as info:
        summarizer.estimate_cost(*args)
    entries = [
        (e.name, e.lineno)
        for e in traceback.extract_tb(info.value.__traceback__)
        if e.filename == SOURCE
    ]
    assert entries == [("orvantel.summarizer.estimate_cost", 99)]
