"""The command under hostile input, as a user runs it: trees with looping
links and names of any bytes, file names that hold terminal escapes, an
answer interrupted at the question, options out of range, and a service
that never answers."""

import os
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
    if gitview._git() is None:
        pytest.skip("git is not installed")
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
        git(tree, "init", "-q")
        git(tree, "add", "-A")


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
