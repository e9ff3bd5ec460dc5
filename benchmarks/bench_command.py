"""Benchmarks of the `orvantel summarize` command.

    python benchmarks/bench_command.py [--quick]

Three figures, each beside its goal:

- the command's own cost per uncached file with --jobs 1, against the local
  service (in a process of its own) answering at once, with the pacing set
  aside: the module's pause is rebound to nothing in its namespace and the
  run's pause between chunks set to zero. The command runs in this process;
  the module with one shared client over the same files, timed alone, is
  subtracted, which leaves what the command adds (walk, cache, estimate,
  threads, output);
- wall time with --jobs 8 against --jobs 1, 200 files, the offline service
  answering after 0.3 s, pacing included (real runs, in subprocesses);
- a rerun over an unchanged tree of 5,000 files, everything cached, against
  the walk alone, both in this process on a warm file cache; the files are
  sized like a real tree's, and a second row shows a tree of tiny files,
  where the cache lookup and the output weigh most beside the walk.

`rows()` returns the figures; run as a script it prints them as a table.
--quick uses smaller trees (the --jobs comparison then takes seconds, not
minutes) and its figures are rougher.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time
import types
from collections.abc import Callable, Iterator
from pathlib import Path

from orvantel import cli, run
from orvantel.cache import SummaryCache
from orvantel.client import shared_client
from orvantel.run import summarizer
from orvantel.scanner import scan
from orvantel.storage import FileSummary
from tables import print_table

KEY = "benchmark-key"
# The local service with its replies sent at once: it writes a reply's
# headers and body apart, and without TCP_NODELAY the body waits for the
# client's delayed acknowledgement (some 40 ms a request on Linux).
SERVICE = (
    "import socketserver, sys; socketserver.StreamRequestHandler.disable_nagle_algorithm = True; "
    "from orvantel.local_service import main; main(sys.argv[1:])"
)


def row(benchmark: str, figure: str, goal: str, met: bool | None = None) -> dict[str, object]:
    return {
        "benchmark": benchmark,
        "figure": figure,
        "goal": goal,
        "met": "" if met is None else "yes" if met else "NO",
    }


def make_tree(root: Path, count: int, *, small: bool = False) -> Path:
    """`count` Python modules, a hundred to a folder, from about 1 to 10 KB
    (the host's standard library has a median of about 5 KB a file), or all
    of about 0.7 KB when `small`."""
    for i in range(count):
        folder = root / f"package{i // 100:03}"
        folder.mkdir(parents=True, exist_ok=True)
        lines = [f'"""Module {i}."""', "import os", "import json", ""]
        for j in range(8 if small else 8 + (i * 7) % 64):
            lines += [
                f"def function_{j}(value):",
                f"    return os.path.join(str(value), '{i}-{j}')",
                "",
            ]
        lines += [f"class Thing{i}:", "    size = 1", ""]
        (folder / f"module{i:05}.py").write_text("\n".join(lines))
    return root


def command(*args: str) -> int:
    """The command in this process, its output and messages thrown away."""
    with (
        open(os.devnull, "w") as sink,
        contextlib.redirect_stdout(sink),
        contextlib.redirect_stderr(sink),
    ):
        code: int = cli.group.main(
            ["summarize", *args], prog_name="orvantel", standalone_mode=False
        )
    return code


@contextlib.contextmanager
def no_pacing() -> Iterator[None]:
    namespace = summarizer.__dict__
    previous_time, previous_pause = namespace["time"], run.PAUSE
    namespace["time"] = types.SimpleNamespace(sleep=lambda seconds: None)
    run.PAUSE = 0.0
    try:
        yield
    finally:
        namespace["time"] = previous_time
        run.PAUSE = previous_pause


@contextlib.contextmanager
def local_service(*options: str) -> Iterator[str]:
    """The local service in a process of its own, so that its work is not
    timed with the command's; yields its base URL."""
    process = subprocess.Popen(
        [sys.executable, "-c", SERVICE, *options], stdout=subprocess.PIPE, text=True
    )
    try:
        assert process.stdout is not None
        yield process.stdout.readline().strip()
    finally:
        process.terminate()
        process.wait()


@contextlib.contextmanager
def environment(**values: str) -> Iterator[None]:
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def best(repeats: int, action: Callable[[], object]) -> tuple[float, float]:
    """The least wall and CPU time of `repeats` calls of `action`."""
    wall = cpu = float("inf")
    for _ in range(repeats):
        started, started_cpu = time.perf_counter(), time.process_time()
        action()
        wall = min(wall, time.perf_counter() - started)
        cpu = min(cpu, time.process_time() - started_cpu)
    return wall, cpu


def own_cost_rows(work: Path, count: int) -> list[dict[str, object]]:
    root = make_tree(work / "own", count)
    files = scan(root)
    caches = iter(range(1000))

    def whole_command() -> None:
        assert command(str(root), "--cache", str(work / f"own-{next(caches)}.sqlite3")) == 0

    with (
        local_service() as url,
        environment(ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY=KEY, NO_PROXY="127.0.0.1"),
        no_pacing(),
    ):

        def module_alone() -> None:
            with shared_client(KEY, base_url=url):
                summarizer.summarize_files(files, KEY)

        module_alone()  # warm: connections, first-call costs
        base_wall, base_cpu = best(3, module_alone)
        cmd_wall, cmd_cpu = best(3, whole_command)
    per_file = cmd_wall / count * 1000
    own = (cmd_wall - base_wall) / count * 1000
    own_cpu = (cmd_cpu - base_cpu) / count * 1000
    return [
        row(f"command: per uncached file, --jobs 1, {count} files", f"{per_file:.2f} ms", ""),
        row(
            "command: of which the module, its client and the service",
            f"{base_wall / count * 1000:.2f} ms",
            "",
        ),
        row(
            "command: its own cost per uncached file (wall; CPU)",
            f"{own:.2f} ms; {own_cpu:.2f} ms",
            "at most 2 ms",
            own <= 2.0,
        ),
    ]


def jobs_rows(work: Path, count: int, delay: float = 0.3) -> list[dict[str, object]]:
    root = make_tree(work / "jobs", count)

    def wall(jobs: int) -> float:
        started = time.perf_counter()
        subprocess.run(
            [
                sys.executable,
                "-m",
                "orvantel",
                "summarize",
                str(root),
                "--offline",
                "--no-cache",
                "--offline-delay",
                str(delay),
                "--jobs",
                str(jobs),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        return time.perf_counter() - started

    one, eight = wall(1), wall(8)
    return [
        row(
            f"command: --jobs 8 / --jobs 1, {count} files, answers after {delay} s",
            f"{eight:.1f} s / {one:.1f} s = {eight / one:.2f}",
            "at most 0.2",
            eight / one <= 0.2,
        )
    ]


def rerun_rows(work: Path, count: int, *, small: bool = False) -> list[dict[str, object]]:
    root = make_tree(work / f"rerun-{small}", count, small=small)
    path = work / f"rerun-{small}.sqlite3"
    files = scan(root)
    cache = SummaryCache.open(path, warn=print)
    assert cache is not None
    with cache:
        cache.put_many(
            [
                (
                    f,
                    FileSummary(
                        path=f.path,
                        summary=f"Module {f.path}.",
                        exports=["function_0"],
                        dependencies=["os", "json"],
                        tags=["py"],
                        lastModified=f.lastModified,
                        size=f.size,
                        extension=f.extension,
                    ),
                )
                for f in files
            ]
        )
    walk, _ = best(5, lambda: scan(root))
    rerun, _ = best(5, lambda: command(str(root), "--offline", "--cache", str(path)))
    if small:
        return [
            row(
                f"command: the same, {count:,} files of 0.7 KB",
                f"{rerun * 1000:.0f} ms / {walk * 1000:.0f} ms = {rerun / walk:.2f}",
                "",
            )
        ]
    return [
        row(
            f"command: rerun of an unchanged tree of {count:,} files / the walk alone",
            f"{rerun * 1000:.0f} ms / {walk * 1000:.0f} ms = {rerun / walk:.2f}",
            "at most 2",
            rerun / walk <= 2,
        )
    ]


def rows(quick: bool = False) -> list[dict[str, object]]:
    with tempfile.TemporaryDirectory(prefix="orvantel-bench-") as work:
        base = Path(work)
        return [
            *own_cost_rows(base, 100 if quick else 400),
            *jobs_rows(base, 40 if quick else 200),
            *rerun_rows(base, 1000 if quick else 5000),
            *rerun_rows(base, 1000 if quick else 5000, small=True),
        ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller trees, rougher figures")
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(parser.parse_args().quick))


if __name__ == "__main__":
    main()
