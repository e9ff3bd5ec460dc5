"""What a run keeps of each file it plans for, and the reading of a file
just before it is sent.

The plan of `orvantel summarize` holds no file's text. A `PlannedFile` is a
`ScannedFile` that keeps only what the later steps need: the path, the
extension, the size, the modification time (the float the summaries carry
and the nanoseconds the record compares), the cache key (held as the 32
bytes its hexadecimal digits spell: `packed_key`), and how many of the
content's characters the prompt holds. Its `content`, when something asks
for it, is read from the file at that moment.

`plan_walk` is the command's walk. Beside each root's files the cache keeps
their key, size and modification time, and when the file was last read
(`SummaryCache.tree_rows`); a file whose size and modification time are the
recorded ones is trusted to hold what it held, as git's index trusts its
files, and is not opened: its key is the recorded one. A file modified less
than `RACY_NS` before it was last read is read again all the same, since an
edit in the same tick of the clock leaves its time as it was; so is every
file with `reread`. A file that is read is read up to what a request needs
(`SENT_CHARS`: the prompt's cut and the line screening finishes), and the
text is let go once its key is made.

`Tree.fresh` reads a planned file again just before it is sent, updates its
record (a file changed since the plan gets its new key) and gives the text
to send, screened again for secrets when it is not the text screening
passed at the plan (`screen`).
"""

from __future__ import annotations

import hashlib
import os
import threading
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING

from orvantel import scanner
from orvantel.request import CONTENT_LIMIT, STRADDLE, sent_text
from orvantel.scanner import ScannedFile

if TYPE_CHECKING:
    from orvantel.gitview import GitView
    from orvantel.screening import Held
    from orvantel.screening import Screen as Screening

# A file modified this close to the moment it was read may change again
# without its time changing (file systems keep coarse times, and clocks
# step): it is read again on the next run.
RACY_NS = 3_000_000_000

# Files read again within this long of each other share one reading time,
# the first one's: one int object for many files, and an earlier time only
# makes a file racy a little sooner.
STAMP_NS = 100_000_000

# The characters of a file that its request and its screening read.
SENT_CHARS = CONTENT_LIMIT + STRADDLE
_HEAD_BYTES = scanner.head_bytes(SENT_CHARS)

# The counts of characters a prompt holds, one object each.
_COUNTS: dict[int, int] = {}

# A recorded file: path, key, size, modification time and reading time (ns).
RecordRow = tuple[str, str, int, int, int]


class PlannedFile(ScannedFile):
    """A file of the plan without its text: `content` reads the file now."""

    __slots__ = (
        "path",
        "extension",
        "size",
        "mtime_ns",
        "_key",
        "chars",
        "read_ns",
        "tree",
        "screened",
    )

    def __init__(
        self,
        path: str,
        extension: str,
        size: int,
        *,
        mtime_ns: int,
        key: str,
        chars: int,
        read_ns: int,
        tree: Tree,
    ) -> None:
        self.path = path
        self.extension = extension
        self.size = size
        self.mtime_ns = mtime_ns
        self.key = key
        # Of the content, that the prompt holds; most files give CONTENT_LIMIT,
        # and one object serves each count.
        self.chars = _COUNTS.setdefault(chars, chars)
        # When its text was read for `key` (0: trusted from the record,
        # whose reading time stands).
        self.read_ns = read_ns
        self.tree = tree
        self.screened: bytes | None = None  # digest of the text screening passed

    @property
    def key(self) -> str:
        """The cache key of the text last read (or recorded) for the file."""
        return key_text(self._key)

    @key.setter
    def key(self, value: str) -> None:
        self._key = packed_key(value)

    @property
    def lastModified(self) -> float:
        """`os.stat`'s `st_mtime`, made from the nanoseconds as CPython makes it."""
        seconds, nanoseconds = divmod(self.mtime_ns, 1_000_000_000)
        return float(seconds) + nanoseconds * 1e-9

    @lastModified.setter
    def lastModified(self, value: float) -> None:
        raise AttributeError("a planned file's time is kept in mtime_ns")

    @property
    def content(self) -> str:
        """The file's whole text as it is now; "" when it cannot be read."""
        found = scanner.read_file(self.tree.path(self), self.tree.max_bytes)
        return "" if isinstance(found, str) else found[0].decode("utf-8", "replace")

    @content.setter
    def content(self, value: str) -> None:
        raise AttributeError("a planned file's content is read from the file")

    def __repr__(self) -> str:
        return f"PlannedFile({self.path!r}, key={self.key[:12]}...)"

    # Equal only to itself: comparing contents would read both files.
    __eq__ = object.__eq__
    __hash__ = object.__hash__


def packed_key(key: str) -> bytes | str:
    """A key as it is held: 64 lowercase hexadecimal digits as the 32 bytes
    they spell (65 bytes held rather than 113, for every file of the plan);
    any other text as it is."""
    if len(key) == 64:
        try:
            packed = bytes.fromhex(key)
        except ValueError:
            return key
        if packed.hex() == key:
            return packed
    return key


def key_text(held: bytes | str) -> str:
    """The key that `packed_key` made `held` of."""
    return held.hex() if isinstance(held, bytes) else held


def held_key(file: ScannedFile) -> bytes | str:
    """The cache key of `file` as `packed_key` holds it: a planned file's own."""
    if isinstance(file, PlannedFile):
        return file._key
    from orvantel.cache import cache_key

    return packed_key(cache_key(file))


def digest(text: str) -> bytes:
    return hashlib.blake2b(text.encode("utf-8", "surrogatepass"), digest_size=16).digest()


class Tree:
    """The root a plan's files are read from again, and the screening of a
    text that changed since screening passed it (none with `screen` False,
    as with --allow-secrets). Used from any worker thread."""

    def __init__(self, root: str, max_bytes: int, *, screen: bool = True) -> None:
        self.root = root
        self.max_bytes = max_bytes
        self._screen = screen
        self._screening: Screening | None = None
        self._lock = threading.Lock()
        # Once its walk has ended: how many files it planned, and whether
        # each was trusted unread from its row of the record and the record
        # holds no other row. Then the record needs no rewriting.
        self.planned = 0
        self.as_recorded = False
        self._stamp = 0  # the reading time last given (see `STAMP_NS`)

    def path(self, file: PlannedFile) -> str:
        return os.path.join(self.root, *file.path.split("/"))

    def _read_time(self) -> int:
        """Now as a file's reading time: the last one given while it is less
        than STAMP_NS old, never a time after now."""
        now, stamp = time.time_ns(), self._stamp
        if 0 <= now - stamp < STAMP_NS:
            return stamp
        self._stamp = now
        return now

    def fresh(self, file: PlannedFile, *, screen: bool = True) -> ScannedFile | str:
        """The file as it is now, as a record to send (its text cut to what
        a request and its screening read), or why it cannot be sent: one of
        the walk's reasons, or SECRET. The planned record takes the new key,
        size and times."""
        now = self._read_time()
        found = scanner.read_file(self.path(file), self.max_bytes, _HEAD_BYTES)
        if isinstance(found, str):
            return found
        data, st = found
        text = scanner.head_text(data, SENT_CHARS)
        sent = ScannedFile(file.path, file.extension, text, st.st_mtime, st.st_size)
        from orvantel.cache import cache_key

        # An unchanged key keeps the object held already, which maps of
        # keys (a batch plan's) share.
        key = packed_key(cache_key(sent))
        if key != file._key:
            file._key = key
        chars = min(len(text), CONTENT_LIMIT)
        file.chars = _COUNTS.setdefault(chars, chars)
        file.size, file.mtime_ns, file.read_ns = st.st_size, st.st_mtime_ns, now
        if screen and self._screen and digest(sent_text(text)) != file.screened:
            with self._lock:
                from orvantel.screening import SECRET, Screen

                if self._screening is None:
                    self._screening = Screen()
                if self._screening.file(sent) is not None:
                    return SECRET
        return sent


def fresh(file: ScannedFile) -> ScannedFile | str:
    """What to send for `file`: a planned file read again (see `Tree.fresh`),
    any other record as it is."""
    return file.tree.fresh(file) if isinstance(file, PlannedFile) else file


# Files screened together: their texts are searched at once (on a few
# threads: see `Screen.files`), and no more of them are held.
SCREEN_CHUNK = 2048


def screen_files(
    files: Iterable[ScannedFile], screening: Screening
) -> tuple[list[ScannedFile], list[Held]]:
    """`Screen.files` over the texts the files hold now: a planned file is
    read again, and the digest of what passed is kept, so that sending the
    same text later needs no second screening. A planned file that cannot
    be read now is kept: reading it to send finds why."""
    kept: list[ScannedFile] = []
    held: list[Held] = []
    listed = list(files)
    for at in range(0, len(listed), SCREEN_CHUNK):
        chunk = listed[at : at + SCREEN_CHUNK]
        now = [
            file.tree.fresh(file, screen=False) if isinstance(file, PlannedFile) else file
            for file in chunk
        ]
        _, stopped = screening.files([sent for sent in now if not isinstance(sent, str)])
        verdicts = {verdict.path: verdict for verdict in stopped}
        for file, sent in zip(chunk, now, strict=True):
            verdict = None if isinstance(sent, str) else verdicts.get(sent.path)
            if verdict is not None:
                held.append(verdict)
                continue
            if isinstance(file, PlannedFile) and not isinstance(sent, str):
                file.screened = digest(sent_text(sent.content))
            kept.append(file)
    return kept, held


class _Record:
    """The recorded files of a root, read alongside a walk: both go in order
    of path, so only the row at hand is held. A path out of order finds no
    row, and its file is read."""

    def __init__(self, rows: Iterable[RecordRow]) -> None:
        self._rows = iter(rows)
        self._row: RecordRow | None = next(self._rows, None)
        self.same = True  # every path so far found its row, and no row was passed over

    def find(self, path: str) -> RecordRow | None:
        row = self._row
        if row is not None and row[0] == path:  # the walk and the record in step
            self._row = next(self._rows, None)
            return row
        while row is not None and row[0] < path:
            self.same = False
            row = next(self._rows, None)
        if row is not None and row[0] == path:
            self._row = next(self._rows, None)
            return row
        self._row = row
        self.same = False
        return None

    def ended(self) -> bool:
        """Whether the walk matched the record row for row (call once it has ended)."""
        return self.same and self._row is None


def plan_walk(
    root: str,
    *,
    rows: Iterable[RecordRow] = (),
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    max_bytes: int = scanner.MAX_BYTES,
    on_skip: scanner.SkipCallback | None = None,
    hidden: bool = False,
    view: GitView | None = None,
    screen: bool = True,
) -> Iterator[PlannedFile]:
    """The walk of `scanner.scan` (the same keywords), one
    `PlannedFile` at a time: a file whose size and modification time match
    its row of `rows` (the root's record, in order of path) and that is not
    racy is trusted unread. `screen` says whether a text that changed since
    its screening is screened again before it is sent. Raises as `scan`
    does, at the call."""
    tree = Tree(root, max_bytes, screen=screen)
    record = _Record(rows)
    started = time.time_ns()  # before any reading: a conservative reading time
    extensions: dict[str, str] = {}

    def take(path: str, name: str, rel: str) -> PlannedFile | str:
        # `scanner.extension_of`, inline: this runs for every file.
        dot = name.rfind(".")
        extension = name[dot:] if 0 < dot < len(name) - 1 else ""
        extension = extensions.setdefault(extension, extension)
        try:
            st = os.stat(path)
        except OSError:
            return scanner.UNREADABLE
        size = st.st_size
        if size > max_bytes:
            return scanner.TOO_LARGE
        row = record.find(rel)
        if row is not None and row[2] == size:
            mtime_ns = st.st_mtime_ns
            if row[3] == mtime_ns and mtime_ns < row[4] - RACY_NS:
                tree.planned += 1
                # `chars` at most: the file is read, and the figure made
                # exact, only when it is to be sent.
                return PlannedFile(
                    rel,
                    extension,
                    size,
                    mtime_ns=mtime_ns,
                    key=row[1],
                    chars=size if size < CONTENT_LIMIT else CONTENT_LIMIT,
                    read_ns=0,
                    tree=tree,
                )
        record.same = False  # read: its row takes the new reading time at least
        found = scanner.read_file(path, max_bytes, _HEAD_BYTES)
        if isinstance(found, str):
            return found
        data, st = found
        text = scanner.head_text(data, CONTENT_LIMIT)
        from orvantel.cache import cache_key

        tree.planned += 1
        return PlannedFile(
            rel,
            extension,
            st.st_size,
            mtime_ns=st.st_mtime_ns,
            key=cache_key(ScannedFile(rel, extension, text, st.st_mtime, st.st_size)),
            chars=len(text),
            read_ns=started,
            tree=tree,
        )

    walked = scanner.walk(
        root,
        take,
        include=include,
        exclude=exclude,
        max_bytes=max_bytes,
        on_skip=on_skip,
        hidden=hidden,
        view=view,
    )
    return _ended(walked, record, tree)


def _ended(walked: Iterator[PlannedFile], record: _Record, tree: Tree) -> Iterator[PlannedFile]:
    yield from walked
    tree.as_recorded = record.ended()
