"""What the module sends for each file, as the tool needs to know it: the
model, the reply limit, the cut of the content and the prompt's fixed text.

The module builds its prompt in C++ from its own copy of these pieces; the
tests check that both give the same prompt.  Everything that depends on the
request (the cache key, the cost bound, the local service) reads it here.
"""

from __future__ import annotations

import hashlib

MODEL = "claude-haiku-4-5"
MAX_TOKENS = 400
# Characters of a file's content that the prompt holds at most.
CONTENT_LIMIT = 3000
# Characters screened for secrets past CONTENT_LIMIT, at most, to finish
# the line the prompt's content ends in.
STRADDLE = 1024


def sent_text(content: str) -> str:
    """The part of `content` that is screened: what the prompt holds, and
    the rest of the line it ends in."""
    if len(content) <= CONTENT_LIMIT:
        return content
    end = content.find("\n", CONTENT_LIMIT, CONTENT_LIMIT + STRADDLE)
    return content[: CONTENT_LIMIT + STRADDLE if end < 0 else end]


# The prompt is PROMPT_HEAD, the path, PROMPT_FENCE, the extension without
# its dots, a newline, the content's first CONTENT_LIMIT characters, then
# PROMPT_TAIL.
PROMPT_HEAD = (
    "You are analyzing a source code file for a developer tool.\n"
    "Analyze this file and respond ONLY with a JSON object (no markdown, no explanation).\n"
    "\n"
    "File path: "
)
PROMPT_FENCE = "\nFile content:\n```"
PROMPT_NEWLINE = "\n"
PROMPT_TAIL = (
    "\n```\n"
    "\n"
    "Respond with this exact JSON structure:\n"
    "{\n"
    '  "summary": "1-2 sentence description of what this file does",\n'
    '  "exports": ["list", "of", "exported", "functions/classes/variables"],\n'
    '  "dependencies": ["list", "of", "key", "imports/dependencies"],\n'
    '  "tags": ["relevant", "keywords", "for", "search", "e.g.", "auth", "database", "api", "ui"]\n'
    "}"
)
PROMPT_PIECES = (PROMPT_HEAD, PROMPT_FENCE, PROMPT_NEWLINE, PROMPT_TAIL)

# The prompt's fixed text around the path, the extension and the content.
PROMPT_CHARS = sum(map(len, PROMPT_PIECES))


def prompt(path: str, extension: str, content: str) -> str:
    """The prompt the module sends for a file with these attributes."""
    return (
        PROMPT_HEAD
        + path
        + PROMPT_FENCE
        + extension.lstrip(".")
        + PROMPT_NEWLINE
        + content[:CONTENT_LIMIT]
        + PROMPT_TAIL
    )


def _digest() -> str:
    parts = (MODEL, str(MAX_TOKENS), str(CONTENT_LIMIT), *PROMPT_PIECES)
    framed = b"".join(len(p).to_bytes(8, "big") + p.encode() for p in parts)
    return hashlib.sha256(framed).hexdigest()


# Caches key their answers by this, so a changed request asks again.  It
# follows from the request itself; the request that caches were first keyed
# under keeps its name "1", so that what was paid for under it stays found.
_FIRST_FORMAT = "cc87945c226d44ce2c981aa20fa02439acfa6a5bb45685c50189e15a6bc9f552"
PROMPT_FORMAT = "1" if _digest() == _FIRST_FORMAT else _digest()
