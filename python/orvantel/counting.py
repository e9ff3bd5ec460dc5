"""Exact input token counts from the service, before anything is spent.

`count_tokens` asks the service's token-counting endpoint
(`client.messages.count_tokens`, free of charge) for the prompt of every
file to send, as the module would send it, from a pool of threads: the
client package's clients are thread-safe. The local service answers the
same endpoint with the count it reports as input usage.
"""

from __future__ import annotations

from collections.abc import Sequence
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from typing import Any

from orvantel.request import MODEL, prompt
from orvantel.scanner import ScannedFile

JOBS = 8


def count_one(client: Any, file: ScannedFile, *, model: str = MODEL) -> int:
    """The input tokens of the request for `file`."""
    counted = client.messages.count_tokens(
        model=model,
        messages=[{"role": "user", "content": prompt(file.path, file.extension, file.content)}],
    )
    tokens: int = counted.input_tokens
    return tokens


def count_tokens(
    client: Any, files: Sequence[ScannedFile], *, model: str = MODEL, jobs: int = JOBS
) -> list[int]:
    """The input tokens of each file's request, in the order of `files`.
    The first error (the client's own, after its retries) is raised once
    the requests under way have ended; those not started are not sent."""
    if not files:
        return []
    with ThreadPoolExecutor(max_workers=max(1, min(jobs, len(files)))) as pool:
        futures = [pool.submit(count_one, client, file, model=model) for file in files]
        try:
            done, _ = wait(futures, return_when=FIRST_EXCEPTION)
        except BaseException:
            # Ctrl-C: only the counts under way are waited for.
            for future in futures:
                future.cancel()
            raise
        error = next((e for f in futures if f in done and (e := f.exception()) is not None), None)
        if error is not None:
            for future in futures:
                future.cancel()
    if error is not None:
        raise error
    return [future.result() for future in futures]
