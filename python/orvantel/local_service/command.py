"""The service as a command: it prints its base URL and serves until
interrupted (Ctrl-C or SIGTERM), so a command-line run can go offline against
it with ANTHROPIC_BASE_URL set to that URL; every request then gets a
describing reply, or one with the text of --reply, after --delay seconds:

    python -m orvantel.local_service [--port N] [--reply TEXT] [--delay SECONDS]
        [--batch-delay SECONDS] [--batch-dir DIR]
"""

from __future__ import annotations

import argparse
import signal
import time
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
    args = parser.parse_args(argv)
    default = (
        describe(delay=args.delay) if args.reply is None else reply(args.reply, delay=args.delay)
    )
    # SIGTERM stops the service as cleanly as Ctrl-C does; a background run,
    # whose SIGINT the shell may have set to be ignored, is stopped this way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with MessagesService(
        port=args.port, default=default, batch_delay=args.batch_delay, batch_dir=args.batch_dir
    ) as service:
        print(service.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
