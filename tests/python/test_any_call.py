"""Every public call of the extension module qelt._qelt, found by enumerating the module (so a
call added later is covered without a line here), called with arbitrary arguments: types,
shapes, dtypes, strides, broadcasts, huge sizes, NaN, None. Each call returns, or raises one of
the exceptions docs/python.md lists; none ends the process, raises an internal error
(RuntimeError, SystemError) or changes the object it refused. Every class pickles by every
protocol or refuses with TypeError, and an object made by __new__ alone is refused on use.
The sizes that would allocate gigabytes run in a child process under an address-space limit.
Besides arbitrary arguments, each call gets arguments drawn from its documented signature (the
stub's annotations): ints in and out of range where a count or an index goes, lists of the
element type where a sequence goes, strs UTF-8 cannot encode, unconstructed objects where an
object goes; and every writable property is assigned the same way.
"""

import ast
import copy
import inspect
import math
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qelt
from qelt import _qelt

DOCUMENTED = (TypeError, ValueError, OverflowError, MemoryError, IndexError, KeyError)
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
EXAMPLES = settings(max_examples=8, derandomize=True, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


def _grid():
    grid = qelt.Grid(4)
    grid.add([1, 3], [0.5, -1.0], [[0.1] * 4, [0.5, 0.2, 0.7, 0.3]])
    grid.try_place(2, float("nan"), 0.9, 0.9, 0.9, 0.9)  # a NaN elite, which add refuses
    return grid


def _gate():
    return qelt.Gate(qelt.GateConfig(0.5, 0.4), _grid())


def _table():
    table = qelt.PayoffTable(3)
    table.record(0, 1, 4, 2, 1)
    return table


# One valid object of every class, made afresh for each call. A class the module gains
# needs its line here: test_every_class_has_a_sample says which.
SAMPLES = {
    "WinRate": lambda: qelt.win_rate(8, 10),
    "MatchOutcome": lambda: qelt.MatchOutcome(opponent_bot_id="b", winner=1, scores=[2, -1]),
    "Result": lambda: qelt.Result(3, 2, 1, 0, [0.5, 0.7], outcomes=[qelt.MatchOutcome()]),
    "Nash": lambda: qelt.compute_nash([0.2, 0.7, 0.2]),
    "Cell": lambda: qelt.Cell(3, 0.5),
    "Placement": lambda: qelt.Placement(1, 2, 3, 4),
    "ArchiveStats": lambda: _grid().stats(),
    "Grid": _grid,
    "GateConfig": lambda: qelt.GateConfig(0.5, 0.4),
    "GateResult": lambda: _gate().evaluate(qelt.Result(8, 2, 0, 0, [0.6]), 7, 0.8, [0.5]),
    "GateBatch": lambda: _gate().evaluate_many([8], [2], [0], [[0.6]], [7], [0.8], [[0.5]]),
    "Gate": _gate,
    "Bot": lambda: qelt.Bot("b1", "rock", rating_mu=3.0),
    "Generator": lambda: qelt.Generator(5),
    "ZeroSum": lambda: qelt.solve_zero_sum([[0.0, 1.0], [1.0, 0.0]]),
    "PayoffTable": _table,
    "Ratings": lambda: _table().ratings(),
    "MetaNash": lambda: _table().meta_nash(),
    "GateReasons": lambda: SAMPLES["GateBatch"]().reasons,
}


def bound_classes():
    """The module's pybind11 classes (the named result tuples are Python's own)."""
    return sorted(name for name, value in vars(_qelt).items()
                  if isinstance(value, type) and not name.startswith("_")
                  and not issubclass(value, tuple))


def named_tuples():
    return sorted(name for name, value in vars(_qelt).items()
                  if isinstance(value, type) and issubclass(value, tuple))


# Dunder methods called like the public ones: those a caller reaches through an operator
# or a library (len, iteration, indexing, ==, repr, copy, pickle).
DUNDERS = ("__len__", "__getitem__", "__iter__", "__eq__", "__repr__", "__copy__",
           "__deepcopy__", "__reduce__", "__getstate__", "__setstate__")


def public_calls():
    """(id, how to get the callable) for every public function, class and method."""
    calls = []
    for name, value in sorted(vars(_qelt).items()):
        if name.startswith("_"):
            continue
        if isinstance(value, types.BuiltinFunctionType):
            calls.append((name, lambda value=value: (value, None)))
        elif isinstance(value, type):
            calls.append((name + "()", lambda value=value: (value, None)))
    for cls_name in bound_classes():
        cls = getattr(_qelt, cls_name)
        for member in sorted(vars(cls)):
            attr = vars(cls)[member]
            if (member.startswith("_") and member not in DUNDERS) or isinstance(attr, property):
                continue
            if attr is None or not callable(getattr(cls, member)):
                continue

            def get(cls_name=cls_name, member=member):
                obj = SAMPLES[cls_name]()
                return getattr(obj, member), obj
            calls.append((f"{cls_name}.{member}", get))
    return calls


def state_of(obj):
    """A copy to compare with after a refused call, or None for an object without a state."""
    if obj is None or "__getstate__" not in vars(type(obj)):
        return None
    return copy.deepcopy(obj)


NAN = float("nan")
INTS = st.sampled_from([0, 1, 2, 3, 4, 7, -1, -3, 2**31, 2**63 - 1, -2**63, 2**63, 2**64,
                        -2**64, 10**13, 10**30])
FLOATS = st.sampled_from([0.0, -0.0, 0.5, 1.0, -1.5, 1e308, -5e-324, NAN, math.inf, -math.inf])
NUMPY_SCALARS = st.sampled_from([np.int8(3), np.uint64(2**64 - 1), np.float32(NAN),
                                 np.float64(0.25), np.bool_(True), np.complex128(1j)])
SCALARS = st.one_of(st.none(), st.booleans(), INTS, FLOATS, st.floats(), NUMPY_SCALARS,
                    st.text(max_size=3), st.binary(max_size=60))
DTYPES = ["i1", "<i8", ">i8", "u2", "u8", "f2", "<f8", ">f8", "?", "c16", "O", "U2", "M8[s]"]
# Views with more elements than any machine holds: a call must refuse them by size, never
# copy them.
HUGE_SHAPES = [(10**5, 10**5), (10**10,), (10**10, 4), (2**28, 2**28, 4), (10**6, 10**6, 3)]


@st.composite
def arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    layout = draw(st.sampled_from(["c", "f", "step", "T", "readonly", "0d", "huge"]))
    if layout == "huge":
        return np.broadcast_to(np.zeros((), dtype), draw(st.sampled_from(HUGE_SHAPES)))
    shape = tuple(draw(st.lists(st.integers(0, 5), min_size=1, max_size=3)))
    if layout == "0d":
        shape = ()
    values = draw(st.lists(st.one_of(FLOATS, st.integers(-10, 10)), min_size=1, max_size=8))
    base = np.resize(np.array(values, dtype=object), shape)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            a = base.astype(dtype)
        except (TypeError, ValueError, OverflowError):
            a = np.zeros(shape, dtype)
    if layout == "f":
        a = np.asfortranarray(a)
    elif layout == "step" and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "T":
        a = a.T
    elif layout == "readonly":
        a.setflags(write=False)
    return a


def _uninitialised():
    cls = getattr(_qelt, bound_classes()[0])
    return cls.__new__(cls)


OBJECTS = st.one_of(
    st.sampled_from(sorted(SAMPLES)).map(lambda name: SAMPLES[name]()),
    st.sampled_from([np.random.default_rng(1), qelt.Generator(3), [qelt.Bot("a", "b")],
                     {"a": 0.5}, print, object()]),
    st.builds(_uninitialised),
)
NESTED = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4), max_leaves=12)
ARGUMENTS = st.one_of(SCALARS, arrays(), NESTED, OBJECTS)


class Timeout(BaseException):
    """Raised by the alarm that ends a call running longer than its time."""


def _alarm(signum, frame):
    raise Timeout()


def keywords_of(fn):
    try:
        names = list(inspect.signature(fn).parameters)
    except (TypeError, ValueError):
        names = []
    return [n for n in names if n not in ("self", "args", "kwargs")] + [
        "behaviours", "behaviour", "bogus"]


def call_with(fn, args, kwargs):
    """The call's outcome: its value, or the exception it raised (Timeout when the alarm ended
    a long call, which must then have stopped within a second). The alarm and the bound count
    the process's CPU time, which a loaded machine does not stretch as it does wall time."""
    previous = signal.signal(signal.SIGPROF, _alarm)
    started = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    try:
        return fn(*args, **kwargs)
    except Timeout as e:
        assert time.process_time() - started < 1.0, "a long call did not stop at the signal"
        return e
    except BaseException as e:  # noqa: B902 - every outcome is judged below
        return e
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


@pytest.mark.parametrize("name, get", public_calls(), ids=[c[0] for c in public_calls()])
@EXAMPLES
@given(data=st.data())
def test_any_arguments_give_a_result_or_a_documented_error(name, get, data):
    fn, obj = get()
    args = data.draw(st.lists(ARGUMENTS, max_size=8), label="args")
    keys = data.draw(st.lists(st.sampled_from(keywords_of(fn)), max_size=3, unique=True),
                     label="keywords")
    kwargs = {k: data.draw(ARGUMENTS, label=k) for k in keys}
    before = state_of(obj)
    outcome = call_with(fn, args, kwargs)
    if isinstance(outcome, Timeout):
        return
    if isinstance(outcome, BaseException):
        assert isinstance(outcome, DOCUMENTED), f"{name}: {type(outcome).__name__}: {outcome}"
        assert str(outcome), f"{name}: {type(outcome).__name__} without a message"
        if before is not None:
            assert obj == before, f"{name} changed the object it refused ({outcome})"


# The documented signatures: the stub's annotation of each parameter, as text, for every
# function and method ({(class name or None, member): [{parameter: annotation}, ...]}, one
# dict an overload), and of each class attribute ({(class name, attribute): annotation}).
def _stub():
    tree = ast.parse((pathlib.Path(qelt.__file__).parent / "_qelt.pyi").read_text())
    calls, fields = {}, {}

    def add(owner, fn):
        args = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
        calls.setdefault((owner, fn.name), []).append(
            {a.arg: ast.unparse(a.annotation) for a in args if a.annotation is not None})

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add(None, node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    add(node.name, item)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    fields[(node.name, item.target.id)] = ast.unparse(item.annotation)
    return calls, fields


STUB_CALLS, STUB_FIELDS = _stub()
SCRATCH = tempfile.mkdtemp(prefix="qelt-any-call-")
SURROGATE = "\udcff"  # a str UTF-8 cannot encode, as os.fsdecode leaves for bad bytes

# Plausible values by the annotation's words: indices and counts around the sizes of the
# samples (in range and out of it) and at the integer limits, numbers at the edges, the strs
# the calls know and ones they cannot encode, lists of the element type (and of another).
INDEXES = st.one_of(st.integers(-6, 6), st.sampled_from(
    [2**31, 2**63 - 1, -2**63, 2**63, -2**64, 10**10]), st.integers(-6, 6).map(np.int64))
NUMBERS = st.one_of(FLOATS, st.integers(-2, 3), st.floats(-2, 2), st.just(np.float32(0.25)))
WORDS = st.one_of(st.sampled_from(
    ["", "half", "loss", "squared", "variance", "linear", "linear_capped", "clip", "refuse",
     "maxent", "any", SURROGATE, "a" + SURROGATE, "b1"]), st.text(max_size=4))
SMALL_INTS = st.lists(st.integers(-3, 6), max_size=6)
SMALL_FLOATS = st.lists(NUMBERS, max_size=6)
ROWS = st.lists(st.lists(NUMBERS, min_size=4, max_size=4), max_size=4)
HUGE = st.sampled_from([range(10**15), range(2**62)])


# The objects made by __new__ alone that the typed draws hand out, by id: a call that takes
# one where its signature names the class and returns has read memory no constructor wrote.
UNCONSTRUCTED = {}


def _unconstructed(cls):
    obj = cls.__new__(cls)
    UNCONSTRUCTED[id(obj)] = obj
    return obj


def _sample_or_unconstructed(name):
    cls = getattr(_qelt, name)
    return st.one_of(st.builds(lambda: SAMPLES[name]()), st.builds(lambda: _unconstructed(cls)))


def _holds_unconstructed(value):
    if isinstance(value, (list, tuple)):
        return any(_holds_unconstructed(v) for v in value)
    return id(value) in UNCONSTRUCTED and UNCONSTRUCTED[id(value)] is value


def typed(annotation):
    """Values a caller who read `annotation` would pass, right and wrong, as a strategy."""
    options = []
    words = set(annotation.replace("[", " ").replace("]", " ").replace(",", " ").replace(
        '"', " ").replace(".", " ").split())
    if words & {"_Count", "SupportsIndex", "int"}:
        options.append(INDEXES)
    if words & {"_Number", "SupportsFloat", "float"}:
        options.append(NUMBERS)
    if "str" in words:
        options.append(WORDS)
    if "_Path" in words:
        # Only in the scratch folder (and the null device): a save writes where it is told.
        options.append(st.sampled_from([os.path.join(SCRATCH, "f"), SCRATCH, os.devnull,
                                        os.path.join(SCRATCH, SURROGATE),
                                        os.fsencode(os.path.join(SCRATCH, "g")),
                                        pathlib.Path(SCRATCH) / "h", os.path.join(SCRATCH, "")]))
    if "bytes" in words:
        options.append(st.binary(max_size=40))
    if "slice" in words:
        options.append(st.slices(8))
    if words & {"_IntArray", "Sequence", "list", "_FloatArray"}:
        options += [SMALL_INTS, SMALL_FLOATS, ROWS, st.just([]), HUGE, arrays(),
                    st.builds(lambda: qelt.Placement(1, 2, 3, 4))]
    if "dict" in words:
        options.append(st.sampled_from([{}, {"a": 0.5}, {SURROGATE: 1.0}, {1: 0.5},
                                        {"a": "b"}]))
    if "_Rng" in words:
        options += [INDEXES, _sample_or_unconstructed("Generator")]
    for name in SAMPLES:
        if name in words:
            one = _sample_or_unconstructed(name)
            options += [one, st.lists(one, max_size=3)]
    if "Optional" in words:
        options.append(st.none())
    return st.one_of(*options) if options else ARGUMENTS


def documented_calls():
    """(id, owner, member, how to get the callable) for every call the stub documents."""
    calls = []
    for name, get in public_calls():
        owner, _, member = name.rpartition(".")
        if name.endswith("()"):
            owner, member = name[:-2], "__init__"
        key = (owner or None, member)
        if key in STUB_CALLS:
            calls.append((name, key, get))
    return calls


@pytest.mark.parametrize("name, key, get", documented_calls(),
                         ids=[c[0] for c in documented_calls()])
@settings(max_examples=40, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_documented_arguments_give_a_result_or_a_documented_error(name, key, get, data):
    fn, obj = get()
    overload = data.draw(st.sampled_from(STUB_CALLS[key]), label="overload")
    params = [p for p in overload if p not in ("self", "cls")]
    args, kwargs = [], {}
    by_keyword = False
    for p in params:
        if data.draw(st.integers(0, 9), label=f"{p}: how") == 0:
            continue  # left out (a required one then gives the missing-argument error)
        # Mostly what the annotation says; a path always (a str drawn at random would be a
        # file written in the current folder).
        plausible = overload[p] == "_Path" or data.draw(st.integers(0, 5)) > 0
        value = data.draw(typed(overload[p]) if plausible else ARGUMENTS, label=p)
        by_keyword = by_keyword or data.draw(st.booleans(), label=f"{p}: by keyword")
        if by_keyword:
            kwargs[p] = value
        else:
            args.append(value)
    before = state_of(obj)
    outcome = call_with(fn, args, kwargs)
    given = [*args, *kwargs.values()]
    took_unconstructed = any(map(_holds_unconstructed, given))
    UNCONSTRUCTED.clear()
    if isinstance(outcome, Timeout):
        return
    if not isinstance(outcome, BaseException) and not name.endswith("__eq__"):
        assert not took_unconstructed, f"{name} took an object made by __new__ alone: {given}"
    if isinstance(outcome, BaseException):
        # A call that takes a path may also fail to open or write it (docs/persist.md).
        documented = DOCUMENTED + ((OSError,) if "_Path" in overload.values() else ())
        assert isinstance(outcome, documented), f"{name}: {type(outcome).__name__}: {outcome}"
        assert str(outcome), f"{name}: {type(outcome).__name__} without a message"
        if before is not None:
            assert obj == before, f"{name} changed the object it refused ({outcome})"


def writable_properties():
    return [(cls_name, member) for cls_name in bound_classes()
            for member, attr in sorted(vars(getattr(_qelt, cls_name)).items())
            if isinstance(attr, property) and attr.fset is not None]


@pytest.mark.parametrize("cls_name, member", writable_properties(),
                         ids=[".".join(p) for p in writable_properties()])
@settings(max_examples=40, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_value_assigned_to_a_property_is_kept_or_refused_naming_it(cls_name, member, data):
    obj = SAMPLES[cls_name]()
    annotation = STUB_FIELDS.get((cls_name, member), "")
    value = data.draw(typed(annotation) if data.draw(st.booleans()) else ARGUMENTS, label="value")
    before = copy.deepcopy(obj)
    try:
        setattr(obj, member, value)
    except BaseException as e:  # noqa: B902 - judged here
        assert isinstance(e, DOCUMENTED), f"{cls_name}.{member}: {type(e).__name__}: {e}"
        assert member in str(e), f"{cls_name}.{member}: the error names no property: {e}"
        assert obj == before, f"{cls_name}.{member} changed the object it refused ({e})"
    else:
        copy.deepcopy(obj)  # what was kept is whole


def test_the_typed_draws_reach_every_documented_call():
    """A call the stub documents under a name the module lacks (or the reverse) would be drawn
    for by nothing: every public call but the named tuples' is in the stub."""
    ids = {c[0] for c in documented_calls()} | {t + "()" for t in named_tuples()}
    missing = [name for name, _ in public_calls() if name not in ids
               and name.rpartition(".")[2] not in ("__eq__", "__repr__", "__copy__",
                                                   "__deepcopy__", "__reduce__", "__getstate__",
                                                   "__setstate__", "__iter__", "__len__")]
    assert not missing, missing


def test_every_class_has_a_sample_and_every_name_is_exported():
    assert sorted(SAMPLES) == bound_classes()
    assert {n for n in vars(_qelt) if not n.startswith("_")} <= set(qelt.__all__)


def test_the_named_results_unpack_and_pickle():
    grid = _grid()
    results = {
        "AddResult": grid.add([9], [0.25], [[0.3, 0.3, 0.3, 0.3]]),
        "CellArrays": grid.get_many([[0.1] * 4]),
        "Elite": grid.best_elite(),
        "EliteArrays": grid.to_arrays(),
        "PlaceResult": grid.try_place(10, 2.0, 0.1, 0.1, 0.1, 0.1),
        "ReevaluateResult": grid.reevaluate([10, 11], [1.5, 0.5], count=3),
        "TableCounts": _table().counts(),
        "Decision": _table().decided("order"),
        "WinRates": qelt.win_rates([1, 2], [2, 2]),
    }
    assert sorted(results) == named_tuples()
    for name, result in results.items():
        assert type(result).__name__ == name and isinstance(result, tuple)
        assert tuple(getattr(result, f) for f in result._fields) == tuple(result)
        first, *rest = result
        assert len(rest) == len(result) - 1
        back = pickle.loads(pickle.dumps(result))
        assert type(back) is type(result) and repr(back) == repr(result)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls_name", bound_classes())
def test_every_protocol_pickles_or_refuses_with_type_error(cls_name, protocol):
    value = SAMPLES[cls_name]()
    try:
        data = pickle.dumps(value, protocol=protocol)
    except TypeError as e:
        # Only a class without a state: every other pickles at every protocol.
        assert "__getstate__" not in vars(type(value)), e
        assert cls_name in str(e)
        return
    back = pickle.loads(data)
    assert type(back) is type(value) and back == value and back is not value


HOLDS_NOTHING = "was made by {0}.__new__ without __init__ and holds nothing"


@pytest.mark.parametrize("cls_name", bound_classes())
def test_an_object_made_by_new_alone_is_refused_on_use(cls_name):
    cls = getattr(_qelt, cls_name)
    sample = SAMPLES[cls_name]()
    message = HOLDS_NOTHING.format(cls_name)
    # What reads no C++ state may answer (object's repr and identity for a class without ==;
    # "cannot pickle" for one without a state); what reads it is refused.
    for use in (repr, lambda o: o == sample, pickle.dumps, copy.copy):
        try:
            use(cls.__new__(cls))
        except TypeError as e:
            assert message in str(e) or f"cannot pickle '{cls_name}'" in str(e), e
    for member, attr in sorted(vars(cls).items()):
        if isinstance(attr, property):
            with pytest.raises(TypeError, match=message):
                getattr(cls.__new__(cls), member)
            continue
        if (member.startswith("_") and member not in DUNDERS) or member == "__setstate__" \
                or attr is None or not callable(attr) or isinstance(attr, staticmethod):
            continue
        # With 0 to 7 placeholder arguments (valid objects of the class): the call of the
        # method's own arity reaches the object's conversion, the first thing checked, and is
        # refused there.
        outcomes = []
        for arity in range(8):
            try:
                got = getattr(cls.__new__(cls), member)(*[sample] * arity)
                # An operator's overloads answer a call of the wrong arity so.
                outcomes.append("NotImplemented" if got is NotImplemented else "returned")
            except TypeError as e:
                outcomes.append(str(e))
        refused = (message, f"cannot pickle '{cls_name}'")
        assert any(r in o for o in outcomes for r in refused), (member, outcomes)
        assert "returned" not in outcomes, (member, outcomes)
    # __setstate__, as unpickling calls it, still makes such an object whole.
    if "__getstate__" in vars(cls):
        again = cls.__new__(cls)
        again.__setstate__(sample.__getstate__())
        assert again == sample


# The sizes that would allocate gigabytes, each run in a child process whose address space
# is limited to 2 GiB: every one is refused, by size or by the allocator, as MemoryError or
# another documented error naming the argument, and the child exits normally.
HUGE_CALLS = [
    "qelt.solve_zero_sum(np.broadcast_to(1.0, (10**5, 10**5)))",
    "qelt.solve_zero_sum(np.broadcast_to(1.0, (20000, 20000)))",
    "qelt.win_rates(np.broadcast_to(1, (2**30,)), np.broadcast_to(2, (2**30,)))",
    "qelt.compute_nash(np.broadcast_to(0.5, (2**28,)))",  # 2 GiB: above what the limit leaves
    "qelt.fictitious_play_nash(np.broadcast_to(0.5, (2**30,)))",
    "qelt.pfsp_weights(np.broadcast_to(0.5, (2**30,)))",
    "qelt.sample_opponents([1.0, 2.0], 2**28, 1)",
    "qelt.Generator(1).permutation(2**28)",
    "qelt.select_diverse([qelt.Bot('a', 'b')], 2**28, 1)",
    "qelt.PayoffTable(2**14)",
    "grid.sample_elites(2**28, 1)",
    "grid.get_many(np.broadcast_to(0.5, (2**30, 4)))",
    "grid.add(np.arange(2**26), np.broadcast_to(0.5, (2**26,)), np.broadcast_to(0.5, (2**26, 4)))",
    "grid.try_place_many(np.broadcast_to(1, (2**30,)), [0.5], [[0.5] * 4])",
    "gate.evaluate_many(*[np.broadcast_to(1, (2**30,))] * 3, np.broadcast_to(0.5, (2**30, 8)),"
    " np.broadcast_to(1, (2**30,)), np.broadcast_to(0.5, (2**30,)),"
    " np.broadcast_to(0.5, (2**30, 4)))",
    "qelt.Result(win_rate_vec=np.broadcast_to(0.5, (2**30,)))",
    "table.record_many(*[np.broadcast_to(0, (2**30,))] * 5)",
]

CHILD = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    import numpy as np
    import qelt
    grid = qelt.Grid(4)
    grid.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)
    gate = qelt.Gate(qelt.GateConfig(), grid)
    table = qelt.PayoffTable(2)
    try:
        eval(sys.argv[1])
    except (MemoryError, ValueError, OverflowError, TypeError) as e:
        print(type(e).__name__, e)
    else:
        print("returned")
""")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than the limit")
@pytest.mark.parametrize("call", HUGE_CALLS)
def test_huge_sizes_are_refused_under_a_memory_limit(call):
    run = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    line = run.stdout.strip()
    assert line.startswith(("MemoryError", "ValueError")), line
    assert "(): " in line or line.startswith("ValueError"), line  # names the call's argument
