"""Loading the module: what the host sees at import, each case in a fresh
interpreter so that the one-module-per-process state starts empty."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import orvantel.summarizer as summarizer

# Most cases are about loading, not the client package: a stand-in under its
# name in the module table spares each interpreter importing the real one.
STUB_ANTHROPIC = "import sys, types; sys.modules['anthropic'] = types.ModuleType('anthropic')\n"

HOST_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def run(code, *args, stub=True, cwd=None):
    """Runs `code` in a new interpreter; returns the completed process."""
    source = (STUB_ANTHROPIC if stub else "") + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, *args, "-c", source],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )


def check(code, *args, **kwargs):
    done = run(code, *args, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


def build_env():
    """The environment for a compiler or build tool that a test starts.  A
    sanitizer run preloads its runtime into every process; a compiler is not
    built for it, and the leak report at its exit alone fails the build."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


# ---------------------------------------------------------------------------
# The file and its namespace
# ---------------------------------------------------------------------------


def test_built_file_name_and_single_export():
    path = summarizer.__file__
    assert os.path.basename(path) == "summarizer" + sysconfig.get_config_var("EXT_SUFFIX")
    assert os.path.basename(os.path.dirname(path)) == "orvantel"
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True
    ).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TtDdBbRrVvWwi"]
    assert exported == ["PyInit_summarizer"]


def test_namespace_after_import():
    import builtins
    import json
    import re
    import time
    import typing
    from typing import Callable, List, Optional

    from orvantel.scanner import ScannedFile
    from orvantel.storage import FileSummary

    ns = summarizer.__dict__
    own = [name for name in ns if name not in HOST_ENTRIES]
    assert own == [
        "__builtins__",
        "json",
        "re",
        "time",
        "Callable",
        "List",
        "Optional",
        "anthropic",
        "ScannedFile",
        "FileSummary",
        "summarize_file",
        "ProgressCallback",
        "summarize_files",
        "estimate_cost",
        "__test__",
    ]
    assert ns["__builtins__"] is builtins
    assert (ns["json"], ns["re"], ns["time"]) == (json, re, time)
    assert (ns["Callable"], ns["List"], ns["Optional"]) == (Callable, List, Optional)
    assert ns["ScannedFile"] is ScannedFile and ns["FileSummary"] is FileSummary
    assert summarizer.ProgressCallback == typing.Callable[[int, int, str], None]
    assert summarizer.__test__ == {} and type(summarizer.__test__) is dict
    assert summarizer.__doc__ is None
    assert summarizer.__name__ == "orvantel.summarizer"
    assert summarizer.__package__ == "orvantel"


def test_real_client_package_is_imported():
    out = check(
        """
        import sys, anthropic, orvantel.summarizer as s
        print(s.anthropic is anthropic is sys.modules['anthropic'])
        """,
        stub=False,
    )
    assert out.split() == ["True"]


# ---------------------------------------------------------------------------
# One module object per process
# ---------------------------------------------------------------------------


def test_reimport_after_removal_gives_the_same_module_unchanged():
    out = check(
        """
        import sys, orvantel.summarizer as first
        first.marker = 'kept'
        first.__dict__['json'] = 'rebound'
        del sys.modules['orvantel.summarizer']
        import importlib
        second = importlib.import_module('orvantel.summarizer')
        print(second is first, second.marker, second.json)
        importlib.reload(second)
        print(second.json)
        """
    )
    assert out.split() == ["True", "kept", "rebound", "rebound"]


LOADING_AGAIN = {
    "import after removal": """
        del sys.modules['orvantel.summarizer']
        importlib.import_module('orvantel.summarizer')
        """,
    **{
        f"{n} creations, then the execution": f"""
        for _ in range({n}):
            module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        """
        for n in (1, 2, 3)
    },
}


@pytest.mark.parametrize("one_round", LOADING_AGAIN.values(), ids=LOADING_AGAIN)
def test_loading_again_holds_no_memory(one_round):
    # The creation slot hands back the one module, whose state block the host
    # then drops, and the execution that follows makes a new one; a block
    # lost per round shows as growth, however many creations come first.
    body = textwrap.indent(textwrap.dedent(one_round).strip(), " " * 8)
    out = check(
        "import gc, importlib, importlib.util, sys, orvantel.summarizer\n"
        "spec = importlib.util.find_spec('orvantel.summarizer')\n"
        "def rounds(times):\n"
        "    for _ in range(times):\n"
        f"{body}\n"
        "rounds(50)\n"
        "gc.collect()\n"
        "before = sys.getallocatedblocks()\n"
        "rounds(500)\n"
        "gc.collect()\n"
        "print(sys.getallocatedblocks() - before)\n"
    )
    assert int(out) < 100


@pytest.fixture
def alias_package(tmp_path):
    """A package `aliaspkg` holding a copy of the module file; returns the
    folder that holds the package."""
    alias = tmp_path / "aliaspkg"
    alias.mkdir()
    (alias / "__init__.py").write_text("")
    shutil.copy(summarizer.__file__, alias / os.path.basename(summarizer.__file__))
    return tmp_path


def test_first_load_under_another_name_also_registers_own_name(alias_package):
    out = check(
        """
        import sys
        import aliaspkg.summarizer as m
        print(sys.modules['orvantel.summarizer'] is m, sys.modules['aliaspkg.summarizer'] is m)
        import importlib
        print(importlib.import_module('orvantel.summarizer') is m, m.__name__)
        """,
        cwd=alias_package,
    )
    assert out.split() == ["True", "True", "True", "aliaspkg.summarizer"]


def test_failed_load_under_another_name_leaves_no_half_made_module(alias_package):
    out = check(
        """
        import sys
        sys.modules['json'] = None
        try:
            import aliaspkg.summarizer
        except ImportError as e:
            print(type(e).__name__)
        print('orvantel.summarizer' in sys.modules, 'aliaspkg.summarizer' in sys.modules)
        del sys.modules['json']
        import orvantel.summarizer as m
        print(callable(m.summarize_file), m.__name__)
        """,
        cwd=alias_package,
    )
    assert out.split() == ["ModuleNotFoundError", "False", "False", "True", "orvantel.summarizer"]


def test_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    out = check(
        """
        import _testcapi, orvantel.summarizer as s
        code = '''if 1:
            import sys, types
            sys.modules['anthropic'] = types.ModuleType('anthropic')
            try:
                import orvantel.summarizer
            except ImportError as e:
                print('refused:', e)
            else:
                print('loaded')
        '''
        sys.stdout.flush()
        _testcapi.run_in_subinterp(code)
        print(s.estimate_cost([1])['estimatedTokens'])
        """
    )
    assert out.splitlines() == [
        "refused: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "250",
    ]


def test_interpreter_that_checks_its_extensions_refuses_the_module_first():
    # The definition declares that the module cannot serve more than one
    # interpreter.  An interpreter that checks its extensions (isolated, here
    # sharing the main GIL) refuses the import before the module's creation
    # records it, so the main interpreter can still load the module after.
    pytest.importorskip("_interpreters")  # 3.13 and later
    out = check(
        """
        import _interpreters
        code = '''if 1:
            import sys, types
            sys.modules['anthropic'] = types.ModuleType('anthropic')
            try:
                import orvantel.summarizer
            except ImportError as e:
                print('refused:', e)
            else:
                print('loaded')
            sys.stdout.flush()
        '''
        interp = _interpreters.create(_interpreters.new_config('isolated', gil='shared'))
        sys.stdout.flush()
        _interpreters.run_string(interp, code)
        _interpreters.destroy(interp)
        import orvantel.summarizer as s
        print(s.estimate_cost([1])['estimatedTokens'])
        """
    )
    assert out.splitlines() == [
        "refused: module orvantel.summarizer does not support loading in subinterpreters",
        "250",
    ]


EMBEDDING_PROGRAM = r"""
#include <Python.h>

/* Runs each argument as a script, each in a host lifetime of its own. */
int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[i]) != 0;
        if (Py_FinalizeEx() != 0 || failed) return i;
    }
    return 0;
}
"""


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """A program that embeds this host, built against its headers and library."""
    if os.name != "posix" or not sysconfig.get_config_var("LDVERSION"):
        pytest.skip("the embedding program is built the POSIX way")
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler")
    build = tmp_path_factory.mktemp("embed")
    source = build / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = build / "embed"
    libdir = sysconfig.get_config_var("LIBDIR")
    command = [
        cc,
        str(source),
        "-o",
        str(program),
        "-I" + sysconfig.get_paths()["include"],
        "-L" + libdir,
        "-Wl,-rpath," + libdir,
        "-lpython" + sysconfig.get_config_var("LDVERSION"),
        *(sysconfig.get_config_var("LIBS") or "").split(),
        *(sysconfig.get_config_var("SYSLIBS") or "").split(),
    ]
    subprocess.run(command, check=True, capture_output=True, env=build_env())
    return program


# The real records module imports the cache's sqlite3 and hashlib, and on
# CPython 3.12 both of those extensions crash by themselves in a second host
# lifetime; a plain FileSummary stands in so that only this module is tested.
STUB_STORAGE = textwrap.dedent(
    """
    import dataclasses
    storage = types.ModuleType('orvantel.storage')
    storage.FileSummary = dataclasses.make_dataclass('FileSummary', [
        'path', 'summary', 'exports', 'dependencies', 'tags', 'lastModified', 'size', 'extension'])
    sys.modules['orvantel.storage'] = storage
    """
)


def test_new_host_lifetime_loads_the_module_afresh(embedding_program):
    # A failed import, then two lifetimes that each use the module: none may
    # be handed what an earlier, finalized host made.
    failing = (
        STUB_ANTHROPIC
        + STUB_STORAGE
        + textwrap.dedent(
            """
        sys.modules['json'] = None
        try:
            import orvantel.summarizer
        except ImportError as e:
            print(type(e).__name__, flush=True)
        """
        )
    )
    working = (
        STUB_ANTHROPIC
        + STUB_STORAGE
        + textwrap.dedent(
            """
        import orvantel.summarizer as s
        print(s.estimate_cost([1, 2])['estimatedTokens'], s.summarize_files([], 'k'),
              s.summarize_file.__qualname__, flush=True)
        """
        )
    )
    env = dict(
        os.environ,
        PYTHONHOME=sys.base_prefix,
        PYTHONPATH=os.pathsep.join(path for path in sys.path if path),
    )
    done = subprocess.run(
        [str(embedding_program), failing, working, working],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ModuleNotFoundError"] + ["500 [] summarize_file"] * 2


# ---------------------------------------------------------------------------
# Attributes copied from the import spec
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "attrs, expected",
    [
        (
            "loader='L', parent='P', submodule_search_locations=['here']",
            {"__loader__": "L", "__file__": "ORIGIN", "__package__": "P", "__path__": ["here"]},
        ),
        (
            "loader='L', parent='P', submodule_search_locations=None",
            {"__loader__": "L", "__file__": "ORIGIN", "__package__": "P"},
        ),
        # Without a loader the host's own None stays.
        ("parent='P', hide_origin=True", {"__package__": "P", "__loader__": None}),
    ],
)
def test_create_copies_spec_attributes(attrs, expected):
    # The host's loader reads `origin` itself before the module's creation
    # does, and the creation reads `loader` just before `origin`: from then on
    # `hide_origin` makes `origin` raise AttributeError.
    out = check(
        f"""
        import _imp, json
        path = {summarizer.__file__!r}

        class Spec:
            name = 'orvantel.summarizer'
            def __init__(self, hide_origin=False, **attrs):
                self.creating = False
                self.hide_origin = hide_origin
                self.attrs = attrs
            def __getattr__(self, name):
                if name in self.attrs:
                    return self.attrs[name]
                raise AttributeError(name)
            @property
            def loader(self):
                self.creating = True
                return self.__getattr__('loader')
            @property
            def origin(self):
                if self.hide_origin and self.creating:
                    raise AttributeError('origin')
                return path

        m = _imp.create_dynamic(Spec({attrs}))
        d = {{k: ('ORIGIN' if v == path else v) for k, v in vars(m).items()
              if k in ('__loader__', '__file__', '__package__', '__path__')}}
        print(json.dumps(d))
        """
    )
    import json

    assert json.loads(out) == expected


# ---------------------------------------------------------------------------
# Runtime version check
# ---------------------------------------------------------------------------


def test_matching_host_imports_without_warning():
    out = check("import orvantel.summarizer; print('ok')", "-W", "error")
    assert out.split() == ["ok"]


@pytest.fixture(scope="module")
def mismatched_module(tmp_path_factory):
    """A copy of the module built to claim version 3.9, in a package of its own."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    bindir = os.path.dirname(sys.executable)
    cmake = shutil.which("cmake", path=bindir) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=bindir) or shutil.which("ninja")
    if cmake is None:
        pytest.fail("cmake is needed to build the mismatched module")
    build = tmp_path_factory.mktemp("build-mismatch")
    configure = [
        cmake,
        "-S",
        root,
        "-B",
        str(build),
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DSUMMARIZER_COMPILE_VERSION=3.9",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, check=True, capture_output=True, env=build_env())
    subprocess.run([cmake, "--build", str(build)], check=True, capture_output=True, env=build_env())
    site = tmp_path_factory.mktemp("site-mismatch")
    package = site / "orvantel"
    shutil.copytree(
        os.path.dirname(summarizer.__file__),
        package,
        ignore=shutil.ignore_patterns("summarizer*", "__pycache__"),
    )
    name = os.path.basename(summarizer.__file__)
    shutil.copy(build / name, package / name)
    return site


def test_mismatched_host_gets_runtime_warning(mismatched_module):
    major, minor = sys.version_info[:2]
    out = check(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            import orvantel.summarizer as s
        print(s.__file__.startswith(sys.path[0]))
        for w in caught:
            print(w.category.__name__, '|', w.message)
        """,
        cwd=mismatched_module,
    )
    lines = out.splitlines()
    assert lines[0] == "True"
    assert lines[1:] == [
        f"RuntimeWarning | compile time Python version 3.9 of module 'orvantel.summarizer' "
        f"does not match runtime version {major}.{minor}"
    ]


def test_mismatch_as_error_fails_the_import(mismatched_module):
    major, minor = sys.version_info[:2]
    out = check(
        """
        import sys
        try:
            import orvantel.summarizer
        except RuntimeWarning as e:
            names = [tb.tb_frame.f_code.co_name for tb in [e.__traceback__] if tb]
            t = e.__traceback__
            entries = []
            while t is not None:
                entries.append(t.tb_frame.f_code.co_name)
                t = t.tb_next
            print(e)
            print('init orvantel.summarizer' in entries, 'orvantel.summarizer' in sys.modules)
        """,
        "-W",
        "error::RuntimeWarning",
        cwd=mismatched_module,
    )
    assert out.splitlines() == [
        f"compile time Python version 3.9 of module 'orvantel.summarizer' does not match "
        f"runtime version {major}.{minor}",
        "False False",
    ]


# ---------------------------------------------------------------------------
# Import rules and failures during the module body
# ---------------------------------------------------------------------------

REPORT_FAILURE = """
try:
    import orvantel.summarizer
except BaseException as e:
    entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(e.__traceback__)
               if f.name == 'init orvantel.summarizer']
    print(type(e).__name__, '|', e, '|', entries)
else:
    print('imported')
"""


@pytest.mark.parametrize(
    "setup, error, message, line",
    [
        (
            "sys.modules['json'] = None",
            "ModuleNotFoundError",
            "import of json halted; None in sys.modules",
            3,
        ),
        (
            "sys.modules['re'] = None",
            "ModuleNotFoundError",
            "import of re halted; None in sys.modules",
            4,
        ),
        (
            "sys.modules['time'] = None",
            "ModuleNotFoundError",
            "import of time halted; None in sys.modules",
            5,
        ),
        (
            "sys.modules['typing'] = types.SimpleNamespace(Callable=1, List=2)",
            "ImportError",
            "cannot import name Optional",
            6,
        ),
        (
            "sys.modules['anthropic'] = None",
            "ModuleNotFoundError",
            "import of anthropic halted; None in sys.modules",
            8,
        ),
        (
            "import orvantel.scanner as sc; del sc.ScannedFile",
            "ImportError",
            "cannot import name ScannedFile",
            10,
        ),
        (
            "import orvantel.storage as st; del st.FileSummary",
            "ImportError",
            "cannot import name FileSummary",
            11,
        ),
        (
            "sys.modules['typing'] = types.SimpleNamespace(Callable=object(), List=2, Optional=3)",
            "TypeError",
            "'object' object is not subscriptable",
            72,
        ),
    ],
)
def test_body_failures_carry_init_entry(setup, error, message, line):
    # What the records and the report need is imported before the setup.
    prelude = "import sys, types, traceback, json, orvantel.scanner, orvantel.storage\n"
    out = check(prelude + setup + "\n" + REPORT_FAILURE)
    assert out.strip() == (
        f"{error} | {message} | "
        f"[('init orvantel.summarizer', 'python/orvantel/summarizer.py', {line})]"
    )


@pytest.mark.parametrize(
    "refused, error",
    [
        ("ScannedFile", "KeyboardInterrupt"),
        ("ScannedFile", "MemoryError"),
        ("ScannedFile", "RuntimeError"),
        # Without ScannedFile, the module's own name leads to a submodule.
        ("__name__", "RuntimeError"),
    ],
)
def test_errors_reading_an_imported_name_pass_through(refused, error):
    # Only a missing name becomes "cannot import name"; each is read once.
    done = run(
        textwrap.dedent(
            f"""
            import sys, types, traceback, json, orvantel.storage
            reads = []
            scanner = types.ModuleType('orvantel.scanner')
            def __getattr__(name):
                if name != {refused!r}:
                    raise AttributeError(name)
                reads.append(name)
                raise {error}('refused')
            scanner.__getattr__ = __getattr__
            del scanner.__name__
            sys.modules['orvantel.scanner'] = scanner
            """
        )
        + REPORT_FAILURE
        + "print(reads)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{error} | refused | [('init orvantel.summarizer', 'python/orvantel/summarizer.py', 10)]",
        f"[{refused!r}]",
    ]
    assert "Exception ignored" not in done.stderr


def test_missing_client_package_fails_at_its_import():
    out = check(
        textwrap.dedent(
            """
            import sys, traceback
            class Block:
                def find_spec(self, name, path=None, target=None):
                    if name == 'anthropic':
                        raise ModuleNotFoundError("No module named 'anthropic'", name=name)
            sys.modules.pop('anthropic', None)
            sys.meta_path.insert(0, Block())
            """
        )
        + REPORT_FAILURE
    )
    assert out.strip() == (
        "ModuleNotFoundError | No module named 'anthropic' | "
        "[('init orvantel.summarizer', 'python/orvantel/summarizer.py', 8)]"
    )


def test_module_table_entries_are_used_as_they_are():
    out = check(
        """
        import sys, types, orvantel.scanner, orvantel.storage
        class Alias:
            def __getitem__(self, key):
                return ('alias', key)
        fake_typing = types.SimpleNamespace(Callable=Alias(), List='L', Optional='O')
        sys.modules['typing'] = fake_typing
        fake_json = types.ModuleType('json')
        sys.modules['json'] = fake_json
        sys.modules['orvantel.scanner.ScannedFile'] = 'from the table'
        del orvantel.scanner.ScannedFile
        import orvantel.summarizer as s
        print(s.json is fake_json, s.List, s.Optional, s.ScannedFile)
        print(s.ProgressCallback)
        """
    )
    assert out.splitlines() == [
        "True L O from the table",
        "('alias', ([<class 'int'>, <class 'int'>, <class 'str'>], None))",
    ]


def test_failed_execution_can_be_retried():
    out = check(
        """
        import sys
        import orvantel.scanner as sc
        saved = sc.ScannedFile
        del sc.ScannedFile
        try:
            import orvantel.summarizer
        except ImportError as e:
            print(e)
        print('orvantel.summarizer' in sys.modules)
        sc.ScannedFile = saved
        import orvantel.summarizer as s
        print(s.ScannedFile is saved, s.estimate_cost([])['estimatedTokens'])
        """
    )
    assert out.splitlines() == ["cannot import name ScannedFile", "False", "True 0"]


def test_functions_of_a_failed_execution_outlive_a_retry_without_memory():
    # A function defined before a failure may have been handed out; a retry
    # that fails for lack of memory, at any allocation, leaves it the
    # builtins to fall back on.  The retry runs the slots straight: CPython
    # 3.13.0's own import code does not survive such failures.
    pytest.importorskip("_testcapi")
    out = check(
        """
        import _imp, importlib.util, sys, types, _testcapi
        import json, re, time, orvantel.scanner, orvantel.storage
        kept = []
        class Callable:
            def __getitem__(self, key):
                kept.append(sys.modules['orvantel.summarizer'].summarize_file)
                raise RuntimeError('refused')
        sys.modules['typing'] = types.SimpleNamespace(Callable=Callable(), List=1, Optional=2)
        try:
            import orvantel.summarizer
        except RuntimeError:
            pass
        summarize_file = kept[0]
        del summarize_file.__globals__['anthropic']
        spec = importlib.util.find_spec('orvantel.summarizer')
        for start in range(400):
            module = importlib.util.module_from_spec(spec)
            sys.modules['orvantel.summarizer'] = module
            _testcapi.set_nomemory(start, start + 1)
            try:
                _imp.exec_dynamic(module)
            except (MemoryError, RuntimeError):
                pass
            finally:
                _testcapi.remove_mem_hooks()
            try:
                summarize_file(None, 'k')
            except NameError as e:
                assert str(e) == "name 'anthropic' is not defined", e
        print('survived')
        """
    )
    assert out.split() == ["survived"]
