"""--offline: the local stand-in for the service, started for the length of a
run, and the files it keeps apart from those of online runs."""

from __future__ import annotations

import contextlib
import os
import pathlib
from collections.abc import Iterator

from orvantel.cache import default_cache_path
from orvantel.cli.display import Screen

BASE_URL_VARIABLE = "ANTHROPIC_BASE_URL"
OFFLINE_KEY = "orvantel-offline"  # the local service accepts any key


def offline_cache_path() -> str:
    # Offline answers come from the local service: kept apart, they never
    # stand in for the model's answers in a later online run.
    path = default_cache_path()
    return str(path.with_name(path.stem + "-offline" + path.suffix))


def offline_batch_folder(cache_path: str) -> str:
    """Where the offline service keeps its batches: beside the cache that
    records them, so that the next offline run can still collect them."""
    path = pathlib.Path(cache_path)
    return str(path.with_name(path.stem + "-batches"))


@contextlib.contextmanager
def offline_service(
    screen: Screen, *, delay: float, batch_cache: str | None = None
) -> Iterator[str]:
    """Serves on 127.0.0.1 until the block ends; yields its URL. With
    `batch_cache`, the cache of a --batch run, the delay is the time a batch
    takes, and the batches are kept for the next offline run to collect."""
    from orvantel.local_service import MessagesService, describe

    with MessagesService(
        default=describe(delay=delay),
        batch_delay=delay if batch_cache is not None else 0.0,
        batch_dir=offline_batch_folder(batch_cache) if batch_cache is not None else None,
        record=False,
    ) as service:
        # Through the environment too, so that no client of this process
        # can reach anything but the local service.
        previous = os.environ.get(BASE_URL_VARIABLE)
        os.environ[BASE_URL_VARIABLE] = service.url
        try:
            screen.say(f"offline: answers from the local service at {service.url}")
            yield service.url
        finally:
            if previous is None:
                os.environ.pop(BASE_URL_VARIABLE, None)
            else:
                os.environ[BASE_URL_VARIABLE] = previous
