"""The walk against a bare `os.walk` that opens and reads every file.

Both run over the host's standard library, on a warm file cache, in the same
process; each is timed a few times, alternating, and its best run is kept.
`scan()` should hold at least half the bare walk's files a second. Its files
are the records it returns: it leaves out `__pycache__` and binary files,
which the bare walk reads too. A third row runs `scan()` with the patterns
of a typical Python `.gitignore` as `exclude` globs, for the cost of
matching them against every path.

    python benchmarks/bench_scan.py [--repeat N] [--instructions]

`--instructions` also counts the user-space instructions of one run of each
walk under valgrind's callgrind, less those of a run that only starts up and
imports, with a fixed hash seed so that the counts repeat exactly; it needs
valgrind and takes about ten seconds.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable

from orvantel.scanner import scan
from tables import print_table

STDLIB = sysconfig.get_paths()["stdlib"]


def bare_walk(top: str) -> int:
    """Opens and reads every file below `top`; returns how many."""
    count = 0
    for folder, _, names in os.walk(top):
        for name in names:
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    f.read()
            except OSError:
                continue
            count += 1
    return count


def scanned(top: str) -> int:
    return len(scan(top))


# Patterns of the kind a Python project's .gitignore holds.
GITIGNORE = [
    "__pycache__/",
    "*.py[cod]",
    "*$py.class",
    "*.so",
    "build/",
    "dist/",
    "*.egg-info/",
    "*.egg",
    ".eggs/",
    "wheels/",
    "sdist/",
    "htmlcov/",
    ".tox/",
    ".nox/",
    ".coverage",
    ".coverage.*",
    "coverage.xml",
    "*.cover",
    ".hypothesis/",
    ".pytest_cache/",
    "*.log",
    "*.mo",
    "*.pot",
    "local_settings.py",
    "db.sqlite3",
    "instance/",
    "docs/_build/",
    "target/",
    ".ipynb_checkpoints",
    ".env",
    ".venv",
    "env/",
    "venv/",
    "/site",
    ".mypy_cache/",
]


def scanned_with_patterns(top: str) -> int:
    return len(scan(top, exclude=GITIGNORE))


def _timed(run: Callable[[str], int], top: str, times: list[float]) -> int:
    start = time.perf_counter()
    files = run(top)
    times.append(time.perf_counter() - start)
    return files


def rows(repeat: int = 5, top: str = STDLIB) -> list[dict[str, object]]:
    """One row a walk: files, best seconds, files a second, and the ratio of
    its files a second to the bare walk's."""
    runs = {
        "os.walk, open and read": bare_walk,
        "scan()": scanned,
        f"scan(exclude={len(GITIGNORE)} patterns)": scanned_with_patterns,
    }
    times: dict[str, list[float]] = {name: [] for name in runs}
    files = {name: run(top) for name, run in runs.items()}  # warms the cache
    for _ in range(repeat):
        for name, run in runs.items():
            files[name] = _timed(run, top, times[name])
    base = files["os.walk, open and read"] / min(times["os.walk, open and read"])
    table = []
    for name in runs:
        seconds = min(times[name])
        rate = files[name] / seconds
        table.append(
            {
                "benchmark": f"walk: {name}",
                "files": files[name],
                "seconds": round(seconds, 4),
                "files/s": round(rate),
                "ratio": round(rate / base, 2),
            }
        )
    return table


_CALLGRIND_TOTAL = re.compile(r"Collected\s*:\s*(\d+)")


def _instructions(code: str) -> int:
    result = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            sys.executable,
            "-c",
            code,
        ],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    match = _CALLGRIND_TOTAL.search(result.stderr)
    if match is None:
        raise RuntimeError("callgrind reported no instruction count")
    return int(match.group(1))


def instruction_rows(top: str = STDLIB) -> list[dict[str, object]]:
    """Instructions a file for one run of each walk over `top`, under
    callgrind, less a run that only imports."""
    setup = (
        f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); import bench_scan as b; "
    )
    base = _instructions(setup + "pass")
    table = []
    for name, run in (("os.walk, open and read", bare_walk), ("scan()", scanned)):
        files = run(top)
        total = _instructions(setup + f"b.{run.__name__}({top!r})") - base
        table.append(
            {
                "benchmark": f"walk instructions: {name}",
                "files": files,
                "instructions": total,
                "instructions/file": round(total / files),
            }
        )
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    print(f"tree: the standard library of Python {sys.version.split()[0]}")
    print_table(rows(args.repeat))
    if args.instructions:
        if shutil.which("valgrind") is None:
            sys.exit("bench_scan: --instructions needs valgrind")
        print()
        print_table(instruction_rows())


if __name__ == "__main__":
    main()
