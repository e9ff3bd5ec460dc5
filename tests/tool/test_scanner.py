"""The walk: which files `scan()` keeps, the records it makes, and the reason
it reports for everything it leaves out."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from orvantel.scanner import SKIP_REASONS, ScannedFile, scan


def make_tree(root, files):
    """Writes `files` (relative path -> text or bytes) below `root`."""
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8", newline="")
    return root


def walk(root, **options):
    """The kept paths and {skipped path: reason}; each skip is reported once,
    with a known reason."""
    skips = []
    records = scan(root, on_skip=lambda path, reason: skips.append((path, reason)), **options)
    assert all(reason in SKIP_REASONS for _, reason in skips)
    assert len({path for path, _ in skips}) == len(skips), skips
    return [record.path for record in records], dict(skips)


def test_records(tmp_path):
    make_tree(tmp_path, {"src/app.py": "print('é')\n", "notes": b"caf\xe9 \xff\n"})
    notes, app = scan(tmp_path)
    stat = (tmp_path / "src" / "app.py").stat()
    assert app == ScannedFile("src/app.py", ".py", "print('é')\n", stat.st_mtime, 12)
    assert isinstance(app.lastModified, float)
    # Bytes that are not UTF-8 come back as U+FFFD; the size stays in bytes.
    assert (notes.path, notes.extension, notes.content, notes.size) == (
        "notes",
        "",
        "caf\ufffd \ufffd\n",
        7,
    )


@pytest.mark.parametrize(
    "name, extension",
    [
        ("app.py", ".py"),
        ("Makefile", ""),
        ("a.tar.gz", ".gz"),
        ("name.", ""),
        ("README.MD", ".MD"),
    ],
)
def test_extension(tmp_path, name, extension):
    make_tree(tmp_path, {name: "x"})
    [record] = scan(tmp_path)
    assert record.extension == extension


def test_order_is_that_of_the_paths(tmp_path):
    # "a.txt" < "a/b" < "a0" as texts, while a walk that lists "a" before
    # "a.txt" would put the folder's contents first.
    names = ["a/b", "a/c/d", "a.txt", "a-b/c", "a0", "B", "b", "z/y/x"]
    make_tree(tmp_path, dict.fromkeys(names, "x"))
    paths, skips = walk(tmp_path)
    assert paths == sorted(names) and not skips
    assert walk(str(tmp_path)) == walk(tmp_path)


SKIP_CASES = {
    "hidden": (
        {".env": "K=1", ".git/config": "x", "src/.cache.py": "x", "src/a.py": "x"},
        {},
        ["src/a.py"],
        {".env": "hidden", ".git/": "hidden", "src/.cache.py": "hidden"},
    ),
    "virtual environment": (
        {
            "venv/pyvenv.cfg": "home = x",
            "venv/lib/site.py": "x",
            "tools/env/pyvenv.cfg": "",
            "a.py": "x",
        },
        {},
        ["a.py"],
        {"venv/": "virtual environment", "tools/env/": "virtual environment"},
    ),
    "dependency and build folders": (
        {
            "node_modules/left-pad/index.js": "x",
            "web/node_modules/x.js": "x",
            "__pycache__/a.cpython-310.pyc": "x",
            "build/lib/a.py": "x",
            "dist/a.whl": "x",
            "target/debug/app": "x",
            "orvantel.egg-info/PKG-INFO": "x",
            "build.py": "x",
            "src/dist.py": "x",
        },
        {},
        ["build.py", "src/dist.py"],
        {
            "__pycache__/": "build output",
            "build/": "build output",
            "dist/": "build output",
            "node_modules/": "dependency folder",
            "orvantel.egg-info/": "build output",
            "target/": "build output",
            "web/node_modules/": "dependency folder",
        },
    ),
    "lock files": (
        {
            "poetry.lock": "x",
            "rust/Cargo.lock": "x",
            "package-lock.json": "{}",
            "pnpm-lock.yaml": "x",
            "package.json": "{}",
            "lock.py": "x",
            "unlock.lock.md": "x",
        },
        {},
        ["lock.py", "package.json", "unlock.lock.md"],
        {
            "package-lock.json": "lock file",
            "pnpm-lock.yaml": "lock file",
            "poetry.lock": "lock file",
            "rust/Cargo.lock": "lock file",
        },
    ),
    "binary": (
        {
            "logo.png": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
            "late.txt": b"x" * 8191 + b"\0",
            "later.txt": b"x" * 8192 + b"\0",
            "empty.py": b"",
        },
        {},
        ["empty.py", "later.txt"],
        {"late.txt": "binary", "logo.png": "binary"},
    ),
    "size": (
        {"fits.py": "x" * 10, "over.py": "x" * 11, "wide.py": "é" * 5 + "x"},
        {"max_bytes": 10},
        ["fits.py"],
        {"over.py": "too large", "wide.py": "too large"},
    ),
    "include and exclude": (
        {
            "a.py": "x",
            "b.py": "x",
            "README.md": "x",
            "src/b.py": "x",
            "src/c.py": "x",
            "src/gen/d.py": "x",
            "tests/test_a.py": "x",
        },
        {"include": ["*.py"], "exclude": ["tests/", "b.py", "/src/gen"]},
        ["a.py", "src/c.py"],
        {
            "README.md": "not included",
            "b.py": "excluded",
            "src/b.py": "excluded",
            "src/gen/": "excluded",
            "tests/": "excluded",
        },
    ),
    "include a folder": (
        {"src/a.py": "x", "src/sub/b.md": "x", "docs/c.md": "x"},
        {"include": ["src/"]},
        ["src/a.py", "src/sub/b.md"],
        {"docs/c.md": "not included"},
    ),
    "nested gitignore with negation": (
        {
            ".gitignore": "*.log\n!keep.log\n/local.py\nout/\n",
            "app.log": "x",
            "keep.log": "x",
            "local.py": "x",
            "out/.gitignore": "!*.py\n",
            "out/a.py": "x",
            "sub/.gitignore": "!debug.log\n/only-here.txt\n",
            "sub/debug.log": "x",
            "sub/error.log": "x",
            "sub/local.py": "x",
            "sub/only-here.txt": "x",
            "sub/deeper/only-here.txt": "x",
            "sub/deeper/keep.log": "x",
        },
        {},
        [
            "keep.log",
            "sub/debug.log",
            "sub/deeper/keep.log",
            "sub/deeper/only-here.txt",
            "sub/local.py",
        ],
        {
            ".gitignore": "hidden",
            "app.log": "ignored",
            "local.py": "ignored",
            "out/": "ignored",
            "sub/.gitignore": "hidden",
            "sub/error.log": "ignored",
            "sub/only-here.txt": "ignored",
        },
    ),
    "orvantelignore": (
        {
            ".orvantelignore": "docs/\n*.txt\n",
            "docs/index.md": "x",
            "notes.txt": "x",
            "pkg/.gitignore": "*.md\n",
            "pkg/.orvantelignore": "!README.md\n",
            "pkg/README.md": "x",
            "pkg/CHANGES.md": "x",
        },
        {},
        ["pkg/README.md"],
        {
            ".orvantelignore": "hidden",
            "docs/": "ignored",
            "notes.txt": "ignored",
            "pkg/.gitignore": "hidden",
            "pkg/.orvantelignore": "hidden",
            "pkg/CHANGES.md": "ignored",
        },
    ),
    "ignore file with a byte order mark": (
        {".gitignore": "\ufeff*.log\r\n", "a.log": "x", "a.py": "x"},
        {},
        ["a.py"],
        {".gitignore": "hidden", "a.log": "ignored"},
    ),
    "everything but Python": (
        {
            ".gitignore": "*\n!*/\n!*.py\n",
            "a.py": "x",
            "a.txt": "x",
            "src/lib/b.py": "x",
            "src/lib/b.txt": "x",
        },
        {},
        ["a.py", "src/lib/b.py"],
        {".gitignore": "hidden", "a.txt": "ignored", "src/lib/b.txt": "ignored"},
    ),
}


@pytest.mark.parametrize("files, options, kept, skipped", SKIP_CASES.values(), ids=SKIP_CASES)
def test_skip_rules(tmp_path, files, options, kept, skipped):
    make_tree(tmp_path, files)
    assert walk(tmp_path, **options) == (kept, skipped)


# Ignore files next to what git itself keeps of the same tree (untracked,
# not ignored), hidden names aside.
GIT_TREE = [
    "a.py",
    "a.log",
    "keep.log",
    "src/a.py",
    "src/a.txt",
    "src/keep.log",
    "src/lib/b.py",
    "src/lib/b.log",
    "docs/x.md",
    "docs/api/y.md",
    "foo/bar/baz.py",
    "foo/x.py",
    "a/b/a/c.py",
    "sub/deep/c.log",
    "sub/c.py",
]
GIT_CASES = [
    {".gitignore": "*.log\n!keep.log\n"},
    {".gitignore": "*.log\n", "sub/.gitignore": "!c.log\n", "sub/deep/.gitignore": "c.log\n"},
    {".gitignore": "*\n!*/\n!*.py\n"},
    {".gitignore": "*\n!src/\n"},
    {".gitignore": "src/*\n!src/lib/\n"},
    {".gitignore": "/*\n!/foo\n/foo/*\n!/foo/bar\n"},
    {".gitignore": "foo/**\n!foo/x.py\n"},
    {".gitignore": "**/lib\na/**/c.py\n[ab].py\n"},
    {".gitignore": "src/\n", "src/.gitignore": "!a.py\n"},
    {"src/.gitignore": "lib/\n*.txt\n", "sub/.gitignore": "/deep/c.log\n"},
    {".gitignore": "b.py\n", "src/.gitignore": "!lib/b.py\n"},
]


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
@pytest.mark.parametrize("ignore_files", GIT_CASES)
def test_ignore_files_keep_what_git_keeps(tmp_path, ignore_files):
    make_tree(tmp_path, {**dict.fromkeys(GIT_TREE, "x"), **ignore_files})
    # Neither the user's nor the system's git configuration may add excludes.
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_SYSTEM": os.devnull}
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True, env=env)
    listed = subprocess.run(
        ["git", "ls-files", "--others", "--exclude-standard"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=True,
        env=env,
    ).stdout.split()
    kept_by_git = sorted(path for path in listed if not path.rsplit("/", 1)[-1].startswith("."))
    assert walk(tmp_path)[0] == kept_by_git


def symlink(link, target, *, directory=False):
    try:
        os.symlink(target, link, target_is_directory=directory)
    except (OSError, NotImplementedError) as error:
        pytest.skip(f"cannot make symbolic links here: {error}")


def test_symlinks_are_not_followed(tmp_path):
    outside = make_tree(tmp_path / "outside", {"secret.py": "x", "lib/x.py": "x"})
    root = make_tree(tmp_path / "root", {"real.py": "x", "pkg/mod.py": "x"})
    symlink(root / "out.py", outside / "secret.py")
    symlink(root / "outlib", outside / "lib", directory=True)
    symlink(root / "alias.py", root / "real.py")
    symlink(root / "loop", root, directory=True)
    symlink(root / "pkg" / "up", "..", directory=True)
    symlink(root / "dangling.py", root / "missing.py")
    assert walk(root) == (
        ["pkg/mod.py", "real.py"],
        {
            "alias.py": "symlink",
            "dangling.py": "symlink",
            "loop/": "symlink",
            "out.py": "symlink outside root",
            "outlib/": "symlink outside root",
            "pkg/up/": "symlink",
        },
    )


def test_root_through_a_symlink(tmp_path):
    root = make_tree(tmp_path / "root", {"a.py": "x"})
    symlink(root / "b.py", root / "a.py")
    symlink(tmp_path / "link", root, directory=True)
    assert walk(tmp_path / "link") == (["a.py"], {"b.py": "symlink"})


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_pipe_is_not_opened(tmp_path):
    make_tree(tmp_path, {"a.py": "x"})
    os.mkfifo(tmp_path / "pipe")  # opening it would wait for a writer
    assert walk(tmp_path) == (["a.py"], {"pipe": "not a regular file"})


def refuse(monkeypatch, name, refused):
    """Makes `os.<name>` raise PermissionError for paths ending in one of
    `refused`, as it would for a file or folder the user may not read."""
    real = getattr(os, name)

    def guarded(path, *args, **kwargs):
        if os.fspath(path).endswith(refused):
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, name, guarded)


def test_unreadable_files_and_folders_are_skipped(tmp_path, monkeypatch):
    make_tree(tmp_path, {"a.py": "x", "locked.py": "x", "private/b.py": "x", "src/c.py": "x"})
    refuse(monkeypatch, "open", ("locked.py",))
    refuse(monkeypatch, "scandir", ("private",))
    assert walk(tmp_path) == (
        ["a.py", "src/c.py"],
        {"locked.py": "unreadable", "private/": "unreadable"},
    )


@pytest.mark.skipif(
    sys.platform == "win32" or os.geteuid() == 0,
    reason="permissions do not stop root (nor hold on Windows)",
)
def test_permissions(tmp_path):
    make_tree(tmp_path, {"a.py": "x", "locked.py": "x", "private/b.py": "x"})
    (tmp_path / "locked.py").chmod(0)
    (tmp_path / "private").chmod(0)
    try:
        assert walk(tmp_path) == (["a.py"], {"locked.py": "unreadable", "private/": "unreadable"})
    finally:
        (tmp_path / "private").chmod(0o755)


def test_root_errors(tmp_path, monkeypatch):
    make_tree(tmp_path, {"file.py": "x"})
    with pytest.raises(FileNotFoundError):
        scan(tmp_path / "missing")
    with pytest.raises(NotADirectoryError):
        scan(tmp_path / "file.py")
    refuse(monkeypatch, "scandir", (tmp_path.name,))
    with pytest.raises(PermissionError):
        scan(tmp_path)


@pytest.mark.parametrize(
    "options, kept, left",
    [
        ({"hidden": True}, [".github/ci.yml", ".orvantelignore", "a.py"], {".git/": "hidden"}),
        ({"include": [".github/**"]}, [".github/ci.yml"], {"uv.lock": "lock file"}),
        ({"include": ["uv.lock"]}, ["uv.lock"], {".github/": "hidden"}),
        ({"include": ["src/build/**"]}, ["src/build/gen.py"], {"a.py": "not included"}),
        ({"include": ["**/build/**"]}, ["src/build/gen.py"], {}),
        # Never one that an ignore file or --exclude leaves out, nor .git.
        ({"include": ["**/*.py"]}, ["a.py"], {"src/build/": "build output", "b.py": "ignored"}),
        ({"include": ["uv.lock"], "exclude": ["*.lock"]}, [], {"uv.lock": "excluded"}),
        ({"include": [".git/**"]}, [], {".git/": "hidden"}),
    ],
)
def test_hidden_and_include_take_in_what_a_fixed_rule_leaves_out(tmp_path, options, kept, left):
    make_tree(
        tmp_path,
        {
            ".git/config": "",
            ".github/ci.yml": "",
            ".orvantelignore": "b.py\n",
            "a.py": "",
            "b.py": "",
            "uv.lock": "",
            "src/build/gen.py": "",
        },
    )
    paths, skips = walk(tmp_path, **options)
    assert paths == kept
    assert left.items() <= skips.items()
