"""`orvantel mcp`: the SDK's own client starts the server over stdio, lists
its four tools and calls each; they give what the commands give, see what
runs commit meanwhile, and refuse paths outside the tree. The client
package is shadowed by one that cannot be imported: the server must never
need it."""

import asyncio
import json
import os
import sys

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from support.index import HANG_BOUND, describe, environment, indexed, orvantel, reply

TREE = {
    "src/parser.py": reply(
        "Reads tokens from the config file.",
        exports=["parse_config"],
        dependencies=["src.util"],
        tags=["config"],
    ),
    "src/util.py": reply("Helpers for everything.", exports=["helper"]),
    "web/app.js": reply("The page's script.", exports=["start"], dependencies=["./lib"]),
    "web/lib.js": reply("Small functions.", exports=["debounce"]),
}


@pytest.fixture
def tree(tmp_path):
    return indexed(tmp_path, TREE, undescribed=["src/later.py"])


def server(tmp_path, tree):
    shadow = tmp_path / "shadow" / "anthropic"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text(
        "raise ImportError('the MCP server must not need anthropic')\n"
    )
    path = [str(shadow.parent), *filter(None, [os.environ.get("PYTHONPATH")])]
    return StdioServerParameters(
        command=sys.executable,
        args=["-m", "orvantel", "mcp", str(tree.root), "--cache", str(tree.cache)],
        env={**environment(tmp_path), "PYTHONPATH": os.pathsep.join(path)},
    )


def session(tmp_path, tree, calls):
    """Runs `calls(session)` against a server started for `tree`."""

    async def run():
        async with stdio_client(server(tmp_path, tree)) as (read, write):
            async with ClientSession(read, write) as client:
                await client.initialize()
                return await calls(client)

    return asyncio.run(asyncio.wait_for(run(), HANG_BOUND))


def command_lines(tmp_path, tree, *args):
    done = orvantel(tmp_path, *args, str(tree.root), "--cache", str(tree.cache))
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_four_tools_give_what_the_commands_give(tmp_path, tree):
    async def calls(client):
        tools = await client.list_tools()
        results = {"tools": sorted(tool.name for tool in tools.tools)}
        results["read_only"] = {t.annotations.read_only_hint for t in tools.tools}
        for name, arguments in [
            ("search_code", {"query": "config OR debounce", "limit": 5}),
            ("describe_file", {"path": "src/parser.py"}),
            ("code_map", {"max_tokens": 400}),
            ("code_map", {"max_tokens": None, "path_prefix": "web"}),
            ("list_files", {"path_prefix": "src"}),
        ]:
            result = await client.call_tool(name, arguments)
            assert not result.is_error, result.content
            results[name, json.dumps(arguments)] = result
        return results

    results = session(tmp_path, tree, calls)
    assert results["tools"] == ["code_map", "describe_file", "list_files", "search_code"]
    assert results["read_only"] == {True}

    searched = results["search_code", '{"query": "config OR debounce", "limit": 5}']
    lines = command_lines(tmp_path, tree, "search", "config OR debounce", "--limit", "5")
    assert searched.structured_content["results"] == [
        json.loads(line) for line in lines.splitlines()
    ]

    described = results["describe_file", '{"path": "src/parser.py"}'].structured_content
    assert described == {
        "path": "src/parser.py",
        **TREE["src/parser.py"],
        "lastModified": os.stat(tree.root / "src/parser.py").st_mtime,
        "size": os.stat(tree.root / "src/parser.py").st_size,
        "extension": ".py",
        "changedSinceDescribed": False,
    }

    mapped = results["code_map", '{"max_tokens": 400}'].content[0].text
    assert mapped == command_lines(tmp_path, tree, "map", "--max-tokens", "400")
    web = results["code_map", '{"max_tokens": null, "path_prefix": "web"}'].content[0].text
    assert (
        web == orvantel(tmp_path, "map", str(tree.root / "web"), "--cache", str(tree.cache)).stdout
    )

    listed = results["list_files", '{"path_prefix": "src"}'].structured_content
    assert listed == {
        "files": ["src/parser.py", "src/util.py"],
        "notDescribedYet": ["src/later.py"],
    }


@pytest.mark.parametrize(
    "name, arguments, message",
    [
        ("describe_file", {"path": "../outside.py"}, "outside the indexed tree"),
        ("describe_file", {"path": "/etc/passwd"}, "outside the indexed tree"),
        ("list_files", {"path_prefix": "src/../.."}, "outside the indexed tree"),
        ("code_map", {"path_prefix": "../tree"}, "outside the indexed tree"),
        ("describe_file", {"path": "src/later.py"}, "not described yet"),
        ("describe_file", {"path": "src/none.py"}, "not a file of the index"),
        ("search_code", {"query": "foo)"}, "bad query"),
        ("code_map", {"max_tokens": 5}, "too small"),
    ],
)
def test_what_a_tool_refuses(tmp_path, tree, name, arguments, message):
    async def calls(client):
        return await client.call_tool(name, arguments)

    result = session(tmp_path, tree, calls)
    assert result.is_error
    assert message in result.content[0].text


def test_the_server_sees_what_a_run_commits_while_it_serves(tmp_path, tree):
    async def calls(client):
        before = await client.call_tool("search_code", {"query": "later"})
        describe(tree.cache, tree.root, {"src/later.py": reply("Written later.")})
        after = await client.call_tool("search_code", {"query": "later"})
        return before, after

    before, after = session(tmp_path, tree, calls)
    assert before.structured_content["results"] == []
    assert [r["path"] for r in after.structured_content["results"]] == ["src/later.py"]


def test_the_command_refuses_a_folder_with_no_index_before_serving(tmp_path, tree):
    done = orvantel(tmp_path, "mcp", str(tmp_path), "--cache", str(tree.cache))
    assert done.returncode == 2 and done.stdout == ""
    assert "no index for" in done.stderr
