"""Git's view of a folder: tracked files whatever their names, untracked
files that no ignore rule of git's covers (nested .gitignore files,
info/exclude, the global excludes), submodules and nested repositories
apart, paths relative to the folder with any bytes, and None where git is
not to be had."""

import os
import subprocess
import sys

import pytest

from orvantel import gitview
from orvantel.gitview import git_view
from orvantel.scanner import scan

pytestmark = pytest.mark.skipif(gitview._git() is None, reason="git is not installed")


@pytest.fixture
def git(tmp_path, monkeypatch):
    """Runs git with no configuration but the tests' own."""
    home = tmp_path / "home"
    home.mkdir()
    global_excludes = home / "excludes"
    global_excludes.write_text("*.global-ignored\n")
    config = home / "gitconfig"
    config.write_text(
        "[user]\n\tname = Test\n\temail = test@example.invalid\n"
        f"[core]\n\texcludesFile = {global_excludes.as_posix()}\n"
        '[protocol "file"]\n\tallow = always\n'
        "[init]\n\tdefaultBranch = main\n"
    )
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")

    def run(folder, *arguments):
        subprocess.run(["git", *arguments], cwd=folder, check=True, capture_output=True)

    return run


def write(root, path, text="x\n"):
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)


@pytest.fixture
def repo(tmp_path, git):
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q")
    for path in (
        ".github/workflows/ci.yml",
        ".pre-commit-config.yaml",
        "uv.lock",
        "src/pkg/operations/build/wheel.py",
        "src/pkg/__init__.py",
        "src/.gitignore",
        "dist/kept.txt",
    ):
        write(root, path)
    (root / "src/.gitignore").write_text("*.tmp\n")
    (root / "dist/kept.txt").write_text("forced\n")
    (root / ".gitignore").write_text("dist/\n*.log\n")
    git(root, "add", "-f", ".")
    git(root, "commit", "-qm", "first")
    # Untracked: kept, and ignored by each of git's sources of rules.
    write(root, "notes.md")
    write(root, "src/scratch.tmp")  # the nested .gitignore
    write(root, "run.log")  # the top .gitignore
    write(root, "local.secret")  # info/exclude
    write(root, "cache.global-ignored")  # the global excludes
    write(root, "dist/new.txt")  # an ignored folder: its untracked files too
    (root / ".git/info/exclude").write_text("*.secret\n")
    return root


def test_tracked_files_come_whatever_their_names_and_untracked_ones_unless_ignored(repo):
    view = git_view(repo)
    assert view is not None
    assert os.path.samefile(view.top, repo)
    assert sorted(view.tracked) == sorted(
        [
            ".github/workflows/ci.yml",
            ".gitignore",
            ".pre-commit-config.yaml",
            "dist/kept.txt",
            "src/.gitignore",
            "src/pkg/__init__.py",
            "src/pkg/operations/build/wheel.py",
            "uv.lock",
        ]
    )
    assert view.untracked == ("notes.md",)
    assert view.submodules == view.nested == ()
    assert view.message() == "git: 8 tracked, 1 untracked"


def test_paths_are_relative_to_the_folder_asked_about(repo):
    view = git_view(repo / "src")
    assert view is not None
    assert sorted(view.tracked) == [
        ".gitignore",
        "pkg/__init__.py",
        "pkg/operations/build/wheel.py",
    ]
    assert view.untracked == ()


def test_a_repository_that_git_is_pointed_elsewhere_from_is_still_its_own(
    repo, tmp_path, git, monkeypatch
):
    other = tmp_path / "other"
    other.mkdir()
    git(other, "init", "-q")
    monkeypatch.setenv("GIT_DIR", str(other / ".git"))
    monkeypatch.setenv("GIT_WORK_TREE", str(other))
    gitview._local_variables.cache_clear()
    view = git_view(repo)
    assert view is not None and "uv.lock" in view.tracked


def test_submodules_are_listed_apart_unless_asked_for(tmp_path, git):
    library = tmp_path / "library"
    library.mkdir()
    git(library, "init", "-q")
    write(library, "lib.py")
    git(library, "add", ".")
    git(library, "commit", "-qm", "library")
    root = tmp_path / "app"
    root.mkdir()
    git(root, "init", "-q")
    write(root, "app.py")
    git(root, "submodule", "add", "-q", str(library), "vendor/library")
    git(root, "commit", "-qm", "app")
    write(root, "nested/inner.py")
    git(root / "nested", "init", "-q")

    view = git_view(root)
    assert view is not None
    assert view.submodules == ("vendor/library/",)
    assert "vendor/library/lib.py" not in view.tracked
    assert view.nested == ("nested/",)
    assert "nested/inner.py" not in view.untracked

    recursed = git_view(root, recurse_submodules=True)
    assert recursed is not None
    assert "vendor/library/lib.py" in recursed.tracked
    assert recursed.submodules == ()


@pytest.mark.skipif(sys.platform == "win32", reason="names that Windows does not allow")
def test_paths_with_any_bytes_come_back_as_the_file_system_names_them(tmp_path, git):
    root = tmp_path / "odd"
    root.mkdir()
    git(root, "init", "-q")
    names = [
        b"tab\there.py",
        b"new\nline.py",
        b'quote"d.py',
        b"caf\xc3\xa9.py",
        b"not-utf8-\xff.py",
    ]
    for name in names:
        (root / os.fsdecode(name)).write_bytes(b"x\n")
    git(root, "add", os.fsdecode(names[0]), os.fsdecode(names[1]))
    git(root, "commit", "-qm", "odd")
    view = git_view(root)
    assert view is not None
    assert sorted([*view.tracked, *view.untracked]) == sorted(set(os.listdir(root)) - {".git"})
    for path in view.tracked + view.untracked:
        assert (root / path).is_file()


@pytest.mark.skipif(sys.platform == "win32", reason="links need privileges on Windows")
def test_tracked_links_are_marked(tmp_path, git):
    root = tmp_path / "links"
    root.mkdir()
    git(root, "init", "-q")
    write(root, "real.py")
    os.symlink("real.py", root / "link.py")
    git(root, "add", ".")
    git(root, "commit", "-qm", "links")
    view = git_view(root)
    assert view is not None and view.symlinks == frozenset({"link.py"})


def test_outside_a_work_tree_there_is_no_view(tmp_path, git, monkeypatch):
    plain = tmp_path / "plain"
    plain.mkdir()
    write(plain, "a.py")
    # A ceiling keeps git from finding a repository around the temporary folder.
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    assert git_view(plain) is None


def test_inside_the_git_folder_there_is_no_view(repo):
    assert git_view(repo / ".git") is None


def test_without_git_there_is_no_view(repo, monkeypatch):
    monkeypatch.setattr(gitview, "_git", lambda: None)
    assert git_view(repo) is None


# The walk over git's view


def view_walk(root, **options):
    """The walk's kept paths and {skipped path: reason} over git's view of `root`."""
    skips = {}
    records = scan(
        root,
        view=git_view(root),
        on_skip=lambda path, reason: skips.setdefault(path, reason),
        **options,
    )
    return [record.path for record in records], skips


def test_the_walk_keeps_what_git_tracks_and_name_rules_what_it_does_not(repo):
    for path in ("build/out.py", ".scratch/a.py", "node_modules/x.js", "poetry.lock", "b/.env"):
        write(repo, path)
    (repo / ".venv").mkdir()
    write(repo, ".venv/pyvenv.cfg")
    write(repo, "env/pyvenv.cfg")
    write(repo, "env/lib.py")
    (repo / ".orvantelignore").write_text("notes.md\n")
    (repo / "src/pkg/__init__.py").unlink()  # tracked, gone from disk
    kept, skips = view_walk(repo)
    assert kept == [
        ".github/workflows/ci.yml",
        ".gitignore",
        ".pre-commit-config.yaml",
        "dist/kept.txt",
        "src/.gitignore",
        "src/pkg/operations/build/wheel.py",
    ]
    assert skips == {
        ".orvantelignore": "hidden",
        ".scratch/": "hidden",
        ".venv/": "hidden",
        "b/.env": "hidden",
        "build/": "build output",
        "env/": "virtual environment",
        "node_modules/": "dependency folder",
        "notes.md": "ignored",
        "poetry.lock": "lock file",
        "src/pkg/__init__.py": "unreadable",
        "uv.lock": "lock file",
    }


@pytest.mark.parametrize(
    "include, exclude, taken, left",
    [
        # A fixed rule gives way to an include glob, tracked or not...
        (["uv.lock"], [], ["uv.lock"], {"notes.md": "not included"}),
        ([".scratch/**"], [], [".scratch/a.py"], {"uv.lock": "lock file"}),
        (["build/**"], [], ["build/out.py"], {"notes.md": "not included"}),
        # ...an ignore file or --exclude never does.
        (["src/**"], [], ["src/.gitignore"], {"src/pkg/": "ignored"}),
        (["uv.lock"], ["*.lock"], [], {"uv.lock": "excluded"}),
    ],
)
def test_include_brings_back_what_a_fixed_rule_left_out(repo, include, exclude, taken, left):
    write(repo, "build/out.py")
    write(repo, ".scratch/a.py")
    (repo / ".orvantelignore").write_text("src/pkg/\n")
    kept, skips = view_walk(repo, include=include, exclude=exclude)
    assert kept == taken
    assert left.items() <= skips.items()


def test_nested_repositories_and_tracked_links_are_reported(repo, git):
    nested = repo / "vendor/other"
    nested.mkdir(parents=True)
    git(nested, "init", "-q")
    write(nested, "x.py")
    git(nested, "add", ".")
    git(nested, "commit", "-qm", "x")
    os.symlink("notes.md", repo / "link.md")
    os.symlink(os.devnull, repo / "out.md")
    git(repo, "add", "link.md", "out.md")
    kept, skips = view_walk(repo)
    assert "vendor/other/x.py" not in kept
    assert skips["vendor/other/"] == gitview.NESTED_REPOSITORY
    assert skips["link.md"] == "symlink"
    assert skips["out.md"] == "symlink outside root"
