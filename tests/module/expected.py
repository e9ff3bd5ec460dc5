"""What the module is expected to send, return and raise: the prompt it builds, a
well-formed reply and the record made from it, the fallback record, the check
of a type-error message, and the function objects' writable attributes."""

from orvantel.storage import FileSummary

PROMPT_HEAD = (
    "You are analyzing a source code file for a developer tool.\n"
    "Analyze this file and respond ONLY with a JSON object (no markdown, no explanation).\n"
    "\n"
    "File path: "
)
PROMPT_FENCE = "\nFile content:\n```"
PROMPT_NL = "\n"
PROMPT_TAIL = (
    "\n```\n"
    "\n"
    "Respond with this exact JSON structure:\n"
    "{\n"
    '  "summary": "1-2 sentence description of what this file does",\n'
    '  "exports": ["list", "of", "exported", "functions/classes/variables"],\n'
    '  "dependencies": ["list", "of", "key", "imports/dependencies"],\n'
    '  "tags": ["relevant", "keywords", "for", "search", "e.g.", "auth", "database", "api", "ui"]\n'
    "}"
)

GOOD_REPLY = (
    '```json\n{"summary": "Starts the app.", "exports": ["main"], "dependencies": ["os"],'
    ' "tags": ["cli"]}\n```'
)


def expected_prompt(path, marker, content):
    return PROMPT_HEAD + path + PROMPT_FENCE + marker + PROMPT_NL + content + PROMPT_TAIL


def good_summary(file):
    """The record made from GOOD_REPLY for `file`."""
    return FileSummary(
        path=file.path,
        summary="Starts the app.",
        exports=["main"],
        dependencies=["os"],
        tags=["cli"],
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


def fallback_for(path="src/app.py", extension=".py", lastModified=1700000000.5, size=10):
    return FileSummary(
        path=path,
        summary=f"{extension} file at {path}",
        exports=[],
        dependencies=[],
        tags=[extension.lstrip(".")],
        lastModified=lastModified,
        size=size,
        extension=extension,
    )


def assert_type_message(text, message):
    """`text` is the binding's type-error message `message`.  A `message` that
    ends with the ". " separator stands for a refused subclass: the module's
    own explanatory note (its wording is the module's) must follow it."""
    if message.endswith(". "):
        assert text.startswith(message) and text[len(message) :].strip()
    else:
        assert text == message


# The attributes of a function object that host code may assign and delete.
WRITABLE = (
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
)
