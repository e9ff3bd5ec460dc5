"""Allocation failures at every point of a call end in MemoryError (or the
call's own error), never in a crash or a result missing its exception."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import pickle, sys, types, warnings, _testcapi
    sys.modules['anthropic'] = types.ModuleType('anthropic')
    import orvantel.summarizer as s
    from orvantel.scanner import ScannedFile

    class Client:
        def __init__(self, **kwargs):
            self.messages = self
        def create(self, **request):
            text = '```json\\n{"summary": "x", "tags": ["t"]}\\n```'
            return types.SimpleNamespace(content=[types.SimpleNamespace(text=text)])

    s.anthropic = types.SimpleNamespace(Anthropic=Client)
    s.time = types.SimpleNamespace(sleep=lambda seconds: None)
    f = ScannedFile('a.py', '.py', 'x' * 5000, 1.0, 5)
    broken = types.SimpleNamespace(path='p', extension='.e', content=None)
    # Made here, not in the calls: CPython 3.13.0 itself crashes when making a
    # function object fails for lack of memory.
    progress = lambda *a: None

    class Holder:
        describe = s.summarize_file

    holder = Holder()
    warnings.simplefilter('ignore', RuntimeWarning)
    # CPython 3.10 crashes when the statics of its first warning with a stack
    # level cannot be made; warn once while memory is still plentiful.
    s.summarize_files.__defaults__ = (None,)
    calls = [
        lambda: s.estimate_cost([1, 2]),
        lambda: s.summarize_file(f, 'k'),
        lambda: s.summarize_file(f, api_key='k'),
        lambda: s.summarize_files([f, f], 'k', progress),
        lambda: s.summarize_file(1),
        lambda: s.summarize_files(files=[f], api_key=1),
        lambda: type(s.estimate_cost).__call__(s.estimate_cost, files=[]),
        lambda: s.summarize_file(broken, 'k'),
        # values made on first read, binding, renaming and pickling
        lambda: s.estimate_cost.__name__,
        lambda: (
            setattr(s.estimate_cost, '__annotations__', None),
            s.estimate_cost.__annotations__,
        ),
        lambda: s.summarize_files.__dict__,
        lambda: holder.describe('k'),
        lambda: setattr(s.summarize_files, '__defaults__', (None,)),
        lambda: setattr(s.summarize_file, '__qualname__', 'summarize_file'),
        lambda: repr(s.summarize_file),
        lambda: pickle.loads(pickle.dumps(s.summarize_file)),
    ]
    for call in calls:
        for start in range(400):
            _testcapi.set_nomemory(start, start + int(sys.argv[1]))
            try:
                call()
            except (MemoryError, TypeError, AttributeError, pickle.PicklingError):
                pass
            finally:
                _testcapi.remove_mem_hooks()
    print('survived')
    """
)


@pytest.mark.parametrize("failures", [1, 0], ids=["one-failure", "all-after"])
def test_allocation_failures_do_not_crash(failures):
    pytest.importorskip("_testcapi")
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(failures)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["survived"]
