"""The HTTP server that plays the Messages service on 127.0.0.1: it records
every request, hands each to the behaviour scripted for it and the batches
endpoints to its batch store, counts tokens as its default behaviour reports
them, and answers any other method or path with a 404 error body."""

from __future__ import annotations

import functools
import http.server
import json
import os
import pathlib
import socket
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any

from .batches import BATCH_MAX_BYTES, BATCH_MAX_REQUESTS, Batch, BatchStore
from .behaviours import Behaviour, Raw, Request, error, reply
from .limits import Account, Charge, Clock, HeaderList, Overload, refusal

DEFAULT_REPLY = (
    "```json\n"
    '{"summary": "A source file, described by the local Messages service.", '
    '"exports": [], "dependencies": [], "tags": ["local"]}\n'
    "```"
)

# Seconds that stop() waits, all told, for the threads serving connections.
HANDLER_GRACE = 5.0


class Server(http.server.ThreadingHTTPServer):
    # Connections waiting to be accepted. socketserver's 5 made the rest of
    # a run's simultaneous connections wait a second or more for the
    # kernel's retry of their handshake; the system's limit fits every worker.
    request_queue_size = socket.SOMAXCONN
    # Set when the service stops: a reply that waits gives up at once
    # instead of keeping its thread for the rest of its delay (see `pause`).
    stopping: threading.Event


class Handler(http.server.BaseHTTPRequestHandler):
    """What the service's handler keeps of the request it is answering: the
    rate-limit headers that its reply carries, the charge of an admitted
    message to settle once the reply is made, and the status sent."""

    limit_headers: HeaderList | tuple[()] = ()
    charge: Charge | None = None
    status: int | None = None
    account: Account | None = None
    # Puts the status into the request's record; called before the reply is
    # sent, so that a client that has its answer finds it recorded.
    note_status: Callable[[int], None] | None = None

    def send_response(self, code: int, message: str | None = None) -> None:
        self.status = code
        if self.note_status is not None:
            self.note_status(code)
        super().send_response(code, message)
        for name, value in self.limit_headers:
            self.send_header(name, value)

    def settle(self, reply: Raw) -> None:
        """Called by a reply about to be sent: charges the output tokens that
        it reports instead of the estimate, and its headers say so."""
        if self.charge is not None and self.account is not None:
            self.limit_headers = self.account.settle(self.charge, reply.output_tokens())
            self.charge = None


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
    the default behaviour answers such a batch.

    With any of `requests_per_minute`, `input_tokens_per_minute`,
    `output_tokens_per_minute` or `overload` (see `limits`), it plays an
    account with those limits: every `POST /v1/messages` is admitted or
    refused (429, or 529 while overloaded) before the script is read, and
    every reply to one carries the `anthropic-ratelimit-*` headers. Its
    buckets hold `burst` seconds of each limit (a minute's by default);
    `clock` is the limits' clock, for a test to move by hand."""

    def __init__(
        self,
        port: int = 0,
        default: Behaviour | None = None,
        *,
        batch_delay: float = 0.0,
        result_delay: float = 0.0,
        batch_dir: str | os.PathLike[str] | None = None,
        record: bool = True,
        requests_per_minute: int | None = None,
        input_tokens_per_minute: int | None = None,
        output_tokens_per_minute: int | None = None,
        overload: Overload | tuple[float, float] | None = None,
        burst: float = 60.0,
        clock: Clock = time.monotonic,
    ) -> None:
        self.default = default if default is not None else reply(DEFAULT_REPLY)
        # Every request, for tests to read; a long run keeps none (`record`).
        self.record = record
        self.requests: list[Request] = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.batch_delay = batch_delay
        self.result_delay = result_delay
        self.batch_dir = pathlib.Path(batch_dir) if batch_dir is not None else None
        self.batch_max_requests = BATCH_MAX_REQUESTS
        self.batch_max_bytes = BATCH_MAX_BYTES
        self._batches = BatchStore(self)
        limited = (requests_per_minute, input_tokens_per_minute, output_tokens_per_minute)
        self.account = (
            Account(
                requests_per_minute=requests_per_minute,
                input_tokens_per_minute=input_tokens_per_minute,
                output_tokens_per_minute=output_tokens_per_minute,
                overload=Overload(*overload) if overload is not None else None,
                burst=burst,
                clock=clock,
            )
            if overload is not None or any(limit is not None for limit in limited)
            else None
        )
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

        class ServiceHandler(Handler):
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

        ServiceHandler.account = self.account
        self._server = Server(("127.0.0.1", self._port), ServiceHandler)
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

    @property
    def batches(self) -> dict[str, Batch]:
        """The message batches by id: those created here and those read back
        from `batch_dir`."""
        return self._batches.batches

    # scripting

    def script(self, *behaviours: Behaviour) -> None:
        """Queues behaviours, one per coming request, in order."""
        with self._lock:
            self._script.extend(behaviours)

    def take_scripted(self, count: int) -> list[Behaviour]:
        """The next `count` scripted behaviours, or all there are, taken off the script."""
        with self._lock:
            taken = self._script[:count]
            del self._script[:count]
        return taken

    # one request

    def _count_tokens(self, handler: http.server.BaseHTTPRequestHandler, request: Request) -> None:
        """The token-counting endpoint: the input tokens that the default
        behaviour's reply to the same request reports. The script is left
        for the messages themselves."""
        tokens = self.default.input_tokens(request.body)
        if tokens is None:
            error(400, "the request holds no messages this service can count").respond(
                handler, request
            )
            return
        Raw(200, json.dumps({"input_tokens": tokens}).encode()).respond(handler, request)

    def _admit(self, account: Account, handler: Handler, request: Request) -> Raw | None:
        """Charges a message to the account; the reply to send instead when
        it refuses it. The input is counted as the default reply reports it."""
        body = request.body
        asked = body.get("max_tokens") if isinstance(body, dict) else None
        # A request without a usable max_tokens, which the real service would
        # refuse, is estimated to write nothing.
        estimate = max(0, asked) if isinstance(asked, int) else 0
        verdict = account.admit(self.default.input_tokens(body) or 0, estimate)
        if verdict.status == 429:
            assert verdict.refused_by is not None
            return error(429, refusal(verdict.refused_by), retry=True, headers=verdict.headers)
        if verdict.status == 529:
            return error(529, "Overloaded", retry=True, headers=verdict.headers)
        handler.limit_headers = verdict.headers
        handler.charge = verdict.charge
        return None

    def _handle(self, handler: Handler) -> None:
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
        # One handler answers every request of its connection in turn.
        handler.limit_headers, handler.charge, handler.status = (), None, None
        message = handler.command == "POST" and handler.path == "/v1/messages"
        # Limits are applied before the script is read: a refused request
        # leaves the next scripted behaviour for the next one admitted.
        refused = (
            self._admit(self.account, handler, record)
            if message and self.account is not None
            else None
        )
        answer: Callable[[http.server.BaseHTTPRequestHandler, Request], None]
        with self._lock:
            index = len(self.requests)
            if self.record:
                self.requests.append(record)
            route = handler.path.split("?", 1)[0]
            if refused is not None:
                answer = refused.respond
            elif message:
                answer = (self._script.pop(0) if self._script else self.default).respond
            elif handler.command == "POST" and route == "/v1/messages/count_tokens":
                answer = self._count_tokens
            elif route.startswith("/v1/messages/batches"):
                answer = functools.partial(self._batches.respond, length=len(raw))
            else:
                answer = error(404, f"no route for {handler.command} {handler.path}").respond
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)

        def note_status(status: int) -> None:
            # A request dropped unanswered keeps none; a test may have
            # emptied the list meanwhile.
            with self._lock:
                if self.record and index < len(self.requests) and self.requests[index] is record:
                    self.requests[index] = record._replace(status=status)

        handler.note_status = note_status
        try:
            answer(handler, record)
        finally:
            handler.note_status = None
            with self._lock:
                self.in_flight -= 1
