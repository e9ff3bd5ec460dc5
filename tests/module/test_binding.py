"""Argument binding of summarize_file, summarize_files and estimate_cost.

Binding fills the parameters from positions and keywords, refuses wrong
counts and bad keywords with TypeErrors that carry one traceback entry for
the function's definition line, and then tests `files` and `api_key` for
their exact built-in types (no traceback entry).  The body never runs when
binding fails.
"""

import sys
import traceback
import types
import warnings

import pytest

import orvantel.summarizer as summarizer

from expected import assert_type_message
from tracebacks import SOURCE

LINES = {"summarize_file": 16, "summarize_files": 75, "estimate_cost": 99}
# Held here: some tests rebind summarize_file in the module namespace.
summarize_file = summarizer.summarize_file
summarize_files = summarizer.summarize_files
estimate_cost = summarizer.estimate_cost
FUNCTIONS = {
    "summarize_file": summarize_file,
    "summarize_files": summarize_files,
    "estimate_cost": estimate_cost,
}
X = object()  # a placeholder argument; binding fails before it is looked at


# The two ways into a function.  They take no named parameter of their own,
# so that no keyword name is compared (or fails to compare) before the
# module's binding sees it.


def direct(*args, **kwargs):
    f, *args = args
    return f(*args, **kwargs)


def via_call_slot(*args, **kwargs):
    # The function type's own generic call slot: an argument tuple and a
    # keyword dictionary instead of the vector call.
    f, *args = args
    return type(f).__call__(f, *args, **kwargs)


routes = pytest.mark.parametrize("call", [direct, via_call_slot], ids=["vectorcall", "call-slot"])


def module_entries(exc):
    return [e for e in traceback.extract_tb(exc.__traceback__) if e.filename == SOURCE]


def assert_binding_entry(exc, name, position=-1):
    """One traceback entry for the function, at its definition line; it is the
    last entry unless the error came from code that binding called."""
    entry = traceback.extract_tb(exc.__traceback__)[position]
    assert (entry.filename, entry.name, entry.lineno) == (
        SOURCE,
        f"orvantel.summarizer.{name}",
        LINES[name],
    )
    assert len(module_entries(exc)) == 1


def assert_no_module_entry(exc):
    """The traceback ends in this file's own frames."""
    entries = traceback.extract_tb(exc.__traceback__)
    assert entries[-1].filename == __file__
    assert module_entries(exc) == []


@pytest.fixture
def batch_calls(namespace):
    """Replaces the module's summarize_file (as the batch loop sees it) with a
    recorder of its positional arguments."""
    calls = []

    def fake_summarize_file(*args, **kwargs):
        calls.append((args, kwargs))
        return ("summary of", args[0])

    namespace.set(summarize_file=fake_summarize_file)
    return calls


def plain_file(path="src/app.py"):
    """Not a ScannedFile: the module reads a file's attributes, so any object
    that has them serves."""
    return types.SimpleNamespace(
        path=path, extension=".py", content="print(1)\n", lastModified=1.5, size=9
    )


# --- counts and keywords ----------------------------------------------------

SF = "summarize_file"
SFS = "summarize_files"
EC = "estimate_cost"


def count(name, qualifier, expected, given):
    noun = "argument" if expected == 1 else "arguments"
    return f"{name}() takes {qualifier} {expected} positional {noun} ({given} given)"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def twice(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


BINDING_FAILURES = [
    # summarize_file: exactly 2
    (SF, (), {}, count(SF, "exactly", 2, 0)),
    (SF, (X,), {}, count(SF, "exactly", 2, 1)),
    (SF, (X, X, X), {}, count(SF, "exactly", 2, 3)),
    (SF, (X, X, X), {"api_key": "k"}, count(SF, "exactly", 2, 3)),
    (SF, (X, X, X), {"bogus": 1}, count(SF, "exactly", 2, 3)),
    # the given count of an unfilled parameter is its position
    (SF, (), {"api_key": "k"}, count(SF, "exactly", 2, 0)),
    (SF, (), {"file": X}, count(SF, "exactly", 2, 1)),
    (SF, (X,), {"file": X}, twice(SF, "file")),
    (SF, (X, X), {"file": X}, twice(SF, "file")),
    (SF, (X, X), {"api_key": "k"}, twice(SF, "api_key")),
    (SF, (), {"bogus": 1}, unexpected(SF, "bogus")),
    (SF, (), {"api_key": "k", "bogus": 1}, unexpected(SF, "bogus")),
    (SF, (X,), {"bogus": 1}, unexpected(SF, "bogus")),
    (SF, (X, X), {"bogus": 1}, unexpected(SF, "bogus")),
    (SF, (), {"File": X, "api_key": "k"}, unexpected(SF, "File")),
    # the first failing keyword, in the order given, wins
    (SF, (X,), {"file": X, "bogus": 1}, twice(SF, "file")),
    (SF, (X,), {"bogus": 1, "file": X}, unexpected(SF, "bogus")),
    (SF, (X,), {"api_key": "k", "bogus": 1, "file": X}, unexpected(SF, "bogus")),
    # summarize_files: at least 2, at most 3
    (SFS, (), {}, count(SFS, "at least", 2, 0)),
    (SFS, ([],), {}, count(SFS, "at least", 2, 1)),
    (SFS, ([], "k", None, X), {}, count(SFS, "at most", 3, 4)),
    (SFS, ([], "k", None, X, X), {}, count(SFS, "at most", 3, 5)),
    (SFS, ([], "k", None, X), {"bogus": 1}, count(SFS, "at most", 3, 4)),
    (SFS, ([], "k", None, X), {"on_progress": None}, count(SFS, "at most", 3, 4)),
    (SFS, (), {"files": [], "on_progress": None}, count(SFS, "at least", 2, 1)),
    (SFS, (), {"on_progress": None}, count(SFS, "at least", 2, 0)),
    (SFS, (), {"api_key": "k"}, count(SFS, "at least", 2, 0)),
    (SFS, (), {"api_key": "k", "on_progress": None}, count(SFS, "at least", 2, 0)),
    (SFS, ([],), {"on_progress": None}, count(SFS, "at least", 2, 1)),
    (SFS, ([], "k", None), {"on_progress": None}, twice(SFS, "on_progress")),
    (SFS, ([],), {"files": []}, twice(SFS, "files")),
    (SFS, ([], "k"), {"api_key": "k"}, twice(SFS, "api_key")),
    (SFS, ([],), {"bogus": 1}, unexpected(SFS, "bogus")),
    (SFS, ([], "k"), {"onprogress": None}, unexpected(SFS, "onprogress")),
    (SFS, ([], "k", None), {"bogus": 1}, unexpected(SFS, "bogus")),
    # estimate_cost: exactly 1, singular noun
    (EC, (), {}, count(EC, "exactly", 1, 0)),
    (EC, ([], []), {}, count(EC, "exactly", 1, 2)),
    (EC, ([], []), {"files": []}, count(EC, "exactly", 1, 2)),
    (EC, ([], []), {"bogus": 1}, count(EC, "exactly", 1, 2)),
    (EC, ([],), {"files": []}, twice(EC, "files")),
    (EC, (), {"bogus": 1}, unexpected(EC, "bogus")),
    (EC, (), {"file": []}, unexpected(EC, "file")),
    (EC, ([],), {"bogus": 1}, unexpected(EC, "bogus")),
]


@routes
@pytest.mark.parametrize("name, args, kwargs, message", BINDING_FAILURES)
def test_binding_failure_message_and_traceback(
    call, name, args, kwargs, message, batch_calls, fake_anthropic
):
    f = FUNCTIONS[name]
    with pytest.raises(TypeError) as info:
        call(f, *args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is TypeError
    assert_binding_entry(info.value, name)
    assert batch_calls == [] and fake_anthropic.clients == []


def test_count_failure_traceback_prints_source_line_and_name():
    with pytest.raises(TypeError) as info:
        summarize_file(X)
    printed = "".join(
        traceback.format_exception(type(info.value), info.value, info.value.__traceback__)
    )
    assert f'File "{SOURCE}", line 16, in orvantel.summarizer.summarize_file' in printed


# --- exact-type tests -------------------------------------------------------


class Text(str):
    pass


class DeeperText(Text):
    pass


class Items(list):
    pass


class Mixin:
    pass


class MixedItems(Mixin, list):
    pass


NamedStr = type("str", (), {})  # called "str" but not a str
LongName = type("L" * 300, (), {})


def incorrect(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


TYPE_FAILURES = [
    # (function, args, kwargs, parameter, expected type, received type's name)
    (SF, (X, None), {}, "api_key", "str", "NoneType"),
    (SF, (X, b"key"), {}, "api_key", "str", "bytes"),
    (SF, (X,), {"api_key": 7}, "api_key", "str", "int"),
    (SF, (X, NamedStr()), {}, "api_key", "str", "str"),
    (SF, (X, LongName()), {}, "api_key", "str", "L" * 200),
    (SFS, ((), "k"), {}, "files", "list", "tuple"),
    (SFS, (None, "k"), {}, "files", "list", "NoneType"),
    (SFS, ([], None), {}, "api_key", "str", "NoneType"),
    (SFS, ([], b"k", None), {}, "api_key", "str", "bytes"),
    # both wrong: files is tested first, whatever the keyword order
    (SFS, ((), None), {}, "files", "list", "tuple"),
    (SFS, (), {"api_key": None, "files": ()}, "files", "list", "tuple"),
    (EC, (None,), {}, "files", "list", "NoneType"),
    (EC, ((),), {}, "files", "list", "tuple"),
    (EC, (), {"files": {}}, "files", "list", "dict"),
]


@routes
@pytest.mark.parametrize("name, args, kwargs, param, expected, got", TYPE_FAILURES)
def test_exact_type_failure_has_no_note_and_no_entry(
    call, name, args, kwargs, param, expected, got, batch_calls, fake_anthropic
):
    with pytest.raises(TypeError) as info:
        call(FUNCTIONS[name], *args, **kwargs)
    assert str(info.value) == incorrect(param, expected, got)
    assert_no_module_entry(info.value)
    assert batch_calls == [] and fake_anthropic.clients == []


SUBCLASS_FAILURES = [
    (SF, (X, Text("key")), "api_key", "str", "Text"),
    (SF, (X, DeeperText("key")), "api_key", "str", "DeeperText"),
    (SFS, (Items(), "k"), "files", "list", "Items"),
    (SFS, (MixedItems(), "k"), "files", "list", "MixedItems"),
    (SFS, (Items(), Text("k")), "files", "list", "Items"),
    (SFS, ([], Text("k")), "api_key", "str", "Text"),
    (EC, (Items([1, 2]),), "files", "list", "Items"),
]


@routes
@pytest.mark.parametrize("name, args, param, expected, got", SUBCLASS_FAILURES)
def test_subclass_of_builtin_is_refused_with_note(
    call, name, args, param, expected, got, batch_calls, fake_anthropic
):
    with pytest.raises(TypeError) as info:
        call(FUNCTIONS[name], *args)
    assert_type_message(str(info.value), incorrect(param, expected, got) + ". ")
    assert_no_module_entry(info.value)
    assert batch_calls == [] and fake_anthropic.clients == []


def test_subclass_note_is_one_fixed_text():
    notes = set()
    for call, head in [
        (lambda: summarize_file(X, Text("k")), incorrect("api_key", "str", "Text")),
        (lambda: summarize_files(Items(), "k"), incorrect("files", "list", "Items")),
        (lambda: estimate_cost(Items()), incorrect("files", "list", "Items")),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        notes.add(str(info.value)[len(head) + 2 :])
    assert len(notes) == 1


def test_type_test_runs_only_after_binding_succeeds():
    # a bad keyword wins over wrong types
    with pytest.raises(TypeError) as info:
        summarize_files((), None, bogus=1)
    assert str(info.value) == unexpected(SFS, "bogus")
    with pytest.raises(TypeError) as info:
        summarize_file(X, None, None)
    assert str(info.value) == count(SF, "exactly", 2, 3)


@routes
@pytest.mark.parametrize("file", [None, 0, "src/app.py", []], ids=repr)
def test_file_of_any_type_passes_binding(call, file, fake_anthropic):
    # The body creates the client and then fails reading `path`.
    with pytest.raises(AttributeError):
        call(summarize_file, file, "key")
    assert fake_anthropic.clients == [{"api_key": "key"}]


# --- successful binding -----------------------------------------------------

CB = "callback"  # stands for the recording callback in the table below

BATCH_BINDINGS = [
    (("FILES", "KEY"), {}, False),
    (("FILES", "KEY", None), {}, False),
    (("FILES", "KEY", CB), {}, True),
    (("FILES", "KEY"), {"on_progress": CB}, True),
    (("FILES",), {"api_key": "KEY"}, False),
    (("FILES",), {"on_progress": CB, "api_key": "KEY"}, True),
    ((), {"files": "FILES", "api_key": "KEY"}, False),
    ((), {"on_progress": CB, "api_key": "KEY", "files": "FILES"}, True),
]


@routes
@pytest.mark.parametrize("args, kwargs, reports", BATCH_BINDINGS)
def test_summarize_files_binds_by_position_and_keyword(call, args, kwargs, reports, batch_calls):
    element = plain_file()
    files = [element]
    key = "the key"
    seen = []
    values = {"FILES": files, "KEY": key, CB: lambda *a: seen.append(a)}
    args = tuple(values.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {k: values[v] if isinstance(v, str) else v for k, v in kwargs.items()}

    result = call(summarize_files, *args, **kwargs)

    assert result == [("summary of", element)]
    ((passed, passed_kw),) = batch_calls
    assert passed[0] is element and passed[1] is key and passed_kw == {}
    assert seen == ([(1, 1, "src/app.py")] if reports else [])


@routes
@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("FILE", "KEY"), {}),
        (("FILE",), {"api_key": "KEY"}),
        ((), {"api_key": "KEY", "file": "FILE"}),
    ],
)
def test_summarize_file_binds_by_position_and_keyword(call, args, kwargs, fake_anthropic):
    file = plain_file("lib/util.py")
    values = {"FILE": file, "KEY": "secret"}
    result = call(
        summarize_file, *(values[a] for a in args), **{k: values[v] for k, v in kwargs.items()}
    )
    assert fake_anthropic.clients == [{"api_key": "secret"}]
    assert len(fake_anthropic.requests) == 1
    assert result.path == "lib/util.py"


@routes
@pytest.mark.parametrize("args, kwargs", [(([None] * 3,), {}), ((), {"files": [None] * 3})])
def test_estimate_cost_binds_by_position_and_keyword(call, args, kwargs):
    assert call(estimate_cost, *args, **kwargs)["estimatedTokens"] == 750


def test_fixed_default_is_used_whatever_defaults_hold(batch_calls, pristine_functions):
    seen = []
    f = summarize_files
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        f.__defaults__ = (lambda *a: seen.append(a),)
    assert f([plain_file()], "k") == [("summary of", batch_calls[0][0][0])]
    assert seen == []


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_messages_and_entries_keep_the_function_name(attribute, pristine_functions):
    f = summarize_file
    setattr(f, attribute, "renamed")
    with pytest.raises(TypeError) as info:
        f(X)
    assert str(info.value) == count(SF, "exactly", 2, 1)
    assert_binding_entry(info.value, SF)
    with pytest.raises(TypeError) as info:
        f(bogus=1)
    assert str(info.value) == unexpected(SF, "bogus")


# --- the keyword dictionary of the generic call slot ------------------------


@pytest.mark.parametrize("name", [SF, SFS, EC])
def test_call_slot_refuses_non_text_keys(name, batch_calls, fake_anthropic):
    f = FUNCTIONS[name]
    with pytest.raises(TypeError) as through_host:
        f(**{1: 2})
    cases = [
        {1: 2},
        # every key is gone through before any parameter is bound
        {"bogus": 1, 2: 3},
        {"files": [], "api_key": "k", 2: 3},
        {b"files": []},
    ]
    for kwargs in cases:
        with pytest.raises(TypeError) as info:
            type(f).__call__(f, **kwargs)
        assert str(info.value) == "keywords must be strings" == str(through_host.value)
        assert_no_module_entry(info.value)
    # before the positional count is checked, too
    with pytest.raises(TypeError) as info:
        type(f).__call__(f, X, X, X, X, **{None: 1})
    assert str(info.value) == "keywords must be strings"
    assert_no_module_entry(info.value)
    assert batch_calls == [] and fake_anthropic.clients == []


@routes
def test_empty_keyword_dictionary_is_no_keywords(call, batch_calls):
    assert call(estimate_cost, [1], **{}) == {"estimatedTokens": 250, "estimatedCostUSD": 0.0004}
    assert call(summarize_files, [plain_file()], "k", **{}) == [
        ("summary of", batch_calls[0][0][0])
    ]
    with pytest.raises(TypeError) as info:
        call(summarize_file, X, X, X, **{})
    assert str(info.value) == count(SF, "exactly", 2, 3)
    assert_binding_entry(info.value, SF)
    with pytest.raises(TypeError) as info:
        call(summarize_files, **{})
    assert str(info.value) == count(SFS, "at least", 2, 0)


# --- keyword names that are str subclasses ----------------------------------


class Alias(str):
    """A keyword name whose equality answers for another name."""

    def __new__(cls, text, stands_for):
        self = super().__new__(cls, text)
        self.stands_for = stands_for
        return self

    def __eq__(self, other):
        return str.__eq__(other, self.stands_for)

    __hash__ = str.__hash__


class Failing(str):
    def __eq__(self, other):
        raise LookupError("comparison refused")

    __hash__ = str.__hash__


@routes
def test_str_subclass_keyword_with_same_characters_binds(call, batch_calls):
    files = [plain_file()]
    assert call(estimate_cost, **{Text("files"): files}) == {
        "estimatedTokens": 250,
        "estimatedCostUSD": 0.0004,
    }
    call(summarize_files, files, **{Text("api_key"): "k"})
    assert batch_calls[0][0][1] == "k"


@routes
def test_str_subclass_keyword_matches_by_its_equality(call, batch_calls, fake_anthropic):
    files = [plain_file()]
    call(summarize_files, files, **{Alias("zzz", "api_key"): "k"})
    assert batch_calls[0][0] == (files[0], "k")
    call(summarize_file, files[0], **{Alias("x", "api_key"): "key2"})
    assert fake_anthropic.clients == [{"api_key": "key2"}]
    # equal to a parameter already filled by position: given twice
    with pytest.raises(TypeError) as info:
        call(summarize_file, X, **{Alias("zzz", "file"): 1})
    assert str(info.value) == twice(SF, "zzz")
    assert_binding_entry(info.value, SF)
    # same characters as a parameter, but its equality says no
    with pytest.raises(TypeError) as info:
        call(estimate_cost, **{Alias("files", "nothing"): []})
    assert str(info.value) == unexpected(EC, "files")


@routes
def test_str_subclass_keyword_whose_equality_raises(call, batch_calls, fake_anthropic):
    with pytest.raises(LookupError, match="comparison refused") as info:
        call(summarize_file, X, **{Failing("api_key"): "k"})
    # the entry comes before the frame of the failing __eq__
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "__eq__"
    assert_binding_entry(info.value, SF, position=-2)
    with pytest.raises(LookupError):
        call(summarize_files, [], "k", **{Failing("on_progress"): None})
    # a keyword after the first failing one is never compared
    with pytest.raises(TypeError) as info:
        call(estimate_cost, **{"bogus": 1, Failing("files"): []})
    assert str(info.value) == unexpected(EC, "bogus")
    assert batch_calls == [] and fake_anthropic.clients == []


def test_vector_call_refuses_non_text_keyword_names():
    testcapi = pytest.importorskip("_testcapi")
    vectorcall = testcapi.pyobject_vectorcall
    f = summarize_file
    with pytest.raises(TypeError) as info:
        vectorcall(f, (X, "k"), (1,))
    assert str(info.value) == "summarize_file() keywords must be strings"
    assert_binding_entry(info.value, SF)
    with pytest.raises(TypeError) as info:
        vectorcall(estimate_cost, ([],), (b"files",))
    assert str(info.value) == "estimate_cost() keywords must be strings"
    assert_binding_entry(info.value, EC)
    # keywords are matched in order: the earlier bad name is reported
    with pytest.raises(TypeError) as info:
        vectorcall(f, (X, 1, 2), ("bogus", 1))
    assert str(info.value) == unexpected(SF, "bogus")
    # too many positional arguments come first
    with pytest.raises(TypeError) as info:
        vectorcall(summarize_files, (X, X, X, X, 1), (1,))
    assert str(info.value) == count(SFS, "at most", 3, 4)


# --- reference counts -------------------------------------------------------


def refcounts(*objects):
    return [sys.getrefcount(o) for o in objects]


def fresh_text(text):
    return "".join(list(text))  # not interned, not shared


def test_successful_calls_leave_reference_counts_unchanged(namespace):
    namespace.set(summarize_file=lambda file, key: None)
    element = plain_file()
    files = [element]
    key = fresh_text("api key")

    def progress(*a):
        return None

    kw_name = Text("api_key")
    tracked = (element, files, key, progress, kw_name)
    slot = type(summarize_files).__call__
    before = refcounts(*tracked)
    for _ in range(20):
        summarize_files(files, key)
        summarize_files(files, key, progress)
        summarize_files(on_progress=progress, api_key=key, files=files)
        summarize_files(files, **{kw_name: key})
        slot(summarize_files, files, key, on_progress=progress)
        slot(summarize_files, files, **{kw_name: key})
        estimate_cost(files)
        estimate_cost(files=files)
        slot(estimate_cost, files=files)
    assert refcounts(*tracked) == before


def test_failed_bindings_leave_reference_counts_unchanged(namespace):
    namespace.set(summarize_file=lambda file, key: None)
    files = [object()]
    key = fresh_text("api key")
    value = object()
    sub_key = Text("k")
    sub_files = Items()
    kw_name = Text("api_key")
    failing = Failing("api_key")
    sfs = summarize_files
    slot = type(sfs).__call__
    failures = [
        lambda: sfs(files),
        lambda: sfs(files, key, value, value),
        lambda: sfs(files, key, value, value, on_progress=value),
        lambda: sfs(files, key, bogus=value),
        lambda: sfs(files, key, value, on_progress=value),
        lambda: sfs(files, on_progress=value),
        lambda: sfs(files, key, **{kw_name: value}),
        lambda: sfs(files, sub_key),
        lambda: sfs(sub_files, key, value),
        lambda: sfs(files=value, api_key=key),
        lambda: slot(sfs, files, key, bogus=value),
        lambda: slot(sfs, files, on_progress=value),
        lambda: slot(sfs, files, key, **{1: value}),
        lambda: slot(sfs, files, **{kw_name: sub_key}),
        lambda: summarize_file(files, sub_key),
        lambda: summarize_file(files, file=value),
        lambda: estimate_cost(sub_files),
        lambda: estimate_cost(files, files),
    ]
    tracked = (files, key, value, sub_key, sub_files, kw_name, failing)
    before = refcounts(*tracked)
    for _ in range(20):
        for failure in failures:
            try:
                failure()
            except TypeError:
                pass
            else:
                raise AssertionError("binding did not fail")
        try:
            sfs(files, **{failing: key})
        except LookupError:
            pass
    assert refcounts(*tracked) == before
