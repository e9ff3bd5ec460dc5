"""The function objects as host code sees them besides the call: assigning and
deleting their attributes, the two warnings, representation and pickling,
binding to an instance, weak references and the cycle collector."""

import copy
import gc
import inspect
import pickle
import re
import typing
import warnings
import weakref

import pytest

import orvantel.summarizer as summarizer
from orvantel.storage import FileSummary

# Every test here may change the functions' attributes.
pytestmark = pytest.mark.usefixtures("pristine_functions")

NAMES = ["summarize_file", "summarize_files", "estimate_cost"]
FUNCTIONS = [getattr(summarizer, name) for name in NAMES]
each_function = pytest.mark.parametrize("f", FUNCTIONS, ids=NAMES)


class Text(str):
    pass


class Tuple(tuple):
    pass


class Dict(dict):
    pass


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught
    assert caught == []


# --- the attribute table ---------------------------------------------------


@each_function
@pytest.mark.parametrize(
    "name, alias",
    [
        ("__doc__", "func_doc"),
        ("__name__", "func_name"),
        ("__dict__", "func_dict"),
        ("__globals__", "func_globals"),
        ("__closure__", "func_closure"),
        ("__code__", "func_code"),
        ("__defaults__", "func_defaults"),
    ],
)
def test_alias_reads_the_same_value(f, name, alias):
    assert getattr(f, alias) is getattr(f, name)


@pytest.mark.parametrize(
    "name, alias, value",
    [
        ("__doc__", "func_doc", "Describes files."),
        ("__name__", "func_name", "renamed"),
        ("__defaults__", "func_defaults", ("x",)),
    ],
)
def test_assigning_through_the_alias_changes_both_names(name, alias, value):
    f = summarizer.summarize_files
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(f, alias, value)
    assert getattr(f, name) is value and getattr(f, alias) is value


@each_function
@pytest.mark.parametrize(
    "name, value",
    [
        ("__doc__", "Describes files."),
        ("__doc__", 42),
        ("__name__", "renamed"),
        ("__name__", Text("renamed")),
        ("__qualname__", "Outer.renamed"),
        ("__qualname__", Text("renamed")),
        ("__module__", "elsewhere"),
        ("__module__", 7),
        ("__defaults__", ("x", "y")),
        ("__defaults__", Tuple()),
        ("__defaults__", None),
        ("__kwdefaults__", {"api_key": "k"}),
        ("__kwdefaults__", Dict()),
        ("__kwdefaults__", None),
        ("__annotations__", {"file": int}),
        ("__annotations__", Dict(x="y")),
    ],
)
def test_accepted_values_are_stored_unchanged(f, name, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(f, name, value)
    assert getattr(f, name) is value
    assert getattr(f, name) is value  # kept, not remade


@each_function
@pytest.mark.parametrize(
    "name, value, message",
    [
        ("__name__", None, "__name__ must be set to a string object"),
        ("__name__", b"renamed", "__name__ must be set to a string object"),
        ("func_name", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__qualname__", b"renamed", "__qualname__ must be set to a string object"),
        ("__defaults__", [None], "__defaults__ must be set to a tuple object"),
        ("func_defaults", {}, "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
        ("__kwdefaults__", [("a", 1)], "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", [("file", "str")], "__annotations__ must be set to a dict object"),
        ("__annotations__", (), "__annotations__ must be set to a dict object"),
    ],
)
def test_refused_values_raise_keep_the_old_value_and_do_not_warn(
    f, name, value, message, no_warnings
):
    before = getattr(f, name)
    with pytest.raises(TypeError) as info:
        setattr(f, name, value)
    assert str(info.value) == message
    assert getattr(f, name) is before


@each_function
@pytest.mark.parametrize(
    "name, message",
    [
        ("__name__", "__name__ must be set to a string object"),
        ("func_name", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
    ],
)
def test_names_cannot_be_deleted(f, name, message):
    before = getattr(f, name)
    with pytest.raises(TypeError) as info:
        delattr(f, name)
    assert str(info.value) == message
    assert getattr(f, name) is before


@each_function
@pytest.mark.parametrize("name", ["__doc__", "func_doc", "__module__"])
def test_deleting_leaves_none(f, name):
    setattr(f, name, "something")
    delattr(f, name)
    assert getattr(f, name) is None
    delattr(f, name)  # deleting again is no error either
    assert getattr(f, name) is None


@each_function
@pytest.mark.parametrize(
    "remove",
    [lambda f: delattr(f, "__annotations__"), lambda f: setattr(f, "__annotations__", None)],
    ids=["delete", "assign-None"],
)
def test_removed_annotations_come_back_as_one_new_empty_dict(f, remove):
    held = f.__annotations__
    remove(f)
    fresh = f.__annotations__
    assert type(fresh) is dict and fresh == {} and fresh is not held
    assert f.__annotations__ is fresh
    fresh["file"] = "str"
    assert f.__annotations__ == {"file": "str"}


@each_function
@pytest.mark.parametrize(
    "name",
    [
        "__globals__",
        "func_globals",
        "__closure__",
        "func_closure",
        "__code__",
        "func_code",
        "_is_coroutine",
    ],
)
def test_read_only_attributes_refuse_assignment_and_deletion(f, name):
    before = getattr(f, name)
    with pytest.raises(AttributeError):
        setattr(f, name, before)
    with pytest.raises(AttributeError):
        delattr(f, name)
    assert getattr(f, name) is before


@each_function
def test_first_read_values_are_made_once_and_kept(f):
    assert f.__name__ is f.__name__
    assert f.__name__ is f.func_name
    assert f._is_coroutine is False
    assert f.__dict__ is f.__dict__ == {}


@each_function
def test_other_names_live_in_the_attribute_dictionary(f):
    f.owner = "indexer"
    assert f.owner == "indexer"
    assert f.__dict__ == {"owner": "indexer"}
    f.__dict__["stage"] = 2
    assert f.stage == 2
    del f.owner
    assert not hasattr(f, "owner")
    with pytest.raises(AttributeError):
        f.missing  # noqa: B018 - the read is what raises


def test_attribute_dictionary_follows_the_host_rules():
    f = summarizer.estimate_cost
    replacement = {"a": 1}
    f.__dict__ = replacement
    assert f.__dict__ is replacement and f.a == 1
    with pytest.raises(TypeError):
        f.__dict__ = [("a", 1)]
    assert f.__dict__ is replacement


def test_the_function_type_is_closed():
    kind = type(summarizer.summarize_file)
    assert kind.__base__ is object
    assert kind is type(summarizer.estimate_cost) is type(summarizer.summarize_files)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        kind.__repr__ = lambda self: "changed"
    with pytest.raises(TypeError):
        kind.extra = 1


# --- the warnings ----------------------------------------------------------

changes = pytest.mark.parametrize(
    "name, change",
    [
        ("__defaults__", lambda f: setattr(f, "__defaults__", (print,))),
        ("__defaults__", lambda f: setattr(f, "func_defaults", None)),
        ("__defaults__", lambda f: delattr(f, "__defaults__")),
        ("__kwdefaults__", lambda f: setattr(f, "__kwdefaults__", {"on_progress": print})),
        ("__kwdefaults__", lambda f: delattr(f, "__kwdefaults__")),
    ],
    ids=["assign", "assign-alias", "delete", "assign-kw", "delete-kw"],
)


@changes
def test_changing_defaults_warns_at_the_caller(name, change):
    f = summarizer.summarize_files
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        change(f)
    [warning] = caught
    assert warning.category is RuntimeWarning
    assert name in str(warning.message)
    assert "function calls" in str(warning.message)
    assert warning.filename == __file__


@changes
def test_changing_defaults_fails_when_warnings_are_errors(name, change):
    f = summarizer.summarize_files
    with pytest.warns(RuntimeWarning):
        f.__kwdefaults__ = {"kept": 1}
    before = getattr(f, name)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            change(f)
    assert getattr(f, name) is before


def test_deleted_defaults_read_none():
    f = summarizer.summarize_files
    with pytest.warns(RuntimeWarning):
        del f.__defaults__
    assert f.__defaults__ is None
    assert inspect.signature(f).parameters["on_progress"].default is inspect.Parameter.empty


# --- representation, renaming and pickling ---------------------------------


@each_function
def test_representation_shows_the_qualified_name_and_address(f):
    assert re.fullmatch(rf"<function {f.__name__} at 0x[0-9a-fA-F]+>", repr(f))
    assert int(repr(f).rsplit(" ", 1)[1][:-1], 16) == id(f)
    f.__qualname__ = "Indexer.describe"
    assert repr(f).startswith("<function Indexer.describe at 0x")


@each_function
def test_reduce_gives_the_current_qualified_name_and_ignores_arguments(f):
    assert f.__reduce__() == f.__name__
    assert f.__reduce__(2, "ignored") == f.__name__
    assert f.__reduce_ex__(4) == f.__name__
    f.__qualname__ = "renamed"
    assert f.__reduce__() == "renamed"
    f.__name__ = "other"
    assert f.__reduce__() == "renamed"


@each_function
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_stores_by_reference(f, protocol):
    data = pickle.dumps(f, protocol)
    assert b"orvantel.summarizer" in data and f.__name__.encode() in data
    assert pickle.loads(data) is f


@each_function
def test_copies_are_the_same_object(f):
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_pickling_follows_the_current_names():
    f = summarizer.summarize_file
    f.__qualname__ = "estimate_cost"
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(f)  # that name holds another function
    f.__qualname__ = "summarize_file"
    f.__module__ = "orvantel.storage"
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(f)


# --- binding to an instance ------------------------------------------------


class Record:
    path = "src/app.py"
    extension = ".py"
    content = "x = 1\n"
    lastModified = 3.0
    size = 6
    describe = summarizer.summarize_file
    cost = summarizer.estimate_cost


def test_read_through_an_instance_the_instance_is_the_first_argument(fake_anthropic):
    record = Record()
    bound = record.describe
    assert type(bound).__name__ == "method"
    assert bound.__self__ is record and bound.__func__ is summarizer.summarize_file
    fake_anthropic.reply('{"summary": "Sets x."}')
    result = record.describe("key-1")
    assert isinstance(result, FileSummary)
    assert (result.path, result.summary, result.size) == ("src/app.py", "Sets x.", 6)
    assert fake_anthropic.clients == [{"api_key": "key-1"}]
    fake_anthropic.reply("not json")
    assert record.describe(api_key="key-2").summary == ".py file at src/app.py"
    assert fake_anthropic.clients[-1] == {"api_key": "key-2"}


@pytest.mark.parametrize("args, kwargs", [((), {}), (("k",), {"file": 1}), (("k", "extra"), {})])
def test_bound_calls_fail_like_direct_calls(args, kwargs):
    record = Record()
    with pytest.raises(TypeError) as direct:
        summarizer.summarize_file(record, *args, **kwargs)
    with pytest.raises(TypeError) as bound:
        record.describe(*args, **kwargs)
    assert str(bound.value) == str(direct.value)


def test_read_through_the_class_it_is_the_function_itself():
    assert Record.describe is summarizer.summarize_file
    assert Record.__dict__["describe"].__get__(None, Record) is summarizer.summarize_file
    with pytest.raises(TypeError):
        Record.cost()


# --- introspection by host tools -------------------------------------------


def test_type_hints_resolve_in_the_module_namespace():
    from orvantel.scanner import ScannedFile

    hints = typing.get_type_hints(summarizer.summarize_files)
    assert hints["files"] == typing.List[ScannedFile]
    assert hints["api_key"] is str
    assert hints["on_progress"] == typing.Optional[typing.Callable[[int, int, str], None]]
    assert hints["return"] == typing.List[FileSummary]
    assert typing.get_type_hints(summarizer.summarize_file) == {
        "file": ScannedFile,
        "api_key": str,
        "return": FileSummary,
    }
    assert typing.get_type_hints(summarizer.estimate_cost) == {
        "files": typing.List[ScannedFile],
        "return": dict,
    }


def test_type_hints_see_names_stored_in_globals(namespace):
    namespace.set(FileSummary=bytes)
    assert typing.get_type_hints(summarizer.summarize_file)["return"] is bytes


@each_function
def test_not_a_coroutine_function(f):
    import asyncio

    assert not inspect.iscoroutinefunction(f)
    assert not inspect.isgeneratorfunction(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # deprecated from 3.14 on
        assert not asyncio.iscoroutinefunction(f)


def test_signature_of_a_bound_function_drops_the_first_parameter():
    assert str(inspect.signature(Record().describe)) == "(api_key: 'str') -> 'FileSummary'"


# --- weak references and the cycle collector -------------------------------


@each_function
def test_weak_references(f):
    gone = []
    ref = weakref.ref(f, gone.append)
    assert ref() is f
    assert weakref.getweakrefs(f)[0] is ref
    proxy = weakref.proxy(f)
    assert proxy.__name__ == f.__name__
    del ref, proxy
    assert gone == []


@each_function
def test_collector_sees_what_a_function_holds(f):
    assert gc.is_tracked(f)
    f.marker = object()
    referents = gc.get_referents(f)
    for held in (
        f.__globals__,
        f.__code__,
        f.__qualname__,
        f.__module__,
        f.__dict__,
        f.__annotations__,
        type(f),
    ):
        assert any(r is held for r in referents)
    if f.__defaults__ is not None:
        assert any(r is f.__defaults__ for r in referents)


class Node:
    pass


@each_function
def test_cycle_through_the_attribute_dictionary(f):
    # node -> f -> f.__dict__ -> node: while f holds the node the collector
    # must keep it; once f lets go, the node's own cycle is collected.
    node = Node()
    node.self = node
    node.function = f
    f.node = node
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is not None and alive().function is f
    del f.node
    gc.collect()
    assert alive() is None
