"""How numbers and paths read in the command's messages."""

from __future__ import annotations


def dollars(amount: float) -> str:
    return f"${amount:,.2f}" if amount >= 1 else f"${amount:.4f}"


def plural(count: int, noun: str, many: str | None = None) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {many or noun + 's'}"


def shorten(path: str, width: int = 48) -> str:
    return path if len(path) <= width else "…" + path[-(width - 1) :]
