"""The likely cost of a run, learned from what earlier replies cost.

Beside the module's flat `estimate_cost` and the upper bound of `cost`, this
is the figure to believe: input tokens from each prompt's length at the
characters-per-token ratio that earlier requests to the same model showed,
and output tokens at the mean of their replies. Before any history it takes
`CHARS_PER_TOKEN` and `OUTPUT_TOKENS`.

The history is what the service reported: for each reply, the length of its
prompt in characters and the usage the reply carried. Whatever keeps it (the
cache) hands it over summed per model, as a `Learned`, through the
`ReplyHistory` protocol.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Protocol

from orvantel.cost import prompt_chars, usd
from orvantel.request import MODEL
from orvantel.scanner import ScannedFile

# Before any history: characters of a prompt per input token, and the output
# tokens of a reply.
CHARS_PER_TOKEN = 4.0
OUTPUT_TOKENS = 150


@dataclass(frozen=True)
class Reply:
    """One reply as the history keeps it."""

    model: str
    prompt_chars: int
    input_tokens: int
    output_tokens: int


@dataclass(frozen=True)
class Learned:
    """The sums over the replies of one model that the estimate learns from."""

    replies: int = 0
    prompt_chars: int = 0
    input_tokens: int = 0
    output_tokens: int = 0

    @classmethod
    def of(cls, replies: Iterable[Reply]) -> Learned:
        listed = list(replies)
        return cls(
            len(listed),
            sum(r.prompt_chars for r in listed),
            sum(r.input_tokens for r in listed),
            sum(r.output_tokens for r in listed),
        )

    def __add__(self, other: Learned) -> Learned:
        return Learned(
            self.replies + other.replies,
            self.prompt_chars + other.prompt_chars,
            self.input_tokens + other.input_tokens,
            self.output_tokens + other.output_tokens,
        )

    @property
    def chars_per_token(self) -> float:
        if self.replies == 0 or self.input_tokens <= 0 or self.prompt_chars <= 0:
            return CHARS_PER_TOKEN
        return self.prompt_chars / self.input_tokens

    @property
    def output_per_reply(self) -> float:
        if self.replies == 0:
            return float(OUTPUT_TOKENS)
        return self.output_tokens / self.replies


class ReplyHistory(Protocol):
    """What the estimate needs from whatever keeps the replies."""

    def learned(self, model: str) -> Learned:
        """The sums over every reply of `model` kept so far."""
        ...


@dataclass(frozen=True)
class Likely:
    files: int
    input_tokens: int
    output_tokens: int
    usd: float
    learned_from: int  # replies the ratios come from; 0: the defaults
    chars_per_token: float
    output_per_reply: float
    counted: int = 0  # files whose input tokens the service counted

    def basis(self) -> str:
        """What the figure comes from, as the estimate's line says it."""
        learned = (
            f"learned from {self.learned_from:,} earlier "
            f"{'reply' if self.learned_from == 1 else 'replies'}"
            if self.learned_from
            else f"no history yet: {CHARS_PER_TOKEN:g} characters a token, "
            f"{OUTPUT_TOKENS} tokens a reply"
        )
        if not self.counted:
            return learned
        counted = (
            "input counted by the service"
            if self.counted == self.files
            else f"input of {self.counted:,} of {self.files:,} files counted by the service"
        )
        return f"{counted}; {learned}"

    def describe(self) -> str:
        """The estimate in a line, and what it learned from."""
        return (
            f"likely: {self.input_tokens:,} tokens in, {self.output_tokens:,} out, "
            f"${self.usd:,.4f} ({self.basis()})"
        )


def likely(
    files: Sequence[ScannedFile],
    learned: Learned | None = None,
    *,
    batch: bool = False,
    counts: Mapping[str, int] | None = None,
) -> Likely:
    """The likely cost of asking for `files`, at the ratios `learned` shows
    (or the defaults); the input of a file in `counts` (path -> tokens, as
    the service counted them) is taken from there."""
    learned = learned or Learned()
    counts = counts or {}
    ratio = learned.chars_per_token
    per_reply = learned.output_per_reply
    counted = [counts[f.path] for f in files if f.path in counts]
    chars = sum(prompt_chars(f) for f in files if f.path not in counts)
    input_tokens = sum(counted) + math.ceil(chars / ratio)
    output_tokens = math.ceil(per_reply * len(files))
    return Likely(
        files=len(files),
        input_tokens=input_tokens,
        output_tokens=output_tokens,
        usd=usd(input_tokens, output_tokens, batch=batch),
        learned_from=learned.replies,
        chars_per_token=ratio,
        output_per_reply=per_reply,
        counted=len(counted),
    )


@dataclass(frozen=True)
class Basis:
    """What a run's likely figures come from: the history learned before it
    began, and the input counts the service gave (path -> tokens), if any."""

    learned: Learned = Learned()
    counts: Mapping[str, int] = field(default_factory=dict)

    def of(self, files: Sequence[ScannedFile], *, batch: bool = False) -> Likely:
        return likely(files, self.learned, batch=batch, counts=self.counts)


def history_likely(
    files: Sequence[ScannedFile], history: ReplyHistory, *, model: str = MODEL, batch: bool = False
) -> Likely:
    """`likely` at what `history` learned of `model`."""
    return likely(files, history.learned(model), batch=batch)


def against(estimate: Likely, input_tokens: int, output_tokens: int) -> str:
    """How far the likely figure was from what the service reported, for
    the closing report."""

    def off(guess: int, actual: int) -> str:
        return f"{round(100 * (guess - actual) / actual):+d}%" if actual else "n/a"

    return (
        f"likely against reported: {off(estimate.input_tokens, input_tokens)} in, "
        f"{off(estimate.output_tokens, output_tokens)} out"
    )
