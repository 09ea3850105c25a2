"""kestrune.train: the module surface, argument checking, task inference and
training from several Python threads."""

import inspect
import math
import re
import threading
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import kestrune

BINS_RANGE = "Expected 'auto' or an integer between 1 and 128."
MAX_FEATURES_CHOICES = "Expected one of: auto, all, sqrt, third, or a positive integer"
REGRESSION_WITH_GINI = "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini."

TRAIN_SIGNATURE = (
    '(x, y=None, algorithm="dt", task="auto", tree_type="cart", criterion="auto", canaries=2, bins=None, '
    "physical_cores=None, max_depth=None, min_samples_split=None, min_samples_leaf=None, n_trees=None, "
    "max_features=None, seed=None, compute_oob=False, learning_rate=None, bootstrap=False, "
    "top_gradient_fraction=None, other_gradient_fraction=None)"
)


@pytest.fixture(scope="module")
def rows():
    return [[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0], [5.0, 0.0]]


@pytest.fixture(scope="module")
def labels():
    return np.array([0, 0, 0, 1, 1, 1], dtype=np.int64)


def raise_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


def inferred_task(x, y=None):
    """The task train() chose, seen through criterion "gini": a regression task
    cannot use it, so the core names the task in its refusal."""
    try:
        return kestrune.train(x, y, criterion="gini").task
    except ValueError as error:
        if str(error) == REGRESSION_WITH_GINI:
            return "regression"
        raise


# --- module surface -----------------------------------------------------------


def test_module_exports_exactly_the_public_names():
    assert kestrune.__all__ == ["Model", "Table", "train"]
    assert all(hasattr(kestrune, name) for name in kestrune.__all__)


def test_train_reports_its_exact_signature_and_no_docstring():
    assert kestrune.train.__text_signature__ == TRAIN_SIGNATURE
    assert not kestrune.train.__doc__
    parameters = inspect.signature(kestrune.train).parameters
    assert list(parameters) == [
        "x", "y", "algorithm", "task", "tree_type", "criterion", "canaries", "bins", "physical_cores",
        "max_depth", "min_samples_split", "min_samples_leaf", "n_trees", "max_features", "seed",
        "compute_oob", "learning_rate", "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
    ]  # fmt: skip
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters.values())
    assert parameters["x"].default is inspect.Parameter.empty
    assert parameters["algorithm"].default == "dt"
    assert parameters["canaries"].default == 2
    assert parameters["compute_oob"].default is False


def test_table_reports_its_signature():
    assert str(inspect.signature(kestrune.Table)) == "(x, y=None, canaries=2, bins=None)"


@pytest.mark.parametrize(
    "call",
    [
        lambda: kestrune.train(),
        lambda: kestrune.train([[0.0]], [0], "dt", "auto", "cart", "auto", 2, None, None, None, None, None,
                               None, None, None, False, None, False, None, None, "extra"),
        lambda: kestrune.train([[0.0]], [0], colour="red"),
    ],
    ids=["missing-x", "too-many-positional", "unknown-keyword"],
)
def test_malformed_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# --- argument checks ----------------------------------------------------------

ARGUMENT_ERRORS = [
    ({"bins": 0}, ValueError, "Invalid bins value 0. " + BINS_RANGE),
    ({"bins": 129}, ValueError, "Invalid bins value 129. " + BINS_RANGE),
    ({"bins": -1}, TypeError, "Unsupported bins value. " + BINS_RANGE),
    ({"bins": 2.5}, TypeError, "Unsupported bins value. " + BINS_RANGE),
    ({"bins": "Auto"}, ValueError, "Unsupported bins value 'Auto'. " + BINS_RANGE),
    ({"task": "Classification"}, ValueError,
     "Unsupported task 'Classification'. Expected one of: regression, classification, auto"),
    ({"task": "auto "}, ValueError, "Unsupported task 'auto '. Expected one of: regression, classification, auto"),
    ({"algorithm": "DT"}, ValueError, "Unsupported algorithm 'DT'. Expected one of: dt, rf, gbm"),
    ({"algorithm": "xgboost"}, ValueError, "Unsupported algorithm 'xgboost'. Expected one of: dt, rf, gbm"),
    ({"tree_type": "Cart"}, ValueError,
     "Unsupported tree_type 'Cart'. Expected one of: id3, c45, cart, randomized, oblivious"),
    ({"tree_type": " cart"}, ValueError,
     "Unsupported tree_type ' cart'. Expected one of: id3, c45, cart, randomized, oblivious"),
    ({"criterion": "second_order"}, ValueError,
     "Unsupported criterion 'second_order'. Expected one of: auto, gini, entropy, mean, median"),
    ({"criterion": "GINI"}, ValueError,
     "Unsupported criterion 'GINI'. Expected one of: auto, gini, entropy, mean, median"),
    ({"max_depth": 0}, ValueError, "max_depth must be at least 1."),
    ({"min_samples_split": 0}, ValueError, "min_samples_split must be at least 1."),
    ({"min_samples_leaf": 0}, ValueError, "min_samples_leaf must be at least 1."),
    ({"max_features": "x"}, ValueError, "Unsupported max_features 'x'. " + MAX_FEATURES_CHOICES),
    ({"max_features": "Sqrt"}, ValueError, "Unsupported max_features 'Sqrt'. " + MAX_FEATURES_CHOICES),
    ({"max_features": -1}, ValueError, "Unsupported max_features value. " + MAX_FEATURES_CHOICES),
    ({"max_features": 2.5}, ValueError, "Unsupported max_features value. " + MAX_FEATURES_CHOICES),
    ({"max_features": [3]}, ValueError, "Unsupported max_features value. " + MAX_FEATURES_CHOICES),
    ({"learning_rate": 0}, ValueError, "learning_rate must be a finite value greater than 0."),
    ({"learning_rate": -0.0}, ValueError, "learning_rate must be a finite value greater than 0."),
    ({"learning_rate": -1}, ValueError, "learning_rate must be a finite value greater than 0."),
    ({"learning_rate": math.nan}, ValueError, "learning_rate must be a finite value greater than 0."),
    ({"learning_rate": math.inf}, ValueError, "learning_rate must be a finite value greater than 0."),
    ({"top_gradient_fraction": 1.5}, ValueError, "top_gradient_fraction must be a finite value between 0 and 1."),
    ({"top_gradient_fraction": math.nan}, ValueError,
     "top_gradient_fraction must be a finite value between 0 and 1."),
    ({"other_gradient_fraction": -0.25}, ValueError,
     "other_gradient_fraction must be a finite value between 0 and 1."),
    ({"other_gradient_fraction": math.inf}, ValueError,
     "other_gradient_fraction must be a finite value between 0 and 1."),
    ({"physical_cores": 0}, ValueError, None),  # the core refuses it; its text is its own
]  # fmt: skip


@pytest.mark.parametrize("kwargs, exception, message", ARGUMENT_ERRORS, ids=repr)
def test_invalid_argument_values_are_refused_with_exact_messages(rows, labels, kwargs, exception, message):
    with pytest.raises(exception) as info:
        kestrune.train(rows, labels, **kwargs)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


TYPE_ERRORS = [
    ("algorithm", None), ("task", None), ("tree_type", b"cart"), ("criterion", 1),
    ("canaries", 1.5), ("canaries", None), ("canaries", "2"), ("physical_cores", 1.0), ("max_depth", "3"),
    ("min_samples_split", 2.0), ("min_samples_leaf", [1]), ("n_trees", 10.0), ("seed", "1"),
    ("compute_oob", None), ("compute_oob", 1), ("bootstrap", "yes"),
    ("learning_rate", "0.1"), ("top_gradient_fraction", [0.5]), ("other_gradient_fraction", "x"),
]  # fmt: skip


@pytest.mark.parametrize("name, value", TYPE_ERRORS, ids=repr)
def test_arguments_of_the_wrong_kind_raise_type_error_naming_them(rows, labels, name, value):
    with pytest.raises(TypeError) as info:
        kestrune.train(rows, labels, **{name: value})
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': ")
    assert len(str(info.value)) > len(f"argument '{name}': ")


@pytest.mark.parametrize("name", ["canaries", "physical_cores", "max_depth", "n_trees", "seed"])
@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_unsigned_arguments_raise_overflow_error(rows, labels, name, value):
    with pytest.raises(OverflowError):
        kestrune.train(rows, labels, **{name: value})


def test_argument_kinds_are_checked_before_anything_else():
    with pytest.raises(TypeError, match="^argument 'canaries': "):
        kestrune.train([["not a number"]], None, task="bogus", bins="bogus", canaries=1.5)


@pytest.mark.parametrize(
    "x, kwargs, exception, message",
    [
        # task first, even before bins
        ("rows", {"task": "bogus", "bins": 0}, ValueError,
         "Unsupported task 'bogus'. Expected one of: regression, classification, auto"),
        # bins before the input is read
        ([["a"]], {"bins": 0, "algorithm": "bogus"}, ValueError, "Invalid bins value 0. " + BINS_RANGE),
        # the input is converted before algorithm is even looked at
        ([["a"]], {"algorithm": "bogus"}, TypeError, None),
        ("rows", {"algorithm": "bogus", "tree_type": "bogus"}, ValueError,
         "Unsupported algorithm 'bogus'. Expected one of: dt, rf, gbm"),
        ("rows", {"tree_type": "bogus", "criterion": "bogus"}, ValueError,
         "Unsupported tree_type 'bogus'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ("rows", {"criterion": "bogus", "max_depth": 0}, ValueError,
         "Unsupported criterion 'bogus'. Expected one of: auto, gini, entropy, mean, median"),
        ("rows", {"min_samples_leaf": 0, "min_samples_split": 0}, ValueError,
         "min_samples_split must be at least 1."),
        ("rows", {"min_samples_leaf": 0, "max_features": "bogus"}, ValueError,
         "min_samples_leaf must be at least 1."),
        ("rows", {"max_features": "bogus", "learning_rate": 0}, ValueError,
         "Unsupported max_features 'bogus'. " + MAX_FEATURES_CHOICES),
        ("rows", {"learning_rate": 0, "top_gradient_fraction": 2}, ValueError,
         "learning_rate must be a finite value greater than 0."),
        ("rows", {"top_gradient_fraction": 2, "other_gradient_fraction": 2}, ValueError,
         "top_gradient_fraction must be a finite value between 0 and 1."),
    ],
)  # fmt: skip
def test_the_first_failing_step_decides_the_error(rows, labels, x, kwargs, exception, message):
    with pytest.raises(exception) as info:
        kestrune.train(rows if x == "rows" else x, labels, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_features": 0},  # only a forest refuses a zero count
        {"max_features": "third"},
        {"top_gradient_fraction": 0.0, "other_gradient_fraction": 1.0},
        {"learning_rate": 1e-300},
        {"seed": 2**64 - 1, "n_trees": 0, "compute_oob": True, "bootstrap": True},
        {"bins": 128},
        {"bins": "auto"},
        {"canaries": 0, "physical_cores": 10**6},  # more cores than exist is capped
        {"task": "classification", "y": [0, 1, 0, 1, 0, 1]},
    ],
    ids=repr,
)
def test_values_this_layer_accepts_reach_training(rows, labels, kwargs):
    kwargs = {"y": labels, **kwargs}
    model = kestrune.train(rows, **kwargs)
    assert model.predict(rows).shape == (len(rows),)


# --- task inference -------------------------------------------------------------


class Listing:
    """A target offering one of the probed list methods; read numerically, it
    is iterated (as the flattened listing)."""

    def __init__(self, method, values):
        setattr(self, method, lambda: values)
        self.flat = [v[0] if isinstance(v, list) else v for v in values]

    def __iter__(self):
        return iter(self.flat)


@pytest.mark.parametrize(
    "y, task",
    [
        ([0, 1, 0, 1, 0, 1], "regression"),  # plain lists are never inferred as classes
        (("a", "b", "a", "b", "a", "b"), None),  # ... and cannot hold strings at all (TypeError below)
        (np.array([0, 1, 0, 1, 0, 1], dtype=np.int64), "classification"),
        (np.array([[0], [1], [0], [1], [0], [1]], dtype=np.int64), "classification"),
        (np.array([0, 1, 0, 1, 0, 1], dtype=np.int32), "classification"),
        (np.array([False, True] * 3), "classification"),
        (np.array([0.0, 1.0, 0.0, 1.0, 0.0, 1.0]), "regression"),  # floats, even integral ones
        (np.array([0, 1, 0, 1, 0, 1], dtype=np.uint8), "classification"),  # through tolist()
        (pd.Series(["no", "yes", "no", "yes", "no", "yes"]), "classification"),
        (pd.Series([3, 4, 3, 4, 3, 4]), "classification"),
        (pd.Series([0.0, 1.0, 0.0, 1.0, 0.0, 1.0]), "regression"),
        (pa.array([0, 1, 0, 1, 0, 1]), "classification"),
        (pa.array(["b", "a", "b", "a", "b", "a"]), "classification"),
        (pa.array([0.0, 1.0, 0.0, 1.0, 0.0, 1.0]), "regression"),
        (Listing("tolist", [[0], [1], [0], [1], [0], [1]]), "classification"),
        (Listing("tolist", [["n"], ["y"], ["n"], ["y"], ["n"], ["y"]]), "classification"),
        (Listing("tolist", [[0.0], [1.0], [0.0], [1.0], [0.0], [1.0]]), "regression"),
        (Listing("to_pylist", [0.0, 1.0, 0.0, 1.0, 0.0, 1.0]), "regression"),
        (Listing("to_list", [3, 4, 3, 4, 3, 4]), "classification"),
        (Listing("to_list", [[0], [1], [0], [1], [0], [1]]), "classification"),
        (Listing("to_list", ["n", "y", "n", "y", "n", "y"]), "classification"),
        (Listing("to_list", [0.0, 1.0, 0.0, 1.0, 0.0, 1.0]), "regression"),
    ],
    ids=repr,
)
def test_task_auto_is_inferred_from_y(rows, y, task):
    if task is None:
        with pytest.raises(TypeError):
            kestrune.train(rows, y)
    else:
        assert inferred_task(rows, y) == task


@pytest.mark.parametrize(
    "values",
    [[3, 4, 3, 4, 3, 4], ["no", "yes", "no", "yes", "no", "yes"], [0.0, 1.0, 0.0, 1.0, 0.0, 1.0],
     [0.5, 1.5, 0.5, 2.5, 0.5, 1.5], [True, False, True, False, True, False], ["b", "a", "c", "b", "a", "c"]],
    ids=["integers", "strings", "integral floats", "floats", "booleans", "three strings"],
)
def test_a_polars_series_trains_what_the_pandas_series_trains(rows, values):
    # polars lists values through to_list, pandas through tolist.
    pl = pytest.importorskip("polars")
    from_pandas = kestrune.train(rows, pd.Series(values), canaries=0)
    from_polars = kestrune.train(rows, pl.Series(values), canaries=0)
    assert from_polars.task == from_pandas.task == inferred_task(rows, pd.Series(values))
    np.testing.assert_array_equal(from_polars.predict(rows), from_pandas.predict(rows))
    if from_pandas.task == "classification":
        np.testing.assert_array_equal(from_polars.predict_proba(rows), from_pandas.predict_proba(rows))


@pytest.mark.parametrize(
    "targets, task",
    [
        ([0.0, 1.0, 2.0, 0.0, 1.0, 2.0], "classification"),
        ([-3.0, 1e15, 2.0, 0.0, 1.0, 2.0], "classification"),
        ([0.0, 1.0, 2.0, 0.0, 1.0, 0.5], "regression"),
        ([0.0, 1.0, math.nan, 0.0, 1.0, 2.0], "regression"),
        ([0.0, 1.0, math.inf, 0.0, 1.0, 2.0], "regression"),
    ],
)
def test_task_auto_with_a_table_reads_its_targets(rows, targets, task):
    assert inferred_task(kestrune.Table(rows, targets)) == task


def test_task_auto_needs_y_or_a_table(rows):
    with raise_exactly(ValueError, "task='auto' requires y unless x is already a Table."):
        kestrune.train(rows)
    with raise_exactly(ValueError, "task='auto' requires y unless x is already a Table."):
        kestrune.train(rows, None, bins=0)  # the task is resolved before bins are read
    with raise_exactly(ValueError, "y is required unless x is already a Table."):
        kestrune.train(rows, task="classification")


@pytest.mark.parametrize("method", ["to_pylist", "tolist"])
def test_exceptions_of_probed_target_methods_pass_through(rows, method):
    class Failing:
        pass

    def fail():
        raise KeyError("from the target")

    target = Failing()
    setattr(target, method, fail)
    with pytest.raises(KeyError, match="from the target"):
        kestrune.train(rows, target)


# --- Table as x --------------------------------------------------------------------


def test_table_input_refuses_y_and_fixed_bins(rows, labels):
    table = kestrune.Table(rows, labels)
    with raise_exactly(ValueError, "y must be omitted when x is already a Table."):
        kestrune.train(table, labels, task="classification")
    with raise_exactly(ValueError, "bins must be omitted when x is already a Table."):
        kestrune.train(table, bins=16)


def test_table_input_keeps_its_own_canaries_and_binning(rows, labels):
    table = kestrune.Table(rows, labels, canaries=1)
    model = kestrune.train(table, bins="auto", canaries=5)
    assert model.canaries == 1
    np.testing.assert_array_equal(model.predict(table), kestrune.train(rows, labels, canaries=1).predict(rows))


# --- threads -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def larger_problem():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((200_000, 20))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    return x, y


def test_two_threads_train_at_once_with_the_same_result(larger_problem):
    x, y = larger_problem
    expected = kestrune.train(x, y, physical_cores=1).predict(x[:1000])
    results, errors = [None, None], []

    def work(slot):
        try:
            results[slot] = kestrune.train(x, y, physical_cores=1).predict(x[:1000])
        except BaseException as error:  # reported below, not lost in the thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for result in results:
        np.testing.assert_array_equal(result, expected)


def test_training_lets_other_python_threads_run(larger_problem):
    """While one thread trains, a pure-Python ticker keeps running: the largest
    pause between its ticks stays far below the training time. Were the lock
    held, the ticker would be frozen for the whole training."""
    x, y = larger_problem
    table = kestrune.Table(x, y)  # conversion needs the lock; keep it out of the window
    window = {}
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    def trainer():
        window["start"] = time.perf_counter()
        for _ in range(4):  # long enough to be measured on any machine
            kestrune.train(table, physical_cores=1, max_depth=10)
        window["end"] = time.perf_counter()

    tick_thread = threading.Thread(target=ticker)
    tick_thread.start()
    while not ticks:
        time.sleep(0.001)
    train_thread = threading.Thread(target=trainer)
    train_thread.start()
    train_thread.join()
    stop.set()
    tick_thread.join()

    duration = window["end"] - window["start"]
    inside = [t for t in ticks if window["start"] <= t <= window["end"]]
    edges = [window["start"], *inside, window["end"]]
    largest_pause = max(b - a for a, b in zip(edges, edges[1:]))
    assert duration > 0.05, "the training is too short to tell anything"
    assert largest_pause < 0.5 * duration


# --- oblivious trees too deep to hold -------------------------------------------

TOO_DEEP = re.compile(
    r"Oblivious tree too deep: level (\d+) would hold (\d+) leaves, more than the (\d+) supported\. Lower max_depth\."
)


@pytest.mark.parametrize("task, criterion", [("classification", "gini"), ("regression", "mean"), ("regression", "median")])
@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_an_oblivious_tree_too_deep_to_hold_is_refused_with_value_error(task, criterion, algorithm):
    # 300 rows of one feature keep offering a split on every level; without
    # canaries (forest members never have them) nothing stops a deep
    # max_depth before the leaves, doubling every level, pass the bound.
    rng = np.random.default_rng(29)
    x = np.arange(300.0).reshape(-1, 1)
    y = rng.integers(0, 2, 300) if task == "classification" else rng.integers(0, 1000, 300) / 8.0
    forest = {"n_trees": 1} if algorithm == "rf" else {}
    with pytest.raises(ValueError) as raised:
        kestrune.train(x, y, algorithm=algorithm, task=task, tree_type="oblivious", criterion=criterion, canaries=0,
                       max_depth=64, physical_cores=1, **forest)
    match = TOO_DEEP.fullmatch(str(raised.value))
    assert match, str(raised.value)
    level, leaves, supported = map(int, match.groups())
    assert leaves == 2**level
    assert supported == leaves // 2
    # One level less fits.
    model = kestrune.train(x, y, algorithm=algorithm, task=task, tree_type="oblivious", criterion=criterion,
                           canaries=0, max_depth=level - 1, physical_cores=1, **forest)
    assert len(model.predict(x)) == len(x)
