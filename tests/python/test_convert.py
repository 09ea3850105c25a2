"""Reading Python inputs: every supported form of features and targets must
give the same numbers, and refused inputs must fail with the exact
exception and text.

Values are observed through models: a fully grown tree (no canaries) trained
on the reference rows predicts differently as soon as any cell is misread, so
"same predictions" across forms checks the conversion cell by cell.
"""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from kestrune import Table, train

RNG = np.random.default_rng(20240611)
# Small integers: exact in every numeric dtype below.
X = RNG.integers(0, 5, size=(48, 3)).astype(np.float64)
Y = ((X[:, 0] + 2 * X[:, 1] - X[:, 2]) % 3).astype(np.int64)
ROWS = X.tolist()

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


def fit(x, y, **kwargs):
    return train(x, y, task="classification", canaries=0, **kwargs)


@pytest.fixture(scope="module")
def model():
    return fit(ROWS, Y.tolist())


@pytest.fixture(scope="module")
def reference(model):
    predictions = model.predict(ROWS)
    assert len(set(predictions.tolist())) == 3  # the model really depends on its inputs
    return predictions


# --- helper objects exposing one probed method each ------------------------


class ArrayLike:
    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None, copy=None):
        return self.array


class ArraySelf:
    """__array__ returns the object itself: read by iteration."""

    def __init__(self, rows):
        self.rows = rows

    def __array__(self, dtype=None, copy=None):
        return self

    def __iter__(self):
        return iter(self.rows)


class Method:
    """An object whose only probed method `name` returns `value`."""

    def __init__(self, name, value):
        setattr(self, name, lambda: value)


def strided(x):
    big = np.zeros((2 * x.shape[0], 3 * x.shape[1]))
    big[::2, ::3] = x
    return big[::2, ::3]


def reversed_view(x):
    return np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]


def big_endian(x):
    return x.astype(">f8")


def unaligned(x, order="C"):
    raw = np.zeros(x.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(x.shape, order=order)
    out[...] = x
    assert not out.flags.aligned
    return out


FEATURE_FORMS = {
    "tuple rows": lambda x: tuple(tuple(r) for r in x.tolist()),
    "list of 1-D arrays": list,
    "generator of rows": lambda x: (r for r in x.tolist()),
    "float64 C": np.ascontiguousarray,
    "float64 F": np.asfortranarray,
    "float64 strided": strided,
    "float64 negative strides": reversed_view,
    "float64 big-endian": big_endian,
    "float64 unaligned": unaligned,
    "float64 unaligned F": lambda x: unaligned(x, order="F"),
    "int64": lambda x: x.astype(np.int64),
    "int32": lambda x: x.astype(np.int32),
    "int32 F": lambda x: np.asfortranarray(x.astype(np.int32)),
    "float32": lambda x: x.astype(np.float32),
    "uint8": lambda x: x.astype(np.uint8),
    "object array": lambda x: x.astype(object),
    "np.matrix": np.asmatrix,
    "__array__ object": lambda x: ArrayLike(x),
    "__array__ returning self": lambda x: ArraySelf(x.tolist()),
    "toarray object": lambda x: Method("toarray", x),
    "todense object": lambda x: Method("todense", x.tolist()),
    "to_numpy object": lambda x: Method("to_numpy", x),
    "to_pydict object": lambda x: Method("to_pydict", {f"c{j}": x[:, j].tolist() for j in range(x.shape[1])}),
    "to_pylist object": lambda x: Method("to_pylist", x.tolist()),
    "collect object": lambda x: Method("collect", Method("toarray", x)),
}


@pytest.mark.parametrize("form", FEATURE_FORMS.values(), ids=FEATURE_FORMS.keys())
class TestFeatureForms:
    def test_prediction_input(self, form, model, reference):
        np.testing.assert_array_equal(model.predict(form(X)), reference)

    def test_training_input(self, form, reference):
        np.testing.assert_array_equal(fit(form(X), Y).predict(ROWS), reference)

    def test_table_shape(self, form):
        table = Table(form(X))
        assert (table.kind, table.n_rows, table.n_features) == ("dense", 48, 3)


@pytest.mark.parametrize(
    "module, make",
    [
        ("pandas", lambda pd, x: pd.DataFrame(x, columns=["a", "b", "c"])),
        ("polars", lambda pl, x: pl.DataFrame(x, schema=["a", "b", "c"], orient="row")),
        ("polars", lambda pl, x: pl.DataFrame(x, schema=["a", "b", "c"], orient="row").lazy()),
        ("pyarrow", lambda pa, x: pa.table({n: x[:, j] for j, n in enumerate("abc")})),
    ],
    ids=["pandas", "polars", "polars lazy", "pyarrow"],
)
def test_data_frames_are_read_by_position(module, make, model, reference):
    frame = make(pytest.importorskip(module), X)
    np.testing.assert_array_equal(model.predict(frame), reference)
    np.testing.assert_array_equal(fit(frame, Y).predict(ROWS), reference)


def test_bool_arrays_read_as_zero_and_one():
    x = RNG.integers(0, 2, size=(40, 3)).astype(bool)
    y = (x[:, 0] ^ x[:, 1]) | x[:, 2]
    expected = fit(x.astype(float).tolist(), y.astype(int).tolist()).predict(x.astype(float).tolist())
    for x_form in (x, np.asfortranarray(x), x.tolist(), [list(map(np.bool_, r)) for r in x]):
        np.testing.assert_array_equal(fit(x_form, y).predict(x.astype(float).tolist()), expected)
    assert Table(x).kind == "sparse"


def test_empty_matrix_has_no_features_in_any_form():
    for x in ([], np.zeros((0, 3)), np.zeros((0, 3), order="F"), Method("to_pydict", {"a": [], "b": []})):
        table = Table(x)
        assert (table.n_rows, table.n_features) == (0, 0)


# --- targets ---------------------------------------------------------------


TARGET_FORMS = {
    "list": lambda y: y.tolist(),
    "tuple": lambda y: tuple(y.tolist()),
    "int64": lambda y: y,
    "int32": lambda y: y.astype(np.int32),
    "float64": lambda y: y.astype(np.float64),
    "strided": lambda y: np.repeat(y, 2)[::2],
    "column (n, 1)": lambda y: y.reshape(-1, 1),
    "row (1, n)": lambda y: y.reshape(1, -1),
    "F-ordered column": lambda y: np.asfortranarray(y.reshape(-1, 1)),
    "unaligned float64": lambda y: unaligned(y.astype(np.float64)),
    "to_pylist numbers": lambda y: Method("to_pylist", y.tolist()),
}


@pytest.mark.parametrize("form", TARGET_FORMS.values(), ids=TARGET_FORMS.keys())
def test_target_forms(form, reference):
    np.testing.assert_array_equal(fit(X, form(Y)).predict(ROWS), reference)


STRING_TARGETS = {
    "tolist strings": lambda labels: Method("tolist", labels),
    "to_pylist strings": lambda labels: Method("to_pylist", labels),
    "tolist single column": lambda labels: Method("tolist", [[s] for s in labels]),
    "tolist single row": lambda labels: Method("tolist", [labels]),
    "numpy str array": np.array,
}


@pytest.mark.parametrize("form", STRING_TARGETS.values(), ids=STRING_TARGETS.keys())
def test_string_targets_become_codes_in_order_of_appearance(form):
    x = [[0.0], [1.0], [2.0], [3.0]]
    labels = ["b", "a", "b", "c"]
    model = train(x, form(labels), task="classification", canaries=0, bins=4)
    assert model.predict(x).tolist() == labels
    # Column j of the probabilities is code j: "b" was seen first.
    assert model.predict_proba([[0.0]]).tolist() == [[1.0, 0.0, 0.0]]


def test_string_targets_through_pandas_series():
    pd = pytest.importorskip("pandas")
    model = train([[0.0], [1.0]], pd.Series(["no", "yes"]), task="classification", canaries=0)
    assert model.predict([[1.0], [0.0]]).tolist() == ["yes", "no"]


def test_to_pylist_is_preferred_and_numbers_are_read_numerically():
    class Both:
        def to_pylist(self):
            return ["x", "y"]

        def tolist(self):
            raise AssertionError("tolist must not be called when to_pylist gives strings")

    assert train([[0.0], [1.0]], Both(), task="classification", canaries=0).predict([[1.0]]).tolist() == ["y"]


@pytest.mark.parametrize(
    "y, error, message",
    [
        (np.zeros((2, 3)), ValueError, "Target arrays must be one-dimensional or have a single row/column."),
        (Method("tolist", [["a", "b"], ["c", "d"]]), ValueError,
         "Target arrays must be one-dimensional or have a single row/column."),
        (["b", "a"], TypeError, "must be real number, not str"),
        ([[0], [1]], TypeError, "must be real number, not list"),
        ([0, None], TypeError, "must be real number, not NoneType"),
        ([0, 1, 0], ValueError, "Mismatched lengths: X has 2 rows while y has 3 values."),
        # Numbers from tolist() are not used: y itself is then read, and fails.
        (Method("tolist", [0, 1]), TypeError, "'Method' object is not iterable"),
    ],
    ids=["2x3 array", "2x2 strings", "plain string list", "nested list", "None", "length", "tolist numbers"],
)
def test_refused_targets(y, error, message):
    with pytest.raises(error) as caught:
        Table([[0.0], [1.0]], y)
    assert str(caught.value) == message


# --- sparse matrices -------------------------------------------------------


class FakeSparse:
    """The sparse-matrix interface the conversion relies on, nothing else."""

    def __init__(self, shape, rows, cols, data=None):
        self.shape = shape
        self.rows, self.cols = rows, cols
        self.data = [1.0] * len(rows) if data is None else data

    def getnnz(self):
        return len(self.data)

    def nonzero(self):
        return (self.rows, self.cols)


def test_sparse_interface_builds_sparse_tables_and_predicts_like_dense():
    dense = np.array([[1, 0, 1], [0, 1, 0], [1, 1, 0], [0, 0, 1]] * 5, dtype=float)
    y = [0, 1, 1, 0] * 5
    rows, cols = np.nonzero(dense)
    sparse = FakeSparse((20, 3), rows, cols.astype(np.int32))
    table = Table(sparse, y)
    assert (table.kind, table.n_rows, table.n_features) == ("sparse", 20, 3)
    model = fit(dense.tolist(), y)
    np.testing.assert_array_equal(model.predict(sparse), model.predict(dense.tolist()))
    np.testing.assert_array_equal(fit(sparse, y).predict(dense.tolist()), model.predict(dense.tolist()))


@pytest.mark.parametrize(
    "sparse, error, message",
    [
        (FakeSparse((2, 2, 1), [0], [0]), ValueError, "Sparse inputs must be two-dimensional."),
        (FakeSparse((2, 2), [0], [0], data=[2.0]), ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((2, 2), [0], [0], data=[0.0]), ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((2, 2), [0, 1], [0], data=[1.0, 1.0]), ValueError, "Sparse input metadata is inconsistent."),
        (FakeSparse((2, 2), [0, 1], [0, 1], data=[1.0]), ValueError, "Sparse input metadata is inconsistent."),
        (FakeSparse((2, 2), [2], [0]), ValueError, "Sparse input indices are out of bounds."),
        (FakeSparse((2, 2), [0], [2]), ValueError, "Sparse input indices are out of bounds."),
        (FakeSparse((2, 2), [-1], [0]), ValueError, "Sparse indices must be non-negative."),
        (FakeSparse((2, 2), np.array([0]), np.array([-1])), ValueError, "Sparse indices must be non-negative."),
        (FakeSparse((2, 2), [0.5], [0]), TypeError, "'float' object cannot be interpreted as an integer"),
    ],
    ids=["3-D", "stored 2", "stored 0", "rows longer", "data shorter", "row == n_rows", "col == n_features",
         "negative row", "negative numpy col", "float index"],
)
def test_refused_sparse_inputs(sparse, error, message):
    with pytest.raises(error) as caught:
        Table(sparse, [0.0, 1.0])
    assert str(caught.value) == message


def test_scipy_csr_matrices():
    sp = pytest.importorskip("scipy.sparse")
    ones = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]))
    table = Table(ones, [0, 1, 1])
    assert (table.kind, table.n_rows, table.n_features) == ("sparse", 3, 2)
    for stored in (0.0, 2.0):
        explicit = sp.csr_matrix((np.array([1.0, stored]), np.array([0, 1]), np.array([0, 1, 2, 2])), shape=(3, 2))
        with pytest.raises(ValueError) as caught:
            Table(explicit, [0, 1, 1])
        assert str(caught.value) == "SparseTable requires binary sparse inputs with stored values equal to 1."


SCIPY_FORMATS = ["csr", "csc", "coo", "bsr", "dia", "lil", "dok"]


@pytest.mark.parametrize("kind", ["matrix", "array"])
@pytest.mark.parametrize("layout", SCIPY_FORMATS)
def test_every_scipy_sparse_format_reads_like_csr(layout, kind):
    # DOK keeps no `data`, LIL a list per row there, DIA a padded row per
    # diagonal and BSR a block per stored block: those are read through
    # tocoo(). (SciPy's sparse arrays lack getnnz and are read densely.)
    sp = pytest.importorskip("scipy.sparse")
    dense = np.array([[1, 0, 1], [0, 1, 0], [1, 1, 0], [0, 0, 1]] * 5, dtype=float)
    y = [0, 1, 1, 0] * 5
    sparse = getattr(sp, f"{layout}_{kind}")(dense)
    reference = fit(dense, y)
    np.testing.assert_array_equal(reference.predict(sparse), reference.predict(dense))
    np.testing.assert_array_equal(fit(sparse, y).predict(dense), reference.predict(dense))
    table = Table(sparse, y)
    assert (table.kind, table.n_rows, table.n_features) == ("sparse", 20, 3)


class CoordinateSparse:
    """A sparse interface without `data`, whose stored values tocoo() gives."""

    def __init__(self, dense):
        rows, cols = np.nonzero(dense)
        self.shape = dense.shape
        self.coo = FakeSparse(dense.shape, rows, cols)

    def getnnz(self):
        return self.coo.getnnz()

    def nonzero(self):
        return self.coo.nonzero()

    def tocoo(self):
        return self.coo


class NoStoredValues:
    """The sparse interface with neither `data` nor tocoo()."""

    shape = (2, 2)

    def getnnz(self):
        return 0

    def nonzero(self):
        return ([], [])


def test_a_sparse_input_without_data_is_read_through_tocoo():
    dense = np.array([[1, 0], [0, 1], [1, 1], [0, 0]] * 3, dtype=float)
    y = [0, 1, 1, 0] * 3
    reference = fit(dense, y)
    np.testing.assert_array_equal(reference.predict(CoordinateSparse(dense)), reference.predict(dense))
    np.testing.assert_array_equal(fit(CoordinateSparse(dense), y).predict(dense), reference.predict(dense))
    assert Table(CoordinateSparse(dense)).kind == "sparse"


@pytest.mark.parametrize(
    "call",
    [lambda x: Table(x), lambda x: fit(x, [0, 1]), lambda x: fit([[0.0, 0.0], [1.0, 1.0]], [0, 1]).predict(x)],
    ids=["Table", "train", "predict"],
)
def test_a_sparse_input_without_data_or_tocoo_is_refused(call):
    with pytest.raises(TypeError) as caught:
        call(NoStoredValues())
    assert str(caught.value) == "Input could not be interpreted as rows or named columns."


# --- complex values ------------------------------------------------------------

COMPLEX = "Complex values are not supported; inputs must be real numbers."

COMPLEX_FEATURES = {
    "complex128 C": lambda: X.astype(np.complex128),
    "complex64 F": lambda: np.asfortranarray(X.astype(np.complex64)),
    "real-valued complex": lambda: X + 0j,
    "complex rows": lambda: [row for row in X.astype(np.complex128)],
    "NumPy complex scalars": lambda: [[np.complex64(v) for v in row] for row in ROWS],
    "object array of Python complex": lambda: X.astype(np.complex128).astype(object),
    "Python complex in rows": lambda: [[complex(v) for v in row] for row in ROWS],
    "pandas": lambda: pytest.importorskip("pandas").DataFrame(X.astype(np.complex128)),
    "__array__ object": lambda: ArrayLike(X.astype(np.complex128)),
}


@pytest.mark.parametrize("make", COMPLEX_FEATURES.values(), ids=COMPLEX_FEATURES.keys())
@pytest.mark.parametrize(
    "call",
    [lambda x, model: fit(x, Y), lambda x, model: Table(x), lambda x, model: model.predict(x),
     lambda x, model: model.predict_proba(x)],
    ids=["train", "Table", "predict", "predict_proba"],
)
def test_complex_features_are_refused(make, call, model):
    with pytest.raises(TypeError) as caught:
        call(make(), model)
    assert str(caught.value) == COMPLEX


@pytest.mark.parametrize(
    "call",
    [
        lambda: fit(X, Y.astype(np.complex128)),
        lambda: fit(X, [np.complex128(v) for v in Y]),
        lambda: Table(X, Y.astype(np.complex64).reshape(-1, 1)),
        lambda: fit(FakeSparse((2, 2), [0], [0], data=np.array([1 + 0j])), [0, 1]),
        lambda: fit(ROWS, Y).predict({"f0": np.array([1j]), "f1": [0.0], "f2": [0.0]}),
        lambda: fit(ROWS, Y).predict(X[0].astype(np.complex128)),
    ],
    ids=["complex y", "list of complex scalars", "complex column y", "complex sparse data", "complex named column",
         "one complex sample"],
)
def test_complex_targets_and_other_inputs_are_refused(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == COMPLEX


# --- prediction-only forms --------------------------------------------------


def test_prediction_inputs_of_one_sample_and_named_columns(model, reference):
    row = ROWS[7]
    assert model.predict(row).tolist() == [reference[7]]
    assert model.predict({f"f{j}": v for j, v in enumerate(row)}).tolist() == [reference[7]]
    named = {f"f{j}": X[:, j].tolist() for j in range(3)}
    np.testing.assert_array_equal(model.predict(named), reference)
    np.testing.assert_array_equal(model.predict(Table(X)), reference)
    assert model.predict(np.broadcast_to(X[7], (300, 3))).tolist() == [reference[7]] * 300  # zero row stride
    assert model.predict(np.zeros((0, 3))).tolist() == []


@pytest.mark.parametrize(
    "x, n", [([[], []], 2), (np.zeros((2, 0)), 2), (np.zeros((2, 0), order="F"), 2), (Method("to_pydict", {}), 0)]
)
def test_rows_without_features_are_counted_in_every_form(x, n):
    assert len(fit(np.zeros((3, 0)), [0, 1, 0]).predict(x)) == n


def test_uninterpretable_prediction_input(model):
    for x in (5, None, {"f0": "a"}, Method("toarray", "x")):
        with pytest.raises(TypeError, match="^Input could not be interpreted as rows or named columns.$"):
            model.predict(x)


def test_dict_of_columns_is_not_training_input():
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        Table({"a": [1.0, 2.0], "b": [3.0, 4.0]}, [0, 1])


def test_unequal_columns_from_to_pydict():
    with pytest.raises(ValueError, match="^Column-oriented input must contain equally sized columns.$"):
        Table(Method("to_pydict", {"a": [1.0, 2.0], "b": [3.0]}))


# --- exceptions raised by user code pass through ----------------------------


class Boom(Exception):
    pass


def boom():
    raise Boom("from user code")


class RaisingLookup:
    @property
    def collect(self):
        raise KeyError("lookup")


def raising_rows():
    yield [1.0]
    raise Boom("from iteration")


@pytest.mark.parametrize(
    "x, y, error",
    [
        (type("T", (), {"toarray": lambda self: boom()})(), [0], Boom),
        (type("A", (), {"__array__": lambda self: boom()})(), [0], Boom),
        (type("P", (), {"to_pydict": lambda self: boom()})(), [0], Boom),
        (RaisingLookup(), [0], KeyError),
        (raising_rows(), [0], Boom),
        ([[1.0]], type("Y", (), {"tolist": lambda self: boom()})(), Boom),
        ([[1.0]], type("Y", (), {"to_pylist": lambda self: boom()})(), Boom),
    ],
    ids=["toarray", "__array__", "to_pydict", "attribute lookup", "iteration", "y.tolist",
         "y.to_pylist"],
)
def test_user_exceptions_pass_through(x, y, error):
    with pytest.raises(error):
        Table(x, y)


def test_prediction_discards_conversion_errors_before_refusing(model):
    with pytest.raises(TypeError, match="^Input could not be interpreted"):
        model.predict(type("T", (), {"toarray": lambda self: boom()})())


def test_endless_probe_chain_is_a_recursion_error():
    class Endless:
        def toarray(self):
            return Endless()

    with pytest.raises(RecursionError):
        Table(Endless())


# --- properties over arbitrary inputs --------------------------------------


@settings(max_examples=60, deadline=None)
@given(x=hnp.arrays(np.float64, st.tuples(st.integers(1, 12), st.just(3)),
                    elements=st.floats(allow_nan=True, allow_infinity=True, width=64)),
       layout=st.sampled_from(["C", "F", "strided", "reversed"]))
def test_numpy_layouts_predict_like_lists(model, x, layout):
    view = {"C": np.ascontiguousarray, "F": np.asfortranarray, "strided": strided, "reversed": reversed_view}[layout](x)
    np.testing.assert_array_equal(model.predict(view), model.predict(x.tolist()))


@settings(max_examples=60, deadline=None)
@given(x=hnp.arrays(st.sampled_from([np.int64, np.int32, np.bool_, np.float32, np.uint16]),
                    st.tuples(st.integers(1, 12), st.just(3))))
def test_numpy_dtypes_predict_like_python_numbers(model, x):
    np.testing.assert_array_equal(model.predict(x), model.predict([[float(v) for v in r] for r in x]))


BAD_CELLS = st.sampled_from([None, "1.5", [1.0], {}, object(), 1j])


@settings(max_examples=40, deadline=None)
@given(n_rows=st.integers(1, 5), n_cols=st.integers(1, 4), bad=BAD_CELLS, data=st.data())
def test_a_non_number_anywhere_is_a_type_error(n_rows, n_cols, bad, data):
    rows = [[float(r * n_cols + c) for c in range(n_cols)] for r in range(n_rows)]
    rows[data.draw(st.integers(0, n_rows - 1))][data.draw(st.integers(0, n_cols - 1))] = bad
    with pytest.raises(TypeError):
        Table(rows, list(range(n_rows)))
