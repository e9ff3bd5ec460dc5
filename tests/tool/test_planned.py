"""The plan without the files' texts: a file is read again just before it is
sent, and a rerun trusts the recorded size and modification time of a file
instead of reading it, but for a file modified as it was read."""

import json
import os
import subprocess
import sys
import time

import pytest

from orvantel import planned
from orvantel.cache import SummaryCache, cache_key
from orvantel.contract import plan_run
from orvantel.run import Run
from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary

from support.offline import CLEARED_ENV

HOUR_NS = 3600 * 10**9


def write(path, text, *, age_ns=HOUR_NS):
    """Writes `text` and sets the file's time `age_ns` into the past."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    then = time.time_ns() - age_ns
    os.utime(path, ns=(then, then))


class Recorder:
    def __init__(self):
        self.written = []
        self.fallbacks = []

    def write(self, summaries):
        self.written.extend(summaries)

    def cache_hits(self, count):
        pass

    def file_started(self, file):
        pass

    def file_finished(self):
        pass

    def delivered(self, summaries, fallbacks):
        self.fallbacks.extend(f.path for f in fallbacks)

    def chunk_lost(self, files, error):
        raise AssertionError(error)


def test_a_file_changed_after_the_plan_is_sent_as_it_is_then_under_its_new_key(tmp_path, namespace):
    root = tmp_path / "tree"
    write(root / "a.py", "A = 1\n")
    write(root / "b.py", "B = 1\n")
    write(root / "gone.py", "G = 1\n")
    files = list(planned.plan_walk(str(root)))
    assert all(isinstance(f, planned.PlannedFile) for f in files)
    old_key = files[0].key
    # Meanwhile: one file grows, one goes.
    write(root / "a.py", "A = 2  # and a longer line\n")
    (root / "gone.py").unlink()
    sent = []

    def summarize_file(file, api_key):
        sent.append((file.path, file.content, type(file)))
        return FileSummary(
            path=file.path,
            summary=f"{file.content.strip()}",
            tags=["py"],
            lastModified=file.lastModified,
            size=file.size,
            extension=file.extension,
        )

    namespace.set(summarize_file=summarize_file)
    recorder = Recorder()
    with SummaryCache.open(tmp_path / "cache.sqlite3", warn=print) as cache:
        plan = plan_run(files, cache)
        tally = Run(
            plan,
            output=recorder,
            events=recorder,
            api_key="key",
            cache=cache,
            base_url="http://127.0.0.1:9",
            pause=0.0,
        )()
        new = ScannedFile("a.py", ".py", "A = 2  # and a longer line\n", 0.0, 0)
        assert cache.get_many([new])[cache_key(new)].summary == "A = 2  # and a longer line"
        assert old_key != files[0].key == cache_key(new)
    # What was sent is the text read then, in a record of its own.
    assert sent == [
        ("a.py", "A = 2  # and a longer line\n", ScannedFile),
        ("b.py", "B = 1\n", ScannedFile),
    ]
    a = next(s for s in recorder.written if s.path == "a.py")
    assert a.size == len("A = 2  # and a longer line\n")
    # The file that went is answered by the fallback, and not cached.
    assert recorder.fallbacks == ["gone.py"] and tally.fallbacks == ["gone.py"]


def test_the_text_sent_is_screened_again_when_it_changed_after_screening(tmp_path, namespace):
    from orvantel.screening import Screen

    root = tmp_path / "tree"
    write(root / "config.py", "NAME = 'app'\n")
    files = list(planned.plan_walk(str(root)))
    kept, held = planned.screen_files(files, Screen())
    assert (len(kept), held) == (1, [])
    write(root / "config.py", 'aws_key = "AKIAIOSFODNN7EXAMPLF"\n')
    assert planned.fresh(files[0]) == "secret"
    # With --allow-secrets it goes as it is.
    allowed = list(planned.plan_walk(str(root), screen=False))
    assert planned.fresh(allowed[0]).content.startswith("aws_key")


def test_a_planned_file_reads_its_text_when_asked_and_cuts_what_it_sends(tmp_path):
    root = tmp_path / "tree"
    text = "é" * 2000 + "\n" + "x" * 5000 + "\n" + "tail\n"
    write(root / "long.py", text)
    [file] = planned.plan_walk(str(root))
    assert file.content == text  # the whole text, read now
    assert file.chars == 3000 and file.size == len(text.encode())
    # The time is kept in nanoseconds, and read as os.stat gives it.
    for ns in (0, 1, 999_999_999, 1_798_255_561_186_668_400, 1_700_000_000_123_456_789):
        os.utime(root / "long.py", ns=(ns, ns))
        [again] = planned.plan_walk(str(root))
        assert again.lastModified == os.stat(root / "long.py").st_mtime
    sent = planned.fresh(file)
    # The prompt's cut and the line screening finishes, no more.
    assert sent.content == text[: planned.SENT_CHARS]
    assert file.key == cache_key(ScannedFile("long.py", ".py", text, 0.0, 0))


def rows_of(files, read_ns):
    return [(f.path, f.key, f.size, f.mtime_ns, read_ns) for f in files]


@pytest.mark.parametrize(
    ("case", "read"),
    [
        ("unchanged", False),
        ("racy: modified as it was read", True),
        ("size differs", True),
        ("time differs", True),
        ("never recorded", True),
    ],
)
def test_a_recorded_file_is_trusted_unread_unless_it_differs_or_is_racy(tmp_path, case, read):
    root = tmp_path / "tree"
    write(root / "m.py", "M = 1\n")
    [first] = planned.plan_walk(str(root))
    st = os.stat(root / "m.py")
    read_ns = st.st_mtime_ns + (1 if case.startswith("racy") else planned.RACY_NS + 1)
    rows = rows_of([first], read_ns)
    if case == "size differs":
        rows = [(p, k, s + 1, m, r) for p, k, s, m, r in rows]
    elif case == "time differs":
        rows = [(p, k, s, m - 1, r) for p, k, s, m, r in rows]
    elif case == "never recorded":
        rows = [("a.py", "0" * 64, 1, 1, read_ns)]
    # A recorded key the file does not give shows which was taken.
    rows = [(p, "f" * 64 if p == "m.py" else k, s, m, r) for p, k, s, m, r in rows]
    [again] = planned.plan_walk(str(root), rows=rows)
    assert (again.key == first.key) is read
    assert (again.read_ns != 0) is read


@pytest.mark.parametrize(
    ("case", "as_recorded"),
    [
        ("row for row", True),
        ("a row more", False),
        ("a row less", False),
        ("a file read", False),
    ],
)
def test_a_walk_tells_whether_it_found_the_record_row_for_row(tmp_path, case, as_recorded):
    root = tmp_path / "tree"
    for name in ("a.py", "b/c.py", "d.py"):
        write(root / name, f"# {name}\n")
    first = list(planned.plan_walk(str(root)))
    rows = rows_of(first, time.time_ns())
    if case == "a row more":
        rows.insert(1, ("a2.py", "0" * 64, 1, 1, 1))
    elif case == "a row less":
        del rows[1]
    elif case == "a file read":
        rows[2] = (*rows[2][:3], rows[2][3] - 1, rows[2][4])
    again = list(planned.plan_walk(str(root), rows=rows))
    tree = again[0].tree
    assert (tree.as_recorded, tree.planned) == (as_recorded, 3)


# --- the command ------------------------------------------------------------------

# Runs the command, counting the files of the tree it opens.
COUNTING = """
import atexit, builtins, os, sys
root = os.path.realpath(sys.argv[1]) + os.sep
opened = []
def counted(real):
    def opening(path, *args, **kwargs):
        if isinstance(path, (str, os.PathLike)) and os.path.realpath(path).startswith(root):
            opened.append(os.fspath(path))
        return real(path, *args, **kwargs)
    return opening
os.open, builtins.open = counted(os.open), counted(builtins.open)
atexit.register(lambda: sys.stderr.write(f"opened {len(opened)} files of the tree\\n"))
sys.argv = ["orvantel", "summarize", *sys.argv[1:]]
from orvantel.cli import main
main()
"""


def summarize(tmp_path, root, *options):
    env = {name: value for name, value in os.environ.items() if name not in CLEARED_ENV}
    env.update(NO_PROXY="127.0.0.1", XDG_CACHE_HOME=str(tmp_path / "xdg"), ORVANTEL_DEBUG="1")
    done = subprocess.run(
        [sys.executable, "-c", COUNTING, str(root), "--offline"]
        + ["--cache", str(tmp_path / "cache.sqlite3"), *options],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    opened = int(done.stderr.rsplit("opened ", 1)[1].split()[0])
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr, opened


def test_a_rerun_of_an_unchanged_tree_opens_no_file_and_reread_reads_them(tmp_path):
    root = tmp_path / "tree"
    for n in range(5):
        write(root / "pkg" / f"m{n}.py", f"def f{n}():\n    return {n}\n")
    first, _, opened = summarize(tmp_path, root)
    assert opened == 5 * 3  # the walk, screening, and the read before sending
    first.sort(key=lambda line: line["path"])  # as chunks ended; a rerun writes in scan order
    again, stderr, opened = summarize(tmp_path, root)
    assert "5 files: 5 from the cache, 0 to request" in stderr
    assert opened == 0 and again == first
    dry, stderr, opened = summarize(tmp_path, root, "--dry-run")
    assert opened == 0 and "5 from the cache" in stderr
    reread, stderr, opened = summarize(tmp_path, root, "--reread")
    assert opened == 5 and reread == first and "5 from the cache" in stderr


@pytest.mark.parametrize("racy", [True, False], ids=["within the racy window", "after it"])
def test_a_file_edited_to_the_same_size_is_read_again_and_described_again(tmp_path, racy):
    root = tmp_path / "tree"
    path = root / "m.py"
    # Within the window the file's time is no older than its reading (here a
    # little ahead, as a loaded machine may take seconds to start the run);
    # after it, an hour old.
    write(path, "def alpha():\n    pass\n", age_ns=-10 * 10**9 if racy else HOUR_NS)
    write(root / "other.py", "X = 1\n")
    first, _, _ = summarize(tmp_path, root)
    before = os.stat(path)
    path.write_text("def gamma():\n    pass\n", encoding="utf-8")  # the same size
    if racy:
        # An edit in the same tick of the clock: the time stays as it was.
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size
    again, stderr, opened = summarize(tmp_path, root)
    assert "1 to request" in stderr and opened == 3
    [summary] = [line for line in again if line["path"] == "m.py"]
    assert "gamma" in json.dumps(summary) and "alpha" not in json.dumps(summary)


def test_a_rerun_keeps_the_record_of_an_unchanged_tree_and_rewrites_a_changed_one(tmp_path):
    import sqlite3

    root = tmp_path / "tree"
    for name in ("a.py", "b.py", "c.py"):
        write(root / name, f"# {name}\n")

    def record():
        with sqlite3.connect(tmp_path / "cache.sqlite3") as conn:
            files = conn.execute("SELECT id, path, key, read_ns FROM tree_files ORDER BY path")
            (walked,) = conn.execute("SELECT walked FROM trees").fetchone()
            return files.fetchall(), walked

    summarize(tmp_path, root)
    before, walked = record()
    summarize(tmp_path, root)
    again, walked_again = record()
    assert again == before and walked_again > walked
    (root / "b.py").unlink()
    write(root / "d.py", "# d\n")
    summarize(tmp_path, root)
    assert [row[1] for row in record()[0]] == ["a.py", "c.py", "d.py"]
