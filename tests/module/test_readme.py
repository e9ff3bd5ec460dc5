"""The README's reference examples run as written, against stand-ins.

The `pycon` blocks of the section "The module's reference" are one doctest
session, in order. The client package is replaced by a stand-in that answers
each prompt by the file path it holds and refuses any key but the one in
ANTHROPIC_API_KEY, as the service would; `time` by one that records pauses.
"""

import doctest
import json
import pathlib
import re
import types

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = "## The module's reference"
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
    """(zero-based line of its first line, text) of each pycon block in the
    reference section."""
    text = README.read_text(encoding="utf-8")
    start = text.index("\n" + SECTION + "\n")
    end = text.find("\n## ", start + 1)
    block = re.compile(r"^```pycon\n(.*?)^```$", re.M | re.S)
    return [
        (text.count("\n", 0, m.start(1)), m.group(1))
        for m in block.finditer(text, start, end if end != -1 else len(text))
    ]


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
        test = parser.get_doctest(block, globs, SECTION, str(README), line)
        runner.run(test, out=report.append, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0, "".join(report)
    # Two files, one pause between them, as the text says.
    assert pauses == [0.2]
