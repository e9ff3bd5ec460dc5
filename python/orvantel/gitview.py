"""Git's own list of a folder's files, when the folder is in a git work tree.

Inside a work tree the candidates are what git lists: the tracked files
(`git ls-files --cached`), and the untracked files that git does not ignore
(`git ls-files --others --exclude-standard`), so that every `.gitignore`,
`.git/info/exclude` and the global excludes count exactly as git reads them.
Submodules are listed apart (their files are another repository's) unless
they are asked for, and so are repositories nested in the tree untracked.

git is run as a program, with its arguments as a list and no shell, on the
folder itself, with the variables that would point it at another
repository (`git rev-parse --local-env-vars`) taken out of its environment.
Its paths come NUL-separated and are decoded as the file system's names are,
so a path with any bytes comes back as `os.scandir` would name it.
"""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass

# Why the walk leaves a folder of the view out.
SUBMODULE = "submodule"
NESTED_REPOSITORY = "nested repository"

# Modes in the index (`git ls-files --stage`).
_GITLINK = "160000"  # a submodule's commit
_SYMLINK = "120000"


class GitError(Exception):
    """git is there and the folder is in a work tree, but listing it failed."""


@dataclass(frozen=True)
class GitView:
    """Paths relative to the folder listed, "/"-separated, in git's order."""

    top: str  # the work tree's top folder, as git names it
    tracked: tuple[str, ...]  # files in the index; symbolic links among them
    untracked: tuple[str, ...]  # files not in the index that git does not ignore
    symlinks: frozenset[str]  # tracked paths that git records as links
    submodules: tuple[str, ...]  # folders, "/"-ended: skipped as SUBMODULE
    nested: tuple[str, ...]  # untracked folders holding a repository: NESTED_REPOSITORY

    def message(self) -> str:
        """How the first message names this view."""
        return f"git: {len(self.tracked):,} tracked, {len(self.untracked):,} untracked"


def _git() -> str | None:
    return shutil.which("git")


@functools.cache
def _local_variables(git: str) -> frozenset[str]:
    """The variables that make git work on a repository other than the one
    around the folder it runs in (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE...)."""
    done = subprocess.run(
        [git, "rev-parse", "--local-env-vars"],
        capture_output=True,
        stdin=subprocess.DEVNULL,
        check=False,
    )
    return frozenset(os.fsdecode(done.stdout).split())


def _environment(git: str) -> dict[str, str]:
    drop = _local_variables(git)
    environment = {k: v for k, v in os.environ.items() if k not in drop}
    # Never stop to ask for a password or open an editor or a pager.
    environment.update(GIT_TERMINAL_PROMPT="0", GIT_PAGER="cat", GIT_OPTIONAL_LOCKS="0")
    return environment


def _run(git: str, folder: str, arguments: Sequence[str]) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [git, *arguments],
        cwd=folder,
        env=_environment(git),
        capture_output=True,
        stdin=subprocess.DEVNULL,
        check=False,
    )


def _listed(done: subprocess.CompletedProcess[bytes]) -> list[str]:
    if done.returncode != 0:
        raise GitError(os.fsdecode(done.stderr).strip() or f"git exited with {done.returncode}")
    return [os.fsdecode(item) for item in done.stdout.split(b"\0") if item]


def git_view(folder: str | os.PathLike[str], *, recurse_submodules: bool = False) -> GitView | None:
    """Git's view of `folder`, or None when git is not installed or the
    folder is not inside a git work tree (nor when git refuses to look at
    it, as it does for a repository of another owner; `git status` there
    says why).

    With `recurse_submodules`, the tracked files of checked-out submodules
    are listed as tracked files, and only submodules not checked out stay in
    `submodules`. Raises GitError when a listing fails in a work tree."""
    git = _git()
    if git is None:
        return None
    top = os.fspath(folder)
    try:
        found = _run(git, top, ["rev-parse", "--show-toplevel"])
    except OSError:
        return None
    if found.returncode != 0:
        return None
    stage = ["ls-files", "-z", "--cached", "--stage"]
    if recurse_submodules:
        stage.append("--recurse-submodules")
    tracked: list[str] = []
    symlinks: set[str] = set()
    submodules: list[str] = []
    for entry in _listed(_run(git, top, stage)):
        # "<mode> <object> <stage>\t<path>"
        info, _, path = entry.partition("\t")
        mode = info.split(" ", 1)[0]
        if mode == _GITLINK:
            submodules.append(path + "/")
            continue
        if tracked and tracked[-1] == path:
            continue  # one line a stage while a merge is unresolved
        tracked.append(path)
        if mode == _SYMLINK:
            symlinks.add(path)
    untracked: list[str] = []
    nested: list[str] = []
    for path in _listed(_run(git, top, ["ls-files", "-z", "--others", "--exclude-standard"])):
        # git lists an untracked folder holding a repository as the folder.
        (nested if path.endswith("/") else untracked).append(path)
    return GitView(
        top=os.fsdecode(found.stdout).strip(),
        tracked=tuple(tracked),
        untracked=tuple(untracked),
        symlinks=frozenset(symlinks),
        submodules=tuple(submodules),
        nested=tuple(nested),
    )
