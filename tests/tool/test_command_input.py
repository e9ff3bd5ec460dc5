"""The command under hostile input, as a user runs it: trees with looping
links and names of any bytes, file names that hold terminal escapes, an
answer interrupted at the question, options out of range, and a service
that never answers."""

import os
import re
import subprocess
import sys

import pytest

from orvantel import gitview

from test_command import lines, make_tree, run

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
    assert [line["path"] for line in lines(result.stdout)] == ["a.py", "sub/b.py"]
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
    assert len(re.findall(r"^skipped .+ \(name not UTF-8\)$", result.stderr, re.M)) == 2
    assert "unsendable" not in result.stderr and "fallback:" not in result.stderr
