"""The summarizer module beside its pure-Python twin and its C floor, path by path.

    python benchmarks/bench_module.py [--quick] [--no-instructions] [--json]

Three implementations of the three functions run the same cases on the host
that runs this script: `native`, the installed `orvantel.summarizer`; `twin`,
`twin.py` beside this file, the same functions in plain Python; `floor`,
`floor.c`, the leanest C that makes the host calls each path must make. The
floor and `probe.c` (the measuring hooks) are compiled here for the host,
into a temporary folder. Before anything is measured, every case runs once
on all three against recording stand-ins, and their results, messages and
requests must agree.

For each case and implementation:

- instructions per call, the figure to judge by: user-space instructions
  under valgrind's callgrind, counted only inside the one function of
  `probe.c` that runs a loop of N calls, less the same loop with an empty
  body, after a warm-up, with the cyclic collector off and a fixed hash
  seed, so that the count repeats exactly;
- time per call: the median of interleaved timeit repeats of a statement
  that reads only local names, less the empty statement's;
- allocations per call: calls of malloc, calloc or realloc through the
  host's three allocator domains during the same loop, less the empty
  loop's; an object reused from a free list is none.

Ratios are of instruction counts. Module-level names are rebound in each
implementation's namespace: `anthropic` to an in-process client that answers
at once (or refuses, for the fallback path); for the batch loop,
`summarize_file` to the built-in `operator.is_` and `time` to an object
whose `sleep` is the built-in `abs`. The import case loads each module once
in a fresh process whose dependencies are already imported (the client
package as an empty stand-in), so it counts the module's own loading.

`rows()` returns the figures; run as a script it prints them (as JSON with
`--json`). `--quick` takes fewer repeats; `--no-instructions` leaves out
callgrind.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import gc
import hashlib
import importlib
import importlib.util
import itertools
import json
import operator
import os
import py_compile
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import timeit
import types
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

from orvantel.scanner import ScannedFile
from tables import print_table

HERE = Path(__file__).resolve().parent
IMPLEMENTATIONS = ("native", "twin", "floor")
MODULES = {"native": "orvantel.summarizer", "twin": "twin", "floor": "floor"}

KEY = "sk-benchmark-key"
CONTENT = "".join(f"def step_{i}(value):\n    return value + {i}\n\n" for i in range(120))
FILE = ScannedFile("src/orvantel/steps.py", ".py", CONTENT, 1700000000.0, len(CONTENT))
REPLY = (
    '```json\n{"summary": "Functions that each add a constant.", "exports": ["step_0", "step_1"], '
    '"dependencies": [], "tags": ["arithmetic"]}\n```'
)
BATCH = 100
WARM_UP = 200


# ---------------------------------------------------------------------------
# Stand-ins and cases
# ---------------------------------------------------------------------------


class Answering:
    """`messages` of a client that answers every request at once."""

    def __init__(self, reply: object) -> None:
        self.reply = reply

    def create(self, *, model: str, max_tokens: int, messages: list[dict[str, str]]) -> object:
        return self.reply


class Refusing:
    def create(self, *, model: str, max_tokens: int, messages: list[dict[str, str]]) -> object:
        raise ConnectionError("refused")


class Recording(Answering):
    def __init__(self, reply: object) -> None:
        super().__init__(reply)
        self.requests: list[dict[str, object]] = []

    def create(self, *, model: str, max_tokens: int, messages: list[dict[str, str]]) -> object:
        self.requests.append({"model": model, "max_tokens": max_tokens, "messages": messages})
        return self.reply


def client_package(messages: object) -> types.SimpleNamespace:
    """Stands where the `anthropic` package stands."""

    class Anthropic:
        def __init__(self, *, api_key: str) -> None:
            pass

    Anthropic.messages = messages  # type: ignore[attr-defined]
    return types.SimpleNamespace(Anthropic=Anthropic)


def reply_object() -> types.SimpleNamespace:
    return types.SimpleNamespace(content=[types.SimpleNamespace(text=REPLY)])


@dataclass
class Case:
    name: str
    function: str  # the function the statement calls as `f`
    statement: str  # reads only `f` and the names of `values`
    values: dict[str, object]
    rebound: dict[str, object] = field(default_factory=dict)  # module-level names
    calls: int = 1000  # calls per counted loop
    per: int = 1  # figures are per this many elements


def cases() -> list[Case]:
    answering = client_package(Answering(reply_object()))
    one = {"file": FILE, "key": KEY}
    return [
        Case("estimate_cost, 0 files", "estimate_cost", "f(files)", {"files": []}),
        Case("estimate_cost, 10 files", "estimate_cost", "f(files)", {"files": [FILE] * 10}),
        Case(
            "estimate_cost, 10,000,000 files",
            "estimate_cost",
            "f(files)",
            {"files": [None] * 10_000_000},
        ),
        Case(
            "summarize_file, positional",
            "summarize_file",
            "f(file, key)",
            one,
            {"anthropic": answering},
            200,
        ),
        Case(
            "summarize_file, by keyword",
            "summarize_file",
            "f(file=file, api_key=key)",
            one,
            {"anthropic": answering},
            200,
        ),
        Case(
            "summarize_file, fallback",
            "summarize_file",
            "f(file, key)",
            one,
            {"anthropic": client_package(Refusing())},
            200,
        ),
        Case(
            "binding error (too few arguments)",
            "summarize_file",
            "try:\n    f(file)\nexcept TypeError:\n    pass",
            {"file": FILE},
            calls=500,
        ),
        Case(
            "exact-type failure",
            "summarize_file",
            "try:\n    f(file, key)\nexcept TypeError:\n    pass",
            {"file": FILE, "key": None},
            calls=500,
        ),
        Case(
            "batch loop, per element",
            "summarize_files",
            "f(files, key)",
            {"files": [FILE] * BATCH, "key": KEY},
            {"summarize_file": operator.is_, "time": types.SimpleNamespace(sleep=abs)},
            20,
            BATCH,
        ),
        Case("read __name__", "summarize_files", "f.__name__", {}),
        Case("read __defaults__", "summarize_files", "f.__defaults__", {}),
        Case("read __annotations__", "summarize_files", "f.__annotations__", {}),
    ]


IMPORT_CASE = "import in a fresh process"


# ---------------------------------------------------------------------------
# The three implementations
# ---------------------------------------------------------------------------


def build(directory: Path) -> None:
    """Compiles the floor and the probe for the running host into `directory`."""
    compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for name in ("floor", "probe"):
        command = [
            *compiler,
            "-std=c11",
            "-O3",
            "-DNDEBUG",
            "-fPIC",
            "-shared",
            "-Wall",
            "-Wextra",
            "-Werror",
            f"-I{include}",
            "-o",
            str(directory / f"{name}{suffix}"),
            str(HERE / f"{name}.c"),
        ]
        subprocess.run(command, check=True)


@contextlib.contextmanager
def work_folder() -> Iterator[Path]:
    """A new, empty folder for the builds, emptied again at the end. Its
    path is the same on every run of one checkout on one host: where objects
    land in memory depends on the paths in sys.path and sys.argv, and the
    counts repeat exactly only if those do. A lock keeps a second run of the
    same checkout and host out of it."""
    checkout = hashlib.sha256(str(HERE).encode()).hexdigest()[:10]
    directory = (
        Path(tempfile.gettempdir()) / f"orvantel-bench-{sys.implementation.cache_tag}-{checkout}"
    )
    with open(f"{directory}.lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise RuntimeError(
                f"bench_module: another run of this checkout is using {directory}"
            ) from None
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir()
        try:
            yield directory
        finally:
            shutil.rmtree(directory, ignore_errors=True)


def load(directory: Path) -> dict[str, types.ModuleType]:
    sys.path[:0] = [str(directory), str(HERE)]
    return {name: importlib.import_module(MODULES[name]) for name in IMPLEMENTATIONS}


def probe() -> Any:
    return importlib.import_module("probe")


@contextlib.contextmanager
def rebound(modules: Sequence[types.ModuleType], names: dict[str, object]) -> Iterator[None]:
    """Binds `names` in every module's namespace; puts the old values back."""
    missing = object()
    saved = [{name: vars(m).get(name, missing) for name in names} for m in modules]
    for module in modules:
        vars(module).update(names)
    try:
        yield
    finally:
        for module, old in zip(modules, saved, strict=True):
            for name, value in old.items():
                if value is missing:
                    del vars(module)[name]
                else:
                    vars(module)[name] = value


def values_for(case: Case, module: types.ModuleType) -> dict[str, object]:
    return {"f": getattr(module, case.function), **case.values}


def make_loop(statement: str, names: Sequence[str]) -> Callable[..., None]:
    """A function that runs `statement` once for each item of its first
    argument, with `names` as its other parameters."""
    body = textwrap.indent(statement, " " * 8)
    source = f"def loop(_repeat, {', '.join(names)}):\n    for _ in _repeat:\n{body}\n"
    namespace: dict[str, Any] = {}
    exec(source, namespace)
    loop: Callable[..., None] = namespace["loop"]
    return loop


def loops(
    case: Case, values: dict[str, object]
) -> tuple[Callable[[int], None], Callable[[int], None]]:
    """The case's loop and the empty loop, each taking its number of calls."""
    arguments = list(values.values())
    made = [make_loop(case.statement, list(values)), make_loop("pass", list(values))]

    def runner(loop: Callable[..., None]) -> Callable[[int], None]:
        return lambda calls: loop(itertools.repeat(None, calls), *arguments)

    full, empty = (runner(loop) for loop in made)
    return full, empty


# ---------------------------------------------------------------------------
# Agreement
# ---------------------------------------------------------------------------


def outcome(call: Callable[[], object]) -> object:
    try:
        return call()
    except TypeError as error:
        return ("TypeError", str(error))


def binding_error(call: Callable[[], object]) -> bool:
    try:
        call()
    except TypeError:
        return True
    return False


def check(modules: dict[str, types.ModuleType]) -> None:
    """Runs the cases' calls once on each implementation, against recording
    stand-ins; fails unless results, type errors and requests agree. The
    twin's own binding messages are the host's, so only the type of its
    binding error is compared."""
    seen: dict[str, list[object]] = {}
    for name, module in modules.items():
        recording = Recording(reply_object())
        with rebound([module], {"anthropic": client_package(recording)}):
            found = [
                module.estimate_cost([]),
                module.estimate_cost([FILE] * 10),
                module.estimate_cost(files=[None] * 3),
                module.summarize_file(FILE, KEY),
                module.summarize_file(file=FILE, api_key=KEY),
                outcome(partial(module.summarize_file, FILE, None)),
                outcome(partial(module.summarize_files, None, KEY)),
                binding_error(partial(module.summarize_file, FILE)),
                module.summarize_files.__name__,
                module.summarize_files.__defaults__,
                module.summarize_files.__annotations__,
                module.summarize_file.__annotations__,
                recording.requests,
            ]
        with rebound([module], {"anthropic": client_package(Refusing())}):
            found.append(module.summarize_file(FILE, KEY))
        pacing: list[object] = []
        with rebound(
            [module],
            {
                "summarize_file": lambda f, k: (f.path, k),
                "time": types.SimpleNamespace(sleep=pacing.append),
            },
        ):
            found += [module.summarize_files([FILE] * 3, KEY), pacing]
        seen[name] = found
    for name in IMPLEMENTATIONS[1:]:
        for index, (mine, theirs) in enumerate(zip(seen["native"], seen[name], strict=True)):
            if mine != theirs:
                raise AssertionError(
                    f"native and {name} disagree on check {index}: {mine!r} != {theirs!r}"
                )


# ---------------------------------------------------------------------------
# Measurements
# ---------------------------------------------------------------------------


def median_times(case: Case, modules: dict[str, types.ModuleType], repeat: int) -> dict[str, float]:
    """Nanoseconds per call (per element), the empty statement's time taken off."""
    timers: dict[str, tuple[timeit.Timer, timeit.Timer, int]] = {}
    for name, module in modules.items():
        values = values_for(case, module)
        setup = "; ".join(f"{n} = _values[{n!r}]" for n in values)
        timer = timeit.Timer(case.statement, setup, globals={"_values": values})
        number = 1
        while timer.timeit(number) < 0.02:
            number *= 2
        timers[name] = (timer, timeit.Timer("pass", setup, globals={"_values": values}), number)
    samples: dict[str, list[float]] = {name: [] for name in modules}
    empties: dict[str, list[float]] = {name: [] for name in modules}
    for _ in range(repeat):
        for name, (timer, empty, number) in timers.items():
            samples[name].append(timer.timeit(number) / number)
            empties[name].append(empty.timeit(number) / number)
    return {
        name: (statistics.median(samples[name]) - statistics.median(empties[name])) * 1e9 / case.per
        for name in modules
    }


def allocations(case: Case, modules: dict[str, types.ModuleType]) -> dict[str, float]:
    """Allocator calls per call (per element), the empty loop's taken off."""
    counter = probe()
    result = {}
    for name, module in modules.items():
        full, empty = loops(case, values_for(case, module))
        full(WARM_UP)
        empty(WARM_UP)
        gc.collect()
        gc.disable()
        try:
            made = counter.allocations(partial(full, case.calls)) - counter.allocations(
                partial(empty, case.calls)
            )
        finally:
            gc.enable()
        result[name] = made / case.calls / case.per
    return result


def count_in_regions(cases_: list[Case], modules: dict[str, types.ModuleType], name: str) -> None:
    """Runs, under callgrind, each case's loop and the empty loop in regions
    of their own, in the order `read_counts` expects."""
    region = probe().region
    module = modules[name]
    gc.collect()
    gc.disable()
    for case in cases_:
        with rebound(list(modules.values()), case.rebound):
            full, empty = loops(case, values_for(case, module))
            full(WARM_UP)
            empty(WARM_UP)
            region(partial(empty, case.calls))
            region(partial(full, case.calls))


def callgrind(arguments: list[str], out: Path) -> subprocess.Popen[str]:
    command = [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        "--toggle-collect=probe_region",
        "--dump-after=probe_region",
        f"--callgrind-out-file={out}",
        *arguments,
    ]
    return subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )


def region_counts(out: Path) -> list[int]:
    """The instructions of each dumped region, in order."""
    counts = []
    part = 1
    while (dump := out.with_name(f"{out.name}.{part}")).exists():
        for line in dump.read_text().splitlines():
            if line.startswith("summary:"):
                counts.append(int(line.split()[1]))
                break
        part += 1
    return counts


def instructions(cases_: list[Case], directory: Path) -> dict[str, dict[str, float]]:
    """Instructions per call (per element) of each case and implementation,
    and of each import; the callgrind runs go side by side."""
    runs: dict[tuple[str, str], tuple[subprocess.Popen[str], Path]] = {}
    script = [sys.executable, str(Path(__file__).resolve()), "--build", str(directory)]
    # Not in the build folder, which is on sys.path: a listing of it that
    # saw another run's dumps would move every later object in memory.
    dumps = directory.with_name(directory.name + "-dumps")
    shutil.rmtree(dumps, ignore_errors=True)
    dumps.mkdir()
    for name in IMPLEMENTATIONS:
        for kind in ("cases", "import"):
            out = dumps / f"{kind}-{name}.out"
            runs[kind, name] = (
                callgrind([*script, "--worker", kind, "--implementation", name], out),
                out,
            )
    counts: dict[str, dict[str, float]] = {case.name: {} for case in cases_}
    counts[IMPORT_CASE] = {}
    for (kind, name), (process, out) in runs.items():
        _, errors = process.communicate()
        if process.returncode != 0:
            raise RuntimeError(f"callgrind run of {kind} for {name} failed:\n{errors[-3000:]}")
        found = region_counts(out)
        if kind == "import":
            counts[IMPORT_CASE][name] = found[-1]
            continue
        if len(found) != 2 * len(cases_):
            raise RuntimeError(
                f"callgrind run for {name}: {len(found)} regions, expected {2 * len(cases_)}"
            )
        for index, case in enumerate(cases_):
            empty, full = found[2 * index], found[2 * index + 1]
            counts[case.name][name] = (full - empty) / case.calls / case.per
    shutil.rmtree(dumps)
    return counts


def import_script(name: str, measure: str) -> list[str]:
    return [
        sys.executable,
        str(Path(__file__).resolve()),
        "--worker",
        "import",
        "--implementation",
        name,
        "--measure",
        measure,
    ]


def compile_twin() -> None:
    """Writes the twin's bytecode cache, as an installed module has one,
    also where the environment asks for none."""
    source = str(HERE / "twin.py")
    py_compile.compile(source, importlib.util.cache_from_source(source), doraise=True)


def import_figures(directory: Path, repeat: int) -> tuple[dict[str, float], dict[str, float]]:
    """Median nanoseconds and allocator calls of each module's import, each
    in a fresh process, alternating between the implementations."""

    def run(name: str, measure: str) -> int:
        done = subprocess.run(
            [*import_script(name, measure), "--build", str(directory)],
            capture_output=True,
            text=True,
            check=True,
        )
        return int(done.stdout.split()[-1])

    for name in IMPLEMENTATIONS:
        run(name, "time")  # warms the file cache
    samples: dict[str, list[int]] = {name: [] for name in IMPLEMENTATIONS}
    for _ in range(repeat):
        for name in IMPLEMENTATIONS:
            samples[name].append(run(name, "time"))
    times = {name: float(statistics.median(samples[name])) for name in IMPLEMENTATIONS}
    return times, {name: float(run(name, "allocations")) for name in IMPLEMENTATIONS}


def import_worker(name: str, measure: str, directory: Path) -> None:
    """One import of one implementation, its dependencies imported first."""
    sys.modules.setdefault("anthropic", types.ModuleType("anthropic"))
    for dependency in ("json", "re", "time", "typing", "orvantel.scanner", "orvantel.storage"):
        importlib.import_module(dependency)
    sys.path[:0] = [str(directory), str(HERE)]
    module = MODULES[name]
    # Finding the file once first: the finder of a folder new to sys.path
    # reads the folder, and the native module's folder is read already.
    importlib.util.find_spec(module)
    if measure == "instructions":
        probe().region(lambda: __import__(module))
    elif measure == "allocations":
        print(probe().allocations(lambda: __import__(module)))
    else:
        start = time.perf_counter_ns()
        __import__(module)
        print(time.perf_counter_ns() - start)


# ---------------------------------------------------------------------------
# Rows
# ---------------------------------------------------------------------------


def figure(value: float | None) -> object:
    if value is None:
        return ""
    if value == int(value) or abs(value) >= 100:
        return round(value)
    return round(value, 1)


def ratio(native: float | None, other: float | None) -> object:
    if native is None or not other:
        return ""
    return round(native / other, 2)


def rows(quick: bool = False, instructions_too: bool = True) -> list[dict[str, object]]:
    """One row a case, for the running host."""
    if instructions_too and shutil.which("valgrind") is None:
        raise RuntimeError(
            "bench_module: instruction counts need valgrind (or pass --no-instructions)"
        )
    host = sys.version.split()[0]
    with work_folder() as directory:
        build(directory)
        compile_twin()
        modules = load(directory)
        check(modules)
        all_cases = cases()
        counts = instructions(all_cases, directory) if instructions_too else {}
        repeat = 5 if quick else 15
        times: dict[str, dict[str, float]] = {}
        made: dict[str, dict[str, float]] = {}
        for case in all_cases:
            with rebound(list(modules.values()), case.rebound):
                times[case.name] = median_times(case, modules, repeat)
                made[case.name] = allocations(case, modules)
        times[IMPORT_CASE], made[IMPORT_CASE] = import_figures(directory, repeat)
    table = []
    for name in [case.name for case in all_cases] + [IMPORT_CASE]:
        count = counts.get(name, {})
        row: dict[str, object] = {"host": host, "case": name}
        for implementation in IMPLEMENTATIONS:
            row[f"{implementation} instr"] = figure(count.get(implementation))
        row["native/twin"] = ratio(count.get("native"), count.get("twin"))
        row["native/floor"] = ratio(count.get("native"), count.get("floor"))
        for implementation in IMPLEMENTATIONS:
            row[f"{implementation} ns"] = figure(times[name][implementation])
        for implementation in IMPLEMENTATIONS:
            row[f"{implementation} allocs"] = figure(made[name][implementation])
        table.append(row)
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument("--json", action="store_true")
    # What the benchmark runs of itself in other processes.
    parser.add_argument("--worker", choices=["cases", "import"], help=argparse.SUPPRESS)
    parser.add_argument("--implementation", choices=IMPLEMENTATIONS, help=argparse.SUPPRESS)
    parser.add_argument(
        "--measure",
        choices=["time", "allocations", "instructions"],
        default="instructions",
        help=argparse.SUPPRESS,
    )
    parser.add_argument("--build", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker == "import":
        import_worker(args.implementation, args.measure, args.build)
    elif args.worker == "cases":
        # The client package is never called here; its stand-in spares the
        # run its import under callgrind.
        sys.modules.setdefault("anthropic", types.ModuleType("anthropic"))
        count_in_regions(cases(), load(args.build), args.implementation)
    else:
        table = rows(args.quick, not args.no_instructions)
        if args.json:
            json.dump(table, sys.stdout)
            print()
        else:
            print_table(table)


if __name__ == "__main__":
    main()
