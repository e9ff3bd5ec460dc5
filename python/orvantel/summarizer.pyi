# Types of the native module orvantel.summarizer.
import json as json
import re as re
import time as time
from collections.abc import Callable as Callable
from typing import List as List  # noqa: UP035 - the module binds typing's own List
from typing import Optional as Optional
from typing import (
    TypeAlias,
    TypedDict,
    type_check_only,
)

import anthropic as anthropic

from orvantel.scanner import ScannedFile as ScannedFile
from orvantel.storage import FileSummary as FileSummary

# Called by summarize_files before each file with its one-based position, the
# list's current length and the file's path; what it returns is ignored.
ProgressCallback: TypeAlias = Callable[[int, int, str], None]

@type_check_only
class CostEstimate(TypedDict):
    """What estimate_cost returns; a plain dict at run time."""

    estimatedTokens: int
    estimatedCostUSD: float

__test__: dict[str, object]

def summarize_file(file: ScannedFile, api_key: str) -> FileSummary: ...
def summarize_files(
    files: list[ScannedFile], api_key: str, on_progress: ProgressCallback | None = None
) -> list[FileSummary]: ...
def estimate_cost(files: list[ScannedFile]) -> CostEstimate: ...
