"""The `orvantel summarize` command as a user runs it: a subprocess over a
temporary tree, talking over HTTP to a local Messages service on 127.0.0.1
that the test starts (or, with --offline, that the command starts itself).
Every run gets a cache file of its own under the test's temporary directory."""

import json
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from orvantel.cli.exit_status import ExitStatus, markdown_table
from orvantel.index import store
from orvantel.local_service import describe, error, reply

from support import offline
from support.signals import interruptible_popen

KEY = "sk-ant-test-3f9a1c77-only-for-the-local-service"
# Generous: catches a hang, not slowness.
HANG_BOUND = 30.0

# The offline environment's variables, and the ones that change how the
# terminal output looks.
CLEARED_ENV = (*offline.CLEARED_ENV, "NO_COLOR", "FORCE_COLOR")


def environment(tmp_path, service=None, key=KEY, **extra):
    env = {name: value for name, value in os.environ.items() if name not in CLEARED_ENV}
    env.update(
        NO_PROXY="127.0.0.1",
        no_proxy="127.0.0.1",
        ORVANTEL_DEBUG="1",
        XDG_CACHE_HOME=str(tmp_path / "xdg-cache"),
        COLUMNS="100",
    )
    if key is not None:
        env["ANTHROPIC_API_KEY"] = key
    if service is not None:
        env["ANTHROPIC_BASE_URL"] = service.url
    env.update(extra)
    return env


def command(tmp_path, root, *options, cache=True):
    args = [sys.executable, "-m", "orvantel", "summarize", str(root), *options]
    if cache:
        args += ["--cache", str(tmp_path / "cache.sqlite3")]
    return args


def run(tmp_path, root, *options, service=None, key=KEY, cache=True, **extra):
    return subprocess.run(
        command(tmp_path, root, *options, cache=cache),
        capture_output=True,
        text=True,
        env=environment(tmp_path, service, key, **extra),
        timeout=HANG_BOUND,
    )


def start(tmp_path, root, *options, service, interruptible=True):
    """The command as a process of its own, its output piped as text, to
    stop in the middle; `interruptible` lets it take Ctrl-C as a user's."""
    popen = interruptible_popen if interruptible else subprocess.Popen
    return popen(
        command(tmp_path, root, *options),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(tmp_path, service),
    )


def wait_for_requests(service, count, process):
    """Waits until `service` has been asked `count` times, `process` has
    ended or HANG_BOUND has passed; the number of requests then."""
    deadline = time.monotonic() + HANG_BOUND
    while len(service.requests) < count and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.01)
    return len(service.requests)


def index_of(cache, root):
    """The paths of the tree at `root` the cache's index holds, and of those the described."""
    with store.open_index(cache) as conn:
        tree = store.find_tree(conn, root)
        assert tree is not None
        return store.paths(conn, tree), [s.path for s in store.described(conn, tree)]


def lines(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def make_tree(root, files):
    for path, content in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            target.write_bytes(content)
        else:
            target.write_text(content)
    return root


def prompt_of(request):
    return request.body["messages"][0]["content"]


def requested_paths(requests):
    return [re.search(r"File path: (.*)\n", prompt_of(r)).group(1) for r in requests]


SMALL = {
    "app.py": "import os\nimport sys\n\n\ndef main():\n    pass\n\n\nclass App:\n    pass\n",
    "lib/util.py": "from collections import OrderedDict\n\nVALUE = 1\n",
    "lib/notes.md": "# Notes\n",
    "web/index.js": "export const x = 1;\n",
}


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "tree", SMALL)


# --- the cache: what a run asks for ---------------------------------------------------


def test_a_second_run_asks_nothing_and_an_edit_asks_once(tmp_path, tree, service):
    first = run(tmp_path, tree, service=service)
    assert first.returncode == 0, first.stderr
    assert sorted(requested_paths(service.requests)) == sorted(SMALL)
    written = lines(first.stdout)
    assert sorted(line["path"] for line in written) == sorted(SMALL)
    assert all(
        list(line)
        == [
            "path",
            "summary",
            "exports",
            "dependencies",
            "tags",
            "lastModified",
            "size",
            "extension",
        ]
        for line in written
    )

    second = run(tmp_path, tree, service=service)
    assert second.returncode == 0, second.stderr
    assert len(service.requests) == len(SMALL)
    assert sorted(lines(second.stdout), key=lambda line: line["path"]) == sorted(
        written, key=lambda line: line["path"]
    )

    (tree / "lib/util.py").write_text("import json\n")
    third = run(tmp_path, tree, service=service)
    assert third.returncode == 0, third.stderr
    assert requested_paths(service.requests[len(SMALL) :]) == ["lib/util.py"]
    assert len(lines(third.stdout)) == len(SMALL)


def test_a_fallback_is_not_cached_and_is_asked_again(tmp_path, tree, service):
    service.script(reply("this is not JSON"))  # for the first file, with one worker
    first = run(tmp_path, tree, "--verbose", "--jobs", "1", service=service)
    assert first.returncode == 0, first.stderr
    fallback = next(line for line in lines(first.stdout) if line["path"] == "app.py")
    assert fallback["summary"] == ".py file at app.py" and fallback["tags"] == ["py"]
    assert "fallback: app.py" in first.stderr

    second = run(tmp_path, tree, service=service)
    assert second.returncode == 0, second.stderr
    assert requested_paths(service.requests[len(SMALL) :]) == ["app.py"]
    described = next(line for line in lines(second.stdout) if line["path"] == "app.py")
    assert described["summary"] != fallback["summary"]


def test_no_cache_asks_every_time(tmp_path, tree, service):
    for _ in range(2):
        assert run(tmp_path, tree, "--no-cache", service=service, cache=False).returncode == 0
    assert len(service.requests) == 2 * len(SMALL)
    assert not (tmp_path / "xdg-cache").exists()


def test_an_unusable_cache_warns_and_the_run_goes_on(tmp_path, tree, service):
    (tmp_path / "cache.sqlite3").write_bytes(b"this is not a database" * 100)
    result = run(tmp_path, tree, service=service)
    assert result.returncode == 0, result.stderr
    assert "warning" in result.stderr and "Traceback" not in result.stderr
    assert len(lines(result.stdout)) == len(SMALL)


@pytest.mark.parametrize("offline_first", [True, False], ids=["offline first", "online first"])
def test_offline_and_online_answers_never_share_a_cache(tmp_path, tree, service, offline_first):
    modes = [("--offline",), ()] if offline_first else [(), ("--offline",)]
    first = run(tmp_path, tree, *modes[0], service=service, key=None if offline_first else KEY)
    assert first.returncode == 0, first.stderr
    requests = len(service.requests)
    second = run(tmp_path, tree, *modes[1], service=service, key=KEY if offline_first else None)
    assert second.returncode == ExitStatus.USAGE, second.stderr
    assert "holds the answers of" in second.stderr and second.stdout == ""
    assert len(service.requests) == requests
    # Each kind of run still finds its own answers there.
    again = run(tmp_path, tree, *modes[0], service=service, key=None if offline_first else KEY)
    assert again.returncode == 0 and len(service.requests) == requests


# --- the walk, through the command --------------------------------------------------------

WALKS = {
    "nested gitignore": (
        {
            ".gitignore": "*.log\n",
            "a.py": "",
            "x.log": "",
            "sub/.gitignore": "gen/\n",
            "sub/b.py": "",
            "sub/gen/c.py": "",
            "gen/d.py": "",
        },
        (),
        {"a.py", "sub/b.py", "gen/d.py"},
    ),
    "orvantelignore": ({".orvantelignore": "docs/\n", "a.py": "", "docs/b.md": ""}, (), {"a.py"}),
    "hidden": ({".env.py": "", ".git/config": "", "a.py": ""}, (), {"a.py"}),
    "virtual environment": (
        {"env/pyvenv.cfg": "", "env/lib/site.py": "", "a.py": ""},
        (),
        {"a.py"},
    ),
    "dependencies and caches": (
        {"node_modules/m/index.js": "", "__pycache__/a.py": "", "a.py": ""},
        (),
        {"a.py"},
    ),
    "binary": ({"blob.py": b"abc\x00def", "a.py": ""}, (), {"a.py"}),
    "over size": ({"big.py": "x" * 101, "a.py": "x" * 100}, ("--max-bytes", "100"), {"a.py"}),
    "lock files": ({"poetry.lock": "", "package-lock.json": "{}", "a.py": ""}, (), {"a.py"}),
    "include and exclude": (
        {"a.py": "", "b.md": "", "tests/t.py": "", "src/c.py": ""},
        ("--include", "*.py", "--exclude", "tests/*"),
        {"a.py", "src/c.py"},
    ),
}


@pytest.mark.parametrize("files, options, described", WALKS.values(), ids=WALKS.keys())
def test_the_walk_leaves_out_what_it_should(tmp_path, files, options, described):
    root = make_tree(tmp_path / "tree", files)
    result = run(tmp_path, root, "--offline", "--verbose", *options, key=None)
    assert result.returncode == 0, result.stderr
    assert {line["path"] for line in lines(result.stdout)} == described
    for path in files:
        if path not in described and "/" not in path.rstrip("/"):
            assert f"skipped {path}" in result.stderr


@pytest.mark.parametrize(
    "options, requests, code",
    [((), 2, 0), (("--max-retries", "0"), 1, 3)],
    ids=["the package's own retries", "none"],
)
def test_the_client_package_retries_beneath_the_one_request(
    tmp_path, service, options, requests, code
):
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n"})
    # A server error: 429 and 529 are the limiter's to wait out (test_limits).
    service.script(error(500, retry=True))
    result = run(tmp_path, root, *options, service=service)
    assert result.returncode == code, result.stderr
    assert len(service.requests) == requests


# --- a run's shape: jobs, interruption ------------------------------------------------


@pytest.mark.parametrize("jobs, count", [(1, 3), (4, 8)])
def test_jobs_make_that_many_requests_at_once(tmp_path, service, jobs, count):
    service.default = describe(delay=0.3)
    root = make_tree(tmp_path / "tree", {f"m{i}.py": f"X = {i}\n" for i in range(count)})
    result = run(tmp_path, root, "--jobs", str(jobs), service=service)
    assert result.returncode == 0, result.stderr
    assert len(service.requests) == count
    assert service.max_in_flight == jobs


@pytest.mark.skipif(
    sys.platform == "win32", reason="Ctrl-C is not a signal one process sends another there"
)
def test_an_interrupted_run_keeps_what_was_committed(tmp_path, service):
    # Four quick answers fill two chunks of two; the fifth request hangs far
    # longer than the command may take to stop.
    service.script(*[describe() for _ in range(4)])
    service.default = describe(delay=HANG_BOUND * 2)
    root = make_tree(tmp_path / "tree", {f"m{i:02}.py": f"X = {i}\n" for i in range(12)})
    process = start(tmp_path, root, "--chunk", "2", "--jobs", "1", service=service)
    try:
        assert wait_for_requests(service, 5, process) == 5
        time.sleep(0.2)  # the second chunk's commit, which came before the fifth request
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=HANG_BOUND / 2)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert "interrupted: 4 of 12 described; run again to continue" in stderr
    assert "Traceback" not in stderr
    assert [line["path"] for line in lines(stdout)] == ["m00.py", "m01.py", "m02.py", "m03.py"]
    # The walk was recorded whole; exactly the committed files are described.
    everything = [f"m{i:02}.py" for i in range(12)]
    assert index_of(tmp_path / "cache.sqlite3", root) == (everything, everything[:4])

    service.default = describe()
    before = len(service.requests)
    rerun = run(tmp_path, root, "--chunk", "2", "--jobs", "1", service=service)
    assert rerun.returncode == 0, rerun.stderr
    assert requested_paths(service.requests[before:]) == everything[4:]
    assert len(lines(rerun.stdout)) == 12
    assert index_of(tmp_path / "cache.sqlite3", root) == (everything, everything)


def test_a_run_records_its_walk_for_search_and_a_dry_run_or_no_cache_does_not(
    tmp_path, tree, service
):
    cache = tmp_path / "cache.sqlite3"
    dry = run(tmp_path, tree, "--dry-run", service=service)
    assert dry.returncode == 0, dry.stderr
    with store.open_index(cache) as conn:
        assert store.find_tree(conn, tree) is None
    assert run(tmp_path, tree, "--no-cache", service=service, cache=False).returncode == 0
    assert not (tmp_path / "xdg-cache").exists()

    done = run(tmp_path, tree, "--exclude", "web/**", service=service)
    assert done.returncode == 0, done.stderr
    described = sorted(path for path in SMALL if not path.startswith("web/"))
    assert index_of(cache, tree) == (described, described)
    with store.open_index(cache) as conn:
        record = store.find_tree(conn, tree)
        # Caught up as the run ended: the first search makes nothing.
        assert not store.pending(conn)
        assert record.walk.exclude == ("web/**",)
    found = subprocess.run(
        [sys.executable, "-m", "orvantel", "search", "python", str(tree), "--cache", str(cache)],
        capture_output=True,
        text=True,
        env=environment(tmp_path),
        timeout=HANG_BOUND,
    )
    assert found.returncode == 0, found.stderr
    assert {json.loads(line)["path"] for line in found.stdout.splitlines()} >= {"app.py"}


def test_a_cache_that_cannot_record_the_walk_warns_once_and_the_run_goes_on(
    tmp_path, tree, service
):
    cache = tmp_path / "cache.sqlite3"
    assert run(tmp_path, tree, service=service).returncode == 0
    with sqlite3.connect(cache) as conn:
        conn.execute("DROP TABLE trees")
    (tree / "app.py").write_text("print('changed')\n")
    done = run(tmp_path, tree, service=service)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("warning: cache") == 1 and "Traceback" not in done.stderr
    assert len(lines(done.stdout)) == len(SMALL)


@pytest.mark.skipif(sys.platform == "win32", reason="no SIGTERM or SIGHUP to send there")
@pytest.mark.parametrize("signum, code", [("SIGTERM", 143), ("SIGHUP", 129)])
def test_sigterm_and_sighup_end_a_run_as_ctrl_c_does(tmp_path, service, signum, code):
    service.script(*[describe() for _ in range(2)])
    service.default = describe(delay=HANG_BOUND * 2)
    root = make_tree(tmp_path / "tree", {f"m{i}.py": f"X = {i}\n" for i in range(4)})
    process = start(tmp_path, root, "--chunk", "2", "--jobs", "1", service=service)
    try:
        assert wait_for_requests(service, 3, process) == 3
        time.sleep(0.2)  # the first chunk's commit
        process.send_signal(getattr(signal, signum))
        stdout, stderr = process.communicate(timeout=HANG_BOUND / 2)
    finally:
        process.kill()
    assert process.returncode == code, stderr
    assert "interrupted: 2 of 4 described; run again to continue" in stderr
    assert "Traceback" not in stderr and len(lines(stdout)) == 2


# --- output --------------------------------------------------------------------------------


def test_out_writes_json_lines_and_format_json_an_array_in_scan_order(tmp_path, tree, service):
    out = tmp_path / "out.jsonl"
    out.write_text("left over from before\n")
    result = run(tmp_path, tree, "--out", str(out), service=service)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert sorted(line["path"] for line in lines(out.read_text())) == sorted(SMALL)

    array = tmp_path / "out.json"
    result = run(tmp_path, tree, "--format", "json", "--out", str(array), service=service)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert [entry["path"] for entry in json.loads(array.read_text())] == sorted(SMALL)
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]

    result = run(tmp_path, tree, "--format", "json", service=service)
    assert [entry["path"] for entry in json.loads(result.stdout)] == sorted(SMALL)


def test_offline_describes_what_each_file_shows(tmp_path, tree):
    result = run(tmp_path, tree, "--offline", key=None)
    assert result.returncode == 0, result.stderr
    by_path = {line["path"]: line for line in lines(result.stdout)}
    assert by_path["app.py"]["exports"] == ["main", "App"]
    assert set(by_path["app.py"]["dependencies"]) == {"os", "sys"}
    assert by_path["lib/notes.md"]["exports"] == []
    assert all(
        line["summary"] != f"{line['extension']} file at {line['path']}"
        for line in by_path.values()
    )


# --- the estimate and the question ---------------------------------------------------------


@pytest.mark.parametrize(
    "options, code",
    [(("--dry-run",), 0), (("--max-cost", "0.001"), 1)],
    ids=["dry run", "max cost"],
)
def test_the_estimate_comes_first_and_can_stop_the_run(tmp_path, tree, service, options, code):
    result = run(tmp_path, tree, *options, service=service)
    assert result.returncode == code, result.stderr
    assert service.requests == [] and result.stdout == ""
    assert "estimate: 1,000 tokens, $0.0016" in result.stderr
    assert re.search(r"upper bound: [\d,]+ tokens in, 1,600 out, \$0\.0\d+", result.stderr)


def test_dry_run_needs_no_key(tmp_path, tree):
    result = run(tmp_path, tree, "--dry-run", key=None)
    assert result.returncode == 0, result.stderr


# Above $1 at the upper bound: about $0.003 a file of 3000 characters.
COSTLY = {f"f{i:03}.py": "x" * 3000 for i in range(400)}


def test_off_a_terminal_a_costly_run_starts_without_asking(tmp_path):
    root = make_tree(tmp_path / "tree", COSTLY)
    result = run(tmp_path, root, "--offline", "--jobs", "20", "--chunk", "20", key=None)
    assert result.returncode == 0, result.stderr
    assert "Start it?" not in result.stderr
    assert len(lines(result.stdout)) == len(COSTLY)


def run_on_terminal(tmp_path, args, env, answer=None):
    """Runs with standard input and standard error on a pseudo-terminal of
    100 columns; returns the exit code and everything the terminal showed."""
    pty = pytest.importorskip("pty")
    import fcntl
    import struct
    import termios

    primary, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    with open(tmp_path / "stdout", "w") as stdout:
        process = subprocess.Popen(args, stdin=secondary, stdout=stdout, stderr=secondary, env=env)
    os.close(secondary)
    shown = b""
    try:
        while True:
            try:
                data = os.read(primary, 4096)
            except OSError:  # the other side is closed
                break
            if not data:
                break
            shown += data
            if answer is not None and b"Start it?" in shown:
                os.write(primary, answer)
                answer = None
        process.wait(timeout=HANG_BOUND)
    finally:
        process.kill()
        os.close(primary)
    return process.returncode, shown.decode(errors="replace")


def test_on_a_terminal_a_costly_run_asks_first(tmp_path):
    root = make_tree(tmp_path / "tree", COSTLY)
    code, shown = run_on_terminal(
        tmp_path,
        command(tmp_path, root, "--offline"),
        environment(tmp_path, key=None),
        answer=b"n\n",
    )
    assert code == 1
    assert "Start it? [y/N]" in shown and "not started" in shown
    assert (tmp_path / "stdout").read_text() == ""


COLOUR = re.compile(r"\x1b\[[0-9;]*3[0-9]m|\x1b\[[0-9;]*9[0-7]m")


@pytest.mark.parametrize("no_color", [False, True])
def test_on_a_terminal_the_bar_shows_and_colour_follows_no_color(tmp_path, tree, no_color):
    env = environment(tmp_path, key=None, **({"NO_COLOR": "1"} if no_color else {}))
    code, shown = run_on_terminal(tmp_path, command(tmp_path, tree, "--offline"), env)
    assert code == 0, shown
    assert f"{len(SMALL)}/{len(SMALL)}" in shown and "0 cached, 0 fallbacks" in shown
    assert bool(COLOUR.search(shown)) is not no_color
    assert len(lines((tmp_path / "stdout").read_text())) == len(SMALL)


# --- the key and the errors ---------------------------------------------------------------


def test_the_key_reaches_the_client_and_nothing_else(tmp_path, tree, service):
    out = tmp_path / "out.jsonl"
    runs = [run(tmp_path, tree, "--verbose", "--out", str(out), service=service)]
    service.default = error(401)
    (tree / "app.py").write_text("changed\n")
    runs.append(run(tmp_path, tree, "--verbose", "--format", "json", service=service))
    assert [r.returncode for r in runs] == [0, 3]  # the edited file's one request fell back
    assert all(any(KEY in value for _, value in r.header_lines) for r in service.requests)
    written = [r.stdout + r.stderr for r in runs] + [out.read_text()]
    written += [
        p.read_bytes().decode("latin-1") for p in tmp_path.iterdir() if p.name.startswith("cache.")
    ]
    assert not [text for text in written if KEY in text]


def test_help_and_version(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "orvantel", "summarize", "--help"],
        capture_output=True,
        text=True,
        env=environment(tmp_path),
        timeout=HANG_BOUND,
    )
    assert result.returncode == 0
    for option in (
        "--out",
        "--format",
        "--chunk",
        "--jobs",
        "--max-retries",
        "--cache",
        "--no-cache",
        "--retry-fallbacks",
        "--dry-run",
        "--max-cost",
        "--yes",
        "--offline",
        "--offline-delay",
        "--include",
        "--exclude",
        "--max-bytes",
        "--verbose",
    ):
        assert option in result.stdout
    # The exit codes, each with its meaning, end the help.
    epilog = result.stdout[result.stdout.index("Exit codes:") :].splitlines()[1:]
    assert [line.split(maxsplit=1) for line in epilog] == [
        [str(status.value), status.brief] for status in ExitStatus
    ]
    version = subprocess.run(
        [sys.executable, "-m", "orvantel", "--version"],
        capture_output=True,
        text=True,
        env=environment(tmp_path),
        timeout=HANG_BOUND,
    )
    assert (
        version.stdout.startswith("orvantel ")
        and f"Python {sys.version.split()[0]}" in version.stdout
    )


def test_the_readme_has_the_table_of_exit_codes_the_command_has():
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    lines = readme.splitlines(keepends=True)
    start = lines.index("| Exit code | Meaning |\n")
    end = next(n for n in range(start, len(lines)) if not lines[n].startswith("|"))
    assert "".join(lines[start:end]) == markdown_table()


def errors(tmp_path):
    root = make_tree(tmp_path / "tree", {"a.py": "A = 1\n"})
    skipped_only = make_tree(tmp_path / "skipped", {".hidden.py": "", "blob.py": b"\x00"})
    return {
        "missing DIR": ((str(tmp_path / "nowhere"),), {}, 2, "no such directory"),
        "DIR a file": ((str(root / "a.py"),), {}, 2, "not a directory"),
        "no source files": ((str(skipped_only),), {}, 1, "no source files found"),
        "no key": ((str(root),), {"key": None}, 2, "ANTHROPIC_API_KEY is not set"),
        "every file a fallback": (
            (str(root),),
            {"default": error(500)},
            3,
            "check the key and the network",
        ),
    }


@pytest.mark.parametrize(
    "case", ["missing DIR", "DIR a file", "no source files", "no key", "every file a fallback"]
)
def test_errors_are_one_line_and_an_exit_code(tmp_path, service, case):
    args, settings, code, message = errors(tmp_path)[case]
    if "default" in settings:
        service.default = settings["default"]
    result = run(tmp_path, *args, service=service, key=settings.get("key", KEY))
    assert result.returncode == code, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    if case != "every file a fallback":
        assert result.stdout == ""
    if case == "no source files":
        assert "hidden" in result.stderr and "binary" in result.stderr


def secret_tree(root):
    # Made at test time: the shape of an access key, never a real one.
    value = "AKIA" + "".join(chr(65 + (i * 7) % 26) for i in range(16))
    make_tree(
        root,
        {
            "app.py": "def main():\n    return 1\n",
            "settings.py": f'TIMEOUT = 3\naws_access_key_id = "{value}"\n',
            "keys/id_rsa": "not a key, but named like one\n",
        },
    )
    return value


@pytest.mark.parametrize("options", [("--offline",), ("--dry-run",), ("--offline", "--verbose")])
def test_files_with_secrets_are_held_back_and_their_values_shown_nowhere(tmp_path, options):
    value = secret_tree(tmp_path / "tree")
    result = run(tmp_path, tmp_path / "tree", *options)
    assert result.returncode == 0, result.stderr
    assert "held back 2 files with secrets (1 secret, 1 secret file)" in result.stderr
    if "--offline" in options:
        assert [line["path"] for line in lines(result.stdout)] == ["app.py"]
    if "--verbose" in options:
        assert "held back settings.py:2: AWS Access Key" in result.stderr
        assert "held back keys/id_rsa: secret file" in result.stderr
    assert value not in result.stdout + result.stderr
    for path in tmp_path.rglob("*"):
        if path.is_file() and "tree" not in path.parts:
            assert value.encode() not in path.read_bytes(), path


def test_allow_secrets_sends_them_after_a_warning(tmp_path):
    secret_tree(tmp_path / "tree")
    result = run(tmp_path, tmp_path / "tree", "--offline", "--allow-secrets")
    assert result.returncode == 0, result.stderr
    assert "--allow-secrets: sending 2 files with secrets" in result.stderr
    assert len(lines(result.stdout)) == 3
