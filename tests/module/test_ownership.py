"""The module as the only owner of what it uses: objects whose last reference
goes while a call runs host code, a function object freed by the collector
or cleared while still reachable, the handled-exception state a fallback
leaves behind, and call cycles with no Python frame between.  A fault here
crashes rather than fails, so those cases run in a fresh interpreter."""

import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import orvantel.summarizer as summarizer
from orvantel.scanner import ScannedFile

from expected import fallback_for

PRELUDE = """\
import functools, gc, sys, traceback, types, weakref
sys.modules['anthropic'] = types.ModuleType('anthropic')
import orvantel.summarizer as s
from orvantel.scanner import ScannedFile
SOURCE = 'python/orvantel/summarizer.py'
s.time = types.SimpleNamespace(sleep=lambda seconds: None)

def scanned(path):
    return ScannedFile(path, '.py', 'x = 1\\n', 1.0, 6)
"""


def isolated(code):
    """Runs `code` after PRELUDE in a new interpreter; its output lines."""
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.splitlines()


# --- arguments whose only owner lets go during the call ---------------------


@pytest.mark.parametrize("route", ["thread", "unpacked"])
def test_keyword_values_owned_only_by_the_call_slot_dictionary(route):
    # `_thread.start_new_thread` hands the caller's own dictionary to the
    # generic call slot; `**kw` hands it a copy that the collector can reach.
    # The list, the key and the callback are the dictionaries' alone, and at
    # the first report every dictionary holding them lets go.
    lines = isolated(f"""
        import _thread, time
        summarized, reports, lost = [], [], []
        sys.unraisablehook = lambda u: lost.append(repr(u.exc_value))
        s.summarize_file = lambda file, key: summarized.append((file.path, key)) or file.path

        def reporter():
            def report(position, total, path):
                reports.append((position, total, path))
                if position == 1:
                    for held in gc.get_objects():
                        if type(held) is dict and held.get('api_key') == 'the key':
                            held.clear()
            return report

        f = s.summarize_files
        kw = {{'files': [scanned('a'), scanned('b'), scanned('c')],
              'api_key': ' '.join(['the', 'key']), 'on_progress': reporter()}}
        if {route!r} == 'thread':
            running = _thread._count()
            _thread.start_new_thread(type(f).__call__, (f,), kw)
            while not (reports or lost):  # started
                time.sleep(0.01)
            while _thread._count() > running:  # and done
                time.sleep(0.01)
        else:
            print(type(f).__call__(f, **kw))
        print(reports, kw)
        print(summarized, lost)
    """)
    expected = [
        "[(1, 3, 'a'), (2, 3, 'b'), (3, 3, 'c')] {}",
        "[('a', 'the key'), ('b', 'the key'), ('c', 'the key')] []",
    ]
    if route == "unpacked":
        expected.insert(0, "['a', 'b', 'c']")
    assert lines == expected


@pytest.mark.parametrize("remover", ["callback", "request"])
def test_element_owned_only_by_the_list_outlives_its_removal(remover):
    # The element is removed from the list while its turn runs: by the
    # progress callback before the request, or by the request itself while
    # summarize_file still has the element's attributes to read.
    lines = isolated(f"""
        class File:
            def __init__(self, path):
                self.path, self.extension, self.content = path, '.py', 'x'
                self.lastModified, self.size = 1.0, 1

        events = []

        class Client:
            def __init__(self, **kwargs):
                self.messages = self
            def create(self, **request):
                if {remover!r} == 'request' and files and files[0].path == 'a':
                    del files[0]
                raise ConnectionError('offline')

        s.anthropic = types.SimpleNamespace(Anthropic=Client)
        s.FileSummary = lambda **fields: events.append(fields['summary']) or fields['path']

        def report(position, total, path):
            if {remover!r} == 'callback' and position == 1:
                del files[0]

        files = [File('a'), File('b'), File('c')]
        first = weakref.ref(files[0], lambda r: events.append('a freed'))
        print(s.summarize_files(files, 'k', report), events)
    """)
    assert lines == ["['a', 'c'] ['.py file at a', 'a freed', '.py file at c']"]


# --- function objects freed or cleared ---------------------------------------


def test_function_removed_from_the_namespace_is_freed_by_the_collector():
    # Held only by cycles of its own, through its attribute dictionary and
    # through a qualified name that refers back to it.
    lines = isolated("""
        kind = type(s.estimate_cost)
        f = s.__dict__.pop('estimate_cost')
        held = sys.getrefcount(kind)

        class Name(str):
            pass

        name = Name('estimate_cost')
        name.owner = f
        f.__qualname__ = name
        f.self = f
        print(f([1, 2]))
        freed = []
        watch = weakref.ref(f, lambda r: freed.append('freed'))
        del f, name
        print(freed)
        gc.collect()
        print(freed, held - sys.getrefcount(kind), watch())
    """)
    assert lines == [
        "{'estimatedTokens': 500, 'estimatedCostUSD': 0.0008}",
        "[]",
        "['freed'] 1 None",
    ]


def test_cleared_function_still_answers():
    # The collector may clear an object that host code still reaches (a weak
    # reference's callback, a finalizer of the same garbage).  Its slot is
    # called here directly on a live function.
    pytest.importorskip("ctypes")
    lines = isolated("""
        import ctypes
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype = ctypes.c_void_p
        get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
        Py_tp_clear = 51
        f = s.summarize_files
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), Py_tp_clear))
        f.extra = 'x'
        clear(f)
        print(repr(f).startswith('<function summarize_files at '), f.__qualname__,
              f.__code__.co_name, f.__globals__ is vars(s))
        print(f.__name__, f.__module__, f.__defaults__, f.__dict__, f.__annotations__,
              f.__reduce__())
        s.summarize_file = lambda file, key: file
        print(f([1], 'k'))
        try:
            f([1])
        except TypeError as e:
            print([x.name for x in traceback.extract_tb(e.__traceback__) if x.filename == SOURCE])
    """)
    assert lines == [
        "True summarize_files summarize_files True",
        "summarize_files None None {} {} summarize_files",
        "[1]",
        "['orvantel.summarizer.summarize_files']",
    ]


# --- the handled-exception state after a fallback ----------------------------


class Marker(KeyError):
    """Weakly referenceable, unlike the built-in exceptions."""


def test_fallback_in_a_generator_leaves_its_exception_state_alone(fake_anthropic):
    # A generator's frame has its own entry on the stack of handled
    # exceptions; the caller's handler is below it and must stay there.
    file = ScannedFile("src/app.py", ".py", "x", 1700000000.5, 10)

    def worker():
        yield summarizer.summarize_file(file, "k")  # the request fails: fallback
        yield sys.exc_info()

    g = worker()
    try:
        raise Marker("caller's")
    except Marker as e:
        caller_error = weakref.ref(e)
        assert next(g) == fallback_for()
        assert sys.exc_info()[1] is e
    gc.collect()  # the request's error, in a cycle with its frame, has it as context
    assert caller_error() is None  # nothing else keeps it, or its frames, alive
    assert next(g) == (None, None, None)


def test_fallback_in_a_generator_keeps_the_exception_it_handles(fake_anthropic):
    file = ScannedFile("src/app.py", ".py", "x", 1700000000.5, 10)

    def worker():
        try:
            raise ValueError("own")
        except ValueError as own:
            summarizer.summarize_file(file, "k")
            yield sys.exc_info()[1] is own
        yield sys.exc_info()

    g = worker()
    try:
        raise KeyError("caller's")
    except KeyError:
        assert next(g) is True
    assert next(g) == (None, None, None)


# --- call cycles without a Python frame ---------------------------------------


CYCLES = {
    # summarize_files -> partial -> summarize_files -> ...
    "summarize_files": (
        "s.summarize_file = functools.partial(s.summarize_files, [''])",
        "s.summarize_files([''], '')",
        86,
    ),
    # summarize_file -> the client constructor, a partial -> summarize_file -> ...
    "summarize_file": (
        "s.anthropic = types.SimpleNamespace("
        "Anthropic=functools.partial(s.summarize_file, scanned('a')))",
        "s.summarize_file(scanned('a'), 'k')",
        17,
    ),
}


@pytest.mark.parametrize("name", CYCLES)
def test_call_cycle_raises_recursion_error(name):
    # Each function left on the way out adds its one entry at the line of
    # the call; the innermost, refused before its body began, adds none.
    setup, call, line = CYCLES[name]
    lines = isolated(f"""
        {setup}
        depths = []
        for attempt in range(2):
            try:
                {call}
            except RecursionError as e:
                entries = [(x.filename, x.name, x.lineno)
                           for x in traceback.extract_tb(e.__traceback__) if x.filename == SOURCE]
                depths.append(len(entries))
                print(str(e), set(entries))
        # the depth is the same each time: every entry was left again
        print(depths[0] == depths[1] > 100)
        print(s.estimate_cost([1]), sys.exc_info())
    """)
    entry = ("python/orvantel/summarizer.py", f"orvantel.summarizer.{name}", line)
    reported = f"maximum recursion depth exceeded while calling a Python object {{{entry!r}}}"
    assert lines == [
        reported,
        reported,
        "True",
        "{'estimatedTokens': 250, 'estimatedCostUSD': 0.0004} (None, None, None)",
    ]
