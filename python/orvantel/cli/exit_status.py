"""How the commands end: one exit status for each way, with what it means.

The meanings write the exit codes at the end of each command's `--help` and
the README's table of them.
"""

from __future__ import annotations

from collections.abc import Mapping
from enum import IntEnum


class ExitStatus(IntEnum):
    """The commands' exit codes. `brief` is the line in `summarize --help`,
    `meaning` the README's sentence."""

    brief: str
    meaning: str

    def __new__(cls, value: int, brief: str, meaning: str) -> ExitStatus:
        member = int.__new__(cls, value)
        member._value_ = value
        member.brief = brief
        member.meaning = meaning
        return member

    OK = (
        0,
        "done (fallbacks are listed in the report)",
        "Done; fallbacks, if any, are counted in the report.",
    )
    FAILED = (
        1,
        "nothing described: no source files, the cost refused, or files lost to an error",
        "Nothing to describe (no source files: the message says what was skipped), the run not"
        ' started (`--max-cost`, or "no" at the question), files lost to an error in the run, or'
        " standard output closed early; for `search`, nothing matched.",
    )
    USAGE = (
        2,
        "usage: a bad option, DIR missing or not a directory, ANTHROPIC_API_KEY not set",
        "Usage: a bad option, DIR missing or not a directory, `ANTHROPIC_API_KEY` not set"
        " (without `--offline`); for `search`, `map` and `mcp`, a bad query, no index for DIR,"
        " or a cache that cannot be read.",
    )
    ALL_FALLBACKS = (
        3,
        "every request gave a fallback, or the key was refused: check the key and the network",
        "Every request gave a fallback, or the service refused the key (the run stops at the"
        " first refusal): check the key and the network.",
    )
    INTERNAL = (
        4,
        "internal error",
        "Internal error: a one-line message; set `ORVANTEL_DEBUG=1` for the traceback.",
    )
    OUTPUT = (
        5,
        "the summaries could not be written; what was answered is kept in the cache",
        "The summaries could not be written: `--out` not writable (checked before any request),"
        " standard output closed, or a write that failed later, such as a full disk; what was"
        " answered is kept in the cache.",
    )
    HANGUP = (
        129,
        "hung up (SIGHUP); what was described is kept in the cache",
        "Hung up (SIGHUP), ended as Ctrl-C ends it; committed summaries are in the cache.",
    )
    INTERRUPTED = (
        130,
        "interrupted; what was described is kept in the cache",
        "Interrupted; committed summaries are in the cache.",
    )
    TERMINATED = (
        143,
        "terminated (SIGTERM); what was described is kept in the cache",
        "Terminated (SIGTERM), ended as Ctrl-C ends it; committed summaries are in the cache.",
    )


class Failure(Exception):
    """Ends the command with a one-line message and an exit status."""

    def __init__(self, message: str, status: ExitStatus) -> None:
        super().__init__(message)
        self.status = status


def help_epilog(briefs: Mapping[ExitStatus, str] | None = None) -> str:
    """The exit codes as `--help` ends with them: every status with its
    brief, or those of `briefs`, each with the line given there. Click keeps
    the lines after `\\b` as they are."""
    lines = {status: status.brief for status in ExitStatus} if briefs is None else briefs
    width = max(len(str(status.value)) for status in ExitStatus) + 2
    rows = [f"  {str(status.value).ljust(width)}{brief}" for status, brief in lines.items()]
    return "\n".join(["\b", "Exit codes:", *rows])


def markdown_table() -> str:
    """The README's table of exit codes."""
    rows = [f"| {status.value} | {status.meaning} |" for status in ExitStatus]
    return "\n".join(["| Exit code | Meaning |", "|---|---|", *rows]) + "\n"
