"""The tool's account of the request (orvantel.request) is the request the
module sends: the cache key, the cost bound and the local service rely on it."""

import pytest

import orvantel.summarizer as summarizer
from orvantel import request

from support.files import scanned


@pytest.mark.parametrize(
    "file",
    [
        scanned(),
        scanned("Makefile", "all:\n"),
        scanned("a/b.tar.gz", "x" * (request.CONTENT_LIMIT + 5)),
        scanned("weird..name.", "\udce9 text", extension="..."),
    ],
    ids=["plain", "no extension", "over the cut", "dots and surrogates"],
)
def test_the_module_sends_the_request_the_tool_describes(fake_anthropic, file):
    summarizer.summarize_file(file, "key")
    (sent,) = fake_anthropic.requests
    assert sent["model"] == request.MODEL
    assert sent["max_tokens"] == request.MAX_TOKENS
    prompt = sent["messages"][0]["content"]
    assert prompt == request.prompt(file.path, file.extension, file.content)
    cut = min(len(file.content), request.CONTENT_LIMIT)
    assert (
        len(prompt) == request.PROMPT_CHARS + len(file.path) + len(file.extension.lstrip(".")) + cut
    )


def test_the_request_caches_were_first_keyed_under_keeps_its_format():
    assert request.PROMPT_FORMAT == "1"
