"""`orvantel map`: dependencies resolved to files of the tree, centrality, the
budget, and the three formats as a reader or a parser takes them."""

import json
import re
import xml.etree.ElementTree as ET

import pytest

from orvantel.index import codemap, graph, store
from orvantel.storage import FileSummary

from support.index import indexed, orvantel, reply

PATHS = [
    "python/orvantel/__init__.py",
    "python/orvantel/storage.py",
    "python/orvantel/index/__init__.py",
    "python/orvantel/index/store.py",
    "tests/support/__init__.py",
    "tests/support/files.py",
    "tests/tool/test_x.py",
    "scripts/tool.py",
    "scripts/helper.py",
    "ns/pkg/mod.py",  # a namespace package: no __init__.py
    "web/src/app.ts",
    "web/src/util.ts",
    "web/src/lib/index.ts",
    "web/src/comp.jsx",
    "native/module.cpp",
    "native/module.h",
    "native/include/compat.h",
    "other/module.h",
    "other/x.c",
]
STORE = "python/orvantel/index/store.py"


RESOLVED = [
    (STORE, "orvantel.storage", "python/orvantel/storage.py"),
    (STORE, "..storage", "python/orvantel/storage.py"),
    (STORE, ".", "python/orvantel/index/__init__.py"),
    (STORE, "orvantel.storage.FileSummary", "python/orvantel/storage.py"),
    (STORE, "from orvantel.storage import cache_keys", "python/orvantel/storage.py"),
    (STORE, "from .. import storage", "python/orvantel/storage.py"),
    (STORE, "orvantel", "python/orvantel/__init__.py"),
    (STORE, ".store", None),  # itself
    (STORE, "....far.away", None),  # above the root
    ("tests/tool/test_x.py", "support.files", "tests/support/files.py"),
    ("scripts/tool.py", "helper", "scripts/helper.py"),
    ("scripts/tool.py", "os", None),
    ("scripts/tool.py", "storage", None),  # a bare name is not every storage.py
    ("scripts/tool.py", "pkg.mod", "ns/pkg/mod.py"),
    ("web/src/app.ts", "./util", "web/src/util.ts"),
    ("web/src/app.ts", "./util.js", "web/src/util.ts"),
    ("web/src/app.ts", "./lib", "web/src/lib/index.ts"),
    ("web/src/lib/index.ts", "../comp", "web/src/comp.jsx"),
    ("web/src/app.ts", "import { debounce } from './util'", "web/src/util.ts"),
    ("web/src/app.ts", "react", None),
    ("web/src/app.ts", "../../../x", None),
    ("native/module.cpp", "module.h", "native/module.h"),
    ("native/module.cpp", '#include "compat.h"', "native/include/compat.h"),
    ("native/module.cpp", "<include/compat.h>", "native/include/compat.h"),
    ("native/module.cpp", "<stdio.h>", None),
    ("other/x.c", "module.h", "other/module.h"),  # the nearest of two
    ("README.md", "python/orvantel/storage.py", "python/orvantel/storage.py"),
]


@pytest.mark.parametrize("importer, dependency, expected", RESOLVED)
def test_dependencies_resolve_to_files_of_the_tree(importer, dependency, expected):
    assert graph.Resolver(PATHS).resolve(importer, dependency) == expected


def test_the_links_of_a_whole_tree_are_its_files_resolved_one_by_one():
    # Every file names every dependency above (twice, and itself), in
    # shapes a reply may give: the names looked up at once must agree.
    names = [dependency for _, dependency, _ in RESOLVED]
    paths = [*PATHS, "README.md", ".py", "upper/MOD.PY"]
    shapes = [names + names[::-1] + [path] for path in paths]
    shapes[1] = "orvantel.storage"  # a text, not a list
    shapes[2] = [*names, 7, None]
    shapes[3] = None
    resolver = graph.Resolver(paths)
    index = {path: i for i, path in enumerate(paths)}
    expected = [
        [index[t] for t in resolver.resolve_all(path, graph.names_of(shape))]
        for path, shape in zip(paths, shapes, strict=True)
    ]
    assert graph.Resolver(paths).links(paths, shapes) == expected
    assert sum(map(len, expected)) > len(paths)


def power_iteration(g, damping=0.85, steps=500):
    nodes = sorted(set(g).union(*g.values()))
    rank = dict.fromkeys(nodes, 1 / len(nodes))
    for _ in range(steps):
        dangling = sum(rank[n] for n in nodes if not set(g.get(n, ())) - {n})
        new = dict.fromkeys(nodes, (1 - damping + damping * dangling) / len(nodes))
        for node in nodes:
            out = set(g.get(node, ())) - {node}
            for target in out:
                new[target] += damping * rank[node] / len(out)
        rank = new
    return rank


def test_pagerank_is_pagerank():
    g = {"a": ["b", "c", "a"], "b": ["c"], "c": ["a"], "d": ["c"], "e": []}
    ranks = graph.pagerank(g)
    expected = power_iteration(g)
    assert sum(ranks.values()) == pytest.approx(1)
    assert ranks == pytest.approx(expected, abs=1e-9)


# --- a tree with a clear centre ---------------------------------------------------------

CENTRE = "core/util.py"


def centred_tree():
    """core/util.py is what every other module uses."""
    replies = {CENTRE: reply("Small helpers used everywhere.", exports=["helper", "Thing"])}
    for folder in ("app", "web", "cli"):
        for n in range(4):
            replies[f"{folder}/m{n}.py"] = reply(
                f"Module {n} of {folder}: " + "words about what it does " * 4,
                exports=[f"function_{n}", f"Class{n}"],
                dependencies=["os", "core.util", f"{folder}.m{(n + 1) % 4}"],
            )
    replies["README.md"] = reply("The project's front door.")
    return replies


@pytest.fixture
def tree(tmp_path):
    return indexed(tmp_path, centred_tree())


@pytest.fixture
def summaries(tree):
    conn = tree.connect()
    yield store.described(conn, tree.tree(conn))
    conn.close()


def markdown_files(text):
    return re.findall(r"^\s*- `([^`]+)` #(\d+)", text, re.M)


def xml_files(text):
    return [(e.get("path"), int(e.get("rank"))) for e in ET.fromstring(text).iter("file")]


def json_files(text):
    found = []

    def walk(node):
        for child in node["children"]:
            if "children" in child:
                walk(child)
            else:
                found.append((child["path"], child["rank"]))

    walk(json.loads(text)["tree"])
    return found


FILES = {"markdown": markdown_files, "xml": xml_files, "json": json_files}


@pytest.mark.parametrize("format", codemap.FORMATS)
def test_the_centre_of_the_graph_comes_first(summaries, format):
    text = codemap.code_map(summaries, name="tree", format=format).text
    first_path, first_rank = FILES[format](text)[0]
    assert first_path.endswith("util.py") and int(first_rank) == 1


def test_the_markdown_holds_a_tree_and_a_mermaid_block(summaries):
    text = codemap.code_map(summaries, name="tree").text
    block = re.search(r"```mermaid\ngraph LR\n(.*?)\n```", text, re.S)
    assert block
    nodes = dict(re.findall(r'^  (f\d+)\["([^"]+)"\]$', block.group(1), re.M))
    links = re.findall(r"^  (f\d+) -->\|(\d+)\| (f\d+)$", block.group(1), re.M)
    assert sorted(nodes.values()) == ["(top level)", "app", "cli", "core", "web"]
    assert {(nodes[a], nodes[b]) for a, _, b in links} == {
        ("app", "core"),
        ("cli", "core"),
        ("web", "core"),
    }
    assert {int(count) for _, count, _ in links} == {4}
    # Every file once, under its folder, with its summary and exports.
    names = [name for name, _ in markdown_files(text)]
    assert sorted(names) == sorted(path.rsplit("/", 1)[-1] for path in centred_tree())
    assert (
        "- `core/`\n  - `util.py` #1: Small helpers used everywhere. Exports: `helper`, `Thing`"
        in text
    )


def test_the_xml_and_json_hold_the_same_map(summaries):
    xml_text = codemap.code_map(summaries, name="tree", format="xml").text
    json_text = codemap.code_map(summaries, name="tree", format="json").text
    md_text = codemap.code_map(summaries, name="tree").text
    assert xml_files(xml_text) == json_files(json_text)
    assert [r for _, r in xml_files(xml_text)] == [int(r) for _, r in markdown_files(md_text)]
    top = ET.fromstring(xml_text)
    assert top.find(".//file[@rank='1']/summary").text == "Small helpers used everywhere."
    document = json.loads(json_text)
    assert document["files"] == len(centred_tree()) and document["omitted"] == 0


@pytest.mark.parametrize("format", codemap.FORMATS)
@pytest.mark.parametrize("budget", [260, 400, 700, 100_000])
def test_the_budget_holds_and_the_map_states_its_count(summaries, format, budget):
    try:
        mapped = codemap.code_map(summaries, name="tree", format=format, max_tokens=budget)
    except codemap.BudgetTooSmall:
        assert budget == 260 and format == "xml"  # the XML's header is the largest
        return
    assert codemap.count_tokens(mapped.text) == mapped.tokens <= budget
    assert f"{mapped.tokens:,} tokens" in mapped.text or f'"tokens": {mapped.tokens}' in mapped.text
    shown = FILES[format](mapped.text)
    assert len(shown) == mapped.detailed + mapped.listed
    # The details go to the most central.
    assert sorted(int(rank) for _, rank in shown) == list(range(1, len(shown) + 1))
    if budget == 100_000:
        assert mapped.detailed == mapped.files
    else:
        assert mapped.detailed < mapped.files


def test_a_budget_too_small_for_the_header_is_refused(summaries):
    with pytest.raises(codemap.BudgetTooSmall):
        codemap.code_map(summaries, name="tree", max_tokens=20)


def test_texts_any_format_can_hold():
    odd = FileSummary("caf\udce9/x\x01.py", "Line one\n\tline two \x00", ["a\x0bb"], [], [])
    for format in codemap.FORMATS:
        text = codemap.code_map([odd], name="tree", format=format).text
        text.encode("utf-8")  # no lone surrogate left
        if format == "xml":
            assert ET.fromstring(text).find(".//summary").text == "Line one line two \ufffd"


# --- the command ------------------------------------------------------------------------


def test_the_command_writes_the_map_and_reports_the_budget(tmp_path, tree):
    done = orvantel(
        tmp_path,
        "map",
        str(tree.root),
        "--cache",
        str(tree.cache),
        "--format",
        "json",
        "--max-tokens",
        "500",
    )
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert document["budget"] == 500 and document["tokens"] <= 500
    assert re.fullmatch(r"orvantel: map of 14 files in \d+ tokens: .* left out\n", done.stderr)


@pytest.mark.parametrize(
    "args, message",
    [(["--max-tokens", "10"], "--max-tokens 10 is too small"), (["--format", "yaml"], "Invalid")],
)
def test_the_command_refuses_what_it_cannot_do(tmp_path, tree, args, message):
    done = orvantel(tmp_path, "map", str(tree.root), "--cache", str(tree.cache), *args)
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and "Traceback" not in done.stderr
