"""The walk over a source tree: one `ScannedFile` record per source file found.

`scan(root)` lists the tree with `os.scandir` in sorted order and keeps the
files worth describing, each record holding its file's whole text: all of
them at once, in one list. `iter_scan(root)` yields the same records one at
a time, reading each file as its record is yielded, so a caller that lets a
record go holds no more than the one at hand. `walk(root, take)` is the walk
itself, whose `take` makes each kept file's record: the command's
(`orvantel.planned`) holds no text at all. What the walk leaves out, and the
reason reported for it:

- names beginning with "." ("hidden"), so `.git`, `.venv` and `.env` too;
- symbolic links, which are never followed: "symlink outside root" when the
  link resolves outside the tree, "symlink" otherwise (its target, when it
  is a source file of the tree, is listed under its own path);
- folders holding `pyvenv.cfg` ("virtual environment"), `node_modules`
  ("dependency folder"), `__pycache__`, `build`, `dist`, `target` and
  `*.egg-info` ("build output");
- lock files: `*.lock`, `package-lock.json`, `npm-shrinkwrap.json`,
  `pnpm-lock.yaml` ("lock file");
- whatever a `.gitignore` or `.orvantelignore` file matches ("ignored"). Both
  use git's syntax and hold for their own folder and below, their patterns
  relative to that folder; a deeper file overrides a shallower one, and in
  one folder `.orvantelignore` comes after `.gitignore`, so it can re-include
  with "!". A name-only pattern (no "/" but a trailing one) is matched
  against the name, as git does; a pattern with a "/" holds for the path it
  matches and everything beneath it (so, unlike git, a later "!/docs/"
  takes back the files in `docs` that an earlier "*.md" left out). Ignore
  files above the root, git's global excludes and `.git/info/exclude` are
  not read;
- what the `exclude` globs match ("excluded"), read as the lines of one
  more ignore file at the root, and, when `include` globs are given, every
  file none of them matches ("not included"); an include glob is matched
  against the whole path relative to the root, so a folder's pattern takes
  in everything beneath it. Exclusion wins;
- files that cannot be opened or listed ("unreadable"), files over
  `max_bytes` ("too large"), files with a NUL byte in their first 8 KiB
  ("binary") and anything that is neither a file nor a folder, such as a
  socket or a pipe ("not a regular file");
- files and folders whose names are not UTF-8 ("name not UTF-8"), in both
  views: the request, the cache and the output can hold no such name, and
  a name escaped or replaced would describe a path that is not the file's.

A skipped folder is reported once, with a trailing "/", and nothing beneath
it is looked at.

With `hidden`, names beginning with "." are taken in (never `.git`). An
include glob also takes back what a fixed rule (hidden, build output,
virtual environment, dependency folder, lock file) leaves out: a file it
matches, or a folder it names; never what an ignore file or `exclude` does.

Given git's view of the root (`gitview.git_view`), the walk lists what git
lists instead. Tracked files skip the name rules but the lock-file one;
untracked files get them folder by folder. Only `.orvantelignore` and
`exclude` narrow the list (git has read the rest), links, unreadable files
(so a tracked file gone from disk) and the content rules hold, and
submodules and nested repositories are reported as "submodule" and
"nested repository".
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Generic, TypeVar

from orvantel.gitview import NESTED_REPOSITORY, SUBMODULE

if TYPE_CHECKING:
    from orvantel.gitview import GitView


@dataclass
class ScannedFile:
    path: str
    extension: str
    content: str
    lastModified: float
    size: int


MAX_BYTES = 1 << 20

IGNORED = "ignored"
HIDDEN = "hidden"
VIRTUAL_ENVIRONMENT = "virtual environment"
DEPENDENCY_FOLDER = "dependency folder"
BUILD_OUTPUT = "build output"
LOCK_FILE = "lock file"
EXCLUDED = "excluded"
NOT_INCLUDED = "not included"
SYMLINK = "symlink"
SYMLINK_OUTSIDE_ROOT = "symlink outside root"
NOT_A_REGULAR_FILE = "not a regular file"
UNREADABLE = "unreadable"
TOO_LARGE = "too large"
BINARY = "binary"
NAME_NOT_UTF8 = "name not UTF-8"

SKIP_REASONS = (
    IGNORED,
    HIDDEN,
    VIRTUAL_ENVIRONMENT,
    DEPENDENCY_FOLDER,
    BUILD_OUTPUT,
    LOCK_FILE,
    EXCLUDED,
    NOT_INCLUDED,
    SYMLINK,
    SYMLINK_OUTSIDE_ROOT,
    NOT_A_REGULAR_FILE,
    UNREADABLE,
    TOO_LARGE,
    BINARY,
    NAME_NOT_UTF8,
    SUBMODULE,
    NESTED_REPOSITORY,
)

SkipCallback = Callable[[str, str], None]
R = TypeVar("R")

_IGNORE_FILES = (".gitignore", ".orvantelignore")
_VENV_MARKER = "pyvenv.cfg"
# Folder keys carry their trailing "/" (see `_Walk._listing`).
_FOLDER_REASONS = {
    "node_modules/": DEPENDENCY_FOLDER,
    "__pycache__/": BUILD_OUTPUT,
    "build/": BUILD_OUTPUT,
    "dist/": BUILD_OUTPUT,
    "target/": BUILD_OUTPUT,
}
_LOCK_FILES = frozenset({"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml"})
_BINARY_PROBE = 8192
_READ_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0)
# Windows junctions are links to folders that `is_symlink` does not see; from
# 3.12 on they are skipped as links. Before, one is followed, and a junction
# back up the tree ends where the path grows too long to list.
_is_junction: Callable[[os.DirEntry[str]], bool] | None = getattr(os.DirEntry, "is_junction", None)


# ---------------------------------------------------------------------------
# Ignore rules
# ---------------------------------------------------------------------------

# pathspec names a group in every pattern's expression; the names repeat, so
# they go before patterns are joined into one expression.
_NAMED_GROUP = re.compile(r"\(\?P<\w+>")


class _Rules:
    """The patterns of one folder's ignore files, or of the include/exclude
    globs, compiled once.

    Consecutive patterns of the same kind (exclude or "!" include, matched
    against the name or the path) are joined into one expression; `decide`
    tries these runs from the last one back, as the last matching pattern
    wins.
    """

    __slots__ = ("cut", "runs")

    def __init__(self, lines: Sequence[str], cut: int, *, by_name: bool) -> None:
        # The patterns hold for paths relative to the folder whose relative
        # path is `cut` characters long. With `by_name`, a name-only pattern
        # is matched against the name alone, as git does.
        patterns = [
            (include, by_name and _is_name_pattern(line), expression)
            for line, include, expression in _compile(lines)
        ]
        if len({include for include, _, _ in patterns}) == 1:
            # Without "!" the order does not matter: at most two runs.
            patterns.sort(key=lambda pattern: pattern[1])
        runs: list[tuple[bool, bool, list[str]]] = []
        for include, on_name, expression in patterns:
            if runs and runs[-1][0] == include and runs[-1][1] == on_name:
                runs[-1][2].append(expression)
            else:
                runs.append((include, on_name, [expression]))
        self.cut = cut
        self.runs = [
            (re.compile("|".join(f"(?:{e})" for e in expressions)).search, include, on_name)
            for include, on_name, expressions in reversed(runs)
        ]

    def decide(self, rel: str, name: str) -> bool | None:
        """True when the last pattern matching says ignore, False when it says
        "!" (keep), None when no pattern matches. Folders end with "/"."""
        path = rel[self.cut :]
        for search, include, on_name in self.runs:
            if search(name if on_name else path) is not None:
                return include
        return None


def _compile(lines: Sequence[str]) -> Iterator[tuple[str, bool, str]]:
    """Yields (line, include, expression) for each pattern line; comments,
    blank lines and lines pathspec refuses are dropped."""
    import pathspec  # only trees with ignore files or globs pay for it

    for line in lines:
        # In git "dir/**" matches what is inside the folder, not the folder
        # itself; pathspec's expression matches the folder too. Below a walk
        # that prunes ignored folders, "dir/*" means what git means.
        body = line.rstrip()
        spelled = body[:-1] if body.endswith("/**") else line
        try:
            patterns = pathspec.GitIgnoreSpec.from_lines([spelled]).patterns
        except ValueError:
            continue
        for pattern in patterns:
            regex = getattr(pattern, "regex", None)
            if pattern.include is not None and regex is not None:
                yield line, pattern.include, _NAMED_GROUP.sub("(?:", regex.pattern)


def _is_name_pattern(line: str) -> bool:
    # git: a pattern with no "/" at its start or middle matches at any
    # depth, and is then a test of the name alone.
    body = line.rstrip()
    if body.startswith("!"):
        body = body[1:]
    if body.endswith("/"):
        body = body[:-1]
    return "/" not in body


def _read_rules(entry: os.DirEntry[str]) -> list[str]:
    # A link is not followed here either; an unreadable ignore file counts
    # as an empty one (the file itself is reported as hidden).
    try:
        if entry.is_symlink() or not entry.is_file():
            return []
        # git skips a byte order mark at the start, and so does "utf-8-sig".
        with open(entry.path, encoding="utf-8-sig", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def _read_rules_at(path: str) -> list[str]:
    try:
        if os.path.islink(path) or not os.path.isfile(path):
            return []
        with open(path, encoding="utf-8-sig", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def _ignored(rules: tuple[_Rules, ...], rel: str, name: str) -> bool:
    # The deepest folder's rules first; the first that decides wins.
    for folder_rules in rules:
        decision = folder_rules.decide(rel, name)
        if decision is not None:
            return decision
    return False


# ---------------------------------------------------------------------------
# The walk
# ---------------------------------------------------------------------------


def _is_lock_file(name: str) -> bool:
    return name in _LOCK_FILES or name.endswith(".lock")


def _fixed_reason(key: str, *, hidden: bool) -> str | None:
    """The fixed rule a name falls under (folders end with "/"); with
    `hidden`, names beginning with "." are taken in, but never `.git`."""
    if key[0] == "." and not (hidden and key != ".git/"):
        return HIDDEN
    if key[-1] == "/":
        reason = _FOLDER_REASONS.get(key)
        if reason is None and key.endswith(".egg-info/"):
            reason = BUILD_OUTPUT
        return reason
    return LOCK_FILE if _is_lock_file(key) else None


def _name_reason(key: str) -> str | None:
    """NAME_NOT_UTF8 for a name with bytes that are not UTF-8, which the file
    system's names decode to as lone surrogates."""
    if key.isascii():
        return None
    try:
        key.encode()
    except UnicodeEncodeError:
        return NAME_NOT_UTF8
    return None


def _literal_prefix(glob: str) -> str:
    """The part of a glob before its first wildcard, without a leading "/"."""
    cut = re.search(r"[*?\[]", glob)
    return (glob[: cut.start()] if cut else glob).lstrip("/")


def _key(entry: os.DirEntry[str]) -> str:
    """A folder's key is its name and "/", so that sorting by key puts its
    contents where sorting by path would. A link that loops (or cannot be
    followed) is no folder: `_reason` skips it as the link it is."""
    try:
        folder = entry.is_dir()
    except OSError:
        folder = False
    return entry.name + "/" if folder else entry.name


class _Node:
    """A folder of git's listing: its entries by key, as `_Walk._listing`
    keys them; a file's value says whether it is tracked, a skipped
    folder's is its reason."""

    __slots__ = ("children", "tracked")

    def __init__(self) -> None:
        self.children: dict[str, _Node | bool | str] = {}
        self.tracked = False  # a tracked file somewhere beneath

    def add(self, path: str, value: bool | str) -> None:
        node = self
        *folders, name = path.rstrip("/").split("/")
        for folder in folders:
            node.tracked = node.tracked or value is True
            child = node.children.setdefault(folder + "/", _Node())
            if not isinstance(child, _Node):
                return  # beneath a submodule: its own listing
            node = child
        node.tracked = node.tracked or value is True
        node.children[name + "/" if isinstance(value, str) else name] = value


def _tree(view: GitView) -> _Node:
    root = _Node()
    for path in view.submodules:
        root.add(path, SUBMODULE)
    for path in view.nested:
        root.add(path, NESTED_REPOSITORY)
    for path in view.tracked:
        root.add(path, True)
    for path in view.untracked:
        root.add(path, False)
    return root


class _Walk(Generic[R]):
    """One walk's settings, and the walk of a folder with them."""

    __slots__ = (
        "take",
        "real_root",
        "report",
        "include",
        "include_globs",
        "exclude",
        "max_bytes",
        "hidden",
        "symlinks",
    )

    def __init__(
        self,
        real_root: str,
        report: SkipCallback,
        include_globs: Sequence[str],
        exclude: _Rules | None,
        max_bytes: int,
        take: Callable[[str, str, str], R | str],
        hidden: bool = False,
        symlinks: frozenset[str] = frozenset(),
    ) -> None:
        self.take = take
        self.real_root = real_root
        self.report = report
        self.include = _Rules(include_globs, 0, by_name=False) if include_globs else None
        self.include_globs = tuple(include_globs)
        self.exclude = exclude
        self.max_bytes = max_bytes
        self.hidden = hidden
        self.symlinks = symlinks

    def folder(self, top: str, prefix: str, rules: tuple[_Rules, ...]) -> Iterator[R]:
        """Yields the records below the folder `top`, whose path relative to the
        root is `prefix` ("" or ending with "/"), in order of path."""
        entries = self._listing(top, prefix)
        if entries is None:
            return
        lines: list[str] = []
        for name in _IGNORE_FILES:
            if name in entries:
                lines += _read_rules(entries[name])
        if lines:
            rules = (_Rules(lines, len(prefix), by_name=True), *rules)
        report, take = self.report, self.take
        # Most names are of files that no fixed rule can touch: with no
        # include globs, which may bring back what a fixed rule leaves out,
        # those go the short way, the reasons checked in `_reason`'s order.
        short = self.include is None
        ruled = bool(rules) or self.exclude is not None
        for key in sorted(entries):
            entry = entries[key]
            rel = prefix + key
            if (
                short
                and key[0] != "."
                and key[-1] != "/"
                and key.isascii()
                and not key.endswith(".lock")
                and key not in _LOCK_FILES
            ):
                if entry.is_symlink():
                    reason: str | None = self._symlink_reason(entry.path)
                else:
                    reason = self._ruled_out(rules, rel, key) if ruled else None
                    if reason is None and not entry.is_file():
                        reason = NOT_A_REGULAR_FILE
            else:
                reason = self._reason(entry, key, rel, rules) or _name_reason(key)
            if reason is not None:
                report(rel, reason)
            elif key[-1] == "/":
                yield from self.folder(entry.path, rel, rules)
            else:
                found = take(entry.path, key, rel)
                if isinstance(found, str):
                    report(rel, found)
                else:
                    yield found

    def _listing(self, top: str, prefix: str) -> dict[str, os.DirEntry[str]] | None:
        """The folder's entries by key; None when it is skipped as a whole."""
        try:
            with os.scandir(top) as listing:
                listed = list(listing)
            try:
                # What `_key` does, without a call per entry; an entry whose
                # type the listing did not give, and whose status then fails,
                # takes `_key`'s way.
                entries = {e.name + "/" if e.is_dir() else e.name: e for e in listed}
            except OSError:
                entries = {_key(e): e for e in listed}
        except OSError:
            if not prefix:
                raise
            self.report(prefix, UNREADABLE)
            return None
        if prefix and _VENV_MARKER in entries:
            self.report(prefix, VIRTUAL_ENVIRONMENT)
            return None
        return entries

    def _reason(
        self, entry: os.DirEntry[str], key: str, rel: str, rules: tuple[_Rules, ...]
    ) -> str | None:
        """Why the entry is left out, before its content is read; None to go on."""
        folder = key[-1] == "/"
        fixed = _fixed_reason(key, hidden=self.hidden)
        if fixed is not None and not self._brought_back(rel, key):
            return fixed
        if entry.is_symlink():
            return self._symlink_reason(entry.path)
        if folder:
            if _is_junction is not None and _is_junction(entry):
                return self._symlink_reason(entry.path)
            return self._ruled_out(rules, rel, key)
        reason = self._ruled_out(rules, rel, key)
        if reason is None and self.include is not None and not self.include.decide(rel, key):
            reason = NOT_INCLUDED
        if reason is None and not entry.is_file():
            reason = NOT_A_REGULAR_FILE
        return reason

    def _brought_back(self, rel: str, key: str) -> bool:
        """Whether an include glob takes back what a fixed rule leaves out: a
        file it matches, or a folder it names (never `.git`)."""
        include = self.include
        if include is None:
            return False
        if key[-1] != "/":
            return include.decide(rel, key) is True
        return key != ".git/" and any(
            _literal_prefix(glob).startswith(rel) or f"/{key}" in f"/{glob}"
            for glob in self.include_globs
        )

    def listed(
        self,
        node: _Node,
        top: str,
        prefix: str,
        rules: tuple[_Rules, ...],
        fixed: str | None,
    ) -> Iterator[R]:
        """Yields the records of git's listing below `node`, the folder `top`.
        Tracked files skip the name rules; untracked ones get them, `fixed`
        being the reason an ancestor folder gives."""
        lines = _read_rules_at(os.path.join(top, ".orvantelignore"))
        if lines:
            rules = (_Rules(lines, len(prefix), by_name=True), *rules)
        report = self.report
        for key in sorted(node.children):
            value = node.children[key]
            rel = prefix + key
            path = os.path.join(top, key.rstrip("/"))
            reason = self._ruled_out(rules, rel, key) or _name_reason(key)
            if reason is not None:
                report(rel, reason)
            elif isinstance(value, str):
                report(rel, value)  # a submodule or a nested repository
            elif isinstance(value, _Node):
                inherited = fixed or _fixed_reason(key, hidden=False)
                if inherited is None and os.path.isfile(os.path.join(path, _VENV_MARKER)):
                    inherited = VIRTUAL_ENVIRONMENT
                if inherited is not None and not value.tracked and not self._brought_back(rel, key):
                    report(rel, inherited)
                else:
                    yield from self.listed(value, path, rel, rules, inherited)
            else:
                found = self._listed_file(value, path, key, rel, fixed)
                if isinstance(found, str):
                    report(rel, found)
                else:
                    yield found

    def _listed_file(
        self, tracked: bool, path: str, key: str, rel: str, fixed: str | None
    ) -> R | str:
        if tracked:
            reason = LOCK_FILE if _is_lock_file(key) else None
        else:
            reason = fixed or _fixed_reason(key, hidden=False)
        if reason is not None and not self._brought_back(rel, key):
            return reason
        if self.include is not None and not self.include.decide(rel, key):
            return NOT_INCLUDED
        if rel in self.symlinks or (not tracked and os.path.islink(path)):
            return self._symlink_reason(path)
        return self.take(path, key, rel)

    def _ruled_out(self, rules: tuple[_Rules, ...], rel: str, key: str) -> str | None:
        if rules and _ignored(rules, rel, key):
            return IGNORED
        if self.exclude is not None and self.exclude.decide(rel, key):
            return EXCLUDED
        return None

    def _symlink_reason(self, path: str) -> str:
        target = os.path.realpath(path)
        root = self.real_root
        if target == root or target.startswith(root.rstrip(os.sep) + os.sep):
            return SYMLINK
        return SYMLINK_OUTSIDE_ROOT


def extension_of(name: str) -> str:
    """The extension of a file's name, its dot included; "" for none."""
    dot = name.rfind(".")
    return name[dot:] if 0 < dot < len(name) - 1 else ""


def read_file(
    path: str, max_bytes: int, head: int | None = None
) -> tuple[bytes, os.stat_result] | str:
    """The file's bytes (its first `head` bytes at most, when given) and its
    status, or why it is left out: too large, binary, unreadable."""
    # One open, one fstat, one read of exactly the file's size.
    try:
        fd = os.open(path, _READ_FLAGS)
    except OSError:
        return UNREADABLE
    try:
        st = os.fstat(fd)
        size = st.st_size
        if size > max_bytes:
            return TOO_LARGE
        want = size if head is None else min(size, max(head, _BINARY_PROBE))
        data = os.read(fd, want) if want else b""
        while len(data) < want:  # a short read; rare, but allowed
            more = os.read(fd, want - len(data))
            if not more:
                break
            data += more
    except OSError:
        return UNREADABLE
    finally:
        os.close(fd)
    if b"\0" in data[:_BINARY_PROBE]:
        return BINARY
    return data, st


def head_text(data: bytes, chars: int) -> str:
    """The first `chars` characters of a file's text from its first
    `head_bytes(chars)` bytes (or all of them), as decoding the whole file
    gives them: a character takes 4 bytes at most, so only the part past
    `chars` may differ."""
    return data.decode("utf-8", "replace")[:chars]


def head_bytes(chars: int) -> int:
    """Bytes to read for a file's first `chars` characters."""
    return 4 * chars + 4


def _read(max_bytes: int) -> Callable[[str, str, str], ScannedFile | str]:
    def read(path: str, name: str, rel: str) -> ScannedFile | str:
        """The file's record, or why it is left out after all."""
        found = read_file(path, max_bytes)
        if isinstance(found, str):
            return found
        data, st = found
        return ScannedFile(
            rel, extension_of(name), data.decode("utf-8", "replace"), st.st_mtime, len(data)
        )

    return read


def _ignore_skip(path: str, reason: str) -> None:
    pass


def walk(
    root: str | os.PathLike[str],
    take: Callable[[str, str, str], R | str],
    *,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    max_bytes: int = MAX_BYTES,
    on_skip: SkipCallback | None = None,
    hidden: bool = False,
    view: GitView | None = None,
) -> Iterator[R]:
    """The walk of `scan`, one record at a time, each made by `take(path,
    name, rel)` for a file that the rules before its content let through
    (`path` to open it, `name` its own name, `rel` its path relative to the
    root): the record, or the reason it is left out. Raises as `scan` does,
    at once."""
    top = os.fspath(root)
    if not os.path.isdir(top):
        if os.path.exists(top):
            raise NotADirectoryError(f"not a directory: {top}")
        raise FileNotFoundError(f"no such directory: {top}")
    state = _Walk(
        real_root=os.path.realpath(top),
        report=on_skip if on_skip is not None else _ignore_skip,
        include_globs=include,
        exclude=_Rules(exclude, 0, by_name=True) if exclude else None,
        max_bytes=max_bytes,
        take=take,
        hidden=hidden,
        symlinks=view.symlinks if view is not None else frozenset(),
    )
    if view is not None:
        walked = state.listed(_tree(view), top, "", (), None)
    else:
        # A root that cannot be listed fails here rather than at the first record.
        os.scandir(top).close()
        walked = state.folder(top, "", ())
    return walked


def iter_scan(
    root: str | os.PathLike[str],
    *,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    max_bytes: int = MAX_BYTES,
    on_skip: SkipCallback | None = None,
    hidden: bool = False,
    view: GitView | None = None,
) -> Iterator[ScannedFile]:
    """`scan`'s records one at a time, in the same order: each holds its
    file's whole text, read as it is yielded, and nothing is kept once the
    caller lets it go. Raises as `scan` does, at the call."""
    return walk(
        root,
        _read(max_bytes),
        include=include,
        exclude=exclude,
        max_bytes=max_bytes,
        on_skip=on_skip,
        hidden=hidden,
        view=view,
    )


def scan(
    root: str | os.PathLike[str],
    *,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    max_bytes: int = MAX_BYTES,
    on_skip: SkipCallback | None = None,
    hidden: bool = False,
    view: GitView | None = None,
) -> list[ScannedFile]:
    """The source files under `root`, sorted by path (relative to `root`,
    "/"-separated), each record holding its file's whole text. `on_skip(path,
    reason)` is called once for every file and folder left out, `reason`
    being one of `SKIP_REASONS`.

    Raises FileNotFoundError or NotADirectoryError when `root` is missing
    or not a folder, and PermissionError when it cannot be listed.
    """
    return list(
        iter_scan(
            root,
            include=include,
            exclude=exclude,
            max_bytes=max_bytes,
            on_skip=on_skip,
            hidden=hidden,
            view=view,
        )
    )
