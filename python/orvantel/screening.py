"""Screening what a request would carry for secrets, before it leaves the machine.

A file is held back when its name is one that secrets are kept under
(`SECRET_NAMES`: `.env`, `*.pem`, `id_rsa`, ...), whatever it holds ("secret
file"), or when detect-secrets finds a secret in the text its prompt would
carry ("secret"): the content's first `CONTENT_LIMIT` characters, on to the
end of the line the cut falls in, so that a key cut in two is still seen
whole. A finding names the line and the kind of secret, never its value.

The plugins are detect-secrets' own (`PLUGINS`), with its default filters, so
that `# pragma: allowlist secret` on a line clears it as it does for
detect-secrets. Its high-entropy plugins only look at lines that also hold
one of its secret keywords ("password", "api_key", ...): a quoted digest or
a base64 test vector on its own is not a credential.

detect-secrets runs each plugin on each line through its dependency
injection, some 100 µs a line for these plugins: half a minute over the
standard library, whose walk takes a twentieth of a second. But every
pattern of these plugins needs some literal text to match (an "AKIA", a
"BEGIN RSA PRIVATE KEY", a keyword), and those literals are read out of the
patterns themselves (`required_literals`). Two Aho-Corasick automata
(ahocorasick-rs) find them all in a text, one pass each: one over the text
as it is, for the literals of patterns that heed case, and one over the
text with its ASCII letters in lower case, for those of the patterns that
ignore it, so that a keyword is one string rather than each of its hundreds
of spellings. Only the lines holding one, and what else its patterns need on
the line (the "@" of an address with a password, not the "://" of every
address), go through detect-secrets, and only with the plugins whose
patterns match there. A line without any cannot match, so the answer is the
library's. In a text of ASCII alone, `\\d`, `\\s` and `\\w` are classes of a
few characters, so its literals run longer (an "AP" then a hexadecimal
digit, not "AP" alone) and fewer lines hold one. A run's many texts are
searched joined, on a few threads, since the search lets go of the
interpreter's lock.

Reading the literals out of the patterns takes a tenth of a second, the same
every run: the command keeps them in the user's cache directory
(`Analyses`). detect-secrets is imported with `requests`, which its plugins
import to verify a finding with its service, deferred (`orvantel.deferred`):
nothing here verifies, and the package's code runs only if someone else
uses it.
"""

from __future__ import annotations
import __future__

import bisect
import contextlib
import fnmatch
import functools
import hashlib
import importlib
import importlib.abc
import importlib.util
import itertools
import json
import os
import re
import stat
import sys
import tempfile
import types
from collections.abc import Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, cast

from orvantel import deferred
from orvantel.request import sent_text
from orvantel.scanner import ScannedFile

SECRET = "secret"
SECRET_FILE = "secret file"

# Names (the last part of a path, compared in lower case) that hold secrets
# by convention: held back unread.
SECRET_NAMES = (
    ".env",
    ".env.*",
    "*.pem",
    "*.key",
    "id_rsa",
    "id_dsa",
    "id_ecdsa",
    "id_ed25519",
    ".netrc",
    "_netrc",
    ".pgpass",
    "credentials.json",
)

# detect-secrets' plugins for cloud keys, private key blocks and the tokens
# of common services, and its keyword plugin. Left out: IPPublicDetector (an
# address is no secret); the Discord and Telegram bot tokens, whose patterns
# hold no literal but a dot or a colon, so that they would have to run on
# every line; and IbmCloudIamDetector, whose pattern is any 44 characters
# after a name ending in "key", "pass", "pwd" or "token": every line saying
# "key" or "token" would go through it, for what the keyword plugin mostly
# finds too.
PLUGINS = (
    "AWSKeyDetector",
    "AzureStorageKeyDetector",
    "IbmCosHmacDetector",
    "CloudantDetector",
    "SoftlayerDetector",
    "PrivateKeyDetector",
    "ArtifactoryDetector",
    "BasicAuthDetector",
    "GitHubTokenDetector",
    "GitLabTokenDetector",
    "JwtTokenDetector",
    "MailchimpDetector",
    "NpmDetector",
    "OpenAIDetector",
    "PypiTokenDetector",
    "SendGridDetector",
    "SlackDetector",
    "SquareOAuthDetector",
    "StripeDetector",
    "TwilioKeyDetector",
    "KeywordDetector",
)
# The high-entropy plugins run only on the lines where the keyword plugin's
# literals are found.
KEYWORD_PLUGIN = "KeywordDetector"
ENTROPY_PLUGINS = ("Base64HighEntropyString", "HexHighEntropyString")


# Texts are searched for the literals on this many threads at most, from
# PARALLEL_FROM texts on (see `Screen._all_candidates`).
THREADS = 4
PARALLEL_FROM = 64

# Texts not of ASCII alone are searched with automata made when first
# needed: a DFA from this many characters to search on, below it an NFA,
# made in half the time (some 2 ms less) but searching at a third of the
# speed, which pays for about a megabyte.
DFA_FROM = 1 << 20

# The module of detect-secrets' plugins that holds each plugin used here:
# those alone are imported (`_plugin_classes`).
PLUGIN_MODULES = {
    "AWSKeyDetector": "aws",
    "AzureStorageKeyDetector": "azure_storage_key",
    "IbmCosHmacDetector": "ibm_cos_hmac",
    "CloudantDetector": "cloudant",
    "SoftlayerDetector": "softlayer",
    "PrivateKeyDetector": "private_key",
    "ArtifactoryDetector": "artifactory",
    "BasicAuthDetector": "basic_auth",
    "GitHubTokenDetector": "github_token",
    "GitLabTokenDetector": "gitlab_token",
    "JwtTokenDetector": "jwt",
    "MailchimpDetector": "mailchimp",
    "NpmDetector": "npm",
    "OpenAIDetector": "openai",
    "PypiTokenDetector": "pypi_token",
    "SendGridDetector": "sendgrid",
    "SlackDetector": "slack",
    "SquareOAuthDetector": "square_oauth",
    "StripeDetector": "stripe",
    "TwilioKeyDetector": "twilio",
    "KeywordDetector": "keyword",
    "Base64HighEntropyString": "high_entropy_strings",
    "HexHighEntropyString": "high_entropy_strings",
}
# Plugins' modules that name `requests.Response` in an annotation, which
# would run the package's code at once (see `_plugin_classes`).
_ANNOTATING_REQUESTS = ("ibm_cos_hmac",)

# The filter through which detect-secrets would check a finding with its
# service; nothing screened here is sent anywhere.
_VERIFICATION_FILTER = "detect_secrets.filters.common.is_ignored_due_to_verification_policies"


@dataclass(frozen=True, order=True)
class Finding:
    line: int  # 1-based, counted in "\n"
    kind: str  # detect-secrets' name for it, such as "AWS Access Key"


@dataclass(frozen=True)
class Held:
    """A file that is not sent: why, and for SECRET where."""

    path: str
    reason: str  # SECRET or SECRET_FILE
    findings: tuple[Finding, ...] = ()

    def lines(self) -> list[str]:
        """One line per finding, as `--verbose` lists them: path, line and kind."""
        if not self.findings:
            return [f"{self.path}: {self.reason}"]
        return [f"{self.path}:{f.line}: {f.kind}" for f in self.findings]


_SECRET_NAME = re.compile("|".join(fnmatch.translate(pattern) for pattern in SECRET_NAMES))


def is_secret_name(path: str) -> bool:
    name = path.rstrip("/").rsplit("/", 1)[-1].lower()
    return _SECRET_NAME.match(name) is not None


def _haystack(text: str) -> bytes:
    """What the automata search for `text`: its UTF-8, with its `CASE_TWINS`
    replaced (one character for one: lines stay put). The automaton of the
    literals of case-insensitive patterns searches it with its ASCII
    letters in lower case (`bytes.lower`, byte for byte)."""
    if not text.isascii() and any(twin in text for twin in _TWINS):
        text = text.translate(CASE_TWINS)
    return text.encode("utf-8", "surrogatepass")


def searched(text: str, pattern: re.Pattern[str]) -> str:
    """`text` as the literals of `pattern` are looked for in it: with its
    `CASE_TWINS` replaced, and when the pattern ignores case, its ASCII
    letters in lower case."""
    haystack = _haystack(text)
    if ignores_case(pattern):
        haystack = haystack.lower()
    return haystack.decode("utf-8", "surrogatepass")


def ignores_case(pattern: re.Pattern[str]) -> bool:
    return bool(pattern.flags & re.IGNORECASE)


def _joined(pieces: Sequence[str] | Sequence[bytes]) -> bytes:
    """Texts of ASCII alone, or haystacks, as one haystack, NUL between them."""
    if pieces and isinstance(pieces[0], str):
        return "\0".join(cast(Sequence[str], pieces)).encode("ascii")
    return b"\0".join(cast(Sequence[bytes], pieces))


# ---------------------------------------------------------------------------
# Literals every match needs
# ---------------------------------------------------------------------------

# The regular expression parser: `re._parser` from 3.11, `sre_parse` before
# (deprecated since). Its trees have had the same shape since Python 2.
_sre: Any = importlib.import_module("re._parser" if sys.version_info >= (3, 11) else "sre_parse")

# Exact sets grow by products; past this many strings a part counts as
# inexact.
_EXACT_LIMIT = 256
# A case-insensitive literal is looked for with its ASCII letters in lower
# case, as the haystack holds them, and in each spelling in upper and lower
# case of its other letters, as many as 2 ** CASED_LETTERS of them: a longer
# literal is cut to the part of it with that many such letters, and to fewer
# while a pattern's literals have more than SPELLINGS_LIMIT spellings in all.
CASED_LETTERS = 8
SPELLINGS_LIMIT = 8192
# A case-insensitive pattern's literals are looked for with their ASCII
# letters in lower case, in a haystack whose letters are (see `_haystack`).
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
# The most strings a set of `required_sets` may hold to be worth testing.
PROBE_STRINGS = 8
# The letters besides upper and lower case that a case-insensitive pattern
# takes for an ASCII letter (the long s, the Kelvin sign, the dotted capital
# and the dotless small i); a text holding one is looked at with it replaced.
_TWINS = "\u017f\u212a\u0130\u0131"
CASE_TWINS = str.maketrans(_TWINS, "skii")


# In a text of ASCII alone, `\d`, `\s` and `\w` match these characters and no
# others: there they are as exact as a class of literals.
_ASCII_CATEGORIES = {
    getattr(_sre, name): frozenset(c for c in map(chr, range(128)) if re.fullmatch(escape, c))
    for name, escape in (
        ("CATEGORY_DIGIT", r"\d"),
        ("CATEGORY_SPACE", r"\s"),
        ("CATEGORY_WORD", r"\w"),
    )
}
# Set while the literals of a pattern are read for texts of ASCII alone.
_ascii_text = False


def required_literals(
    pattern: re.Pattern[str],
    *,
    ascii_text: bool = False,
    spelt: dict[frozenset[str], frozenset[str]] | None = None,
) -> frozenset[str] | None:
    """A set of strings at least one of which is found wherever `pattern`
    matches, in the text as `searched` gives it (with `ascii_text`, in a
    text of ASCII alone); None when no such set without an empty string is
    found. `spelt` keeps the sets of a case-insensitive pattern, which many
    of them share (the keywords)."""
    global _ascii_text
    tree = _sre.parse(pattern.pattern, pattern.flags)
    _ascii_text = ascii_text
    try:
        found = _needed(list(tree))
    finally:
        _ascii_text = False
    if found is None:
        return None
    found = _minimal(found)
    if not tree.state.flags & re.IGNORECASE:
        return frozenset(found)
    key = frozenset(found)
    if spelt is None:
        return _case_free(key)
    if key not in spelt:
        spelt[key] = _case_free(key)
    return spelt[key]


def _case_free(found: frozenset[str]) -> frozenset[str]:
    """The strings `found` as a case-insensitive pattern matches them in a
    haystack: their ASCII letters in lower case, as the haystack holds them,
    and each spelling in upper and lower case of their other letters, cut
    to fewer such letters while there are too many spellings."""
    letters = CASED_LETTERS
    while True:
        cut = _minimal({_cut_to_cased(s.lower().translate(_ASCII_LOWER), letters) for s in found})
        spelt = {spelling for s in cut for spelling in _folded_spellings(s)}
        if spelt == cut:  # no letters but ASCII ones: minimal already
            return frozenset(cut)
        if len(spelt) <= SPELLINGS_LIMIT or letters <= 3:
            return frozenset(_minimal(spelt))
        letters -= 1


# The keyword plugin's tables of patterns, one a language, share most of
# their patterns: each is read once.
@functools.cache
def required_sets(pattern: re.Pattern[str]) -> list[frozenset[str]]:
    """Small sets of strings, a string of each of which is found wherever
    `pattern` matches (in a text whose `CASE_TWINS` are replaced): a cheap
    test to try on a line before the pattern itself."""
    tree = _sre.parse(pattern.pattern, pattern.flags)
    ignore_case = tree.state.flags & re.IGNORECASE
    sets = []
    for strings in _all_needed(list(tree)):
        strings = _minimal(strings)
        if ignore_case:
            if sum(2 ** _cased(s) for s in strings) > PROBE_STRINGS:
                continue
            strings = {v for s in strings for v in _spellings(s.lower())}
        if len(strings) <= PROBE_STRINGS:
            sets.append(frozenset(strings))
    return sets


def _cased(literal: str) -> int:
    return sum(char.lower() != char.upper() for char in literal)


def _minimal(strings: set[str]) -> set[str]:
    # A string holding another of the set adds nothing; of one length, none
    # can. Shortest first, each is held against those kept alone: one that
    # holds a string left out holds the kept string that one holds.
    if len({len(s) for s in strings}) <= 1:
        return strings
    kept: list[str] = []
    for string in sorted(strings, key=len):
        if not any(shorter in string for shorter in kept):
            kept.append(string)
    return set(kept)


def _cut_to_cased(literal: str, letters: int) -> str:
    """`literal` up to its cased letter past `letters` of them not of ASCII."""
    cased = 0
    for end, char in enumerate(literal):
        if not char.isascii() and char.lower() != char.upper():
            cased += 1
            if cased > letters:
                return literal[:end]
    return literal


def _spellings(literal: str) -> set[str]:
    cases = [{c, *(v for v in (c.lower(), c.upper()) if len(v) == 1)} for c in literal]
    return set(map("".join, itertools.product(*cases)))


def _folded_spellings(literal: str) -> set[str]:
    """The spellings in upper and lower case of `literal`'s letters not of
    ASCII, its ASCII letters (and any spelling of ASCII) in lower case."""
    cases = [
        {c}
        if c.isascii()
        else {v.translate(_ASCII_LOWER) for v in (c, c.lower(), c.upper()) if len(v) == 1}
        for c in literal
    ]
    return set(map("".join, itertools.product(*cases)))


def _exact(items: Sequence[tuple[Any, Any]]) -> set[str] | None:
    """Every string the sequence matches, when they are few; else None."""
    strings = {""}
    for op, av in items:
        part = _exact_one(op, av)
        if part is None:
            return None
        strings = {a + b for a in strings for b in part}
        if len(strings) > _EXACT_LIMIT:
            return None
    return strings


def _exact_class(items: Sequence[tuple[Any, Any]]) -> set[str] | None:
    """The characters a class (`[...]`, `\\d`) matches, when they are few."""
    chars: set[str] = set()
    for item, value in items:
        if item is _sre.LITERAL:
            chars.add(chr(value))
        elif item is _sre.RANGE and value[1] - value[0] < _EXACT_LIMIT:
            chars.update(map(chr, range(value[0], value[1] + 1)))
        elif item is _sre.CATEGORY and _ascii_text and value in _ASCII_CATEGORIES:
            chars.update(_ASCII_CATEGORIES[value])
        else:  # a category, a negation
            return None
    return chars if len(chars) <= _EXACT_LIMIT else None


def _exact_one(op: Any, av: Any) -> set[str] | None:
    if op is _sre.LITERAL:
        return {chr(av)}
    if op is _sre.IN:
        return _exact_class(av)
    if op is _sre.BRANCH:
        return _union(map(_exact, av[1]))
    if op is _sre.SUBPATTERN:
        _, add_flags, del_flags, sub = av
        return None if add_flags or del_flags else _exact(sub)
    if op is _sre.MAX_REPEAT or op is _sre.MIN_REPEAT:
        low, high, sub = av
        one = _exact(sub)
        if one is None or high > 4:
            return None
        strings: set[str] = set()
        for count in range(low, high + 1):
            strings.update(map("".join, itertools.product(sorted(one), repeat=count)))
            if len(strings) > _EXACT_LIMIT:
                return None
        return strings
    return None


def _union(parts: Iterable[set[str] | None]) -> set[str] | None:
    strings: set[str] = set()
    for part in parts:
        if part is None:
            return None
        strings |= part
    return strings if len(strings) <= _EXACT_LIMIT else None


def _better(a: set[str] | None, b: set[str] | None) -> set[str] | None:
    # The set whose shortest string is longest finds the fewest false
    # candidates; then the smaller set.
    if a is None or b is None:
        return a if b is None else b
    return a if (min(map(len, a)), -len(a)) >= (min(map(len, b)), -len(b)) else b


def _needed(items: Sequence[tuple[Any, Any]]) -> set[str] | None:
    """The best set of strings one of which a match of the sequence holds."""
    best: set[str] | None = None
    for strings in _all_needed(items):
        best = _better(best, strings)
    return best


def _all_needed(items: Sequence[tuple[Any, Any]]) -> list[set[str]]:
    """Sets of strings, one of each of which a match of the sequence holds:
    a run of consecutive exact parts gives the products of their strings,
    and an inexact part may need strings of its own."""
    found: list[set[str] | None] = []
    run: list[set[str]] = []
    for op, av in items:
        part = _exact_one(op, av)
        if part is not None:
            # A run never starts with a part that may match nothing: the
            # strings without it are found in the strings with it.
            if run or "" not in part:
                run.append(part)
            continue
        one = _repeated(op, av)
        if one is not None:
            # The first of at least one copy ends the run; the last begins
            # the next.
            found.append(_run_strings([*run, one]))
            run = [one]
            continue
        found.append(_run_strings(run))
        run = []
        found.append(_needed_one(op, av))
    found.append(_run_strings(run))
    return [strings for strings in found if strings]


def _repeated(op: Any, av: Any) -> set[str] | None:
    """The strings of one copy of a repeat that matches at least once."""
    if (op is _sre.MAX_REPEAT or op is _sre.MIN_REPEAT) and av[0] >= 1:
        one = _exact(av[2])
        if one is not None and "" not in one:
            return one
    return None


def _run_strings(run: list[set[str]]) -> set[str] | None:
    """The products of a run of exact parts, less the parts at its end that
    may match nothing; when they are too many, of the longest run from the
    start that is not."""
    while run and "" in run[-1]:
        run = run[:-1]
    strings = {""}
    for part in run:
        grown = {a + b for a in strings for b in part}
        if len(grown) > _EXACT_LIMIT:
            break
        strings = grown
    return None if "" in strings else strings


def _needed_one(op: Any, av: Any) -> set[str] | None:
    if op is _sre.SUBPATTERN:
        _, add_flags, del_flags, sub = av
        if (add_flags | del_flags) & re.IGNORECASE:
            return None  # the case rule changes inside: give up
        return _needed(sub)
    if op is _sre.BRANCH:
        strings: set[str] = set()
        for branch in av[1]:
            part = _needed(branch)
            if part is None:
                return None
            strings |= part
        return strings
    if (op is _sre.MAX_REPEAT or op is _sre.MIN_REPEAT) and av[0] >= 1:
        return _needed(av[2])
    return None


# ---------------------------------------------------------------------------
# The screen
# ---------------------------------------------------------------------------


# A pattern and its `required_sets`.
Check = tuple[list[frozenset[str]], re.Pattern[str]]


# What `required_literals` (for any text, and for texts of ASCII alone) and
# `required_sets` find in a pattern.
Analysis = tuple[frozenset[str] | None, frozenset[str] | None, list[frozenset[str]]]

# The analyses are kept between runs in this file of the user's cache
# directory, one for each version of this module and of Python's parser.
ANALYSES_NAME = "screen-{key}.json"
# A file larger than this is not read.
ANALYSES_MAX_BYTES = 16 << 20


class Analyses:
    """The analyses of patterns, read from a file of the user's cache
    directory (`folder`; None keeps them in memory alone) and made for a
    pattern it lacks; `save` writes those used when one was made.

    The file is JSON, which runs no code, and read only when it is a plain
    file of the user's own that no one else may write (else the literals
    could be made to miss a secret); its name holds a digest of this
    module's code and Python's version, so that a change to either makes
    another; an entry of the wrong shape leaves the whole file unread."""

    def __init__(self, folder: str | None) -> None:
        self._path = None if folder is None else _analyses_path(folder)
        self._known = {} if self._path is None else _read_analyses(self._path)
        self._used: dict[str, Analysis] = {}
        self._made = False
        self._spelt: dict[frozenset[str], frozenset[str]] = {}

    def of(self, pattern: re.Pattern[str]) -> Analysis:
        key = f"{pattern.flags}:{pattern.pattern}"
        found = self._used.get(key) or self._known.get(key)
        if found is None:
            found = (
                required_literals(pattern, spelt=self._spelt),
                required_literals(pattern, ascii_text=True, spelt=self._spelt),
                required_sets(pattern),
            )
            self._made = True
        self._used[key] = found
        return found

    def checks(self, patterns: Iterable[re.Pattern[str]]) -> list[Check]:
        return [(self.of(pattern)[2], pattern) for pattern in patterns]

    def save(self) -> None:
        """Writes the analyses used so far, when one of them was made; a
        failure to write only costs the next run the time to make them."""
        if not self._made or self._path is None:
            return
        data = {
            key: [_listed(literals), _listed(ascii_literals), [sorted(s) for s in sets]]
            for key, (literals, ascii_literals, sets) in self._used.items()
        }
        folder = os.path.dirname(self._path)
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            handle, temporary = tempfile.mkstemp(dir=folder, prefix=".screen-", suffix=".tmp")
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as out:
                    json.dump(data, out, separators=(",", ":"))
                os.replace(temporary, self._path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
        except OSError:
            return
        self._made = False


def analyses_folder() -> str:
    """Where the command keeps the analyses: the user's cache directory."""
    import platformdirs

    return platformdirs.user_cache_dir("orvantel")


def _listed(strings: frozenset[str] | None) -> list[str] | None:
    return None if strings is None else sorted(strings)


def _analyses_path(folder: str) -> str | None:
    try:
        with open(__file__, "rb") as source:
            code = source.read()
    except OSError:
        return None  # a module that has no file of its own
    key = hashlib.sha256(code + sys.version.encode()).hexdigest()[:16]
    return os.path.join(folder, ANALYSES_NAME.format(key=key))


def _read_analyses(path: str) -> dict[str, Analysis]:
    """The analyses in the file at `path`; none when it is missing, not the
    user's own, writable by others, too large or of the wrong shape."""
    try:
        handle = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return {}
    try:
        status = os.fstat(handle)
        if not stat.S_ISREG(status.st_mode) or status.st_size > ANALYSES_MAX_BYTES:
            return {}
        if hasattr(os, "getuid") and (
            status.st_uid != os.getuid() or status.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
        ):
            return {}
        with os.fdopen(handle, "rb", closefd=False) as file:
            data = json.loads(file.read())
    except (OSError, ValueError):
        return {}
    finally:
        os.close(handle)
    try:
        return {
            key: (_strings(literals), _strings(ascii_literals), [_set(s) for s in sets])
            for key, (literals, ascii_literals, sets) in _items(data)
        }
    except (TypeError, ValueError):
        return {}


def _items(data: object) -> Iterable[tuple[str, tuple[object, object, list[object]]]]:
    if not isinstance(data, dict):
        raise TypeError("not an object")
    for key, entry in data.items():
        if not isinstance(entry, list) or len(entry) != 3 or not isinstance(entry[2], list):
            raise TypeError("not an analysis")
        yield key, (entry[0], entry[1], entry[2])


def _strings(value: object) -> frozenset[str] | None:
    return None if value is None else _set(value)


def _set(value: object) -> frozenset[str]:
    """A non-empty set of non-empty strings without NUL, from a JSON list."""
    if not isinstance(value, list) or not value:
        raise TypeError("not a list of strings")
    for string in value:
        if not isinstance(string, str) or not string or "\0" in string:
            raise ValueError("not a literal")
    return frozenset(value)


def _may_match(checks: list[Check], line: str, probe: str) -> bool:
    """Whether a pattern of `checks` matches `line`; its required strings,
    looked for in `probe` (the line with its CASE_TWINS replaced), first."""
    # Loops rather than all() and any() over generators: this runs for
    # every candidate line.
    for sets, pattern in checks:
        for strings in sets:
            for string in strings:
                if string in probe:
                    break
            else:
                break  # none of this set: the pattern cannot match
        else:
            if pattern.search(line):
                return True
    return False


def plugin_patterns(plugin: Any) -> list[re.Pattern[str]]:
    """Every pattern with which a plugin can match."""
    from detect_secrets.plugins import keyword

    if isinstance(plugin, keyword.KeywordDetector):
        tables = [keyword.QUOTES_REQUIRED_DENYLIST_REGEX_TO_GROUP]
        tables += keyword.REGEX_BY_FILETYPE.values()
        return list(dict.fromkeys(p for table in tables for p in table))
    return list(plugin.denylist)


# A literal, and whether it is looked for with the haystack's ASCII letters in
# lower case (those of a case-insensitive pattern).
Literal = tuple[str, bool]


def _gate(of_run: list[set[Literal]]) -> dict[Literal, frozenset[int]]:
    """Literal -> the runs it lets in, from the literals of each run; in
    bulk, as the keyword run alone has tens of thousands (its spellings)."""
    gate: dict[Literal, frozenset[int]] = {}
    for index, literals in enumerate(of_run):
        shared = {literal: gate[literal] | {index} for literal in gate.keys() & literals}
        gate.update(dict.fromkeys(literals, frozenset({index})))
        gate.update(shared)
    return gate


class _Search:
    """The automata over literals, and the runs each literal lets in."""

    def __init__(
        self,
        gate: dict[Literal, frozenset[int]],
        needs: dict[Literal, tuple[bytes, ...]],
        *,
        dfa: bool,
    ) -> None:
        import ahocorasick_rs

        # Those looked for in the haystack as it is, then those looked for
        # in it with its ASCII letters in lower case: a case-insensitive
        # pattern's literals are then one string each, not every spelling
        # (a fiftieth of the strings, and of the time the DFA takes to make).
        literals = sorted(gate, key=lambda literal: literal[1])
        # Many texts are searched joined by NUL (see `Screen._all_candidates`).
        assert not any("\0" in literal for literal, _ in literals)
        self.owners = [gate[literal] for literal in literals]
        # What else a line must hold for a literal found in it to count.
        none: tuple[bytes, ...] = ()
        self.needs = [needs.get(literal, none) for literal in literals]
        self._exact = sum(not fold for _, fold in literals)
        kind = (
            ahocorasick_rs.Implementation.DFA
            if dfa
            else ahocorasick_rs.Implementation.ContiguousNFA
        )
        # Over UTF-8, which a literal matches where its text does; a third
        # faster than over the text itself.
        self._automata = [
            ahocorasick_rs.BytesAhoCorasick(
                [string.encode("utf-8") for string, _ in part], implementation=kind
            )
            if part
            else None
            for part in (literals[: self._exact], literals[self._exact :])
        ]

    def find(self, haystack: bytes) -> list[tuple[int, int, int]]:
        """Every match in `haystack`: the literal's index, where it begins
        and ends; in no set order."""
        exact, folded = self._automata
        found: list[tuple[int, int, int]] = (
            [] if exact is None else exact.find_matches_as_indexes(haystack, overlapping=True)
        )
        if folded is not None:
            shift = self._exact
            found += [
                (index + shift, start, end)
                for index, start, end in folded.find_matches_as_indexes(
                    haystack.lower(), overlapping=True
                )
            ]
        return found


class Candidates(dict[int, set[int]]):
    """Line index -> the runs of plugins that may match on that line; and
    for each such line, where in the text's UTF-8 a literal was found."""

    def __init__(self) -> None:
        super().__init__()
        self.offsets: dict[int, int] = {}


def _plugin_classes() -> dict[str, Any]:
    """detect-secrets' plugin classes by name, `PLUGINS` and
    `ENTROPY_PLUGINS` among them, from their modules alone: the library's
    own table of them imports every plugin's module."""
    try:
        classes = {}
        for name in (*PLUGINS, *ENTROPY_PLUGINS):
            module = PLUGIN_MODULES[name]
            full = f"detect_secrets.plugins.{module}"
            found = (
                _import_unannotated(full)
                if module in _ANNOTATING_REQUESTS
                else importlib.import_module(full)
            )
            classes[name] = getattr(found, name)
        return classes
    except (KeyError, ImportError, AttributeError):  # another version's layout
        from detect_secrets.core.plugins.util import get_mapping_from_secret_type_to_class

        mapping: dict[str, Any] = get_mapping_from_secret_type_to_class()
        return {c.__name__: c for c in mapping.values()}


def _import_unannotated(name: str) -> types.ModuleType:
    """Imports the module `name` with its annotations left unevaluated, as
    `from __future__ import annotations` leaves them: one that reads an
    attribute of a deferred package in an annotation leaves it deferred."""
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.find_spec(name)
    loader = spec.loader if spec is not None else None
    source = loader.get_source(name) if isinstance(loader, importlib.abc.InspectLoader) else None
    if spec is None or spec.origin is None or source is None:
        return importlib.import_module(name)
    code = compile(
        source, spec.origin, "exec", flags=__future__.annotations.compiler_flag, dont_inherit=True
    )
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        exec(code, module.__dict__)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    parent, _, child = name.rpartition(".")
    setattr(sys.modules[parent], child, module)
    return module


class Screen:
    """detect-secrets' plugins and the automata that find their literals;
    made once for a run (importing detect-secrets takes some 50 ms, making
    the screen 10 ms with its analyses kept and 0.1 s more without), and
    used from one thread at a time."""

    def __init__(self, folder: str | None = None, *, keep: bool = True) -> None:
        """`folder` keeps the analyses of the plugins' patterns between runs
        (`Analyses`; the command's is `analyses_folder()`); with `keep`
        False they are read from it but not written (`--dry-run`)."""
        # Its plugins' modules import `requests` for verifying a finding with
        # its service, which is never done here: the package is entered
        # unloaded (its code runs at its first use, as for the client
        # package), which saves a tenth of a second.
        deferred.defer_package("requests")
        from detect_secrets.core import scan as ds_scan
        from detect_secrets.plugins import keyword
        from detect_secrets.settings import get_settings
        from detect_secrets.util.code_snippet import get_code_snippet
        from detect_secrets.util.filetype import determine_file_type

        if _VERIFICATION_FILTER in get_settings().filters:
            get_settings().disable_filters(_VERIFICATION_FILTER)
        classes = _plugin_classes()
        self.plugins = [classes[name]() for name in PLUGINS]
        entropy = [classes[name]() for name in ENTROPY_PLUGINS]
        self._snippet = get_code_snippet
        self._file_type = determine_file_type
        self._keyword_tables = keyword.REGEX_BY_FILETYPE
        self._keyword_default = keyword.QUOTES_REQUIRED_DENYLIST_REGEX_TO_GROUP
        self._keyword_by_extension: dict[str, list[Check]] = {}
        # detect-secrets scans a file's lines in `_process_line_based_plugins`,
        # which only reads files from disk; these are the two steps it takes
        # for each line, called here for the candidate lines alone.
        self._scan_line = ds_scan._scan_line
        self._filtered = ds_scan._is_filtered_out

        # A run: the plugins that one set of literals lets in, each with the
        # patterns its `analyze_string` finds its candidates with and their
        # `required_sets`; a line that none of them matches is not given to
        # the plugin.
        self.runs: list[list[tuple[Any, list[Check]]]] = []
        # The literals of each run (indexes into self.runs), and the same for
        # texts of ASCII alone, whose literals can be longer.
        of_run: list[set[Literal]] = []
        ascii_of_run: list[set[Literal]] = []
        self.ungated: list[int] = []
        # Literal -> the strings that every pattern it is read from needs on
        # its line besides (`required_sets` of one string): a literal found
        # on a line without them lets nothing in. (A basic-auth pattern needs
        # its "@" after the "://" that so many plain addresses hold.)
        needs: dict[Literal, frozenset[str]] = {}
        needless: set[Literal] = set()  # literals of a pattern that needs nothing
        analyses = self._analyses = Analyses(folder)
        for plugin in self.plugins:
            patterns = plugin_patterns(plugin)
            run = [(plugin, analyses.checks(patterns))]
            keyword_run = type(plugin).__name__ == KEYWORD_PLUGIN
            if keyword_run:
                # Its patterns depend on the file's name (see `findings`).
                run = [
                    (plugin, []),
                    *((other, analyses.checks([other.regex])) for other in entropy),
                ]
            index = len(self.runs)
            self.runs.append(run)
            of_run.append(set())
            ascii_of_run.append(set())
            checks = run[0][1]
            for number, pattern in enumerate(patterns):
                strings, ascii_strings, _ = analyses.of(pattern)
                if strings is None:
                    self.ungated.append(index)
                    break
                fold = ignores_case(pattern)
                literals = {(string, fold) for string in strings}
                # The high-entropy plugins look at every line a keyword's
                # literal is on: nothing more is needed there.
                sets = checks[number][0] if checks else []
                pattern_needs = frozenset(
                    s for strings in sets if len(strings) == 1 for s in strings
                )
                ascii_literals = {(string, fold) for string in ascii_strings or strings}
                of_run[index] |= literals
                ascii_of_run[index] |= ascii_literals
                if not pattern_needs:
                    needless |= literals | ascii_literals
                    continue
                for literal in literals | ascii_literals:
                    had = needs.get(literal)
                    needs[literal] = pattern_needs if had is None else had & pattern_needs
        # The strings needed beside a literal are of one spelling: none of a
        # case-insensitive pattern's holds a letter, and they are looked for
        # in the haystack as it is.
        needed = {
            literal: tuple(n.encode("utf-8") for n in sorted(strings) if n not in literal[0])
            for literal, strings in needs.items()
            if literal not in needless
        }
        self._needed = needed
        self._gates = (_gate(of_run), _gate(ascii_of_run))
        self._ascii_search = _Search(self._gates[1], needed, dfa=True)
        if keep:
            analyses.save()
        self._other_search: _Search | None = None

    def _search(self, ascii_text: bool, size: int) -> _Search:
        """The search for texts of ASCII alone, or for the others, `size`
        characters of which are to be searched first."""
        if ascii_text:
            return self._ascii_search
        if self._other_search is None:
            self._other_search = _Search(self._gates[0], self._needed, dfa=size >= DFA_FROM)
        return self._other_search

    def candidates(self, text: str) -> dict[int, set[int]]:
        """Line index -> the runs of plugins that may match on that line."""
        search = self._search(text.isascii(), len(text))
        haystack = _haystack(text)
        return self._lines(text, haystack, 0, search.find(haystack), search)

    def _lines(
        self,
        text: str,
        haystack: bytes,
        base: int,
        matches: Sequence[tuple[int, int, int]],
        search: _Search,
    ) -> dict[int, set[int]]:
        """`candidates` of `text`, whose encoding begins `base` bytes into
        `haystack`, from the matches found there by `search`, in any order."""
        found = Candidates()
        if self.ungated:
            for number in range(text.count("\n") + 1):
                found[number] = set(self.ungated)
        if not matches:
            return found
        offsets = found.offsets
        owners, needs = search.owners, search.needs
        line, last = 0, base
        count, find, rfind = haystack.count, haystack.find, haystack.rfind
        for index, start, _ in sorted(matches, key=lambda match: match[1]):
            line += count(b"\n", last, start)
            last = start
            if needs[index]:
                # The line's bounds may run into a text joined after: that
                # lets more in, never less.
                begin, end = rfind(b"\n", base, start) + 1 or base, find(b"\n", start)
                if end < 0:
                    end = len(haystack)
                if not all(find(need, begin, end) >= 0 for need in needs[index]):
                    continue
            runs = found.get(line)
            if runs is None:
                found[line] = set(owners[index])
                offsets[line] = start - base
            else:
                runs |= owners[index]
        return found

    def _all_candidates(self, texts: Sequence[str]) -> list[dict[int, set[int]]]:
        """`candidates` of each text, in order. Many texts are searched as a
        few long haystacks (joined by NUL, which no literal holds) on
        threads of their own, one search each: the search lets go of the
        interpreter's lock, so that they overlap. Texts of ASCII alone are
        searched apart from the others, with their own literals."""
        threads = min(THREADS, os.cpu_count() or 1)
        if threads < 2 or len(texts) < PARALLEL_FROM or self.ungated:
            return [self.candidates(text) for text in texts]
        by_kind: tuple[list[int], list[int]] = ([], [])
        for n, text in enumerate(texts):
            by_kind[text.isascii()].append(n)
        # (search, the texts, where each begins in the haystack, the haystack)
        groups: list[tuple[_Search, list[int], list[int], bytes]] = []
        for kind, numbers in enumerate(by_kind):
            if not numbers:
                continue
            search = self._search(bool(kind), sum(len(texts[n]) for n in numbers))
            size = -(-len(numbers) // threads)
            for part in (numbers[at : at + size] for at in range(0, len(numbers), size)):
                # One byte a character in ASCII: those texts are encoded joined.
                pieces = [texts[n] for n in part] if kind else [_haystack(texts[n]) for n in part]
                starts, base = [], 0
                for piece in pieces:
                    starts.append(base)
                    base += len(piece) + 1
                groups.append((search, part, starts, _joined(pieces)))

        def search_in(group: tuple[_Search, list[int], list[int], bytes]) -> list[Any]:
            return group[0].find(group[3])

        with ThreadPoolExecutor(threads, thread_name_prefix="orvantel-screen") as pool:
            searched = list(pool.map(search_in, groups))
        none: dict[int, set[int]] = Candidates()
        found: list[dict[int, set[int]]] = [none] * len(texts)
        for (search, numbers, starts, haystack), matches in zip(groups, searched, strict=True):
            by_text: dict[int, list[tuple[int, int, int]]] = {}
            for match in matches:
                by_text.setdefault(bisect.bisect_right(starts, match[1]) - 1, []).append(match)
            for at, of_text in by_text.items():
                found[numbers[at]] = self._lines(
                    texts[numbers[at]], haystack, starts[at], of_text, search
                )
        return found

    def _keyword_checks(self, path: str) -> list[Check]:
        """The patterns KeywordDetector matches with in the file's language,
        which it tells by the extension."""
        extension = os.path.splitext(path)[1]
        checks = self._keyword_by_extension.get(extension)
        if checks is None:
            table = self._keyword_tables.get(self._file_type(path), self._keyword_default)
            checks = self._keyword_by_extension[extension] = self._analyses.checks(table)
        return checks

    def findings(
        self, path: str, text: str, candidates: dict[int, set[int]] | None = None
    ) -> tuple[Finding, ...]:
        """What detect-secrets' plugins find in `text`, the content of the
        file at `path` (its name picks the keyword patterns for its
        language), in order of line; `candidates` are the text's, when
        already found."""
        if candidates is None:
            candidates = self.candidates(text)
        if not candidates:
            return ()
        # Most candidate lines are let go by the patterns alone: the text is
        # split into lines only when one is not, or when a match's place in
        # the UTF-8 is not its place in the text.
        offsets = getattr(candidates, "offsets", {})
        lines = None if text.isascii() else text.split("\n")
        keyword_checks = self._keyword_checks(path)
        found: set[Finding] = set()
        for index in sorted(candidates):
            number = index + 1
            at = offsets.get(index)
            if lines is None and at is not None:
                end = text.find("\n", at)
                line = text[text.rfind("\n", 0, at) + 1 : end if end >= 0 else len(text)].rstrip()
            else:
                lines = lines or text.split("\n")
                line = lines[index].rstrip()
            # The plugins' own patterns first: a line that none of them
            # matches has nothing to find, and the line filters cost more.
            probe = line if line.isascii() else line.translate(CASE_TWINS)
            plugins = [
                plugin
                for run in sorted(candidates[index])
                for plugin, checks in self.runs[run]
                if _may_match(checks or keyword_checks, line, probe)
            ]
            if not plugins:
                continue
            lines = lines or text.split("\n")
            context = self._snippet(lines, number)
            if self._filtered(["line"], filename=path, line=line, context=context):
                continue
            for plugin in plugins:
                for secret in self._scan_line(
                    plugin=plugin, filename=path, line=line, line_number=number, context=context
                ):
                    if not self._filtered(
                        ["context"],
                        filename=path,
                        secret=secret.secret_value,
                        plugin=plugin,
                        line=line,
                        context=context,
                    ):
                        found.add(Finding(number, secret.type))
        return tuple(sorted(found))

    def file(self, file: ScannedFile) -> Held | None:
        """Why `file` must not be sent, or None when it may be."""
        if is_secret_name(file.path):
            return Held(file.path, SECRET_FILE)
        findings = self.findings(file.path, sent_text(file.content))
        return Held(file.path, SECRET, findings) if findings else None

    def files(self, files: Iterable[ScannedFile]) -> tuple[list[ScannedFile], list[Held]]:
        """The files that may be sent, and those held back, each in the given order."""
        listed = list(files)
        by_name = {id(f) for f in listed if is_secret_name(f.path)}
        read = [(f, sent_text(f.content)) for f in listed if id(f) not in by_name]
        candidates = self._all_candidates([text for _, text in read])
        found: dict[int, tuple[Finding, ...]] = {}
        for (file, text), of_text in zip(read, candidates, strict=True):
            if of_text:
                found[id(file)] = self.findings(file.path, text, of_text)
        kept: list[ScannedFile] = []
        held: list[Held] = []
        for file in listed:
            if id(file) in by_name:
                held.append(Held(file.path, SECRET_FILE))
            elif findings := found.get(id(file)):
                held.append(Held(file.path, SECRET, findings))
            else:
                kept.append(file)
        return kept, held
