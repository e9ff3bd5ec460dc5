"""Records kept by the index: one description per file."""

from dataclasses import dataclass, field
from typing import List


@dataclass
class FileSummary:
    path: str
    summary: str
    exports: List[str] = field(default_factory=list)
    dependencies: List[str] = field(default_factory=list)
    tags: List[str] = field(default_factory=list)
    lastModified: float = 0.0
    size: int = 0
    extension: str = ""
