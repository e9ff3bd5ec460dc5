"""Screening for secrets against the walk, and what it flags, over the
host's standard library.

Screening runs on the files a first run would send, after the walk and the
estimate: this times `Screen.files()` over the walk's files beside the walk
alone (`scan()`) and beside a first run's walk and estimate (the walk, the
plan against an empty cache, the module's `estimate_cost`, the upper
bound and the likely figure), each the best of a few runs on a warm file cache. Making the screen
(importing detect-secrets, building the automata) is timed too, with the
first screening after it: a run pays it once, and only when it has files to
send, so a first run's screening is the two together. A row gives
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
import pathlib
import re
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


def _line_by_line(files: Sequence[ScannedFile]) -> tuple[float, dict[str, set[Found]]]:
    """Seconds that detect-secrets' own loop takes over every line of
    `files`, with the screen's plugins, and what it finds: path -> (line,
    kind) of each finding."""
    from detect_secrets.core.scan import _process_line_based_plugins
    from detect_secrets.settings import transient_settings

    from orvantel.screening import PLUGINS, sent_text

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

    from orvantel.screening import ENTROPY_PLUGINS, is_secret_name, sent_text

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
    # As a first run does it: detect-secrets imported, the screen made and
    # the files screened once.
    start = time.perf_counter()
    from orvantel.screening import SECRET, Screen

    screen = Screen()
    kept, held = screen.files(files)
    first = time.perf_counter() - start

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
        _row(
            "screen made once: detect-secrets imported, automata built",
            "",
            round(first - screening, 4),
        ),
        _row(
            "first run's screening: the screen made, then used (ratio to walk and estimate)",
            len(files),
            round(first, 4),
            round(first / walk_estimate, 2),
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
