"""The run in process, where the command cannot reach: a chunk whose call of
the module raises is lost as a whole, and the run goes on with the rest."""

import threading

from orvantel.cache import SummaryCache
from orvantel.contract import plan_run
from orvantel.run import Run
from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary


class Recorder:
    def __init__(self):
        self.written = []
        self.lost = []

    def write(self, summaries):
        self.written.extend(s.path for s in summaries)

    def cache_hits(self, count):
        pass

    def file_started(self, file):
        pass

    def file_finished(self):
        pass

    def delivered(self, summaries, fallbacks):
        pass

    def chunk_lost(self, files, error):
        self.lost.append(([f.path for f in files], str(error)))


def test_a_chunk_whose_call_raises_is_lost_and_the_rest_is_kept(tmp_path, namespace):
    files = [ScannedFile(f"m{i}.py", ".py", f"X = {i}\n", 1.0, 6) for i in range(6)]

    def summarize_file(file, api_key):
        if file.path == "m3.py":
            raise MemoryError("no room")
        return FileSummary(
            path=file.path,
            summary=f"Module {file.path}.",
            exports=[],
            dependencies=[],
            tags=["py"],
            lastModified=file.lastModified,
            size=file.size,
            extension=file.extension,
        )

    namespace.set(summarize_file=summarize_file)
    recorder = Recorder()
    with SummaryCache.open(tmp_path / "cache.sqlite3", warn=print) as cache:
        tally = Run(
            plan_run(files, cache),
            output=recorder,
            events=recorder,
            api_key="key",
            cache=cache,
            chunk=2,
            base_url="http://127.0.0.1:9",
            pause=0.0,
        )()
        assert recorder.lost == [(["m2.py", "m3.py"], "no room")]
        assert recorder.written == ["m0.py", "m1.py", "m4.py", "m5.py"]
        assert (tally.described, tally.lost, tally.requests) == (4, ["m2.py", "m3.py"], 6)
        assert [f.path for f in plan_run(files, cache).todo] == ["m2.py", "m3.py"]
    # A run that ends leaves no worker running into the interpreter's shutdown.
    assert [t.name for t in threading.enumerate() if t.name.startswith("orvantel-worker")] == []
