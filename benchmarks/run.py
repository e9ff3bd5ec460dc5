"""Every benchmark of the project, in one run, one table each.

    python benchmarks/run.py [--only NAME]... [--quick] [--no-instructions] [--markdown]
                             [--python PATH]... [--envs DIR]

`module` (bench_module.py: the native module beside its plain-Python twin
and its C floor) runs on each host: CPython 3.10, the shipped one, and 3.13,
found as scripts/test-all finds them (pyenv first, then pythonX.Y on PATH).
Every other `bench_*.py` beside this file exposes `rows()` and runs once, on
the first host; its name is what follows `bench_`. `--only` picks parts by
name (repeatable).

Each host gets a virtual environment under `.bench-envs/` at the top of the
checkout (or `--envs DIR`), where this checkout is built and installed
afresh before the run. `--python PATH` names interpreters to use as they
are instead, with orvantel already installed (repeatable). `--quick` runs
fewer repeats where a benchmark offers it; `--no-instructions` leaves out
callgrind; `--markdown` prints the tables as Markdown, as docs/benchmarks.md
shows them. The exit status is 1 when any part failed; the others still run.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path

from tables import print_table

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
HOSTS = ("3.10", "3.13")

Table = list[dict[str, object]]


def find_python(version: str) -> str | None:
    """The newest pyenv CPython of `version`, else pythonX.Y on PATH."""
    if shutil.which("pyenv"):
        listed = subprocess.run(
            ["pyenv", "versions", "--bare"], capture_output=True, text=True
        ).stdout.split()
        found = sorted(
            (v for v in listed if v.startswith(version + ".") and v[len(version) + 1 :].isdigit()),
            key=lambda v: int(v.rsplit(".", 1)[1]),
        )
        if found:
            prefix = subprocess.run(
                ["pyenv", "prefix", found[-1]], capture_output=True, text=True, check=True
            )
            return str(Path(prefix.stdout.strip()) / "bin" / "python")
    return shutil.which(f"python{version}")


def prepare(python: str, envs: Path, version: str) -> str:
    """A virtual environment for `python` with this checkout installed
    afresh; returns its interpreter."""
    venv = envs / version
    interpreter = venv / "bin" / "python"
    pip = [str(interpreter), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if not interpreter.exists():
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
        subprocess.run([*pip, "--upgrade", "pip"], check=True)
        subprocess.run([*pip, str(ROOT)], check=True)
    else:
        subprocess.run([*pip, "--force-reinstall", "--no-deps", str(ROOT)], check=True)
    return str(interpreter)


def version_of(python: str) -> str:
    done = subprocess.run(
        [python, "-c", "import sys; print(sys.version.split()[0])"],
        capture_output=True,
        text=True,
        check=True,
    )
    return done.stdout.strip()


# The child that runs one benchmark's rows() and writes them as JSON.
CHILD = """
import inspect, json, sys
sys.path.insert(0, sys.argv[1])
module = __import__(sys.argv[2])
quick = sys.argv[4] == "quick" and "quick" in inspect.signature(module.rows).parameters
keywords = {"quick": True} if quick else {}
table = module.rows(**keywords)
with open(sys.argv[3], "w") as out:
    json.dump(table, out, default=str)
"""


def rows_of(python: str, module: str, quick: bool) -> Table:
    with tempfile.TemporaryDirectory(prefix="orvantel-run-") as work:
        out = Path(work) / "rows.json"
        subprocess.run(
            [python, "-c", CHILD, str(HERE), module, str(out), "quick" if quick else "full"],
            check=True,
        )
        table: Table = json.loads(out.read_text())
    return table


def module_rows(python: str, quick: bool, instructions: bool) -> Table:
    command = [python, str(HERE / "bench_module.py"), "--json"]
    if quick:
        command.append("--quick")
    if not instructions:
        command.append("--no-instructions")
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True)
    table: Table = json.loads(done.stdout)
    return table


def others() -> list[str]:
    """The names of the benchmarks other than the module's, in file order."""
    return sorted(
        p.stem[len("bench_") :] for p in HERE.glob("bench_*.py") if p.stem != "bench_module"
    )


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    valgrind = shutil.which("valgrind")
    tool = ""
    if valgrind:
        tool = (
            "; "
            + subprocess.run([valgrind, "--version"], capture_output=True, text=True).stdout.strip()
        )
    return f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}{tool}"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument(
        "--only", action="append", metavar="NAME", help="module, or a bench_NAME.py (repeatable)"
    )
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument(
        "--python", action="append", metavar="PATH", help="an interpreter to use as it is"
    )
    parser.add_argument("--envs", type=Path, default=ROOT / ".bench-envs")
    args = parser.parse_args(argv)

    names = ["module", *others()]
    chosen = args.only or names
    unknown = sorted(set(chosen) - set(names))
    if unknown:
        parser.error(f"no benchmark named {', '.join(unknown)}; there are {', '.join(names)}")

    if args.python:
        pythons = list(args.python)
    else:
        pythons = []
        for version in HOSTS:
            found = find_python(version)
            if found is None:
                print(f"run: CPython {version} not found", file=sys.stderr)
                return 1
            pythons.append(prepare(found, args.envs, version))
    versions = [version_of(p) for p in pythons]

    print(f"machine: {machine()}")
    print(f"hosts: {', '.join('CPython ' + v for v in versions)}")
    failed = []
    for name in [n for n in names if n in chosen]:
        where = ", ".join(versions) if name == "module" else versions[0]
        print(f"\n## {name} (CPython {where})\n", flush=True)
        try:
            if name == "module":
                table = [
                    row
                    for p in pythons
                    for row in module_rows(p, args.quick, not args.no_instructions)
                ]
            else:
                table = rows_of(pythons[0], f"bench_{name}", args.quick)
        except subprocess.CalledProcessError as error:
            print(f"run: {name} failed ({error})", file=sys.stderr)
            failed.append(name)
            continue
        print_table(table, args.markdown)
        sys.stdout.flush()
    if failed:
        print(f"run: failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
