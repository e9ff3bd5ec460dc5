"""The likely estimate: its defaults before any history, what it learns
from earlier replies, and, learned from one offline run over a tree, how
close it comes to what the local service reports for another."""

import dataclasses
import os
import sysconfig

import anthropic
import pytest

from orvantel.cost import prompt_chars, usd
from orvantel.likely import (
    CHARS_PER_TOKEN,
    OUTPUT_TOKENS,
    Learned,
    Reply,
    against,
    history_likely,
    likely,
)
from orvantel.request import MAX_TOKENS, MODEL, prompt
from orvantel.scanner import scan

from support.files import scanned
from support.offline import KEY

STDLIB = sysconfig.get_paths()["stdlib"]


def test_before_any_history_the_defaults_hold():
    files = [scanned("a.py", "x" * 100), scanned("b/c.py", "y" * 5000)]
    estimate = likely(files)
    chars = sum(prompt_chars(f) for f in files)
    assert estimate.learned_from == 0
    assert estimate.input_tokens == -(-chars // CHARS_PER_TOKEN)
    assert estimate.output_tokens == OUTPUT_TOKENS * 2
    assert "no history yet" in estimate.describe()


def test_it_learns_the_ratio_and_the_mean_reply_of_earlier_replies():
    replies = [Reply(MODEL, 3000, 1000, 100), Reply(MODEL, 1500, 500, 300)]
    learned = Learned.of(replies)
    assert learned == Learned(2, 4500, 1500, 400)
    assert learned + Learned(1, 300, 100, 50) == Learned(3, 4800, 1600, 450)
    assert learned.chars_per_token == 3.0
    assert learned.output_per_reply == 200.0
    file = scanned("a.py", "z" * 2000)
    estimate = likely([file], learned, batch=True)
    assert estimate.input_tokens == -(-prompt_chars(file) // 3)
    assert estimate.output_tokens == 200
    assert estimate.learned_from == 2
    assert "from 2 earlier replies" in estimate.describe()
    assert estimate.usd == pytest.approx(likely([file], learned).usd / 2)


def test_the_history_is_asked_for_the_model_the_run_uses():
    asked = []

    class History:
        def learned(self, model):
            asked.append(model)
            return Learned(1, 800, 200, 120)

    estimate = history_likely([scanned()], History())
    assert asked == [MODEL] and estimate.learned_from == 1


@pytest.mark.parametrize(
    "history",
    [Learned(), Learned(3, 0, 0, 0), Learned(2, 100, 0, 40)],
    ids=["none", "no usage", "no input tokens"],
)
def test_a_history_without_input_counts_keeps_the_default_ratio(history):
    assert history.chars_per_token == CHARS_PER_TOKEN


def test_against_sets_likely_beside_reported():
    estimate = likely([scanned("a.py", "x" * 396)])  # a prompt of about 100 tokens
    assert against(estimate, estimate.input_tokens * 2, 0) == (
        "likely against reported: -50% in, n/a out"
    )
    # Nearly right reads as no difference, never as "-0%".
    assert against(estimate, estimate.input_tokens + 1, estimate.output_tokens) == (
        "likely against reported: +0% in, +0% out"
    )


def tree(*packages):
    """The files of some of the standard library's packages, by their paths from it."""
    return [
        dataclasses.replace(f, path=f"{package}/{f.path}")
        for package in packages
        for f in scan(os.path.join(STDLIB, package))
    ]


def replies(client, files):
    """What the service reports for each file, as a run records it."""
    kept = []
    for file in files:
        message = client.messages.create(
            model=MODEL,
            max_tokens=MAX_TOKENS,
            messages=[{"role": "user", "content": prompt(file.path, file.extension, file.content)}],
        )
        kept.append(
            Reply(
                MODEL, prompt_chars(file), message.usage.input_tokens, message.usage.output_tokens
            )
        )
    return kept


def test_after_one_offline_run_the_likely_figure_for_a_similar_tree_is_within_a_tenth(service):
    client = anthropic.Anthropic(api_key=KEY, base_url=service.url, max_retries=0)
    try:
        # Two trees of the same kind: the standard library's packages for
        # concurrency, one learned from, the other estimated.
        first = replies(client, tree("asyncio"))
        second = tree("multiprocessing", "concurrent")
        reported = Learned.of(replies(client, second))
    finally:
        client.close()
    estimate = likely(second, Learned.of(first))
    assert estimate.learned_from == len(first)
    assert estimate.input_tokens == pytest.approx(reported.input_tokens, rel=0.10)
    assert estimate.output_tokens == pytest.approx(reported.output_tokens, rel=0.10)
    assert estimate.usd == pytest.approx(
        usd(reported.input_tokens, reported.output_tokens), rel=0.10
    )
    # The defaults alone are further off: what it learned is what brings it close.
    default = likely(second)
    assert abs(default.output_tokens - reported.output_tokens) > abs(
        estimate.output_tokens - reported.output_tokens
    )
