"""summarize_files: progress reports, per-element summaries, pacing, and
how failures end a batch."""

import types

import pytest

import orvantel.summarizer as summarizer
from orvantel.storage import FileSummary

import tracebacks
from expected import assert_type_message

TB_NAME = "orvantel.summarizer.summarize_files"


def module_entries(exc, name=TB_NAME):
    return tracebacks.module_entries(exc, name)


def assert_one_entry(exc, line, name=TB_NAME):
    tracebacks.assert_one_entry(exc, line, name)


class Element:
    """A list element that logs which of its attributes are read."""

    def __init__(self, path):
        self._path = path
        self.reads = []

    @property
    def path(self):
        self.reads.append("path")
        return self._path

    def __repr__(self):
        return f"Element({self._path!r})"


class Batch:
    """Recording stand-ins for `summarize_file`, `time` and the callback, all
    writing into one event log."""

    def __init__(self, namespace):
        self.log = []
        self.namespace = namespace
        namespace.set(
            summarize_file=self.summarize_file, time=types.SimpleNamespace(sleep=self.sleep)
        )

    def summarize_file(self, *args, **kwargs):
        assert kwargs == {}
        self.log.append(("summarize",) + args)
        return ("summary of", args[0])

    def sleep(self, *args, **kwargs):
        assert kwargs == {}
        self.log.append(("sleep",) + args)

    def report(self, *args, **kwargs):
        assert kwargs == {}
        self.log.append(("report",) + args)
        return False  # the callback's result is ignored

    def events(self, kind):
        return [event for event in self.log if event[0] == kind]


@pytest.fixture
def batch(namespace):
    return Batch(namespace)


def expected_log(files, key, reports=True):
    log = []
    for n, file in enumerate(files):
        if reports:
            log.append(("report", n + 1, len(files), file._path))
        log.append(("summarize", file, key))
        if n < len(files) - 1:
            log.append(("sleep", 0.2))
    return log


@pytest.mark.parametrize("count", [0, 1, 2, 3, 5])
def test_reports_summaries_and_pauses_in_order(batch, count):
    files = [Element(f"src/f{n}.py") for n in range(count)]
    before = list(files)
    result = summarizer.summarize_files(files, "key", batch.report)
    assert batch.log == expected_log(files, "key")
    assert type(result) is list and result is not files
    assert result == [("summary of", f) for f in files]
    assert files == before  # the caller's list is left alone


def test_reported_values_and_pause_have_host_types(batch):
    path = object()
    summarizer.summarize_files([Element(path), Element("b")], "key", batch.report)
    report = batch.events("report")[0]
    assert type(report[1]) is int and type(report[2]) is int
    assert report[3] is path
    [pause] = batch.events("sleep")
    assert type(pause[1]) is float and pause[1] == 0.2


def test_without_callback_only_summaries_and_pauses(batch):
    files = [Element("a"), Element("b"), Element("c")]
    result = summarizer.summarize_files(files, "key")
    assert batch.log == expected_log(files, "key", reports=False)
    assert len(result) == 3
    assert all(f.reads == [] for f in files)


class Falsy:
    def __init__(self):
        self.tests = 0

    def __bool__(self):
        self.tests += 1
        return False

    def __call__(self, *args):
        raise AssertionError("a false callback is never called")


@pytest.mark.parametrize(
    "on_progress",
    [None, False, 0, 0.0, "", [], {}, Falsy()],
    ids=["None", "False", "0", "0.0", "empty-text", "empty-list", "empty-dict", "falsy-object"],
)
def test_false_callback_means_no_reports(batch, on_progress):
    files = [Element("a"), Element("b")]
    result = summarizer.summarize_files(files, "key", on_progress)
    assert batch.log == expected_log(files, "key", reports=False)
    assert len(result) == 2
    assert all(f.reads == [] for f in files)


def test_callback_truth_is_tested_anew_for_every_element(batch):
    answers = [False, True, False]

    class Toggle:
        def __bool__(self):
            return answers.pop(0)

        def __call__(self, *args):
            batch.log.append(("report",) + args)

    files = [Element("a"), Element("b"), Element("c")]
    summarizer.summarize_files(files, "key", Toggle())
    assert batch.events("report") == [("report", 2, 3, "b")]
    assert answers == []
    assert [f.reads for f in files] == [[], ["path"], []]


def test_truthy_non_callable_fails_before_any_summary(batch):
    with pytest.raises(TypeError, match=r"^'bool' object is not callable$") as info:
        summarizer.summarize_files([Element("a"), Element("b")], "key", True)
    assert batch.log == []
    assert_one_entry(info.value, 84)


def test_callback_growing_the_list_extends_the_batch(batch):
    extra = Element("late")
    files = [Element("a"), Element("b")]

    def report(position, total, path):
        batch.report(position, total, path)
        if position == 1:
            files.append(extra)

    result = summarizer.summarize_files(files, "key", report)
    assert batch.events("report") == [
        ("report", 1, 2, "a"),
        ("report", 2, 3, "b"),
        ("report", 3, 3, "late"),
    ]
    assert result == [("summary of", f) for f in files]
    assert len(batch.events("sleep")) == 2
    assert batch.log[-1] == ("summarize", extra, "key")


def test_callback_shrinking_the_list_ends_the_batch_early(batch):
    a, b, c = Element("a"), Element("b"), Element("c")
    files = [a, b, c]

    def report(position, total, path):
        batch.report(position, total, path)
        if position == 1:
            files.pop()

    result = summarizer.summarize_files(files, "key", report)
    assert batch.log == [
        ("report", 1, 3, "a"),
        ("summarize", a, "key"),
        ("sleep", 0.2),
        ("report", 2, 2, "b"),
        ("summarize", b, "key"),
    ]
    assert result == [("summary of", a), ("summary of", b)]


def test_removing_an_earlier_element_shifts_the_later_ones(batch):
    a, b, c = Element("a"), Element("b"), Element("c")
    files = [a, b, c]

    def report(position, total, path):
        batch.report(position, total, path)
        if position == 1:
            files.remove(a)

    result = summarizer.summarize_files(files, "key", report)
    assert batch.events("report") == [("report", 1, 3, "a"), ("report", 2, 2, "c")]
    assert result == [("summary of", a), ("summary of", c)]


def test_replacement_results_are_appended_unchanged(namespace, batch):
    results = [None, 0, "text", FileSummary(path="p", summary="s")]
    calls = []

    def replacement(*args, **kwargs):
        calls.append((args, kwargs))
        return results[len(calls) - 1]

    namespace.set(summarize_file=replacement)
    files = [Element(str(n)) for n in range(4)]
    result = summarizer.summarize_files(files, "the-key")
    assert calls == [((f, "the-key"), {}) for f in files]
    assert len(result) == 4
    assert all(got is want for got, want in zip(result, results, strict=True))


def test_names_rebound_mid_batch_take_effect_at_next_use(namespace, batch):
    later_log = []

    def other_summarizer(file, key):
        later_log.append(("other", file))
        return "other"

    def report(position, total, path):
        batch.report(position, total, path)
        if position == 2:
            namespace.set(
                summarize_file=other_summarizer,
                time=types.SimpleNamespace(sleep=lambda s: later_log.append(("other sleep", s))),
            )

    files = [Element("a"), Element("b"), Element("c")]
    result = summarizer.summarize_files(files, "key", report)
    assert result == [("summary of", files[0]), "other", "other"]
    assert batch.events("sleep") == [("sleep", 0.2)]
    assert later_log == [("other", files[1]), ("other sleep", 0.2), ("other", files[2])]


def test_sleep_is_read_from_time_at_every_pause(namespace, batch):
    pauses = []

    class Clock:
        reads = 0

        @property
        def sleep(self):
            Clock.reads += 1
            return pauses.append

    namespace.set(time=Clock())
    summarizer.summarize_files([Element("a"), Element("b"), Element("c")], "key")
    assert Clock.reads == 2
    assert pauses == [0.2, 0.2]


def test_batch_runs_the_module_summarizer(namespace, fake_anthropic):
    pauses = []
    namespace.set(time=types.SimpleNamespace(sleep=pauses.append))
    fake_anthropic.reply('{"summary": "first"}', ConnectionError("down"))
    files = [
        types.SimpleNamespace(
            path=f"src/{n}.py", extension=".py", content="pass", lastModified=1.0, size=4
        )
        for n in range(2)
    ]
    result = summarizer.summarize_files(files, "batch-key")
    assert result == [
        FileSummary(
            path="src/0.py",
            summary="first",
            exports=[],
            dependencies=[],
            tags=[],
            lastModified=1.0,
            size=4,
            extension=".py",
        ),
        FileSummary(
            path="src/1.py",
            summary=".py file at src/1.py",
            exports=[],
            dependencies=[],
            tags=["py"],
            lastModified=1.0,
            size=4,
            extension=".py",
        ),
    ]
    assert fake_anthropic.clients == [{"api_key": "batch-key"}, {"api_key": "batch-key"}]
    assert ["src/0.py" in r["messages"][0]["content"] for r in fake_anthropic.requests] == [
        True,
        False,
    ]
    assert pauses == [0.2]


def test_callback_failure_ends_the_batch_without_a_partial_list(batch):
    failure = RuntimeError("progress display closed")

    def report(position, total, path):
        batch.report(position, total, path)
        if position == 2:
            raise failure

    files = [Element("a"), Element("b"), Element("c")]
    with pytest.raises(RuntimeError) as info:
        summarizer.summarize_files(files, "key", report)
    assert info.value is failure
    assert batch.log == [
        ("report", 1, 3, "a"),
        ("summarize", files[0], "key"),
        ("sleep", 0.2),
        ("report", 2, 3, "b"),
    ]
    assert_one_entry(failure, 84)


class RaisingBool:
    def __bool__(self):
        raise ValueError("no truth value")


def sleep_interrupted(seconds):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "setup, on_progress, files, exc_type, message, line",
    [
        (None, RaisingBool(), [Element("a")], ValueError, "no truth value", 83),
        (None, print, [object()], AttributeError, "path", 84),
        (
            lambda ns: ns.delete("summarize_file"),
            None,
            [Element("a")],
            NameError,
            r"^name 'summarize_file' is not defined$",
            86,
        ),
        (lambda ns: ns.set(summarize_file=5), None, [Element("a")], TypeError, "not callable", 86),
        (
            lambda ns: ns.set(summarize_file=lambda f, k: 1 / 0),
            None,
            [Element("a")],
            ZeroDivisionError,
            "division",
            86,
        ),
        (
            lambda ns: ns.delete("time"),
            None,
            [Element("a"), Element("b")],
            NameError,
            r"^name 'time' is not defined$",
            91,
        ),
        (
            lambda ns: ns.set(time=object()),
            None,
            [Element("a"), Element("b")],
            AttributeError,
            "sleep",
            91,
        ),
        (
            lambda ns: ns.set(time=types.SimpleNamespace(sleep=sleep_interrupted)),
            None,
            [Element("a"), Element("b")],
            KeyboardInterrupt,
            None,
            91,
        ),
    ],
    ids=[
        "truth-test",
        "no-path",
        "summarizer-unresolvable",
        "summarizer-not-callable",
        "summarizer-raises",
        "time-unresolvable",
        "no-sleep",
        "sleep-interrupted",
    ],
)
def test_failures_inside_the_loop_and_their_lines(
    namespace, batch, setup, on_progress, files, exc_type, message, line
):
    if setup is not None:
        setup(namespace)
    with pytest.raises(exc_type, match=message) as info:
        summarizer.summarize_files(files, "key", on_progress)
    assert_one_entry(info.value, line)


def test_element_without_path_fails_in_the_summarizer_when_no_callback(namespace, fake_anthropic):
    with pytest.raises(AttributeError, match="path") as info:
        summarizer.summarize_files([object()], "key")
    assert_one_entry(info.value, 86)
    assert_one_entry(info.value, 22, name="orvantel.summarizer.summarize_file")
    assert fake_anthropic.requests == []


def test_lone_element_makes_no_pause_even_without_time(namespace, batch):
    namespace.delete("time")
    assert summarizer.summarize_files([Element("a")], "key") == [("summary of", batch.log[0][1])]


class Files(list):
    pass


class Key(str):
    pass


@pytest.mark.parametrize(
    "files, key, message",
    [
        ((), "key", "Argument 'files' has incorrect type (expected list, got tuple)"),
        (None, "key", "Argument 'files' has incorrect type (expected list, got NoneType)"),
        (Files(), "key", "Argument 'files' has incorrect type (expected list, got Files). "),
        ([], None, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ([], Key("k"), "Argument 'api_key' has incorrect type (expected str, got Key). "),
        ((), None, "Argument 'files' has incorrect type (expected list, got tuple)"),
    ],
    ids=["tuple", "None", "list-subclass", "key-None", "key-subclass", "both-wrong"],
)
def test_argument_types_are_checked_before_anything_runs(batch, files, key, message):
    with pytest.raises(TypeError) as info:
        summarizer.summarize_files(files, key, batch.report)
    assert_type_message(str(info.value), message)
    assert batch.log == []
    assert module_entries(info.value) == []


def test_arguments_by_keyword_and_default(batch):
    files = [Element("a")]
    assert summarizer.summarize_files(api_key="k", files=files, on_progress=batch.report) == [
        ("summary of", files[0])
    ]
    assert batch.log == [("report", 1, 1, "a"), ("summarize", files[0], "k")]
    batch.log.clear()
    summarizer.summarize_files(files, "k")
    assert batch.log == [("summarize", files[0], "k")]


def test_binding_failure_carries_the_definition_line(batch):
    with pytest.raises(
        TypeError, match=r"^summarize_files\(\) takes at least 2 positional arguments \(1 given\)$"
    ) as info:
        summarizer.summarize_files([])
    assert_one_entry(info.value, 75)
