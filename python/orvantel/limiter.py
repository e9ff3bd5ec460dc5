"""Pacing a run's requests to what the account allows.

Every request of a run's client passes through `Limiter.handle`, a middleware
of the client package: it runs inside the package's retry loop, once per
attempt, and sees every reply, errors included. Before an attempt it waits
for three things:

- a place in the window of requests in flight (`Window`): additive increase
  while replies come back with the limits far off, halved on a 429 or 529;
- what the account has left, as the `anthropic-ratelimit-*` headers of the
  last reply said it (`Bucket`, one for requests and one for each kind of
  token), refilled at the rate the reset time implies;
- the end of a hold, set when the service answered 429 or 529 (its
  `retry-after`, or a backoff with jitter).

A 429 or 529 is tried again here, after the hold, and never by the package
(whose own wait would come on top of this one, unseen); the package's
`max_retries` keeps its meaning for every other error. The waits of one
request add up to at most `max_wait` seconds: after that the reply goes back
to the package as it came, marked not to be retried, and the package raises
its error as it would have.

Waits are cut in slices, so that a stopped run (`stop`) ends them at once:
the request then raises `Stopped`, which is no `Exception` and so passes
through the module's guard instead of turning into a fallback.
"""

from __future__ import annotations

import collections
import email.utils
import math
import random
import re
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

from orvantel.cost import CHARS_PER_TOKEN

if TYPE_CHECKING:
    from anthropic import APIRequest, APIResponse, CallNext

# The window of `--jobs auto` starts here and grows to `max_jobs`.
START = 4
MAX_JOBS = 32
# The default of `--max-wait`: seconds a request may wait on the limits, all told.
MAX_WAIT = 180.0
# How often a waiting thread looks at the stop event.
SLICE = 0.1
# Backoff of a 429 or 529 that says nothing of when to try again: the first
# wait, doubled each time, never above the last; each scaled by a random
# factor in [1 - JITTER, 1], so that the workers do not come back together.
BACKOFF = 1.0
BACKOFF_MAX = 30.0
JITTER = 0.5
# Per-minute limits: the refill of a bucket whose reset time is not given.
PERIOD = 60.0
# A reset further off than this is taken for a clock that is off.
RESET_MAX = 2 * PERIOD
# The statuses that mean "too many requests now": the account's limit, and
# the service overloaded.
LIMITED = (429, 529)

HEADER = "anthropic-ratelimit-"
# The buckets the service reports, each as -limit, -remaining and -reset.
BUCKETS = ("requests", "tokens", "input-tokens", "output-tokens")
_NUMBER = re.compile(r"\s*\d+(\.\d+)?\s*")


class Stopped(BaseException):
    """The run stopped: raised in a worker where it waits (on the limits, or
    in the run's progress callback before its next file), to end its chunk."""


# --- reading the headers ----------------------------------------------------------------


def _number(text: str | None) -> float | None:
    if text is None or not _NUMBER.fullmatch(text):
        return None
    value = float(text)
    return value if math.isfinite(value) else None


def _instant(text: str) -> float | None:
    """Seconds since the epoch of an RFC 3339 time (`2026-01-01T00:00:30Z`)."""
    text = text.strip()
    if text.endswith(("Z", "z")):
        text = text[:-1] + "+00:00"
    # fromisoformat before 3.11 takes 3 or 6 digits of fraction only.
    match = re.fullmatch(r"([^.]*)(\.\d+)?([+-]\d\d:\d\d)?", text)
    if match is None:
        return None
    whole, fraction, offset = match.groups()
    try:
        moment = datetime.fromisoformat(whole + (offset or ""))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    return moment.timestamp() + (float(fraction) if fraction else 0.0)


def retry_after(headers: Mapping[str, str], now: float) -> float | None:
    """Seconds the service asks to wait, from `retry-after-ms` or `retry-after`
    (seconds, or an HTTP date, against the wall clock `now`)."""
    milliseconds = _number(headers.get("retry-after-ms"))
    if milliseconds is not None:
        return milliseconds / 1000
    text = headers.get("retry-after")
    if text is None:
        return None
    seconds = _number(text)
    if seconds is not None:
        return seconds
    date = email.utils.parsedate_tz(text)
    return None if date is None else max(0.0, email.utils.mktime_tz(date) - now)


@dataclass(frozen=True)
class Reading:
    """One bucket as a reply's headers give it."""

    limit: float
    remaining: float
    reset: float | None  # seconds from the reply until the bucket is full again


def readings(headers: Mapping[str, str], now: float) -> dict[str, Reading]:
    """The buckets that the headers report (`now` is the wall clock)."""
    found = {}
    for name in BUCKETS:
        limit = _number(headers.get(f"{HEADER}{name}-limit"))
        remaining = _number(headers.get(f"{HEADER}{name}-remaining"))
        if limit is None or remaining is None or limit <= 0:
            continue
        reset_text = headers.get(f"{HEADER}{name}-reset")
        at = _instant(reset_text) if reset_text is not None else None
        reset = None if at is None else min(max(0.0, at - now), RESET_MAX)
        found[name] = Reading(limit, min(remaining, limit), reset)
    return found


# --- the parts ---------------------------------------------------------------------------


@dataclass
class Bucket:
    """What the account has left of one limit: `level` now, `cap` at most,
    refilled at `rate` a second (the limit is per minute), and full again at
    `full_at` at the latest, as the reset time says. The run's own requests
    take from it as they are sent; each reply sets it again from what the
    service said."""

    cap: float
    level: float
    rate: float
    at: float  # when `level` was last brought up to date
    full_at: float | None = None
    taken: float = 0.0  # by the run since the reading

    @classmethod
    def read(cls, reading: Reading, pending: float, now: float) -> Bucket:
        """The bucket as `reading` says, less what is still in flight (`pending`)."""
        full_at = None if reading.reset is None else now + reading.reset
        level = reading.remaining - pending
        return cls(reading.limit, level, reading.limit / PERIOD, now, full_at)

    def refill(self, now: float) -> None:
        if now > self.at:
            self.level = min(self.cap, self.level + self.rate * (now - self.at))
            self.at = now
        if self.full_at is not None and now >= self.full_at:
            # Full at the reset, less what the run has taken since.
            self.level = max(self.level, self.cap - self.taken)
            self.full_at = None

    def wait(self, cost: float, now: float) -> float:
        """Seconds until `cost` can be taken; a cost above the cap waits for a full bucket."""
        self.refill(now)
        need = min(cost, self.cap) - self.level
        if need <= 0:
            return 0.0
        wait = need / self.rate
        if self.full_at is not None and self.cap - self.taken >= min(cost, self.cap):
            wait = min(wait, self.full_at - now)
        return max(0.0, wait)

    def take(self, cost: float) -> None:
        self.level -= cost
        self.taken += cost

    def near(self, cost: float, window: float) -> bool:
        """Whether another window's worth of requests would empty it."""
        return self.level < cost * window


class Window:
    """How many requests may be in flight: slow start (one more for each
    reply, so doubling each round of replies) up to the first limit, then
    one more a round; halved on a 429 or 529, at most once a round. Never
    above `ceiling`, never below 1."""

    def __init__(self, ceiling: int, start: int | None = None) -> None:
        self.ceiling = ceiling
        self.size = float(ceiling if start is None else max(1, min(start, ceiling)))
        self.threshold = float(ceiling)  # slow start below it
        self._shrunk_at = -math.inf

    @property
    def limit(self) -> int:
        return max(1, int(self.size))

    def grow(self) -> None:
        """A reply came back with the limits far off."""
        step = 1.0 if self.size < self.threshold else 1.0 / self.size
        self.size = min(float(self.ceiling), self.size + step)

    def shrink(self, sent_at: float, now: float) -> bool:
        """A request sent at `sent_at` was limited; whether the window shrank.
        The requests sent before the last decrease were of the larger
        window: their 429s are the same congestion, counted once."""
        if sent_at < self._shrunk_at:
            return False
        self.size = max(1.0, self.size / 2)
        self.threshold = self.size
        self._shrunk_at = now
        return True


@dataclass
class Cost:
    """What one request takes from each bucket."""

    requests: float = 1.0
    input: float = 0.0
    output: float = 0.0

    def of(self, bucket: str) -> float:
        if bucket == "requests":
            return self.requests
        if bucket == "input-tokens":
            return self.input
        if bucket == "output-tokens":
            return self.output
        return self.input + self.output


@dataclass
class _Admission:
    cost: Cost
    chars: int  # of the request's text, to learn the tokens a character takes
    sent_at: float


@dataclass
class _Budget:
    """The waits of one request so far: its attempts share `max_wait`."""

    key: object
    spent: float = 0.0
    attempts: int = 0  # limited answers so far


@dataclass
class Stats:
    """What the limits did to a run, for its report."""

    limited: int = 0  # answers of 429 or 529
    waited: float = 0.0  # seconds during which some request waited on the limits
    given_up: int = 0  # requests that waited `max_wait` and were left to fail
    waiting_since: float | None = field(default=None, repr=False)


def _content_chars(body: Any) -> int:
    """Characters of the text a Messages request sends."""
    if not isinstance(body, Mapping):
        return 0
    total = 0
    system = body.get("system")
    if isinstance(system, str):
        total += len(system)
    for message in body.get("messages") or ():
        content = message.get("content") if isinstance(message, Mapping) else None
        if isinstance(content, str):
            total += len(content)
        elif isinstance(content, list):
            total += sum(
                len(part["text"])
                for part in content
                if isinstance(part, Mapping) and isinstance(part.get("text"), str)
            )
    return total


class Limiter:
    """The pacing of one run, shared by its workers (see the module's text).

    `jobs` is the most requests in flight; with `adaptive` the window starts
    at START and finds its size, otherwise it starts at `jobs`. Without
    `pace` only the 429s and 529s are waited out (the batch endpoints, which
    the service limits otherwise). `clock`, `wall` and `rng` stand for the
    monotonic clock, the wall clock and the jitter's source."""

    def __init__(
        self,
        *,
        jobs: int = MAX_JOBS,
        adaptive: bool = True,
        max_wait: float = MAX_WAIT,
        stop: threading.Event | None = None,
        pace: bool = True,
        clock: Callable[[], float] = time.monotonic,
        wall: Callable[[], float] = time.time,
        rng: random.Random | None = None,
    ) -> None:
        if jobs < 1:
            raise ValueError("jobs must be at least 1")
        self.window = Window(jobs, START if adaptive else None)
        self.max_wait = max_wait
        self.stats = Stats()
        self._pace = pace
        self._stop = stop if stop is not None else threading.Event()
        self._clock = clock
        self._wall = wall
        self._rng = rng if rng is not None else random.Random()
        self._condition = threading.Condition()
        self._queue: collections.deque[object] = collections.deque()  # first come, first sent
        self._in_flight = 0
        self._pending: dict[str, float] = dict.fromkeys(BUCKETS, 0.0)
        self._buckets: dict[str, Bucket] = {}
        self._hold_until = -math.inf
        # With the window to find, one request at a time until a first reply
        # tells what the account has left; a fixed number starts at once.
        self._answered = not adaptive
        self._waiting = 0  # threads waiting on a limit (not on the window)
        self._budgets = threading.local()
        # What a request is likely to take, learned from the replies.
        self._chars = 0
        self._input_tokens = 0
        self._outputs = 0
        self._output_tokens = 0

    # --- what the run reads ---------------------------------------------------------

    def waiting(self) -> float | None:
        """How long the run has been waiting on the limits, if it is."""
        with self._condition:
            since = self.stats.waiting_since
            return None if since is None else self._clock() - since

    def snapshot(self) -> Stats:
        """The stats so far, the wait going on included."""
        with self._condition:
            stats = Stats(self.stats.limited, self.stats.waited, self.stats.given_up)
            if self.stats.waiting_since is not None:
                stats.waited += self._clock() - self.stats.waiting_since
            return stats

    # --- the middleware ---------------------------------------------------------------

    def handle(self, request: APIRequest, call_next: CallNext) -> APIResponse[Any]:
        """One attempt of the package: sent when the limits allow, and sent
        again after a 429 or 529 until `max_wait` is spent."""
        budget = self._budget(request)
        chars = _content_chars(request.json) if self._pace else 0
        cost = self._cost(chars, request.json)
        retried = False
        while True:
            admission = self._admit(cost, chars, budget, first=not retried)
            try:
                response = call_next(request)
            except BaseException:
                self._release(admission)
                raise
            wait = self._answered_with(admission, response, budget)
            if wait is None:
                return response
            if wait > self.max_wait - budget.spent:
                # Waiting would take the request past its bound: it fails
                # now, as it would have without the limiter.
                with self._condition:
                    self.stats.given_up += 1
                response.http_response.headers["x-should-retry"] = "false"
                return response
            response.http_response.close()
            retried = True

    # --- inside ------------------------------------------------------------------------

    def _budget(self, request: APIRequest) -> _Budget:
        # The package keeps one idempotency key across the attempts of a
        # call: its retries of other errors share the call's bound.
        key = request.options.idempotency_key or object()
        budget: _Budget | None = getattr(self._budgets, "budget", None)
        if budget is None or budget.key != key:
            budget = _Budget(key)
            self._budgets.budget = budget
        return budget

    def _cost(self, chars: int, body: Any) -> Cost:
        if not self._pace:
            return Cost()
        with self._condition:
            per_char = self._input_tokens / self._chars if self._chars else 1 / CHARS_PER_TOKEN
            output = (
                self._output_tokens / self._outputs
                if self._outputs
                else float(body.get("max_tokens") or 0)
                if isinstance(body, Mapping)
                else 0.0
            )
        return Cost(1.0, chars * per_char, output)

    def _blocked(self, cost: Cost, now: float) -> float:
        """Seconds until the limits let `cost` go (0 when they do now)."""
        wait = self._hold_until - now
        if self._pace:
            for name, bucket in self._buckets.items():
                wait = max(wait, bucket.wait(cost.of(name), now))
        return max(0.0, wait)

    def _room(self) -> float:
        """How many requests the window lets be in flight now."""
        if not self._pace:
            return math.inf
        return self.window.limit if self._answered else 1

    def _admit(self, cost: Cost, chars: int, budget: _Budget, *, first: bool) -> _Admission:
        """Waits for a place in the window and for the limits; the wait on
        the limits is added to `budget`, and never goes past its bound."""
        ticket = object()
        with self._condition:
            # A request tried again goes before those that have not been sent.
            (self._queue.append if first else self._queue.appendleft)(ticket)
            limited = False
            try:
                while True:
                    if self._stop.is_set():
                        raise Stopped
                    now = self._clock()
                    timeout, on_limit = SLICE, False
                    if self._queue[0] is ticket and self._in_flight < self._room():
                        wait = self._blocked(cost, now)
                        if wait <= 0 or budget.spent >= self.max_wait:
                            break
                        timeout = min(SLICE, wait, self.max_wait - budget.spent)
                        on_limit = True
                        if not limited:
                            limited = True
                            self._began_waiting(now)
                    self._condition.wait(timeout)
                    if on_limit:
                        budget.spent += self._clock() - now
                self._queue.popleft()
                self._in_flight += 1
                for name in BUCKETS:
                    self._pending[name] += cost.of(name)
                    if self._pace and name in self._buckets:
                        self._buckets[name].take(cost.of(name))
                return _Admission(cost, chars, now)
            finally:
                if ticket in self._queue:
                    self._queue.remove(ticket)
                if limited:
                    self._ended_waiting()
                self._condition.notify_all()

    def _began_waiting(self, now: float) -> None:
        self._waiting += 1
        if self._waiting == 1:
            self.stats.waiting_since = now

    def _ended_waiting(self) -> None:
        # The run's wait is the time during which any request waited.
        self._waiting -= 1
        if self._waiting == 0 and self.stats.waiting_since is not None:
            self.stats.waited += self._clock() - self.stats.waiting_since
            self.stats.waiting_since = None

    def _release(self, admission: _Admission) -> None:
        with self._condition:
            self._in_flight -= 1
            for name in BUCKETS:
                self._pending[name] -= admission.cost.of(name)
            self._condition.notify_all()

    def _answered_with(
        self, admission: _Admission, response: APIResponse[Any], budget: _Budget
    ) -> float | None:
        """Takes in a reply; for a 429 or 529 to be tried again, the seconds
        until the next try (None otherwise)."""
        headers = response.headers
        status = response.status_code
        success = response.http_response.is_success
        usage = self._usage(response) if self._pace and success else None
        wall = self._wall()
        with self._condition:
            now = self._clock()
            self._in_flight -= 1
            for name in BUCKETS:
                self._pending[name] -= admission.cost.of(name)
            self._answered = True
            if self._pace:
                for name, reading in readings(headers, wall).items():
                    self._buckets[name] = Bucket.read(reading, self._pending[name], now)
            if usage is not None:
                self._learn(admission, usage)
            wait: float | None = None
            if status in LIMITED:
                self.stats.limited += 1
                budget.attempts += 1
                self.window.shrink(admission.sent_at, now)
                wait = self._limited_wait(headers, budget.attempts, now, wall)
                if wait is not None:
                    self._hold_until = max(self._hold_until, now + wait)
            elif success and not self._near():
                self.window.grow()
            self._condition.notify_all()
            return wait

    def _limited_wait(
        self, headers: Mapping[str, str], attempts: int, now: float, wall: float
    ) -> float | None:
        """How long to wait after a 429 or 529; None when it is not to be tried again."""
        asked = retry_after(headers, wall)
        # A wait of 0 is taken for none: said again and again, it would
        # have the request sent in a busy loop.
        if asked is not None and asked > 0:
            return asked
        if asked is None and headers.get("x-should-retry") == "false":
            return None  # told not to try again, and not when it could be
        # The reset of a bucket the reply shows empty, else a backoff.
        empty = max((b.wait(1.0, now) for b in self._buckets.values() if b.level < 1), default=0.0)
        if empty > 0:
            return empty
        backoff = min(BACKOFF * 2 ** (attempts - 1), BACKOFF_MAX)
        return backoff * (1 - JITTER * self._rng.random())

    def _near(self) -> bool:
        size = self.window.size
        likely = Cost(1.0, *self._likely())
        return any(bucket.near(likely.of(name), size) for name, bucket in self._buckets.items())

    def _likely(self) -> tuple[float, float]:
        if not self._outputs:
            return 0.0, 0.0
        return self._input_tokens / self._outputs, self._output_tokens / self._outputs

    def _learn(self, admission: _Admission, usage: tuple[int, int]) -> None:
        input_tokens, output_tokens = usage
        self._chars += admission.chars
        self._input_tokens += input_tokens
        self._outputs += 1
        self._output_tokens += output_tokens

    @staticmethod
    def _usage(response: APIResponse[Any]) -> tuple[int, int] | None:
        try:
            usage = response.parse().usage
            return int(usage.input_tokens or 0), int(usage.output_tokens or 0)
        except Exception:
            return None  # a reply without usage teaches nothing
