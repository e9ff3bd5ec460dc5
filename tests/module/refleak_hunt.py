"""Reference-leak hunt over every entry point of the module, in the manner of
CPython's `regrtest -R`: each case runs in warm-up rounds, then in counted
rounds, and the host's total reference count and allocated blocks must stay
flat across the counted ones.

Needs a debug host (`sys.gettotalrefcount`) and a module built against its
headers; scripts/test-debug-host builds both.  Run on its own, not by pytest:

    python tests/refleak_hunt.py [-v] [--calls N] [--warmups N] [--rounds N]

Prints one line per case that grew (every line with -v) and exits 1 when any
case grew.
"""

import argparse
import copy
import functools
import gc
import pickle
import sys
import types
import warnings
import weakref

# The client package is replaced by a stand-in in every case; not importing
# it keeps the heap small, and each of the many collections quick.
sys.modules.setdefault("anthropic", types.ModuleType("anthropic"))

import orvantel.summarizer as summarizer  # noqa: E402
from orvantel.scanner import ScannedFile  # noqa: E402

from expected import WRITABLE  # noqa: E402

SF = summarizer.summarize_file
SFS = summarizer.summarize_files
EC = summarizer.estimate_cost
FUNCTIONS = (SF, SFS, EC)
SLOT = type(SF).__call__

FILE = ScannedFile("src/app.py", ".py", "print('hi')\n" * 400, 1700000000.0, 4800)
REPLY = '```json\n{"summary": "s", "exports": ["a"], "dependencies": [], "tags": ["t"]}\n```'


def reply(text):
    return types.SimpleNamespace(content=[types.SimpleNamespace(text=text)])


class Client:
    """`anthropic.Anthropic` stand-in; the class attribute `outcome` is the
    reply text, or an exception class that `messages.create` raises (a new
    instance each time: a shared one would collect traceback entries)."""

    outcome = REPLY

    def __init__(self, **kwargs):
        self.messages = self

    def create(self, **request):
        if isinstance(Client.outcome, type):
            raise Client.outcome("refused")
        return reply(Client.outcome)


class Text(str):
    pass


class Items(list):
    pass


class RaisingName(str):
    """A keyword name whose comparison raises."""

    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


class Holder:
    describe = SF
    path, extension, content, lastModified, size = "h.py", ".py", "x", 1.0, 1


def outcome(value, call):
    def run():
        Client.outcome = value
        try:
            call()
        finally:
            Client.outcome = REPLY

    return run


def expect(exceptions, call):
    def run():
        try:
            call()
        except exceptions:
            pass
        else:
            raise AssertionError("the call did not fail")

    return run


def raising_progress(i, n, path):
    raise KeyError(path)


def attributes():
    saved = [
        (f, {name: getattr(f, name) for name in WRITABLE}, dict(f.__dict__)) for f in FUNCTIONS
    ]
    for f in FUNCTIONS:
        for name in WRITABLE + (
            "__dict__",
            "__code__",
            "__globals__",
            "__closure__",
            "__builtins__",
            "__wrapped__",
        ):
            getattr(f, name, None)
        f.__name__ = Text("renamed")
        f.__qualname__ = "Outer.renamed"
        f.__module__ = "elsewhere"
        f.__doc__ = "doc"
        f.__defaults__ = ("default",)
        f.__kwdefaults__ = {"on_progress": None}
        f.__annotations__ = {"files": "list"}
        f.extra = object()
        f.__dict__ = {"kept": 1}
        del f.__doc__, f.__module__, f.__defaults__, f.__kwdefaults__, f.__annotations__, f.kept
        f.__annotations__  # noqa: B018 - the read makes them afresh
        for name, value in (
            ("__name__", 1),
            ("__qualname__", None),
            ("__defaults__", []),
            ("__kwdefaults__", 1),
            ("__annotations__", 1),
            ("__code__", None),
            ("__globals__", {}),
            ("__dict__", None),
        ):
            try:
                setattr(f, name, value)
            except (TypeError, AttributeError):
                pass
        for name in ("__name__", "__qualname__", "__code__", "__dict__"):
            try:
                delattr(f, name)
            except (TypeError, AttributeError):
                pass
    restore(saved)


def restore(saved):
    for f, values, extra in saved:
        for name, value in values.items():
            setattr(f, name, value)
        f.__dict__.clear()
        f.__dict__.update(extra)


def fallback_in_generator():
    # The fallback runs in a generator whose caller is handling an exception.
    def describe():
        yield SF(FILE, "key")
        yield sys.exc_info()

    steps = describe()
    try:
        raise KeyError("handled")
    except KeyError:
        next(steps)
    next(steps)


def call_cycle():
    # summarize_files calls back into itself with no Python frame between.
    summarizer.__dict__["summarize_file"] = functools.partial(SFS, [""])
    try:
        expect(RecursionError, lambda: SFS([""], ""))()
    finally:
        summarizer.__dict__["summarize_file"] = SF


def pickling():
    for f in FUNCTIONS:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(f, protocol)) is f
        f.__reduce__(), f.__reduce__(1), f.__reduce_ex__(2)
        copy.copy(f), copy.deepcopy(f)


def object_protocols():
    for f in FUNCTIONS:
        repr(f), hash(f), f == f
        weakref.ref(f)()
        gc.get_referents(f)
    Holder.describe, Holder().describe


TWO = [FILE, FILE]
bad_file = types.SimpleNamespace(path="p")
partial_sfs = functools.partial(SFS, TWO, "key")

CASES = {
    # summarize_file
    "file: reply": lambda: SF(FILE, "key"),
    "file: keywords": lambda: SF(api_key="key", file=FILE),
    "file: call slot": lambda: SLOT(SF, FILE, api_key="key"),
    "file: bound": lambda: Holder().describe("key"),
    "file: fallback, request": outcome(ConnectionError, lambda: SF(FILE, "key")),
    "file: fallback, parse": outcome("not json", lambda: SF(FILE, "key")),
    "file: fallback, no fence": outcome('{"summary": 1}', lambda: SF(FILE, "key")),
    "file: fallback in a generator": outcome(ConnectionError, fallback_in_generator),
    "file: body error": expect(AttributeError, lambda: SF(bad_file, "key")),
    "file: not caught": expect(
        KeyboardInterrupt, outcome(KeyboardInterrupt, lambda: SF(FILE, "key"))
    ),
    # summarize_files
    "files: reply": lambda: SFS(TWO, "key"),
    "files: progress": lambda: SFS(TWO, "key", lambda i, n, path: None),
    "files: keywords": lambda: SFS(on_progress=None, api_key="key", files=TWO),
    "files: call slot": lambda: SLOT(SFS, TWO, "key", on_progress=None),
    "files: partial": partial_sfs,
    "files: empty": lambda: SFS([], "key"),
    "files: fallback": outcome(ConnectionError, lambda: SFS(TWO, "key")),
    "files: progress raises": expect(KeyError, lambda: SFS(TWO, "key", raising_progress)),
    "files: element fails": expect(AttributeError, lambda: SFS([FILE, bad_file], "key")),
    "files: call cycle": call_cycle,
    # estimate_cost
    "cost": lambda: EC([FILE] * 3),
    "cost: keyword": lambda: EC(files=[]),
    "cost: call slot": lambda: SLOT(EC, files=[FILE]),
    # binding errors
    "bind: too few": expect(TypeError, lambda: SF(FILE)),
    "bind: too many": expect(TypeError, lambda: SFS(TWO, "k", None, None)),
    "bind: unexpected": expect(TypeError, lambda: SFS(TWO, "k", bogus=1)),
    "bind: twice": expect(TypeError, lambda: SFS(TWO, "k", None, on_progress=None)),
    "bind: missing": expect(TypeError, lambda: SFS(TWO, on_progress=None)),
    "bind: text subclass name": lambda: SFS(TWO, **{Text("api_key"): "k"}),
    "bind: name comparison raises": expect(
        LookupError, lambda: SFS(TWO, **{RaisingName("api_key"): "k"})
    ),
    "bind: slot, non-text key": expect(TypeError, lambda: SLOT(SFS, TWO, "k", **{1: 2})),
    "bind: slot, unexpected": expect(TypeError, lambda: SLOT(EC, [], bogus=1)),
    "type: api_key": expect(TypeError, lambda: SF(FILE, None)),
    "type: api_key subclass": expect(TypeError, lambda: SFS(TWO, Text("k"))),
    "type: files": expect(TypeError, lambda: EC((FILE,))),
    "type: files subclass": expect(TypeError, lambda: EC(Items())),
    # the function objects
    "attributes": attributes,
    "pickling": pickling,
    "object protocols": object_protocols,
}


def run_round(call, calls):
    for _ in range(calls):
        call()
    gc.collect()
    sys._clear_type_cache()


def deltas(call, calls, warmups, rounds):
    """Growth of the total reference count and of the allocated blocks in each
    counted round.  Every reading is taken at the same point with the same
    objects alive (the lists are made beforehand, small deltas are cached
    integers), so the hunt's own objects cancel out."""
    refs, blocks = [0] * rounds, [0] * rounds
    for _ in range(warmups - 1):
        run_round(call, calls)
    now_refs = now_blocks = None
    last_refs, last_blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    # The last warm-up round is read too, so that every counted reading has
    # the same names bound.
    for i in range(-1, rounds):
        run_round(call, calls)
        now_refs, now_blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        if i >= 0:
            refs[i], blocks[i] = now_refs - last_refs, now_blocks - last_blocks
        last_refs, last_blocks = now_refs, now_blocks
    return refs, blocks


def grew(deltas):
    # Net growth over the counted rounds; the readings themselves cancel out,
    # so a flat case reads zero in every round.
    return sum(deltas) > 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-v", "--verbose", action="store_true", help="print every case")
    parser.add_argument("--calls", type=int, default=20, help="calls per round")
    parser.add_argument("--warmups", type=int, default=3, help="rounds not counted")
    parser.add_argument("--rounds", type=int, default=5, help="counted rounds")
    options = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleak_hunt: this host is not a debug build")

    namespace = summarizer.__dict__
    saved_names = {name: namespace[name] for name in ("anthropic", "time")}
    namespace["anthropic"] = types.SimpleNamespace(Anthropic=Client)
    namespace["time"] = types.SimpleNamespace(sleep=lambda seconds: None)
    # Changing defaults warns; the warning registry would grow with each text.
    warnings.simplefilter("ignore", RuntimeWarning)

    leaks = []
    try:
        for name, call in CASES.items():
            refs, blocks = deltas(call, options.calls, options.warmups, options.rounds)
            leaked = grew(refs) or grew(blocks)
            if leaked:
                leaks.append(name)
            if leaked or options.verbose:
                print(f"{'LEAK' if leaked else 'ok':4}  {name:32} refs {refs}  blocks {blocks}")
    finally:
        namespace.update(saved_names)

    print(
        f"refleak_hunt: {len(CASES)} cases, {options.warmups} warm-up and {options.rounds} "
        f"counted rounds of {options.calls} calls; "
        + (f"growth in {len(leaks)}: {', '.join(leaks)}" if leaks else "all flat")
    )
    sys.exit(1 if leaks else 0)


if __name__ == "__main__":
    main()
