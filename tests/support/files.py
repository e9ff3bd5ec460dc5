"""Scanned-file records as the walk makes them, for tests that need a few."""

from __future__ import annotations

from orvantel.scanner import ScannedFile


def scanned(
    path: str = "src/app.py",
    content: str = "import os\n",
    extension: str | None = None,
    lastModified: float = 5.0,  # noqa: N803 - the record's own field name
    size: int | None = None,
) -> ScannedFile:
    """A record for `path`; the extension comes from the path's last name and
    the size from the content unless given."""
    if extension is None:
        name = path.rsplit("/", 1)[-1]
        extension = name[name.rindex(".") :] if "." in name else ""
    return ScannedFile(
        path=path,
        extension=extension,
        content=content,
        lastModified=lastModified,
        size=len(content) if size is None else size,
    )
