"""summarize_file meets hostile records and replies: `file` attributes that
raise (from some read on), return non-texts, or return objects whose
conversion to text raises or gives no text; replies whose `content` raises on
the truth test or on indexing.  A model of the body, written after its steps,
predicts every read, the request, and the result or the exception chain with
the module's traceback lines; the module must agree on every example, and
keep working afterwards."""

import json
import re
import sys

from hypothesis import given
from hypothesis import strategies as st

import orvantel.summarizer as summarizer
from orvantel.storage import FileSummary

from expected import GOOD_REPLY, PROMPT_FENCE, PROMPT_HEAD, PROMPT_NL, PROMPT_TAIL
from hostile import PROPERTY, Halt, Oops, assert_module_works, module_entries, tb_name

SF = tb_name("summarize_file")
ATTRS = ("path", "extension", "content", "lastModified", "size")


# --- hostile objects ------------------------------------------------------------
# Each logs what is done to it into `events`, with the handled exception of
# that moment, so the model and the module can be held to the same steps.


def handled():
    exc = sys.exc_info()[1]
    return None if exc is None else (type(exc).__name__, str(exc))


class Formatted:
    """Converts to text as `how` says: a text, an Oops, a Halt, or a non-text."""

    def __init__(self, how, events):
        self.how, self.events = how, events

    def __format__(self, spec):
        self.events.append(("format", self.how, spec, handled()))
        if self.how == "raises":
            raise Oops("format refused")
        if self.how == "halts":
            raise Halt("format halted")
        if self.how == "bad":
            return 5
        return "formatted"


class Extension(Formatted):
    """An extension that is no text: its `lstrip` gives a Formatted, and it
    converts to text itself as `how` says."""

    def __init__(self, how, stripped, events):
        super().__init__(how, events)
        self.stripped = Formatted(stripped, events)

    def lstrip(self, chars):
        self.events.append(("lstrip", chars, handled()))
        return self.stripped


class Content:
    """Content whose subscription raises or gives a Formatted."""

    def __init__(self, how, events):
        self.how, self.events = how, events

    def __getitem__(self, key):
        self.events.append(("content[]", repr(key), handled()))
        if self.how == "raises":
            raise Oops("content refused")
        return Formatted(self.how, self.events)


class Text(str):
    pass


def attribute_value(attr, tag, events):
    values = {
        "text": {"path": "src/app.py", "extension": ".py", "content": "import os\n"}.get(attr),
        "subtext": Text("src/sub.py"),
        "int": 42,
        "obj": object(),
        "dots": "..rs",
        "empty": "",
        "long": "x = 1\n" * 900,
        "none": None,
        "list": [1, 2],
    }
    if tag in values:
        return values[tag]
    kind, _, how = tag.partition(":")
    if kind == "format":
        return Formatted(how, events)
    if kind == "ext":
        how, _, stripped = how.partition("/")
        return Extension(how, stripped, events)
    return Content(how, events)  # "content:<how>"


FORMATS = ["format:ok", "format:raises", "format:halts", "format:bad"]
VALUE_TAGS = {
    "path": ["text", "subtext", "int"] + FORMATS,
    "extension": ["text", "dots", "empty", "int"]
    + [f"ext:{a}/{b}" for a in ("ok", "raises", "bad") for b in ("ok", "raises", "halts", "bad")],
    "content": [
        "text",
        "long",
        "none",
        "list",
        "content:raises",
        "content:ok",
        "content:halts",
        "content:bad",
    ],
    "lastModified": ["obj", "int"],
    "size": ["obj", "int"],
}


class File:
    """A record whose attributes come from a plan: (value, first failing read
    or None, how it fails).  Reads are counted per attribute."""

    def __init__(self, plan, values, events):
        self._plan, self._values, self._events = plan, values, events
        self._reads = dict.fromkeys(ATTRS, 0)

    def _read(self, attr):
        self._reads[attr] += 1
        n = self._reads[attr]
        self._events.append(("read", attr, n, handled()))
        _, fail_from, how = self._plan[attr]
        if fail_from is not None and n >= fail_from:
            if how == "halt":
                raise Halt(f"{attr} read {n} halted")
            if how == "missing":
                raise AttributeError(f"{attr} read {n} missing")
            raise Oops(f"{attr} read {n} refused")
        return self._values[attr]

    path = property(lambda self: self._read("path"))
    extension = property(lambda self: self._read("extension"))
    content = property(lambda self: self._read("content"))
    lastModified = property(lambda self: self._read("lastModified"))
    size = property(lambda self: self._read("size"))


class Truth:
    """The first value of `content`: only its truth is asked for."""

    def __init__(self, how, events):
        self.how, self.events = how, events

    def __bool__(self):
        self.events.append(("truth", self.how, handled()))
        if self.how == "raises":
            raise Oops("truth refused")
        if self.how == "halts":
            raise Halt("truth halted")
        return self.how == "true"

    def __getitem__(self, index):
        raise AssertionError("the first value of content was indexed")


class Blocks:
    """The second value of `content`: only indexed."""

    def __init__(self, how, block, events):
        self.how, self.block, self.events = how, block, events

    def __getitem__(self, index):
        self.events.append(("content[]", index, handled()))
        if self.how == "raises":
            raise Oops("index refused")
        if self.how == "halts":
            raise Halt("index halted")
        if self.how == "empty":
            raise IndexError("list index out of range")
        return self.block

    def __bool__(self):
        raise AssertionError("the second value of content was tested")


class Block:
    def __init__(self, text, events):
        self._text, self.events = text, events

    @property
    def text(self):
        self.events.append(("text", handled()))
        if self._text is None:
            raise AttributeError("block without text")
        return self._text


TEXTS = {
    "good": GOOD_REPLY,
    "prose": "hello",
    "int": 42,
    "nulls": '{"summary": null, "tags": "t"}',
    "array": "[1]",
    "missing": None,
}


class Reply:
    def __init__(self, plan, shared, events):
        self._fail_from, self._how = plan["content_fails"]
        self._truth, self._blocks = shared
        self._reads, self._events = 0, events

    @property
    def content(self):
        self._reads += 1
        self._events.append(("read", "content", self._reads, handled()))
        if self._fail_from is not None and self._reads >= self._fail_from:
            if self._how == "halt":
                raise Halt("content halted")
            raise Oops("content read refused")
        return self._truth if self._reads == 1 else self._blocks


class Client:
    """The client package as the plan has it: the request fails, or answers
    with a fresh Reply."""

    def __init__(self, plan, shared, events):
        self.plan, self.shared, self.events = plan, shared, events

    def Anthropic(self, **kwargs):
        self.events.append(("client", sorted(kwargs)))
        client = self

        class Messages:
            def create(self, **request):
                client.events.append(
                    (
                        "create",
                        list(request),
                        request["model"],
                        request["max_tokens"],
                        request["messages"],
                        handled(),
                    )
                )
                if client.plan["create"] == "oops":
                    raise Oops("request refused")
                if client.plan["create"] == "halt":
                    raise Halt("request halted")
                return Reply(client.plan, client.shared, client.events)

        class Made:
            messages = Messages()

        return Made()


# --- the plan -------------------------------------------------------------------


@st.composite
def plans(draw):
    """Each attribute: a plain value half the time, and failing from its
    first, second or third read a third of the time (later reads more often,
    so that the exchange and the fallback are reached)."""
    attrs = {}
    for attr in ATTRS:
        tags = VALUE_TAGS[attr]
        tag = tags[0] if draw(st.booleans()) else draw(st.sampled_from(tags))
        fail_from, how = None, None
        if draw(st.integers(0, 2)) == 0:
            fail_from = draw(st.sampled_from([1, 2, 2, 3, 3]))
            how = draw(st.sampled_from(["oops", "halt", "missing"]))
        attrs[attr] = (tag, fail_from, how)
    reply = {
        "create": draw(st.sampled_from(["reply", "reply", "reply", "oops", "halt"])),
        "content_fails": draw(
            st.sampled_from(
                [(None, None)] * 3 + [(1, "oops"), (2, "oops"), (1, "halt"), (2, "halt")]
            )
        ),
        "truth": draw(st.sampled_from(["true", "true", "false", "raises", "halts"])),
        "blocks": draw(st.sampled_from(["block", "block", "empty", "raises", "halts"])),
        "text": draw(st.sampled_from(sorted(TEXTS))),
    }
    return attrs, reply, draw(st.booleans())


# --- the model ------------------------------------------------------------------


def describe(exc, lines, depth=0):
    """(type, text, the lines that `lines(exc)` gives, the context's)."""
    if exc is None or depth > 3:
        return None
    return (type(exc), str(exc), lines(exc), describe(exc.__context__, lines, depth + 1))


def entry_lines(exc):
    return [line for name, line in module_entries(exc) if name == SF]


def to_text(value):
    return value if type(value) is str else format(value, "")


def model(file, key, anthropic, recorded):
    """What summarize_file(file, key) does, step by step.  An exception that
    would leave the function is raised with the line of its step recorded, as
    the module's traceback entry would give it."""
    line = 17

    def record(exc):
        recorded[id(exc)] = (exc, [line])

    try:
        client = anthropic.Anthropic(api_key=key)
        line = 22
        path_text = to_text(file.path)
        line = 24
        extension_text = to_text(file.extension.lstrip("."))
        line = 25
        content = file.content
        if not hasattr(type(content), "__getitem__"):
            raise TypeError(f"'{type(content).__name__:.200}' object is unsliceable")
        content_text = to_text(content[:3000])
        line = 19
        prompt = (
            PROMPT_HEAD
            + path_text
            + PROMPT_FENCE
            + extension_text
            + PROMPT_NL
            + content_text
            + PROMPT_TAIL
        )
    except BaseException as exc:
        record(exc)
        raise
    try:
        line = 37
        messages = client.messages
        line = 40
        request = [{"role": "user", "content": prompt}]
        line = 37
        response = messages.create(model="claude-haiku-4-5", max_tokens=400, messages=request)
        line = 43
        text = response.content[0].text if response.content else ""
        line = 44
        clean = re.sub("```json|```", "", text).strip()
        line = 45
        parsed = json.loads(clean)
        line = 48
        path = file.path
        line = 49
        summary = parsed.get("summary", "No summary available")
        lists = []
        fields = ("exports", "dependencies", "tags")
        # Unused in the loop, but record() reads `line` when a get raises.
        for line, name in zip((50, 51, 52), fields, strict=True):  # noqa: B007
            lists.append(parsed.get(name, []))
        line = 53
        last_modified = file.lastModified
        line = 54
        size = file.size
        line = 55
        extension = file.extension
        return FileSummary(
            path=path,
            summary=summary,
            exports=lists[0],
            dependencies=lists[1],
            tags=lists[2],
            lastModified=last_modified,
            size=size,
            extension=extension,
        )
    except Exception as exc:
        record(exc)
        try:
            line = 59
            path = file.path
            line = 60
            summary = to_text(file.extension) + " file at " + to_text(file.path)
            line = 63
            tags = [file.extension.lstrip(".")]
            line = 64
            last_modified = file.lastModified
            line = 65
            size = file.size
            line = 66
            extension = file.extension
            return FileSummary(
                path=path,
                summary=summary,
                exports=[],
                dependencies=[],
                tags=tags,
                lastModified=last_modified,
                size=size,
                extension=extension,
            )
        except BaseException as again:
            record(again)
            raise
    except BaseException as exc:
        record(exc)
        raise


# --- the property ---------------------------------------------------------------


def run(call, outer, lines):
    """The outcome of `call()`, inside a handler of `outer` when one is given;
    the handled exception must be `outer` again afterwards."""

    def attempt():
        try:
            return call()
        except BaseException as exc:  # noqa: B036 - Halt is one of the outcomes
            return describe(exc, lines)
        finally:
            assert sys.exc_info()[1] is outer

    if outer is None:
        return attempt()
    try:
        raise outer
    except KeyError:
        return attempt()


@PROPERTY
@given(plans())
def test_hostile_records_and_replies_follow_the_model(namespace, plan):
    attrs, reply_plan, inside_handler = plan
    events = []
    values = {attr: attribute_value(attr, tag, events) for attr, (tag, _, _) in attrs.items()}
    block = Block(TEXTS[reply_plan["text"]], events)
    shared = (Truth(reply_plan["truth"], events), Blocks(reply_plan["blocks"], block, events))
    anthropic = Client(reply_plan, shared, events)
    key = "".join(["k", "ey"])

    outer = KeyError("outer") if inside_handler else None
    recorded = {}
    expected = run(
        lambda: model(File(attrs, values, events), key, anthropic, recorded),
        outer,
        lambda exc: recorded.get(id(exc), (None, []))[1],
    )
    expected_events = list(events)
    events.clear()
    if outer is not None:
        outer.__traceback__ = None

    namespace.set(anthropic=anthropic)
    try:
        got = run(
            lambda: summarizer.summarize_file(File(attrs, values, events), key), outer, entry_lines
        )
    finally:
        namespace.restore()
    assert events == expected_events
    assert got == expected
    assert_module_works()
