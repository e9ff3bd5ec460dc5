"""Benchmarks of the `orvantel summarize` command.

    python benchmarks/bench_command.py [--quick] [--nothing-sent]

Figures, each beside its goal:

- the command's own cost per uncached file with --jobs 1, against the local
  service (in a process of its own) answering at once, with the pacing set
  aside: the module's pause is rebound to nothing in its namespace and the
  run's pause between chunks set to zero. The command runs in this process;
  the module with one shared client over the same files, timed alone, is
  subtracted, which leaves what the command adds (walk, cache, estimate,
  threads, output);
  and its interpreter time per uncached file, the client package's
  included: the CPU time of the whole command over the tree less that over
  a quarter of it, over the files between the two;
- wall time with --jobs 8 against --jobs 1, 200 files, the offline service
  answering after 0.3 s, pacing included (real runs, in subprocesses);
- a rerun over an unchanged tree of 5,000 files, everything cached, against
  the walk alone, both in this process on a warm file cache; the files are
  sized like a real tree's, and a second row shows a tree of tiny files,
  where the cache lookup and the output weigh most beside the walk.

What a run that sends nothing costs, each in a process of its own and
against a bare walk that opens and reads every file (`bench_scan.bare_walk`,
in a process of its own too), best of a few runs, over a copy of the host's
standard library (the original sits in no git work tree only by chance: a
pyenv build's is inside pyenv's own) and a tree of synthetic modules:

- `--dry-run`, and a rerun that finds every file in the cache (its tree
  recorded by a first rerun, its files' times an hour back so that none is
  read again as racy), over the standard library and 10,000 and 100,000
  modules; with valgrind, the user-space instructions of one run of each
  beside its time (callgrind, the hash seed fixed; --quick leaves them out,
  and takes 2,000 modules). Goals: `--dry-run` over the standard library in
  at most 0.6 s, the rerun at most 1.0 times the bare walk at 10,000 files
  and 0.5 times at 100,000;
- beside them, what a rerun that opens no file cannot go below: the
  command's start (a rerun of one cached module), and a process that only
  lists each tree and takes every file's status.

Workers against the limit, jobs / (delay + 0.2 s), with the local service in
a process of its own answering after 0.3 s: at --jobs 1, 8, 16, 32 and 64,
each worker with one chunk of 8 files (4 with --quick), the throughput is
the requests after the first wave over the time from the first request's
arrival to the last's, as the service recorded them (`--record`). A last
row runs 64 workers against a service that answers at once and counts the
client's retries (its log says each) and how long the first 64 requests
took to arrive, which a listen backlog too short for them stretches to a
second or more.

Peak memory figures belong beside these (`/usr/bin/time -v`); they are not
taken here.

`rows()` returns the figures; run as a script it prints them as a table.
--quick uses smaller trees (the --jobs comparison then takes seconds, not
minutes) and its figures are rougher.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import types
from collections.abc import Callable, Iterator
from pathlib import Path

from orvantel import cli, run
from orvantel.cache import OFFLINE_MARK, SummaryCache
from orvantel.client import shared_client
from orvantel.run import summarizer
from orvantel.scanner import scan
from orvantel.storage import FileSummary
from tables import print_table

HERE = Path(__file__).resolve().parent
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
    # A quarter of the tree: what a run costs whatever its size (the walk's
    # start, screening's tables, the estimate) drops out of the difference.
    quarter = make_tree(work / "own-quarter", count // 4)
    files = scan(root)
    caches = iter(range(1000))

    def whole_command(tree: Path = root) -> None:
        assert command(str(tree), "--cache", str(work / f"own-{next(caches)}.sqlite3")) == 0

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
        _, quarter_cpu = best(3, lambda: whole_command(quarter))
    marginal_cpu = (cmd_cpu - quarter_cpu) / (count - count // 4) * 1000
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
        row(
            "command: interpreter time per uncached file, the client package's included "
            f"({count} files less {count // 4})",
            f"{marginal_cpu:.2f} ms",
            "at most 3 ms",
            marginal_cpu <= 3.0,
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
        # An offline run's answers: the rerun below is an offline one.
        cache.mark(lambda empty: OFFLINE_MARK)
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
    assert command(str(root), "--offline", "--cache", str(path)) == 0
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


# --- what a run that sends nothing costs ------------------------------------------------

STDLIB = sysconfig.get_paths()["stdlib"]
_CALLGRIND_TOTAL = re.compile(r"Collected\s*:\s*(\d+)")
# A bare walk that opens and reads every file, as a command of its own.
BARE_WALK = (
    "import sys; sys.path.insert(0, sys.argv[1]); from bench_scan import bare_walk; "
    "bare_walk(sys.argv[2])"
)
# What a rerun that opens no file cannot do without: listing the tree and
# taking each file's status, in plain Python, as a command of its own.
BARE_STAT = (
    "import os, sys\n"
    "for folder, _, names in os.walk(sys.argv[1]):\n"
    "    for name in names:\n"
    "        os.stat(os.path.join(folder, name))\n"
)


def copy_stdlib(target: Path) -> Path:
    """The host's standard library, without its installed packages and byte code."""
    shutil.copytree(
        STDLIB, target, ignore=shutil.ignore_patterns("site-packages", "__pycache__"), symlinks=True
    )
    return target


def process_best(repeats: int, args: list[str], env: dict[str, str]) -> float:
    """The least wall time of `repeats` runs of `args` in a process of its own."""
    best_wall = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        subprocess.run(
            args, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        best_wall = min(best_wall, time.perf_counter() - started)
    return best_wall


def instructions(args: list[str], env: dict[str, str]) -> int | None:
    """User-space instructions of one run of `args` under callgrind; None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *args],
        capture_output=True,
        text=True,
        check=True,
        env={**env, "PYTHONHASHSEED": "0"},
    )
    found = _CALLGRIND_TOTAL.search(done.stderr)
    return int(found.group(1)) if found else None


def fill_cache(root: Path, path: Path) -> None:
    """Every file under `root` described in the cache at `path`, as an
    offline run would have."""
    cache = SummaryCache.open(path, warn=print)
    assert cache is not None
    with cache:
        cache.mark(lambda empty: OFFLINE_MARK)
        cache.put_many(
            [
                (
                    f,
                    FileSummary(
                        path=f.path,
                        summary=f"Module {f.path}.",
                        exports=[],
                        dependencies=[],
                        tags=["py"],
                        lastModified=f.lastModified,
                        size=f.size,
                        extension=f.extension,
                    ),
                )
                for f in scan(root)
            ]
        )


def aged(root: Path) -> Path:
    """`root` with every file's time an hour back: none is then as new as
    the moment a run reads it, which a rerun would read again (the racy case)."""
    then = time.time_ns() - 3600 * 10**9
    for folder, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(folder, name), ns=(then, then), follow_symlinks=False)
    return root


# The goal of a rerun against the bare walk, by the number of modules.
RERUN_GOALS = {10_000: 1.0, 100_000: 0.5}


def nothing_sent_rows(work: Path, *, quick: bool) -> list[dict[str, object]]:
    repeats = 3 if quick else 5
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANTHROPIC_")}
    env["XDG_CACHE_HOME"] = str(work / "xdg-cache")
    sizes = [2000] if quick else [10_000, 100_000]
    trees = [("the standard library", aged(copy_stdlib(work / "stdlib")))] + [
        (f"{count:,} modules", aged(make_tree(work / f"modules-{count}", count))) for count in sizes
    ]
    table = []
    # What every run pays before its walk: a rerun of one cached file.
    one = aged(make_tree(work / "one-module", 1))
    fill_cache(one, work / "one-module.sqlite3")
    rerun_one = [sys.executable, "-m", "orvantel", "summarize", str(one), "--offline"]
    rerun_one += ["--cache", str(work / "one-module.sqlite3")]
    process_best(1, rerun_one, env)
    start = process_best(repeats, rerun_one, env)
    table.append(row("nothing sent: rerun, 1 module (the command's start)", f"{start:.2f} s", ""))
    for name, root in trees:
        cache = work / f"{root.name}.sqlite3"
        fill_cache(root, cache)
        orvantel = [sys.executable, "-m", "orvantel", "summarize", str(root)]
        runs = {
            "bare walk, every file read": [sys.executable, "-c", BARE_WALK, str(HERE), str(root)],
            "listing and status of every file, none read": [
                sys.executable,
                "-c",
                BARE_STAT,
                str(root),
            ],
            "--dry-run": [*orvantel, "--dry-run", "--no-cache"],
            "rerun, everything cached": [*orvantel, "--offline", "--cache", str(cache)],
        }
        # The first rerun records the tree, which the others then trust.
        process_best(1, runs["rerun, everything cached"], env)
        walls = {what: process_best(repeats, args, env) for what, args in runs.items()}
        counts = {what: None if quick else instructions(args, env) for what, args in runs.items()}
        files = len(scan(root))
        for what, wall in walls.items():
            ratio = wall / walls["bare walk, every file read"]
            goal, met = "", None
            if what == "--dry-run" and name == "the standard library":
                goal, met = "at most 0.6 s", wall <= 0.6
            if what.startswith("rerun") and files in RERUN_GOALS:
                goal = f"at most {RERUN_GOALS[files]} x the bare walk"
                met = ratio <= RERUN_GOALS[files]
            count = counts[what]
            shown = f"{wall:.2f} s" + (f"; {count / 1e6:,.0f} M instructions" if count else "")
            table.append(
                row(
                    f"nothing sent: {what}, {name} ({files:,} files)",
                    shown + (f" ({ratio:.2f} x the bare walk)" if ratio != 1 else ""),
                    goal,
                    met,
                )
            )
    return table


# --- workers against the limit ---------------------------------------------------------


@contextlib.contextmanager
def recording_service(record: Path, *options: str) -> Iterator[str]:
    """The local service in a process of its own, recording its requests to
    `record` when it stops; yields its URL."""
    process = subprocess.Popen(
        [sys.executable, "-m", "orvantel.local_service", "--stop-with-stdin"]
        + ["--record", str(record), *options],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout is not None and process.stdin is not None
        yield process.stdout.readline().strip()
    finally:
        assert process.stdin is not None
        process.stdin.close()
        process.wait()


def recorded_run(work: Path, root: Path, jobs: int, delay: float) -> tuple[list[float], int, int]:
    """One run at `jobs` against a recording service: the arrival times of
    its requests, the most answered at once, and the client's retries."""
    record = work / f"record-{jobs}-{delay}.jsonl"
    with recording_service(record, "--delay", str(delay)) as url:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANTHROPIC_")}
        env.update(
            ANTHROPIC_BASE_URL=url,
            ANTHROPIC_API_KEY=KEY,
            ANTHROPIC_LOG="info",  # says each retry
            NO_PROXY="127.0.0.1",
        )
        done = subprocess.run(
            [sys.executable, "-m", "orvantel", "summarize", str(root), "--no-cache"]
            + ["--jobs", str(jobs)],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            check=True,
        )
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    arrivals = sorted(line["at"] for line in lines if "at" in line)
    return arrivals, int(lines[-1]["max_in_flight"]), done.stderr.count("Retrying request")


def throughput_rows(work: Path, *, quick: bool, delay: float = 0.3) -> list[dict[str, object]]:
    per_worker = 4 if quick else 8
    goals = {32: 0.9, 64: 0.85}
    table = []
    for jobs in (1, 8, 16, 32, 64):
        root = make_tree(work / f"throughput-{jobs}", jobs * per_worker)
        arrivals, at_once, retries = recorded_run(work, root, jobs, delay)
        rate = (len(arrivals) - jobs) / (arrivals[-1] - arrivals[0])
        limit = jobs / (delay + 0.2)
        ratio = rate / limit
        goal = goals.get(jobs)
        table.append(
            row(
                f"workers: --jobs {jobs}, answers after {delay} s, against the limit",
                f"{rate:.1f} / {limit:.1f} files/s = {ratio:.2f}; {at_once} at once, "
                f"{retries} retried",
                f"at least {goal}" if goal else "",
                ratio >= goal if goal else None,
            )
        )
    jobs = 64
    root = make_tree(work / "at-once", jobs)
    arrivals, at_once, retries = recorded_run(work, root, jobs, 0.0)
    spread = (arrivals[jobs - 1] - arrivals[0]) * 1000
    table.append(
        row(
            f"workers: --jobs {jobs}, answers at once: the first {jobs} requests' arrivals",
            f"within {spread:.0f} ms; {retries} retried",
            "no retry, none waits for the kernel's (1 s)",
            retries == 0 and spread < 1000,
        )
    )
    return table


def rows(quick: bool = False, nothing_sent: bool = False) -> list[dict[str, object]]:
    with tempfile.TemporaryDirectory(prefix="orvantel-bench-") as work:
        base = Path(work)
        if nothing_sent:
            return nothing_sent_rows(base, quick=quick)
        return [
            *own_cost_rows(base, 100 if quick else 400),
            *jobs_rows(base, 40 if quick else 200),
            *rerun_rows(base, 1000 if quick else 5000),
            *rerun_rows(base, 1000 if quick else 5000, small=True),
            *nothing_sent_rows(base, quick=quick),
            *throughput_rows(base, quick=quick),
        ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller trees, rougher figures")
    parser.add_argument(
        "--nothing-sent", action="store_true", help="only what a run that sends nothing costs"
    )
    arguments = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(arguments.quick, arguments.nothing_sent))


if __name__ == "__main__":
    main()
