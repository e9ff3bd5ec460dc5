"""Benchmarks of `orvantel summarize` under an account's rate limits.

    python benchmarks/bench_limits.py [--quick] [--files N] [--jobs J ...] [--burst SECONDS]

A tree of N small Python modules (1,000; 200 with --quick) is described
with `--offline` against an account of 300 requests and 60,000 input tokens
a minute (`--offline-rpm 300 --offline-tpm 60000`), once for each --jobs
value (`auto` and 16 by default), each run a subprocess with a cache of its
own. Each row gives the run's wall time, the files described and the
fallbacks (from its JSON output: a fallback's summary is the extension,
" file at " and the path), the requests the service received and those it
answered 429 and 529 (from its record, which the command writes where
ORVANTEL_OFFLINE_RECORD says), and the throughput once warmed up: the
requests answered 200 that arrived after the first 10 s, a second, over the
limit's 300 / 60 = 5 a second. Goals, for `--jobs auto`: no fallback, at
least 0.9 of the limit's throughput, at most 2% of the requests answered
429. A command that does not know `--jobs auto` gets a row that says so.

A last row runs with no limit, the service answering after 0.3 s: `--jobs
auto` against the best of `--jobs` 8, 16 and 32, each by its requests
answered a second from the first's arrival to the last's. Goal: at least
0.9 of the best.

An account's buckets hold a whole minute of each limit, as the real
service describes them: a run's first 300 requests (or 60,000 input tokens)
go at once. --burst SECONDS makes them hold that many seconds instead
(`--offline-burst`), as a service that enforces its limit over shorter
intervals does.

`rows()` returns the figures; run as a script it prints them as a table.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from tables import print_table

RPM, TPM = 300, 60_000
WARM_UP = 10.0  # seconds after the first request that the throughput leaves out
DELAY = 0.3  # the service's answer time in the rows with no limit
FIXED = (8, 16, 32)
TIMEOUT = 3600.0  # a run that hangs fails the benchmark instead of holding it


def make_tree(root: Path, count: int) -> Path:
    """`count` small Python modules, a hundred to a folder."""
    for i in range(count):
        folder = root / f"package{i // 100:02}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"module{i:04}.py").write_text(
            f'"""Module {i}."""\nimport os\n\n\ndef function_{i}(value):\n'
            f"    return os.path.join(str(value), '{i}')\n"
        )
    return root


def is_fallback(summary: dict[str, Any]) -> bool:
    """Whether an output record is a fallback, as `orvantel.storage.fallback` makes them."""
    return bool(
        summary["summary"] == f"{summary['extension']} file at {summary['path']}"
        and summary["exports"] == []
        and summary["dependencies"] == []
    )


class Run:
    """One run of the command against the offline service, and what it left."""

    def __init__(self, work: Path, tree: Path, name: str, options: Sequence[str]) -> None:
        record = work / f"record-{name}.jsonl"
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANTHROPIC_")}
        env.update(
            XDG_CACHE_HOME=str(work / "xdg-cache"),
            NO_PROXY="127.0.0.1",
            ORVANTEL_OFFLINE_RECORD=str(record),
        )
        command = [sys.executable, "-m", "orvantel", "summarize", str(tree), "--offline"]
        command += ["--cache", str(work / f"cache-{name}.sqlite3"), "--format", "json"]
        started = time.perf_counter()
        done = subprocess.run(
            [*command, *options],
            env=env,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        self.wall = time.perf_counter() - started
        # A usage error: this command does not take the options (--jobs auto, say).
        said = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
        self.refused = said.removeprefix("Error: ") if done.returncode == 2 else None
        if self.refused is not None:
            return
        if done.returncode not in (0, 3):  # 3: some files fell back
            raise RuntimeError(f"the run {name} failed ({done.returncode}): {done.stderr}")
        summaries = json.loads(done.stdout)
        self.files = len(summaries)
        self.fallbacks = sum(is_fallback(s) for s in summaries)
        lines = [json.loads(line) for line in record.read_text().splitlines()]
        self.requests = [line for line in lines if line.get("path") == "/v1/messages"]
        self.statuses = Counter(line["status"] for line in self.requests)

    def answered(self) -> list[float]:
        return sorted(r["at"] for r in self.requests if r["status"] == 200)

    def warm_rate(self) -> float | None:
        """Requests answered 200 a second, of those that arrived after the first WARM_UP s."""
        if not self.requests:
            return None
        first = min(r["at"] for r in self.requests)
        later = [at for at in self.answered() if at >= first + WARM_UP]
        if len(later) < 2:
            return None
        return (len(later) - 1) / (later[-1] - later[0])

    def rate(self) -> float:
        """Requests answered 200 a second, from the first's arrival to the last's."""
        answered = self.answered()
        return (len(answered) - 1) / (answered[-1] - answered[0]) if len(answered) > 1 else 0.0


def limited_row(work: Path, tree: Path, jobs: str, burst: float | None) -> dict[str, object]:
    options = ["--offline-rpm", str(RPM), "--offline-tpm", str(TPM), "--jobs", jobs]
    if burst is not None:
        options += ["--offline-burst", str(burst)]
    run = Run(work, tree, f"limited-{jobs}", options)
    name = f"--jobs {jobs}, {RPM} rpm, {TPM:,} input tpm"
    if run.refused is not None:
        return {"run": name, "wall": f"not run: {run.refused}"}
    limit = RPM / 60
    rate = run.warm_rate()
    requests = len(run.requests)
    refused = run.statuses[429]
    share = refused / requests if requests else 0.0
    row: dict[str, object] = {
        "run": name,
        "wall": f"{run.wall:.1f} s",
        "described": f"{run.files - run.fallbacks} of {run.files}",
        "fallbacks": run.fallbacks,
        "requests": requests,
        "429": f"{refused} ({share:.0%})",
        "529": run.statuses[529],
        "throughput": "over before 10 s"
        if rate is None
        else f"after 10 s, {rate:.2f} / {limit:.0f} a second = {rate / limit:.2f}",
    }
    if jobs == "auto":
        row["goal"] = "0 fallbacks, at least 0.9, at most 2% 429"
        met = run.fallbacks == 0 and rate is not None and rate / limit >= 0.9 and share <= 0.02
        row["met"] = "yes" if met else "NO"
    return row


def unlimited_row(work: Path, tree: Path) -> dict[str, object]:
    delay = ["--offline-delay", str(DELAY)]
    fixed = {jobs: Run(work, tree, f"free-{jobs}", [*delay, "--jobs", str(jobs)]) for jobs in FIXED}
    best_jobs = max(fixed, key=lambda jobs: fixed[jobs].rate())
    best = fixed[best_jobs].rate()
    name = f"no limit, answers after {DELAY} s: --jobs auto against the best fixed"
    auto = Run(work, tree, "free-auto", [*delay, "--jobs", "auto"])
    shown = ", ".join(f"--jobs {jobs} {fixed[jobs].rate():.1f}/s" for jobs in FIXED)
    if auto.refused is not None:
        return {"run": name, "wall": f"--jobs auto not run: {auto.refused}", "throughput": shown}
    ratio = auto.rate() / best
    return {
        "run": name,
        "wall": f"{auto.wall:.1f} s",
        "described": f"{auto.files - auto.fallbacks} of {auto.files}",
        "fallbacks": auto.fallbacks,
        "requests": len(auto.requests),
        "throughput": f"{auto.rate():.1f}/s against --jobs {best_jobs}'s {best:.1f}/s = "
        f"{ratio:.2f} ({shown})",
        "goal": "at least 0.9",
        "met": "yes" if ratio >= 0.9 else "NO",
    }


def rows(
    quick: bool = False,
    files: int | None = None,
    jobs: Sequence[str] = ("auto", "16"),
    burst: float | None = None,
) -> list[dict[str, object]]:
    count = files if files is not None else 200 if quick else 1000
    with tempfile.TemporaryDirectory(prefix="orvantel-bench-limits-") as work:
        base = Path(work)
        tree = make_tree(base / "tree", count)
        table = [limited_row(base, tree, j, burst) for j in jobs]
        table.append(unlimited_row(base, tree))
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200 files, not 1,000")
    parser.add_argument("--files", type=int, default=None, metavar="N", help="the tree's files")
    parser.add_argument(
        "--jobs",
        nargs="+",
        default=["auto", "16"],
        metavar="J",
        help="the --jobs of each limited run (default: auto 16)",
    )
    parser.add_argument(
        "--burst",
        type=float,
        default=None,
        metavar="SECONDS",
        help="the seconds of each limit the account's buckets hold (default: a minute)",
    )
    arguments = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(arguments.quick, arguments.files, arguments.jobs, arguments.burst))


if __name__ == "__main__":
    main()
