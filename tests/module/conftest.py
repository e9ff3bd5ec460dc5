"""The module's tests: no test may reach the network, so every one runs with
`anthropic` in the module namespace replaced by a recording stand-in (see
`support.stand_ins.FakeAnthropic`)."""

import warnings

import pytest

import orvantel.summarizer as summarizer

from expected import WRITABLE


@pytest.fixture(autouse=True)
def _stand_in_client(fake_anthropic):
    yield fake_anthropic


FUNCTIONS = [summarizer.summarize_file, summarizer.summarize_files, summarizer.estimate_cost]


@pytest.fixture
def pristine_functions():
    """Puts every function's attributes back as they were, whatever a test
    assigned or deleted."""
    saved = [
        (f, {name: getattr(f, name) for name in WRITABLE}, dict(f.__dict__)) for f in FUNCTIONS
    ]
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for f, values, attributes in saved:
            for name, value in values.items():
                setattr(f, name, value)
            f.__dict__.clear()
            f.__dict__.update(attributes)
