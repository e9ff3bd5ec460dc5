"""The service as a command: it prints its base URL and serves until
interrupted (Ctrl-C or SIGTERM), so a command-line run can go offline against
it with ANTHROPIC_BASE_URL set to that URL; every request then gets a
describing reply, or one with the text of --reply, after --delay seconds:

    python -m orvantel.local_service [--port N] [--reply TEXT] [--delay SECONDS]
        [--batch-delay SECONDS] [--batch-dir DIR] [--stop-with-stdin] [--record FILE]

With --stop-with-stdin it also stops when its standard input closes: started
by another process with a pipe there, it ends with that process however
that one ends. With --record it writes, when it stops, one JSON line a
request it received (method, path, the monotonic clock's time of arrival)
and a last line with the most requests it answered at once.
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
from .server import MessagesService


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
            line = {"method": request.method, "path": request.path, "at": request.at}
            out.write(json.dumps(line) + "\n")
        out.write(json.dumps({"max_in_flight": service.max_in_flight}) + "\n")


def _until_closed(stop: threading.Event) -> None:
    """Sets `stop` when standard input reaches its end."""
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        stop.set()
