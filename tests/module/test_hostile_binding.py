"""Every route into the three functions binds as a small model of the binding
rules says: random mixes of positional and keyword arguments, keyword names
that are str subclasses with their own equality or a hash that refuses, and
names that are no texts at all.  Each call is compared with the model: the
result and what the body saw, or the exception's type, text, the module's
traceback entries and where it was raised.  Afterwards the module works."""

import functools
import gc
import sys

from hypothesis import given
from hypothesis import strategies as st

import orvantel.summarizer as summarizer
from orvantel.storage import FileSummary

from expected import good_summary
from hostile import (
    FUNCTIONS,
    PROPERTY,
    Client,
    Oops,
    Raised,
    assert_module_works,
    outcome,
    tb_name,
)
from support.files import scanned

PARAMS = {
    "summarize_file": ("file", "api_key"),
    "summarize_files": ("files", "api_key", "on_progress"),
    "estimate_cost": ("files",),
}
REQUIRED = {"summarize_file": 2, "summarize_files": 2, "estimate_cost": 1}
LINES = {"summarize_file": 16, "summarize_files": 75, "estimate_cost": 99}
EXACT = {"files": list, "api_key": str}  # the tested parameters and their types


# --- the objects a call is made of ----------------------------------------------


class Text(str):
    pass


class Items(list):
    pass


class Key(str):
    """A keyword name of a str subclass.  Its equality is the host's own
    (`stands_for` None), answers for another name, or raises; its hash may be
    made to raise once the call's dictionaries are built.  Every comparison
    is logged, so the model can be held to the same comparisons."""

    log = []

    def __new__(cls, text, stands_for=None, raises=False, refuses_hash=False):
        self = super().__new__(cls, text)
        self.stands_for, self.raises, self.refuses_hash = stands_for, raises, refuses_hash
        self.armed = False
        return self

    def __eq__(self, other):
        Key.log.append((str.__str__(self), other))
        if self.raises:
            raise Oops("comparison refused")
        return str.__eq__(other, str.__str__(self) if self.stands_for is None else self.stands_for)

    def __hash__(self):
        if self.armed and self.refuses_hash:
            raise Oops("hash refused")
        return str.__hash__(self)


class Holder:
    """An instance that the functions bind to as class attributes.  It also
    serves as a file: it has the record's attributes."""

    summarize_file = summarizer.summarize_file
    summarize_files = summarizer.summarize_files
    estimate_cost = summarizer.estimate_cost

    def __init__(self):
        self.path, self.extension, self.content, self.lastModified, self.size = (
            "held/file.py",
            ".py",
            "x = 1\n",
            1.0,
            6,
        )


X = object()  # an argument beyond the parameters; binding refuses it first


def make_value(tag, log):
    if tag == "record":
        return scanned(path="src/" + "".join(["bound", ".py"]))  # a path of its own
    if tag == "none":
        return None
    if tag == "int":
        return 7
    if tag == "key":
        return "".join(["k", "ey"])
    if tag == "subkey":
        return Text("key")
    if tag == "bytes":
        return b"key"
    if tag.startswith("list"):
        return [
            scanned(path=f"src/m{n}.py") if tag == "list1" else None for n in range(int(tag[4:]))
        ]
    if tag == "tuple":
        return (None,)
    if tag == "sublist":
        return Items([None])
    if tag == "callback":
        return lambda *args: log.append(("report",) + args)
    if tag == "zero":
        return 0
    return X


# The first value of each list is one the body accepts; it comes up most.
VALUE_TAGS = {
    ("summarize_file", "file"): ["record", "none", "int"],
    ("summarize_file", "api_key"): ["key", "none", "subkey", "bytes"],
    ("summarize_files", "files"): ["list1", "list0", "tuple", "sublist", "none"],
    ("summarize_files", "api_key"): ["key", "subkey", "none"],
    ("summarize_files", "on_progress"): ["callback", "none", "zero"],
    ("estimate_cost", "files"): ["list3", "list0", "tuple", "sublist"],
}
BENIGN_KINDS = ["str", "str", "sub", "alias", "hash-raises"]
KEY_KINDS = BENIGN_KINDS + ["eq-raises", "not-str"]


@st.composite
def calls(draw):
    """(function, route, positional tags, keywords, partial's split).  Half the
    calls fill every parameter once, positions first, then keywords in any
    order, with at most one fault added; the other half are free mixes."""
    name = draw(st.sampled_from(sorted(PARAMS)))
    params = PARAMS[name]

    def value_for(param):
        tags = VALUE_TAGS.get((name, param))
        if not tags:
            return "extra"
        return tags[0] if draw(st.booleans()) else draw(st.sampled_from(tags))

    def keyword(kind, chars, i):
        target = chars
        if kind == "alias":  # a name of its own whose equality answers for `chars`
            chars = f"alias{i}"
        return (kind, chars, target, value_for(target))

    route = draw(st.sampled_from(["direct", "slot", "partial", "bound"]))
    lowest = 1 if route == "bound" else 0
    if draw(st.booleans()):
        n = draw(st.integers(lowest, len(params)))
        rest = [p for p in params[n:] if p != "on_progress" or draw(st.booleans())]
        keywords = [keyword(draw(st.sampled_from(BENIGN_KINDS)), p, i) for i, p in enumerate(rest)]
        fault = draw(
            st.sampled_from([None, None, "bogus", "twice", "eq-raises", "not-str", "drop"])
        )
        if fault == "drop" and keywords:
            del keywords[draw(st.integers(0, len(keywords) - 1))]
        elif fault in ("bogus", "eq-raises", "not-str") or (fault == "twice" and n):
            chars = draw(st.sampled_from(params[:n])) if fault == "twice" else "bogus"
            kind = {"bogus": "str", "twice": "str"}.get(fault, fault)
            keywords.insert(
                draw(st.integers(0, len(keywords))), keyword(kind, chars, len(keywords))
            )
        keywords = draw(st.permutations(keywords))
    else:
        n = draw(st.integers(lowest, len(params) + 1))
        names = draw(st.lists(st.sampled_from(params + ("bogus", "File")), unique=True, max_size=4))
        keywords = [
            keyword(draw(st.sampled_from(KEY_KINDS)), chars, i) for i, chars in enumerate(names)
        ]
        for i, (kind, chars, target, _tag) in enumerate(keywords):
            if kind == "alias":  # standing for any name, not only its own
                target = draw(st.sampled_from(params + ("bogus",)))
                keywords[i] = (kind, chars, target, value_for(target))
    args = [value_for(params[i]) if i < len(params) else "extra" for i in range(n)]
    if route == "bound":
        args[0] = "holder"
    split = (
        (draw(st.integers(0, n)), draw(st.integers(0, len(keywords))))
        if route == "partial"
        else (n, 0)
    )
    return name, route, args, keywords, split


def make_key(kind, chars, target, i):
    if kind == "str":
        return "".join(list(chars))  # equal to the parameter's name, not the same object
    if kind == "not-str":
        return i
    return Key(
        chars,
        stands_for=target if kind == "alias" else None,
        raises=kind == "eq-raises",
        refuses_hash=kind == "hash-raises",
    )


# --- the routes -----------------------------------------------------------------


def direct(name, args, kw):
    return FUNCTIONS[name](*args, **kw)


def via_slot(name, args, kw):
    f = FUNCTIONS[name]
    return type(f).__call__(f, *args, **kw)


def via_bound(name, args, kw):
    return getattr(args[0], name)(*args[1:], **kw)


ROUTE_FRAMES = {
    "direct": "direct",
    "slot": "via_slot",
    "bound": "via_bound",
    "partial": "make_call",
}


# --- the model ------------------------------------------------------------------

MISSING = object()


class BindingFailure(Exception):
    def __init__(self, exc, entry=True):
        self.exc, self.entry = exc, entry


def count_error(name, given, too_many):
    nparams, nrequired = len(PARAMS[name]), REQUIRED[name]
    if nrequired == nparams:
        qualifier, expected = "exactly", nparams
    elif too_many:
        qualifier, expected = "at most", nparams
    else:
        qualifier, expected = "at least", nrequired
    return TypeError(
        f"{name}() takes {qualifier} {expected} positional argument"
        f"{'' if expected == 1 else 's'} ({given} given)"
    )


def matches(key, param):
    if type(key) is str:
        return key == param
    return bool(param == key)  # the host's equality: a subclass's own __eq__ answers


def bind_keyword(name, n, bound, key, value):
    """Puts a keyword's value into `bound` after the `n` positional values,
    or raises BindingFailure."""
    params = PARAMS[name]
    text = str.__str__(key)
    try:
        found = next((p for p in range(n, len(params)) if matches(key, params[p])), None)
        if found is not None and bound[found] is MISSING:
            bound[found] = value
            return
        # A name matched by an earlier keyword counts as given twice, as
        # it does for the host's own functions.
        if found is None:
            found = next((p for p in range(n) if matches(key, params[p])), None)
    except Oops as exc:
        raise BindingFailure(exc) from exc
    if found is not None:
        raise BindingFailure(
            TypeError(f"{name}() got multiple values for keyword argument '{text}'")
        )
    raise BindingFailure(TypeError(f"{name}() got an unexpected keyword argument '{text}'"))


def model_bind(name, args, keywords):
    """The bound values, or BindingFailure."""
    params, nrequired = PARAMS[name], REQUIRED[name]
    n, nparams = len(args), len(params)
    if not keywords and not nrequired <= n <= nparams:
        raise BindingFailure(count_error(name, n, n > nparams))
    if n > nparams:
        raise BindingFailure(count_error(name, n, True))
    bound = list(args) + [MISSING] * (nparams - n)
    for key, value in keywords:
        bind_keyword(name, n, bound, key, value)
    for p in range(nrequired, nparams):
        if bound[p] is MISSING:
            bound[p] = None
    for p in range(n, nrequired):
        if bound[p] is MISSING:
            raise BindingFailure(count_error(name, p, False))
    for param, value in zip(params, bound, strict=True):
        expected = EXACT.get(param)
        if expected is not None and type(value) is not expected:
            message = (
                f"Argument '{param}' has incorrect type "
                f"(expected {expected.__name__}, got {type(value).__name__})"
            )
            if isinstance(value, expected):
                message += ". " + SUBCLASS_NOTE
            raise BindingFailure(TypeError(message), entry=False)
    return bound


def subclass_note():
    try:
        summarizer.estimate_cost(Items())
    except TypeError as exc:
        return str(exc).split(". ", 1)[1]


SUBCLASS_NOTE = subclass_note()


def model_body(name, bound, log):
    """What the body returns, and what it logs, with the module's own
    summarize_file in the namespace and the stand-in client."""
    if name == "estimate_cost":
        return {"estimatedTokens": 250 * len(bound[0]), "estimatedCostUSD": len(bound[0]) * 0.0004}
    if name == "summarize_file":
        file, key = bound
        log.append(("client", id(key)))
        if not hasattr(file, "path"):
            try:
                file.path  # noqa: B018 - the host's own message for the missing attribute
            except AttributeError as exc:
                return Raised(AttributeError, str(exc), [(tb_name(name), 22)], tb_name(name))
        return good_summary(file)
    files, key, on_progress = bound
    summaries = []
    for i, file in enumerate(files):
        if on_progress:
            log.append(("report", i + 1, len(files), file.path))
        log.append(("client", id(key)))
        summaries.append(good_summary(file))
    return summaries


def model(name, route, args, keywords, log, partial_keywords=()):
    if route == "partial":
        # The host's, before the module is called: the partial refuses the
        # call's own names that are no texts; one with keywords of its own
        # then makes a dictionary of the call's keywords again, hashing them.
        call_keywords = keywords[len(partial_keywords) :]
        if any(not isinstance(key, str) for key, _ in call_keywords):
            return Raised(TypeError, "keywords must be strings", [], ROUTE_FRAMES[route])
        if partial_keywords and any(
            isinstance(key, Key) and key.refuses_hash for key, _ in call_keywords
        ):
            return Raised(Oops, "hash refused", [], "__hash__")
    if any(not isinstance(key, str) for key, _ in keywords):
        # The host refuses such a dictionary before the module sees it.
        return Raised(TypeError, "keywords must be strings", [], ROUTE_FRAMES[route])
    try:
        bound = model_bind(name, args, keywords)
    except BindingFailure as failure:
        exc = failure.exc
        if not failure.entry:
            return Raised(type(exc), str(exc), [], ROUTE_FRAMES[route])
        innermost = "__eq__" if isinstance(exc, Oops) else tb_name(name)
        return Raised(type(exc), str(exc), [(tb_name(name), LINES[name])], innermost)
    return model_body(name, bound, log)


# --- the property ---------------------------------------------------------------


@PROPERTY
@given(calls())
def test_every_route_binds_as_the_model_says(namespace, case):
    name, route, arg_tags, keyword_tags, (arg_split, kw_split) = case
    log = []
    holder = Holder()
    args = [holder if tag == "holder" else make_value(tag, log) for tag in arg_tags]
    keywords = [
        (make_key(kind, chars, target, i), make_value(tag, log))
        for i, (kind, chars, target, tag) in enumerate(keyword_tags)
    ]
    f = FUNCTIONS[name]
    if route == "partial":
        first, rest = dict(keywords[:kw_split]), dict(keywords[kw_split:])
        partial_keywords = keywords[:kw_split]
        bound_part = functools.partial(f, *args[:arg_split], **first)

        def make_call():
            return bound_part(*args[arg_split:], **rest)
    else:
        call, kw, partial_keywords = (
            {"direct": direct, "slot": via_slot, "bound": via_bound}[route],
            dict(keywords),
            (),
        )

        def make_call():
            return call(name, args, kw)

    for key, _ in keywords:
        if isinstance(key, Key):
            key.armed = True  # from here on, a name that refuses its hash does
    refcounts = [sys.getrefcount(value) for value in owned(args, keywords)]
    namespace.set(
        anthropic=Client(on_client=lambda kwargs: log.append(("client", id(kwargs["api_key"])))),
        summarize_file=summarizer.summarize_file,
    )
    try:
        expected = model(name, route, args, keywords, log, partial_keywords)
        expected_log, expected_comparisons = list(log), list(Key.log)
        log.clear()
        Key.log.clear()

        got = outcome(make_call)

        assert got == expected
        assert log == expected_log
        assert Key.log == expected_comparisons
        if isinstance(got, FileSummary):
            assert got.path is args_or_keyword(args, keywords, "file").path
    finally:
        Key.log.clear()
        namespace.restore()
    del got, expected
    after = [sys.getrefcount(value) for value in owned(args, keywords)]
    if after != refcounts:
        gc.collect()  # the model's own exceptions may hold the objects in cycles
        after = [sys.getrefcount(value) for value in owned(args, keywords)]
    assert after == refcounts
    assert_module_works()


def owned(args, keywords):
    """The call's objects whose reference counts the test alone controls."""
    return [
        value
        for value in args + [key for key, _ in keywords] + [value for _, value in keywords]
        if value is not None and not isinstance(value, int)
    ]


def args_or_keyword(args, keywords, param):
    if args:
        return args[0]
    return next(value for key, value in keywords if matches(key, param))
