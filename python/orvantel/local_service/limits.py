"""The account that the service can play: rate limits on requests, input
tokens and output tokens a minute, and bursts of being overloaded.

Each limit is a token bucket, as the real service describes its own: it
holds at most a minute's limit and refills continuously at the limit's rate,
rather than all at once at the turn of a minute. The real service says too
that it may enforce a limit over shorter intervals (60 requests a minute as
one a second); `burst` plays that: a bucket then holds the limit of `burst`
seconds, not of a whole minute. A request is admitted only
when every bucket holds what it asks for; it then takes one request, its
input tokens (known on arrival: what the reply will report as its input
usage) and its `max_tokens` as an estimate of its output. When the reply is
made, the output bucket gets back what the reply did not use, so that in the
end a request is charged the output tokens it reports. A request that asks
for more than a whole minute's limit waits for a full bucket, and then
takes it below empty.

Past a limit the service answers 429 `rate_limit_error` with `retry-after`
in whole seconds; while overloaded, 529 `overloaded_error`. Neither takes
anything from the buckets. Every reply carries the buckets' state in the
real service's `anthropic-ratelimit-*` headers.
"""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Callable
from typing import NamedTuple

from .batches import timestamp

Clock = Callable[[], float]
HeaderList = list[tuple[str, str]]

# What each bucket counts, as its headers and the 429's message name it.
REQUESTS, INPUT_TOKENS, OUTPUT_TOKENS = "requests", "input-tokens", "output-tokens"
UNITS = {
    REQUESTS: "requests",
    INPUT_TOKENS: "input tokens",
    OUTPUT_TOKENS: "output tokens",
}


class Bucket:
    """One limit a minute, refilled continuously at `limit / 60` a second:
    it holds `burst` seconds of it at most (at least 1), a minute's by default."""

    def __init__(self, name: str, limit: int, now: float, burst: float = 60.0) -> None:
        if limit < 1:
            raise ValueError(f"a limit of {UNITS[name]} a minute must be at least 1, not {limit}")
        self.name = name
        self.limit = limit
        self.rate = limit / 60.0
        self.capacity = max(1.0, limit * burst / 60.0)
        self.level = self.capacity
        self.at = now

    def refill(self, now: float) -> None:
        if now > self.at:
            self.level = min(self.capacity, self.level + (now - self.at) * self.rate)
            self.at = now

    def wait(self, amount: int) -> float:
        """Seconds until the bucket holds `amount` (a full bucket for more than
        it can hold); 0 when it holds it now."""
        short = min(amount, self.capacity) - self.level
        return short / self.rate if short > 0 else 0.0

    def remaining(self) -> int:
        return max(0, math.floor(self.level))

    def full_in(self) -> float:
        """Seconds until the bucket is full again."""
        return max(0.0, (self.capacity - self.level) / self.rate)


class Overload(NamedTuple):
    """Overloaded for `burst` seconds at the end of every `period` seconds,
    counted from the service's start: the first `period - burst` seconds are
    served as usual."""

    period: float
    burst: float

    @classmethod
    def parse(cls, text: str) -> Overload:
        """`PERIOD:BURST`, in seconds, as the command line takes it."""
        period, colon, burst = text.partition(":")
        try:
            overload = cls(float(period), float(burst))
        except ValueError:
            raise ValueError(f"{text!r} is not PERIOD:BURST in seconds") from None
        if not colon:
            raise ValueError(f"{text!r} is not PERIOD:BURST in seconds")
        overload.check()
        return overload

    def check(self) -> None:
        if not (
            math.isfinite(self.period) and math.isfinite(self.burst) and 0 < self.burst
        ) or not (self.burst <= self.period):
            raise ValueError(
                f"an overload of {self.burst} s every {self.period} s: "
                "the burst must be more than 0 and at most the period"
            )

    def at(self, elapsed: float) -> bool:
        return elapsed % self.period >= self.period - self.burst


class Charge(NamedTuple):
    """What an admitted request took: its input tokens and the output estimate."""

    input_tokens: int
    output_estimate: int


class Verdict(NamedTuple):
    """The account's answer to one request: `status` 200 (admitted), 429 or
    529; the headers its reply carries; for a 429, the limit that refused it."""

    status: int
    headers: HeaderList
    charge: Charge | None = None
    refused_by: Bucket | None = None


class Account:
    """The limits of one account, shared by every request of the service:
    every bucket is read and changed under one lock. `clock` gives seconds
    on a steady clock (a test's fake clock, say); the reset times in the
    headers are its readings moved onto the wall clock."""

    def __init__(
        self,
        *,
        requests_per_minute: int | None = None,
        input_tokens_per_minute: int | None = None,
        output_tokens_per_minute: int | None = None,
        overload: Overload | None = None,
        burst: float = 60.0,
        clock: Clock = time.monotonic,
    ) -> None:
        if not 0 < burst <= 60:
            raise ValueError(f"a burst of {burst} s: it must be more than 0 and at most 60")
        self.burst = burst
        self.clock = clock
        self.started = clock()
        self.wall_offset = time.time() - self.started
        self.requests = self._bucket(REQUESTS, requests_per_minute)
        self.input = self._bucket(INPUT_TOKENS, input_tokens_per_minute)
        self.output = self._bucket(OUTPUT_TOKENS, output_tokens_per_minute)
        self.buckets = [b for b in (self.requests, self.input, self.output) if b is not None]
        if overload is not None:
            overload.check()
        self.overload = overload
        self._lock = threading.Lock()

    def settings(self) -> dict[str, object]:
        """The limits this account was made with, by their keyword."""
        return {
            "requests_per_minute": self.requests.limit if self.requests else None,
            "input_tokens_per_minute": self.input.limit if self.input else None,
            "output_tokens_per_minute": self.output.limit if self.output else None,
            "overload": list(self.overload) if self.overload is not None else None,
            "burst": self.burst,
        }

    def _bucket(self, name: str, limit: int | None) -> Bucket | None:
        return Bucket(name, limit, self.started, self.burst) if limit is not None else None

    def admit(self, input_tokens: int, max_tokens: int) -> Verdict:
        """Admits a request of `input_tokens` that may write `max_tokens`, and
        charges it; or refuses it, charging nothing."""
        with self._lock:
            now = self.clock()
            for bucket in self.buckets:
                bucket.refill(now)
            if self.overload is not None and self.overload.at(now - self.started):
                return Verdict(529, self._headers(now))
            asked = {REQUESTS: 1, INPUT_TOKENS: input_tokens, OUTPUT_TOKENS: max_tokens}
            waits = [(bucket.wait(asked[bucket.name]), bucket) for bucket in self.buckets]
            wait, refused_by = max(waits, key=lambda pair: pair[0], default=(0.0, None))
            if wait > 0:
                headers = self._headers(now)
                # Whole seconds, rounded up: an earlier retry would be refused again.
                headers.append(("retry-after", str(max(1, math.ceil(wait)))))
                return Verdict(429, headers, refused_by=refused_by)
            for bucket in self.buckets:
                bucket.level -= asked[bucket.name]
            return Verdict(200, self._headers(now), Charge(input_tokens, max_tokens))

    def settle(self, charge: Charge, output_tokens: int) -> HeaderList:
        """Gives the output bucket back what an admitted request's reply did
        not use of its estimate (or takes what it used beyond it); the headers
        of that reply."""
        with self._lock:
            now = self.clock()
            for bucket in self.buckets:
                bucket.refill(now)
            if self.output is not None:
                self.output.level = min(
                    self.output.capacity,
                    self.output.level + charge.output_estimate - output_tokens,
                )
            return self._headers(now)

    def _headers(self, now: float) -> HeaderList:
        headers: HeaderList = []
        for bucket in self.buckets:
            headers += self._described(bucket.name, bucket, now)
        # The `tokens` headers show the most restrictive token limit in effect:
        # the one with the fewest tokens left.
        tokens = [b for b in (self.input, self.output) if b is not None]
        if tokens:
            headers += self._described("tokens", min(tokens, key=Bucket.remaining), now)
        return headers

    def _described(self, name: str, bucket: Bucket, now: float) -> HeaderList:
        remaining = bucket.remaining()
        if bucket.name != REQUESTS:
            # The real service rounds the tokens left to the nearest thousand
            # (here never above what a full bucket holds).
            rounded = math.floor(remaining / 1000 + 0.5) * 1000
            remaining = min(rounded, math.floor(bucket.capacity))
        reset = math.ceil(self.wall_offset + now + bucket.full_in())
        prefix = f"anthropic-ratelimit-{name}-"
        return [
            (prefix + "limit", str(bucket.limit)),
            (prefix + "remaining", str(remaining)),
            (prefix + "reset", timestamp(reset)),
        ]


def refusal(bucket: Bucket) -> str:
    """The message of a 429 from `bucket`; it names the limit, nothing of the request."""
    return (
        f"This request would exceed this account's rate limit of {bucket.limit:,} "
        f"{UNITS[bucket.name]} per minute. See the response headers for current usage, "
        "and retry after the time that `retry-after` gives."
    )
