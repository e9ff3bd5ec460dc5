"""The command under hostile input, as a user runs it: trees with looping
links and names of any bytes, file names that hold terminal escapes, an
answer interrupted at the question, options out of range, and a service
that never answers."""

import os
import re
import signal
import subprocess
import sys

import pytest

from orvantel import gitview
from orvantel.local_service import describe, error

from support.index import indexed, orvantel
from support.index import reply as described
from support.signals import interruptible_popen
from test_command import (
    COSTLY,
    HANG_BOUND,
    command,
    environment,
    lines,
    make_tree,
    run,
    run_on_terminal,
)

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX links and names")


@pytest.fixture
def git(tmp_path, monkeypatch):
    """git with no configuration but the test's own; the command's
    environment, made from this process's, inherits it."""
    config = tmp_path / "gitconfig"
    config.write_text("[user]\n\tname = Test\n\temail = test@example.invalid\n")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")

    def git(folder, *arguments):
        subprocess.run(["git", *arguments], cwd=folder, check=True, capture_output=True)

    return git


def in_view(tree, git, view):
    """`tree` as the walk of `view` sees it: on disk, or in git's index."""
    if view == "git":
        if gitview._git() is None:
            pytest.skip("git is not installed")
        git(tree, "init", "-q")
        git(tree, "add", "-A")


def sent_paths(service):
    """The paths of the files the service was asked about, alone or in batches."""
    prompts = []
    for request in service.requests:
        if request.method != "POST":
            continue
        if request.path == "/v1/messages":
            prompts.append(request.body["messages"][0]["content"])
        elif request.path == "/v1/messages/batches":
            prompts += [one["params"]["messages"][0]["content"] for one in request.body["requests"]]
    return [re.search(r"File path: (.*)\n", prompt).group(1) for prompt in prompts]


# --- links that loop --------------------------------------------------------------------


@posix_only
@pytest.mark.parametrize("view", ["plain", "git"])
@pytest.mark.parametrize("where", ["", "sub/"], ids=["at the top", "in a subfolder"])
def test_a_looping_link_is_a_skipped_link_and_nothing_more(tmp_path, git, view, where):
    tree = make_tree(tmp_path / "tree", {"a.py": "A = 1\n", "sub/b.py": "B = 1\n"})
    os.symlink("loop", tree / where / "loop")
    os.symlink("there", tree / where / "here")  # a loop through two links
    os.symlink("here", tree / where / "there")
    in_view(tree, git, view)
    result = run(tmp_path, tree, "--offline", "--verbose", key=None)
    assert result.returncode == 0, result.stderr
    assert sorted(line["path"] for line in lines(result.stdout)) == ["a.py", "sub/b.py"]
    for name in ("here", "loop", "there"):
        assert f"skipped {where}{name} (symlink)\n" in result.stderr
    assert "unreadable" not in result.stderr


# --- names that are not UTF-8 ------------------------------------------------------------


@posix_only
@pytest.mark.parametrize(
    "mode, view",
    [((), "plain"), (("--batch", "--wait"), "plain"), ((), "git")],
    ids=["requests", "batch", "git's view"],
)
def test_a_name_that_is_not_utf8_is_skipped_in_the_walk_in_either_mode(
    tmp_path, git, service, mode, view
):
    tree = make_tree(tmp_path / "tree", {"good.py": "G = 1\n"})
    (tree / os.fsdecode(b"bad\xff.py")).write_text("B = 1\n")
    (tree / os.fsdecode(b"dir\xfe")).mkdir()
    (tree / os.fsdecode(b"dir\xfe") / "c.py").write_text("C = 1\n")
    in_view(tree, git, view)
    result = run(tmp_path, tree, "--verbose", *mode, service=service)
    assert result.returncode == 0, result.stderr
    assert [line["path"] for line in lines(result.stdout)] == ["good.py"]
    assert sent_paths(service) == ["good.py"]
    assert "found 1 source file in" in result.stderr and "2 name not UTF-8" in result.stderr
    assert "skipped bad\\xff.py (name not UTF-8)\n" in result.stderr
    assert "skipped dir\\xfe/ (name not UTF-8)\n" in result.stderr
    assert "unsendable" not in result.stderr and "fallback:" not in result.stderr


@posix_only
@pytest.mark.parametrize(
    "args",
    [("summarize", "{dir}", "--offline"), ("search", "x", "{dir}"), ("map", "{dir}", "--refresh")],
    ids=lambda args: args[0],
)
def test_a_dir_whose_own_path_is_not_utf8_is_refused(tmp_path, args):
    folder = make_tree(tmp_path / os.fsdecode(b"odd\xff"), {"a.py": "A = 1\n"})
    done = subprocess.run(
        [sys.executable, "-m", "orvantel", *(arg.format(dir=folder) for arg in args)],
        capture_output=True,
        text=True,
        env=environment(tmp_path, key=None),
        timeout=HANG_BOUND,
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.endswith(
        "odd\\xff: the folder's path is not UTF-8, which the index "
        "cannot hold; run in a folder whose path is\n"
    )
    assert done.stdout == ""


# --- terminal escapes in names -------------------------------------------------------------

CLEARS = "\x1b[2Jclear.py"  # clears the screen
TITLE = ".\x1b]0;title"  # an OSC sequence never ended: the terminal swallows what follows


@posix_only
def test_escapes_in_names_never_reach_the_terminal_through_the_bar(tmp_path):
    tree = make_tree(tmp_path / "tree", {CLEARS: "X = 1\n", "ok.py": "OK = 1\n", TITLE: ""})
    code, shown = run_on_terminal(
        tmp_path,
        # Slow answers, so that the bar shows each path for a while.
        command(tmp_path, tree, "--offline", "--offline-delay", "0.5", "--verbose", "--jobs", "1"),
        environment(tmp_path, key=None),
    )
    assert code == 0, shown
    assert "\x1b[2J" not in shown and "\x1b]" not in shown
    assert "\\x1b[2Jclear.py" in shown  # the bar's path column, escaped
    assert "skipped .\\x1b]0;title (hidden)" in shown


def standard_error_cases(tmp_path, service):
    """Each case: what it runs, and what its standard error is to show."""
    tree = make_tree(tmp_path / "tree", {CLEARS: "X = 1\n", TITLE: "", ".new\nline": ""})
    gone = tmp_path / "\x1b]0;gone"
    odd = tmp_path / "\x1b]0;odd"
    odd.mkdir()
    return {
        "skipped": (
            ["summarize", str(tree), "--offline", "--verbose", "--dry-run"],
            0,
            ["skipped .\\x1b]0;title (hidden)", "skipped .new\\nline (hidden)"],
        ),
        "fallbacks": (
            ["summarize", str(tree), "--verbose", "--no-cache"],
            3,
            ["fallback: \\x1b[2Jclear.py"],
        ),
        "missing DIR": (["summarize", str(gone)], 2, ["\\x1b]0;gone: no such directory"]),
        "no index": (["search", "x", str(odd)], 2, ["\\x1b]0;odd: no cache at"]),
        "index of a missing DIR": (["map", str(gone)], 2, ["\\x1b]0;gone: no such directory"]),
    }


@posix_only
@pytest.mark.parametrize(
    "case", ["skipped", "fallbacks", "missing DIR", "no index", "index of a missing DIR"]
)
def test_outside_text_on_standard_error_is_escaped(tmp_path, service, case):
    args, code, shown = standard_error_cases(tmp_path, service)[case]
    service.default = error(500)
    done = subprocess.run(
        [sys.executable, "-m", "orvantel", *args],
        capture_output=True,
        text=True,
        env=environment(tmp_path, service, XDG_CACHE_HOME=str(tmp_path / "cache")),
        timeout=60,
    )
    assert done.returncode == code, done.stderr
    assert "\x1b" not in done.stderr and "Traceback" not in done.stderr
    for text in shown:
        assert text in done.stderr


@posix_only
def test_the_search_table_escapes_paths_and_summaries_and_keeps_its_marks(tmp_path):
    tree = indexed(tmp_path, {CLEARS: described("Reads \x1b]0;t tokens")})
    done = orvantel(
        tmp_path,
        "search",
        "tokens",
        str(tree.root),
        "--cache",
        str(tree.cache),
        "--format",
        "table",
        FORCE_COLOR="1",
    )
    assert done.returncode == 0, done.stderr
    assert "\\x1b[2Jclear.py" in done.stdout and "Reads \\x1b]0;t" in done.stdout
    assert "\x1b[2J" not in done.stdout and "\x1b]" not in done.stdout
    assert re.search(r"\x1b\[[0-9;]*m(tokens)\x1b\[0m", done.stdout)


# --- an interruption at the question -------------------------------------------------------


@posix_only
@pytest.mark.parametrize(
    "signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["Ctrl-C", "SIGTERM"]
)
def test_an_interruption_at_the_question_is_an_interruption(tmp_path, signum, code):
    pty = pytest.importorskip("pty")
    root = make_tree(tmp_path / "tree", COSTLY)
    primary, secondary = pty.openpty()
    process = interruptible_popen(
        command(tmp_path, root, "--offline"),
        stdin=secondary,
        stdout=subprocess.DEVNULL,
        stderr=secondary,
        env=environment(tmp_path, key=None),
    )
    os.close(secondary)
    shown = b""
    try:
        while b"Start it?" not in shown:
            shown += os.read(primary, 4096)
        process.send_signal(signum)
        while True:
            try:
                data = os.read(primary, 4096)
            except OSError:  # the other side is closed
                break
            if not data:
                break
            shown += data
        process.wait(timeout=HANG_BOUND)
    finally:
        process.kill()
        os.close(primary)
    text = shown.decode(errors="replace")
    assert process.returncode == code, text
    assert "interrupted: nothing was requested" in text.splitlines()[-1]
    assert "not started" not in text


# --- options out of range ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        ("summarize", "{tree}", "--max-cost", "nan"),
        ("summarize", "{tree}", "--max-cost", "inf"),
        ("summarize", "{tree}", "--offline-delay", "inf"),
        ("summarize", "{tree}", "--offline-delay", "nan"),
        ("summarize", "{tree}", "--offline-delay", "-1"),
        ("summarize", "{tree}", "--offline-delay", "1e12"),  # longer than a wait can be
        ("summarize", "{tree}", "--timeout", "0"),
        ("summarize", "{tree}", "--timeout", "-nan"),
        ("summarize", "{tree}", "--timeout", "inf"),
        ("summarize", "{tree}", "--cache", ""),
        ("summarize", "{tree}", "--out", ""),
        ("search", "x", "{tree}", "--cache", ""),
        ("map", "{tree}", "--cache", ""),
    ],
    ids=lambda args: " ".join(repr(arg) if arg == "" else arg for arg in args if arg != "{tree}"),
)
def test_options_out_of_range_are_usage_errors(tmp_path, service, args):
    tree = make_tree(tmp_path / "tree", {"a.py": "A = 1\n"})
    done = subprocess.run(
        [sys.executable, "-m", "orvantel", *(arg.format(tree=tree) for arg in args)],
        capture_output=True,
        text=True,
        env=environment(tmp_path, service),
        timeout=HANG_BOUND,
    )
    assert done.returncode == 2, done.stderr
    option = next(arg for arg in args if arg.startswith("--"))
    assert done.stderr.splitlines()[-1].startswith(f"Error: Invalid value for '{option}': ")
    assert done.stdout == "" and service.requests == []


def test_a_search_limit_beyond_sqlite_integers_is_no_limit(tmp_path):
    tree = indexed(tmp_path, {"a.py": described("Reads tokens")})
    limit = str(10**30)
    done = orvantel(
        tmp_path, "search", "tokens", str(tree.root), "--cache", str(tree.cache), "--limit", limit
    )
    assert done.returncode == 0, done.stderr
    assert "a.py" in done.stdout


# --- a service that never answers -----------------------------------------------------------


def test_timeout_gives_a_file_its_fallback_when_the_service_does_not_answer(tmp_path, service):
    # Without a timeout of its own the client would wait ten minutes.
    service.default = describe(delay=HANG_BOUND * 2)
    tree = make_tree(tmp_path / "tree", {"a.py": "A = 1\n"})
    result = run(tmp_path, tree, "--timeout", "0.5", "--max-retries", "1", service=service)
    assert result.returncode == 3, result.stderr  # the one request fell back
    assert [line["summary"] for line in lines(result.stdout)] == [".py file at a.py"]
    assert len(service.requests) == 2  # the try and the retry, each cut short
    shown = subprocess.run(
        [sys.executable, "-m", "orvantel", "summarize", "--help"],
        capture_output=True,
        text=True,
        env=environment(tmp_path),
        timeout=HANG_BOUND,
    ).stdout
    assert re.search(r"--timeout SECONDS +How long the client waits", shown)
    assert "[default: 60.0; x>0]" in shown
