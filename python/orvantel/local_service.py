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

Standard library only.
"""

from __future__ import annotations

import argparse
import ast
import http.server
import json
import posixpath
import re
import signal
import socket
import threading
import time
import warnings
from typing import Any, Iterable, Mapping, NamedTuple, Sequence, Union

DEFAULT_REPLY = (
    "```json\n"
    '{"summary": "A source file, described by the local Messages service.", '
    '"exports": [], "dependencies": [], "tags": ["local"]}\n'
    "```"
)

# The error type that the service names in its error body for each status.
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


def message_body(text: str, model: str = "claude-haiku-4-5") -> dict[str, Any]:
    """The JSON body of a successful reply whose first content block holds `text`."""
    return {
        "id": "msg_local",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": [{"type": "text", "text": text}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 20},
    }


def error_body(status: int, message: str | None = None) -> dict[str, Any]:
    kind = ERROR_TYPES.get(status, "api_error")
    return {"type": "error", "error": {"type": kind, "message": message or f"local {kind}"}}


def header_pairs(headers: Headers) -> list[tuple[str, str]]:
    """(name, value) pairs from a dict or from an iterable of pairs."""
    return list(headers.items() if isinstance(headers, Mapping) else headers)


# --- behaviours: what the service does with one request ------------------------

class Behaviour:
    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        raise NotImplementedError


class Raw(Behaviour):
    """Any status with any body: the base of the other replies, and the way to
    send a malformed or empty body."""

    def __init__(self, status: int, body: bytes = b"", content_type: str | None = "application/json",
                 headers: Headers = (), delay: float = 0.0) -> None:
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = header_pairs(headers)
        self.delay = delay

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        if self.delay:
            time.sleep(self.delay)
        handler.send_response(self.status)
        if self.content_type is not None:
            handler.send_header("Content-Type", self.content_type)
        handler.send_header("Content-Length", str(len(self.body)))
        for name, value in self.headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(self.body)


def reply(text: str, *, delay: float = 0.0) -> Raw:
    """A successful reply whose `content[0].text` is `text`, after `delay` seconds."""
    return Raw(200, json.dumps(message_body(text)).encode(), delay=delay)


def error(status: int, message: str | None = None, *, retry: bool = False, headers: Headers = ()) -> Raw:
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
    **dict.fromkeys(("c", "c++", "rust", "go", "java", "javascript", "typescript", "web"), C_COMMENTS),
    "database": ("--",),
    "config": ("#", ";"),
}
SHOWN_IMPORTS = 6  # imports named in a summary; the rest are counted


def read_prompt(prompt: str) -> tuple[str, str, str] | None:
    """The path, extension marker and content that the module's prompt shows,
    or None when `prompt` is not one."""
    if not (prompt.startswith(PROMPT_HEAD) and prompt.endswith(PROMPT_TAIL)):
        return None
    middle = prompt[len(PROMPT_HEAD):len(prompt) - len(PROMPT_TAIL)]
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
        sentence = sentence[:limit - 3].rstrip() + "..."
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
        text = stripped[len(marker):].strip().removesuffix("*/").strip()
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
    if first is None or first[0] != "ignore" or first[3] is None or first[3].pattern != QUIET_MODULE:
        warnings.filterwarnings("ignore", module=QUIET_MODULE)


def parse_python(content: str) -> tuple[ast.Module | None, str]:
    """The module's tree, or of the longest head of a cut content that
    parses; else None and the parse error."""
    quiet_parsing()
    try:
        return ast.parse(content, PARSED_NAME), ""
    except (SyntaxError, ValueError) as exc:
        problem = (f"line {exc.lineno}: {exc.msg}" if isinstance(exc, SyntaxError) and exc.lineno
                   else str(exc))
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
                found.extend((node.lineno, node.col_offset, dots + alias.name) for alias in node.names)
    found.sort(key=lambda item: item[:2])  # stable: names of one statement keep their order
    return list(dict.fromkeys(name for _, _, name in found if name != "__future__"))


def describe_python(name: str, content: str, kind: str) -> tuple[str, list[str], list[str]]:
    tree, problem = parse_python(content)
    if tree is None:
        return f"{kind} `{name}` that could not be parsed ({problem}).", [], []
    functions = [node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    exports = [node.name for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))]
    dependencies = imported_modules(tree)

    defined = [counted(len(functions), "function")] if functions else []
    defined += [counted(len(classes), "class", "classes")] if classes else []
    sentence = f"{kind} `{name}` " + (f"defining {' and '.join(defined)}" if defined
                                      else "with no top-level functions or classes")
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
    kind, tag = NAMED_KINDS.get(name) or KINDS.get(marker.lower()) or (
        (f".{marker} file", marker.lower()) if marker else ("file", ""))
    tags = [tag] if tag else []
    if "python" in tags and (name.startswith("test_") or "/tests/" in f"/{path}"):
        tags.append("tests")
    if not content.strip():
        return {"summary": f"Empty {kind} `{name}`.", "exports": [], "dependencies": [], "tags": tags}
    if tag == "python":
        summary, exports, dependencies = describe_python(name, content, kind[0].upper() + kind[1:])
        return {"summary": summary, "exports": exports, "dependencies": dependencies, "tags": tags}

    lines = content.count("\n") + (not content.endswith("\n"))
    summary = f"{kind[0].upper() + kind[1:]} `{name}` of "
    summary += f"at least {counted(lines, 'line')}" if len(content) >= CONTENT_LIMIT else counted(lines, "line")
    heading = re.search(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", content, re.M) if marker.lower() == "md" else None
    if heading:
        summary += f', titled "{heading.group(1)}".'
    else:
        summary += "."
        comment = leading_comment(content, COMMENT_MARKERS.get(tag, ("#",)))
        if comment:
            summary += " " + first_sentence(comment)
    return {"summary": summary, "exports": [], "dependencies": [], "tags": tags}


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

    def answer(self, request: Request) -> Raw:
        body = request.body
        try:
            prompt = body["messages"][0]["content"]
            shown = read_prompt(prompt) if isinstance(prompt, str) else None
        except (KeyError, IndexError, TypeError):
            shown = None
        if shown is None:
            return error(400, "the request holds no prompt this service can read")
        return reply(fenced(describe_text(*shown)))

    def respond(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        if self.delay:
            time.sleep(self.delay)
        self.answer(request).respond(handler, request)


def describe(*, delay: float = 0.0) -> Describe:
    return Describe(delay=delay)


# --- the service ------------------------------------------------------------------

class MessagesService:
    """A threaded HTTP server on 127.0.0.1 that plays the Messages service.

    `port` 0 takes a free port. `default` answers every request that finds the
    script empty; by default a reply with a fenced JSON summary. Connections
    are kept alive between requests, as the real service keeps them."""

    def __init__(self, port: int = 0, default: Behaviour | None = None) -> None:
        self.default = default if default is not None else reply(DEFAULT_REPLY)
        self.requests: list[Request] = []
        self.in_flight = 0
        self.max_in_flight = 0
        self._script: list[Behaviour] = []
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        self._server: http.server.ThreadingHTTPServer | None = None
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

            def finish(self) -> None:
                with service._lock:
                    service._connections.discard(self.connection)
                super().finish()

            def do_POST(self) -> None:
                service._handle(self)

            do_GET = do_PUT = do_PATCH = do_DELETE = do_POST

            def log_message(self, format: str, *args: Any) -> None:
                pass  # quiet: a test's output stays its own

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self._port), Handler)
        self._server.daemon_threads = True
        # A short poll interval lets stop() return at once instead of after
        # the default half second.
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02},
                                        name="messages-service", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops serving, ends the connections kept alive and frees the port;
        safe to call more than once."""
        server, self._server = self._server, None
        if server is not None:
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
        record = Request(handler.command, handler.path, {k.lower(): v for k, v in lines}, lines, body,
                         time.monotonic(), (str(peer[0]), int(peer[1])))
        behaviour: Behaviour
        with self._lock:
            self.requests.append(record)
            if handler.command == "POST" and handler.path == "/v1/messages":
                behaviour = self._script.pop(0) if self._script else self.default
            else:
                behaviour = error(404, f"no route for {handler.command} {handler.path}")
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            behaviour.respond(handler, record)
        finally:
            with self._lock:
                self.in_flight -= 1


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Serve a local stand-in for the Messages service on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--reply", default=None,
                        help="the text of every reply's first content block (default: a description of the "
                             "file that the request's prompt shows)")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before each reply (default: 0)")
    args = parser.parse_args(argv)
    default = describe(delay=args.delay) if args.reply is None else reply(args.reply, delay=args.delay)
    # SIGTERM stops the service as cleanly as Ctrl-C does; a background run,
    # whose SIGINT the shell may have set to be ignored, is stopped this way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with MessagesService(port=args.port, default=default) as service:
        print(service.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
