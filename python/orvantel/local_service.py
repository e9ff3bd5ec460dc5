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
        service.requests  # [Request(method, path, headers, header_lines, body, at), ...]

Run on its own, it prints its base URL and serves until interrupted (Ctrl-C or
SIGTERM), so a command-line run can go offline against it with
ANTHROPIC_BASE_URL set to that URL; every request then gets a reply with the
text of --reply:

    python -m orvantel.local_service [--port N] [--reply TEXT]

Standard library only.
"""

import argparse
import http.server
import json
import signal
import socket
import threading
import time
from typing import NamedTuple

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


class Request(NamedTuple):
    method: str
    path: str
    headers: dict  # header name in lower case -> value (the last one, if repeated)
    header_lines: list  # every (name, value) pair as received, repeats included
    body: object  # the parsed JSON body, or the raw bytes when they are not JSON
    at: float  # time.monotonic() when the request had been read


def message_body(text, model="claude-haiku-4-5"):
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


def error_body(status, message=None):
    kind = ERROR_TYPES.get(status, "api_error")
    return {"type": "error", "error": {"type": kind, "message": message or f"local {kind}"}}


def header_pairs(headers):
    """(name, value) pairs from a dict or from an iterable of pairs."""
    return list(headers.items() if isinstance(headers, dict) else headers)


# --- behaviours: what the service does with one request ------------------------

class Behaviour:
    def respond(self, handler):
        raise NotImplementedError


class Raw(Behaviour):
    """Any status with any body: the base of the other replies, and the way to
    send a malformed or empty body."""

    def __init__(self, status, body=b"", content_type="application/json", headers=(), delay=0.0):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = header_pairs(headers)
        self.delay = delay

    def respond(self, handler):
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


def reply(text, *, delay=0.0):
    """A successful reply whose `content[0].text` is `text`, after `delay` seconds."""
    return Raw(200, json.dumps(message_body(text)).encode(), delay=delay)


def error(status, message=None, *, retry=False, headers=()):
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

    def __init__(self, *, after_headers=False, headers=()):
        self.after_headers = after_headers
        self.headers = header_pairs(headers)

    def respond(self, handler):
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


def drop(*, after_headers=False, headers=()):
    return Drop(after_headers=after_headers, headers=headers)


# --- the service ------------------------------------------------------------------

class MessagesService:
    """A threaded HTTP server on 127.0.0.1 that plays the Messages service.

    `port` 0 takes a free port. `default` answers every request that finds the
    script empty; by default a reply with a fenced JSON summary."""

    def __init__(self, port=0, default=None):
        self.default = default if default is not None else reply(DEFAULT_REPLY)
        self.requests = []
        self._script = []
        self._lock = threading.Lock()
        self._server = None
        self._thread = None
        self._port = port

    # lifecycle

    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                service._handle(self)

            do_GET = do_PUT = do_PATCH = do_DELETE = do_POST

            def log_message(self, format, *args):
                pass  # quiet: a test's output stays its own

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self._port), Handler)
        self._server.daemon_threads = True
        # A short poll interval lets stop() return at once instead of after
        # the default half second.
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02},
                                        name="messages-service", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops serving and frees the port; safe to call more than once."""
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    # scripting

    def script(self, *behaviours):
        """Queues behaviours, one per coming request, in order."""
        with self._lock:
            self._script.extend(behaviours)

    # one request

    def _handle(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        lines = list(handler.headers.items())
        record = Request(handler.command, handler.path, {k.lower(): v for k, v in lines}, lines, body,
                         time.monotonic())
        with self._lock:
            self.requests.append(record)
            if handler.command == "POST" and handler.path == "/v1/messages":
                behaviour = self._script.pop(0) if self._script else self.default
            else:
                behaviour = error(404, f"no route for {handler.command} {handler.path}")
        behaviour.respond(handler)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve a local stand-in for the Messages service on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--reply", default=DEFAULT_REPLY, help="the text of every reply's first content block")
    args = parser.parse_args(argv)
    # SIGTERM stops the service as cleanly as Ctrl-C does; a background run,
    # whose SIGINT the shell may have set to be ignored, is stopped this way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with MessagesService(port=args.port, default=reply(args.reply)) as service:
        print(service.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
