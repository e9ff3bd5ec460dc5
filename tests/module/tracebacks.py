"""Reading the module's own entries out of a traceback."""

import traceback

SOURCE = "python/orvantel/summarizer.py"


def module_entries(exc, name):
    """(filename, name, line) of the entries the module added to `exc` for the
    traceback name `name`.  The frame of each entry reports that line too."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE:
            assert tb.tb_frame.f_lineno == tb.tb_lineno
        tb = tb.tb_next
    return [
        (entry.filename, entry.name, entry.lineno)
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.filename == SOURCE and entry.name == name
    ]


def assert_one_entry(exc, line, name):
    assert module_entries(exc, name) == [(SOURCE, name, line)]
