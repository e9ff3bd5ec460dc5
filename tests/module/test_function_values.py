"""What introspection sees on the three function objects: names, module,
defaults, annotations, globals and their code objects."""

import dis
import inspect
import subprocess
import sys

import pytest

import orvantel.summarizer as summarizer

from tracebacks import SOURCE

EXPECTED = {
    "summarize_file": dict(
        line=16,
        argcount=2,
        varnames=("file", "api_key", "client", "prompt", "response", "text", "clean", "parsed"),
        defaults=None,
        annotations=[("file", "ScannedFile"), ("api_key", "str"), ("return", "FileSummary")],
    ),
    "summarize_files": dict(
        line=75,
        argcount=3,
        varnames=("files", "api_key", "on_progress", "summaries", "i", "file", "summary"),
        defaults=(None,),
        annotations=[
            ("files", "List[ScannedFile]"),
            ("api_key", "str"),
            ("on_progress", "Optional[ProgressCallback]"),
            ("return", "List[FileSummary]"),
        ],
    ),
    "estimate_cost": dict(
        line=99,
        argcount=1,
        varnames=("files", "estimated_tokens", "estimated_cost_usd"),
        defaults=None,
        annotations=[("files", "List[ScannedFile]"), ("return", "dict")],
    ),
}

each_function = pytest.mark.parametrize("name", list(EXPECTED))


@each_function
def test_names_and_module(name):
    f = getattr(summarizer, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "orvantel.summarizer"


@each_function
def test_defaults_doc_closure_and_globals(name):
    f = getattr(summarizer, name)
    assert f.__defaults__ == EXPECTED[name]["defaults"]
    assert f.__kwdefaults__ is None
    assert f.__doc__ is None
    assert f.__closure__ is None
    assert f.__globals__ is summarizer.__dict__


@each_function
def test_annotations_are_the_texts_in_order(name):
    annotations = getattr(summarizer, name).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == EXPECTED[name]["annotations"]
    assert all(type(value) is str for value in annotations.values())


@each_function
def test_code_object(name):
    code = getattr(summarizer, name).__code__
    expected = EXPECTED[name]
    assert code.co_name == name
    assert code.co_filename == SOURCE
    assert code.co_firstlineno == expected["line"]
    assert code.co_argcount == expected["argcount"]
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == expected["varnames"]
    assert code.co_nlocals == len(expected["varnames"])
    assert code.co_consts == ()
    assert code.co_names == ()
    assert code.co_freevars == ()
    assert code.co_cellvars == ()
    if sys.version_info >= (3, 11):
        # The instructions of the host's own empty code objects, which raise
        # AssertionError at the first line when run, with the one stack slot
        # they take.
        opnames = [instruction.opname for instruction in dis.get_instructions(code)]
        assert opnames == ["RESUME", "LOAD_ASSERTION_ERROR", "RAISE_VARARGS"]
        assert list(code.co_lines()) == [(0, len(code.co_code), expected["line"])]
        assert code.co_stacksize == 1
    else:
        assert code.co_code == b""
        assert code.co_linetable == b""
        assert code.co_stacksize == 0


@pytest.mark.parametrize(
    "name, statement",
    [
        ("summarize_file", "types.FunctionType(s.summarize_file.__code__, {})('f', 'k')"),
        ("estimate_cost", "exec(s.estimate_cost.__code__.replace(co_argcount=0), {})"),
    ],
    ids=["as a function of its own", "by exec, parameters taken out"],
)
def test_running_a_code_object_raises(name, statement):
    # Function-copying helpers run __code__: the host must refuse it with an
    # exception whose traceback reads as any other, never crash (hence a
    # process of its own).  3.10 refuses the empty instruction array itself.
    source = (
        "import sys, traceback, types\n"
        "sys.modules['anthropic'] = types.ModuleType('anthropic')\n"
        "import orvantel.summarizer as s\n"
        f"try:\n    {statement}\n"
        "except Exception as e:\n"
        "    entry = traceback.extract_tb(e.__traceback__)[-1]\n"
        "    print(type(e).__name__, entry.filename, entry.name, entry.lineno)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    error, filename, code_name, line = done.stdout.split()
    assert (filename, code_name) == (SOURCE, name)
    if sys.version_info >= (3, 11):
        assert (error, int(line)) == ("AssertionError", EXPECTED[name]["line"])
    else:
        assert error == "SystemError"


@each_function
def test_code_flags_are_optimized_and_newlocals_only(name):
    # CO_OPTIMIZED | CO_NEWLOCALS: no varargs, no generator or coroutine bits.
    # 3.10 adds CO_NOFREE itself to every code object without free or cell
    # variables, as it does for functions written in Python.
    nofree = inspect.CO_NOFREE if sys.version_info < (3, 11) else 0
    assert getattr(summarizer, name).__code__.co_flags == 3 | nofree


def test_signatures():
    P = inspect.Parameter
    kind = P.POSITIONAL_OR_KEYWORD
    assert inspect.signature(summarizer.summarize_file) == inspect.Signature(
        [P("file", kind, annotation="ScannedFile"), P("api_key", kind, annotation="str")],
        return_annotation="FileSummary",
    )
    assert inspect.signature(summarizer.summarize_files) == inspect.Signature(
        [
            P("files", kind, annotation="List[ScannedFile]"),
            P("api_key", kind, annotation="str"),
            P("on_progress", kind, default=None, annotation="Optional[ProgressCallback]"),
        ],
        return_annotation="List[FileSummary]",
    )
    assert inspect.signature(summarizer.estimate_cost) == inspect.Signature(
        [P("files", kind, annotation="List[ScannedFile]")],
        return_annotation="dict",
    )
    assert str(inspect.signature(summarizer.summarize_files)) == (
        "(files: 'List[ScannedFile]', api_key: 'str',"
        " on_progress: 'Optional[ProgressCallback]' = None)"
        " -> 'List[FileSummary]'"
    )
