"""Describing files through the provider's message-batches service, in two phases.

Submit. For each file the module's own `summarize_file` runs against a
stand-in for the client package (bound through `client.standing_in`) whose
`messages.create` keeps the request's keywords and raises instead of sending;
the module turns that into a fallback, which is dropped. The keywords become
one batch request whose `custom_id` is the file's cache key (64 hexadecimal
digits). Requests go out in as many batches as the service's limits need, and
each batch is recorded in the cache, with the keys of its requests, as soon
as the service has accepted it: a rerun polls the recorded batches and asks
for none of their files again.

Collect. An ended batch's results stream in as JSON Lines, in no particular
order. Each goes back through `summarize_file`, against a stand-in whose
`messages.create` returns the result's message, or raises for an errored,
expired or canceled one, so the summary, or the fallback, is the module's
own. Summaries are committed to the cache and written out a group at a time
as they arrive; fallbacks are written but not cached, and the next run asks
for them again. A result whose file is not in this run (another tree shares
the cache, or the file changed since) is cached under its key all the same.

The command builds no prompt and parses no reply. What a batch run shares
with a run of requests (the plan, the tally, the events, where results go) is
`orvantel.contract`'s.
"""

from __future__ import annotations

import contextlib
import gc
import json
import signal
import tempfile
import threading
import time
from collections.abc import Iterable, Iterator, MutableMapping, Sequence
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Protocol, cast

import anthropic

from orvantel import summarizer
from orvantel.cache import SummaryCache, cache_keys
from orvantel.client import make_client, standing_in
from orvantel.contract import Delivery, Events, Group, Plan, RunError, Tally, client_or_error
from orvantel.cost import prompt_chars
from orvantel.limiter import MAX_WAIT, Limiter
from orvantel.output import Output
from orvantel.planned import PlannedFile, fresh, held_key, key_text, packed_key
from orvantel.request import MODEL
from orvantel.scanner import ScannedFile
from orvantel.storage import CachedSummaries, FileSummary
from orvantel.storage import fallback as fallback_of

if TYPE_CHECKING:
    # The client package's models load with its code, which a run that
    # sends nothing (--batch --dry-run) never runs: read where they are used.
    from anthropic.types.messages import MessageBatch, MessageBatchRequestCounts
    from anthropic.types.messages.batch_create_params import Request

# The service's limits on one batch.
MAX_REQUESTS = 100_000
MAX_BYTES = 256_000_000  # of the request body; 256 MB read in the smaller sense
# The body is {"requests":[...]}, its requests separated by commas.
BODY_OVERHEAD = len('{"requests":[]}')

PREPARE_SLICE = 4096  # files made into requests with one binding of the stand-in
# Results committed and written at a time, at most (see `_Pending`).
COMMIT_EVERY = 10_000
COMMIT_AFTER = 0.5  # seconds: a slow stream still commits this often
POLL_FIRST = 0.1  # seconds before the first look again at a running batch,
POLL_MAX = 30.0  # doubling up to this

# What `summarize_file` is given as the key while a stand-in takes the place of
# the client package: the stand-ins send nothing, so the real key stays out.
STAND_IN_KEY = "orvantel-batch-stand-in"

# A request body encoded as the client package encodes one.
_encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode

# Stands for a file not in this run when its result goes through the module.
_NO_FILE = ScannedFile(path="", extension="", content="", lastModified=0.0, size=0)


class BatchError(RunError):
    """The service refused or failed a batch call; the message says which."""


class ResultError(Exception):
    """Raised to the module for a result with no message: it makes its fallback."""


# --- the two stand-ins ----------------------------------------------------------


class _Capture:
    """Stands where the package stands while requests are made: the module's
    client, whose `messages.create` keeps the keywords and sends nothing."""

    def __init__(self) -> None:
        self.params: dict[str, Any] | None = None

    def Anthropic(self, **kwargs: Any) -> _Capture:
        return self

    @property
    def messages(self) -> _Capture:
        return self

    def create(self, **kwargs: Any) -> Any:
        self.params = kwargs
        raise ResultError("kept for a batch")


class _Replay:
    """Stands where the package stands while results are read: `messages.create`
    answers with the message of the result in hand."""

    def __init__(self) -> None:
        self.message: Message | None = None
        self.kind = ""

    def Anthropic(self, **kwargs: Any) -> _Replay:
        return self

    @property
    def messages(self) -> _Replay:
        return self

    def create(self, **kwargs: Any) -> Message:
        if self.message is None:
            raise ResultError(f"the batch request {self.kind or 'has no result'}")
        return self.message


class Message:
    """A result's message (`anthropic.types.Message` on the wire), as far as
    anyone reads it: the module its `content[0].text`, the tally its `usage`.

    The results are read as plain JSON: the client package's typed decoder
    builds a model per line, which alone costs most of what a line may."""

    __slots__ = ("content", "usage")

    def __init__(self, body: dict[str, Any]) -> None:
        self.content = [SimpleNamespace(**block) for block in body.get("content") or ()]
        self.usage = SimpleNamespace(**(body.get("usage") or {}))


def result_lines(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """The lines of a JSON Lines stream, from its chunks as they arrive.

    Split at line feeds only: a text inside a line may hold other line
    separators (U+2028, say) that a text-mode line splitter would cut at."""
    rest = b""
    for chunk in chunks:
        lines = (rest + chunk).split(b"\n") if rest else chunk.split(b"\n")
        rest = lines.pop()
        for line in lines:
            if line.strip():
                yield line
    if rest.strip():
        yield rest


# --- the plan, the tally and the events of a batch run ------------------------------


@dataclass(frozen=True)
class Counts:
    """Requests of the batches being waited for, by state (the service's `request_counts`)."""

    processing: int = 0
    succeeded: int = 0
    errored: int = 0
    expired: int = 0
    canceled: int = 0

    @property
    def total(self) -> int:
        return self.processing + self.succeeded + self.errored + self.expired + self.canceled

    def __add__(self, other: Counts) -> Counts:
        return Counts(
            self.processing + other.processing,
            self.succeeded + other.succeeded,
            self.errored + other.errored,
            self.expired + other.expired,
            self.canceled + other.canceled,
        )

    @classmethod
    def of(cls, counts: MessageBatchRequestCounts) -> Counts:
        return cls(
            counts.processing, counts.succeeded, counts.errored, counts.expired, counts.canceled
        )


class BatchEvents(Events, Protocol):
    def submitted(self, batch_id: str, requests: int) -> None:
        """A batch was accepted by the service and recorded."""

    def forgotten(self, batch_id: str, reason: str) -> None:
        """A recorded batch is dropped: its files will be asked for again."""

    def polled(self, counts: Counts) -> None:
        """The summed counts of the batches being waited for, at each look."""


@dataclass
class BatchTally(Tally):
    """What a batch run has done so far."""

    submitted: list[ScannedFile] = field(default_factory=list)  # sent in this run's batches
    batches: list[str] = field(default_factory=list)  # ids of the batches this run submitted
    answered: list[ScannedFile] = field(default_factory=list)  # this run's, a result collected
    others: int = 0  # results for files not in this run, cached under their keys
    unsendable: int = 0  # files no batch could carry, answered by the module's fallback at once
    waiting: list[str] = field(default_factory=list)  # batches still running at the end
    unrecorded: list[str] = field(default_factory=list)  # submitted; the cache could not record
    unreadable: int = 0  # result lines that named no request: asked for again by a later run


class FilesByKey(MutableMapping[str, ScannedFile]):
    """Cache key -> file, each key held as `planned.packed_key` holds it, a
    planned file's by the very object the file holds: the map of a whole
    plan adds no key's text for each of its files."""

    __slots__ = ("_files",)

    def __init__(self, files: Iterable[ScannedFile] = ()) -> None:
        self._files: dict[bytes | str, ScannedFile] = {}
        for file in files:
            self._files[held_key(file)] = file

    def __getitem__(self, key: str) -> ScannedFile:
        return self._files[packed_key(key)]

    def __setitem__(self, key: str, file: ScannedFile) -> None:
        self._files[packed_key(key)] = file

    def __delitem__(self, key: str) -> None:
        del self._files[packed_key(key)]

    def __iter__(self) -> Iterator[str]:
        for key in self._files:
            yield key_text(key)

    def __len__(self) -> int:
        return len(self._files)


@dataclass
class BatchPlan(Plan):
    """A walk's files split for a batch run."""

    keys: MutableMapping[str, ScannedFile]  # cache key -> file, for every file of `todo`
    fresh: list[ScannedFile]  # of those, the ones no recorded batch holds: to submit

    @property
    def to_request(self) -> list[ScannedFile]:
        return self.fresh


def plan_batches(plan: Plan, cache: SummaryCache) -> BatchPlan:
    keys = FilesByKey(plan.todo)
    pending = {packed_key(key) for key in cache.pending_keys()}
    fresh = [file for file in plan.todo if held_key(file) not in pending] if pending else plan.todo
    return BatchPlan(plan.files, plan.cached, plan.todo, keys, fresh)


# --- the run -------------------------------------------------------------------------

UNKNOWN = "the service does not know it"


class BatchRun:
    """One batch run over the files of a walk: polls the recorded batches,
    submits the files no batch holds, and collects what has ended; with
    `wait`, looks again until every batch has ended.

    The files of a recorded batch that the service turns out not to know
    wait for the next run: they were not in this run's estimate."""

    def __init__(
        self,
        plan: BatchPlan,
        *,
        output: Output,
        events: BatchEvents,
        api_key: str,
        cache: SummaryCache,
        wait: bool = False,
        max_retries: int | None = None,
        base_url: str | None = None,
        max_requests: int = MAX_REQUESTS,
        max_bytes: int = MAX_BYTES,
        poll: float = POLL_FIRST,
        timeout: float | None = None,
        max_wait: float = MAX_WAIT,
    ) -> None:
        self.plan = plan
        self.tally = BatchTally(total=len(plan.files))
        self._delivery = Delivery(output, events, self.tally, cache)
        self._submission = Submission(
            self.tally,
            events,
            self._delivery,
            cache,
            max_requests=max_requests,
            max_bytes=max_bytes,
            keys=plan.keys,
        )
        self._collection = Collection(plan, self.tally, self._delivery, cache)
        self._events = events
        self._cache = cache
        self._api_key = api_key
        self._wait = wait
        self._max_retries = max_retries
        self._base_url = base_url
        self._poll = poll
        self._timeout = timeout
        # The batch endpoints are limited apart from the messages: nothing is
        # paced, but a 429 or 529 on a create or a retrieve is waited out.
        self._limiter = Limiter(pace=False, max_wait=max_wait)

    def __call__(self) -> BatchTally:
        self._delivery.cached(self.plan.cached)
        client = client_or_error(
            lambda: make_client(
                self._api_key,
                max_retries=self._max_retries,
                base_url=self._base_url,
                timeout=self._timeout,
                limiter=self._limiter,
            )
        )
        try:
            watched = self._recorded(client)
            watched += self._submission(client, self.plan.fresh)
            self._watch(client, watched)
        finally:
            client.close()
        return self.tally

    def _recorded(self, client: anthropic.Anthropic) -> list[MessageBatch]:
        """The recorded batches as the service sees them now; those it does
        not know are forgotten."""
        found = []
        for batch_id in self._cache.pending_batches():
            batch = self._retrieve(client, batch_id)
            if batch is not None:
                found.append(batch)
        return found

    def _retrieve(self, client: anthropic.Anthropic, batch_id: str) -> MessageBatch | None:
        try:
            return client.messages.batches.retrieve(batch_id)
        except anthropic.NotFoundError:
            self._forget(batch_id, UNKNOWN)
            return None
        except anthropic.AnthropicError as error:
            raise BatchError(f"cannot look at batch {batch_id}: {error}") from error

    def _forget(self, batch_id: str, reason: str) -> None:
        self._cache.finish_batch(batch_id)
        self._events.forgotten(batch_id, reason)

    def _watch(self, client: anthropic.Anthropic, batches: list[MessageBatch]) -> None:
        pending = {batch.id: batch for batch in batches}
        # Every batch watched, as last seen: the counts cover the collected ones too.
        latest = dict(pending)
        delay = self._poll
        while pending:
            self._events.polled(
                sum((Counts.of(b.request_counts) for b in latest.values()), Counts())
            )
            for batch_id, batch in list(pending.items()):
                if batch.processing_status == "ended":
                    if not self._collection(client, batch_id):
                        self._forget(batch_id, UNKNOWN)
                    del pending[batch_id]
            if not pending or not self._wait:
                break
            time.sleep(delay)
            delay = min(delay * 2, POLL_MAX)
            for batch_id in list(pending):
                again = self._retrieve(client, batch_id)
                if again is None:
                    del pending[batch_id], latest[batch_id]
                else:
                    pending[batch_id] = latest[batch_id] = again
        self.tally.waiting = list(pending)


# --- submitting ----------------------------------------------------------------------


class Submission:
    """Sends requests for the files no batch holds, in as many batches as the
    service's limits need, each recorded in the cache as soon as the service
    has accepted it."""

    def __init__(
        self,
        tally: BatchTally,
        events: BatchEvents,
        delivery: Delivery,
        cache: SummaryCache,
        *,
        max_requests: int,
        max_bytes: int,
        keys: MutableMapping[str, ScannedFile] | None = None,
    ) -> None:
        self._keys = keys if keys is not None else FilesByKey()
        self._tally = tally
        self._events = events
        self._delivery = delivery
        self._cache = cache
        self._max_requests = max_requests
        self._max_bytes = max_bytes

    def __call__(self, client: anthropic.Anthropic, fresh: list[ScannedFile]) -> list[MessageBatch]:
        """The batches made for these files."""
        made: list[MessageBatch] = []
        requests = Body()
        # The keys of the batch's requests, held as the files hold them.
        keys: list[bytes | str] = []
        files: list[ScannedFile] = []
        size = BODY_OVERHEAD
        unsendable = Group()
        for start in range(0, len(fresh), PREPARE_SLICE):
            part = fresh[start : start + PREPARE_SLICE]
            paired = list(zip(cache_keys(part), part, strict=True))
            for key, file, request, fallback in prepare(paired):
                if request is None:
                    unsendable.add_fallback(file, fallback)
                    continue
                # A file changed since the plan is collected under its new key.
                self._keys.setdefault(key, file)
                if requests and (
                    len(requests) >= self._max_requests or size + 1 + len(request) > self._max_bytes
                ):
                    made.append(self._create(client, requests, keys, files))
                    if self._tally.unrecorded:
                        return made  # no more batches that a later run could not collect
                    requests, keys, files, size = Body(), [], [], BODY_OVERHEAD
                if size + len(request) > self._max_bytes:
                    # A request larger than a whole batch may be.
                    unsendable.add_fallback(file, fallback)
                    continue
                requests.append(request)
                keys.append(held_key(file) if isinstance(file, PlannedFile) else key)
                files.append(file)
                size += len(request) + (len(requests) > 1)
        if requests:
            made.append(self._create(client, requests, keys, files))
        requests.close()
        # What no batch can carry ends as the module's fallback, now.
        self._delivery.deliver(unsendable)
        self._tally.unsendable += len(unsendable.fallbacks)
        return made

    def _create(
        self,
        client: anthropic.Anthropic,
        requests: Body,
        keys: list[bytes | str],
        files: list[ScannedFile],
    ) -> MessageBatch:
        """One batch, recorded before anything else happens. When the cache
        cannot record it, it goes to `tally.unrecorded`: this run can still
        collect it, no later run can.

        The body goes out as the requests were encoded to count their bytes,
        streamed from the temporary file they were written to:
        `client.messages.batches.create` would hold every request and encode
        them all again, more than three times the body's size in memory."""
        from anthropic.types.messages import MessageBatch

        count = len(requests)
        with _interrupts_deferred(), contextlib.closing(requests):
            try:
                batch = client.post(
                    "/v1/messages/batches",
                    cast_to=MessageBatch,
                    content=requests,
                    options={
                        "headers": {
                            "Content-Type": "application/json",
                            # Sent whole rather than in chunks, as bytes would be.
                            "Content-Length": str(requests.size),
                        }
                    },
                )
            except anthropic.AnthropicError as error:
                raise BatchError(
                    f"the service refused a batch of {count:,} requests: {error}"
                ) from error
            except ValueError as error:  # a body that is not JSON
                raise BatchError(
                    f"the service's reply to a batch of {count:,} requests is not JSON "
                    f"({error}); nothing was recorded"
                ) from error
            if not is_batch(batch):
                raise BatchError(
                    f"the service's reply to a batch of {count:,} requests is not a batch "
                    f"({_shown(batch)}); nothing was recorded"
                )
            recorded = self._cache.record_batch(batch.id, map(key_text, keys))
        tally = self._tally
        tally.batches.append(batch.id)
        tally.submitted.extend(files)
        if recorded:
            self._events.submitted(batch.id, count)
        else:
            tally.unrecorded.append(batch.id)
        return batch


def is_batch(reply: object) -> bool:
    """Whether a reply is a message batch as far as a run reads one. The
    client package builds its model without validating it, so a 200 that
    holds anything else (a message, an error, a list) comes back too."""
    from anthropic.types.messages import MessageBatch

    return (
        isinstance(reply, MessageBatch)
        and getattr(reply, "type", None) == "message_batch"
        and isinstance(getattr(reply, "id", None), str)
        and bool(reply.id)
        and isinstance(getattr(reply, "processing_status", None), str)
    )


def _shown(reply: object) -> str:
    """A short, one-line account of a reply that is not a batch."""
    from anthropic.types.messages import MessageBatch

    text = reply.model_dump_json() if isinstance(reply, MessageBatch) else repr(reply)
    text = " ".join(text.split())
    return text if len(text) <= 120 else text[:119] + "…"


# --- collecting ----------------------------------------------------------------------


class Collection:
    """Reads the results of ended batches back through the module, and hands
    them on a group at a time as they arrive."""

    def __init__(
        self, plan: BatchPlan, tally: BatchTally, delivery: Delivery, cache: SummaryCache
    ) -> None:
        self._plan = plan
        self._tally = tally
        self._delivery = delivery
        self._cache = cache
        # Keys of this run's files with a result collected, held packed.
        self._done: set[bytes | str] = set()
        self._cached_keys: set[str] | None = None

    def __call__(self, client: anthropic.Anthropic, batch_id: str) -> bool:
        """Collects an ended batch, then finishes its record; False, and
        nothing read, when the service does not know it."""
        try:
            with (
                client.messages.batches.with_streaming_response.results(batch_id) as response,
                _frozen(),
            ):
                self.read(response.iter_bytes())
        except anthropic.NotFoundError:
            return False
        except (anthropic.AnthropicError, ValueError, KeyError, TypeError) as error:
            # Refused, cut short or garbled: what arrived whole is kept, and
            # the batch stays recorded for the next run to read again.
            raise BatchError(f"cannot read the results of batch {batch_id}: {error}") from error
        self._cache.finish_batch(batch_id)
        return True

    def read(self, chunks: Iterable[bytes]) -> None:
        """Takes in each result of a stream of JSON Lines; what has arrived
        is handed on however the stream ends, Ctrl-C too."""
        replay = _Replay()
        add_usage = self._tally.usage.add
        loads = json.loads
        pending = _Pending(self._delivery)
        try:
            with standing_in(replay):
                for line in result_lines(chunks):
                    try:
                        item = loads(line)
                        key = item["custom_id"]
                        if not isinstance(key, str):
                            raise TypeError("custom_id is not a text")
                    except (ValueError, KeyError, TypeError):
                        # Whose result it is cannot be told: the batch still
                        # ends, and its file is asked for again later.
                        self._tally.unreadable += 1
                        continue
                    try:
                        result = item["result"]
                        kind = replay.kind = result["type"]
                        replay.message = Message(result["message"]) if kind == "succeeded" else None
                    except (KeyError, TypeError, AttributeError):
                        # The module's fallback, as for a result without a message.
                        replay.kind, replay.message = "has a result that cannot be read", None
                    if replay.message is not None:
                        add_usage(replay.message.usage, **self._request_of(key))
                    self._take(key, pending.group)
                    pending.counted()
        finally:
            pending.flush()

    def _request_of(self, key: str) -> dict[str, Any]:
        """The model and the prompt's length of this run's request `key`, as
        `Usage.add` takes them; nothing for a file outside this run."""
        file = self._plan.keys.get(key)
        return {} if file is None else {"model": MODEL, "prompt_chars": prompt_chars(file)}

    def _take(self, key: str, group: Group) -> None:
        """The summary of the result in hand, made by the module, into `group`."""
        file = self._plan.keys.get(key)
        done, held = self._done, packed_key(key)
        if file is not None and held not in done:
            if isinstance(file, PlannedFile) and held_key(file) == held:
                held = held_key(file)  # the file's own: nothing more is held a result
            done.add(held)
            self._tally.answered.append(file)
            # The reply stands in for the request: the text is not read.
            shown = ScannedFile(file.path, file.extension, "", file.lastModified, file.size)
            group.add(key, file, summarizer.summarize_file(shown, STAND_IN_KEY))
        elif held not in done and key not in self._known_keys():
            if group.keep(key, _NO_FILE, summarizer.summarize_file(_NO_FILE, STAND_IN_KEY)):
                self._tally.others += 1

    def _known_keys(self) -> set[str]:
        """Keys of this run's cached files: their results were collected before."""
        if self._cached_keys is None:
            cached = self._plan.cached
            if isinstance(cached, CachedSummaries):
                files = cached.files
            else:
                by_path = {file.path: file for file in self._plan.files}
                files = [by_path[summary.path] for summary in cached]
            self._cached_keys = set(cache_keys(files))
        return self._cached_keys


class _Pending:
    """The results read since the last commit, handed on together once
    COMMIT_EVERY have been read or COMMIT_AFTER has passed: the keys are
    random, so every commit rewrites pages all over the table, and fewer
    commits write less."""

    def __init__(self, delivery: Delivery) -> None:
        self._delivery = delivery
        self._begin()

    def _begin(self) -> None:
        self.group = Group()
        self._read = 0
        self._due = time.monotonic() + COMMIT_AFTER

    def counted(self) -> None:
        """One more result read."""
        self._read += 1
        if self._read >= COMMIT_EVERY or time.monotonic() >= self._due:
            self.flush()

    def flush(self) -> None:
        group = self.group
        self._begin()
        self._delivery.deliver(group)


class Body:
    """One batch's request body as its requests are added, kept in a
    temporary file rather than in memory; iterating it reads the body from
    the start, so that a retry of the client package sends it whole again."""

    BLOCK = 1 << 20

    def __init__(self) -> None:
        self._file = tempfile.TemporaryFile()
        self._file.write(b'{"requests":[')
        self._count = 0
        self.size = BODY_OVERHEAD

    def __len__(self) -> int:
        return self._count

    def append(self, request: bytes) -> None:
        if self._count:
            self._file.write(b",")
            self.size += 1
        self._file.write(request)
        self.size += len(request)
        self._count += 1

    def __iter__(self) -> Iterator[bytes]:
        self._file.seek(0)
        left = self.size - 2
        while left > 0:
            block = self._file.read(min(self.BLOCK, left))
            if not block:
                break
            left -= len(block)
            yield block
        yield b"]}"

    def close(self) -> None:
        self._file.close()


Prepared = tuple[str, ScannedFile, bytes | None, FileSummary]


def prepare(files: Sequence[tuple[str, ScannedFile]]) -> list[Prepared]:
    """For each (key, file): the batch request the module makes for it,
    encoded as JSON in UTF-8 (`anthropic.types.messages.batch_create_params.Request`),
    beside the fallback the module returned meanwhile. A planned file is
    read again first, and its request goes under the key of what it holds
    now. A request that cannot be sent as UTF-8 (a name with undecodable
    bytes), or for a file that cannot be read or now holds a secret, is
    None; its fallback is then the file's answer, as it would be without a
    batch."""
    capture = _Capture()
    made: list[Prepared] = []
    summarize_file = summarizer.summarize_file
    with standing_in(capture):
        for key, file in files:
            sent = fresh(file)
            if isinstance(sent, str):
                made.append((key, file, None, fallback_of(file)))
                continue
            if isinstance(file, PlannedFile):
                key = file.key
            capture.params = None
            fallback_summary = summarize_file(sent, STAND_IN_KEY)
            params = capture.params
            if params is None:
                raise BatchError(f"the module made no request for {file.path}")
            request: Request = {"custom_id": key, "params": cast(Any, params)}
            try:
                encoded: bytes | None = _encode(request).encode("utf-8")
            except UnicodeEncodeError:
                encoded = None
            made.append((key, file, encoded, fallback_summary))
    return made


def cancel(
    cache: SummaryCache,
    *,
    api_key: str,
    max_retries: int | None = None,
    base_url: str | None = None,
    timeout: float | None = None,
) -> list[tuple[str, str]]:
    """Asks the service to cancel every recorded batch not yet collected;
    (batch id, its state afterwards) for each. They stay recorded: the next
    run collects what they finished, and asks again for the rest."""
    states: list[tuple[str, str]] = []
    with contextlib.closing(
        make_client(api_key, max_retries=max_retries, base_url=base_url, timeout=timeout)
    ) as client:
        for batch_id in cache.pending_batches():
            try:
                states.append(
                    (batch_id, client.messages.batches.cancel(batch_id).processing_status)
                )
            except anthropic.NotFoundError:
                cache.finish_batch(batch_id)
                states.append((batch_id, "unknown to the service, forgotten"))
            except anthropic.AnthropicError as error:
                raise BatchError(f"cannot cancel batch {batch_id}: {error}") from error
    return states


@contextlib.contextmanager
def _frozen() -> Iterator[None]:
    """Keeps what is alive now (the walk's records, the plan) out of the
    cyclic collector's passes until the block ends. Every full pass would
    scan them all again, and the summaries held for a commit bring many:
    a third of the time of reading 100,000 results. A freeze someone else
    made is left alone."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


# Held back while a batch is created: each would otherwise end the run
# between the service's accepting a batch and its record.
DEFERRED_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Holds Ctrl-C, SIGTERM and SIGHUP back until the block ends, then
    delivers the first one to whatever handled it before: a batch the
    service accepted is recorded before anything else happens."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous: dict[int, Any] = {}
    for signum in DEFERRED_SIGNALS:
        if signal.getsignal(signum) not in (signal.SIG_IGN, None):
            previous[signum] = signal.signal(signum, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if caught:
            signal.raise_signal(caught[0])
