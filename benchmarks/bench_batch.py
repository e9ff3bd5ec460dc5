"""Benchmarks of `orvantel summarize DIR --batch` against the local service.

    python benchmarks/bench_batch.py [--quick]

Three figures, each beside its goal:

- preparing and submitting 100,000 small files: the command in a process of
  its own, the local service in another (so that its work is not the
  command's), a fresh cache; the command's wall and CPU time and its peak
  resident memory;
- collecting: the results of that batch streamed, each handed back through
  the module, committed to the cache and written as JSON Lines to a file, in
  this process; records a second over the whole collection, the service's
  look at the batch and its request for the results included;
- splitting: requests of some 250 MiB (files showing the full 3000
  characters) submitted to the local service, which refuses a batch over
  its limit of 256 MB (decimal); the batches made and the bytes of each.

`rows()` returns the figures; run as a script it prints them as a table.
--quick uses 10,000 files and a split at a limit of 25 MB.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_command import KEY, environment, local_service, make_tree, row
from orvantel import batch
from orvantel import local_service as service_module
from orvantel.cache import SummaryCache
from orvantel.contract import Plan, plan_run
from orvantel.output import JsonLines
from orvantel.scanner import ScannedFile, scan
from tables import print_table

REPLY = (
    '```json\n{"summary": "A module of functions.", "exports": ["function_0"], '
    '"dependencies": ["os", "json"], "tags": ["python"]}\n```'
)


class Quiet:
    """Hears a batch run's events and says nothing."""

    def cache_hits(self, count: int) -> None: ...
    def submitted(self, batch_id: str, requests: int) -> None: ...
    def forgotten(self, batch_id: str, reason: str) -> None: ...
    def polled(self, counts: batch.Counts) -> None: ...
    def delivered(self, summaries: object, fallbacks: object) -> None: ...


def submit_and_collect_rows(work: Path, count: int) -> list[dict[str, object]]:
    root = make_tree(work / "tree", count, small=True)
    cache_path = work / "cache.sqlite3"
    with local_service("--reply", REPLY) as url:
        with environment(ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY=KEY, NO_PROXY="127.0.0.1"):
            process = subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "orvantel",
                    "summarize",
                    str(root),
                    "--batch",
                    "--cache",
                    str(cache_path),
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            started = time.perf_counter()
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - started
            process.returncode = os.waitstatus_to_exitcode(status)
            assert process.stderr is not None
            messages = process.stderr.read()
            process.stderr.close()
            assert process.returncode == 0, messages
            assert "1 batch" in messages, messages
        cpu = usage.ru_utime + usage.ru_stime
        rss_mb = usage.ru_maxrss / 1024  # KiB on Linux

        files = scan(root)
        cache = SummaryCache.open(cache_path, warn=print)
        assert cache is not None
        out = work / "collected.jsonl"
        with cache, open(out, "w", encoding="utf-8") as stream:
            plan = batch.plan_batches(plan_run(files, cache), cache)
            assert not plan.fresh and len(plan.todo) == count
            collect = batch.BatchRun(
                plan,
                output=JsonLines(stream),
                events=Quiet(),
                api_key=KEY,
                cache=cache,
                base_url=url,
            )
            started = time.perf_counter()
            tally = collect()
            seconds = time.perf_counter() - started
        assert tally.described == count and not tally.waiting
        assert sum(1 for _ in open(out, encoding="utf-8")) == count
    rate = count / seconds
    return [
        row(
            f"batch: {count:,} small files prepared and submitted, the whole command (wall; CPU)",
            f"{wall:.1f} s; {cpu:.1f} s",
            "under 60 s",
            wall < 60,
        ),
        row(
            "batch: the same, peak resident memory of the command",
            f"{rss_mb:,.0f} MB",
            "under 1 GB",
            rss_mb < 1024,
        ),
        row(
            f"batch: {count:,} results collected, committed and written",
            f"{rate:,.0f} records/s ({seconds:.2f} s)",
            "at least 20,000 records/s",
            rate >= 20_000,
        ),
    ]


def split_rows(total_bytes: int, limit: int) -> list[dict[str, object]]:
    # Files that show the module 3000 characters: some 3.7 KB a request.
    content = ("def function(value):\n    return value * 2\n\n" * 80)[:3000]
    [(_, _, request, _)] = batch.prepare(
        [("0" * 64, ScannedFile("pkg/m000000.py", ".py", content, 1.0, 3000))]
    )
    assert request is not None
    length = len(request)
    count = total_bytes // (length + 1)
    files = [ScannedFile(f"pkg/m{n:06}.py", ".py", content, 1.0, 3000) for n in range(count)]
    with (
        tempfile.TemporaryDirectory(prefix="orvantel-bench-split-") as work,
        open(os.devnull, "w") as sink,
        service_module.MessagesService(
            default=service_module.reply(REPLY), batch_delay=3600.0
        ) as service,
    ):
        service.batch_max_bytes = limit
        cache = SummaryCache.open(Path(work) / "cache.sqlite3", warn=print)
        assert cache is not None
        with cache:
            plan = batch.plan_batches(Plan(files, [], files), cache)
            submit = batch.BatchRun(
                plan,
                output=JsonLines(sink),
                events=Quiet(),
                api_key=KEY,
                cache=cache,
                base_url=service.url,
                max_bytes=limit,
            )
            started = time.perf_counter()
            tally = submit()
            seconds = time.perf_counter() - started
        sizes = [
            int(r.headers["content-length"])
            for r in service.requests
            if r.method == "POST" and r.path == "/v1/messages/batches"
        ]
        counts = [len(b.requests) for b in service.batches.values()]
    whole = sum(sizes)
    # A batch the service refused has a size and no count.
    parts = [f"{size / 1e6:,.2f} MB ({n:,})" for size, n in zip(sizes, counts, strict=False)]
    # At the limit: the first batch holds as much as fits, less than one request more.
    at_limit = len(sizes) >= 2 and limit - length - 1 < sizes[0] <= limit and sum(counts) == count
    return [
        row(
            f"batch: {whole / 2**20:,.0f} MiB of requests ({count:,} files) against a limit of "
            f"{limit / 1e6:,.0f} MB",
            f"{len(sizes)} batches: " + " + ".join(parts) + f", submitted in {seconds:.1f} s",
            "split at the limit",
            at_limit and not tally.unrecorded,
        )
    ]


def rows(quick: bool = False) -> list[dict[str, object]]:
    with tempfile.TemporaryDirectory(prefix="orvantel-bench-batch-") as work:
        return [
            *submit_and_collect_rows(Path(work), 10_000 if quick else 100_000),
            *split_rows(
                25 * 2**20 if quick else 250 * 2**20, 25_000_000 if quick else batch.MAX_BYTES
            ),
        ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 files, a smaller split")
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(parser.parse_args().quick))


if __name__ == "__main__":
    main()
