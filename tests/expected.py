"""What the module is expected to send and return: the prompt it builds, a
well-formed reply, and the fallback record."""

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

GOOD_REPLY = '```json\n{"summary": "Starts the app.", "exports": ["main"], "dependencies": ["os"], "tags": ["cli"]}\n```'


def expected_prompt(path, marker, content):
    return PROMPT_HEAD + path + PROMPT_FENCE + marker + PROMPT_NL + content + PROMPT_TAIL


def fallback_for(path="src/app.py", extension=".py", lastModified=1700000000.5, size=10):
    return FileSummary(path=path, summary=f"{extension} file at {path}", exports=[], dependencies=[],
                       tags=[extension.lstrip(".")], lastModified=lastModified, size=size,
                       extension=extension)
