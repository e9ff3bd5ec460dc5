"""The `orvantel` command: click's group, `orvantel summarize`, the index's
`search`, `map` and `mcp` (`orvantel.index.commands`), and `main`.

Presentation only: the options make a `Settings`, and `command.Command` runs
it to an exit status. Summaries go to standard output (or `--out`) and
nothing else does.
"""

from __future__ import annotations

import importlib.metadata
import platform
import sys
from typing import Any

import click

from orvantel.cli.command import Command
from orvantel.cli.exit_status import ExitStatus, help_epilog
from orvantel.cli.options import Settings, with_options


def version_text() -> str:
    import orvantel

    version = getattr(orvantel, "__version__", None) or importlib.metadata.version("orvantel")
    return f"orvantel {version} (Python {platform.python_version()})"


def _print_version(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    if value and not ctx.resilient_parsing:
        click.echo(version_text())
        ctx.exit()


@click.group(
    name="orvantel", context_settings={"help_option_names": ["-h", "--help"], "show_default": True}
)
@click.option(
    "--version",
    is_flag=True,
    expose_value=False,
    is_eager=True,
    callback=_print_version,
    help="Show the version of orvantel and of Python, and exit.",
)
def group() -> None:
    """Describe the source files of a code base with a language model."""


@group.command(name="summarize", epilog=help_epilog())
@with_options
@click.pass_context
def summarize_command(ctx: click.Context, /, **options: Any) -> None:
    """Describe every source file under DIR, one JSON line each on standard output.

    The walk honours .gitignore and .orvantelignore files and skips hidden
    files, virtual environments, dependency folders, build output, binary,
    large and lock files. Summaries are cached: a rerun asks only for files
    that changed, that got a fallback, or that an interruption left out.
    The key is read from ANTHROPIC_API_KEY and goes to the client only.
    """
    ctx.exit(int(Command(Settings(**options))()))


def _add_index_commands() -> None:
    from orvantel.index.commands import BY_NAME

    for name, command in BY_NAME.items():
        group.add_command(command, name=name)


_add_index_commands()


def main() -> None:
    try:
        group(prog_name="orvantel")
    except KeyboardInterrupt:
        # Arrived while the command was already ending.
        sys.exit(ExitStatus.INTERRUPTED)
