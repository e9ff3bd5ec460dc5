"""A local stand-in for the Messages service, for tests and offline runs.

It listens on 127.0.0.1 only, answers `POST /v1/messages` with a reply that
the `anthropic` client package parses into a message whose `content[0].text`
is a chosen text, and records every request it receives. Each request is
answered by the next scripted behaviour, or by the default one when the
script is empty; `POST /v1/messages/count_tokens` with the input tokens that
the default behaviour's reply to the same request reports; any other method
or path is recorded too and answered with a 404 error body. Error replies
tell the client package not to retry (the `x-should-retry: false` header)
unless asked otherwise. Point the real client at the service with the
environment variable `ANTHROPIC_BASE_URL` set to `MessagesService.url`.

    with MessagesService() as service:
        service.script(error(529), reply('{"summary": "s"}'))
        ...
        service.requests  # [Request(method, path, headers, header_lines, body, at, peer), ...]
        service.max_in_flight  # the most requests that were being answered at once

`describe()` answers like a model would, from what the prompt shows. Run on
its own (`python -m orvantel.local_service`), the service prints its base URL
and serves until interrupted.

The parts: `server` (the HTTP server and its routes), `behaviours` (the
scripted replies), `describer` (the reply derived from the prompt), `batches`
(message batches) and `command` (the command line). Standard library only,
besides the request's facts in `orvantel.request`.
"""

from __future__ import annotations

from orvantel.request import CONTENT_LIMIT

from .batches import (
    BATCH_ID,
    BATCH_LIFETIME,
    BATCH_MAX_BYTES,
    BATCH_MAX_REQUESTS,
    CUSTOM_ID,
    RESULT_BLOCK,
    RESULT_KINDS,
    Batch,
    BatchHost,
    BatchStore,
    read_batch_requests,
    send_json,
    timestamp,
)
from .behaviours import (
    ERROR_TYPES,
    Behaviour,
    Drop,
    Expire,
    Headers,
    Raw,
    Request,
    drop,
    error,
    error_body,
    errored,
    expire,
    header_pairs,
    message_body,
    pause,
    reply,
)
from .command import main
from .describer import (
    C_COMMENTS,
    COMMENT_MARKERS,
    KINDS,
    NAMED_KINDS,
    PARSED_NAME,
    PROMPT_FENCE,
    PROMPT_HEAD,
    PROMPT_TAIL,
    QUIET_MODULE,
    SHOWN_IMPORTS,
    Describe,
    counted,
    describe,
    describe_python,
    describe_text,
    fenced,
    first_sentence,
    imported_modules,
    leading_comment,
    parse_python,
    prompt_of,
    quiet_parsing,
    read_prompt,
    tokens,
)
from .server import DEFAULT_REPLY, HANDLER_GRACE, MessagesService, Server

__all__ = [
    # server
    "DEFAULT_REPLY",
    "HANDLER_GRACE",
    "MessagesService",
    "Server",
    # behaviours
    "ERROR_TYPES",
    "Behaviour",
    "Drop",
    "Expire",
    "Headers",
    "Raw",
    "Request",
    "drop",
    "error",
    "error_body",
    "errored",
    "expire",
    "header_pairs",
    "message_body",
    "pause",
    "reply",
    # describer
    "CONTENT_LIMIT",
    "C_COMMENTS",
    "COMMENT_MARKERS",
    "KINDS",
    "NAMED_KINDS",
    "PARSED_NAME",
    "PROMPT_FENCE",
    "PROMPT_HEAD",
    "PROMPT_TAIL",
    "QUIET_MODULE",
    "SHOWN_IMPORTS",
    "Describe",
    "counted",
    "describe",
    "describe_python",
    "describe_text",
    "fenced",
    "first_sentence",
    "imported_modules",
    "leading_comment",
    "parse_python",
    "prompt_of",
    "quiet_parsing",
    "read_prompt",
    "tokens",
    # batches
    "BATCH_ID",
    "BATCH_LIFETIME",
    "BATCH_MAX_BYTES",
    "BATCH_MAX_REQUESTS",
    "CUSTOM_ID",
    "RESULT_BLOCK",
    "RESULT_KINDS",
    "Batch",
    "BatchHost",
    "BatchStore",
    "read_batch_requests",
    "send_json",
    "timestamp",
    # command
    "main",
]
