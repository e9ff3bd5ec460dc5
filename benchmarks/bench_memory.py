"""The peak memory of `orvantel summarize` over trees of many 6 KB files.

    python benchmarks/bench_memory.py [--quick | --full] [--files N]...
                                      [--normal-up-to N] [--jobs N]

For each size of tree (100 files to a folder, each of about 6 KB of Python),
five runs, each the command in a child process of its own, and each against
the local service of `--offline`, which runs in a process of its own:

- `--dry-run` over the tree with an empty cache: the walk reads and keys
  every file, screening reads them again, and the estimate;
- `--batch` submitting, with another empty cache: every file read again and
  made into its request, streamed to the service in batches of at most
  100,000 requests;
- `--batch` collecting: the same command again, which finds the batches
  ended (the service's batch delay is 0), reads their results back through
  the module, commits them and writes the summaries to /dev/null;
- the cached rerun: the same command without `--batch`, which finds every
  file in the cache and, its record of the tree trusted, opens none;
- a normal run, `--jobs 8` (`--jobs` picks another count), over the first
  cache, which asks the service for every file and writes the summaries to
  /dev/null, with the pacing set aside (the module's pause rebound in its
  namespace, the run's set to 0). `--normal-up-to N` leaves it out above N
  files: 100,000 requests take some minutes, 300,000 three times as long.

Each run checks that it did what it is there for (every file submitted,
collected, or found in the cache). The figure is the command's own peak
resident memory, `getrusage(RUSAGE_SELF)` read in the command's process as
it ends: the service's memory is not in it. The tree's size on disk stands
beside each figure: what a run that held every file's text would add. The
growth per file is the difference of the peaks of the first and the last
size over the difference of their counts. The goals: at 300,000 files
`--dry-run` and the rerun at most 400 MB, a normal run at most 500 MB,
`--batch` submitting or collecting at most 600 MB; and at most 0.5 KB a
file of growth, nothing with the size of the files. Where 300,000 files
were not measured, the growth projects the first size's peak to 300,000
files.

`--quick` uses 2,000 and 20,000 files; by default 10,000 and 100,000;
`--full` 10,000, 100,000 and 300,000 (1.8 GB of tree, under the temporary
folder, deleted with each size's caches once the size is measured), with
the normal run up to 100,000 files unless `--normal-up-to` says otherwise;
`--files` picks the sizes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# About 6 KB a file: a docstring, imports, and functions to fill it.
FILE_BYTES = 6 * 1024
GOAL_PER_FILE_KB = 0.5
AT = 300_000  # the size of tree the goals name
GOALS_MB = {
    "--dry-run": 400.0,
    "--batch submitting": 600.0,
    "--batch collecting": 600.0,
    "cached rerun": 400.0,
    "normal run": 500.0,
}
RUNS = tuple(GOALS_MB)

# Where the command's process writes its own peak, in KB, as it ends.
PEAK_VARIABLE = "ORVANTEL_BENCH_PEAK"
_COMMAND = (
    "import os, resource, sys\n"
    "{setup}"
    "from orvantel.cli import main\n"
    "sys.argv = ['orvantel', 'summarize', *sys.argv[1:]]\n"
    "try:\n"
    "    main()\n"
    "finally:\n"
    "    with open(os.environ['" + PEAK_VARIABLE + "'], 'w') as out:\n"
    "        out.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n"
)
# A run that makes no request, as the user runs it: the client package is
# imported only if the command needs it.
PLAIN = _COMMAND.format(setup="")
# The normal run with the module's pause between files and the run's between
# chunks set aside: what is measured is memory, and a paced run of 100,000
# files would take hours. The client package stays deferred, as the command
# defers it, and loads where the command first needs it.
UNPACED = _COMMAND.format(
    setup=(
        "import types\n"
        "from orvantel.deferred import defer_package\n"
        "defer_package()\n"
        "from orvantel import run, summarizer\n"
        "summarizer.__dict__['time'] = types.SimpleNamespace(sleep=lambda seconds: None)\n"
        "run.PAUSE = 0.0\n"
    )
)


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


class Measured:
    """One run: the command's peak, in MB, and its wall time."""

    def __init__(self, mb: float, wall: float) -> None:
        self.mb = mb
        self.wall = wall


def peak(code: str, *args: str, env: dict[str, str], expect: str) -> Measured:
    """The command run as `code` with `args`, which must say `expect` on
    standard error; its peak and wall time."""
    with tempfile.NamedTemporaryFile("r", suffix=".peak") as peaks:
        started = time.perf_counter()
        done = subprocess.run(
            [sys.executable, "-c", code, *args],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env={**env, PEAK_VARIABLE: peaks.name},
        )
        wall = time.perf_counter() - started
        if done.returncode:
            raise RuntimeError(done.stderr.strip()[-2000:])
        if expect not in done.stderr:
            raise RuntimeError(f"the run did not say {expect!r}:\n{done.stderr[-2000:]}")
        kb = int(peaks.read())  # ru_maxrss is in KB on Linux
    return Measured(kb / 1024, wall)


def measure(work: Path, count: int, *, normal: bool, jobs: int) -> dict[str, Measured]:
    root = work / f"tree-{count}"
    size = make_tree(root, count)
    requests, batches = work / f"requests-{count}.sqlite3", work / f"batches-{count}.sqlite3"
    env = {**os.environ, "XDG_CACHE_HOME": str(work / "xdg"), "NO_PROXY": "127.0.0.1"}
    env.pop("ANTHROPIC_API_KEY", None)
    every = f"{count:,} of {count:,} files described"

    def common(cache: Path) -> tuple[str, ...]:
        return (str(root), "--offline", "--cache", str(cache), "--yes", "--out", os.devnull)

    figures = {
        "--dry-run": peak(
            PLAIN, *common(requests), "--dry-run", env=env, expect=f"{count:,} to request"
        ),
        "--batch submitting": peak(
            PLAIN,
            *common(batches),
            "--batch",
            env=env,
            expect=f"{count:,} requests submitted",
        ),
        "--batch collecting": peak(
            PLAIN, *common(batches), "--batch", env=env, expect=f"{every} in"
        ),
        "cached rerun": peak(
            PLAIN, *common(batches), env=env, expect=f"({count:,} from the cache)"
        ),
    }
    if normal:
        figures["normal run"] = peak(
            UNPACED, *common(requests), "--jobs", str(jobs), env=env, expect=f"{every} in"
        )
    figures["tree"] = Measured(size / 1e6, 0.0)
    # 1.8 GB at 300,000 files, and as much again of batches: gone before the next size.
    shutil.rmtree(root)
    for path in work.iterdir():
        if path.name.startswith((requests.name, batches.name, batches.stem + "-batches")):
            if path.is_dir():
                shutil.rmtree(path)
            else:
                path.unlink()
    return figures


def rows(
    quick: bool = False,
    sizes: list[int] | None = None,
    *,
    normal_up_to: int | None = None,
    jobs: int = 8,
) -> list[dict[str, object]]:
    sizes = sizes or ([2_000, 20_000] if quick else [10_000, 100_000])
    table: list[dict[str, object]] = []
    with tempfile.TemporaryDirectory(prefix="orvantel-memory-") as work:
        measured = {
            count: measure(
                Path(work),
                count,
                normal=normal_up_to is None or count <= normal_up_to,
                jobs=jobs,
            )
            for count in sizes
        }
    for what in RUNS:
        counts = [count for count in sizes if what in measured[count]]
        for count in counts:
            figure = measured[count][what]
            table.append(
                row(
                    run=what,
                    files=f"{count:,}",
                    tree=f"{measured[count]['tree'].mb:,.0f} MB",
                    peak=f"{figure.mb:,.0f} MB",
                    wall=f"{figure.wall:.1f} s",
                    growth="",
                    goal="",
                    met="",
                )
            )
        if len(counts) < 2:
            continue
        small, large = counts[0], counts[-1]
        first, last = measured[small][what].mb, measured[large][what].mb
        growth = (last - first) * 1024 / (large - small)
        if AT in counts:
            at, how = measured[AT][what].mb, "measured"
        else:
            at, how = first + growth * (AT - small) / 1024, "projected"
        table[-1].update(
            growth=f"{growth:.2f} KB/file",
            goal=f"<= {GOAL_PER_FILE_KB} KB/file; {AT:,} files <= {GOALS_MB[what]:.0f} MB "
            f"({how} {at:,.0f})",
            met="yes" if growth <= GOAL_PER_FILE_KB and at <= GOALS_MB[what] else "NO",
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
    sizes = parser.add_mutually_exclusive_group()
    sizes.add_argument("--quick", action="store_true", help="2,000 and 20,000 files")
    sizes.add_argument("--full", action="store_true", help="10,000, 100,000 and 300,000 files")
    parser.add_argument("--files", type=int, action="append", help="a size of tree (repeatable)")
    parser.add_argument(
        "--normal-up-to", type=int, help="leave the normal run out above this many files"
    )
    parser.add_argument("--jobs", type=int, default=8, help="the normal run's --jobs")
    arguments = parser.parse_args()
    chosen = sorted(arguments.files) if arguments.files else None
    normal_up_to = arguments.normal_up_to
    if arguments.full:
        chosen = chosen or [10_000, 100_000, AT]
        normal_up_to = normal_up_to or 100_000
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(arguments.quick, chosen, normal_up_to=normal_up_to, jobs=arguments.jobs))


if __name__ == "__main__":
    main()
