"""A local stand-in for the Messages service, for tests and offline runs.

It listens on 127.0.0.1 only, answers `POST /v1/messages` with a reply that
the `anthropic` client package parses into a message whose `content[0].text`
is a chosen text, and records every request it receives. Each request is
answered by the next scripted behaviour, or by the default one when the
script is empty; any other method or path is recorded too and answered with
a 404 error body. Error replies tell the client package not to retry (the
`x-should-retry: false` header) unless asked otherwise. Point the real client
at the service with the environment variable `ANTHROPIC_BASE_URL` set to
`MessagesService.url`.

    with MessagesService() as service:
        service.script(error(529), reply('{"summary": "s"}'))
        ...
        service.requests  # [Request(method, path, headers, header_lines, body, at, peer), ...]
        service.max_in_flight  # the most requests that were being answered at once

`describe()` answers like a model would, from what the prompt shows: it reads
the file's path, extension and content back out of the module's prompt and
describes them (for Python, the top-level functions and classes and the
imported modules, found with `ast`). Its answers are deterministic.

Run on its own, it prints its base URL and serves until interrupted (Ctrl-C or
SIGTERM), so a command-line run can go offline against it with
ANTHROPIC_BASE_URL set to that URL; every request then gets a describing
reply, or one with the text of --reply, after --delay seconds:

    python -m orvantel.local_service [--port N] [--reply TEXT] [--delay SECONDS]
        [--batch-delay SECONDS] [--batch-dir DIR]

Standard library only.
"""

from __future__ import annotations

import argparse
import ast
import datetime
import http.server
import json
import os
import pathlib
import posixpath
import re
import secrets
import signal
import socket
import threading
import time
import warnings
import weakref
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any, NamedTuple, Union

DEFAULT_REPLY = (
    "```json\n"
    '{"summary": "A source file, described by the local Messages service.", '
    '"exports": [], "dependencies": [], "tags": ["local"]}\n'
    "```"
)

# The error type that the service names in its error body for each status.
# Seconds that stop() waits, all told, for the threads serving connections.
HANDLER_GRACE = 5.0

ERROR_TYPES = {
    400: "invalid_request_error",
    401: "authentication_error",
    403: "permission_error",
    404: "not_found_error",
    413: "request_too_large",
    429: "rate_limit_error",
    500: "api_error",
    529: "overloaded_error",
}

Headers = Union[Mapping[str, str], Iterable[tuple[str, str]]]


class Request(NamedTuple):
    method: str
    path: str
    headers: dict[str, str]  # header name in lower case -> value (the last one, if repeated)
    header_lines: list[tuple[str, str]]  # every (name, value) pair as received, repeats included
    body: Any  # the parsed JSON body, or the raw bytes when they are not JSON
    at: float  # time.monotonic() when the request had been read
    peer: tuple[str, int]  # the client's address and port: one per connection


def message_body(
    text: str, model: str = "claude-haiku-4-5", usage: Mapping[str, int] | None = None
) -> dict[str, Any]:
    """The JSON body of a successful reply whose first content block holds `text`."""
    return {
        "id": "msg_local",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": [{"type": "text", "text": text}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": dict(usage) if usage is not None else {"input_tokens": 10, "output_tokens": 20},
    }


def error_body(status: int, message: str | None = None) -> dict[str, Any]:
    kind = ERROR_TYPES.get(status, "api_error")
    return {"type": "error", "error": {"type": kind, "message": message or f"local {kind}"}}


def header_pairs(headers: Headers) -> list[tuple[str, str]]:
    """(name, value) pairs from a dict or from an iterable of pairs."""
    return list(headers.items() if isinstance(headers, Mapping) else headers)


# --- behaviours: what the service does with one request ------------------------


class Server(http.server.ThreadingHTTPServer):
    # Set when the service stops: a reply that waits gives up at once
    # instead of keeping its thread for the rest of its delay.
    stopping: threading.Event


def pause(handler: http.server.BaseHTTPRequestHandler, seconds: float) -> bool:
    """Waits `seconds`, or less when the service stops meanwhile; whether it stopped."""
    stopping = getattr(handler.server, "stopping", None)
    if stopping is None:
        time.sleep(seconds)
        return False
    stopped: bool = stopping.wait(seconds)
    if stopped:
        handler.close_connection = True
    return stopped


class Behaviour:
    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        raise NotImplementedError

    def batch_result(self, params: Any) -> dict[str, Any]:
        """The `result` of a batch request with these parameters: what this
        behaviour would have answered to the same request sent on its own."""
        return errored(500, f"{type(self).__name__} has no batch result")

    def batch_kind(self, params: Any) -> str:
        """The `type` of `batch_result(params)`, found without building it
        where that is cheaper."""
        kind: str = self.batch_result(params)["type"]
        return kind


class Raw(Behaviour):
    """Any status with any body: the base of the other replies, and the way to
    send a malformed or empty body."""

    def __init__(
        self,
        status: int,
        body: bytes = b"",
        content_type: str | None = "application/json",
        headers: Headers = (),
        delay: float = 0.0,
    ) -> None:
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = header_pairs(headers)
        self.delay = delay
        self._result: dict[str, Any] | None = None

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        if self.delay and pause(handler, self.delay):
            return
        handler.send_response(self.status)
        if self.content_type is not None:
            handler.send_header("Content-Type", self.content_type)
        handler.send_header("Content-Length", str(len(self.body)))
        for name, value in self.headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(self.body)

    def batch_result(self, params: Any) -> dict[str, Any]:
        # Made once: one scripted reply may stand for every request of a batch.
        if self._result is None:
            try:
                value = json.loads(self.body)
            except ValueError:
                value = None
            if not isinstance(value, dict):
                self._result = errored(500, "the reply body is not a JSON object")
            elif self.status == 200:
                self._result = {"type": "succeeded", "message": value}
            else:
                self._result = {"type": "errored", "error": value}
        return self._result


def reply(text: str, *, delay: float = 0.0, usage: Mapping[str, int] | None = None) -> Raw:
    """A successful reply whose `content[0].text` is `text`, after `delay` seconds."""
    return Raw(200, json.dumps(message_body(text, usage=usage)).encode(), delay=delay)


def error(
    status: int, message: str | None = None, *, retry: bool = False, headers: Headers = ()
) -> Raw:
    """An error status with the service's error body.

    With `retry` false the reply carries `x-should-retry: false`, which the
    client package obeys over its own retry rules; with `retry` true the header
    is left out, so the package decides by the status alone."""
    extra = header_pairs(headers)
    if not retry:
        extra.append(("x-should-retry", "false"))
    return Raw(status, json.dumps(error_body(status, message)).encode(), headers=extra)


class Drop(Behaviour):
    """Closes the connection without answering at all (`after_headers` false), or
    after the status line and headers, half-way through a body that the headers
    announce (`after_headers` true; extra `headers` go with them)."""

    def __init__(self, *, after_headers: bool = False, headers: Headers = ()) -> None:
        self.after_headers = after_headers
        self.headers = header_pairs(headers)

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        if self.after_headers:
            body = json.dumps(message_body("cut short")).encode()
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(body)))
            for name, value in self.headers:
                handler.send_header(name, value)
            handler.end_headers()
            handler.wfile.write(body[: len(body) // 2])
            handler.wfile.flush()
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def drop(*, after_headers: bool = False, headers: Headers = ()) -> Drop:
    return Drop(after_headers=after_headers, headers=headers)


class Expire(Behaviour):
    """A request that the service gave up on before answering: in a batch its
    result is "expired"; sent on its own it gets an overloaded error."""

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        error(529, "expired").respond(handler, request)

    def batch_result(self, params: Any) -> dict[str, Any]:
        return {"type": "expired"}


def expire() -> Expire:
    return Expire()


def errored(status: int, message: str | None = None) -> dict[str, Any]:
    """The result of a batch request that failed with `status`."""
    return {"type": "errored", "error": error_body(status, message)}


# --- the describing reply -------------------------------------------------------

# The module's prompt around the three texts it shows: path, extension marker
# and content.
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

# The module shows at most this many characters of a file; content of that
# length was probably cut.
CONTENT_LIMIT = 3000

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


def parse_python(content: str) -> tuple[ast.Module | None, str]:
    """The module's tree, or of the longest head of a cut content that
    parses; else None and the parse error."""
    quiet_parsing()
    try:
        return ast.parse(content, PARSED_NAME), ""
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
                return ast.parse(content[:end], PARSED_NAME), ""
            except (SyntaxError, ValueError):
                continue
    return None, problem


def imported_modules(tree: ast.Module) -> list[str]:
    """Every module imported anywhere in the tree, in source order, once;
    `__future__` is a switch of the compiler, not a dependency."""
    found: list[tuple[int, int, str]] = []
    for node in ast.walk(tree):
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

    def batch_result(self, params: Any) -> dict[str, Any]:
        return self.answer(params).batch_result(params)

    def batch_kind(self, params: Any) -> str:
        prompt = prompt_of(params)
        return "succeeded" if prompt is not None and read_prompt(prompt) is not None else "errored"


def describe(*, delay: float = 0.0) -> Describe:
    return Describe(delay=delay)


# --- message batches --------------------------------------------------------------

# The service's limits on one batch: requests, and bytes of the request body.
BATCH_MAX_REQUESTS = 100_000
BATCH_MAX_BYTES = 256_000_000
BATCH_LIFETIME = 24 * 3600.0  # seconds from creation to `expires_at`
CUSTOM_ID = re.compile(r"[a-zA-Z0-9_-]{1,64}\Z")
BATCH_ID = re.compile(r"msgbatch_[0-9a-f]{24}\Z")
RESULT_BLOCK = 1 << 16  # bytes of result lines sent in one chunk
RESULT_KINDS = ("succeeded", "errored", "expired")


def timestamp(at: float) -> str:
    """RFC 3339 in UTC, as the service writes its times."""
    return (
        datetime.datetime.fromtimestamp(at, datetime.timezone.utc)
        .isoformat()
        .replace("+00:00", "Z")
    )


class Batch:
    """One message batch: its requests in the order given, the behaviour that
    answers each (None: the service's default, asked when the results are
    read) and the kind of result each will get.

    Processing is simulated against the wall clock, so that another instance
    of the service reading the same batch directory sees the same progress:
    requests finish one after another, evenly over `delay` seconds, in their
    order. Unlike the real service, which reports the counts of finished
    requests only once the whole batch has ended, the counts move as each
    request finishes, so a progress bar has something to show."""

    def __init__(
        self,
        batch_id: str,
        requests: list[tuple[str, Any]],
        behaviours: list[Behaviour | None],
        kinds: list[str],
        created: float,
        delay: float,
        canceled: float | None = None,
    ) -> None:
        self.id = batch_id
        self.requests = requests  # (custom_id, params)
        self.behaviours = behaviours
        self.kinds = kinds
        self.created = created
        self.delay = delay
        self.canceled = canceled  # when cancellation was asked for
        # Finished requests, as of the cancellation: the rest are canceled.
        self._done_at_cancel = 0 if canceled is None else self.done(canceled)

    def done(self, now: float) -> int:
        """Requests finished by `now`, cancellation aside."""
        total = len(self.requests)
        if self.delay <= 0:
            return total
        return max(0, min(total, int(total * (now - self.created) / self.delay)))

    def cancel(self, now: float) -> None:
        if self.canceled is None and not self.ended(now):
            self._done_at_cancel = self.done(now)
            self.canceled = now

    def ended(self, now: float) -> bool:
        # A canceled batch ends at the first look after the cancellation, so
        # that the cancel call itself reports "canceling".
        if self.canceled is not None:
            return now > self.canceled
        return self.done(now) == len(self.requests)

    def finished(self, now: float) -> int:
        return self._done_at_cancel if self.canceled is not None else self.done(now)

    def body(self, now: float, base_url: str) -> dict[str, Any]:
        """The batch as the service describes it (`anthropic.types.messages.MessageBatch`)."""
        total = len(self.requests)
        finished = self.finished(now)
        counts = dict.fromkeys(RESULT_KINDS, 0)
        for kind in self.kinds[:finished]:
            counts[kind] += 1
        ended = self.ended(now)
        if self.canceled is not None:
            status, ended_at = ("ended" if ended else "canceling"), self.canceled
        else:
            status, ended_at = (
                ("ended" if ended else "in_progress"),
                self.created + max(self.delay, 0.0),
            )
        return {
            "id": self.id,
            "type": "message_batch",
            "processing_status": status,
            "request_counts": {
                "processing": 0 if ended else total - finished,
                **counts,
                "canceled": total - finished if ended and self.canceled is not None else 0,
            },
            "created_at": timestamp(self.created),
            "expires_at": timestamp(self.created + BATCH_LIFETIME),
            "ended_at": timestamp(ended_at) if ended else None,
            "cancel_initiated_at": timestamp(self.canceled) if self.canceled is not None else None,
            "archived_at": None,
            "results_url": f"{base_url}/v1/messages/batches/{self.id}/results" if ended else None,
        }

    def results(self, default: Behaviour, now: float) -> Iterator[bytes]:
        """The result lines of an ended batch, in an order of the service's
        own (the reverse of the requests'), as results are "in no particular
        order"."""
        finished = self.finished(now)
        dumps = json.JSONEncoder(separators=(",", ":")).encode
        for index in range(len(self.requests) - 1, -1, -1):
            custom_id, params = self.requests[index]
            if index >= finished:
                result: dict[str, Any] = {"type": "canceled"}
            else:
                result = (self.behaviours[index] or default).batch_result(params)
            yield (dumps({"custom_id": custom_id, "result": result}) + "\n").encode()


def read_batch_requests(body: Any, max_requests: int) -> list[tuple[str, Any]] | str:
    """The (custom_id, params) pairs of a create body, or what is wrong with it."""
    requests = body.get("requests") if isinstance(body, dict) else None
    if not isinstance(requests, list) or not requests:
        return "requests: a non-empty list is required"
    if len(requests) > max_requests:
        return f"requests: at most {max_requests} requests a batch, got {len(requests)}"
    pairs: list[tuple[str, Any]] = []
    seen: set[str] = set()
    match = CUSTOM_ID.match
    for number, request in enumerate(requests):
        try:
            custom_id, params = request["custom_id"], request["params"]
        except (KeyError, TypeError):
            return f"requests.{number}: custom_id and params are required"
        if not isinstance(custom_id, str) or not match(custom_id):
            return f"requests.{number}.custom_id: 1 to 64 letters, digits, '-' or '_'"
        if custom_id in seen:
            return f"requests.{number}.custom_id: {custom_id} is not unique in the batch"
        if not isinstance(params, dict) or not {"model", "max_tokens", "messages"} <= params.keys():
            return f"requests.{number}.params: model, max_tokens and messages are required"
        seen.add(custom_id)
        pairs.append((custom_id, params))
    return pairs


# --- the service ------------------------------------------------------------------


class MessagesService:
    """A threaded HTTP server on 127.0.0.1 that plays the Messages service.

    `port` 0 takes a free port. `default` answers every request that finds the
    script empty; by default a reply with a fenced JSON summary. Connections
    are kept alive between requests, as the real service keeps them.

    It speaks message batches too (`client.messages.batches`: create,
    retrieve, cancel, results): each request of a new batch takes the next
    scripted behaviour, or the default, and its result is what that behaviour
    would have answered on its own (`expire()` makes an expired result). A
    batch processes its requests evenly over `batch_delay` seconds; its
    results stream with `result_delay` seconds before each line. With
    `batch_dir` every batch is also kept in that folder, so that another
    instance of the service (the next offline run) can answer for it; only
    the default behaviour answers such a batch."""

    def __init__(
        self,
        port: int = 0,
        default: Behaviour | None = None,
        *,
        batch_delay: float = 0.0,
        result_delay: float = 0.0,
        batch_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        self.default = default if default is not None else reply(DEFAULT_REPLY)
        self.requests: list[Request] = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.batch_delay = batch_delay
        self.result_delay = result_delay
        self.batch_dir = pathlib.Path(batch_dir) if batch_dir is not None else None
        self.batch_max_requests = BATCH_MAX_REQUESTS
        self.batch_max_bytes = BATCH_MAX_BYTES
        self.batches: dict[str, Batch] = {}
        self._script: list[Behaviour] = []
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        # The threads that serve connections: daemons, so a client that
        # never hangs up cannot keep a process alive, and waited for on
        # stop, so none is still running when the interpreter shuts down.
        self._handlers: weakref.WeakSet[threading.Thread] = weakref.WeakSet()
        self._server: Server | None = None
        self._thread: threading.Thread | None = None
        self._port = port

    # lifecycle

    def start(self) -> MessagesService:
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # A reply goes out as two writes (headers, then body); with Nagle's
            # algorithm the second waits for the client's delayed ACK, about
            # 40 ms a request on a kept-alive connection.
            disable_nagle_algorithm = True

            def setup(self) -> None:
                super().setup()
                with service._lock:
                    service._connections.add(self.connection)
                    service._handlers.add(threading.current_thread())

            def finish(self) -> None:
                with service._lock:
                    service._connections.discard(self.connection)
                super().finish()

            def do_POST(self) -> None:
                service._handle(self)

            do_GET = do_PUT = do_PATCH = do_DELETE = do_POST

            def log_message(self, format: str, *args: Any) -> None:
                pass  # quiet: a test's output stays its own

        self._server = Server(("127.0.0.1", self._port), Handler)
        self._server.stopping = threading.Event()
        self._server.daemon_threads = True
        # A short poll interval lets stop() return at once instead of after
        # the default half second.
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.02},
            name="messages-service",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops serving, ends the connections kept alive and frees the port;
        safe to call more than once."""
        server, self._server = self._server, None
        if server is not None:
            server.stopping.set()
            server.shutdown()
            server.server_close()
            with self._lock:
                connections = list(self._connections)
            for connection in connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            if self._thread is not None:
                self._thread.join()
            # With its connection shut and every pause cut short, a handler
            # ends at once; the bound only guards against one stuck in a
            # stand-in behaviour.
            with self._lock:
                handlers = list(self._handlers)
            deadline = time.monotonic() + HANDLER_GRACE
            for handler in handlers:
                handler.join(max(0.0, deadline - time.monotonic()))

    def __enter__(self) -> MessagesService:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._server is not None, "the service is not running"
        port: int = self._server.server_address[1]
        return port

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # scripting

    def script(self, *behaviours: Behaviour) -> None:
        """Queues behaviours, one per coming request, in order."""
        with self._lock:
            self._script.extend(behaviours)

    # one request

    def _handle(self, handler: http.server.BaseHTTPRequestHandler) -> None:
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        body: Any
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        lines = list(handler.headers.items())
        peer = handler.client_address
        record = Request(
            handler.command,
            handler.path,
            {k.lower(): v for k, v in lines},
            lines,
            body,
            time.monotonic(),
            (str(peer[0]), int(peer[1])),
        )
        behaviour: Behaviour
        with self._lock:
            self.requests.append(record)
            if handler.command == "POST" and handler.path == "/v1/messages":
                behaviour = self._script.pop(0) if self._script else self.default
            elif handler.path.split("?", 1)[0].startswith("/v1/messages/batches"):
                behaviour = _BatchCall(self, len(raw))
            else:
                behaviour = error(404, f"no route for {handler.command} {handler.path}")
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            behaviour.respond(handler, record)
        finally:
            with self._lock:
                self.in_flight -= 1

    # batches

    def _batch_route(
        self, handler: http.server.BaseHTTPRequestHandler, request: Request, length: int
    ) -> None:
        parts = (
            request.path.split("?", 1)[0].rstrip("/").split("/")[4:]
        )  # after /v1/messages/batches
        method = request.method
        if method == "POST" and not parts:
            return self._create_batch(handler, request, length)
        if len(parts) in (1, 2):
            batch = self._find_batch(parts[0])
            if batch is None:
                return error(404, f"no message batch {parts[0]}").respond(handler, request)
            now = time.time()
            if method == "GET" and len(parts) == 1:
                return self._send_json(handler, request, batch.body(now, self.url))
            if method == "POST" and parts[1:] == ["cancel"]:
                with self._lock:
                    batch.cancel(now)
                self._save_batch(batch, requests=False)
                return self._send_json(handler, request, batch.body(now, self.url))
            if method == "GET" and parts[1:] == ["results"]:
                if not batch.ended(now):
                    return error(400, f"message batch {batch.id} has not ended").respond(
                        handler, request
                    )
                return self._send_results(handler, batch, now)
        error(404, f"no route for {method} {request.path}").respond(handler, request)

    def _create_batch(
        self, handler: http.server.BaseHTTPRequestHandler, request: Request, length: int
    ) -> None:
        if length > self.batch_max_bytes:
            return error(
                413, f"a batch holds at most {self.batch_max_bytes} bytes, got {length}"
            ).respond(handler, request)
        pairs = read_batch_requests(request.body, self.batch_max_requests)
        if isinstance(pairs, str):
            return error(400, pairs).respond(handler, request)
        with self._lock:
            taken = min(len(self._script), len(pairs))
            behaviours: list[Behaviour | None] = [
                *self._script[:taken],
                *[None] * (len(pairs) - taken),
            ]
            del self._script[:taken]
        default = self.default
        kinds = [
            (behaviour or default).batch_kind(params)
            for behaviour, (_, params) in zip(behaviours, pairs)
        ]
        batch = Batch(
            "msgbatch_" + secrets.token_hex(12),
            pairs,
            behaviours,
            kinds,
            time.time(),
            self.batch_delay,
        )
        self._save_batch(batch, requests=True)
        with self._lock:
            self.batches[batch.id] = batch
        # As the real service answers a new batch: nothing processed yet.
        body = batch.body(batch.created, self.url)
        body.update(
            processing_status="in_progress",
            ended_at=None,
            results_url=None,
            request_counts={
                "processing": len(pairs),
                **dict.fromkeys(RESULT_KINDS, 0),
                "canceled": 0,
            },
        )
        self._send_json(handler, request, body)

    def _find_batch(self, batch_id: str) -> Batch | None:
        with self._lock:
            batch = self.batches.get(batch_id)
        if batch is not None or self.batch_dir is None or not BATCH_ID.match(batch_id):
            return batch
        try:
            state = json.loads((self.batch_dir / f"{batch_id}.json").read_text(encoding="utf-8"))
            with open(self.batch_dir / f"{batch_id}.jsonl", encoding="utf-8") as lines:
                pairs = [(item[0], item[1]) for item in map(json.loads, lines)]
        except (OSError, ValueError, TypeError, IndexError):
            return None
        default = self.default
        batch = Batch(
            batch_id,
            pairs,
            [None] * len(pairs),
            [default.batch_kind(params) for _, params in pairs],
            state["created"],
            state["delay"],
            state.get("canceled"),
        )
        with self._lock:
            return self.batches.setdefault(batch_id, batch)

    def _save_batch(self, batch: Batch, *, requests: bool) -> None:
        if self.batch_dir is None:
            return
        self.batch_dir.mkdir(parents=True, exist_ok=True)
        if requests:
            with open(self.batch_dir / f"{batch.id}.jsonl", "w", encoding="utf-8") as lines:
                lines.writelines(
                    json.dumps([custom_id, params]) + "\n" for custom_id, params in batch.requests
                )
        # The state last, and whole: a batch without it is not found.
        temporary = self.batch_dir / f"{batch.id}.json.tmp"
        temporary.write_text(
            json.dumps(
                {"created": batch.created, "delay": batch.delay, "canceled": batch.canceled}
            ),
            encoding="utf-8",
        )
        os.replace(temporary, self.batch_dir / f"{batch.id}.json")

    @staticmethod
    def _send_json(
        handler: http.server.BaseHTTPRequestHandler, request: Request, value: Any
    ) -> None:
        Raw(200, json.dumps(value).encode()).respond(handler, request)

    def _send_results(
        self, handler: http.server.BaseHTTPRequestHandler, batch: Batch, now: float
    ) -> None:
        """Streams the result lines in chunks, never holding them all."""
        handler.send_response(200)
        handler.send_header("Content-Type", "application/x-jsonl")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        write = handler.wfile.write
        pending: list[bytes] = []
        size = 0
        try:
            for line in batch.results(self.default, now):
                if self.result_delay and pause(handler, self.result_delay):
                    return
                pending.append(line)
                size += len(line)
                if size >= RESULT_BLOCK or self.result_delay:
                    write(b"%x\r\n%s\r\n" % (size, b"".join(pending)))
                    handler.wfile.flush()
                    pending, size = [], 0
            if pending:
                write(b"%x\r\n%s\r\n" % (size, b"".join(pending)))
            write(b"0\r\n\r\n")
        except OSError:
            # The client went away in the middle (an interrupted collection).
            handler.close_connection = True


class _BatchCall(Behaviour):
    """Routes one request of the batches endpoints to the service."""

    def __init__(self, service: MessagesService, length: int) -> None:
        self.service = service
        self.length = length

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        self.service._batch_route(handler, request, self.length)


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="Serve a local stand-in for the Messages service on 127.0.0.1."
    )
    parser.add_argument(
        "--port", type=int, default=0, help="port to listen on (default: a free one)"
    )
    parser.add_argument(
        "--reply",
        default=None,
        help="the text of every reply's first content block (default: a description of the "
        "file that the request's prompt shows)",
    )
    parser.add_argument(
        "--delay", type=float, default=0.0, help="seconds to wait before each reply (default: 0)"
    )
    parser.add_argument(
        "--batch-delay",
        type=float,
        default=0.0,
        help="seconds a message batch takes to process its requests (default: 0)",
    )
    parser.add_argument(
        "--batch-dir",
        default=None,
        help="keep message batches in this folder, for the next run of the service (default: "
        "in memory only)",
    )
    args = parser.parse_args(argv)
    default = (
        describe(delay=args.delay) if args.reply is None else reply(args.reply, delay=args.delay)
    )
    # SIGTERM stops the service as cleanly as Ctrl-C does; a background run,
    # whose SIGINT the shell may have set to be ignored, is stopped this way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with MessagesService(
        port=args.port, default=default, batch_delay=args.batch_delay, batch_dir=args.batch_dir
    ) as service:
        print(service.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
