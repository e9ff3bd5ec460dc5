"""`orvantel mcp`: the index of one tree as a Model Context Protocol server
over standard input and output.

Four tools, each giving what the matching command gives: `search_code`
(`orvantel search`), `describe_file` (a file's record, as `summarize`
wrote it), `code_map` (`orvantel map`, in Markdown) and `list_files`. The
server writes nothing but the full-text index's own catching up with what
runs committed meanwhile; it imports nothing that could reach the model,
and it returns nothing of a file but its summary. A path that leaves the tree's folder is
refused.
"""

from __future__ import annotations

import os
import sqlite3
from typing import Any

from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.types import ToolAnnotations

from orvantel.index import codemap, search, store
from orvantel.index.store import Tree

NAME = "orvantel"
# The default budget of `code_map`: an agent's context is not the place
# for the map of a whole large tree.
MAP_TOKENS = 8000

_READ_ONLY = ToolAnnotations(read_only_hint=True, open_world_hint=False)


class TreeTools:
    """The tools' work, on one connection (the server's event loop thread's)."""

    def __init__(self, conn: sqlite3.Connection, tree: Tree) -> None:
        self.conn = conn
        self.tree = tree

    def fresh(self) -> None:
        """Brings the full-text index up to what runs have committed since the last call."""
        try:
            store.catch_up(self.conn)
        except sqlite3.OperationalError:
            pass  # read it as it is: a run holds the lock, or the file is read-only

    def _inside(self, path: str, what: str) -> str:
        relative = store.relative_path(self.tree, path)
        if relative is None:
            raise ToolError(f"{what} {path!r} is outside the indexed tree {self.tree.folder}")
        return relative

    def search_code(self, query: str, limit: int = search.LIMIT) -> dict[str, Any]:
        if limit < 1:
            raise ToolError("limit must be at least 1")
        try:
            hits = search.search(self.conn, self.tree, query, limit=limit)
        except search.QueryError as error:
            raise ToolError(f"bad query {query!r}: {error}") from None
        return {
            "results": [
                {"path": h.path, "score": h.score, "summary": h.summary, "exports": h.exports}
                for h in hits
            ]
        }

    def describe_file(self, path: str) -> dict[str, Any]:
        relative = self._inside(path, "path")
        record = store.describe(self.conn, self.tree, relative)
        if record is None:
            recorded = store.is_recorded(self.conn, self.tree, relative)
            raise ToolError(
                f"{relative!r} is recorded but not described yet"
                if recorded
                else f"{relative!r} is not a file of the index"
            )
        try:
            now = os.stat(os.path.join(self.tree.folder, relative))
            changed = now.st_size != record.size or now.st_mtime != record.lastModified
        except OSError:
            changed = True
        return {
            "path": record.path,
            "summary": record.summary,
            "exports": record.exports,
            "dependencies": record.dependencies,
            "tags": record.tags,
            "lastModified": record.lastModified,
            "size": record.size,
            "extension": record.extension,
            "changedSinceDescribed": changed,
        }

    def code_map(self, max_tokens: int | None = MAP_TOKENS, path_prefix: str = "") -> str:
        part = self.tree.narrowed(self._inside(path_prefix, "path_prefix"))
        outlines = store.outlines(self.conn, part)
        if not outlines:
            raise ToolError(f"no described files below {path_prefix!r}")
        try:
            return codemap.code_map(
                outlines,
                name=part.name,
                max_tokens=max_tokens,
                details=lambda paths: store.details(self.conn, part, paths),
            ).text
        except codemap.BudgetTooSmall as error:
            raise ToolError(f"max_tokens {max_tokens} is too small: {error}") from None

    def list_files(self, path_prefix: str = "") -> dict[str, Any]:
        folder = self._inside(path_prefix, "path_prefix")
        part = self.tree.narrowed(folder)
        # Relative to the tree, as describe_file takes them.
        above = folder + "/" if folder else ""
        described = [above + s.path for s in store.described(self.conn, part)]
        known = set(described)
        return {
            "files": described,
            "notDescribedYet": [
                above + p for p in store.paths(self.conn, part) if above + p not in known
            ],
        }


def build_server(conn: sqlite3.Connection, tree: Tree) -> MCPServer[Any]:
    """The server over `tree`'s index, reading through `conn`. Its tools are
    coroutines, so they all run on the event loop's thread, which owns `conn`."""
    tools = TreeTools(conn, tree)
    server: MCPServer[Any] = MCPServer(
        NAME,
        instructions=(
            f"What each source file under {tree.folder} does, as summaries kept by orvantel: "
            "search them, describe one file, or get a map of the tree ranked by how central "
            "each file is in its dependency graph. Paths are relative to that folder."
        ),
        log_level="WARNING",
    )

    @server.tool(annotations=_READ_ONLY)
    async def search_code(query: str, limit: int = search.LIMIT) -> dict[str, Any]:
        """Full-text search over the files' paths, summaries, exports, dependencies and tags
        (SQLite FTS5 syntax: words, "a phrase", prefix*, OR, NOT, column:word), best first.
        Each result has path, score (higher is better), summary and exports."""
        tools.fresh()
        return tools.search_code(query, limit)

    @server.tool(annotations=_READ_ONLY)
    async def describe_file(path: str) -> dict[str, Any]:
        """The summary, exports, dependencies and tags of one file (path relative to the
        tree), and whether it changed on disk since it was described."""
        tools.fresh()
        return tools.describe_file(path)

    @server.tool(annotations=_READ_ONLY)
    async def code_map(max_tokens: int | None = MAP_TOKENS, path_prefix: str = "") -> str:
        """A Markdown map of the tree (or of the folder path_prefix): folders and files, the
        most central files first with their summaries and exports, within max_tokens tokens
        (null for no limit)."""
        tools.fresh()
        return tools.code_map(max_tokens, path_prefix)

    @server.tool(annotations=_READ_ONLY)
    async def list_files(path_prefix: str = "") -> dict[str, Any]:
        """The described files of the tree (or below the folder path_prefix), and those
        recorded but not described yet."""
        tools.fresh()
        return tools.list_files(path_prefix)

    return server


def serve(cache_path: str | os.PathLike[str], tree: Tree) -> None:
    """Serves `tree`'s index over standard input and output until the client leaves."""
    conn = store.open_index(cache_path)
    try:
        build_server(conn, tree).run("stdio")
    finally:
        conn.close()
