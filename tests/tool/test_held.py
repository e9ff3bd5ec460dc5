"""What the plan holds of each file, and nothing of it lost: a key kept
packed reads back as it was written, the batch plan's map of keys finds its
files by their keys, the plan's split into cached and to request does not
depend on the cache handing back the walk's own records, and a reading time
is never later than the reading."""

import os
import time

import pytest

from orvantel import planned
from orvantel.batch import FilesByKey
from orvantel.cache import SummaryCache, cache_key
from orvantel.contract import plan_run
from orvantel.storage import CachedSummaries, FileSummary

from support.files import scanned

HEX = "0123456789abcdef" * 4


def planned_tree(root, count):
    root.mkdir()
    then = time.time_ns() - 3600 * 10**9
    for n in range(count):
        path = root / f"m{n}.py"
        path.write_text(f"N = {n}\n")
        os.utime(path, ns=(then, then))
    return list(planned.plan_walk(str(root)))


@pytest.mark.parametrize(
    "key, packed",
    [
        (HEX, True),
        (HEX.upper(), False),  # packing would read it back in lower case
        (HEX[:-1] + "g", False),
        (HEX[:-2], False),
        ("", False),
    ],
)
def test_a_key_reads_back_as_it_was_written(tmp_path, key, packed):
    [file] = planned_tree(tmp_path / "tree", 1)
    file.key = key
    assert file.key == key
    assert isinstance(planned.held_key(file), bytes) is packed
    by_key = FilesByKey([file])
    assert by_key[key] is file and list(by_key) == [key]
    assert by_key.get(HEX if key != HEX else HEX[::-1]) is None


def test_the_map_of_keys_finds_planned_and_scanned_files_alike(tmp_path):
    files = [*planned_tree(tmp_path / "tree", 2), scanned("lib/x.py", "X = 1\n")]
    by_key = FilesByKey(files)
    assert [by_key[cache_key(file)] for file in files] == files
    assert list(by_key) == [cache_key(file) for file in files] and len(by_key) == 3
    # A file changed since the plan is found under its new key as well.
    files[0].key = HEX
    by_key.setdefault(HEX, files[0])
    assert by_key[HEX] is files[0] and len(by_key) == 4
    del by_key[HEX]
    assert HEX not in by_key


def summary(file):
    return FileSummary(
        path=file.path,
        summary="s",
        tags=["py"],
        lastModified=file.lastModified,
        size=file.size,
        extension=file.extension,
    )


class Copies:
    """A cache whose hits are records of its own, equal in path to the walk's."""

    def __init__(self, cache):
        self._cache = cache

    def lookup(self, files):
        found = self._cache.lookup(files)
        copies = [scanned(f.path, "", size=f.size) for f in found.files]
        return CachedSummaries(copies, found._fetch)


@pytest.mark.parametrize("own_records", [True, False])
def test_the_plan_asks_for_what_the_cache_does_not_hold_in_walk_order(tmp_path, own_records):
    files = planned_tree(tmp_path / "tree", 6)
    with SummaryCache.open(tmp_path / "cache.sqlite3", warn=pytest.fail) as cache:
        cache.put_many([(files[n], summary(files[n])) for n in (0, 2, 3)])
        plan = plan_run(files, cache if own_records else Copies(cache))
        assert plan.files is files  # the walk's list, not a copy of it
        assert [f.path for f in plan.todo] == ["m1.py", "m4.py", "m5.py"]
        assert [f.path for f in plan.cached.files] == ["m0.py", "m2.py", "m3.py"]


def test_a_reading_time_is_never_after_the_reading(tmp_path):
    files = planned_tree(tmp_path / "tree", 3)
    before = time.time_ns()
    for file in files:
        planned.fresh(file)
        after = time.time_ns()
        assert before - planned.STAMP_NS <= file.read_ns <= after
