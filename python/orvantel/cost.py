"""What a run may cost: an upper bound from the size of each prompt.

The module's own `estimate_cost` is a flat rate per file; this bound follows
from what a request can hold at most: the prompt's fixed text, the path, the
stripped extension and at most `CONTENT_LIMIT` characters of content in, and
`OUTPUT_TOKENS` tokens out.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence

from orvantel.scanner import ScannedFile
from orvantel.storage import CONTENT_LIMIT

PROMPT_CHARS = 518  # the prompt's fixed text around path, extension and content
CHARS_PER_TOKEN = 3.5
OUTPUT_TOKENS = 400  # the module's max_tokens
INPUT_USD_PER_MILLION = 1.0
OUTPUT_USD_PER_MILLION = 5.0


@dataclass(frozen=True)
class Bound:
    files: int
    input_tokens: int
    output_tokens: int
    usd: float


def prompt_chars(file: ScannedFile) -> int:
    return PROMPT_CHARS + len(file.path) + len(file.extension.lstrip(".")) + min(len(file.content), CONTENT_LIMIT)


def usd(input_tokens: float, output_tokens: float) -> float:
    return (input_tokens * INPUT_USD_PER_MILLION + output_tokens * OUTPUT_USD_PER_MILLION) / 1_000_000


def file_usd(file: ScannedFile) -> float:
    """The bound for one request."""
    return usd(prompt_chars(file) / CHARS_PER_TOKEN, OUTPUT_TOKENS)


def upper_bound(files: Sequence[ScannedFile]) -> Bound:
    input_tokens = math.ceil(sum(prompt_chars(f) for f in files) / CHARS_PER_TOKEN)
    output_tokens = OUTPUT_TOKENS * len(files)
    return Bound(len(files), input_tokens, output_tokens, usd(input_tokens, output_tokens))
