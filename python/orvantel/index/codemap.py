"""The map of a tree: its folders and files, each file with its one-line
summary and exports, most central first, in Markdown, XML or JSON.

Within every folder the entries are ordered by the best rank beneath them,
so the most central file of the tree comes first. Under a token budget the
most central files keep their details, the next ones are listed by name
alone, and the rest are counted; the budget covers the whole text, the
header and the Markdown's Mermaid diagram of the dependencies between
top-level folders included. Tokens are counted as the cost bound counts
them (`cost.CHARS_PER_TOKEN` characters each), and the map states its own
count, counted the same way.
"""

from __future__ import annotations

import itertools
import json
import math
import re
import xml.etree.ElementTree as ET
from collections import Counter
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from orvantel.cost import CHARS_PER_TOKEN
from orvantel.index.graph import Ranked, Ranking, names_of, ranking
from orvantel.index.store import paused_collection
from orvantel.storage import FileSummary

FORMATS = ("markdown", "xml", "json")
COUNTING = f"characters / {CHARS_PER_TOKEN}"
TOP_LEVEL = "(top level)"  # the group of files directly in the mapped folder
# A diagram shows at most this many links between folders, the strongest,
# and every folder only when there are at most FEW_FOLDERS.
MAX_LINKS = 60
FEW_FOLDERS = 30

_UNSHOWABLE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ud800-\udfff\ufffe\uffff]")


def count_tokens(text: str) -> int:
    """The tokens `text` is counted as, here and in the map's own statement."""
    return math.ceil(len(text) / CHARS_PER_TOKEN)


def one_line(value: Any) -> str:
    """A reply field as one line of text that any of the formats can hold:
    runs of white space are one space, and characters XML cannot carry (and
    lone surrogates from undecodable file names) are U+FFFD."""
    text = value if isinstance(value, str) else json.dumps(value)
    return _UNSHOWABLE.sub("\ufffd", " ".join(text.split()))


class BudgetTooSmall(Exception):
    def __init__(self, needed: int) -> None:
        super().__init__(f"the map's header alone takes {needed:,} tokens")
        self.needed = needed


# --- what the map holds -------------------------------------------------------------


class Entry:
    """A file of the map: its rank and record; its texts are made when shown."""

    __slots__ = ("rank", "path", "score", "_record", "_texts")

    def __init__(self, rank: int, record: FileSummary, score: float) -> None:
        self.rank = rank
        self.path = record.path
        self.score = score
        self._record = record
        self._texts: tuple[str, list[str]] | None = None

    def fill(self, summary: Any, exports: Any) -> None:
        self._texts = (one_line(summary), [one_line(e) for e in names_of(exports)])

    @property
    def filled(self) -> bool:
        return self._texts is not None

    def _made(self) -> tuple[str, list[str]]:
        if self._texts is None:
            self.fill(self._record.summary, self._record.exports)
        assert self._texts is not None
        return self._texts

    @property
    def summary(self) -> str:
        return self._made()[0]

    @property
    def exports(self) -> list[str]:
        return self._made()[1]


Details = Callable[[Sequence[str]], Mapping[str, tuple[Any, Any]]]


class _Entries:
    """The map's files in rank order, each made an `Entry` when first
    shown: a budget shows a few hundred of a hundred thousand."""

    def __init__(self, ranked: Sequence[Ranked]) -> None:
        self._ranked = ranked
        self._made: list[Entry] = []

    def __len__(self) -> int:
        return len(self._ranked)

    def upto(self, end: int) -> list[Entry]:
        """The first `end` entries."""
        made, ranked = self._made, self._ranked
        for n in range(len(made), min(end, len(ranked))):
            made.append(Entry(n + 1, ranked[n].summary, ranked[n].score))
        return made[:end]


@dataclass
class _Folder:
    name: str  # relative to its parent; collapsed chains hold "/"
    best: int  # the best rank beneath
    folders: dict[str, _Folder] = field(default_factory=dict)
    files: list[tuple[Entry, bool]] = field(default_factory=list)  # (entry, detailed)

    def children(self) -> list[tuple[int, _Folder | tuple[Entry, bool]]]:
        items: list[tuple[int, _Folder | tuple[Entry, bool]]] = [
            (folder.best, folder) for folder in self.folders.values()
        ]
        items += [(entry.rank, (entry, detailed)) for entry, detailed in self.files]
        items.sort(key=lambda item: item[0])
        return items


def _tree(shown: Sequence[tuple[Entry, bool]]) -> _Folder:
    top = _Folder("", 0)
    for entry, detailed in shown:
        folder = top
        *parts, _ = entry.path.split("/")
        for part in parts:
            below = folder.folders.get(part)
            if below is None:
                below = folder.folders[part] = _Folder(part, entry.rank)
            folder = below
        folder.files.append((entry, detailed))
    _settle(top)
    return top


def _settle(folder: _Folder) -> int:
    """Sets each folder's best rank, and joins a folder that holds one folder
    and no files with that folder ("a/" holding only "b/" is "a/b/")."""
    for name, below in list(folder.folders.items()):
        while len(below.folders) == 1 and not below.files:
            (only,) = below.folders.values()
            only.name = f"{below.name}/{only.name}"
            below = only
        folder.folders[name] = below
        _settle(below)
    ranks = [entry.rank for entry, _ in folder.files] + [b.best for b in folder.folders.values()]
    folder.best = min(ranks) if ranks else 0
    return folder.best


@dataclass(frozen=True)
class Layout:
    """What a rendering shows: the first `detailed` entries in rank order
    with their details, the `listed` after them by name alone, and the
    `links` strongest dependencies between top-level folders."""

    detailed: int
    listed: int
    links: int = 0


@dataclass(frozen=True)
class CodeMap:
    text: str
    tokens: int
    files: int
    detailed: int
    listed: int
    shown: Sequence[str] = ()  # the paths of the files shown, detailed or by name

    @property
    def omitted(self) -> int:
        return self.files - self.detailed - self.listed


class _Map:
    """The ranked files and the folder graph, rendered to any layout."""

    def __init__(
        self,
        name: str,
        ranking: Ranking,
        details: Details | None = None,
    ) -> None:
        self.name = name
        self.details = details
        self.paths = ranking.ranked_paths()
        self.entries = _Entries(ranking.ranked)
        self.edges = ranking.edges
        self.groups, links = _folder_links(ranking.paths, ranking.graph, ranking.links)
        self.links = sorted(links.items(), key=lambda item: (-item[1], item[0]))

    def shown_links(self, layout: Layout) -> tuple[list[str], list[tuple[tuple[str, str], int]]]:
        """The folders and the links a rendering shows: every folder when
        there are few, else those of the links shown."""
        links = self.links[: layout.links]
        if len(self.groups) <= FEW_FOLDERS:
            return self.groups, links
        linked = {group for pair, _ in links for group in pair}
        return [group for group in self.groups if group in linked], links

    def fill(self, layout: Layout) -> None:
        """Reads the details of the files `layout` details that lack them."""
        if self.details is None:
            return
        missing = [e for e in self.entries.upto(layout.detailed) if not e.filled]
        if missing:
            found = self.details([e.path for e in missing])
            for entry in missing:
                entry.fill(*found.get(entry.path, ("", [])))

    def shown(self, layout: Layout) -> list[tuple[Entry, bool]]:
        end = layout.detailed + layout.listed
        return [(entry, n < layout.detailed) for n, entry in enumerate(self.entries.upto(end))]

    def lead(self, layout: Layout, tokens: int, budget: int | None) -> str:
        total = len(self.entries)
        text = (
            f"{total:,} described files, ranked by PageRank over the {self.edges:,} "
            "dependencies between them"
        )
        if layout.detailed < total:
            omitted = total - layout.detailed - layout.listed
            parts = [f"the {layout.detailed:,} most central with their summaries and exports"]
            if layout.listed:
                parts.append(f"{layout.listed:,} more by name alone")
            if omitted:
                parts.append(f"{omitted:,} left out")
            text += "; " + ", ".join(parts)
            if budget is not None:
                text += f", to stay within {budget:,} tokens"
        return text + f". This map holds {tokens:,} tokens, counted as {COUNTING}."


def _folder_links(
    paths: Sequence[str],
    graph: Callable[[], dict[str, list[str]]],
    links: Sequence[Sequence[int]] | None = None,
) -> tuple[list[str], Counter[tuple[str, str]]]:
    """The top-level groups of `paths` and the dependencies between them
    (`graph()`, or `links`: those of each of `paths` by index).

    Top level is below the folders every file shares, so the map of a tree
    that holds one package shows that package's folders."""
    # The folders every path shares are those of the text the first and the
    # last path in order share: only what follows them is split.
    cut = 0
    if paths:
        first, last = min(paths), max(paths)
        size = 0
        for a, b in zip(first, last, strict=False):
            if a != b:
                break
            size += 1
        cut = first.rfind("/", 0, size) + 1
    names = [
        head if below else TOP_LEVEL
        for head, below, _ in (path[cut:].partition("/") for path in paths)
    ]
    groups = sorted(set(names), key=lambda g: (g == TOP_LEVEL, g))
    if links is not None and len(set(paths)) == len(paths):
        return groups, _group_links(groups, names, links)
    of = dict(zip(paths, names, strict=True))
    # Counted over the pairs as a list: one pass in C rather than a
    # generator a file.
    group = of.__getitem__
    pairs = [
        (a, b)
        for source, targets in graph().items()
        for a in (group(source),)
        for b in map(group, targets)
        if b != a
    ]
    return groups, Counter(pairs)


def _group_links(
    groups: list[str], names: Sequence[str], links: Sequence[Sequence[int]]
) -> Counter[tuple[str, str]]:
    """The links between the groups, each file's group in `names`: counted
    in numpy over the indices rather than a lookup a link."""
    import numpy as np

    code = {group: n for n, group in enumerate(groups)}
    of = np.array([code[name] for name in names], dtype=np.int64)
    sizes = np.fromiter(map(len, links), dtype=np.intp, count=len(links))
    sources = of[np.repeat(np.arange(len(links)), sizes)]
    targets = of[np.fromiter(itertools.chain.from_iterable(links), dtype=np.intp)]
    apart = sources != targets
    pairs, counts = np.unique(sources[apart] * len(groups) + targets[apart], return_counts=True)
    width = len(groups)
    return Counter(
        {
            (groups[pair // width], groups[pair % width]): count
            for pair, count in zip(pairs.tolist(), counts.tolist(), strict=True)
        }
    )


# --- the three formats ---------------------------------------------------------------


def _mermaid_label(text: str) -> str:
    return text.replace('"', "#quot;")


def _markdown(m: _Map, layout: Layout, tokens: int, budget: int | None) -> str:
    lines = [f"# Map of `{one_line(m.name)}`", "", m.lead(layout, tokens, budget), ""]
    lines += ["## Dependencies between top-level folders", "", "```mermaid", "graph LR"]
    groups, links = m.shown_links(layout)
    ids = {group: f"f{n}" for n, group in enumerate(m.groups)}
    lines += [f'  {ids[group]}["{_mermaid_label(one_line(group))}"]' for group in groups]
    for (a, b), count in links:
        lines.append(f"  {ids[a]} -->|{count}| {ids[b]}")
    if len(m.links) > len(links):
        lines.append(f"  %% {len(m.links) - len(links):,} weaker links left out")
    lines += ["```", "", "## Files", ""]

    def walk(folder: _Folder, depth: int) -> None:
        indent = "  " * depth
        for _, child in folder.children():
            if isinstance(child, _Folder):
                lines.append(f"{indent}- `{one_line(child.name)}/`")
                walk(child, depth + 1)
                continue
            entry, detailed = child
            name = one_line(entry.path.rsplit("/", 1)[-1])
            line = f"{indent}- `{name}` #{entry.rank}"
            if detailed:
                line += f": {entry.summary}" if entry.summary else ""
                if entry.exports:
                    line += " Exports: " + ", ".join(f"`{e}`" for e in entry.exports)
            lines.append(line)

    walk(_tree(m.shown(layout)), 0)
    omitted = len(m.entries) - layout.detailed - layout.listed
    if omitted:
        lines.append(f"- … and {omitted:,} more files")
    return "\n".join(lines) + "\n"


def _xml(m: _Map, layout: Layout, tokens: int, budget: int | None) -> str:
    top = ET.Element(
        "codemap",
        {
            "name": one_line(m.name),
            "files": str(len(m.entries)),
            "tokens": str(tokens),
            "counting": COUNTING,
        },
    )
    if budget is not None:
        top.set("budget", str(budget))
    ET.SubElement(top, "lead").text = m.lead(layout, tokens, budget)
    dependencies = ET.SubElement(top, "folders")
    groups, links = m.shown_links(layout)
    for group in groups:
        ET.SubElement(dependencies, "folder", {"name": one_line(group)})
    for (a, b), count in links:
        ET.SubElement(
            dependencies, "depends", {"from": one_line(a), "to": one_line(b), "count": str(count)}
        )
    if len(m.links) > len(links):
        dependencies.set("linksLeftOut", str(len(m.links) - len(links)))

    def walk(folder: _Folder, into: ET.Element) -> None:
        for _, child in folder.children():
            if isinstance(child, _Folder):
                walk(child, ET.SubElement(into, "folder", {"name": one_line(child.name)}))
                continue
            entry, detailed = child
            element = ET.SubElement(
                into, "file", {"path": one_line(entry.path), "rank": str(entry.rank)}
            )
            if detailed:
                ET.SubElement(element, "summary").text = entry.summary
                for export in entry.exports:
                    ET.SubElement(element, "export").text = export

    walk(_tree(m.shown(layout)), ET.SubElement(top, "tree"))
    omitted = len(m.entries) - layout.detailed - layout.listed
    if omitted:
        ET.SubElement(top, "omitted", {"files": str(omitted)})
    ET.indent(top, space=" ")
    return ET.tostring(top, encoding="unicode") + "\n"


def _json(m: _Map, layout: Layout, tokens: int, budget: int | None) -> str:
    def walk(folder: _Folder) -> dict[str, Any]:
        node: dict[str, Any] = {"name": one_line(folder.name)}
        children: list[dict[str, Any]] = []
        for _, child in folder.children():
            if isinstance(child, _Folder):
                children.append(walk(child))
                continue
            entry, detailed = child
            item: dict[str, Any] = {"path": one_line(entry.path), "rank": entry.rank}
            if detailed:
                item["summary"] = entry.summary
                item["exports"] = entry.exports
            children.append(item)
        node["children"] = children
        return node

    document = {
        "name": one_line(m.name),
        "files": len(m.entries),
        "tokens": tokens,
        "counting": COUNTING,
        "budget": budget,
        "lead": m.lead(layout, tokens, budget),
        "folders": [one_line(group) for group in m.shown_links(layout)[0]],
        "folderDependencies": [
            {"from": one_line(a), "to": one_line(b), "count": count}
            for (a, b), count in m.shown_links(layout)[1]
        ],
        "linksLeftOut": len(m.links) - min(layout.links, len(m.links)),
        "tree": walk(_tree(m.shown(layout))),
        "omitted": len(m.entries) - layout.detailed - layout.listed,
    }
    return json.dumps(document, ensure_ascii=False) + "\n"


_RENDER: dict[str, Callable[[_Map, Layout, int, int | None], str]] = {
    "markdown": _markdown,
    "xml": _xml,
    "json": _json,
}


# --- fitting the budget ----------------------------------------------------------------


def _render(m: _Map, format: str, layout: Layout, budget: int | None) -> tuple[str, int]:
    """The text for `layout` and its token count, the count it states being
    its own: rendered again until the number no longer moves."""
    render = _RENDER[format]
    m.fill(layout)
    tokens = 0
    for _ in range(8):
        text = render(m, layout, tokens, budget)
        counted = count_tokens(text)
        if counted == tokens:
            return text, tokens
        tokens = counted
    # A count whose digits keep changing the count: state the larger.
    text = render(m, layout, max(tokens, counted), budget)
    return text, count_tokens(text)


def _largest(low: int, high: int, fits: Callable[[int], bool]) -> int:
    """The largest n in [low, high] for which `fits(n)`, given `fits(low)`
    and that `fits` holds up to some n and not beyond."""
    while low < high:
        middle = (low + high + 1) // 2
        if fits(middle):
            low = middle
        else:
            high = middle - 1
    return low


def code_map(
    summaries: Sequence[FileSummary],
    *,
    name: str,
    format: str = "markdown",
    max_tokens: int | None = None,
    details: Details | None = None,
) -> CodeMap:
    """The map of the files `summaries` describe (paths relative to the
    mapped folder, `name`). With `max_tokens`, the whole text is at most
    that many tokens; raises BudgetTooSmall when even its header is more.
    With `details`, the records' summaries and exports are not read: it
    gives those of the files the map details (`store.outlines` and
    `store.details`, for a large tree)."""
    if format not in _RENDER:
        raise ValueError(f"unknown format {format!r}")
    with paused_collection():
        m = _Map(name, ranking(summaries), details)
    total = len(m.entries)
    links = min(len(m.links), MAX_LINKS)
    if max_tokens is None:
        text, tokens = _render(m, format, Layout(total, 0, links), None)
        return CodeMap(text, tokens, total, total, 0, m.paths)

    budget = max_tokens

    def fits(layout: Layout) -> bool:
        return _render(m, format, layout, budget)[1] <= budget

    # The header and the diagram take at most half the budget: the weaker
    # links go first.
    while links and _render(m, format, Layout(0, 0, links), budget)[1] > budget // 2:
        links //= 2
    if not fits(Layout(0, 0, links)):
        raise BudgetTooSmall(_render(m, format, Layout(0, 0, links), budget)[1])
    # No rendering can list more files than the budget has characters for
    # their names: that bounds every search below.
    room = budget * CHARS_PER_TOKEN
    names = 0
    most = 0
    for path in m.paths:
        names += len(path.rsplit("/", 1)[-1]) + 1
        if names > room:
            break
        most += 1
    if most == total and fits(Layout(0, total, links)):
        # Every file fits by name: as many details as the rest leaves room for.
        detailed = _largest(0, total, lambda k: fits(Layout(k, total - k, links)))
        layout = Layout(detailed, total - detailed, links)
    else:
        # Not even every name fits: details for the most central up to half
        # the budget, then names for as many more as fit.
        header = _render(m, format, Layout(0, 0, links), budget)[1]
        halfway = header + (budget - header) // 2

        def within_half(k: int) -> bool:
            return _render(m, format, Layout(k, 0, links), budget)[1] <= halfway

        detailed = _largest(0, most, within_half)
        listed = _largest(
            0, min(most, total - detailed), lambda n: fits(Layout(detailed, n, links))
        )
        layout = Layout(detailed, listed, links)
    text, tokens = _render(m, format, layout, budget)
    return CodeMap(
        text,
        tokens,
        total,
        layout.detailed,
        layout.listed,
        m.paths[: layout.detailed + layout.listed],
    )
