"""A small tree on disk whose walk is recorded and described in a cache file,
as a run would leave it, and the index's commands run as a user runs them."""

from __future__ import annotations

import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from orvantel.cache import SummaryCache
from orvantel.index import store
from orvantel.scanner import scan
from orvantel.storage import FileSummary

# Generous: catches a hang, not slowness.
HANG_BOUND = 60.0


def reply(summary, exports=(), dependencies=(), tags=()):
    return {
        "summary": summary,
        "exports": list(exports),
        "dependencies": list(dependencies),
        "tags": list(tags),
    }


@dataclass
class Indexed:
    root: Path
    cache: Path

    def connect(self):
        return store.open_index(self.cache)

    def tree(self, conn, folder=None):
        return store.find_tree(conn, folder or self.root)


def write_tree(root: Path, paths) -> None:
    for path in paths:
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(f"# {path}\n", encoding="utf-8")


def describe(cache_path: Path, root: Path, replies: dict[str, dict]) -> None:
    """Commits summaries for the files of `root` named in `replies`, as a
    run's chunk would: through the cache, one transaction."""
    files = {f.path: f for f in scan(root)}
    with SummaryCache.open(cache_path, warn=_fail) as cache:
        cache.put_many(
            [
                (
                    files[path],
                    FileSummary(
                        path=path,
                        lastModified=files[path].lastModified,
                        size=files[path].size,
                        extension=files[path].extension,
                        **fields,
                    ),
                )
                for path, fields in replies.items()
            ]
        )


def indexed(tmp_path: Path, replies: dict[str, dict], *, undescribed=()) -> Indexed:
    """The tree of `replies`' paths (and `undescribed`), walked, recorded and
    described."""
    root = tmp_path / "tree"
    root.mkdir(exist_ok=True)
    write_tree(root, [*replies, *undescribed])
    cache_path = tmp_path / "cache.sqlite3"
    conn = store.open_index(cache_path, write=True)
    try:
        store.record_tree(conn, root, scan(root), revision=None)
    finally:
        conn.close()
    describe(cache_path, root, replies)
    return Indexed(root, cache_path)


def _fail(message: str) -> None:
    raise AssertionError(f"the cache warned: {message}")


def environment(tmp_path: Path, **extra: str) -> dict[str, str]:
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("ANTHROPIC_", "ORVANTEL_")) and name not in ("NO_COLOR",)
    }
    env.update(XDG_CACHE_HOME=str(tmp_path / "xdg-cache"), COLUMNS="120", **extra)
    return env


def orvantel(tmp_path: Path, name: str, *args: str, cwd=None, **extra: str):
    """`orvantel NAME ARGS` in a process of its own."""
    return subprocess.run(
        [sys.executable, "-m", "orvantel", name, *args],
        capture_output=True,
        text=True,
        env=environment(tmp_path, **extra),
        cwd=cwd,
        timeout=HANG_BOUND,
    )
