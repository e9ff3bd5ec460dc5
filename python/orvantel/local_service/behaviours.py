"""What the service does with one request: the scripted behaviours, and the
bodies of the replies they send.

Each behaviour answers a request sent on its own (`respond`) and says what it
would have answered to the same request inside a message batch
(`batch_result`), so that one script serves both kinds of request.
"""

from __future__ import annotations

import http.server
import json
import socket
import time
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple, TypeAlias

from orvantel.request import MODEL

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

Headers: TypeAlias = Mapping[str, str] | Iterable[tuple[str, str]]


class Request(NamedTuple):
    method: str
    path: str
    headers: dict[str, str]  # header name in lower case -> value (the last one, if repeated)
    header_lines: list[tuple[str, str]]  # every (name, value) pair as received, repeats included
    body: Any  # the parsed JSON body, or the raw bytes when they are not JSON
    at: float  # time.monotonic() when the request had been read
    peer: tuple[str, int]  # the client's address and port: one per connection
    status: int | None = None  # the status answered, once answered; None if never


def message_body(
    text: str, model: str = MODEL, usage: Mapping[str, int] | None = None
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


def errored(status: int, message: str | None = None) -> dict[str, Any]:
    """The result of a batch request that failed with `status`."""
    return {"type": "errored", "error": error_body(status, message)}


def header_pairs(headers: Headers) -> list[tuple[str, str]]:
    """(name, value) pairs from a dict or from an iterable of pairs."""
    return list(headers.items() if isinstance(headers, Mapping) else headers)


def pause(handler: http.server.BaseHTTPRequestHandler, seconds: float) -> bool:
    """Waits `seconds`, or less when the service stops meanwhile; whether it stopped."""
    # The service's server sets `stopping` when it stops: a reply that waits
    # gives up at once instead of keeping its thread for the rest of its delay.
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

    def input_tokens(self, body: Any) -> int | None:
        """The input tokens that the reply to a request with this body
        reports, which the token-counting endpoint answers with; None when
        the reply is no message."""
        return None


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
        # The service's handler charges an admitted message what this reply
        # reports (see `limits`); another handler has no such hook.
        settle = getattr(handler, "settle", None)
        if settle is not None:
            settle(self)
        handler.send_response(self.status)
        if self.content_type is not None:
            handler.send_header("Content-Type", self.content_type)
        handler.send_header("Content-Length", str(len(self.body)))
        for name, value in self.headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(self.body)

    def _usage(self, kind: str) -> int | None:
        if self.status != 200:
            return None
        try:
            tokens = json.loads(self.body)["usage"][kind]
        except (ValueError, KeyError, TypeError):
            return None
        return tokens if isinstance(tokens, int) else None

    def input_tokens(self, body: Any) -> int | None:
        return self._usage("input_tokens")

    def output_tokens(self) -> int:
        """The output tokens this reply reports; 0 for an error or a body
        without them, which cost no output."""
        return self._usage("output_tokens") or 0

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
