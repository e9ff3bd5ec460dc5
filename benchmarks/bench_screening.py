"""Screening for secrets against the walk, and what it flags, over the
host's standard library.

Screening runs on the files a first run would send, after the walk and the
estimate: this times `Screen.files()` over the walk's files beside the walk
alone (`scan()`) and beside a first run's walk and estimate (the walk, the
plan against an empty cache, the module's `estimate_cost`, the upper
bound and the likely figure), each the best of a few runs on a warm file
cache, the screen already made.

A first run pays for making the screen too (importing detect-secrets,
reading the analyses of its patterns, making the automata), once, and only
when it has files to send. That is timed as the command does it, in a
process of its own each time (best of a few): the command's walk
(`plan_walk`, whose plan holds no text) and estimate, then the screen made
and `screen_files` over the plan, which reads each file again. Twice: with
the analyses kept by an earlier run (in a cache directory of the
benchmark's own), and without (a machine's first run). A row gives
detect-secrets' own loop over every line of a sample, scaled to the whole
tree, for what the literals save.

The standard library holds no real secret, so every file flagged is a false
positive by content, or held by its name (`*.pem`, for the test suite's
certificates and keys); each is listed, and the share of files flagged
should stay at or below 1%. `--check` also runs detect-secrets' own loop over
every line of every file (half a minute) and says whether the screen found
exactly what it finds there, file by file and line by line.

    python benchmarks/bench_screening.py [--repeat N] [--quick] [--check]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import re
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections.abc import Callable, Sequence

from orvantel.scanner import ScannedFile, scan
from orvantel.screening import Held
from tables import print_table

STDLIB = sysconfig.get_paths()["stdlib"]
SAMPLE = 150  # files of the sample that detect-secrets scans line by line

Row = dict[str, object]
Found = tuple[int, str]  # line and kind


def _best(run: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def _walk_and_estimate(top: str) -> None:
    from orvantel import cost, summarizer
    from orvantel.cache import SummaryCache
    from orvantel.contract import plan_run
    from orvantel.likely import likely
    from orvantel.request import MODEL

    files = scan(top)
    with tempfile.TemporaryDirectory() as folder:
        cache = SummaryCache.open(pathlib.Path(folder) / "cache.db", warn=print)
        assert cache is not None
        try:
            work = plan_run(files, cache)
            learned = cache.learned(MODEL)
        finally:
            cache.close()
    cost.upper_bound(work.todo)
    summarizer.estimate_cost(work.todo)
    likely(work.todo, learned)


# A first run's walk, estimate and screening as the command makes them, in a
# process of its own: prints the seconds of each as JSON.
FIRST_RUN = """
import json, sys, time
from orvantel.deferred import defer_package

defer_package()  # as the command does: the client package's code is not run
from orvantel import cost, summarizer
from orvantel.contract import plan_run
from orvantel.likely import likely
from orvantel.planned import plan_walk, screen_files

top, folder = sys.argv[1], sys.argv[2] or None
started = time.perf_counter()
files = list(plan_walk(top))
work = plan_run(files, None)
cost.upper_bound(work.todo)
summarizer.estimate_cost(work.todo)
likely(work.todo, None)
walked = time.perf_counter()
from orvantel.screening import Screen

screen = Screen(folder)
made = time.perf_counter()
kept, held = screen_files(work.todo, screen)
done = time.perf_counter()
print(json.dumps([walked - started, made - walked, done - made, len(held)]))
"""


def _first_runs(top: str, folder: str | None, repeat: int) -> list[float]:
    """The least seconds, over `repeat` processes, of a first run's walk and
    estimate, of making the screen (with its analyses kept in `folder`, or
    none) and of screening the plan's files."""
    best = [float("inf")] * 3
    for _ in range(repeat):
        done = subprocess.run(
            [sys.executable, "-c", FIRST_RUN, top, folder or ""],
            capture_output=True,
            text=True,
            check=True,
        )
        times = json.loads(done.stdout)
        best = [min(b, t) for b, t in zip(best, times[:3], strict=True)]
    return best


def _line_by_line(files: Sequence[ScannedFile]) -> tuple[float, dict[str, set[Found]]]:
    """Seconds that detect-secrets' own loop takes over every line of
    `files`, with the screen's plugins, and what it finds: path -> (line,
    kind) of each finding."""
    from detect_secrets.core.scan import _process_line_based_plugins
    from detect_secrets.settings import transient_settings

    from orvantel.request import sent_text
    from orvantel.screening import PLUGINS

    found: dict[str, set[Found]] = {}
    config = {"plugins_used": [{"name": name} for name in PLUGINS]}
    with transient_settings(config):
        start = time.perf_counter()
        for file in files:
            lines = list(enumerate(sent_text(file.content).split("\n"), 1))
            for secret in _process_line_based_plugins(lines, file.path):
                found.setdefault(file.path, set()).add((secret.line_number, secret.type))
        return time.perf_counter() - start, found


def _agreement(files: Sequence[ScannedFile], held: Sequence[Held]) -> list[Row]:
    """Whether the screen found in `files` exactly what detect-secrets' own
    loop finds; the high-entropy findings, which the screen only looks for
    beside a keyword, apart."""
    from detect_secrets.plugins.keyword import DENYLIST_REGEX

    from orvantel.request import sent_text
    from orvantel.screening import ENTROPY_PLUGINS, is_secret_name

    _, expected = _line_by_line([f for f in files if not is_secret_name(f.path)])
    found: dict[str, set[Found]] = {}
    entropy: dict[str, set[int]] = {}
    for verdict in held:
        for finding in verdict.findings:
            if finding.kind.endswith("High Entropy String"):
                entropy.setdefault(verdict.path, set()).add(finding.line)
            else:
                found.setdefault(verdict.path, set()).add((finding.line, finding.kind))
    differ = [
        path
        for path in sorted(found.keys() | expected.keys())
        if found.get(path) != expected.get(path)
    ]
    keyword = re.compile(DENYLIST_REGEX, re.IGNORECASE)
    texts = {f.path: sent_text(f.content).split("\n") for f in files if f.path in entropy}
    astray = [
        f"{path}:{line}"
        for path, lines in sorted(entropy.items())
        for line in sorted(lines)
        if not keyword.search(texts[path][line - 1])
    ]
    table = [
        _row(
            f"same files and lines as detect-secrets' loop over every line: "
            f"{'yes' if not differ else 'no'} ({len(expected)} files flagged by both)",
            len(files),
        ),
        _row(
            f"high-entropy findings ({len(ENTROPY_PLUGINS)} plugins): "
            f"{sum(map(len, entropy.values()))}, "
            f"all beside a keyword: {'yes' if not astray else 'no'}"
        ),
    ]
    for path in differ:
        table.append(
            _row(
                f"  differs: {path}: {sorted(found.get(path, ()))}"
                f" against {sorted(expected.get(path, ()))}"
            )
        )
    table += [_row(f"  not beside a keyword: {place}") for place in astray]
    return table


def _row(benchmark: str, files: object = "", seconds: object = "", ratio: object = "") -> Row:
    return {"benchmark": benchmark, "files": files, "seconds": seconds, "ratio": ratio}


def rows(repeat: int = 5, top: str = STDLIB, quick: bool = False, check: bool = False) -> list[Row]:
    if quick:
        repeat = min(repeat, 3)
    files = scan(top)  # warms the file cache
    from orvantel.screening import SECRET, Screen

    screen = Screen()
    kept, held = screen.files(files)

    walk = _best(lambda: scan(top), repeat)
    walk_estimate = _best(lambda: _walk_and_estimate(top), repeat)
    screening = _best(lambda: screen.files(files), repeat)

    table = [
        _row("walk: scan()", len(files), round(walk, 4), 1.0),
        _row("first run: walk and estimate", len(files), round(walk_estimate, 4), 1.0),
        _row(
            "screening (ratio to the walk)",
            len(files),
            round(screening, 4),
            round(screening / walk, 2),
        ),
        _row(
            "screening (ratio to walk and estimate)",
            len(files),
            round(screening, 4),
            round(screening / walk_estimate, 2),
        ),
    ]
    with tempfile.TemporaryDirectory() as folder:
        Screen(folder)  # an earlier run's analyses
        for name, kept_in in (("analyses kept", folder), ("no analyses kept", None)):
            walked, made, screened = _first_runs(top, kept_in, repeat)
            first = made + screened
            table += [
                _row(
                    f"first run, a process ({name}): the command's walk and estimate",
                    len(files),
                    round(walked, 4),
                    1.0,
                ),
                _row(
                    "  the screen made: detect-secrets imported, automata built",
                    "",
                    round(made, 4),
                    round(made / walked, 2),
                ),
                _row(
                    "  the plan's files read again and screened",
                    len(files),
                    round(screened, 4),
                    round(screened / walked, 2),
                ),
                _row(
                    "  first run's screening (ratio to its walk and estimate)",
                    len(files),
                    round(first, 4),
                    round(first / walked, 2),
                ),
            ]
    if not quick:
        sample = files[:: max(1, len(files) // SAMPLE)]
        lines = sum(len(f.content[:3000].split("\n")) for f in sample)
        total_lines = sum(len(f.content[:3000].split("\n")) for f in files)
        seconds = _line_by_line(sample)[0] * total_lines / lines
        table.append(
            _row(
                "detect-secrets on every line (scaled from a sample)",
                len(files),
                round(seconds, 2),
                round(seconds / walk, 1),
            )
        )
    by_content = [h for h in held if h.reason == SECRET]
    share = len(held) / len(files)
    table.append(_row(f"flagged: {len(held)} of {len(files)} files ({share:.2%})", len(held)))
    table.append(_row(f"flagged by content: {len(by_content)}", len(by_content)))
    table.append(_row(f"held by name: {len(held) - len(by_content)}", len(held) - len(by_content)))
    for verdict in held:
        for line in verdict.lines():
            table.append(_row(f"  {line}"))
    if check:
        table += _agreement(files, held)
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    print(f"tree: the standard library of Python {sys.version.split()[0]}")
    print_table(rows(args.repeat, quick=args.quick, check=args.check))


if __name__ == "__main__":
    main()
