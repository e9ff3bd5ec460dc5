"""How numbers, paths and other outside text read in the command's messages."""

from __future__ import annotations

import re

# C0 and C1 controls and DEL, which a terminal takes as commands (ESC begins
# its escape sequences), and lone surrogates, which stand for the bytes of a
# name that are not UTF-8.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")


def _escaped(match: re.Match[str]) -> str:
    code = ord(match.group())
    if 0xDC80 <= code <= 0xDCFF:  # a byte the file system's decoding kept
        return f"\\x{code - 0xDC00:02x}"
    return repr(match.group())[1:-1]


def printable(text: str) -> str:
    """`text` (a path, a name, a message quoting one) with what a terminal
    would act on written out as escapes: "\\x1b", "\\n", and "\\xff" for a
    byte of a name that is not UTF-8. Everything the command shows on
    standard error, and a table on a terminal, goes through it."""
    return _UNPRINTABLE.sub(_escaped, text)


def dollars(amount: float) -> str:
    return f"${amount:,.2f}" if amount >= 1 else f"${amount:.4f}"


def plural(count: int, noun: str, many: str | None = None) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {many or noun + 's'}"


def shorten(path: str, width: int = 48) -> str:
    return path if len(path) <= width else "…" + path[-(width - 1) :]
