"""Records produced by the scanner: one per source file found."""

from dataclasses import dataclass


@dataclass
class ScannedFile:
    path: str
    extension: str
    content: str
    lastModified: float
    size: int
