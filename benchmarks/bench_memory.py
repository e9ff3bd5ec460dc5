"""The peak memory of `orvantel summarize` over trees of many 6 KB files.

    python benchmarks/bench_memory.py [--quick] [--files N]...

For each size of tree (100 files to a folder, each of about 6 KB of Python),
three runs, each a child process whose peak resident memory is read with
`resource.getrusage` once it has ended:

- `--dry-run --offline` over the tree with an empty cache: the walk reads
  every file, and the estimate;
- a normal `--offline` run, `--jobs 8`, that asks the local service for
  every file and writes the summaries to /dev/null, with the pacing set
  aside (the module's pause rebound in its namespace, the run's set to 0);
- the cached rerun: the same command again, which finds every file in the
  cache and, its record trusted, opens none.

The tree's size on disk stands beside each figure: what a run that held
every file's text would add. The growth per file is the difference of two
sizes' peaks over the difference of their counts. The goals: at 300,000
files `--dry-run` and the rerun at most 400 MB and a normal run at most
500 MB, which allows about 1 KB a file over the interpreter's start; and at
most 0.5 KB a file of growth, nothing with the size of the files. `--quick`
uses 2,000 and 20,000 files; by default 10,000 and 100,000 (`--files`
picks others; the growth between the first and the last size is projected
to 300,000 files from the first size's peak). The normal run over 100,000
files makes 100,000 requests of the local service in the command's process:
some 10 to 20 minutes.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# About 6 KB a file: a docstring, imports, and functions to fill it.
FILE_BYTES = 6 * 1024
GOAL_PER_FILE_KB = 0.5

# The command with the module's pause between files and the run's between
# chunks set aside: what is measured is memory, and a paced run of 100,000
# files would take hours.
UNPACED = (
    "import sys, types; from orvantel import run, summarizer; "
    "summarizer.__dict__['time'] = types.SimpleNamespace(sleep=lambda seconds: None); "
    "run.PAUSE = 0.0; from orvantel.cli import main; "
    "sys.argv = ['orvantel', 'summarize', *sys.argv[1:]]; main()"
)

# The command in a child, its peak resident memory printed once it ends.
MEASURE = """
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
if done.returncode:
    sys.exit(done.stderr[-2000:])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def row(**fields: object) -> dict[str, object]:
    return fields


def make_tree(root: Path, count: int) -> int:
    """`count` modules of about FILE_BYTES each; their total size in bytes."""
    total = 0
    for i in range(count):
        folder = root / f"package{i // 100:04}"
        if i % 100 == 0:
            folder.mkdir(parents=True, exist_ok=True)
        lines = [f'"""Module {i} of the synthetic tree."""', "import os", "import json", ""]
        j = 0
        text = ""
        while len(text) < FILE_BYTES - 80:
            lines += [
                f"def function_{j}(value):",
                f"    return os.path.join(str(value), '{i}')",
                "",
            ]
            j += 1
            text = "\n".join(lines)
        text = text[: FILE_BYTES - 1] + "\n"
        (folder / f"module{i:06}.py").write_text(text)
        total += len(text)
    # Old enough that no file is read again for being as new as its record.
    then = time.time_ns() - 3600 * 10**9
    for folder in root.iterdir():
        for path in folder.iterdir():
            os.utime(path, ns=(then, then))
    return total


def peak_mb(*args: str, env: dict[str, str]) -> tuple[float, float]:
    """The peak resident memory of the command, unpaced, in MB, and its wall time."""
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", MEASURE, sys.executable, "-c", UNPACED, *args],
        capture_output=True,
        text=True,
        env=env,
    )
    if done.returncode:
        raise RuntimeError(done.stderr.strip())
    kb = int(done.stdout.split()[-1])  # ru_maxrss is in KB on Linux
    return kb / 1024, time.perf_counter() - started


def measure(work: Path, count: int) -> dict[str, tuple[float, float]]:
    root = work / f"tree-{count}"
    size = make_tree(root, count)
    cache = work / f"cache-{count}.sqlite3"
    env = {**os.environ, "XDG_CACHE_HOME": str(work / "xdg"), "NO_PROXY": "127.0.0.1"}
    env.pop("ANTHROPIC_API_KEY", None)
    common = (str(root), "--offline", "--cache", str(cache), "--yes")
    figures = {
        "--dry-run": peak_mb(*common, "--dry-run", env=env),
        "normal run": peak_mb(*common, "--jobs", "8", "--out", os.devnull, env=env),
        "cached rerun": peak_mb(*common, "--out", os.devnull, env=env),
    }
    figures["tree MB"] = (size / 1e6, 0.0)
    return figures


def rows(quick: bool = False, sizes: list[int] | None = None) -> list[dict[str, object]]:
    sizes = sizes or ([2_000, 20_000] if quick else [10_000, 100_000])
    table: list[dict[str, object]] = []
    with tempfile.TemporaryDirectory(prefix="orvantel-memory-") as work:
        measured = {count: measure(Path(work), count) for count in sizes}
    small, large = sizes[0], sizes[-1]
    goals = {"--dry-run": 400.0, "cached rerun": 400.0, "normal run": 500.0}
    for what in ("--dry-run", "cached rerun", "normal run"):
        for count in sizes:
            peak, wall = measured[count][what]
            table.append(
                row(
                    run=what,
                    files=f"{count:,}",
                    tree=f"{measured[count]['tree MB'][0]:,.0f} MB",
                    peak=f"{peak:,.0f} MB",
                    wall=f"{wall:.1f} s",
                    growth="",
                    goal="",
                    met="",
                )
            )
        growth = (measured[large][what][0] - measured[small][what][0]) * 1024 / (large - small)
        projected = measured[small][what][0] + growth * (300_000 - small) / 1024
        table[-1].update(
            growth=f"{growth:.2f} KB/file",
            goal=f"<= {GOAL_PER_FILE_KB} KB/file; 300,000 files <= {goals[what]:.0f} MB "
            f"(projected {projected:,.0f})",
            met="yes" if growth <= GOAL_PER_FILE_KB and projected <= goals[what] else "NO",
        )
    return table


def print_table(table: list[dict[str, object]]) -> None:
    columns = list(table[0])
    widths = [max(len(c), *(len(str(r[c])) for r in table)) for c in columns]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths, strict=True)))
    for r in table:
        print("  ".join(str(r[c]).ljust(w) for c, w in zip(columns, widths, strict=True)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 and 20,000 files")
    parser.add_argument("--files", type=int, action="append", help="a size of tree (repeatable)")
    arguments = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(arguments.quick, sorted(arguments.files) if arguments.files else None))


if __name__ == "__main__":
    main()
