"""What a run may cost, and what it did: an upper bound from the size of each
prompt, and the price of the tokens the service reported.

The module's own `estimate_cost` is a flat rate per file; this bound follows
from what a request can hold at most: the prompt's fixed text, the path, the
stripped extension and at most `CONTENT_LIMIT` characters of content in, and
`OUTPUT_TOKENS` tokens out. Requests sent in a message batch cost
`BATCH_PRICE` of the usual price.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

from orvantel.planned import PlannedFile
from orvantel.request import CONTENT_LIMIT, MAX_TOKENS, PROMPT_CHARS
from orvantel.scanner import ScannedFile

CHARS_PER_TOKEN = 3.5
OUTPUT_TOKENS = MAX_TOKENS
INPUT_USD_PER_MILLION = 1.0
OUTPUT_USD_PER_MILLION = 5.0
BATCH_PRICE = 0.5


@dataclass(frozen=True)
class Bound:
    files: int
    input_tokens: int
    output_tokens: int
    usd: float


def prompt_chars(file: ScannedFile) -> int:
    # A planned file knows its count without its text.
    chars = file.chars if isinstance(file, PlannedFile) else min(len(file.content), CONTENT_LIMIT)
    return PROMPT_CHARS + len(file.path) + len(file.extension.lstrip(".")) + chars


def usd(input_tokens: float, output_tokens: float, *, batch: bool = False) -> float:
    price = (
        input_tokens * INPUT_USD_PER_MILLION + output_tokens * OUTPUT_USD_PER_MILLION
    ) / 1_000_000
    return price * BATCH_PRICE if batch else price


def file_usd(file: ScannedFile) -> float:
    """The bound for one request."""
    return usd(prompt_chars(file) / CHARS_PER_TOKEN, OUTPUT_TOKENS)


def upper_bound(files: Sequence[ScannedFile], *, batch: bool = False) -> Bound:
    input_tokens = math.ceil(sum(prompt_chars(f) for f in files) / CHARS_PER_TOKEN)
    output_tokens = OUTPUT_TOKENS * len(files)
    return Bound(
        len(files), input_tokens, output_tokens, usd(input_tokens, output_tokens, batch=batch)
    )
