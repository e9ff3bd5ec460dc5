"""Screening: every kind of secret is held back with its line and kind and
never its value; files named like secrets are held unread; ordinary code
passes; the literals that let lines through miss no match of the plugins'
own patterns; and what the screen finds is what detect-secrets finds
running its plugins over every line."""

import base64
import json
import os
import random
import re
import socket
import string
import sys
import sysconfig
import tempfile

import pytest

from orvantel import screening
from orvantel.request import CONTENT_LIMIT, sent_text
from orvantel.scanner import scan
from orvantel.screening import (
    CASE_TWINS,
    PARALLEL_FROM,
    PLUGINS,
    SECRET,
    SECRET_FILE,
    Screen,
    is_secret_name,
    plugin_patterns,
    required_literals,
    required_sets,
    searched,
)

from support.files import scanned

# Made afresh on each run: never a real key, and never the same twice.
_rng = random.SystemRandom()
UPPER_DIGITS = string.ascii_uppercase + string.digits
LOWER_DIGITS = string.ascii_lowercase + string.digits
ALNUM = string.ascii_letters + string.digits
B64 = ALNUM + "+/"


def made(alphabet, length):
    return "".join(_rng.choice(alphabet) for _ in range(length))


def pem(label):
    body = base64.b64encode(bytes(_rng.randrange(256) for _ in range(180))).decode()
    lines = [body[i : i + 64] for i in range(0, len(body), 64)]
    return "\n".join([f"-----BEGIN {label}-----", *lines, f"-----END {label}-----"])


def jwt():
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip("=")

    return ".".join(
        [part({"alg": "HS256", "typ": "JWT"}), part({"sub": made(ALNUM, 12)}), made(ALNUM, 43)]
    )


def around(line):
    """Ordinary code with the secret's line in the middle."""
    return (
        '"""Settings for the service."""\n'
        "import os\n\n"
        "TIMEOUT = 30\n"
        f"{line}\n"
        "def connect(host):\n"
        "    return host\n"
    )


# (kind of secret, file name, the value, the text holding it, the kind detect-secrets names)
def fixtures():
    aws_id = "AKIA" + made(UPPER_DIGITS, 16)
    aws_secret = made(B64, 40)
    github = "ghp_" + made(ALNUM, 36)
    gitlab = "glpat-" + made(ALNUM, 20)
    slack = f"xoxb-{made(string.digits, 12)}-{made(string.digits, 12)}-{made(LOWER_DIGITS, 24)}"
    stripe = "sk_live_" + made(ALNUM, 24)
    sendgrid = f"SG.{made(ALNUM, 22)}.{made(ALNUM, 43)}"
    twilio = "AC" + made(LOWER_DIGITS, 32)
    npm = "npm_" + made(ALNUM, 36)
    pypi = "pypi-AgEIcHlwaS5vcmc" + made(ALNUM, 80)
    openai = f"sk-{made(ALNUM, 20)}T3BlbkFJ{made(ALNUM, 20)}"
    azure = made(B64, 86) + "=="
    basic = made(ALNUM, 14)
    password = made(ALNUM, 10) + "!" + made(ALNUM, 6)
    digest = made("0123456789abcdef", 64)
    token = jwt()
    rsa, openssh, pkcs8 = pem("RSA PRIVATE KEY"), pem("OPENSSH PRIVATE KEY"), pem("PRIVATE KEY")
    return [
        (
            "AWS access key id",
            "settings.py",
            aws_id,
            around(f'AWS_KEY = "{aws_id}"'),
            "AWS Access Key",
        ),
        (
            "AWS secret access key",
            "deploy.py",
            aws_secret,
            around(f'aws_secret_access_key = "{aws_secret}"'),
            "AWS Access Key",
        ),
        ("RSA private key", "keys.txt", rsa, f"notes\n{rsa}\n", "Private Key"),
        ("OpenSSH private key", "deploy/key.txt", openssh, f"{openssh}\n", "Private Key"),
        ("PKCS#8 private key", "tls.py", pkcs8, f'KEY = """\n{pkcs8}\n"""\n', "Private Key"),
        ("GitHub token", "ci.sh", github, f"export GH={github}\n", "GitHub Token"),
        ("GitLab token", "ci.yml", gitlab, f"token: {gitlab}\n", "GitLab Token"),
        ("Slack token", "bot.js", slack, f"const t = '{slack}';\n", "Slack Token"),
        ("Stripe key", "pay.rb", stripe, f"Stripe.api = '{stripe}'\n", "Stripe Access Key"),
        (
            "SendGrid key",
            "mail.py",
            sendgrid,
            around(f'SENDGRID = "{sendgrid}"'),
            "SendGrid API Key",
        ),
        ("Twilio account", "sms.py", twilio, around(f'SID = "{twilio}"'), "Twilio API Key"),
        (
            "npm token",
            "npmrc.txt",
            npm,
            f"//registry.npmjs.org/:_authToken={npm}\n",
            "NPM tokens",
        ),
        (
            "PyPI token",
            "upload.cfg",
            pypi,
            f"[pypi]\nuser = __token__\npw = {pypi}\n",
            "PyPI Token",
        ),
        ("OpenAI key", "llm.py", openai, around(f'OPENAI = "{openai}"'), "OpenAI Token"),
        ("JSON web token", "auth.py", token, around(f'BEARER = "{token}"'), "JSON Web Token"),
        (
            "Azure storage key",
            "blob.py",
            azure,
            around(f'CONN = "DefaultEndpointsProtocol=https;AccountKey={azure}"'),
            "Azure Storage Account access key",
        ),
        (
            "password in a URL",
            "db.py",
            basic,
            around(f'URL = "postgres://admin:{basic}@db.internal/app"'),
            "Basic Auth Credentials",
        ),
        (
            "password assigned",
            "app.py",
            password,
            around(f'password = "{password}"'),
            "Secret Keyword",
        ),
        (
            "high-entropy string beside a keyword",
            "vault.py",
            digest,
            around(f'store(secret, "{digest}")'),
            "Hex High Entropy String",
        ),
    ]


FIXTURES = fixtures()


@pytest.fixture(scope="module")
def screen():
    return Screen()


@pytest.mark.parametrize(
    "path, value, content, kind", [f[1:] for f in FIXTURES], ids=[f[0] for f in FIXTURES]
)
def test_each_kind_of_secret_is_held_back_by_line_and_kind_alone(
    screen, path, value, content, kind
):
    held = screen.file(scanned(path, content))
    assert held is not None and held.reason == SECRET
    line = next(n for n, text in enumerate(content.split("\n"), 1) if value.split("\n")[0] in text)
    assert (line, kind) in {(f.line, f.kind) for f in held.findings}
    shown = repr(held) + "\n".join(held.lines())
    for piece in value.split("\n"):
        if len(piece) >= 8 and not piece.startswith("-----"):
            assert piece not in shown


def test_at_least_ten_kinds_are_covered():
    assert len({kind for *_, kind in FIXTURES}) >= 10


def test_screening_asks_no_service_to_verify_what_it_found(screen, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("screening opened a connection")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)
    for _, path, _, content, _ in FIXTURES:
        assert screen.file(scanned(path, content)) is not None


@pytest.mark.parametrize(
    "path, held",
    [
        (".env", True),
        ("app/.env.production", True),
        (".env.example", True),
        ("certs/server.pem", True),
        ("tls/Server.KEY", True),
        ("home/.ssh/id_rsa", True),
        ("id_ed25519", True),
        (".netrc", True),
        ("gcp/credentials.json", True),
        ("id_rsa.pub", False),
        ("env.py", False),
        ("credentials.py", False),
        ("monkey.py", False),
        ("docs/keys.md", False),
    ],
)
def test_files_named_like_secrets_are_held_whatever_they_hold(screen, path, held):
    assert is_secret_name(path) is held
    verdict = screen.file(scanned(path, "nothing to see\n"))
    assert (verdict is not None and verdict.reason == SECRET_FILE and not verdict.findings) is held


@pytest.mark.parametrize(
    "content",
    [
        "import os\n\ndef main():\n    return os.getcwd()\n",
        'password = os.environ["PASSWORD"]\n',
        'password = ""\n',
        'ok = check(password, "{password}")\n',
        'SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"\n',
        'url = "https://docs.python.org/3/library/urllib.html"\n',
        "uuid = '123e4567-e89b-12d3-a456-426614174000'\n",
        'password = "hunter2hunter2"  # pragma: allowlist secret\n',
    ],
    ids=[
        "plain code",
        "indirect reference",
        "empty value",
        "template",
        "digest alone",
        "url",
        "uuid",
        "allowlisted",
    ],
)
def test_ordinary_code_passes(screen, content):
    assert screen.file(scanned("src/app.py", content)) is None


def test_what_is_screened_is_what_the_prompt_holds_to_the_end_of_its_line(screen):
    key = "ghp_" + made(ALNUM, 36)
    # The token starts before the cut and ends after it.
    head = "x = 1\n" * ((CONTENT_LIMIT - 10) // 6)
    straddling = head + "t" * (CONTENT_LIMIT - 10 - len(head)) + f" = '{key}'\n"
    assert len(straddling) > CONTENT_LIMIT > straddling.index(key)
    assert screen.file(scanned("cut.py", straddling)) is not None
    # Wholly past the prompt's end: never sent, so not held.
    beyond = "x = 1\n" * (CONTENT_LIMIT // 6 + 10) + f"t = '{key}'\n"
    assert key in beyond and key not in sent_text(beyond)
    assert screen.file(scanned("late.py", beyond)) is None


def test_a_held_file_is_kept_out_and_the_rest_keep_their_order(screen):
    aws = "AKIA" + made(UPPER_DIGITS, 16)
    files = [
        scanned("a.py"),
        scanned("b.py", f'KEY = "{aws}"\n'),
        scanned(".env", "A=1\n"),
        scanned("c.py"),
    ]
    kept, held = screen.files(files)
    assert [f.path for f in kept] == ["a.py", "c.py"]
    assert [(h.path, h.reason) for h in held] == [("b.py", SECRET), (".env", SECRET_FILE)]
    assert held[0].lines() == ["b.py:1: AWS Access Key"]
    assert held[1].lines() == [".env: secret file"]


def test_many_files_searched_together_are_judged_each_as_alone(screen):
    # Enough files to be searched joined, on threads, with every fixture
    # among ordinary files and files of other lines and other languages.
    plain = [scanned(f"m{n}.py", f"x = {n}\n" * (n % 7)) for n in range(PARALLEL_FROM)]
    secret = [scanned(path, content) for _, path, _, content, _ in FIXTURES]
    # Where a line is in the UTF-8 is not where it is in the text.
    aws = "AKIA" + made(UPPER_DIGITS, 16)
    secret.append(scanned("u.py", f"# caf\u00e9 \u00fcn\u00efcode \U0001f511\nKEY = '{aws}'\n"))
    files = [f for pair in zip(plain, secret, strict=False) for f in pair] + plain[len(secret) :]
    kept, held = screen.files(files)
    alone = [screen.file(f) for f in files]
    assert held == [verdict for verdict in alone if verdict is not None]
    assert kept == [f for f, verdict in zip(files, alone, strict=True) if verdict is None]
    assert len(held) == len(secret)
    # Texts of one kind alone: ASCII, or not.
    assert screen.files(plain) == (plain, [])
    others = [scanned(f"u{n}.py", f"# \u00e9 {n}\n") for n in range(PARALLEL_FROM)]
    assert screen.files(others) == (others, [])


@pytest.mark.parametrize("dfa_from", [0, screening.DFA_FROM], ids=["dfa", "nfa"])
def test_texts_not_of_ascii_alone_are_searched_alike_by_either_automaton(
    screen, monkeypatch, dfa_from
):
    monkeypatch.setattr(screening, "DFA_FROM", dfa_from)
    files = [scanned(path, f"# caf\u00e9\n{content}") for _, path, _, content, _ in FIXTURES]
    files += [scanned(f"m{n}.py", f"# \u00e9 {n}\n") for n in range(PARALLEL_FROM)]
    kept, held = Screen().files(files)
    assert held == [verdict for verdict in map(screen.file, files) if verdict is not None]
    assert len(held) == len(FIXTURES) and len(kept) == PARALLEL_FROM


# ---------------------------------------------------------------------------
# The literals, and agreement with detect-secrets
# ---------------------------------------------------------------------------


def every_pattern():
    screen = Screen()
    return [
        pytest.param(pattern, id=f"{type(run[0][0]).__name__}-{number}")
        for run in screen.runs
        for number, pattern in enumerate(plugin_patterns(run[0][0]))
    ]


@pytest.mark.parametrize("pattern", every_pattern())
def test_every_match_of_a_pattern_holds_its_literals_and_required_strings(pattern):
    hypothesis = pytest.importorskip("hypothesis")
    from hypothesis import strategies
    from hypothesis.configuration import set_hypothesis_home_dir

    # Its caches go to the temporary directory, not the checkout.
    set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "orvantel-hypothesis"))

    literals = required_literals(pattern)
    assert literals and all(literals)
    ascii_literals = required_literals(pattern, ascii_text=True)
    assert ascii_literals and all(ascii_literals)
    sets = required_sets(pattern)

    @hypothesis.settings(max_examples=60, deadline=None, database=None)
    @hypothesis.given(strategies.from_regex(pattern))
    def holds(text):
        haystack = searched(text, pattern)
        assert any(literal in haystack for literal in literals), text
        if text.isascii():
            assert any(literal in haystack for literal in ascii_literals), text
        text = text.translate(CASE_TWINS)
        for strings in sets:
            assert any(s in text for s in strings), (text, strings)

    # The literals for texts of ASCII alone, on matches of ASCII alone.
    ascii_only = strategies.characters(max_codepoint=127)

    @hypothesis.settings(max_examples=60, deadline=None, database=None)
    @hypothesis.given(strategies.from_regex(pattern, alphabet=ascii_only))
    def holds_in_ascii(text):
        assert pattern.search(text)
        haystack = searched(text, pattern)
        assert any(literal in haystack for literal in ascii_literals), text

    holds()
    holds_in_ascii()


def test_the_case_twins_are_all_the_letters_ignoring_case_adds():
    # Every character that a case-insensitive pattern takes for an ASCII
    # letter is that letter in either case, once the twins are replaced.
    everything = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c < 0xE000)
    for letter in [*string.ascii_lowercase, "ñ"]:
        for found in re.findall(letter, everything, re.IGNORECASE):
            assert found.translate(CASE_TWINS) in (letter, letter.upper())


def reference(texts):
    """detect-secrets' own loop over every line, with the same plugins."""
    from detect_secrets.core.scan import _process_line_based_plugins
    from detect_secrets.settings import transient_settings

    config = {"plugins_used": [{"name": name} for name in PLUGINS]}
    with transient_settings(config):
        return [
            {
                (s.line_number, s.type)
                for s in _process_line_based_plugins(list(enumerate(text.split("\n"), 1)), path)
            }
            for path, text in texts
        ]


def keyword_lines(text):
    from detect_secrets.plugins.keyword import DENYLIST_REGEX

    return {
        number
        for number, line in enumerate(text.split("\n"), 1)
        if re.search(DENYLIST_REGEX, line, re.IGNORECASE)
    }


def stdlib_sample():
    files = scan(sysconfig.get_paths()["stdlib"])
    # Every fortieth file, and those with words the plugins start from.
    words = re.compile(r"password|secret|BEGIN|AKIA|://|token", re.IGNORECASE)
    return [f for n, f in enumerate(files) if n % 40 == 0 or words.search(f.content[:3000])][:250]


def test_the_screen_finds_what_detect_secrets_finds_on_every_line(screen):
    texts = [(path, content) for _, path, _, content, _ in FIXTURES]
    texts += [(f.path, sent_text(f.content)) for f in stdlib_sample()]
    for (path, text), expected in zip(texts, reference(texts), strict=True):
        found = {(f.line, f.kind) for f in screen.findings(path, text)}
        entropy = {(n, k) for n, k in found if k.endswith("High Entropy String")}
        assert found - entropy == expected, path
        # The high-entropy plugins look only beside a keyword.
        assert {n for n, _ in entropy} <= keyword_lines(text), path


def test_a_plugin_without_literals_is_run_on_every_line(monkeypatch):
    monkeypatch.setattr(screening, "required_literals", lambda pattern, **_: None)
    screen = Screen()
    aws = "AKIA" + made(UPPER_DIGITS, 16)
    assert screen.file(scanned("a.py", f"x = 1\nKEY = '{aws}'\n")) is not None
    assert screen.file(scanned("a.py", "x = 1\n")) is None


@pytest.mark.parametrize(
    ("text", "lines"),
    [
        ("see https://docs.python.org/3/\nmail = 'a@b.org'\n", set()),
        ("x = 1\nURL = 'https://user:hunter2@db.internal/'\n", {1}),
        # The "@" before the "://" is on the line too: still a candidate.
        ("git@host ssh://h\n", {0}),
        ("https://user:pw\n@later\n", set()),
    ],
)
def test_a_literal_counts_only_on_a_line_holding_what_its_patterns_need(screen, text, lines):
    # The basic-auth pattern needs an "@" on the line of its "://".
    assert set(screen.candidates(text)) == lines
    # Joined with others, the text's lines are found alike.
    texts = [f"x = {n}\n" for n in range(PARALLEL_FROM)] + [text, "@\n"]
    assert set(screen._all_candidates(texts)[-2]) == lines


@pytest.mark.parametrize(
    "line",
    [
        'PASSWORD = "{value}"',
        'PaSsWoRd = "{value}"',
        'Api_Key = "{value}"',
        # The long s and the Kelvin sign, which a case-insensitive pattern
        # takes for "s" and "k".
        'pa\u017f\u017fword = "{value}"',
        'api_\u212aey = "{value}"',
    ],
    ids=["upper", "mixed", "title", "long s", "kelvin sign"],
)
def test_a_keyword_is_found_in_any_spelling_as_detect_secrets_finds_it(screen, line):
    text = around(line.format(value=made(ALNUM, 20)))
    found = {(f.line, f.kind) for f in screen.findings("app.py", text)}
    assert found == reference([("app.py", text)])[0]
    assert found


# ---------------------------------------------------------------------------
# The analyses kept between runs
# ---------------------------------------------------------------------------


def refuse(*args, **kwargs):
    raise AssertionError("a pattern was read again")


def same_screen(one, other):
    return one._gates == other._gates and one._needed == other._needed


def test_kept_analyses_make_the_same_screen_without_reading_a_pattern(
    screen, tmp_path, monkeypatch
):
    first = Screen(str(tmp_path))
    (kept,) = tmp_path.glob("screen-*.json")
    assert kept.stat().st_mode & 0o077 == 0
    monkeypatch.setattr(screening, "required_literals", refuse)
    monkeypatch.setattr(screening, "required_sets", refuse)
    again = Screen(str(tmp_path))
    assert same_screen(again, first) and same_screen(again, screen)
    for _, path, _, content, _ in FIXTURES:
        assert again.findings(path, content) == screen.findings(path, content)


def spoil(path, how):
    data = json.loads(path.read_text())
    key = next(iter(data))
    if how == "others may write":
        path.chmod(0o666)
        return
    if how == "another user's":
        os.chown(path, os.getuid() + 1, -1)
        return
    if how == "not JSON":
        path.write_text("{")
        return
    if how == "an empty literal":
        data[key][0] = [""]
    elif how == "a literal holding NUL":
        data[key][0] = ["to\0ken"]
    elif how == "an entry of two parts":
        data[key] = data[key][:2]
    path.write_text(json.dumps(data))


@pytest.mark.parametrize(
    "how",
    [
        "others may write",
        pytest.param(
            "another user's",
            marks=pytest.mark.skipif(
                not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs to chown"
            ),
        ),
        "not JSON",
        "an empty literal",
        "a literal holding NUL",
        "an entry of two parts",
    ],
)
def test_analyses_that_cannot_be_trusted_are_made_again_and_kept_anew(
    screen, tmp_path, monkeypatch, how
):
    Screen(str(tmp_path))
    (kept,) = tmp_path.glob("screen-*.json")
    spoil(kept, how)
    read = []
    real = screening.required_literals
    monkeypatch.setattr(
        screening, "required_literals", lambda *a, **k: read.append(1) or real(*a, **k)
    )
    assert same_screen(Screen(str(tmp_path)), screen)
    assert read
    assert kept.stat().st_mode & 0o077 == 0 and kept.stat().st_uid == os.getuid()
    monkeypatch.setattr(screening, "required_literals", refuse)
    assert same_screen(Screen(str(tmp_path)), screen)


def test_a_folder_that_cannot_be_written_costs_only_the_analyses(screen, tmp_path):
    taken = tmp_path / "a file"
    taken.write_text("")
    screen_in = Screen(str(taken / "orvantel"))
    assert same_screen(screen_in, screen)
    aws = "AKIA" + made(UPPER_DIGITS, 16)
    assert screen_in.file(scanned("a.py", f"KEY = '{aws}'\n")) is not None


def test_analyses_not_to_be_kept_are_read_but_not_written(screen, tmp_path, monkeypatch):
    assert same_screen(Screen(str(tmp_path), keep=False), screen)
    assert not list(tmp_path.iterdir())
    Screen(str(tmp_path))
    monkeypatch.setattr(screening, "required_literals", refuse)
    assert same_screen(Screen(str(tmp_path), keep=False), screen)
