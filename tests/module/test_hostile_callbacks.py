"""summarize_files with progress callbacks that fight back: they grow, shrink
or rewrite the list, delete or rebind `summarize_file` and `time` in the
module namespace, re-enter the module, empty the call's keyword dictionary,
return values or raise, and callbacks whose truth value changes or raises.
The same plan runs against a model of the batch loop in a world of its own
(its own list and namespace) and against the module; the events, the result
or the exception with its traceback entries, and the list afterwards must
agree.  Never a crash, never a partial list; the module works afterwards."""

import builtins
import functools
import gc

from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    ESTIMATE_COST,
    PROPERTY,
    SUMMARIZE_FILE,
    SUMMARIZE_FILES,
    Client,
    Halt,
    Oops,
    assert_module_works,
    module_entries,
    tb_name,
)
from support.files import scanned

SFS = tb_name("summarize_files")
KEY = "k-batch"
NESTED_KEY = "k-nested"


class Pathless:
    def __repr__(self):
        return "Pathless()"


class BadPath:
    @property
    def path(self):
        raise Oops("path refused")

    def __repr__(self):
        return "BadPath()"


def element(tag, n):
    if tag == "pathless":
        return Pathless()
    if tag == "bad-path":
        return BadPath()
    return scanned(path=f"src/m{n}.py")


# --- the two worlds -------------------------------------------------------------


class World:
    """One side of the comparison: its own list, its own namespace (the
    module's, through the namespace fixture, or a plain dict), and the
    functions that re-entering calls reach."""

    def __init__(self, files, events, namespace=None):
        self.files, self.events, self.namespace = files, events, namespace
        self.names = {} if namespace is None else None
        self.recorded = {}  # model only: id(exc) -> (exc, entries the model adds)
        self.keywords = {}
        self.progress = None
        self.bind("summarize_file", self.recorder("summary"))
        self.bind("time", self.clock())

    @property
    def real(self):
        return self.namespace is not None

    def bind(self, name, value):
        if self.real:
            self.namespace.set(**{name: value})
        else:
            self.names[name] = value

    def unbind(self, name):
        if self.real:
            self.namespace.delete(name)
        else:
            self.names.pop(name, None)

    def lookup(self, name):
        if name in self.names:
            return self.names[name]
        if hasattr(builtins, name):
            return getattr(builtins, name)
        raise NameError(f"name '{name}' is not defined")

    def recorder(self, tag):
        def summarize_file(*args, **kwargs):
            # Only a comparison of the key: keeping it would hide its loss.
            self.events.append(
                (
                    "summarize",
                    tag,
                    args[0],
                    [type(a) is str and a in (KEY, NESTED_KEY) for a in args[1:]],
                    kwargs,
                )
            )
            return (tag, args[0])

        return summarize_file

    def clock(self, fails=False):
        def sleep(*args, **kwargs):
            self.events.append(("sleep", args, kwargs))
            if fails:
                raise Halt("sleep interrupted")

        return type("Clock", (), {"sleep": staticmethod(sleep)})()

    def summarize_files(self, files, key):
        return SUMMARIZE_FILES(files, key) if self.real else model_batch(self, files, key)

    def estimate_cost(self, files):
        return (
            ESTIMATE_COST(files)
            if self.real
            else {"estimatedTokens": 250 * len(files), "estimatedCostUSD": len(files) * 0.0004}
        )

    def entries(self, exc):
        added = self.recorded.get(id(exc), (None, []))[1]
        return added + module_entries(exc)

    def outcome(self, call):
        try:
            return ("returned", call())
        except BaseException as exc:  # noqa: B036 - Halt is one of the outcomes
            return ("raised", type(exc), str(exc), self.entries(exc))


def model_batch(world, files, key, on_progress=None):
    """The batch loop, step by step; an exception leaves with the line of its
    step, as the module's entry gives it."""
    summaries = []
    i = 0
    line = 82
    try:
        while i < len(files):
            line = 82
            file = files[i]
            line = 83
            if on_progress:
                line = 84
                on_progress(i + 1, len(files), file.path)
            line = 86
            summary = world.lookup("summarize_file")(file, key)
            line = 87
            summaries.append(summary)
            line = 90
            if i < len(files) - 1:
                line = 91
                world.lookup("time").sleep(0.2)
            i += 1
    except BaseException as exc:
        added = world.recorded.get(id(exc), (None, []))[1]
        world.recorded[id(exc)] = (exc, [(SFS, line)] + added)
        raise
    return summaries


# --- the callbacks --------------------------------------------------------------


def perform(world, action, extras):  # noqa: C901 - one flat branch for each kind of action
    kind, *arg = action
    files = world.files
    if kind == "append":
        files.append(extras[arg[0]])
    elif kind == "insert":
        files.insert(0, extras[arg[0]])
    elif kind == "pop" and files:
        files.pop(arg[0] % len(files))
    elif kind == "clear":
        files.clear()
    elif kind == "replace" and files:
        files[arg[0] % len(files)] = extras[arg[1]]
    elif kind == "unbind":
        world.unbind(arg[0])
    elif kind == "rebind":
        name, which = arg
        world.bind(
            name,
            {
                "recorder": lambda: world.recorder("rebound"),
                "module": lambda: SUMMARIZE_FILE,
                "not-callable": lambda: 42,
                "clock": world.clock,
                "failing-clock": lambda: world.clock(fails=True),
                "no-sleep": object,
            }[which](),
        )
    elif kind == "estimate":
        world.events.append(("estimate", world.outcome(lambda: world.estimate_cost(world.files))))
    elif kind == "nested":
        world.events.append(
            ("nested", world.outcome(lambda: world.summarize_files(world.files[:2], NESTED_KEY)))
        )
    elif kind == "single" and files:
        world.events.append(("single", world.outcome(lambda: SUMMARIZE_FILE(files[0], NESTED_KEY))))
    elif kind == "clear-keywords":
        # Empties the dictionary the call was made with and every copy the
        # host made of it on the way (found by the callback they hold); the
        # key has no other owner.  Texts of the key's size then take any
        # memory it might have left.
        world.keywords.clear()
        for holder in gc.get_referrers(world.progress):
            if type(holder) is dict and "api_key" in holder:
                holder.clear()
        world.litter = ["".join(["x-", "batch"]) for _ in range(64)]
    elif kind == "raise":
        raise Oops("callback refused") if arg[0] == "oops" else Halt("callback halted")


class Progress:
    """The callback: logs each report, then runs the plan's actions for it.
    Its truth value follows `truths` (then stays true)."""

    def __init__(self, world, plan, truths, extras):
        self.world, self.plan, self.truths, self.extras = world, plan, list(truths), extras
        self.reports = 0

    def __bool__(self):
        truth = self.truths.pop(0) if self.truths else "yes"
        self.world.events.append(("truth", truth))
        if truth == "raise":
            raise Oops("truth refused")
        return truth == "yes"

    def __call__(self, *args, **kwargs):
        self.world.events.append(("report", args, kwargs))
        actions = self.plan[self.reports] if self.reports < len(self.plan) else []
        self.reports += 1
        for action in actions:
            perform(self.world, action, self.extras)
        return "ignored"


# Actions that end the batch come up less often than the others, so that
# most batches run on after what their callback did.
GROW = st.tuples(st.sampled_from(["append", "insert"]), st.integers(0, 2))
REENTER = st.tuples(st.sampled_from(["estimate", "nested", "single"]))
ACTIONS = st.one_of(
    GROW,
    GROW,
    REENTER,
    REENTER,
    st.just(("clear-keywords",)),
    st.tuples(st.just("pop"), st.integers(0, 3)),
    st.tuples(st.just("replace"), st.integers(0, 3), st.integers(0, 2)),
    st.tuples(st.just("clear")),
    st.tuples(
        st.just("rebind"),
        st.just("summarize_file"),
        st.sampled_from(["recorder", "module", "recorder"]),
    ),
    st.tuples(
        st.just("rebind"),
        st.just("time"),
        st.sampled_from(["clock", "clock", "failing-clock", "no-sleep"]),
    ),
    st.tuples(
        st.sampled_from(["unbind", "unbind", "rebind"]),
        st.sampled_from(["summarize_file", "time"]),
        st.just("not-callable"),
    ),
    st.tuples(st.just("raise"), st.sampled_from(["oops", "halt"])),
)


@st.composite
def plans(draw):
    tags = st.sampled_from(["record"] * 6 + ["pathless", "bad-path"])
    return {
        "files": draw(st.lists(tags, min_size=1, max_size=4)),
        "extras": draw(st.lists(tags, min_size=3, max_size=3)),
        "progress": draw(st.sampled_from(["callback", "callback", "truths", "none"])),
        "truths": draw(st.lists(st.sampled_from(["yes", "yes", "no", "raise"]), max_size=4)),
        "actions": draw(
            st.lists(st.lists(ACTIONS, min_size=1, max_size=3), min_size=1, max_size=4)
        ),
        "route": draw(st.sampled_from(["direct", "slot", "partial"])),
    }


def batch_call(world, plan, progress):
    """The call of summarize_files along the plan's route.  The keyword
    dictionary is the only owner of the key, so emptying it drops the key."""
    files = world.files
    if not world.real:
        return lambda: model_batch(world, files, "".join(["k-", "batch"]), progress)
    world.keywords = {"api_key": "".join(["k-", "batch"]), "on_progress": progress}
    f = SUMMARIZE_FILES
    if plan["route"] == "slot":
        world.keywords["files"] = files
        return lambda: type(f).__call__(f, **world.keywords)
    if plan["route"] == "partial":
        return lambda: functools.partial(f, files)(**world.keywords)
    return lambda: f(files, **world.keywords)


@PROPERTY
@given(plans())
def test_callbacks_that_fight_back_meet_the_model(namespace, plan):
    elements = [element(tag, n) for n, tag in enumerate(plan["files"])]
    extras = [element(tag, 10 + n) for n, tag in enumerate(plan["extras"])]
    outcomes, logs, lists = [], [], []
    namespace.set(anthropic=Client())
    try:
        for real in (False, True):
            events = []
            world = World(list(elements), events, namespace if real else None)
            progress = {
                "callback": Progress(world, plan["actions"], [], extras),
                "truths": Progress(world, plan["actions"], plan["truths"], extras),
                "none": None,
            }[plan["progress"]]
            world.progress = progress
            call = batch_call(world, plan, progress)
            outcomes.append(world.outcome(call))
            logs.append(events)
            lists.append(world.files)
            del world, call, progress
    finally:
        namespace.restore()
    expected, got = outcomes
    assert got == expected
    assert logs[1] == logs[0]
    assert lists[1] == lists[0]
    assert_module_works()
