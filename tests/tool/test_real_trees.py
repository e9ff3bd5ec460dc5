"""The walk and the screening over real repositories: three packages of
this host's own (a CLI library, an HTTP library and a package installer),
each copied into a fresh git work tree with nested ignore files and what
a developer's checkout gathers around its sources (a virtual environment,
`__pycache__`, `node_modules`, `dist/`, a binary, a lock file, a `.env`).

What is kept is what git lists, less binaries, lock files and secrets,
every one of them; and nothing git ignores is taken in."""

import importlib.util
import os
import pathlib
import shutil
import subprocess

import pytest

from orvantel import gitview
from orvantel.scanner import MAX_BYTES, scan
from orvantel.screening import Screen

git = shutil.which("git")
pytestmark = pytest.mark.skipif(git is None, reason="git is not installed")

# Packages of the test environment itself: the same versions wherever the
# suite's environment is built from the project's own dependencies.
PACKAGES = ("click", "requests", "pip")

# Lock files by their names, as a project's tools write them.
LOCK_NAMES = ("uv.lock", "poetry.lock", "package-lock.json", "pnpm-lock.yaml")
AWS = "AKIA" + "QX7ZT2MBW4LN9KDV"  # made up: the shape of an access key id

AROUND = {
    # the project's own files, tracked
    ".gitignore": "__pycache__/\n*.py[cod]\n/dist/\n.venv/\nnode_modules/\n*.egg-info/\n",
    ".github/workflows/ci.yml": "on: push\njobs: {}\n",
    ".pre-commit-config.yaml": "repos: []\n",
    "uv.lock": "version = 1\n",
    "docs/.gitignore": "_build/\n*.log\n!keep.log\n",
    "docs/index.md": "# Docs\n",
    "docs/keep.log": "kept by the nested file's negation\n",
    "src/PKG/build/steps.py": "def step():\n    return 1\n",
    "config/settings.py": f'AWS_ACCESS_KEY_ID = "{AWS}"\n',
    ".env": "TOKEN=abc\n",
    "assets/logo.png": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(range(256)) * 64,
}
IGNORED = {
    ".venv/lib/python3.10/site-packages/dep.py": "x = 1\n",
    "node_modules/left-pad/index.js": "module.exports = 1;\n",
    "dist/PKG-1.0.tar.gz": b"\x1f\x8b\0\0",
    "src/PKG/__pycache__/cached.cpython-310.pyc": b"\0\0",
    "docs/_build/index.html": "<html></html>\n",
    "docs/trace.log": "ignored by the nested file\n",
    "src/PKG.egg-info/PKG-INFO": "Name: PKG\n",
}
UNTRACKED = {
    "notes.md": "untracked, not ignored\n",
    "deploy/server.pem": "held by its name\n",
}
SECRETS = {"config/settings.py", ".env", "deploy/server.pem"}


def write(root, files, name):
    for path, content in files.items():
        target = root / path.replace("PKG", name)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            target.write_bytes(content)
        else:
            target.write_text(content)


def run_git(root, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(
        [git, *args], cwd=root, check=True, capture_output=True, env=env
    ).stdout.decode("utf-8", "surrogateescape")


def repository(tmp_path, name):
    """A work tree of the installed package `name` under src/, committed,
    with the files around it."""
    spec = importlib.util.find_spec(name)
    if spec is None or not spec.submodule_search_locations:
        pytest.skip(f"{name} is not installed here")
    source = pathlib.Path(next(iter(spec.submodule_search_locations)))
    root = tmp_path / name
    shutil.copytree(source, root / "src" / name, ignore=shutil.ignore_patterns("__pycache__"))
    write(root, AROUND, name)
    run_git(root, "init", "-q")
    run_git(root, "add", "-A")
    run_git(
        root, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "tree"
    )
    write(root, IGNORED, name)
    write(root, UNTRACKED, name)
    return root


def listed(root, *args):
    return {p for p in run_git(root, "ls-files", "-z", *args).split("\0") if p}


def expected(root, files):
    """What git lists, less binaries, lock files, too large files and
    secrets (by the screen, which the walk does not consult)."""
    keep = set()
    for path in files:
        data = (root / path).read_bytes()
        name = path.rsplit("/", 1)[-1]
        if b"\0" in data[:8192] or name in LOCK_NAMES or name.endswith(".lock"):
            continue
        if len(data) > MAX_BYTES:
            continue
        keep.add(path)
    return keep


@pytest.mark.parametrize("name", PACKAGES)
def test_the_files_kept_are_what_git_lists_less_binaries_lock_files_and_secrets(tmp_path, name):
    root = repository(tmp_path, name)
    listing = listed(root, "--cached", "--others", "--exclude-standard")
    ignored = listed(root, "--others", "--ignored", "--exclude-standard")
    assert listing and ignored and not listing & ignored

    view = gitview.git_view(root)
    assert view is not None
    walked = scan(root, view=view)
    kept, held = Screen().files(walked)
    kept_paths = {f.path for f in kept}
    held_paths = {h.path for h in held}

    # The walk takes every text file git lists, and nothing it ignores.
    assert {f.path for f in walked} == expected(root, listing)
    assert not kept_paths & ignored
    # The screen holds back the planted secrets; the rest is sent.
    assert SECRETS <= held_paths
    assert kept_paths == expected(root, listing) - held_paths
    # Tracked files that the name rules would leave out are the project's own.
    for path in (
        ".github/workflows/ci.yml",
        ".pre-commit-config.yaml",
        f"src/{name}/build/steps.py",
        "docs/keep.log",
        "notes.md",
    ):
        assert path in kept_paths
    assert "uv.lock" not in kept_paths and "assets/logo.png" not in kept_paths
    # Secrets held are few: the package's own files are no secrets.
    assert len(held_paths - SECRETS) <= len(listing) // 100
