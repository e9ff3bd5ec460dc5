"""The summarizer's three functions in plain Python: the peer that the native
module is measured against.

The same prompt, request, guard and loop, step for step: the client made
before the prompt, `content` read twice when it is true, the fence pattern,
the fallback record, the length of `files` read afresh, the pause between
two files only. The exact type tests of `files` and `api_key` are written out
as the module makes them, with its message. Module-level names are resolved
at each use, so the benchmark rebinds stand-ins here as it does in the
module's namespace. Not part of the package.
"""

from __future__ import annotations

import json
import re
import time
from typing import Callable, List, Optional

import anthropic

from orvantel.scanner import ScannedFile
from orvantel.storage import FileSummary

_SUBCLASS_NOTE = (
    "This argument is tested for its exact built-in type, more strictly than Python's usual rules: "
    "instances of subclasses are not accepted"
)


def _wrong_type(name: str, expected: type, value: object) -> TypeError:
    received = type(value)
    note = f". {_SUBCLASS_NOTE}" if issubclass(received, expected) else ""
    return TypeError(
        f"Argument '{name}' has incorrect type"
        f" (expected {expected.__name__}, got {received.__name__}){note}"
    )


def summarize_file(file: ScannedFile, api_key: str) -> FileSummary:
    if type(api_key) is not str:
        raise _wrong_type("api_key", str, api_key)
    client = anthropic.Anthropic(api_key=api_key)

    prompt = f"""You are analyzing a source code file for a developer tool.
Analyze this file and respond ONLY with a JSON object (no markdown, no explanation).

File path: {file.path}
File content:
```{file.extension.lstrip(".")}
{file.content[:3000]}
```

Respond with this exact JSON structure:
{{
  "summary": "1-2 sentence description of what this file does",
  "exports": ["list", "of", "exported", "functions/classes/variables"],
  "dependencies": ["list", "of", "key", "imports/dependencies"],
  "tags": ["relevant", "keywords", "for", "search", "e.g.", "auth", "database", "api", "ui"]
}}"""

    try:
        response = client.messages.create(
            model="claude-haiku-4-5",
            max_tokens=400,
            messages=[{"role": "user", "content": prompt}],
        )
        text = response.content[0].text if response.content else ""  # type: ignore[union-attr]
        clean = re.sub(r"```json|```", "", text).strip()
        parsed = json.loads(clean)
        return FileSummary(
            path=file.path,
            summary=parsed.get("summary", "No summary available"),
            exports=parsed.get("exports", []),
            dependencies=parsed.get("dependencies", []),
            tags=parsed.get("tags", []),
            lastModified=file.lastModified,
            size=file.size,
            extension=file.extension,
        )
    except Exception:
        return FileSummary(
            path=file.path,
            summary=f"{file.extension} file at {file.path}",
            exports=[],
            dependencies=[],
            tags=[file.extension.lstrip(".")],
            lastModified=file.lastModified,
            size=file.size,
            extension=file.extension,
        )


ProgressCallback = Callable[[int, int, str], None]


def summarize_files(
    files: List[ScannedFile], api_key: str, on_progress: Optional[ProgressCallback] = None
) -> List[FileSummary]:
    if type(files) is not list:
        raise _wrong_type("files", list, files)
    if type(api_key) is not str:
        raise _wrong_type("api_key", str, api_key)
    summaries = []
    # A list's iterator reads the length afresh at every step, as the module does.
    for i, file in enumerate(files):
        if on_progress:
            on_progress(i + 1, len(files), file.path)
        summary = summarize_file(file, api_key)
        summaries.append(summary)
        if i < len(files) - 1:
            time.sleep(0.2)
    return summaries


def estimate_cost(files: List[ScannedFile]) -> dict[str, float]:
    if type(files) is not list:
        raise _wrong_type("files", list, files)
    count = len(files)
    estimated_tokens = count * 250
    estimated_cost_usd = count * 0.0004
    return {"estimatedTokens": estimated_tokens, "estimatedCostUSD": estimated_cost_usd}


__test__: dict[str, object] = {}
