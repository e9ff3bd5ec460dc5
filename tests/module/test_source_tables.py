"""Every entry of the module's tables of texts and constants is read somewhere:
an entry that nothing reads is made at every import for nothing, and hides
which texts the module really uses."""

import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[2] / "native"
TABLES = {
    "IDENTIFIERS": "texts",
    "TEXTS": "texts",
    "NUMBERS": "constants",
    "OBJECTS": "constants",
}


def read_sources():
    if not (SOURCES / "constants.h").is_file():
        pytest.skip("the module's sources are not beside the tests")
    return {
        path.name: path.read_text()
        for path in sorted(SOURCES.glob("*.[ch]*"))
        if path.suffix in (".h", ".cpp")
    }


def entries(header, table):
    """The C++ names of the entries of the X-macro list SUMMARIZER_<table>."""
    block = re.search(rf"#define SUMMARIZER_{table}\(X\)((?:.*\\\n)*.*\n)", header)
    assert block, f"no table SUMMARIZER_{table}"
    return re.findall(r"\bX\((\w+),", block.group(1))


@pytest.mark.parametrize("table", TABLES)
def test_every_entry_is_read(table):
    sources = read_sources()
    names = entries(sources["constants.h"], table)
    assert names
    owner = TABLES[table]
    unused = [
        name
        for name in names
        if not any(re.search(rf"\b{owner}\.{name}\b", text) for text in sources.values())
    ]
    assert unused == []
