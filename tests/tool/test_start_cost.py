"""What a command pays for before it does anything: the client package's code
runs only in a run that sends requests, once, on the calling thread; the
index commands' modules only when one of them runs or `--help` lists them;
`requests`, which detect-secrets imports to verify findings, never in a run
that screens, yet whoever uses it later gets the package."""

import json
import os
import secrets
import string
import subprocess
import sys

import pytest

from orvantel import deferred

from support import offline

# Runs the command in-process and, at exit after everything else, prints what
# was imported: whether the client package's code ran, on which thread, and
# whether the index commands were loaded.
PROBE = """
import atexit, json, sys, threading
threads = []

def audit(event, args):
    if event == "import" and args[0] == "anthropic._client":
        threads.append(threading.current_thread() is threading.main_thread())

def report():
    from orvantel import deferred
    package = sys.modules.get("anthropic")
    ran = package is not None and not deferred.is_deferred(package)
    ran = ran or any(name.startswith("anthropic.") for name in sys.modules)
    index = "orvantel.index.commands" in sys.modules
    requests = sys.modules.get("requests")
    requests = requests is not None and not deferred.is_deferred(requests)
    screened = "orvantel.screening" in sys.modules or "detect_secrets" in sys.modules
    seen = {"ran": ran, "on_main": threads, "index": index, "requests": requests}
    print(json.dumps({**seen, "screened": screened}), file=sys.__stderr__)

atexit.register(report)
sys.addaudithook(audit)
sys.argv = ["orvantel", *sys.argv[1:]]
from orvantel.cli import main
main()
"""


def probe(tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if k not in offline.CLEARED_ENV}
    env.update(NO_PROXY="127.0.0.1", XDG_CACHE_HOME=str(tmp_path / "xdg-cache"))
    done = subprocess.run(
        [sys.executable, "-c", PROBE, *args], capture_output=True, text=True, env=env, timeout=60
    )
    return done.returncode, json.loads(done.stderr.splitlines()[-1])


@pytest.fixture
def tree(tmp_path):
    for path, content in {"app.py": "import os\n", "lib/util.py": "VALUE = 1\n"}.items():
        (tmp_path / "tree" / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "tree" / path).write_text(content)
    return tmp_path / "tree"


@pytest.mark.parametrize(
    "args, index",
    [
        (["--help"], True),  # the help lists the index commands
        (["--version"], False),
        (["summarize", "--help"], False),
        (["summarize", "{tree}", "--dry-run"], False),
        (["summarize", "{tree}", "--dry-run", "--offline"], False),
        (["summarize", "{tree}", "--dry-run", "--batch"], False),
        (["summarize", "{tree}", "--dry-run", "--batch", "--offline"], False),
    ],
)
def test_what_sends_nothing_runs_none_of_the_client_package(tmp_path, tree, args, index):
    code, seen = probe(tmp_path, *(a.format(tree=tree) for a in args))
    assert code == 0
    screened = "--dry-run" in args
    expected = {"ran": False, "on_main": [], "index": index, "requests": False}
    assert seen == {**expected, "screened": screened}


def test_a_run_loads_it_once_on_the_calling_thread_and_a_cached_rerun_not_at_all(tmp_path, tree):
    cache = str(tmp_path / "cache.sqlite3")
    code, first = probe(
        tmp_path, "summarize", str(tree), "--offline", "--jobs", "4", "--cache", cache
    )
    assert code == 0
    assert first == {
        "ran": True,
        "on_main": [True],
        "index": False,
        "requests": False,
        "screened": True,
    }
    code, again = probe(tmp_path, "summarize", str(tree), "--offline", "--cache", cache)
    assert code == 0
    assert again == {
        "ran": False,
        "on_main": [],
        "index": False,
        "requests": False,
        "screened": False,
    }


def test_a_deferred_package_becomes_the_package_at_its_first_use(monkeypatch, tmp_path):
    package = tmp_path / "deferred_probe"
    package.mkdir()
    (package / "__init__.py").write_text("VALUE = 1\nfrom . import part\n")
    (package / "part.py").write_text("from deferred_probe import VALUE\nDOUBLE = 2 * VALUE\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "deferred_probe", raising=False)
    monkeypatch.delitem(sys.modules, "deferred_probe.part", raising=False)
    deferred.defer_package("deferred_probe")
    module = sys.modules["deferred_probe"]
    # What the import system reads of a module it finds runs nothing.
    import deferred_probe

    assert deferred_probe is module and deferred.is_deferred(module)
    assert "deferred_probe.part" not in sys.modules
    assert module.part.DOUBLE == 2  # the first read runs the package's code
    assert not deferred.is_deferred(module) and module.VALUE == 1
    assert type(module) is type(json)


def test_a_package_that_fails_to_load_leaves_no_entry(monkeypatch, tmp_path):
    (tmp_path / "deferred_broken.py").write_text("raise RuntimeError('broken')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "deferred_broken", raising=False)
    deferred.defer_package("deferred_broken")
    module = sys.modules["deferred_broken"]
    with pytest.raises(RuntimeError, match="broken"):
        module.anything  # noqa: B018 - the read runs the module's code
    assert "deferred_broken" not in sys.modules


USES_REQUESTS = """
import sys
from orvantel import deferred
from orvantel.scanner import ScannedFile
from orvantel.screening import Screen

key = "AKIA" + "{key}"
found = Screen().file(ScannedFile("a.py", ".py", f"KEY = '{{key}}'\\n", 5.0, 30))
assert found is not None and deferred.is_deferred(sys.modules["requests"])
import requests
from detect_secrets.plugins import base, ibm_cos_hmac

assert base.requests is requests and ibm_cos_hmac.requests is requests
assert issubclass(requests.exceptions.RequestException, OSError)
assert not deferred.is_deferred(requests) and isinstance(requests.Session, type)
print("used")
"""


def test_screening_leaves_requests_unrun_and_a_later_caller_gets_the_package(tmp_path):
    key = "".join(secrets.choice(string.ascii_uppercase + string.digits) for _ in range(16))
    done = subprocess.run(
        [sys.executable, "-c", USES_REQUESTS.format(key=key)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["used"]
