"""A tree's own dependency graph, from the `dependencies` its summaries name,
and how central each file is in it.

A dependency is resolved to a file of the same tree, or to nothing:

- from Python (`.py`, `.pyi`): a dotted module, by the name Python would
  give each file (its chain of folders holding `__init__.py`), else by the
  end of its dotted path, for namespace packages and source folders; a
  relative import (`.storage`, `..util`) from the importer's package; and,
  when nothing has the whole name, the name without its last part, which
  `from a.b import c` may have given;
- from JavaScript and TypeScript: an import that starts with `./` or `../`,
  with or without its extension, or a folder's `index` file; a `.js` import
  of a TypeScript source finds the `.ts` one;
- from C and C++: an include, first beside the includer, then by its name
  anywhere in the tree;
- from anything: a path of the tree, relative to its root or to the file.

Where a name fits several files, the one nearest the importer wins (the
longest shared folder path, then the shortest path). Centrality is PageRank
over edges from each file to what it depends on, so a file that much of the
tree leans on ranks first.
"""

from __future__ import annotations

import itertools
import posixpath
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, NamedTuple, overload

from orvantel.storage import FileSummary

PYTHON = frozenset({".py", ".pyi"})
SCRIPT = (".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs", ".vue", ".svelte")
_SCRIPT = frozenset(SCRIPT)
# A `.js` import in TypeScript names the file it compiles to.
_COMPILED = {".js": (".ts", ".tsx"), ".jsx": (".tsx",), ".mjs": (".mts",), ".cjs": (".cts",)}
C_FAMILY = frozenset(
    {
        ".c",
        ".h",
        ".cc",
        ".cpp",
        ".cxx",
        ".c++",
        ".hpp",
        ".hh",
        ".hxx",
        ".h++",
        ".ipp",
        ".inl",
        ".tpp",
        ".m",
        ".mm",
        ".cu",
        ".cuh",
    }
)

DAMPING = 0.85
TOLERANCE = 1e-9  # the largest change of a rank in a step, relative to the rank
MAX_ITERATIONS = 1000

# Not a path: what `Resolver._only` does not know yet.
_UNKNOWN = "\0"

_DOTTED = re.compile(r"[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*\Z")
_FROM_IMPORT = re.compile(r"from\s+(\.*[\w.]*)\s+import\s+([\w.*]+)")
_IMPORT = re.compile(r"import\s+([\w.]+)")
_QUOTED = re.compile(r"""["'`<]([^"'`<>]+)["'`>]""")


def _extension(path: str) -> str:
    name = path.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    return name[dot:].lower() if 0 < dot < len(name) - 1 else ""


def names_of(value: Any) -> list[str]:
    """A reply field that should be a list of texts, as one whatever its shape."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, list):
        return [item for item in value if isinstance(item, str)]
    return []


def _shared(a: str, b: str) -> int:
    """How many leading folders the paths `a` and `b` share."""
    count = 0
    for x, y in zip(a.split("/")[:-1], b.split("/")[:-1], strict=False):
        if x != y:
            break
        count += 1
    return count


class Resolver:
    """Finds the file of a tree that a file's dependency names."""

    def __init__(self, paths: Iterable[str]) -> None:
        ordered = sorted(set(paths))
        self.paths = frozenset(ordered)
        self._ordered = ordered
        packages = {
            path.rpartition("/")[0]
            for path in ordered
            if path.endswith(("/__init__.py", "/__init__.pyi"))
            or path in ("__init__.py", "__init__.pyi")
        }
        self._modules: dict[str, list[str]] = {}
        self._memo: dict[str, list[str]] = {}  # absolute module name -> its files
        # A dependency as written -> the one file it names, or None for none,
        # whoever imports it.
        self._only: dict[str, str | None] = {}
        # Made when first asked for: last dotted part -> (dotted path, file),
        # and file name -> files.
        self._dotted_index: dict[str, list[tuple[str, str]]] | None = None
        self._named_index: dict[str, list[str]] | None = None
        modules = self._modules
        known = modules.get

        def add(name: str, path: str) -> None:
            files = known(name)
            if files is None:
                modules[name] = [path]
            else:
                files.append(path)

        for path in ordered:
            if path.endswith(".py"):
                stem = path[:-3]
            elif path.endswith(".pyi"):
                stem = path[:-4]
            else:
                continue
            folder, _, name = stem.rpartition("/")
            # The name Python gives it: the module, and each folder above it
            # for as long as that folder is a package.
            if name == "__init__":
                module = []
            elif folder not in packages:
                # Most files: a module of no package.
                add(name, path)
                if folder:
                    # And its whole path, dotted: how a namespace package or
                    # a source folder on the path is imported, found
                    # without a search.
                    add(stem.replace("/", "."), path)
                continue
            else:
                module = [name]
            while folder and folder in packages:
                folder, _, part = folder.rpartition("/")
                module.append(part)
            named = ".".join(reversed(module))
            if module:
                add(named, path)
            whole = stem[: -len("/__init__")] if name == "__init__" else stem
            dotted = whole.replace("/", ".")
            if dotted and (not module or dotted != named):
                add(dotted, path)

    @property
    def _dotted(self) -> dict[str, list[tuple[str, str]]]:
        if self._dotted_index is None:
            self._dotted_index = {}
            for path in self._ordered:
                extension = _extension(path)
                if extension not in PYTHON:
                    continue
                parts = path[: -len(extension)].split("/")
                if parts[-1] == "__init__":
                    parts.pop()
                if parts:
                    self._dotted_index.setdefault(parts[-1], []).append((".".join(parts), path))
        return self._dotted_index

    @property
    def _named(self) -> dict[str, list[str]]:
        if self._named_index is None:
            self._named_index = {}
            for path in self._ordered:
                self._named_index.setdefault(path.rsplit("/", 1)[-1], []).append(path)
        return self._named_index

    # --- one dependency ---------------------------------------------------------------

    def resolve(self, importer: str, dependency: str) -> str | None:
        """The file `dependency` of `importer` names, None when it names none of the tree's."""
        found = self.resolve_all(importer, [dependency])
        return found[0] if found else None

    def resolve_all(self, importer: str, dependencies: Iterable[str]) -> list[str]:
        """The files `importer`'s dependencies name, in order, each once."""
        extension = _extension(importer)
        dependencies = dependencies if isinstance(dependencies, list) else list(dependencies)
        found: dict[str | None, None]
        if extension in PYTHON:
            # The usual case: a module name seen before that only one file
            # has, whatever the importer.
            get = self._only.get
            targets = [get(d, _UNKNOWN) for d in dependencies]
            if _UNKNOWN in targets:
                targets = [
                    self._python_dependency(importer, d) if t == _UNKNOWN else t
                    for t, d in zip(targets, dependencies, strict=True)
                ]
            found = dict.fromkeys(targets)
        else:
            found = dict.fromkeys([self._one(importer, d.strip(), extension) for d in dependencies])
        found.pop(None, None)
        found.pop(importer, None)
        return [target for target in found if target is not None]

    def links(self, paths: Sequence[str], dependencies: Sequence[Any]) -> list[list[int]]:
        """`resolve_all` of each of `paths` (distinct) over its
        `dependencies` (reply fields, of any shape), as indices into `paths`:
        the names any Python importer resolves alike looked up for every
        file at once, and only the rest resolved one by one."""
        import numpy as np

        index = {path: i for i, path in enumerate(paths)}
        python = _python_files(paths)
        lists = [d if type(d) is list else names_of(d) for d in dependencies]
        flat = list(itertools.chain.from_iterable(lists))
        try:
            # Joining them is the quickest test that every name is a text.
            "".join(flat)
        except TypeError:
            lists = [names_of(d) for d in lists]
            flat = list(itertools.chain.from_iterable(lists))
        sizes = np.fromiter(map(len, lists), dtype=np.intp, count=len(paths))
        sources = np.repeat(np.arange(len(paths), dtype=np.intp), sizes)
        only = self._importer_free(index)
        targets = np.array(list(map(only.get, flat, itertools.repeat(-2))), dtype=np.intp)
        if not all(python):
            # What Python's names find is for Python importers alone.
            targets[~np.array(python, dtype=bool)[sources]] = -2
        slow = np.flatnonzero(targets == -2)
        resolved: list[int] = []
        for at, owner in zip(slow.tolist(), sources[slow].tolist(), strict=True):
            importer, dependency = paths[owner], flat[at]
            if python[owner]:
                target = only.get(dependency, -2)
                if target == -2:
                    found = self._python_dependency(importer, dependency)
                    target = -1 if found is None else index[found]
                    if dependency in self._only:
                        only[dependency] = target
            else:
                found = self._one(importer, dependency.strip(), _extension(importer))
                target = -1 if found is None else index[found]
            resolved.append(target)
        targets[slow] = resolved
        return _unique_links(len(paths), sources, targets)

    def _importer_free(self, index: Mapping[str, int]) -> dict[str, int]:
        """The names a Python importer resolves alike whoever it is, each to
        its file's index, -1 for none: those resolved so, and every one
        file's whole module name (what `_python_dependency` finds first).
        Made for all the tree's names: looking every dependency up in it
        costs less than finding first which of them it needs."""
        only = {
            name: -1 if target is None else index[target] for name, target in self._only.items()
        }
        modules = self._modules
        named = [name for name, files in modules.items() if len(files) == 1]
        # `_DOTTED`, tested over all at once: in ASCII, a name whose parts are
        # all identifiers. Names holding a line break or other characters
        # are tested one by one.
        text = "\n".join(named)
        if not (
            text.isascii()
            and text.count("\n") == len(named) - 1
            and all(map(str.isidentifier, text.replace(".", "\n").split("\n")))
        ):
            named = [name for name in named if _DOTTED.match(name)]
        only.update(zip(named, [index[modules[name][0]] for name in named], strict=True))
        return only

    def _python_dependency(self, importer: str, dependency: str) -> str | None:
        known = self._memo.get(dependency)
        if known is None:
            # A module of the tree by its whole name, as written: what
            # `_absolute` finds first, without the way there.
            known = self._modules.get(dependency)
            if known is None or not _DOTTED.match(dependency):
                return self._one(importer, dependency.strip(), ".py")
            self._memo[dependency] = known
        if len(known) == 1:
            self._only[dependency] = known[0]
            return known[0]
        if not known:
            # `x.py` is a dotted name too, and may still be a path.
            if dependency.endswith((".py", ".pyi")):
                return self._one(importer, dependency, ".py")
            self._only[dependency] = None
            return None
        return self._nearest(importer, known)

    def _one(self, importer: str, text: str, extension: str) -> str | None:
        if not text:
            return None
        found: str | None = None
        if extension in PYTHON:
            if _DOTTED.match(text):
                found = self._nearest(importer, self._absolute(text))
                if found is not None or not text.endswith((".py", ".pyi")):
                    return found
            else:
                found = self._python(importer, text)
        elif extension in _SCRIPT:
            found = self._script(importer, text)
        elif extension in C_FAMILY:
            found = self._include(importer, text)
        if found is None:
            found = self._path(importer, _unquoted(text))
        return found

    def _nearest(self, importer: str, candidates: Sequence[str]) -> str | None:
        if not candidates:
            return None
        if len(candidates) == 1:
            return candidates[0]
        return min(candidates, key=lambda path: (-_shared(importer, path), len(path), path))

    def _first(self, candidates: Iterable[str]) -> str | None:
        for candidate in candidates:
            if candidate in self.paths:
                return candidate
        return None

    def _python(self, importer: str, text: str) -> str | None:
        names: list[str] = []
        statement = _FROM_IMPORT.match(text)
        if statement:
            base, name = statement.groups()
            names = [f"{base}.{name}" if not base.endswith(".") else base + name, base]
        else:
            statement = _IMPORT.match(text)
            names = [statement.group(1) if statement else text]
        for name in names:
            found = self._module(importer, name)
            if found is not None:
                return found
        return None

    def _module(self, importer: str, name: str) -> str | None:
        if name.startswith("."):
            return self._relative_module(importer, name)
        if not _DOTTED.match(name):
            return None
        return self._nearest(importer, self._absolute(name))

    def _absolute(self, name: str) -> list[str]:
        """The files an absolute dotted `name` may be: by the whole name, else
        without its last part (`from a.b import c`)."""
        known = self._memo.get(name)
        if known is not None:
            return known
        parts = name.split(".")
        found: list[str] = []
        for size in (len(parts), len(parts) - 1):
            if size < 1:
                break
            wanted = ".".join(parts[:size])
            found = self._modules.get(wanted, [])
            # By the end of the dotted path only with a package in the name:
            # a bare `storage` must not reach every storage.py of the tree.
            if not found and size > 1:
                found = [
                    path
                    for dotted, path in self._dotted.get(parts[size - 1], ())
                    if dotted == wanted or dotted.endswith("." + wanted)
                ]
            if found:
                break
        self._memo[name] = found
        return found

    def _relative_module(self, importer: str, name: str) -> str | None:
        rest = name.lstrip(".")
        level = len(name) - len(rest)
        if rest and not _DOTTED.match(rest):
            return None
        folder = posixpath.dirname(importer)
        for _ in range(level - 1):
            if not folder:
                return None  # above the tree's root
            folder = posixpath.dirname(folder)
        parts = rest.split(".") if rest else []
        # The whole name, then without its last part (`from .a import b`).
        for size in sorted({len(parts), max(len(parts) - 1, 0)}, reverse=True):
            base = posixpath.join(folder, *parts[:size])
            package = [posixpath.join(base, "__init__.py"), posixpath.join(base, "__init__.pyi")]
            found = self._first(([base + ".py", base + ".pyi"] if size else []) + package)
            if found is not None:
                return found
        return None

    def _script(self, importer: str, text: str) -> str | None:
        specifier = _unquoted(text)
        if not (
            specifier.startswith("./") or specifier.startswith("../") or specifier in (".", "..")
        ):
            return None
        target = posixpath.normpath(posixpath.join(posixpath.dirname(importer), specifier))
        if target == ".." or target.startswith("../"):
            return None
        target = "" if target == "." else target
        extension = _extension(target)
        candidates = [target] if target else []
        if extension in _COMPILED:
            stem = target[: -len(extension)]
            candidates += [stem + other for other in _COMPILED[extension]]
        candidates += [target + other for other in SCRIPT] if target else []
        candidates += [posixpath.join(target, "index" + other) for other in SCRIPT]
        return self._first(candidates)

    def _include(self, importer: str, text: str) -> str | None:
        name = text
        if name.startswith("#"):
            name = re.sub(r"^#\s*(?:include|import)\s*", "", name)
        name = _unquoted(name)
        if not name or name.startswith("/"):
            return None
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(importer), name))
        if beside in self.paths:
            return beside
        tail = "/" + name
        return self._nearest(
            importer,
            [
                path
                for path in self._named.get(name.rsplit("/", 1)[-1], ())
                if path == name or path.endswith(tail)
            ],
        )

    def _path(self, importer: str, text: str) -> str | None:
        if "/" not in text and "." not in text:
            return None
        candidates = [posixpath.normpath(text.lstrip("/"))]
        candidates.append(posixpath.normpath(posixpath.join(posixpath.dirname(importer), text)))
        return self._first(c for c in candidates if not c.startswith("../"))


def _unquoted(text: str) -> str:
    """The quoted part of an import statement (`import x from "./y"`), or the text."""
    quoted = _QUOTED.search(text)
    return quoted.group(1).strip() if quoted else text.strip()


def _python_files(paths: Sequence[str]) -> list[bool]:
    """Whether each of `paths` is Python's: `_extension`, called only for
    what does not end as Python's files do."""
    return [
        path not in (".py", ".pyi")
        and not path.endswith(("/.py", "/.pyi"))
        and (path.endswith((".py", ".pyi")) or _extension(path) in PYTHON)
        for path in paths
    ]


def _unique_links(count: int, sources: Any, targets: Any) -> list[list[int]]:
    """The links of nodes 0 to `count` - 1 from the pairs `sources[i]` ->
    `targets[i]` (numpy arrays, sources ascending): each once, in the order
    first named, and none to nothing (-1) or from a node to itself."""
    import numpy as np

    kept = (targets >= 0) & (targets != sources)
    sources, targets = sources[kept], targets[kept]
    _, first = np.unique(sources.astype(np.int64) * count + targets, return_index=True)
    first.sort()
    sources, targets = sources[first], targets[first]
    bounds = np.searchsorted(sources, np.arange(count + 1)).tolist()
    ends = targets.tolist()
    return [ends[a:b] for a, b in zip(bounds, bounds[1:], strict=False)]


# --- the graph ------------------------------------------------------------------------


def dependency_graph(summaries: Iterable[FileSummary]) -> dict[str, list[str]]:
    """Each file's path -> the files of the same tree it depends on, in the
    order its summary names them, each once."""
    records = list(summaries)
    resolver = Resolver(record.path for record in records)
    return {
        record.path: resolver.resolve_all(record.path, names_of(record.dependencies))
        for record in records
    }


def pagerank(
    graph: Mapping[str, Sequence[str]],
    *,
    damping: float = DAMPING,
    tolerance: float = TOLERANCE,
    max_iterations: int = MAX_ITERATIONS,
) -> dict[str, float]:
    """PageRank of every node of `graph` (node -> the nodes it links to),
    teleporting evenly and sharing the rank of a node without links evenly
    too; the ranks sum to 1."""
    nodes = sorted(set(graph).union(*graph.values()))
    index = {node: i for i, node in enumerate(nodes)}
    links = [[index[t] for t in graph.get(node, ())] for node in nodes]
    ranks = pagerank_of(links, damping=damping, tolerance=tolerance, max_iterations=max_iterations)
    return dict(zip(nodes, ranks, strict=True))


def pagerank_of(
    links: Sequence[Sequence[int]],
    *,
    damping: float = DAMPING,
    tolerance: float = TOLERANCE,
    max_iterations: int = MAX_ITERATIONS,
) -> list[float]:
    """`pagerank` of nodes 0 to len(links) - 1, `links[i]` the nodes i links to.

    That PageRank is x / sum(x) for the x that solves x = 1 + damping * P'x
    (P the link matrix, each row divided by its node's links): the even
    shares only scale the solution. Jacobi steps solve it, each a gather
    and a sum over the links in numpy, until no rank moves by more than
    `tolerance` of itself."""
    import numpy as np

    count = len(links)
    if not count:
        return []
    sizes = np.fromiter(map(len, links), dtype=np.intp, count=count)
    sources = np.repeat(np.arange(count, dtype=np.intp), sizes)
    targets_ = np.fromiter(itertools.chain.from_iterable(links), dtype=np.intp, count=sources.size)
    # Each link once, and none from a node to itself.
    kept = sources != targets_
    sources, targets_ = sources[kept], targets_[kept]
    if not sources.size:
        return [1.0 / count] * count
    pairs = np.unique(sources.astype(np.int64) * count + targets_)
    sources, targets_ = (pairs // count).astype(np.intp), (pairs % count).astype(np.intp)
    # Each node's share of its rank that each of its links carries.
    out = np.bincount(sources, minlength=count)
    share = np.divide(damping, out, out=np.zeros(count), where=out > 0)
    x: np.ndarray[Any, np.dtype[np.floating[Any]]] = np.ones(count)
    for _ in range(max_iterations):
        new = 1.0 + np.bincount(targets_, weights=(x * share)[sources], minlength=count)
        moved = float(np.max(np.abs(new - x) / new))
        x = new
        if moved <= tolerance:
            break
    ranks: list[float] = (x / x.sum()).tolist()
    return ranks


class Ranked(NamedTuple):
    summary: FileSummary
    score: float  # PageRank
    dependents: int  # files of the tree that depend on it


class RankedFiles(Sequence[Ranked]):
    """The files most central first, each made a `Ranked` when read: a map
    under a budget reads a few hundred of a hundred thousand."""

    def __init__(
        self,
        records: Sequence[FileSummary],
        scores: Sequence[float],
        dependents: Sequence[int],
        order: Sequence[int],
    ) -> None:
        self._records = records
        self._scores = scores
        self._dependents = dependents
        self.order = order  # indices into `records`, most central first

    def __len__(self) -> int:
        return len(self.order)

    @overload
    def __getitem__(self, at: int) -> Ranked: ...

    @overload
    def __getitem__(self, at: slice) -> list[Ranked]: ...

    def __getitem__(self, at: int | slice) -> Ranked | list[Ranked]:
        if isinstance(at, slice):
            return [self._made(i) for i in self.order[at]]
        return self._made(self.order[at])

    def _made(self, i: int) -> Ranked:
        return Ranked(self._records[i], self._scores[i], self._dependents[i])


class Ranking(NamedTuple):
    ranked: RankedFiles  # most central first
    paths: list[str]  # the files in the order given
    links: list[list[int]]  # what each of `paths` depends on, as indices into them

    def ranked_paths(self) -> list[str]:
        """The paths, most central first."""
        return list(map(self.paths.__getitem__, self.ranked.order))

    def graph(self) -> dict[str, list[str]]:
        """What they were ranked in, by path; made when asked for."""
        at = self.paths.__getitem__
        return {
            path: list(map(at, ends)) for path, ends in zip(self.paths, self.links, strict=True)
        }

    @property
    def edges(self) -> int:
        """The dependencies between the files, each once."""
        if len(set(self.paths)) == len(self.paths):
            return sum(map(len, self.links))
        return sum(map(len, self.graph().values()))


def rank(summaries: Iterable[FileSummary]) -> tuple[list[Ranked], dict[str, list[str]]]:
    """The files by centrality, most central first (ties by the number of
    dependents, then by path), and the graph they were ranked in."""
    done = ranking(summaries)
    return list(done.ranked), done.graph()


def ranking(summaries: Iterable[FileSummary]) -> Ranking:
    """`rank`, with the graph by the files' indices too."""
    import numpy as np

    records = list(summaries)
    paths = [record.path for record in records]
    if len(set(paths)) == len(paths):
        links = Resolver(paths).links(paths, [record.dependencies for record in records])
    else:
        graph = dependency_graph(records)
        index = {record.path: i for i, record in enumerate(records)}.__getitem__
        links = [list(map(index, graph[record.path])) for record in records]
    scores = pagerank_of(links)
    count = len(records)
    ends = np.fromiter(itertools.chain.from_iterable(links), dtype=np.intp)
    dependents = np.bincount(ends, minlength=count).tolist()
    # Sorted in numpy by the three keys; ranks that differ only by rounding
    # count as equal.
    by_path = np.empty(count, dtype=np.intp)
    by_path[sorted(range(count), key=paths.__getitem__)] = np.arange(count)
    rounded = np.array(list(map(round, scores, itertools.repeat(12))), dtype=np.float64)
    order = np.lexsort((by_path, -np.array(dependents, dtype=np.intp), -rounded))
    return Ranking(RankedFiles(records, scores, dependents, order.tolist()), paths, links)
