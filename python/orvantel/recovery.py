"""Replies that a run kept as they arrived but never made into summaries.

A run of requests keeps each reply's text in the cache the moment it comes
back (`client.Replies`, at the seam), while the module makes summaries of a
whole chunk before the run commits them: Ctrl-C, a kill or a crash in the
middle of a chunk leaves paid replies behind with no summary. The next run
turns them into summaries before it plans: each goes back through the
module's own `summarize_file`, against a stand-in for the client package
whose `messages.create` answers with the kept text (as batch collection
reads its results), so the summary, or the fallback, is the module's. The
summaries are committed, so the plan finds them cached; a fallback's reply is
dropped and its file asked for again, as any fallback is.
"""

from __future__ import annotations

from collections.abc import Sequence
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any

from orvantel.cache import cache_keys
from orvantel.client import standing_in
from orvantel.storage import FileSummary, as_json_allows, is_fallback

if TYPE_CHECKING:
    from orvantel.cache import SummaryCache
    from orvantel.scanner import ScannedFile

# What the module is given as the key: the stand-in sends nothing.
STAND_IN_KEY = "orvantel-recovery-stand-in"


class _Replay:
    """Stands where the package stands: `messages.create` answers with the
    kept text in hand."""

    def __init__(self) -> None:
        self.text = ""

    def Anthropic(self, **kwargs: Any) -> _Replay:
        return self

    @property
    def messages(self) -> _Replay:
        return self

    def create(self, **kwargs: Any) -> Any:
        return SimpleNamespace(content=[SimpleNamespace(type="text", text=self.text)])


def recover(files: Sequence[ScannedFile], cache: SummaryCache) -> int:
    """Makes the kept replies of these files into summaries and commits
    them; how many. Nothing is computed when no reply is kept, as after
    every run that ended by itself."""
    if not cache.has_kept_replies():
        return 0
    keys = cache_keys(files)
    kept = cache.kept_replies(keys)
    if not kept:
        return 0
    from orvantel import summarizer

    replay = _Replay()
    described: list[tuple[str, FileSummary]] = []
    with standing_in(replay):
        for key, file in zip(keys, files, strict=True):
            text = kept.get(key)
            if text is None:
                continue
            replay.text = text
            summary = summarizer.summarize_file(file, STAND_IN_KEY)
            if not is_fallback(file, summary):
                described.append((key, as_json_allows(summary)))
    cache.put_keyed(described)
    # Those committed went with their summaries; the rest made fallbacks.
    cache.forget_replies(kept)
    return len(described)
