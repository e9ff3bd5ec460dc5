"""Describing many files: cache lookups, then chunks of requests on worker threads.

No terminal here. The caller passes plain arguments, an `Output` that receives
each batch of summaries and an `Events` sink that hears what happens; both are
called on the calling thread only. Worker threads run the module's
`summarize_files` over one chunk at a time and hand results back through a
queue; the calling thread commits each chunk to the cache, then writes it out,
as soon as it arrives, so an interruption loses at most the chunks in flight.
"""

from __future__ import annotations

import contextlib
import math
import queue
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Protocol, Union

from orvantel import cost, summarizer
from orvantel.cache import SummaryCache
from orvantel.client import Usage, shared_client
from orvantel.output import Output
from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary, is_fallback

CHUNK = 16
JOBS = 1
# The module pauses this long between two files of one call; a worker pauses
# as long between two of its chunks, so the pacing holds across chunks too.
PAUSE = 0.2
# How often the calling thread wakes while it waits; a Ctrl-C is seen at the
# latest then (on Windows a blocking wait is not interrupted at all).
POLL = 0.1


class Events(Protocol):
    def cache_hits(self, count: int) -> None:
        """Once, before any request: this many files came from the cache."""

    def file_started(self, file: ScannedFile) -> None:
        """A request for `file` is about to be made."""

    def file_finished(self) -> None:
        """One more request has been answered (its chunk is not committed yet)."""

    def chunk_done(
        self, summaries: Sequence[FileSummary], fallbacks: Sequence[ScannedFile]
    ) -> None:
        """A chunk was committed and written; `fallbacks` got no real answer."""

    def chunk_lost(self, files: Sequence[ScannedFile], error: Exception) -> None:
        """The module's call raised for this chunk: none of its files has a summary."""


@dataclass
class Plan:
    """The files of a run, split into what the cache already holds and what is to be asked."""

    files: list[ScannedFile]
    cached: Sequence[FileSummary]  # in scan order
    todo: list[ScannedFile]  # in scan order


def plan(files: Sequence[ScannedFile], cache: SummaryCache | None) -> Plan:
    if cache is None:
        return Plan(list(files), [], list(files))
    cached = cache.lookup(files)
    # Paths are unique within one walk.
    hits = {file.path for file, _ in cached.hits}
    return Plan(list(files), cached, [file for file in files if file.path not in hits])


@dataclass
class Tally:
    """What a run has done so far; readable after an interruption too."""

    total: int
    cached: int = 0
    described: int = 0  # answered by a request and committed, fallbacks not counted
    requests: int = 0  # calls of summarize_file begun, each one request
    request_usd: float = 0.0  # the upper-bound cost of those requests
    fallbacks: list[str] = field(default_factory=list)
    lost: list[str] = field(default_factory=list)
    usage: Usage = field(
        default_factory=Usage
    )  # the tokens of every reply, as the service counted them


class ClientError(Exception):
    """The run's one client could not be made; the cause is the client package's error."""


class _Stopped(BaseException):
    """Raised from the progress callback to end a worker's chunk when the run stops."""


# Messages from the workers to the calling thread.


@dataclass(frozen=True)
class _Started:
    file: ScannedFile


@dataclass(frozen=True)
class _Finished:
    pass


@dataclass(frozen=True)
class _Done:
    chunk: list[ScannedFile]
    summaries: list[FileSummary]


@dataclass(frozen=True)
class _Lost:
    chunk: list[ScannedFile]
    error: Exception


@dataclass(frozen=True)
class _Exit:
    pass


_Message = Union[_Started, _Finished, _Done, _Lost, _Exit]
_FINISHED = _Finished()


def chunks(files: Sequence[ScannedFile], size: int, jobs: int) -> list[list[ScannedFile]]:
    """Slices of at most `size` files; smaller when that keeps all `jobs` workers busy."""
    size = max(1, min(size, math.ceil(len(files) / jobs)))
    return [list(files[i : i + size]) for i in range(0, len(files), size)]


class Run:
    def __init__(
        self,
        work: Plan,
        *,
        output: Output,
        events: Events,
        api_key: str,
        cache: SummaryCache | None = None,
        chunk: int = CHUNK,
        jobs: int = JOBS,
        max_retries: int | None = None,
        base_url: str | None = None,
        pause: float | None = None,
    ) -> None:
        if chunk < 1 or jobs < 1:
            raise ValueError("chunk and jobs must be at least 1")
        self.plan = work
        self.tally = Tally(total=len(work.files))
        self._output = output
        self._events = events
        self._api_key = api_key
        self._cache = cache
        self._max_retries = max_retries
        self._base_url = base_url
        self._pause = PAUSE if pause is None else pause
        parts = chunks(work.todo, chunk, jobs)
        self._workers = min(jobs, len(parts))
        self._chunks: queue.SimpleQueue[list[ScannedFile]] = queue.SimpleQueue()
        for part in parts:
            self._chunks.put(part)
        self._messages: queue.SimpleQueue[_Message] = queue.SimpleQueue()
        self._stop = threading.Event()

    def __call__(self) -> Tally:
        """Runs to the end, or until the calling thread is interrupted: then the
        workers stop at their next file, and what was committed stays."""
        tally = self.tally
        tally.cached = len(self.plan.cached)
        self._output.write(self.plan.cached)
        self._events.cache_hits(tally.cached)
        if not self.plan.todo:
            return tally
        try:
            with contextlib.ExitStack() as stack:
                try:
                    stack.enter_context(
                        shared_client(
                            self._api_key,
                            max_retries=self._max_retries,
                            base_url=self._base_url,
                            usage=tally.usage,
                        )
                    )
                except Exception as error:
                    raise ClientError(f"{type(error).__name__}: {error}") from error
                workers = [
                    threading.Thread(target=self._work, name=f"orvantel-worker-{n}", daemon=True)
                    for n in range(self._workers)
                ]
                for worker in workers:
                    worker.start()
                running = len(workers)
                while running:
                    try:
                        message = self._messages.get(timeout=POLL)
                    except queue.Empty:
                        continue
                    if isinstance(message, _Exit):
                        running -= 1
                    else:
                        self._handle(message)
                # Every worker has posted its last message and is returning;
                # waiting the moment it takes lets none still be running when
                # the interpreter shuts down, where a daemon thread caught
                # half-way is frozen and its frames never freed.
                for worker in workers:
                    worker.join()
        finally:
            # On an interruption or an error the workers are daemons and
            # are not waited for: one stuck in a request must not hold up
            # the end of the run.
            self._stop.set()
        return tally

    # --- the calling thread ---------------------------------------------------------

    def _handle(self, message: _Message) -> None:
        tally, events = self.tally, self._events
        if isinstance(message, _Started):
            tally.requests += 1
            tally.request_usd += cost.file_usd(message.file)
            events.file_started(message.file)
        elif isinstance(message, _Finished):
            events.file_finished()
        elif isinstance(message, _Done):
            described: list[tuple[ScannedFile, FileSummary]] = []
            fallbacks: list[ScannedFile] = []
            for file, summary in zip(message.chunk, message.summaries):
                if is_fallback(file, summary):
                    fallbacks.append(file)
                else:
                    described.append((file, summary))
            if self._cache is not None:
                # put_many leaves fallbacks out itself; handing it only the
                # described keeps the count and the cache in step whatever
                # the cache does.
                self._cache.put_many(described)
            self._output.write(message.summaries)
            tally.described += len(described)
            tally.fallbacks.extend(f.path for f in fallbacks)
            events.chunk_done(message.summaries, fallbacks)
        elif isinstance(message, _Lost):
            tally.lost.extend(f.path for f in message.chunk)
            events.chunk_lost(message.chunk, message.error)

    # --- worker threads ---------------------------------------------------------------

    def _work(self) -> None:
        post = self._messages.put
        first = True
        try:
            while not self._stop.is_set():
                try:
                    chunk = self._chunks.get_nowait()
                except queue.Empty:
                    return
                if not first and self._stop.wait(self._pause):
                    return
                first = False

                def on_progress(
                    position: int, total: int, path: str, chunk: list[ScannedFile] = chunk
                ) -> None:
                    if self._stop.is_set():
                        raise _Stopped
                    if position > 1:
                        post(_FINISHED)
                    post(_Started(chunk[position - 1]))

                try:
                    summaries = summarizer.summarize_files(chunk, self._api_key, on_progress)
                except _Stopped:
                    return
                except Exception as error:
                    post(_Lost(chunk, error))
                    continue
                post(_FINISHED)
                post(_Done(chunk, summaries))
        finally:
            post(_Exit())
