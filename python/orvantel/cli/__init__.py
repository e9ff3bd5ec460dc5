"""The `orvantel` command: click's group, `orvantel summarize`, the index's
`search`, `map` and `mcp` (`orvantel.index.commands`), and `main`.

Presentation only: the options make a `Settings`, and `command.Command` runs
it to an exit status. Summaries go to standard output (or `--out`) and
nothing else does.

Each subcommand's module is imported when that subcommand runs (or when
`--help` lists them), so that a command pays only for what it uses.
"""

from __future__ import annotations

import gc
import sys
from typing import Any

import click

from orvantel.cli.exit_status import ExitStatus, help_epilog
from orvantel.cli.options import Settings, with_options

# The index's commands, from `orvantel.index.commands.BY_NAME`, by the names
# they go by in the group.
INDEX_COMMANDS = ("search", "map", "mcp")


def version_text() -> str:
    import platform

    import orvantel

    return f"orvantel {orvantel.__version__} (Python {platform.python_version()})"


class Group(click.Group):
    """A group whose index commands are imported when first asked for."""

    def list_commands(self, ctx: click.Context) -> list[str]:
        return sorted({*super().list_commands(ctx), *INDEX_COMMANDS})

    def get_command(self, ctx: click.Context, cmd_name: str) -> click.Command | None:
        if cmd_name in INDEX_COMMANDS and cmd_name not in self.commands:
            from orvantel.index.commands import BY_NAME

            for name, command in BY_NAME.items():
                self.add_command(command, name=name)
        return super().get_command(ctx, cmd_name)


def _print_version(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    if value and not ctx.resilient_parsing:
        click.echo(version_text())
        ctx.exit()


@click.group(
    cls=Group,
    name="orvantel",
    context_settings={"help_option_names": ["-h", "--help"], "show_default": True},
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
    from orvantel.cli.command import Command

    ctx.exit(int(Command(Settings(**options))()))


def main() -> None:
    try:
        group(prog_name="orvantel")
    except KeyboardInterrupt:
        # Arrived while the command was already ending.
        sys.exit(ExitStatus.INTERRUPTED)
    finally:
        # Everything is written, committed and closed by now. What is still
        # alive (the client package's 1,750 classes and their cycles, above
        # all) is left out of the collections at exit, which took half a
        # second to free what the process is about to give back anyway.
        gc.freeze()
