"""--offline: the local stand-in for the service, started for the length of a
run, and the files it keeps apart from those of online runs.

The service runs in a process of its own (`python -m orvantel.local_service`),
so that answering never takes the interpreter lock of the run's workers. The
run stops it when it ends, however it ends; a pipe on the service's standard
input ends it too should the run be killed outright. It gets no key: the
variables of the client package are left out of its environment.

With --offline-rpm, --offline-tpm, --offline-output-tpm, --offline-burst or
--offline-overload the service plays an account with those limits (see
`orvantel.local_service.limits`). For the benchmarks, the variable
ORVANTEL_OFFLINE_RECORD names a file where the service writes, when it
stops, what it recorded of every request (the service's --record).
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass

from orvantel.cache import default_cache_path
from orvantel.cli.display import Screen
from orvantel.cli.exit_status import ExitStatus, Failure
from orvantel.cli.options import Settings

BASE_URL_VARIABLE = "ANTHROPIC_BASE_URL"
# Where the service writes its record of requests: for the benchmarks, not
# an option of the command.
RECORD_VARIABLE = "ORVANTEL_OFFLINE_RECORD"
OFFLINE_KEY = "orvantel-offline"  # the local service accepts any key
# Seconds the service is given to stop on its own, then after SIGTERM.
STOP_GRACE = 0.5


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


@dataclass(frozen=True)
class Limits:
    """The account that the offline service plays: None is no limit."""

    rpm: int | None = None
    tpm: int | None = None
    output_tpm: int | None = None
    overload: tuple[float, float] | None = None
    burst: float | None = None

    def arguments(self) -> list[str]:
        """The service's options for these limits."""
        arguments = []
        for option, value in (
            ("--rpm", self.rpm),
            ("--tpm", self.tpm),
            ("--output-tpm", self.output_tpm),
        ):
            if value is not None:
                arguments += [option, str(value)]
        if self.overload is not None:
            period, burst = self.overload
            arguments += ["--overload", f"{period!r}:{burst!r}"]
        if self.burst is not None:
            arguments += ["--burst", repr(self.burst)]
        return arguments


def offline_limits(settings: Settings) -> Limits:
    return Limits(
        rpm=settings.offline_rpm,
        tpm=settings.offline_tpm,
        output_tpm=settings.offline_output_tpm,
        overload=settings.offline_overload,
        burst=settings.offline_burst,
    )


@contextlib.contextmanager
def _service_process(arguments: list[str]) -> Iterator[str]:
    """`python -m orvantel.local_service ARGUMENTS` until the block ends; yields its URL."""
    from orvantel.client import load_package

    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(
            [sys.executable, "-m", "orvantel.local_service", "--stop-with-stdin", *arguments],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=errors,
            # Without the client package's variables, the key among them.
            env={k: v for k, v in os.environ.items() if not k.startswith("ANTHROPIC_")},
        )
        try:
            # The client package loads while the service starts.
            load_package()
            assert process.stdout is not None
            url = process.stdout.readline().decode().strip()
            if not url.startswith("http://"):
                process.wait()
                errors.seek(0)
                said = errors.read().decode(errors="replace").strip().splitlines()
                raise Failure(
                    "offline: the local service did not start"
                    + (f": {said[-1]}" if said else f" (exit status {process.returncode})"),
                    ExitStatus.FAILED,
                )
            yield url
        finally:
            _stop(process)


def _stop(process: subprocess.Popen[bytes]) -> None:
    """Ends the service: its standard input closed, on which it stops by
    itself; past STOP_GRACE seconds SIGTERM, past as many again killed;
    waited for in every case."""
    for pipe in (process.stdin, process.stdout):
        if pipe is not None:
            pipe.close()
    for end in (process.terminate, process.kill):
        try:
            process.wait(STOP_GRACE)
            return
        except subprocess.TimeoutExpired:
            end()
    process.wait()


@contextlib.contextmanager
def offline_service(
    screen: Screen,
    *,
    delay: float,
    batch_cache: str | None = None,
    limits: Limits = Limits(),
) -> Iterator[str]:
    """Serves on 127.0.0.1 until the block ends; yields its URL. With
    `batch_cache`, the cache of a --batch run, the delay is the time a batch
    takes, and the batches are kept for the next offline run to collect."""
    arguments = ["--delay", repr(delay), *limits.arguments()]
    record = os.environ.get(RECORD_VARIABLE)
    if record:
        arguments += ["--record", record]
    if batch_cache is not None:
        arguments += [
            "--batch-delay",
            repr(delay),
            "--batch-dir",
            offline_batch_folder(batch_cache),
        ]
    with _service_process(arguments) as url:
        # Through the environment too, so that no client of this process
        # can reach anything but the local service.
        previous = os.environ.get(BASE_URL_VARIABLE)
        os.environ[BASE_URL_VARIABLE] = url
        try:
            screen.say(f"offline: answers from the local service at {url}")
            yield url
        finally:
            if previous is None:
                os.environ.pop(BASE_URL_VARIABLE, None)
            else:
                os.environ[BASE_URL_VARIABLE] = previous
