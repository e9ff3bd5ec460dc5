"""Describing many files one request each: chunks of requests on worker threads.

What differs from a batch run (the contract both share is `orvantel.contract`):
worker threads run the module's `summarize_files` over one chunk at a time and
hand results back through a queue; the calling thread commits each chunk to
the cache, then writes it out, as soon as it arrives, so an interruption loses
at most the chunks in flight. The output and the events are called on the
calling thread only.

Every request goes through the run's `Limiter`, which decides how many are in
flight at once: with `jobs` None (`--jobs auto`) there are `max_jobs` workers
and the limiter's window finds how many of them may wait on the service;
with a number there are that many workers, and the window never goes above it.
"""

from __future__ import annotations

import contextlib
import math
import queue
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Protocol

from orvantel import cost, summarizer
from orvantel.cache import SummaryCache, cache_key, cache_keys
from orvantel.client import Replies, shared_client
from orvantel.contract import Delivery, Events, Group, KeyRefused, Plan, Tally, client_or_error
from orvantel.limiter import MAX_JOBS, MAX_WAIT, Limiter, Stopped
from orvantel.output import Output
from orvantel.planned import fresh
from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary, fallback

CHUNK = 16
# The module pauses this long between two files of one call; a worker pauses
# as long between two of its chunks, so the pacing holds across chunks too.
PAUSE = 0.2
# How often the calling thread wakes while it waits; a Ctrl-C is seen at the
# latest then (on Windows a blocking wait is not interrupted at all).
POLL = 0.1
# Chunks a worker may have taken, on average, that the calling thread has not
# handled yet: the one in flight and one waiting to be committed.
BACKLOG = 2


class RunEvents(Events, Protocol):
    def file_started(self, file: ScannedFile) -> None:
        """A request for `file` is about to be made."""

    def file_finished(self) -> None:
        """One more request has been answered (its chunk is not committed yet)."""

    def chunk_lost(self, files: Sequence[ScannedFile], error: Exception) -> None:
        """The module's call raised for this chunk: none of its files has a summary."""

    def limit_wait(self, seconds: float | None) -> None:
        """The run has been waiting on the account's limits for `seconds`;
        None: it no longer is. Told when a wait begins and each second after."""


@dataclass
class RunTally(Tally):
    """What a run of requests has done so far."""

    requests: int = 0  # calls of summarize_file begun, each one request
    request_usd: float = 0.0  # the upper-bound cost of those requests
    lost: list[str] = field(default_factory=list)  # paths of the files of failed chunks
    limited: int = 0  # answers of 429 or 529, each waited out or given up on
    waited: float = 0.0  # seconds during which requests waited on the limits


# Messages from the workers to the calling thread.


@dataclass(frozen=True)
class _Started:
    file: ScannedFile


@dataclass(frozen=True)
class _Finished:
    pass


@dataclass(frozen=True)
class _Done:
    chunk: list[ScannedFile]  # as sent
    summaries: list[FileSummary]
    unsent: list[ScannedFile]  # planned, but unreadable or holding secrets when read to send


@dataclass(frozen=True)
class _Lost:
    chunk: list[ScannedFile]
    error: Exception


@dataclass(frozen=True)
class _Exit:
    pass


_Message = _Started | _Finished | _Done | _Lost | _Exit
_FINISHED = _Finished()


def chunks(files: Sequence[ScannedFile], size: int, jobs: int) -> list[list[ScannedFile]]:
    """Slices of at most `size` files; smaller when that keeps all `jobs` workers busy."""
    size = max(1, min(size, math.ceil(len(files) / jobs)))
    return [list(files[i : i + size]) for i in range(0, len(files), size)]


class Run:
    """One run of requests over the files a plan has to ask for, `jobs`
    chunks at a time."""

    def __init__(
        self,
        plan: Plan,
        *,
        output: Output,
        events: RunEvents,
        api_key: str,
        cache: SummaryCache | None = None,
        chunk: int = CHUNK,
        jobs: int | None = 1,
        max_jobs: int = MAX_JOBS,
        max_wait: float = MAX_WAIT,
        max_retries: int | None = None,
        base_url: str | None = None,
        pause: float | None = None,
        timeout: float | None = None,
    ) -> None:
        if chunk < 1 or (jobs is not None and jobs < 1) or max_jobs < 1:
            raise ValueError("chunk, jobs and max_jobs must be at least 1")
        self.plan = plan
        self.tally = RunTally(total=len(plan.files))
        self._delivery = Delivery(output, events, self.tally, cache)
        self._events = events
        self._api_key = api_key
        self._max_retries = max_retries
        self._base_url = base_url
        self._timeout = timeout
        self._pause = PAUSE if pause is None else pause
        workers = max_jobs if jobs is None else jobs
        parts = chunks(plan.todo, chunk, workers)
        self._workers = min(workers, len(parts))
        self._chunks: queue.SimpleQueue[list[ScannedFile]] = queue.SimpleQueue()
        for part in parts:
            self._chunks.put(part)
        self._messages: queue.SimpleQueue[_Message] = queue.SimpleQueue()
        # A worker takes a chunk only while fewer than this many are taken and
        # not yet handled here: when commits fall behind the replies, the
        # workers wait rather than pile up chunks, texts and all.
        self._unhandled = threading.Semaphore(BACKLOG * self._workers)
        self._stop = threading.Event()
        self.limiter = Limiter(
            jobs=workers, adaptive=jobs is None, max_wait=max_wait, stop=self._stop
        )
        self._waiting: float | None = None  # as last told to the events
        # The first refusal of the key: every other request would be refused too.
        self._refusal: Exception | None = None
        # Each reply is kept in the cache as it arrives, so that an
        # interruption before its chunk is committed loses nothing paid for.
        self._replies = Replies(cache.keep_reply if cache is not None else None, self._refused)

    def __call__(self) -> RunTally:
        """Runs to the end, or until the calling thread is interrupted: then the
        workers stop at their next file, and what was committed stays."""
        self._delivery.cached(self.plan.cached)
        if not self.plan.todo:
            return self.tally
        try:
            with contextlib.ExitStack() as stack:
                client_or_error(
                    lambda: stack.enter_context(
                        shared_client(
                            self._api_key,
                            max_retries=self._max_retries,
                            base_url=self._base_url,
                            usage=self.tally.usage,
                            timeout=self._timeout,
                            replies=self._replies,
                            limiter=self.limiter,
                        )
                    )
                )
                self._serve()
            if self._refusal is not None:
                raise KeyRefused(self._refusal, self.tally)
        finally:
            # On an interruption or an error the workers are daemons and
            # are not waited for: one stuck in a request must not hold up
            # the end of the run.
            self._stop.set()
            stats = self.limiter.snapshot()
            self.tally.limited, self.tally.waited = stats.limited, stats.waited
        return self.tally

    # --- the calling thread ---------------------------------------------------------

    def _serve(self) -> None:
        """Starts the workers and handles their messages until each has left."""
        workers = [
            threading.Thread(target=self._work, name=f"orvantel-worker-{n}", daemon=True)
            for n in range(self._workers)
        ]
        for worker in workers:
            worker.start()
        running = len(workers)
        while running:
            self._tell_waiting()
            try:
                message = self._messages.get(timeout=POLL if self._refusal is None else 0)
            except queue.Empty:
                if self._refusal is not None:
                    # What arrived is handled; a worker still waiting on a
                    # request is not waited for.
                    return
                continue
            if isinstance(message, _Exit):
                running -= 1
            else:
                self._handle(message)
        # Every worker has posted its last message and is returning; waiting
        # the moment it takes lets none still be running when the interpreter
        # shuts down, where a daemon thread caught half-way is frozen and its
        # frames never freed.
        for worker in workers:
            worker.join()

    def _tell_waiting(self) -> None:
        """Tells the events of a wait on the limits as it begins, each second
        of it, and as it ends."""
        waiting, told = self.limiter.waiting(), self._waiting
        if waiting is None and told is not None:
            self._events.limit_wait(None)
        elif waiting is not None and (told is None or int(waiting) != int(told)):
            self._events.limit_wait(waiting)
        self._waiting = waiting

    def _handle(self, message: _Message) -> None:
        tally, events = self.tally, self._events
        if isinstance(message, _Started):
            tally.requests += 1
            tally.request_usd += cost.file_usd(message.file)
            events.file_started(message.file)
        elif isinstance(message, _Finished):
            events.file_finished()
        elif isinstance(message, _Done):
            group = Group()
            # One summary a file: the module's own contract.
            for key, file, summary in zip(
                cache_keys(message.chunk), message.chunk, message.summaries, strict=True
            ):
                group.add(key, file, summary)
            for file in message.unsent:
                group.add_fallback(file, fallback(file))
            self._delivery.deliver(group)
            self._unhandled.release()
        elif isinstance(message, _Lost):
            tally.lost.extend(f.path for f in message.chunk)
            events.chunk_lost(message.chunk, message.error)
            self._unhandled.release()

    # --- worker threads ---------------------------------------------------------------

    def _refused(self, error: Exception) -> None:
        """The service refused the key: the workers stop at their next file."""
        if self._refusal is None:
            self._refusal = error
        self._stop.set()

    def _next_chunk(self) -> list[ScannedFile] | None:
        """The next chunk to send, once the calling thread has room for it;
        None when none is left or the run stops."""
        while not self._stop.is_set():
            if not self._unhandled.acquire(timeout=POLL):
                continue  # the calling thread is behind; look at the stop again
            try:
                return self._chunks.get_nowait()
            except queue.Empty:
                self._unhandled.release()
                return None
        return None

    def _work(self) -> None:
        post = self._messages.put
        first = True
        try:
            while (chunk := self._next_chunk()) is not None:
                if not first and self._stop.wait(self._pause):
                    return
                first = False
                # Read again now: the texts of a chunk are held while it is
                # sent, and a file changed since the plan goes as it is now.
                sent: list[ScannedFile] = []
                unsent: list[ScannedFile] = []
                for planned in chunk:
                    now = fresh(planned)
                    if isinstance(now, str):
                        unsent.append(planned)
                    else:
                        sent.append(now)
                chunk = sent

                def on_progress(
                    position: int, total: int, path: str, chunk: list[ScannedFile] = chunk
                ) -> None:
                    if self._stop.is_set():
                        raise Stopped
                    if position > 1:
                        post(_FINISHED)
                    file = chunk[position - 1]
                    self._replies.expect(cache_key(file))
                    post(_Started(file))

                try:
                    summaries = (
                        summarizer.summarize_files(chunk, self._api_key, on_progress)
                        if chunk
                        else []
                    )
                except Stopped:
                    return
                except Exception as error:
                    post(_Lost(chunk + unsent, error))
                    continue
                if chunk:
                    post(_FINISHED)
                post(_Done(chunk, summaries, unsent))
        finally:
            post(_Exit())
