"""The service as a command: it prints its base URL and serves until
interrupted (Ctrl-C or SIGTERM), so a command-line run can go offline against
it with ANTHROPIC_BASE_URL set to that URL; every request then gets a
describing reply, or one with the text of --reply, after --delay seconds:

    python -m orvantel.local_service [--port N] [--reply TEXT] [--delay SECONDS]
        [--batch-delay SECONDS] [--batch-dir DIR] [--stop-with-stdin] [--record FILE]
        [--rpm N] [--tpm N] [--output-tpm N] [--burst SECONDS] [--overload PERIOD:BURST]

With --stop-with-stdin it also stops when its standard input closes: started
by another process with a pipe there, it ends with that process however
that one ends. With --record it writes, when it stops, one JSON line a
request it received (method, path, the monotonic clock's time of arrival,
the status it answered) and a last line with the most requests it answered
at once and the limits it played. --rpm, --tpm and --output-tpm make it play an account with those
limits a minute on requests, input tokens and output tokens (its buckets
holding --burst seconds of each, a whole minute by default), and
--overload PERIOD:BURST makes it overloaded for BURST seconds at the end of
every PERIOD seconds (see `limits`).
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
import threading
from collections.abc import Sequence

from .behaviours import reply
from .describer import describe
from .limits import Overload
from .server import MessagesService


def _limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not a limit: at least 1")
    return value


def _burst(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value <= 60:
        raise argparse.ArgumentTypeError(f"{text} is not more than 0 and at most 60 seconds")
    return value


def _overload(text: str) -> Overload:
    try:
        return Overload.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m orvantel.local_service",
        description="Serve a local stand-in for the Messages service on 127.0.0.1.",
    )
    parser.add_argument(
        "--port", type=int, default=0, help="port to listen on (default: a free one)"
    )
    parser.add_argument(
        "--reply",
        default=None,
        help="the text of every reply's first content block (default: a description of the "
        "file that the request's prompt shows)",
    )
    parser.add_argument(
        "--delay", type=float, default=0.0, help="seconds to wait before each reply (default: 0)"
    )
    parser.add_argument(
        "--batch-delay",
        type=float,
        default=0.0,
        help="seconds a message batch takes to process its requests (default: 0)",
    )
    parser.add_argument(
        "--batch-dir",
        default=None,
        help="keep message batches in this folder, for the next run of the service (default: "
        "in memory only)",
    )
    parser.add_argument(
        "--stop-with-stdin",
        action="store_true",
        help="also stop when standard input closes (the process that started it has ended)",
    )
    parser.add_argument(
        "--record",
        default=None,
        metavar="FILE",
        help="when stopping, write the requests received to FILE as JSON Lines",
    )
    parser.add_argument(
        "--rpm",
        type=_limit,
        default=None,
        metavar="N",
        help="requests a minute that the account allows (default: no limit)",
    )
    parser.add_argument(
        "--tpm",
        type=_limit,
        default=None,
        metavar="N",
        help="input tokens a minute that the account allows (default: no limit)",
    )
    parser.add_argument(
        "--output-tpm",
        type=_limit,
        default=None,
        metavar="N",
        help="output tokens a minute that the account allows, max_tokens taken on arrival and "
        "what the reply did not use given back (default: no limit)",
    )
    parser.add_argument(
        "--burst",
        type=_burst,
        default=60.0,
        metavar="SECONDS",
        help="how many seconds of each limit the account's buckets hold (default: 60, a "
        "whole minute)",
    )
    parser.add_argument(
        "--overload",
        type=_overload,
        default=None,
        metavar="PERIOD:BURST",
        help="answer 529 overloaded for BURST seconds at the end of every PERIOD seconds "
        "(default: never)",
    )
    args = parser.parse_args(argv)
    default = (
        describe(delay=args.delay) if args.reply is None else reply(args.reply, delay=args.delay)
    )
    # SIGTERM stops the service as cleanly as Ctrl-C does; a background run,
    # whose SIGINT the shell may have set to be ignored, is stopped this way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    stop = threading.Event()
    if args.stop_with_stdin:
        threading.Thread(target=_until_closed, args=(stop,), daemon=True).start()
    # Requests are kept only to be written out with --record: a long run
    # would otherwise hold every prompt it was sent.
    with MessagesService(
        port=args.port,
        default=default,
        batch_delay=args.batch_delay,
        batch_dir=args.batch_dir,
        record=args.record is not None,
        requests_per_minute=args.rpm,
        input_tokens_per_minute=args.tpm,
        output_tokens_per_minute=args.output_tpm,
        overload=args.overload,
        burst=args.burst,
    ) as service:
        print(service.url, flush=True)
        try:
            # Woken now and then: on Windows a blocking wait sees no Ctrl-C.
            while not stop.wait(0.5):
                pass
        except KeyboardInterrupt:
            pass
    if args.record is not None:
        _record(service, args.record)


def _record(service: MessagesService, path: str) -> None:
    with open(path, "w", encoding="utf-8") as out:
        for request in service.requests:
            line = {
                "method": request.method,
                "path": request.path,
                "at": request.at,
                "status": request.status,
            }
            out.write(json.dumps(line) + "\n")
        last: dict[str, object] = {"max_in_flight": service.max_in_flight}
        if service.account is not None:
            last["limits"] = service.account.settings()
        out.write(json.dumps(last) + "\n")


def _until_closed(stop: threading.Event) -> None:
    """Sets `stop` when standard input reaches its end."""
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        stop.set()
