"""The describing reply: what a model might answer, derived from the request.

It reads the file's path, extension and content back out of the module's
prompt and describes them (for Python, the top-level functions and classes and
the imported modules, found with `ast`). Its answers are deterministic.
"""

from __future__ import annotations

import ast
import http.server
import json
import posixpath
import re
import threading
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

from orvantel.request import CONTENT_LIMIT  # content of this length was probably cut

from .behaviours import Behaviour, Raw, Request, error, pause, reply

# The module's prompt around the three texts it shows: path, extension marker
# and content. Written out here, not taken from orvantel.request, on purpose:
# the service reads what the module sent as a model would, a second reading
# of the prompt that does not lean on the tool's own copy.
PROMPT_HEAD = (
    "You are analyzing a source code file for a developer tool.\n"
    "Analyze this file and respond ONLY with a JSON object (no markdown, no explanation).\n"
    "\n"
    "File path: "
)
PROMPT_FENCE = "\nFile content:\n```"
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

# The name that Python sources are parsed under, so that their own syntax
# warnings (an invalid escape, say) can be silenced without touching others.
PARSED_NAME = "<described by orvantel.local_service>"
QUIET_MODULE = re.escape(PARSED_NAME) + r"\Z"

# Extension marker -> (what the file is, its tag).
KINDS = {
    "py": ("Python module", "python"),
    "pyi": ("Python stub", "python"),
    "c": ("C source", "c"),
    "h": ("C/C++ header", "c"),
    "cc": ("C++ source", "c++"),
    "cpp": ("C++ source", "c++"),
    "cxx": ("C++ source", "c++"),
    "hpp": ("C++ header", "c++"),
    "rs": ("Rust source", "rust"),
    "go": ("Go source", "go"),
    "java": ("Java source", "java"),
    "js": ("JavaScript module", "javascript"),
    "mjs": ("JavaScript module", "javascript"),
    "jsx": ("JavaScript module", "javascript"),
    "ts": ("TypeScript module", "typescript"),
    "tsx": ("TypeScript module", "typescript"),
    "rb": ("Ruby source", "ruby"),
    "sh": ("shell script", "shell"),
    "bash": ("shell script", "shell"),
    "md": ("Markdown document", "docs"),
    "rst": ("reStructuredText document", "docs"),
    "txt": ("text file", "text"),
    "toml": ("TOML file", "config"),
    "yaml": ("YAML file", "config"),
    "yml": ("YAML file", "config"),
    "ini": ("configuration file", "config"),
    "cfg": ("configuration file", "config"),
    "json": ("JSON file", "data"),
    "html": ("HTML page", "web"),
    "css": ("stylesheet", "web"),
    "sql": ("SQL script", "database"),
}
NAMED_KINDS = {
    "CMakeLists.txt": ("CMake build script", "build"),
    "Makefile": ("Makefile", "build"),
    "Dockerfile": ("Dockerfile", "build"),
}
# Tag -> how its comments open; other files take `#` comments.
C_COMMENTS = ("//", "/*", "*")
COMMENT_MARKERS = {
    **dict.fromkeys(
        ("c", "c++", "rust", "go", "java", "javascript", "typescript", "web"), C_COMMENTS
    ),
    "database": ("--",),
    "config": ("#", ";"),
}
SHOWN_IMPORTS = 6  # imports named in a summary; the rest are counted


def read_prompt(prompt: str) -> tuple[str, str, str] | None:
    """The path, extension marker and content that the module's prompt shows,
    or None when `prompt` is not one."""
    if not (prompt.startswith(PROMPT_HEAD) and prompt.endswith(PROMPT_TAIL)):
        return None
    middle = prompt[len(PROMPT_HEAD) : len(prompt) - len(PROMPT_TAIL)]
    path, fence, rest = middle.partition(PROMPT_FENCE)
    marker, newline, content = rest.partition("\n")
    if not (fence and newline):
        return None
    return path, marker, content


def counted(n: int, noun: str, plural: str | None = None) -> str:
    return f"{n} {noun if n == 1 else plural or noun + 's'}"


def first_sentence(text: str, limit: int = 160) -> str:
    """The first sentence of the first paragraph of `text`, on one line."""
    paragraph = " ".join(text.strip().split("\n\n", 1)[0].split())
    match = re.match(r"(.+?[.!?])(\s|$)", paragraph)
    sentence = match.group(1) if match else paragraph
    if len(sentence) > limit:
        sentence = sentence[: limit - 3].rstrip() + "..."
    elif sentence and sentence[-1] not in ".!?":
        sentence += "."
    return sentence


def leading_comment(content: str, markers: Sequence[str]) -> str:
    """The text of the comment block a file opens with (a shebang skipped)."""
    texts: list[str] = []
    for line in content.splitlines()[:20]:
        stripped = line.strip()
        if stripped.startswith("#!") and not texts:
            continue
        if stripped.startswith("*/"):
            stripped = ""
        marker = next((m for m in markers if stripped.startswith(m)), None)
        if marker is None:
            if texts or stripped:
                break
            continue
        text = stripped[len(marker) :].strip().removesuffix("*/").strip()
        if not text and texts:
            break
        if text:
            texts.append(text)
    return " ".join(texts)


def quiet_parsing() -> None:
    """Puts the filter that silences the parsed sources' own warnings back at
    the front when a caller's filters (a test recording warnings, say) went
    before it. Only then: every change of the filters makes the host forget
    which warnings it has already shown."""
    first = warnings.filters[0] if warnings.filters else None
    if (
        first is None
        or first[0] != "ignore"
        or first[3] is None
        or first[3].pattern != QUIET_MODULE
    ):
        warnings.filterwarnings("ignore", module=QUIET_MODULE)


# Some 3.11 releases keep the tree builder's recursion depth in state shared by
# every thread, so two parses at once can fail with SystemError ("AST
# constructor recursion depth mismatch"). A parse holds the interpreter lock
# for nearly all its time anyway: one at a time costs the service nothing.
_PARSING = threading.Lock()


def _parse(text: str) -> ast.Module:
    with _PARSING:
        return ast.parse(text, PARSED_NAME)


def parse_python(content: str) -> tuple[ast.Module | None, str]:
    """The module's tree, or of the longest head of a cut content that
    parses; else None and the parse error."""
    quiet_parsing()
    try:
        return _parse(content), ""
    except (SyntaxError, ValueError) as exc:
        problem = (
            f"line {exc.lineno}: {exc.msg}"
            if isinstance(exc, SyntaxError) and exc.lineno
            else str(exc)
        )
    if len(content) >= CONTENT_LIMIT:
        # Cut in the middle of a statement: what comes before the last
        # top-level lines may still parse.
        starts, offset = [], 0
        for line in content.splitlines(keepends=True):
            if line[:1].strip() and line[0] not in "#)]}":
                starts.append(offset)
            offset += len(line)
        for end in reversed(starts[-50:]):
            try:
                return _parse(content[:end]), ""
            except (SyntaxError, ValueError):
                continue
    return None, problem


# Where statements hold statements (and handlers and cases, which hold them too).
_BODIES = ("body", "orelse", "finalbody", "handlers", "cases")


def _statements(body: list[ast.stmt]) -> Iterator[ast.AST]:
    """Every statement of `body`, nested ones too: imports are statements,
    and an expression holds none, so the expressions, most of a tree's
    nodes, are not visited."""
    stack: list[ast.AST] = list(body)
    while stack:
        node = stack.pop()
        yield node
        for field in _BODIES:
            inner = getattr(node, field, None)
            if isinstance(inner, list):
                stack.extend(inner)


def imported_modules(tree: ast.Module) -> list[str]:
    """Every module imported anywhere in the tree, in source order, once;
    `__future__` is a switch of the compiler, not a dependency."""
    found: list[tuple[int, int, str]] = []
    for node in _statements(tree.body):
        if isinstance(node, ast.Import):
            found.extend((node.lineno, node.col_offset, alias.name) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            dots = "." * node.level
            if node.module:
                found.append((node.lineno, node.col_offset, dots + node.module))
            else:  # `from . import a, b`: the names are modules of the package
                found.extend(
                    (node.lineno, node.col_offset, dots + alias.name) for alias in node.names
                )
    found.sort(key=lambda item: item[:2])  # stable: names of one statement keep their order
    return list(dict.fromkeys(name for _, _, name in found if name != "__future__"))


def describe_python(name: str, content: str, kind: str) -> tuple[str, list[str], list[str]]:
    tree, problem = parse_python(content)
    if tree is None:
        return f"{kind} `{name}` that could not be parsed ({problem}).", [], []
    functions = [
        node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
    ]
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    exports = [
        node.name
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))
    ]
    dependencies = imported_modules(tree)

    defined = [counted(len(functions), "function")] if functions else []
    defined += [counted(len(classes), "class", "classes")] if classes else []
    sentence = f"{kind} `{name}` " + (
        f"defining {' and '.join(defined)}" if defined else "with no top-level functions or classes"
    )
    if len(content) >= CONTENT_LIMIT:
        sentence += f" in its first {CONTENT_LIMIT} characters"
    if dependencies:
        shown = ", ".join(dependencies[:SHOWN_IMPORTS])
        rest = len(dependencies) - SHOWN_IMPORTS
        sentence += f"; imports {shown}" + (f" and {rest} more" if rest > 0 else "")
    else:
        sentence += "; no imports"
    summary = sentence + "."
    docstring = ast.get_docstring(tree)
    if docstring and first_sentence(docstring):
        summary += " " + first_sentence(docstring)
    return summary, exports, dependencies


def describe_text(path: str, marker: str, content: str) -> dict[str, Any]:
    """The reply a model might give for the file the prompt shows."""
    name = posixpath.basename(path) or path
    kind, tag = (
        NAMED_KINDS.get(name)
        or KINDS.get(marker.lower())
        or ((f".{marker} file", marker.lower()) if marker else ("file", ""))
    )
    tags = [tag] if tag else []
    if "python" in tags and (name.startswith("test_") or "/tests/" in f"/{path}"):
        tags.append("tests")
    if not content.strip():
        return {
            "summary": f"Empty {kind} `{name}`.",
            "exports": [],
            "dependencies": [],
            "tags": tags,
        }
    if tag == "python":
        summary, exports, dependencies = describe_python(name, content, kind[0].upper() + kind[1:])
        return {"summary": summary, "exports": exports, "dependencies": dependencies, "tags": tags}

    lines = content.count("\n") + (not content.endswith("\n"))
    summary = f"{kind[0].upper() + kind[1:]} `{name}` of "
    summary += (
        f"at least {counted(lines, 'line')}"
        if len(content) >= CONTENT_LIMIT
        else counted(lines, "line")
    )
    heading = (
        re.search(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", content, re.M) if marker.lower() == "md" else None
    )
    if heading:
        summary += f', titled "{heading.group(1)}".'
    else:
        summary += "."
        comment = leading_comment(content, COMMENT_MARKERS.get(tag, ("#",)))
        if comment:
            summary += " " + first_sentence(comment)
    return {"summary": summary, "exports": [], "dependencies": [], "tags": tags}


def prompt_of(body: Any) -> str | None:
    """The text of the first message of a request body, if it has one."""
    try:
        prompt = body["messages"][0]["content"]
    except (KeyError, IndexError, TypeError):
        return None
    return prompt if isinstance(prompt, str) else None


def tokens(text: str) -> int:
    """The service's count of tokens in `text`: about four characters each,
    and deterministic, so a test can sum what a run should report."""
    return len(text) // 4 + 1


def fenced(value: Any) -> str:
    # Backticks go out as \u0060: the module strips every ``` from the reply
    # before parsing it, inside the JSON's texts too.
    return "```json\n" + json.dumps(value).replace("`", "\\u0060") + "\n```"


class Describe(Behaviour):
    """A reply derived from the request: a description of the file that the
    module's prompt shows, after `delay` seconds. A request that holds no such
    prompt gets a 400 error."""

    def __init__(self, *, delay: float = 0.0) -> None:
        self.delay = delay

    def answer(self, body: Any) -> Raw:
        """The reply to a request with this JSON body (or batch parameters)."""
        prompt = prompt_of(body)
        shown = read_prompt(prompt) if prompt is not None else None
        if prompt is None or shown is None:
            return error(400, "the request holds no prompt this service can read")
        text = fenced(describe_text(*shown))
        return reply(text, usage={"input_tokens": tokens(prompt), "output_tokens": tokens(text)})

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        if self.delay and pause(handler, self.delay):
            return
        self.answer(request.body).respond(handler, request)

    def input_tokens(self, body: Any) -> int | None:
        # Any text is counted, as the service counts it; a reply reports the
        # same count for a prompt it can describe.
        prompt = prompt_of(body)
        return tokens(prompt) if prompt is not None else None

    def batch_result(self, params: Any) -> dict[str, Any]:
        return self.answer(params).batch_result(params)

    def batch_kind(self, params: Any) -> str:
        prompt = prompt_of(params)
        return "succeeded" if prompt is not None and read_prompt(prompt) is not None else "errored"


def describe(*, delay: float = 0.0) -> Describe:
    return Describe(delay=delay)
