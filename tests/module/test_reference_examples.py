"""The examples of the module's reference page run as written, against
stand-ins.

The `pycon` blocks of docs/reference.md are one doctest session, in order.
The client package is replaced by a stand-in that answers each prompt by the
file path it holds and refuses any key but the one in ANTHROPIC_API_KEY, as
the service would; `time` by one that records pauses.
"""

import doctest
import json
import pathlib
import re
import types

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
REFERENCE = DOCS / "reference.md"
PYCON = re.compile(r"^```pycon\n(.*?)^```$", re.M | re.S)
KEY = "sk-ant-example"

DESCRIPTIONS = {
    "src/settings.py": {
        "summary": "Loads the settings from a JSON file.",
        "exports": ["load"],
        "dependencies": ["json"],
        "tags": ["config", "json"],
    },
    "src/main.py": {
        "summary": "Starts the program with the loaded settings.",
        "exports": [],
        "dependencies": ["settings"],
        "tags": ["entry point"],
    },
}


class Refused(Exception):
    """What the stand-in raises for a key the service would refuse."""


def messages_service(**client):
    def create(**request):
        if client["api_key"] != KEY:
            raise Refused("401 invalid x-api-key")
        prompt = request["messages"][0]["content"]
        path = re.search(r"^File path: (.*)$", prompt, re.M).group(1)
        text = "```json\n" + json.dumps(DESCRIPTIONS[path]) + "\n```"
        return types.SimpleNamespace(content=[types.SimpleNamespace(text=text)])

    return types.SimpleNamespace(messages=types.SimpleNamespace(create=create))


def reference_examples():
    """(zero-based line of its first line, text) of each pycon block of the
    reference page."""
    text = REFERENCE.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)), m.group(1)) for m in PYCON.finditer(text)]


def test_reference_examples_run_as_written(namespace, monkeypatch):
    pauses = []
    namespace.set(
        anthropic=types.SimpleNamespace(Anthropic=messages_service),
        time=types.SimpleNamespace(sleep=pauses.append),
    )
    monkeypatch.setenv("ANTHROPIC_API_KEY", KEY)

    examples = reference_examples()
    for function in ("summarize_file", "summarize_files", "estimate_cost"):
        assert any(f"{function}(" in block for _, block in examples), f"no example calls {function}"

    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs, report = {}, []
    for line, block in examples:
        # Each block goes on from the names the blocks before it left.
        test = parser.get_doctest(block, globs, REFERENCE.name, str(REFERENCE), line)
        runner.run(test, out=report.append, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0, "".join(report)
    # Two files, one pause between them, as the text says.
    assert pauses == [0.2]


def test_only_the_reference_page_has_python_examples():
    # An example on another page would not be run by the test above.
    pages = [page for page in DOCS.rglob("*.md") if PYCON.search(page.read_text(encoding="utf-8"))]
    assert pages == [REFERENCE]
