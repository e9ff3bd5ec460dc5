"""Message batches (`client.messages.batches`: create, retrieve, cancel,
results): the batches one service holds, and its answers on their endpoints.
A request of a batch gets what the behaviour scripted for it would have
answered on its own (`Behaviour.batch_result`).
"""

from __future__ import annotations

import datetime
import http.server
import json
import os
import pathlib
import re
import secrets
import threading
import time
from collections.abc import Iterator
from typing import Any, Protocol

from .behaviours import Behaviour, Raw, Request, error, pause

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


class BatchHost(Protocol):
    """What a store reads of the service it answers for, as each request
    comes: the settings as they stand then (a test may change them while the
    service runs), and the scripted behaviours that a new batch takes."""

    default: Behaviour
    batch_delay: float
    result_delay: float
    batch_dir: pathlib.Path | None
    batch_max_requests: int
    batch_max_bytes: int

    @property
    def url(self) -> str: ...

    def take_scripted(self, count: int) -> list[Behaviour]:
        """The next `count` scripted behaviours, or all there are, taken off the script."""
        ...


def send_json(handler: http.server.BaseHTTPRequestHandler, request: Request, value: Any) -> None:
    Raw(200, json.dumps(value).encode()).respond(handler, request)


class BatchStore:
    """The message batches of one service, and its answers on the batches
    endpoints. The settings (delays, limits, the folder that keeps batches
    for the next instance of the service) are the host's; the store holds
    only the batches."""

    def __init__(self, host: BatchHost) -> None:
        self.host = host
        self.batches: dict[str, Batch] = {}
        self._lock = threading.Lock()

    def respond(
        self, handler: http.server.BaseHTTPRequestHandler, request: Request, length: int
    ) -> None:
        """Answers one request to a path under /v1/messages/batches, whose
        body was `length` bytes long."""
        parts = request.path.split("?", 1)[0].rstrip("/").split("/")[4:]  # after .../batches
        method = request.method
        if method == "POST" and not parts:
            return self._create(handler, request, length)
        if len(parts) in (1, 2):
            batch = self._find(parts[0])
            if batch is None:
                return error(404, f"no message batch {parts[0]}").respond(handler, request)
            now = time.time()
            if method == "GET" and len(parts) == 1:
                return send_json(handler, request, batch.body(now, self.host.url))
            if method == "POST" and parts[1:] == ["cancel"]:
                with self._lock:
                    batch.cancel(now)
                self._save(batch, requests=False)
                return send_json(handler, request, batch.body(now, self.host.url))
            if method == "GET" and parts[1:] == ["results"]:
                if not batch.ended(now):
                    return error(400, f"message batch {batch.id} has not ended").respond(
                        handler, request
                    )
                return self._send_results(handler, batch, now)
        error(404, f"no route for {method} {request.path}").respond(handler, request)

    def _create(
        self, handler: http.server.BaseHTTPRequestHandler, request: Request, length: int
    ) -> None:
        host = self.host
        if length > host.batch_max_bytes:
            return error(
                413, f"a batch holds at most {host.batch_max_bytes} bytes, got {length}"
            ).respond(handler, request)
        pairs = read_batch_requests(request.body, host.batch_max_requests)
        if isinstance(pairs, str):
            return error(400, pairs).respond(handler, request)
        scripted = host.take_scripted(len(pairs))
        behaviours: list[Behaviour | None] = [*scripted, *[None] * (len(pairs) - len(scripted))]
        default = host.default
        kinds = [
            (behaviour or default).batch_kind(params)
            for behaviour, (_, params) in zip(behaviours, pairs, strict=True)
        ]
        batch = Batch(
            "msgbatch_" + secrets.token_hex(12),
            pairs,
            behaviours,
            kinds,
            time.time(),
            host.batch_delay,
        )
        self._save(batch, requests=True)
        with self._lock:
            self.batches[batch.id] = batch
        # As the real service answers a new batch: nothing processed yet.
        body = batch.body(batch.created, host.url)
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
        send_json(handler, request, body)

    def _find(self, batch_id: str) -> Batch | None:
        with self._lock:
            batch = self.batches.get(batch_id)
        folder = self.host.batch_dir
        if batch is not None or folder is None or not BATCH_ID.match(batch_id):
            return batch
        try:
            state = json.loads((folder / f"{batch_id}.json").read_text(encoding="utf-8"))
            with open(folder / f"{batch_id}.jsonl", encoding="utf-8") as lines:
                pairs = [(item[0], item[1]) for item in map(json.loads, lines)]
        except (OSError, ValueError, TypeError, IndexError):
            return None
        default = self.host.default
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

    def _save(self, batch: Batch, *, requests: bool) -> None:
        folder = self.host.batch_dir
        if folder is None:
            return
        folder.mkdir(parents=True, exist_ok=True)
        if requests:
            with open(folder / f"{batch.id}.jsonl", "w", encoding="utf-8") as lines:
                lines.writelines(
                    json.dumps([custom_id, params]) + "\n" for custom_id, params in batch.requests
                )
        # The state last, and whole: a batch without it is not found.
        temporary = folder / f"{batch.id}.json.tmp"
        temporary.write_text(
            json.dumps(
                {"created": batch.created, "delay": batch.delay, "canceled": batch.canceled}
            ),
            encoding="utf-8",
        )
        os.replace(temporary, folder / f"{batch.id}.json")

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
            for line in batch.results(self.host.default, now):
                if self.host.result_delay and pause(handler, self.host.result_delay):
                    return
                pending.append(line)
                size += len(line)
                if size >= RESULT_BLOCK or self.host.result_delay:
                    write(b"%x\r\n%s\r\n" % (size, b"".join(pending)))
                    handler.wfile.flush()
                    pending, size = [], 0
            if pending:
                write(b"%x\r\n%s\r\n" % (size, b"".join(pending)))
            write(b"0\r\n\r\n")
        except OSError:
            # The client went away in the middle (an interrupted collection).
            handler.close_connection = True
