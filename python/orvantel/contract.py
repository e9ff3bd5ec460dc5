"""What both ways of describing a walk share: the plan, the tally, the events,
results told apart as described or fallback, and where results go.

`orvantel.run` asks for one file a request on worker threads; `orvantel.batch`
sends the files in the service's message batches. Either begins by writing out
what the cache holds, then hands on each group of results the same way:
committed to the cache, written out, counted, and told to its events, in that
order. No terminal here: the caller hears what happens through the events.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Protocol, TypeVar

from orvantel.client import Usage
from orvantel.storage import CachedSummaries, FileSummary, as_json_allows, is_fallback

if TYPE_CHECKING:
    from orvantel.cache import SummaryCache
    from orvantel.output import Output
    from orvantel.scanner import ScannedFile

T = TypeVar("T")


class Events(Protocol):
    def cache_hits(self, count: int) -> None:
        """Once, before anything else: this many files came from the cache."""

    def delivered(self, summaries: Sequence[FileSummary], fallbacks: Sequence[ScannedFile]) -> None:
        """Summaries of this run's files were committed and written out;
        `fallbacks`, among their files, got no real answer and were not cached."""


@dataclass
class Plan:
    """The files of a walk, split into what the cache already holds and what is to be asked."""

    files: list[ScannedFile]
    cached: Sequence[FileSummary]  # in scan order
    todo: list[ScannedFile]  # in scan order

    @property
    def to_request(self) -> list[ScannedFile]:
        """The files this run is to pay a request for."""
        return self.todo


def plan_run(files: Sequence[ScannedFile], cache: SummaryCache | None) -> Plan:
    """The plan of a walk's `files`; a list is taken as it is, not copied."""
    walked = files if isinstance(files, list) else list(files)
    if cache is None:
        return Plan(walked, [], list(walked))
    cached = cache.lookup(walked)
    # The hits are some of the files themselves, in their order: what is
    # left between them is to be asked for, with no set of every path.
    hits = iter(cached.files)
    hit = next(hits, None)
    todo = []
    for file in walked:
        if file is hit:
            hit = next(hits, None)
        else:
            todo.append(file)
    if hit is not None:  # not the walk's own records in its order: told by path
        paths = {file.path for file in cached.files}
        todo = [file for file in walked if file.path not in paths]
    return Plan(walked, cached, todo)


@dataclass
class Tally:
    """What a run has done so far; readable after an interruption too."""

    total: int
    cached: int = 0
    described: int = 0  # answered and committed, fallbacks not counted
    fallbacks: list[str] = field(default_factory=list)  # paths of the files that got none
    usage: Usage = field(default_factory=Usage)  # of every reply, as the service counted it

    @property
    def all_described(self) -> int:
        """From the cache or answered in this run."""
        return self.cached + self.described


class Group:
    """Results on their way out, each told apart as described or fallback as
    it is added: the described are committed under their cache keys, the
    fallbacks only written."""

    __slots__ = ("summaries", "described", "fallbacks")

    def __init__(self) -> None:
        self.summaries: list[FileSummary] = []  # this run's, to write, in the order added
        self.described: list[tuple[str, FileSummary]] = []  # to commit
        self.fallbacks: list[ScannedFile] = []

    def add(self, key: str, file: ScannedFile, summary: FileSummary) -> None:
        summary = as_json_allows(summary)
        self.summaries.append(summary)
        if is_fallback(file, summary):
            self.fallbacks.append(file)
        else:
            self.described.append((key, summary))

    def add_fallback(self, file: ScannedFile, summary: FileSummary) -> None:
        """A file that no request could be made for, with the module's fallback."""
        self.summaries.append(summary)
        self.fallbacks.append(file)

    def keep(self, key: str, file: ScannedFile, summary: FileSummary) -> bool:
        """Commits without writing out (a result for a file outside this run);
        False for a fallback, which is not kept at all."""
        if is_fallback(file, summary):
            return False
        self.described.append((key, as_json_allows(summary)))
        return True


class Delivery:
    """Where a run's results go: the cache, the output, the tally and the
    events. Called on the run's calling thread only."""

    def __init__(
        self, output: Output, events: Events, tally: Tally, cache: SummaryCache | None
    ) -> None:
        self._output = output
        self._events = events
        self._tally = tally
        self._cache = cache

    def cached(self, summaries: Sequence[FileSummary]) -> None:
        """What the cache held: the first thing a run writes."""
        self._output.write(summaries)
        # A reply gone since the plan found it is written as the fallback.
        lost = summaries.lost if isinstance(summaries, CachedSummaries) else []
        self._tally.cached = len(summaries) - len(lost)
        self._tally.fallbacks.extend(lost)
        self._events.cache_hits(self._tally.cached)

    def deliver(self, group: Group) -> None:
        if self._cache is not None:
            if group.described:
                self._cache.put_keyed(group.described)
            # The usage of the replies received so far, for later estimates.
            self._cache.record_usage(self._tally.usage.take())
        if group.summaries:
            self._output.write(group.summaries)
            tally = self._tally
            tally.described += len(group.summaries) - len(group.fallbacks)
            tally.fallbacks.extend(file.path for file in group.fallbacks)
            self._events.delivered(group.summaries, group.fallbacks)


class RunError(Exception):
    """A run cannot go on; the message says why, as the user is to read it."""


class KeyRefused(RunError):
    """The service refused the key (an authentication or permission error):
    the run stopped at once, since every other request would be refused too."""

    def __init__(self, error: Exception, tally: Tally) -> None:
        status = getattr(error, "status_code", None)
        super().__init__(
            f"the service refused the key ({type(error).__name__}"
            + (f", HTTP {status}" if status is not None else "")
            + f"): check the key; the run stopped with {tally.all_described:,} of "
            f"{tally.total:,} files described"
        )


class ClientError(RunError):
    """The run's client could not be made; the message holds the client package's error."""


def client_or_error(make: Callable[[], T]) -> T:
    """What `make` returns; whatever it raises becomes a ClientError."""
    try:
        return make()
    except Exception as error:
        raise ClientError(f"cannot create the client: {type(error).__name__}: {error}") from error
