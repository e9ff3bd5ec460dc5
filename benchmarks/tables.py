"""The one way the benchmarks print their tables: rows of named columns,
left-aligned, as text or as Markdown (docs/benchmarks.md shows them so)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence


def print_table(table: Sequence[Mapping[str, object]], markdown: bool = False) -> None:
    """Prints `table`, one line a row; a column is every name any row has,
    in the order they first appear, and a row without it shows a blank."""
    if not table:
        print("(no rows)")
        return
    columns = list(dict.fromkeys(c for row in table for c in row))
    cells = [[str(row.get(c, "")) for c in columns] for row in table]
    if markdown:
        print("| " + " | ".join(columns) + " |")
        print("|" + "|".join(" --- " for _ in columns) + "|")
        for line in cells:
            print("| " + " | ".join(line) + " |")
        return
    widths = [max(len(c), *(len(line[i]) for line in cells)) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths, strict=True)).rstrip())
    for line in cells:
        print("  ".join(v.ljust(w) for v, w in zip(line, widths, strict=True)).rstrip())
