"""summarize_file: prompt, request, reply cleaning and parsing, fallback record,
exception handling and traceback entries."""

import builtins
import sys
import types

import pytest

import orvantel.summarizer as summarizer
from orvantel.storage import FileSummary

import tracebacks
from expected import (
    GOOD_REPLY,
    PROMPT_FENCE,
    PROMPT_HEAD,
    PROMPT_NL,
    PROMPT_TAIL,
    assert_type_message,
    expected_prompt,
    fallback_for,
)

TB_NAME = "orvantel.summarizer.summarize_file"


KEYWORDS = [
    "path",
    "summary",
    "exports",
    "dependencies",
    "tags",
    "lastModified",
    "size",
    "extension",
]
ATTRS = ("path", "extension", "content", "lastModified", "size")


def module_entries(exc, name=TB_NAME):
    return tracebacks.module_entries(exc, name)


def assert_one_entry(exc, line, name=TB_NAME):
    tracebacks.assert_one_entry(exc, line, name)


class Record:
    """A scanned-file stand-in that logs every attribute read.

    `fail` maps (attribute, n) to the exception raised by the n-th read of
    that attribute (counted from 1); `missing` names attributes that are
    absent altogether."""

    def __init__(
        self,
        path="src/app.py",
        extension=".py",
        content="import os\n",
        lastModified=1700000000.5,
        size=10,
        *,
        fail=None,
        missing=(),
    ):
        self._values = dict(
            path=path, extension=extension, content=content, lastModified=lastModified, size=size
        )
        self._fail = dict(fail or {})
        self._missing = set(missing)
        self.reads = []

    def __getattr__(self, name):
        if name.startswith("_") or name not in ATTRS:
            raise AttributeError(name)
        self.reads.append(name)
        if name in self._missing:
            raise AttributeError(f"no {name}")
        failure = self._fail.get((name, self.reads.count(name)))
        if failure is not None:
            raise failure
        return self._values[name]


class Recorder:
    """Stands for FileSummary: records each call's keywords (in order) and the
    exception being handled while it runs; returns a fresh token."""

    def __init__(self, fail_first=None):
        self.calls = []
        self.handled = []
        self.results = []
        self._fail_first = fail_first

    def __call__(self, *args, **kwargs):
        assert args == ()
        self.calls.append(list(kwargs.items()))
        self.handled.append(sys.exc_info()[1])
        if self._fail_first is not None:
            failure, self._fail_first = self._fail_first, None
            raise failure
        token = object()
        self.results.append(token)
        return token

    def kwargs(self, n=-1):
        return dict(self.calls[n])


@pytest.fixture
def recorder(namespace):
    rec = Recorder()
    namespace.set(FileSummary=rec)
    return rec


def reply_object(**attrs):
    return types.SimpleNamespace(**attrs)


def block(**attrs):
    return types.SimpleNamespace(**attrs)


# --- the request ------------------------------------------------------------


def test_constant_prompt_pieces_have_their_fixed_lengths():
    assert [len(p) for p in (PROMPT_HEAD, PROMPT_FENCE, PROMPT_NL, PROMPT_TAIL)] == [
        156,
        18,
        1,
        343,
    ]
    assert all(p.isascii() for p in (PROMPT_HEAD, PROMPT_FENCE, PROMPT_TAIL))


def test_one_request_with_exact_prompt_and_parameters(fake_anthropic):
    key = "sk-ant-very-secret-key"
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), key)

    assert fake_anthropic.clients == [{"api_key": key}]
    assert len(fake_anthropic.requests) == 1
    request = fake_anthropic.requests[0]
    assert list(request) == ["model", "max_tokens", "messages"]
    assert request["model"] == "claude-haiku-4-5"
    assert type(request["max_tokens"]) is int and request["max_tokens"] == 400
    messages = request["messages"]
    assert type(messages) is list and len(messages) == 1
    message = messages[0]
    assert type(message) is dict and list(message) == ["role", "content"]
    assert message["role"] == "user"
    prompt = message["content"]
    assert type(prompt) is str
    assert prompt == expected_prompt("src/app.py", "py", "import os\n")
    assert len(prompt) == 518 + len("src/app.py") + len("py") + len("import os\n")
    assert key not in prompt


def test_key_object_goes_to_the_client_unchanged(fake_anthropic):
    key = "".join(["sk-", "built-at-run-time"])
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), key)
    assert fake_anthropic.clients[0]["api_key"] is key


def test_every_call_makes_its_own_client_and_one_request(fake_anthropic):
    fake_anthropic.reply(GOOD_REPLY, ConnectionError("down"), GOOD_REPLY)
    for key in ("k1", "k2", "k3"):
        summarizer.summarize_file(Record(), key)
    assert fake_anthropic.clients == [{"api_key": "k1"}, {"api_key": "k2"}, {"api_key": "k3"}]
    assert len(fake_anthropic.requests) == 3


@pytest.mark.parametrize(
    "extension, content, marker, cut",
    [
        (".py", "x = 1\n", "py", "x = 1\n"),
        ("..d.ts", "let a;", "d.ts", "let a;"),
        ("rs", "fn main() {}", "rs", "fn main() {}"),
        ("", "plain", "", "plain"),
        (".md", "", "md", ""),
        (".txt", "a" * 2999 + "bc", "txt", "a" * 2999 + "b"),
        (".txt", "é" * 3000, "txt", "é" * 3000),
        (".txt", "0123456789" * 500, "txt", ("0123456789" * 500)[:3000]),
    ],
    ids=[
        "dotted",
        "many-dots",
        "no-dot",
        "empty-ext",
        "empty-content",
        "3001-chars",
        "exactly-3000",
        "5000-chars",
    ],
)
def test_prompt_marker_and_content_cut(fake_anthropic, extension, content, marker, cut):
    summarizer.summarize_file(Record(path="lib/x", extension=extension, content=content), "k")
    prompt = fake_anthropic.requests[0]["messages"][0]["content"]
    assert prompt == expected_prompt("lib/x", marker, cut)
    assert len(prompt) == 518 + len("lib/x") + len(marker) + len(cut)


def test_empty_extension_leaves_the_opening_fence_alone_on_its_line(fake_anthropic):
    summarizer.summarize_file(Record(extension=""), "k")
    prompt = fake_anthropic.requests[0]["messages"][0]["content"]
    assert "\nFile content:\n```\nimport os\n\n```\n" in prompt


class Formatted:
    """format() and str() give different texts, so the test sees which one is used."""

    def __init__(self, text):
        self.text = text

    def __format__(self, format_spec):
        assert format_spec == ""
        return self.text

    def __str__(self):
        return "str() was used"


def test_non_text_values_enter_the_prompt_by_format(fake_anthropic):
    path = Formatted("pkg/mod.py")
    content = [1, 2, 3]  # slicing gives a list, formatted as its text
    summarizer.summarize_file(Record(path=path, content=content), "k")
    prompt = fake_anthropic.requests[0]["messages"][0]["content"]
    assert prompt == expected_prompt("pkg/mod.py", "py", "[1, 2, 3]")


def test_content_is_sliced_with_a_plain_slice_to_3000(fake_anthropic):
    seen = []

    class Content:
        def __getitem__(self, key):
            seen.append(key)
            return "sliced"

    summarizer.summarize_file(Record(content=Content()), "k")
    assert seen == [slice(None, 3000, None)]
    assert fake_anthropic.requests[0]["messages"][0]["content"] == expected_prompt(
        "src/app.py", "py", "sliced"
    )


# --- the reply path -----------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        (GOOD_REPLY, ("Starts the app.", ["main"], ["os"], ["cli"])),
        (
            '```\n{"summary": "s", "exports": ["e"], "dependencies": ["d"], "tags": ["t"]}\n```',
            ("s", ["e"], ["d"], ["t"]),
        ),
        (
            '\n\n  {"summary": "s", "exports": [], "dependencies": [], "tags": []}  \n',
            ("s", [], [], []),
        ),
        ('```json{"summary": "tight"}```', ("tight", [], [], [])),
        (
            '{"summary": "has ```json inside", "extra": 1, "tags": ["x"]}',
            ("has  inside", [], [], ["x"]),
        ),
        (
            '{"summary": null, "exports": null, "dependencies": null, "tags": null}',
            (None, None, None, None),
        ),
        (
            '{"summary": 5, "exports": "main", "dependencies": {"a": 1}, "tags": [1, 2]}',
            (5, "main", {"a": 1}, [1, 2]),
        ),
        ("{}", ("No summary available", [], [], [])),
    ],
    ids=[
        "json-fence",
        "bare-fence",
        "whitespace",
        "no-newlines",
        "inner-fence-and-extra-keys",
        "nulls",
        "unchecked-types",
        "empty-object",
    ],
)
def test_reply_fields_reach_the_record(fake_anthropic, text, expected):
    fake_anthropic.reply(text)
    file = Record(path="a/b.py", extension=".py", lastModified=12.5, size=99)
    result = summarizer.summarize_file(file, "k")
    summary, exports, dependencies, tags = expected
    assert result == FileSummary(
        path="a/b.py",
        summary=summary,
        exports=exports,
        dependencies=dependencies,
        tags=tags,
        lastModified=12.5,
        size=99,
        extension=".py",
    )


def test_record_is_built_by_keyword_in_order_with_values_unchanged(fake_anthropic, recorder):
    path, modified, size = Formatted("p.py"), object(), object()

    class Ext(str):
        pass

    extension = Ext(".py")
    fake_anthropic.reply('{"summary": "s", "exports": ["e"], "dependencies": ["d"], "tags": ["t"]}')
    result = summarizer.summarize_file(
        Record(path=path, extension=extension, lastModified=modified, size=size), "k"
    )

    assert result is recorder.results[0]
    assert len(recorder.calls) == 1
    assert [k for k, _ in recorder.calls[0]] == KEYWORDS
    values = recorder.kwargs()
    assert values["path"] is path
    assert values["lastModified"] is modified
    assert values["size"] is size
    assert values["extension"] is extension
    assert (values["summary"], values["exports"], values["dependencies"], values["tags"]) == (
        "s",
        ["e"],
        ["d"],
        ["t"],
    )


def test_missing_lists_are_new_and_distinct(fake_anthropic, recorder):
    fake_anthropic.reply("{}", "{}")
    summarizer.summarize_file(Record(), "k")
    summarizer.summarize_file(Record(), "k")
    lists = [recorder.kwargs(n)[key] for n in (0, 1) for key in ("exports", "dependencies", "tags")]
    assert lists == [[]] * 6
    assert len({id(x) for x in lists}) == 6


def test_get_receives_the_key_and_its_default(namespace, fake_anthropic, recorder):
    calls = []

    class Parsed:
        def get(self, *args):
            calls.append(args)
            return ("got",) + args[:1]

    namespace.set(json=types.SimpleNamespace(loads=lambda text: Parsed()))
    fake_anthropic.reply("anything")
    summarizer.summarize_file(Record(), "k")
    assert calls == [
        ("summary", "No summary available"),
        ("exports", []),
        ("dependencies", []),
        ("tags", []),
    ]
    assert recorder.kwargs()["summary"] == ("got", "summary")
    assert recorder.kwargs()["tags"] == ("got", "tags")


def test_attribute_reads_in_order(fake_anthropic):
    fake_anthropic.reply(GOOD_REPLY, ConnectionError("down"))
    prepared = ["path", "extension", "content"]

    ok = Record()
    summarizer.summarize_file(ok, "k")
    assert ok.reads == prepared + ["path", "lastModified", "size", "extension"]

    failed = Record()
    summarizer.summarize_file(failed, "k")
    assert failed.reads == prepared + [
        "path",
        "extension",
        "path",
        "extension",
        "lastModified",
        "size",
        "extension",
    ]


def test_reply_content_is_read_twice_when_true_and_once_when_false(namespace, recorder):
    reads = []

    class Reply:
        def __init__(self, content):
            self._content = content

        @property
        def content(self):
            reads.append("content")
            return self._content

    replies = [Reply([block(text='{"summary": "s"}')]), Reply([])]
    client = types.SimpleNamespace(
        messages=types.SimpleNamespace(create=lambda **kw: replies.pop(0))
    )
    namespace.set(anthropic=types.SimpleNamespace(Anthropic=lambda **kw: client))

    summarizer.summarize_file(Record(), "k")
    assert reads == ["content", "content"]
    assert recorder.kwargs()["summary"] == "s"

    reads.clear()
    summarizer.summarize_file(Record(), "k")
    assert reads == ["content"]
    assert recorder.kwargs()["summary"] == ".py file at src/app.py"  # the empty text does not parse


# --- the fallback -----------------------------------------------------------


class Refusal(Exception):
    pass


@pytest.mark.parametrize(
    "reply",
    [
        ConnectionError("connection refused"),
        TimeoutError("timed out"),
        Refusal("401 unauthorized"),
        reply_object(),  # no content
        reply_object(content=[]),  # empty text
        reply_object(content=()),
        reply_object(content=[block()]),  # block without text
        reply_object(content={"first": 1}),  # no element 0
        reply_object(content=[block(text=b'{"summary": "s"}')]),  # substitution refuses bytes
        reply_object(content=[block(text=None)]),
        "",
        "   ",
        "not json at all",
        '[{"summary": "s"}]',
        '"a summary"',
        "3",
        "true",
        "null",
        'Here is the JSON: {"summary": "s"}',
        '{"summary": "s"}\nHope this helps!',
        '```JSON\n{"summary": "s"}\n```',
        '```Json\n{"summary": "s"}\n```',
        '{"summary": "s"} {"summary": "t"}',
    ],
    ids=[
        "connection",
        "timeout",
        "custom-exception",
        "no-content",
        "empty-content",
        "empty-tuple-content",
        "block-without-text",
        "no-element-0",
        "bytes-text",
        "none-text",
        "empty-text",
        "blank-text",
        "prose",
        "array",
        "string",
        "number",
        "boolean",
        "null",
        "prose-before",
        "prose-after",
        "capital-fence",
        "mixed-case-fence",
        "two-documents",
    ],
)
def test_failed_exchange_gives_the_fallback_record(fake_anthropic, reply):
    fake_anthropic.reply(reply)
    result = summarizer.summarize_file(
        Record(path="src/app.py", extension=".py", lastModified=3.0, size=7), "k"
    )
    assert result == fallback_for(path="src/app.py", extension=".py", lastModified=3.0, size=7)
    assert len(fake_anthropic.requests) == 1


@pytest.mark.parametrize(
    "extension, summary, tag",
    [
        (".py", ".py file at src/m", "py"),
        ("...cfg", "...cfg file at src/m", "cfg"),
        ("a.b.", "a.b. file at src/m", "a.b."),
        ("", " file at src/m", ""),
    ],
)
def test_fallback_record_fields(fake_anthropic, recorder, extension, summary, tag):
    modified, size = object(), object()
    result = summarizer.summarize_file(
        Record(path="src/m", extension=extension, lastModified=modified, size=size), "k"
    )
    assert result is recorder.results[0]
    assert [k for k, _ in recorder.calls[0]] == KEYWORDS
    values = recorder.kwargs()
    assert values["path"] == "src/m"
    assert values["summary"] == summary
    assert values["exports"] == [] and values["dependencies"] == []
    assert values["exports"] is not values["dependencies"]
    assert values["tags"] == [tag]
    assert values["lastModified"] is modified and values["size"] is size
    assert values["extension"] == extension


def test_non_text_path_is_formatted_in_texts_but_passed_as_itself(fake_anthropic, recorder):
    path = Formatted("pkg/mod.py")
    fake_anthropic.reply('{"summary": "s"}', ConnectionError("down"))

    summarizer.summarize_file(Record(path=path), "k")
    assert recorder.kwargs()["path"] is path

    summarizer.summarize_file(Record(path=path), "k")
    assert recorder.kwargs()["path"] is path
    assert recorder.kwargs()["summary"] == ".py file at pkg/mod.py"


def test_fallback_summary_formats_a_non_text_extension(fake_anthropic, recorder):
    class Ext:
        def lstrip(self, chars):
            assert chars == "."
            return "ext"

        def __format__(self, format_spec):
            return ".EXT"

    extension = Ext()
    summarizer.summarize_file(Record(extension=extension), "k")
    values = recorder.kwargs()
    assert values["summary"] == ".EXT file at src/app.py"
    assert values["tags"] == ["ext"]
    assert values["extension"] is extension
    assert fake_anthropic.requests[0]["messages"][0]["content"] == expected_prompt(
        "src/app.py", "ext", "import os\n"
    )


def test_reply_path_failures_of_the_record_give_the_fallback(fake_anthropic, namespace):
    first = Recorder(fail_first=ValueError("invalid record"))
    namespace.set(FileSummary=first)
    fake_anthropic.reply(GOOD_REPLY)
    result = summarizer.summarize_file(Record(), "k")
    assert len(first.calls) == 2
    assert first.kwargs(0)["summary"] == "Starts the app."
    assert first.kwargs(1)["summary"] == ".py file at src/app.py"
    assert result is first.results[0]


# --- what the guard catches, and the handled exception ---------------------


@pytest.mark.parametrize(
    "make_client, reply, line",
    [
        ("no-messages", None, 37),
        ("no-create", None, 37),
        (None, ConnectionError("down"), 37),
        (None, reply_object(), 43),
        (None, reply_object(content=[block()]), 43),
        (None, reply_object(content={"first": 1}), 43),
        (None, reply_object(content=[block(text=5)]), 44),
        (None, "not json", 45),
        (None, reply_object(content=[]), 45),
        (None, "[1, 2]", 49),
    ],
    ids=[
        "no-messages",
        "no-create",
        "request",
        "no-content",
        "no-text",
        "no-element-0",
        "bad-text",
        "bad-json",
        "empty-content",
        "no-get",
    ],
)
def test_caught_exception_is_handled_during_the_fallback(
    namespace, fake_anthropic, recorder, make_client, reply, line
):
    if make_client == "no-messages":
        namespace.set(
            anthropic=types.SimpleNamespace(Anthropic=lambda **kw: types.SimpleNamespace())
        )
    elif make_client == "no-create":
        namespace.set(
            anthropic=types.SimpleNamespace(
                Anthropic=lambda **kw: types.SimpleNamespace(messages=types.SimpleNamespace())
            )
        )
    else:
        fake_anthropic.reply(reply)

    summarizer.summarize_file(Record(), "k")

    assert len(recorder.calls) == 1  # the fallback only
    caught = recorder.handled[0]
    assert isinstance(caught, Exception)
    assert_one_entry(caught, line)
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "unresolvable, line",
    [("re", 44), ("json", 45)],
)
def test_unresolvable_helper_module_gives_the_fallback_after_the_request(
    namespace, fake_anthropic, recorder, unresolvable, line
):
    namespace.delete(unresolvable)
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), "k")
    assert len(fake_anthropic.requests) == 1
    caught = recorder.handled[0]
    assert type(caught) is NameError
    assert str(caught) == f"name '{unresolvable}' is not defined"
    assert_one_entry(caught, line)
    assert recorder.kwargs()["summary"] == ".py file at src/app.py"


@pytest.mark.parametrize(
    "attribute, line",
    [("lastModified", 53), ("size", 54), ("extension", 55)],
)
def test_failed_reads_on_the_reply_path_give_the_fallback(
    fake_anthropic, recorder, attribute, line
):
    # lastModified and size are read first on the reply path, extension second
    n = 2 if attribute == "extension" else 1
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(fail={(attribute, n): LookupError("flaky")}), "k")
    assert len(recorder.calls) == 1
    caught = recorder.handled[0]
    assert type(caught) is LookupError
    assert_one_entry(caught, line)


def test_failed_record_on_the_reply_path_is_handled_with_its_line(fake_anthropic, namespace):
    rec = Recorder(fail_first=ValueError("invalid record"))
    namespace.set(FileSummary=rec)
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), "k")
    caught = rec.handled[1]
    assert type(caught) is ValueError and str(caught) == "invalid record"
    assert_one_entry(caught, 47)
    assert rec.handled[0] is None


def test_failed_reply_path_read_of_path_is_handled_with_its_line(fake_anthropic, recorder):
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(fail={("path", 2): LookupError("flaky")}), "k")
    caught = recorder.handled[0]
    assert type(caught) is LookupError
    assert_one_entry(caught, 48)
    assert recorder.kwargs()["path"] == "src/app.py"


def test_handled_exception_is_restored_after_the_call(fake_anthropic, recorder):
    fake_anthropic.reply(ConnectionError("down"), GOOD_REPLY)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        summarizer.summarize_file(Record(), "k")  # fallback
        assert type(recorder.handled[0]) is ConnectionError
        assert sys.exc_info()[1] is outer
        summarizer.summarize_file(Record(), "k")  # reply path
        assert recorder.handled[1] is outer
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)


def test_the_caught_exception_is_not_left_behind(fake_anthropic):
    fake_anthropic.reply(ConnectionError("down"))
    summarizer.summarize_file(Record(), "k")
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit, type("Halt", (BaseException,), {})]
)
def test_exceptions_outside_exception_pass_through_without_fallback(
    fake_anthropic, recorder, exc_type
):
    raised = exc_type("stop")
    fake_anthropic.reply(raised)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(exc_type) as info:
            summarizer.summarize_file(Record(), "k")
        assert sys.exc_info()[1] is outer
    assert info.value is raised
    assert recorder.calls == []
    assert_one_entry(info.value, 37)


def test_keyboard_interrupt_from_the_parser_passes_through(namespace, fake_anthropic, recorder):
    def loads(text):
        raise KeyboardInterrupt

    namespace.set(json=types.SimpleNamespace(loads=loads))
    fake_anthropic.reply(GOOD_REPLY)
    with pytest.raises(KeyboardInterrupt) as info:
        summarizer.summarize_file(Record(), "k")
    assert recorder.calls == []
    assert_one_entry(info.value, 45)
    assert sys.exc_info() == (None, None, None)


class Halt(BaseException):
    pass


class BecomesHalt(Exception):
    def __init__(self, *args):
        raise Halt("from the constructor")


class BecomesValueError(BaseException):
    def __init__(self, *args):
        raise ValueError("from the constructor")


@pytest.mark.parametrize("raised", [BecomesHalt, BecomesValueError])
def test_guard_decides_on_the_instance_the_host_makes(namespace, recorder, raised):
    # Raised from C as a class and arguments, the exception is made an
    # instance only later (by 3.10 and 3.11; later hosts make it at once);
    # the guard decides on what that gives, as `except Exception:` does.
    testcapi = pytest.importorskip("_testcapi")

    class Messages:
        def create(self, **request):
            testcapi.raise_exception(raised, 1)

    namespace.set(
        anthropic=types.SimpleNamespace(
            Anthropic=lambda **kw: types.SimpleNamespace(messages=Messages())
        )
    )
    if raised is BecomesHalt:
        with pytest.raises(Halt) as info:
            summarizer.summarize_file(Record(), "k")
        assert recorder.calls == []
        caught = info.value
    else:
        summarizer.summarize_file(Record(), "k")
        assert len(recorder.calls) == 1  # the fallback
        caught = recorder.handled[0]
        assert type(caught) is ValueError
    assert str(caught) == "from the constructor"
    assert_one_entry(caught, 37)


class BuiltinsLookalike:
    """A namespace key equal in hash to `__builtins__`, which the host looks
    up in a frame's globals when it makes the frame of a traceback entry;
    armed, comparing it raises Halt."""

    armed = False

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        if self.armed:
            raise Halt("while the entry is added")
        return NotImplemented


@pytest.fixture
def lookalike(namespace):
    ns = summarizer.__dict__
    key = BuiltinsLookalike()
    real = ns["__builtins__"]
    namespace.delete("__builtins__")
    ns[key] = None  # in the place the real key left, so that lookups meet it first
    ns["__builtins__"] = real
    yield key
    key.armed = False
    del ns[key]


def test_exception_raised_while_the_entry_is_added_decides(fake_anthropic, recorder, lookalike):
    fake_anthropic.reply(ConnectionError("down"))
    lookalike.armed = True
    try:
        with pytest.raises(Halt, match="while the entry is added"):
            summarizer.summarize_file(Record(), "k")
    finally:
        lookalike.armed = False
    assert recorder.calls == []


# --- failures that reach the caller ---------------------------------------


def test_failing_fallback_raises_with_the_first_failure_as_context(fake_anthropic):
    fake_anthropic.reply(GOOD_REPLY)
    with pytest.raises(AttributeError, match="no lastModified") as info:
        summarizer.summarize_file(Record(missing=("lastModified",)), "k")
    first = info.value.__context__
    assert type(first) is AttributeError and str(first) == "no lastModified"
    assert first is not info.value
    assert_one_entry(info.value, 64)
    assert_one_entry(first, 53)
    assert sys.exc_info() == (None, None, None)


class BadFormat:
    def __format__(self, format_spec):
        raise ValueError("cannot format")


class UnformattableExt(str):
    """Formats to an error, but strips like a text."""

    def __format__(self, format_spec):
        raise ValueError("cannot format extension")


class Fussy:
    """Passes the preparation, then fails on its second use."""

    def __init__(self):
        self.uses = 0

    def __format__(self, format_spec):
        self.uses += 1
        if self.uses > 1:
            raise ValueError("second format refused")
        return "fussy"


@pytest.mark.parametrize(
    "make_file, line",
    [
        (lambda: Record(fail={("path", 2): LookupError("path gone")}), 59),
        (lambda: Record(fail={("extension", 2): LookupError("ext gone")}), 60),
        (lambda: Record(fail={("path", 3): LookupError("path gone")}), 60),
        (lambda: Record(extension=UnformattableExt(".py")), 60),
        (lambda: Record(path=Fussy()), 60),
        (lambda: Record(fail={("extension", 3): LookupError("ext gone")}), 63),
        (lambda: Record(missing=("lastModified",)), 64),
        (lambda: Record(missing=("size",)), 65),
        (lambda: Record(fail={("extension", 4): LookupError("ext gone")}), 66),
    ],
    ids=[
        "path",
        "extension",
        "path-again",
        "extension-text",
        "path-text",
        "extension-tag",
        "lastModified",
        "size",
        "extension-value",
    ],
)
def test_fallback_failure_lines(fake_anthropic, make_file, line):
    first = ConnectionError("down")
    fake_anthropic.reply(first)
    with pytest.raises(Exception) as info:
        summarizer.summarize_file(make_file(), "k")
    assert info.value.__context__ is first
    assert_one_entry(info.value, line)
    assert_one_entry(first, 37)


def test_unresolvable_record_type_fails_on_both_paths(namespace, fake_anthropic):
    namespace.delete("FileSummary")
    fake_anthropic.reply(GOOD_REPLY)
    with pytest.raises(NameError, match=r"^name 'FileSummary' is not defined$") as info:
        summarizer.summarize_file(Record(), "k")
    assert_one_entry(info.value, 58)
    first = info.value.__context__
    assert type(first) is NameError and str(first) == "name 'FileSummary' is not defined"
    assert_one_entry(first, 47)


def test_record_type_raising_on_both_paths(namespace, fake_anthropic):
    failures = [ValueError("reply record"), ValueError("fallback record")]

    def failing(**kwargs):
        raise failures[0] if "file at" not in str(kwargs["summary"]) else failures[1]

    namespace.set(FileSummary=failing)
    fake_anthropic.reply(GOOD_REPLY)
    with pytest.raises(ValueError) as info:
        summarizer.summarize_file(Record(), "k")
    assert info.value is failures[1]
    assert info.value.__context__ is failures[0]
    assert_one_entry(failures[1], 58)
    assert_one_entry(failures[0], 47)


def failing_anthropic(kind):
    if kind == "constructor":

        def Anthropic(**kwargs):
            raise PermissionError("no key")

        return types.SimpleNamespace(Anthropic=Anthropic)
    return types.SimpleNamespace()  # no Anthropic attribute


@pytest.mark.parametrize(
    "setup, exc_type, message",
    [
        (lambda ns: ns.set(anthropic=failing_anthropic("constructor")), PermissionError, "no key"),
        (lambda ns: ns.set(anthropic=failing_anthropic("attribute")), AttributeError, "Anthropic"),
        (lambda ns: ns.delete("anthropic"), NameError, "name 'anthropic' is not defined"),
    ],
    ids=["constructor-raises", "no-Anthropic", "unresolvable"],
)
def test_client_failures_happen_before_the_file_is_read(
    namespace, recorder, setup, exc_type, message
):
    setup(namespace)
    file = Record()
    with pytest.raises(exc_type, match=message) as info:
        summarizer.summarize_file(file, "k")
    assert file.reads == []
    assert recorder.calls == []
    assert_one_entry(info.value, 17)


class Unsliceable:
    pass


class BadSlice:
    def __getitem__(self, key):
        raise KeyError("slice refused")


class SlicesToBadFormat:
    def __getitem__(self, key):
        return BadFormat()


class ExtNoText:
    def lstrip(self, chars):
        return BadFormat()


@pytest.mark.parametrize(
    "file, exc_type, message, line",
    [
        (Record(missing=("path",)), AttributeError, "no path", 22),
        (types.SimpleNamespace(extension=".py", content=""), AttributeError, "path", 22),
        (None, AttributeError, "path", 22),
        (Record(path=BadFormat()), ValueError, "cannot format", 22),
        (Record(missing=("extension",)), AttributeError, "no extension", 24),
        (Record(extension=5), AttributeError, "lstrip", 24),
        (Record(extension=None), AttributeError, "lstrip", 24),
        (Record(extension=ExtNoText()), ValueError, "cannot format", 24),
        (Record(missing=("content",)), AttributeError, "no content", 25),
        (Record(content=None), TypeError, r"^'NoneType' object is unsliceable$", 25),
        (Record(content=42), TypeError, r"^'int' object is unsliceable$", 25),
        (Record(content=Unsliceable()), TypeError, r"^'Unsliceable' object is unsliceable$", 25),
        (Record(content=BadSlice()), KeyError, "slice refused", 25),
        (Record(content=SlicesToBadFormat()), ValueError, "cannot format", 25),
    ],
    ids=[
        "no-path",
        "no-path-attribute",
        "none-file",
        "path-text",
        "no-extension",
        "int-extension",
        "none-extension",
        "stripped-text",
        "no-content",
        "none-content",
        "int-content",
        "object-content",
        "slice-raises",
        "content-text",
    ],
)
def test_preparation_failures_reach_the_caller(
    fake_anthropic, recorder, file, exc_type, message, line
):
    with pytest.raises(exc_type, match=message) as info:
        summarizer.summarize_file(file, "k")
    assert len(fake_anthropic.clients) == 1
    assert fake_anthropic.requests == []
    assert recorder.calls == []
    assert_one_entry(info.value, line)


def test_unsliceable_message_cuts_the_type_name(fake_anthropic):
    long_type = type("T" * 250, (), {})
    with pytest.raises(TypeError) as info:
        summarizer.summarize_file(Record(content=long_type()), "k")
    assert str(info.value) == "'" + "T" * 200 + "' object is unsliceable"


class Key(str):
    pass


@pytest.mark.parametrize(
    "key, message",
    [
        (None, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        (b"k", "Argument 'api_key' has incorrect type (expected str, got bytes)"),
        (Key("k"), "Argument 'api_key' has incorrect type (expected str, got Key). "),
    ],
)
def test_api_key_must_be_exactly_a_text(fake_anthropic, key, message):
    file = Record()
    with pytest.raises(TypeError) as info:
        summarizer.summarize_file(file, key)
    assert_type_message(str(info.value), message)
    assert fake_anthropic.clients == []
    assert file.reads == []
    assert module_entries(info.value) == []


def test_binding_failure_carries_the_definition_line():
    with pytest.raises(
        TypeError, match=r"^summarize_file\(\) takes exactly 2 positional arguments \(1 given\)$"
    ) as info:
        summarizer.summarize_file(Record())
    assert_one_entry(info.value, 16)


def test_arguments_by_keyword(fake_anthropic):
    fake_anthropic.reply(GOOD_REPLY)
    result = summarizer.summarize_file(api_key="k", file=Record())
    assert result.summary == "Starts the app."
    assert fake_anthropic.clients == [{"api_key": "k"}]


# --- module-global lookups at every use --------------------------------------


def test_rebound_json_is_used_from_the_next_call(namespace, fake_anthropic, recorder):
    seen = []

    def loads(text):
        seen.append(text)
        return {"summary": "fixed", "exports": ["x"], "dependencies": ["y"], "tags": ["z"]}

    fake_anthropic.reply(GOOD_REPLY, "plain words")
    namespace.set(json=types.SimpleNamespace(loads=loads))
    summarizer.summarize_file(Record(), "k")
    summarizer.summarize_file(Record(), "k")
    assert seen == [
        '{"summary": "Starts the app.", "exports": ["main"], "dependencies": ["os"],'
        ' "tags": ["cli"]}',
        "plain words",
    ]
    for n in (0, 1):
        values = recorder.kwargs(n)
        assert (values["summary"], values["exports"], values["dependencies"], values["tags"]) == (
            "fixed",
            ["x"],
            ["y"],
            ["z"],
        )


def test_rebound_re_receives_pattern_replacement_and_text(namespace, fake_anthropic, recorder):
    seen = []

    def sub(*args, **kwargs):
        seen.append((args, kwargs))
        return '  {"summary": "from sub"}\n'

    namespace.set(re=types.SimpleNamespace(sub=sub))
    fake_anthropic.reply("raw reply")
    summarizer.summarize_file(Record(), "k")
    assert seen == [(("```json|```", "", "raw reply"), {})]
    assert recorder.kwargs()["summary"] == "from sub"


def test_lookup_falls_back_to_builtins(namespace, monkeypatch, fake_anthropic, recorder):
    namespace.delete("json")
    monkeypatch.setattr(
        builtins,
        "json",
        types.SimpleNamespace(loads=lambda text: {"summary": "builtin"}),
        raising=False,
    )
    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), "k")
    assert recorder.kwargs()["summary"] == "builtin"


def test_module_attribute_assignment_rebinds_the_name(monkeypatch, fake_anthropic):
    rec = Recorder()
    monkeypatch.setattr(summarizer, "FileSummary", rec)
    fake_anthropic.reply(GOOD_REPLY)
    assert summarizer.summarize_file(Record(), "k") is rec.results[0]


def test_record_type_is_resolved_again_for_the_fallback(namespace, fake_anthropic):
    second = Recorder()

    def first(**kwargs):
        namespace.set(FileSummary=second)
        raise ValueError("rejected")

    namespace.set(FileSummary=first)
    fake_anthropic.reply(GOOD_REPLY)
    result = summarizer.summarize_file(Record(), "k")
    assert result is second.results[0]
    assert second.kwargs()["summary"] == ".py file at src/app.py"


def test_client_package_is_resolved_at_every_call(namespace, fake_anthropic):
    made = []

    class Other:
        @staticmethod
        def Anthropic(**kwargs):
            made.append(kwargs)
            raise ConnectionError("second package")

    fake_anthropic.reply(GOOD_REPLY)
    summarizer.summarize_file(Record(), "k1")
    namespace.set(anthropic=Other)
    with pytest.raises(ConnectionError):
        summarizer.summarize_file(Record(), "k2")
    assert fake_anthropic.clients == [{"api_key": "k1"}]
    assert made == [{"api_key": "k2"}]
