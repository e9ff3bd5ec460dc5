"""Benchmarks of the index: search, keeping it in step, and the map.

    python benchmarks/bench_index.py [--quick]

An index of 100,000 summaries (10,000 with --quick) of a tree of as many
small files on disk, a hundred to a folder, each summary a few sentences of
words drawn by their frequency in the host's standard library's docstrings,
with exports, tags and dependencies on other modules of the tree (some
modules much more depended on than others). The figures, each beside its
goal:

- a search in this process: the 95th percentile and the median over a mix
  of queries (one word, two words, a prefix, a phrase, a filter by tag or
  extension);
- the whole search command in a process of its own, a JSON Lines search
  (the best of a few runs), the status check that stats every file included;
- keeping the full-text index in step: committing chunks of 16 summaries
  as a run does, into a copy of that index with the run's tree recorded,
  against a cache whose commits note nothing for the index, the extra
  time of each commit, and of all of them with the catching up at the
  run's end; back to back, and apart as a run's commits come while it
  waits on the service, the index catching up meanwhile;
- the map with --max-tokens 8000 in this process and as a command;
- the size of a map beside that of a full pack (the text of every file the
  walk keeps) for this project and for the host's standard library, their
  summaries made by the offline service's describer, in this process.

`rows()` returns the figures; run as a script it prints them as a table.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections.abc import Iterator, Sequence
from pathlib import Path

from bench_command import row
from orvantel import local_service
from orvantel.cache import SummaryCache, cache_keys
from orvantel.index import codemap, search, store
from orvantel.scanner import ScannedFile, scan
from orvantel.storage import FileSummary
from tables import print_table

ROOT = Path(__file__).resolve().parent.parent
STDLIB = sysconfig.get_paths()["stdlib"]
SEED = 21
PER_FOLDER = 100
CHUNK = 16
# Seconds between a run's commits as the service answers: far less than a
# request takes, and more than the cache's pause before it catches up.
WAIT = 0.1

SEARCH_P95_MS = 20.0
SEARCH_PROCESS_S = 0.4
IN_STEP_EXTRA = 0.20
MAP_S = 3.0


def vocabulary() -> tuple[list[str], list[int]]:
    """Words of the standard library's docstrings and how often each occurs."""
    counts: collections.Counter[str] = collections.Counter()
    word = re.compile(r"[a-z]{3,}")
    docstring = re.compile(r'"""(.*?)"""', re.S)
    for path in sorted(Path(STDLIB).glob("*.py"))[:400]:
        text = path.read_text(encoding="utf-8", errors="replace")
        for block in docstring.findall(text):
            counts.update(word.findall(block.lower()))
    common = counts.most_common(8000)
    return [w for w, _ in common], [n for _, n in common]


class Corpus:
    """A deterministic tree of `count` modules and a summary of each."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.words, self.weights = vocabulary()
        self.random = random.Random(SEED)

    def path(self, i: int) -> str:
        return f"pkg{i // (PER_FOLDER * 10):03}/sub{i // PER_FOLDER % 10}/module{i:06}.py"

    def module(self, i: int) -> str:
        return self.path(i)[:-3].replace("/", ".")

    def sentence(self, size: int) -> str:
        return " ".join(self.random.choices(self.words, self.weights, k=size)).capitalize() + "."

    def reply(self, i: int) -> dict[str, object]:
        r = self.random
        # Layers, as code has them: a few modules of the module's own folder
        # (cycles among them allowed), one of a lower folder, and one of the
        # few that nearly everything uses (a power law over the tree).
        folder = i // PER_FOLDER * PER_FOLDER
        targets = {folder + r.randrange(min(PER_FOLDER, self.count - folder)) for _ in range(3)}
        if folder:
            targets.add(r.randrange(folder))
        targets.add(min(int(r.paretovariate(1.2)) - 1, self.count - 1))
        return {
            "summary": " ".join(self.sentence(r.randint(8, 16)) for _ in range(2)),
            "exports": [
                "_".join(r.choices(self.words[:3000], k=2)) for _ in range(r.randint(1, 5))
            ],
            "dependencies": ["os", "json", *(self.module(t) for t in sorted(targets) if t != i)],
            "tags": ["python", *r.choices(self.words[:500], k=2)],
        }

    def queries(
        self, summaries: Sequence[dict[str, object]]
    ) -> list[tuple[str, dict[str, object]]]:
        r = random.Random(SEED + 1)
        middle = self.words[50:3000]
        found: list[tuple[str, dict[str, object]]] = []
        for _ in range(40):
            found.append((r.choice(middle), {}))
            found.append((f"{r.choice(middle)} {r.choice(middle)}", {}))
            found.append((r.choice(middle)[:4] + "*", {}))
            text = str(r.choice(summaries)["summary"]).split()
            start = r.randrange(len(text) - 2)
            found.append(('"' + " ".join(text[start : start + 2]).strip(".") + '"', {}))
            found.append((r.choice(middle), {"tags": ["python"]}))
            found.append((r.choice(middle), {"extensions": [".py"]}))
        return found


def build(work: Path, count: int) -> tuple[Path, Path, Corpus, list[dict[str, object]]]:
    """The tree on disk, its cache with the index, recorded and described."""
    corpus = Corpus(count)
    root = work / "tree"
    files: list[ScannedFile] = []
    for i in range(count):
        path = root / corpus.path(i)
        if i % PER_FOLDER == 0:
            path.parent.mkdir(parents=True, exist_ok=True)
        content = f'"""Module {i}."""\nimport os\n'
        path.write_text(content)
        st = path.stat()
        files.append(ScannedFile(corpus.path(i), ".py", content, st.st_mtime, st.st_size))
    cache_path = work / "cache.sqlite3"
    replies = [corpus.reply(i) for i in range(count)]
    keys = cache_keys(files)
    with SummaryCache.open(cache_path, warn=print) as cache:
        conn = store.open_index(cache_path, write=True)
        store.record_tree(conn, root, files, keys, revision=None)
        conn.close()
        for start in range(0, count, 5000):
            cache.put_keyed(
                [
                    (keys[i], FileSummary(files[i].path, **replies[i]))  # type: ignore[arg-type]
                    for i in range(start, min(start + 5000, count))
                ]
            )
    return root, cache_path, corpus, replies


def percentile(values: Sequence[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


def search_rows(
    cache_path: Path, root: Path, corpus: Corpus, replies: list[dict[str, object]]
) -> list[dict[str, object]]:
    conn = store.open_index(cache_path)
    tree = store.find_tree(conn, root)
    assert tree is not None
    queries = corpus.queries(replies)
    for query, options in queries[:20]:  # warm the page cache
        search.search(conn, tree, query, **options)  # type: ignore[arg-type]
    times: list[float] = []
    found = 0
    for query, options in queries:
        start = time.perf_counter()
        hits = search.search(conn, tree, query, **options)  # type: ignore[arg-type]
        times.append((time.perf_counter() - start) * 1000)
        found += bool(hits)
    conn.close()
    p95 = percentile(times, 0.95)
    return [
        row(
            f"search, in process ({len(queries)} queries, {found} with results)",
            f"p95 {p95:.1f} ms, median {statistics.median(times):.1f} ms, max {max(times):.1f} ms",
            f"p95 <= {SEARCH_P95_MS:.0f} ms",
            p95 <= SEARCH_P95_MS,
        )
    ]


def process_seconds(*args: str, repeats: int = 5) -> float:
    """The best wall time of `python -m orvantel args`, its output thrown away."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(
            [sys.executable, "-m", "orvantel", *args],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=False,
        )
        best = min(best, time.perf_counter() - start)
    return best


def process_rows(cache_path: Path, root: Path, corpus: Corpus) -> list[dict[str, object]]:
    query = corpus.words[400]
    seconds = process_seconds(
        "search",
        query,
        str(root),
        "--cache",
        str(cache_path),
        "--format",
        "json",
    )
    return [
        row(
            f"`orvantel search {query}`, whole process (JSON Lines)",
            f"{seconds:.3f} s",
            f"<= {SEARCH_PROCESS_S} s",
            seconds <= SEARCH_PROCESS_S,
        )
    ]


class Unindexed(SummaryCache):
    """The cache as it was before the index: its commits note nothing for
    the full-text index, and nothing catches up."""

    def _note_for_index(self, conn: sqlite3.Connection, keys: list[str]) -> bool:
        return False


def commit_run(
    work: Path,
    source: Path,
    pairs: Sequence[tuple[str, FileSummary]],
    scanned: Sequence[ScannedFile] | None,
    wait: float,
) -> tuple[float, float]:
    """A run's commits in chunks of CHUNK into a copy of `source`, `wait`
    seconds apart (the run waiting on the service); with the index when the
    run's tree `scanned` is given (recorded first, caught up at the end, as
    a run does), else as the cache was before it. The seconds the commits
    took, and the catching up at the end."""
    path = work / "commit.sqlite3"
    for leftover in (path, Path(f"{path}-wal"), Path(f"{path}-shm")):
        leftover.unlink(missing_ok=True)
    shutil.copyfile(source, path)
    kind = SummaryCache if scanned is not None else Unindexed
    cache = kind.open(path, warn=print)
    assert cache is not None
    with cache:
        if scanned is not None:
            conn = store.open_index(path, write=True)
            store.record_tree(
                conn, work / "commit-tree", scanned, [key for key, _ in pairs], revision=None
            )
            conn.close()
        took = 0.0
        for at in range(0, len(pairs), CHUNK):
            if wait:
                time.sleep(wait)
            start = time.perf_counter()
            cache.put_keyed(pairs[at : at + CHUNK])
            took += time.perf_counter() - start
        start = time.perf_counter()
        cache.catch_up_index()
        caught_up = time.perf_counter() - start
    return took, caught_up


def commit_rows(
    work: Path,
    cache_path: Path,
    corpus: Corpus,
    replies: list[dict[str, object]],
    files: int = 4000,
) -> list[dict[str, object]]:
    """A run of `files` new files committed in chunks, as a run does, into
    a copy of the index of 100,000 summaries: with the index and without
    it (a cache whose commits note nothing, without the index's triggers on
    the summaries), as the cache was before it. Back to back, then each
    commit WAIT after the last, the time a run waits on the service, in
    which the index catches up on a thread of its own. The best of a few
    runs of each, interleaved."""
    scanned = [
        ScannedFile(f"new/{corpus.path(i)}", ".py", f"# {i}\n", 1.0, 4) for i in range(files)
    ]
    keys = cache_keys(scanned)
    pairs = [
        (keys[i], FileSummary(scanned[i].path, **replies[i % len(replies)]))  # type: ignore[arg-type]
        for i in range(files)
    ]
    bare = work / "commit-bare.sqlite3"
    shutil.copyfile(cache_path, bare)
    conn = sqlite3.connect(bare)
    with conn:
        for trigger in ("summary_changed", "summary_removed"):
            conn.execute(f"DROP TRIGGER {trigger}")
    conn.close()
    table: list[dict[str, object]] = []
    for wait in (0.0, WAIT):
        commits: dict[bool, float] = {}
        caught_up = float("inf")
        for indexed in (False, True) * 3:
            took, end = commit_run(
                work, cache_path if indexed else bare, pairs, scanned if indexed else None, wait
            )
            commits[indexed] = min(commits.get(indexed, float("inf")), took)
            if indexed:
                caught_up = min(caught_up, end)
        extra = commits[True] / commits[False] - 1
        whole = (commits[True] + caught_up) / commits[False] - 1
        per_chunk = {k: v / (files / CHUNK) * 1000 for k, v in commits.items()}
        pace = (
            "back to back"
            if not wait
            else f"{wait * 1000:.0f} ms apart, the index caught up meanwhile"
        )
        table += [
            row(
                f"commits of chunks of {CHUNK} into the index of the summaries above, kept in "
                f"step ({files:,} new files), {pace}",
                f"{per_chunk[True]:.3f} ms against {per_chunk[False]:.3f} ms a chunk: {extra:+.0%}",
                f"<= +{IN_STEP_EXTRA:.0%}",
                extra <= IN_STEP_EXTRA,
            ),
            row(
                "the same with the catching up at the run's end",
                f"{(commits[True] + caught_up) * 1000:.0f} ms against "
                f"{commits[False] * 1000:.0f} ms ({caught_up * 1000:.0f} ms catching up): "
                f"{whole:+.0%}",
                f"<= +{IN_STEP_EXTRA:.0%}",
                whole <= IN_STEP_EXTRA,
            ),
        ]
    return table


def map_rows(cache_path: Path, root: Path) -> list[dict[str, object]]:
    conn = store.open_index(cache_path)
    tree = store.find_tree(conn, root)
    assert tree is not None
    # As the command does it: no collection over this process's own records
    # of the corpus while the map is made.
    with store.paused_collection():
        start = time.perf_counter()
        mapped = codemap.code_map(
            store.outlines(conn, tree),
            name=tree.name,
            max_tokens=8000,
            details=lambda paths: store.details(conn, tree, paths),
        )
        seconds = time.perf_counter() - start
    conn.close()
    process = process_seconds(
        "map",
        str(root),
        "--cache",
        str(cache_path),
        "--max-tokens",
        "8000",
        repeats=2,
    )
    return [
        row(
            f"map --max-tokens 8000, in process ({mapped.files:,} files)",
            f"{seconds:.2f} s, {mapped.tokens:,} tokens: {mapped.detailed:,} detailed, "
            f"{mapped.listed:,} by name",
            f"<= {MAP_S:.0f} s",
            seconds <= MAP_S,
        ),
        row(
            "map --max-tokens 8000, whole process",
            f"{process:.2f} s",
            f"<= {MAP_S:.0f} s",
            process <= MAP_S,
        ),
    ]


def offline_summaries(files: Sequence[ScannedFile]) -> list[FileSummary]:
    """What the offline service would describe each file as."""
    described = []
    for f in files:
        reply = local_service.describe_text(f.path, f.extension.lstrip("."), f.content)
        described.append(
            FileSummary(
                f.path, lastModified=f.lastModified, size=f.size, extension=f.extension, **reply
            )
        )
    return described


def pack_rows(name: str, top: str) -> list[dict[str, object]]:
    files = scan(top)
    pack = sum(len(f.content.encode("utf-8", "surrogatepass")) for f in files)
    mapped = codemap.code_map(offline_summaries(files), name=name)
    size = len(mapped.text.encode("utf-8", "surrogatepass"))
    return [
        row(
            f"map of {name} ({len(files):,} files) beside a full pack",
            f"map {size / 1024:,.0f} KiB ({mapped.tokens:,} tokens), pack {pack / 1024:,.0f} KiB "
            f"({codemap.count_tokens('x' * pack):,} tokens): {pack / size:.0f} times the map",
            "",
        )
    ]


@contextlib.contextmanager
def workspace() -> Iterator[Path]:
    with tempfile.TemporaryDirectory(prefix="orvantel-bench-index-") as work:
        yield Path(work)


def rows(quick: bool = False) -> list[dict[str, object]]:
    count = 10_000 if quick else 100_000
    with workspace() as work:
        root, cache_path, corpus, replies = build(work, count)
        table = [
            row(
                f"index of {count:,} summaries",
                f"{os.path.getsize(cache_path) / 2**20:.0f} MiB cache file",
                "",
            )
        ]
        table += search_rows(cache_path, root, corpus, replies)
        table += process_rows(cache_path, root, corpus)
        table += commit_rows(work, cache_path, corpus, replies)
        table += map_rows(cache_path, root)
    table += pack_rows("this project", str(ROOT))
    table += pack_rows(f"the standard library of Python {sys.version.split()[0]}", STDLIB)
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="an index of 10,000 summaries")
    print(f"Python {sys.version.split()[0]}")
    print_table(rows(parser.parse_args().quick))


if __name__ == "__main__":
    main()
