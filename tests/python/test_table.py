"""The Table class: construction rules, properties, copies and refusals."""

import inspect

import numpy as np
import pytest

import kestrune
from kestrune import Table, train

ROWS = [[1.0, 2.0], [3.0, 4.0]]


def test_signature_and_docstring():
    assert str(inspect.signature(Table)) == "(x, y=None, canaries=2, bins=None)"
    assert not Table.__doc__


def properties(table):
    return table.kind, table.n_rows, table.n_features, table.canaries


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((ROWS,), {}, ("dense", 2, 2, 0)),
        ((ROWS,), {"canaries": 5}, ("dense", 2, 2, 0)),  # no targets: never canaries
        ((ROWS, [0, 1]), {}, ("dense", 2, 2, 2)),
        ((ROWS, [0, 1]), {"canaries": 0}, ("dense", 2, 2, 0)),
        ((ROWS, None), {"canaries": 3}, ("dense", 2, 2, 0)),
        (([[1.0, 0.0], [0.0, 1.0]],), {}, ("sparse", 2, 2, 0)),
        (([[1.0, 0.0], [0.0, 1.0]], [0, 1]), {"canaries": 1}, ("sparse", 2, 2, 1)),
        ((np.zeros((3, 0)),), {}, ("sparse", 3, 0, 0)),
        ((ROWS,), {"bins": 8}, ("dense", 2, 2, 0)),
        ((ROWS,), {"bins": "auto"}, ("dense", 2, 2, 0)),
    ],
)
def test_properties(args, kwargs, expected):
    assert properties(Table(*args, **kwargs)) == expected


def test_properties_are_read_only():
    table = Table(ROWS)
    for name in ("kind", "n_rows", "n_features", "canaries"):
        with pytest.raises(AttributeError):
            setattr(table, name, 1)


class TestTableAsInput:
    @pytest.fixture
    def table(self):
        return Table(ROWS, [0, 1], canaries=1)

    @pytest.mark.parametrize("bins", [None, "auto"])
    def test_copy(self, table, bins):
        copy = Table(table, bins=bins, canaries=7)
        assert copy is not table
        assert properties(copy) == properties(table) == ("dense", 2, 2, 1)

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"bins": 8}, "bins must be omitted when x is already a Table."),
            ({"y": [0, 1]}, "y must be omitted when x is already a Table."),
            ({"y": [0, 1], "bins": 8}, "y must be omitted when x is already a Table."),
        ],
    )
    def test_refusals(self, table, kwargs, message):
        with pytest.raises(ValueError) as caught:
            Table(table, **kwargs)
        assert str(caught.value) == message

    def test_table_without_targets_trains_as_classification(self):
        model = train(Table(ROWS))
        assert model.predict(ROWS).tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "canaries, error, message",
    [
        (None, TypeError, "argument 'canaries': 'NoneType' object cannot be interpreted as an integer"),
        (2.5, TypeError, "argument 'canaries': 'float' object cannot be interpreted as an integer"),
        ("2", TypeError, "argument 'canaries': 'str' object cannot be interpreted as an integer"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
    ],
)
def test_canaries_argument_is_checked_first(canaries, error, message):
    # An invalid bins value would fail too: the argument's own check wins.
    with pytest.raises(error) as caught:
        Table(ROWS, canaries=canaries, bins=0)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "bins, error, message",
    [
        (0, ValueError, "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        (129, ValueError, "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128."),
        (-1, TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        (2.5, TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        ([8], TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        ("Auto", ValueError, "Unsupported bins value 'Auto'. Expected 'auto' or an integer between 1 and 128."),
        (" auto", ValueError, "Unsupported bins value ' auto'. Expected 'auto' or an integer between 1 and 128."),
    ],
)
def test_invalid_bins_fail_before_the_input_is_read(bins, error, message):
    with pytest.raises(error) as caught:
        Table("not rows", bins=bins)
    assert str(caught.value) == message


@pytest.mark.parametrize("bins", [1, 128, np.int64(16), True])
def test_accepted_bins(bins):
    assert Table(ROWS, [0, 1], bins=bins).n_rows == 2


class StringLabels:
    def tolist(self):
        return ["no", "yes"]


def test_string_targets_are_refused_but_train_accepts_them():
    with pytest.raises(ValueError) as caught:
        Table(ROWS, StringLabels())
    assert str(caught.value) == "Table does not support string targets; pass raw inputs to train(...) instead."
    assert train(ROWS, StringLabels(), canaries=0, bins=2).predict(ROWS).tolist() == ["no", "yes"]


def test_empty_tolist_counts_as_string_labels():
    # An object's tolist() giving [] lists (no) strings.
    with pytest.raises(ValueError, match="^Table does not support string targets"):
        Table([], type("Empty", (), {"tolist": lambda self: []})())
    assert Table([], []).n_rows == 0


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint8, np.bool_])
def test_an_empty_numeric_array_is_a_numeric_target(dtype):
    # Its dtype says it holds numbers, even though its tolist() is [].
    table = Table(np.zeros((0, 2)), np.array([], dtype=dtype))
    assert (table.n_rows, table.n_features) == (0, 0)


def empty_frame(library):
    if library == "numpy":
        return np.zeros((0, 2))
    if library == "pandas":
        return pytest.importorskip("pandas").DataFrame({"a": np.zeros(0), "b": np.zeros(0)})
    pl = pytest.importorskip("polars")
    return pl.DataFrame({"a": [], "b": []}, schema={"a": pl.Float64, "b": pl.Float64})


def empty_target(library, kind):
    if library == "numpy":
        return np.array([], dtype={"float": np.float64, "int": np.int64, "bool": np.bool_, "str": np.str_}[kind])
    if library == "pandas":
        return pytest.importorskip("pandas").Series([], dtype={"float": float, "int": int, "bool": bool, "str": str}[kind])
    pl = pytest.importorskip("polars")
    return pl.Series([], dtype={"float": pl.Float64, "int": pl.Int32, "bool": pl.Boolean, "str": pl.String}[kind])


@pytest.mark.parametrize("library", ["numpy", "pandas", "polars"])
@pytest.mark.parametrize("kind", ["float", "int", "bool"])
def test_an_empty_numeric_series_is_a_numeric_target_like_an_empty_array(library, kind):
    # Its tolist() / to_list() is [], which would pass for a list of strings;
    # the dtype says it holds numbers, exactly as an empty NumPy array's does.
    table = Table(empty_frame(library), empty_target(library, kind))
    assert properties(table) == properties(Table(np.zeros((0, 2)), np.array([], dtype=np.float64)))


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_an_empty_string_series_still_lists_string_labels(library):
    with pytest.raises(ValueError, match="^Table does not support string targets"):
        Table(empty_frame(library), empty_target(library, "str"))


@pytest.mark.parametrize(
    "x, y, message",
    [
        (ROWS, [0, 1, 2], "Mismatched lengths: X has 2 rows while y has 3 values."),
        ([[1.0, 2.0], [3.0]], [0, 1], "Ragged row at index 1: expected 2 columns, found 1."),
        ([[1.0, 2.0], [3.0]], None, "Ragged row at index 1: expected 2 columns, found 1."),
    ],
)
def test_table_errors_become_value_errors(x, y, message):
    with pytest.raises(ValueError) as caught:
        Table(x, y)
    assert str(caught.value) == message


def test_a_half_made_instance_is_refused_not_read():
    base_new = Table.__mro__[1].__new__
    blank = base_new(Table)
    with pytest.raises(TypeError):
        blank.__init__(ROWS)
    with pytest.raises(TypeError):
        blank.n_rows
    with pytest.raises(TypeError):
        Table.__new__(Table)


def test_table_is_exported():
    assert "Table" in kestrune.__all__
