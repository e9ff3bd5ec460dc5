"""The commands that read the index: `search`, `map` and `mcp`.

Each finds the record of DIR (or of the nearest folder above it that has
one) in the cache file, says on standard error how many of its files are
not described yet or changed since the walk, and with --refresh walks DIR
again first, asking the model nothing. Data goes to standard output and
nothing else does; a user's error is one line and a meaningful exit code.
"""

from __future__ import annotations

import functools
import gc
import json
import os
import sqlite3
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, TypeVar

import click

from orvantel.cache import default_cache_path
from orvantel.cli import exit_status
from orvantel.cli.exit_status import ExitStatus, help_epilog
from orvantel.cli.options import a_path
from orvantel.cli.text import printable
from orvantel.index import store
from orvantel.index.store import IndexUnavailable, Tree

if TYPE_CHECKING:
    from rich.text import Text

    from orvantel.index.search import Hit

DEBUG_VARIABLE = "ORVANTEL_DEBUG"


def exit_codes(one: str) -> str:
    """The exit codes at the end of a command's --help, `one` saying what 1 means there."""
    return help_epilog(
        {
            ExitStatus.OK: "done",
            ExitStatus.FAILED: one,
            ExitStatus.USAGE: "usage: a bad option or query, DIR missing, no index for DIR, "
            "or a cache that cannot be read",
            ExitStatus.INTERNAL: "internal error",
            ExitStatus.INTERRUPTED: "interrupted",
        }
    )


F = TypeVar("F", bound=Callable[..., Any])


class Failure(exit_status.Failure):
    """Ends the command with a one-line message and an exit status, a usage error unless told."""

    def __init__(self, message: str, status: ExitStatus = ExitStatus.USAGE) -> None:
        super().__init__(message, status)


def say(text: str) -> None:
    click.echo(printable(f"orvantel: {text}"), err=True)


def plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


# --- what every command shares --------------------------------------------------------


def index_options(command: F) -> F:
    """DIR, --cache, --offline and --refresh."""
    for decorator in reversed(
        [
            click.argument("directory", metavar="[DIR]", default=".", required=False),
            click.option(
                "--cache",
                metavar="PATH",
                callback=a_path,
                show_default=str(default_cache_path()),
                help="The cache of summaries (SQLite) that `orvantel summarize` wrote.",
            ),
            click.option(
                "--offline",
                is_flag=True,
                help="Read the cache that `orvantel summarize --offline` writes.",
            ),
            click.option(
                "--refresh",
                is_flag=True,
                help="Walk DIR again first and record what it holds now; no request is made, "
                "so changed files stay undescribed until `orvantel summarize` runs.",
            ),
        ]
    ):
        command = decorator(command)
    return command


def ending(body: Callable[..., ExitStatus]) -> Callable[..., None]:
    """Runs a command's body and turns its outcome into the exit code."""

    @functools.wraps(body)
    def command(*args: Any, **kwargs: Any) -> None:
        ctx = click.get_current_context()
        try:
            code = body(*args, **kwargs)
        except Failure as failure:
            say(str(failure))
            code = failure.status
        except KeyboardInterrupt:
            code = ExitStatus.INTERRUPTED
        except BrokenPipeError:
            # The reader went away (`| head`): nothing more to say to it.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
            code = ExitStatus.FAILED
        except Exception as error:
            if os.environ.get(DEBUG_VARIABLE):
                raise
            say(f"internal error: {type(error).__name__}: {error}")
            code = ExitStatus.INTERNAL
        ctx.exit(code)

    return command


@contextmanager
def opened(
    directory: str, cache: str | None, offline: bool, refresh: bool, *, check: bool = True
) -> Iterator[tuple[sqlite3.Connection, Tree]]:
    """A connection to the cache file and the tree DIR is part of, walked
    again first when asked; with `check`, says how the record compares with
    the tree on disk. Nothing but the full-text index's catching up is written."""
    if not os.path.isdir(directory):
        raise Failure(
            f"{directory}: no such directory"
            if not os.path.exists(directory)
            else f"{directory}: not a directory"
        )
    if not store.recordable(directory):
        raise Failure(store.unrecordable_message(directory))
    # Here rather than at the top: the run's planning brings the terminal's
    # display with it, which a search in JSON Lines never shows.
    from orvantel.cli.planning import cache_file

    path = cache_file(cache, offline)
    if refresh:
        _refresh(path, directory)
    try:
        conn = store.open_index(path, warn=lambda text: say(f"warning: {text}"))
    except IndexUnavailable as error:
        raise Failure(
            f"no index for {directory}: {error}; run `orvantel summarize` first"
        ) from None
    try:
        try:
            tree = store.find_tree(conn, directory)
        except sqlite3.Error as error:
            raise Failure(f"cannot read the index in {path}: {error}") from None
        if tree is None:
            raise Failure(
                f"no index for {directory} in {path}: run `orvantel summarize {directory}` "
                "(or this command with --refresh to record what the cache already holds)"
            )
        if check:
            report_status(conn, tree, directory)
        yield conn, tree
    finally:
        conn.close()


def _refresh(path: str, directory: str) -> None:
    try:
        conn = store.open_index(path, write=True)
    except IndexUnavailable as error:
        raise Failure(str(error)) from None
    try:
        known = store.find_tree(conn, directory)
        # Walk the recorded tree DIR is part of, with the options it was walked with.
        root, walk = (known.root, known.walk) if known is not None else (directory, store.Walk())
        try:
            refreshed = store.refresh_tree(conn, root, walk)
        except OSError as error:
            raise Failure(f"cannot walk {root}: {error.strerror or error}") from None
        except sqlite3.Error as error:
            raise Failure(f"cannot record the walk in {path}: {error}") from None
        say(f"walked {root}: {plural(refreshed.files, 'file')} recorded")
    finally:
        conn.close()


def report_status(
    conn: sqlite3.Connection, tree: Tree, directory: str, paths: list[str] | None = None
) -> None:
    """Says how many files of the tree are not described yet, and how many of
    those checked (all, or `paths`) changed since the walk."""
    state = store.status(conn, tree, paths)
    parts = []
    if state.undescribed:
        parts.append(f"{state.undescribed:,} of {plural(state.files, 'file')} not described yet")
    if state.changed:
        parts.append(
            f"{len(state.changed):,} changed since the last walk"
            if paths is None
            else f"{len(state.changed):,} of those shown changed since they were described"
        )
    if parts:
        say(
            f"{directory}: " + ", ".join(parts) + f" (`orvantel summarize {directory}` "
            "describes them; files added since are found by walking again)"
        )


# --- search ------------------------------------------------------------------------------


def _marked(text: str, marks: Sequence[tuple[int, int]], style: str) -> Text:
    """`text` escaped as `printable` escapes it, its marked spans styled."""
    from rich.text import Text

    shown, at = Text(), 0
    for start, end in marks:
        shown.append(printable(text[at:start]))
        shown.append(printable(text[start:end]), style)
        at = end
    shown.append(printable(text[at:]))
    return shown


def _table(hits: list[Hit]) -> None:
    from rich.console import Console
    from rich.table import Table

    table = Table(show_edge=False, pad_edge=False, expand=True)
    table.add_column("#", justify="right", no_wrap=True)
    table.add_column("path", overflow="fold", ratio=1)
    table.add_column("summary", ratio=2)
    for hit in hits:
        table.add_row(
            str(hit.rank),
            _marked(hit.path, hit.path_marks, "bold"),
            _marked(hit.text, hit.marks, "bold reverse"),
        )
    Console(highlight=False, emoji=False, markup=False).print(table)


_line = json.JSONEncoder().encode


@click.command(epilog=exit_codes("nothing matched, or standard output was closed early"))
@click.argument("query")
@index_options
@click.option(
    "--limit", type=click.IntRange(min=1), default=10, metavar="N", help="Show at most N files."
)
@click.option(
    "--format",
    "format_",
    type=click.Choice(["table", "json"]),
    show_default="table on a terminal, else json",
    help="A table, or JSON Lines of path, score, summary and exports.",
)
@click.option(
    "--ext",
    "extensions",
    multiple=True,
    metavar="EXT",
    help="Only files with this extension, as `py` or `.py` (repeatable: any of them).",
)
@click.option(
    "--tag",
    "tags",
    multiple=True,
    metavar="TAG",
    help="Only files with this tag (repeatable: all of them).",
)
@ending
def search(
    query: str,
    directory: str,
    cache: str | None,
    offline: bool,
    refresh: bool,
    limit: int,
    format_: str | None,
    extensions: tuple[str, ...],
    tags: tuple[str, ...],
) -> ExitStatus:
    """Find the files of DIR whose summary, exports, path, dependencies or tags hold QUERY.

    QUERY is SQLite FTS5's syntax: words (every one must occur), `pars*` for a
    prefix, "a phrase" in double quotes, OR, NOT, parentheses, and a column
    filter such as `exports:cache`. Results are ranked by bm25, with a match
    in a path or an export weighing more than one in a summary.
    """
    from orvantel.index.search import QueryError, search

    # Stating every file of a large tree would take longer than the search:
    # only the files shown are compared with the tree on disk.
    with opened(directory, cache, offline, refresh, check=False) as (conn, tree):
        try:
            hits = search(conn, tree, query, limit=limit, extensions=extensions, tags=tags)
            report_status(conn, tree, directory, [hit.path for hit in hits])
        except QueryError as error:
            raise Failure(
                f"cannot search for {query!r}: {error} (a word with punctuation goes in "
                'double quotes: "foo-bar")'
            ) from None
        except sqlite3.Error as error:
            raise Failure(f"cannot read the index: {error}") from None
    if not hits:
        say(f"nothing in {directory} matches {query!r}")
        return ExitStatus.FAILED
    if (format_ or ("table" if sys.stdout.isatty() else "json")) == "table":
        _table(hits)
    else:
        sys.stdout.write(
            "".join(
                _line(
                    {"path": h.path, "score": h.score, "summary": h.summary, "exports": h.exports}
                )
                + "\n"
                for h in hits
            )
        )
        sys.stdout.flush()
    return ExitStatus.OK


# --- map ---------------------------------------------------------------------------------


@click.command("map", epilog=exit_codes("standard output was closed early"))
@index_options
@click.option(
    "--format",
    "format_",
    type=click.Choice(["markdown", "xml", "json"]),
    default="markdown",
    help="The map's form: Markdown with a Mermaid diagram, XML or JSON.",
)
@click.option(
    "--max-tokens",
    type=click.IntRange(min=1),
    metavar="N",
    show_default="no limit",
    help="Keep the map within N tokens: the most central files with their details, "
    "the next by name alone.",
)
@ending
def map_(
    directory: str,
    cache: str | None,
    offline: bool,
    refresh: bool,
    format_: str,
    max_tokens: int | None,
) -> ExitStatus:
    """A map of DIR for a model's context or a reader: its folders and files,
    each file's summary and exports, the files most central in the tree's own
    dependency graph first.
    """
    from orvantel.index.codemap import BudgetTooSmall, code_map

    # As for search, only the files shown are compared with the tree on
    # disk; no collection runs while a large tree's records live.
    with (
        opened(directory, cache, offline, refresh, check=False) as (
            conn,
            tree,
        ),
        store.paused_collection(),
    ):
        try:
            outlines = store.outlines(conn, tree)
            if not outlines:
                report_status(conn, tree, directory, [])
                raise Failure(
                    f"no described files in {directory}: run `orvantel summarize {directory}`"
                )
            mapped = code_map(
                outlines,
                name=tree.name,
                format=format_,
                max_tokens=max_tokens,
                details=lambda paths: store.details(conn, tree, paths),
            )
            shown = list(mapped.shown)
            report_status(conn, tree, directory, shown if len(shown) < mapped.files else None)
            # The command ends with the map: its hundred thousand records,
            # made while no collection ran, are never scanned by one.
            gc.freeze()
        except BudgetTooSmall as error:
            raise Failure(f"--max-tokens {max_tokens:,} is too small: {error}") from None
        except sqlite3.Error as error:
            raise Failure(f"cannot read the index: {error}") from None
    sys.stdout.write(mapped.text)
    sys.stdout.flush()
    if max_tokens is not None and mapped.detailed < mapped.files:
        say(
            f"map of {plural(mapped.files, 'file')} in {mapped.tokens:,} tokens: "
            f"{mapped.detailed:,} with details, {mapped.listed:,} by name, "
            f"{mapped.omitted:,} left out"
        )
    return ExitStatus.OK


# --- mcp ---------------------------------------------------------------------------------


@click.command(epilog=exit_codes("standard output was closed early"))
@index_options
@ending
def mcp(directory: str, cache: str | None, offline: bool, refresh: bool) -> ExitStatus:
    """Serve the index of DIR to a coding agent: an MCP server over standard
    input and output, with the tools search_code, describe_file, code_map
    and list_files. It only reads the cache, and never asks the model.
    """
    from orvantel.index.mcp_server import serve

    with opened(directory, cache, offline, refresh) as (conn, tree):
        pass
    from orvantel.cli.planning import cache_file

    serve(cache_file(cache, offline), tree)
    return ExitStatus.OK


# By the names they go by in the `orvantel` group.
BY_NAME = {"search": search, "map": map_, "mcp": mcp}
