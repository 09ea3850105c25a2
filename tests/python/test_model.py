"""kestrune.Model: prediction from every input form, string labels, batched
LazyFrames, and the metadata properties."""

import threading

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrune


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((600, 4))
    y = np.where(x[:, 0] > 0.3, 2, np.where(x[:, 1] > 0, 1, 0)).astype(np.int64)
    return x, y


@pytest.fixture(scope="module")
def model(data):
    return kestrune.train(*data)


@pytest.fixture(scope="module")
def string_model(data):
    x, y = data
    names = np.array(["no", "yes", "maybe"])[y]
    names[0] = "no"  # "no" appears first, so it is class 0
    return kestrune.train(x, pd.Series(names))


def test_model_cannot_be_constructed_from_python():
    with pytest.raises(TypeError):
        kestrune.Model()
    # The base class's __new__ yields storage without a model: it must be
    # refused, never read.
    empty = kestrune.Model.__mro__[1].__new__(kestrune.Model)
    for use in (lambda: empty.predict([[1.0]]), lambda: empty.predict_proba([[1.0]]), lambda: empty.max_depth):
        with pytest.raises(TypeError, match="Model instances are created by train"):
            use()


def test_methods_report_exact_signatures_and_no_docstring():
    assert kestrune.Model.predict.__text_signature__ == "($self, x)"
    assert kestrune.Model.predict_proba.__text_signature__ == "($self, x)"
    assert not kestrune.Model.predict.__doc__
    assert not kestrune.Model.predict_proba.__doc__


def test_predict_returns_float64_class_labels(model, data):
    x, y = data
    predictions = model.predict(x)
    assert predictions.dtype == np.float64
    assert predictions.shape == (len(x),)
    assert set(np.unique(predictions)) <= {0.0, 1.0, 2.0}
    assert (predictions == y).mean() > 0.9


def test_predict_proba_returns_one_row_per_sample_and_a_column_per_class(model, data):
    x, _ = data
    probabilities = model.predict_proba(x)
    assert probabilities.dtype == np.float64
    assert probabilities.shape == (len(x), 3)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    np.testing.assert_array_equal(probabilities.argmax(axis=1).astype(np.float64), model.predict(x))


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_results_are_independent_arrays(model, data, method):
    x, _ = data
    first = getattr(model, method)(x[:5])
    # NumPy adopted the native buffer: the array owns no data of its own, yet
    # is an ordinary writable C-ordered array.
    assert first.base is not None and not first.flags.owndata
    assert first.flags.c_contiguous and first.flags.writeable
    first[:] = -1.0
    assert (getattr(model, method)(x[:5]) != -1.0).all()


@pytest.mark.parametrize(
    "convert",
    [
        lambda x: x.tolist(),
        lambda x: np.asfortranarray(x),
        lambda x: x[:, ::-1][:, ::-1],  # a strided view
        lambda x: x.astype(np.float32),
        lambda x: pd.DataFrame(x),
        lambda x: pl.DataFrame(x),
        lambda x: {f"f{j}": x[:, j].tolist() for j in range(x.shape[1])},
    ],
    ids=["rows", "fortran", "strided", "float32", "pandas", "polars", "named-columns"],
)
def test_every_input_form_predicts_the_same(model, data, convert):
    x, _ = data
    x = x[:50]
    expected = model.predict(x)
    np.testing.assert_array_equal(model.predict(convert(x)), expected)
    np.testing.assert_array_equal(model.predict_proba(convert(x)), model.predict_proba(x))


def test_the_training_table_predicts_like_its_rows(data):
    # A Table is read through its own bins, which are the model's only when the
    # model was trained on that very table.
    x, y = data
    table = kestrune.Table(x, y)
    model = kestrune.train(table)
    np.testing.assert_array_equal(model.predict(table), model.predict(x))
    np.testing.assert_array_equal(model.predict_proba(table), model.predict_proba(x))


def test_a_flat_list_or_dict_of_scalars_is_one_sample(model, data):
    x, _ = data
    one = x[7]
    expected = model.predict(x[7:8])
    np.testing.assert_array_equal(model.predict(one.tolist()), expected)
    np.testing.assert_array_equal(model.predict({f"f{j}": float(v) for j, v in enumerate(one)}), expected)
    assert model.predict_proba(one.tolist()).shape == (1, 3)


class SparseInterface:
    """The sparse-matrix interface alone: shape, data, getnnz and nonzero."""

    def __init__(self, shape):
        self.shape = shape
        self.data = []

    def getnnz(self):
        return 0

    def nonzero(self):
        return ([], [])


def scipy_sparse(layout):
    return lambda shape: getattr(pytest.importorskip("scipy.sparse"), layout)(shape)


# Every input kind that can hold rows without features, as (n_rows, 0).
FEATURELESS_INPUTS = {
    "rows": lambda n: [[]] * n,
    "numpy C": lambda n: np.zeros((n, 0)),
    "numpy F": lambda n: np.asfortranarray(np.zeros((n, 0))),
    "int32 array": lambda n: np.zeros((n, 0), dtype=np.int32),
    "pandas": lambda n: pd.DataFrame(index=range(n)),
    "csr_matrix": lambda n: scipy_sparse("csr_matrix")((n, 0)),
    "csc_matrix": lambda n: scipy_sparse("csc_matrix")((n, 0)),
    "dok_matrix": lambda n: scipy_sparse("dok_matrix")((n, 0)),
    "csr_array": lambda n: scipy_sparse("csr_array")((n, 0)),
    "sparse interface": lambda n: SparseInterface((n, 0)),
    "dense Table": lambda n: kestrune.Table(np.zeros((n, 0))),
    "sparse Table": lambda n: kestrune.Table(SparseInterface((n, 0))),
}


@pytest.mark.parametrize("make", FEATURELESS_INPUTS.values(), ids=FEATURELESS_INPUTS.keys())
def test_a_model_without_features_predicts_one_value_per_row_in_any_form(make):
    model = kestrune.train(np.zeros((3, 0)), np.array([1, 1, 0]))
    np.testing.assert_array_equal(model.predict(make(2)), [1.0, 1.0])
    probabilities = model.predict_proba(make(2))
    assert probabilities.shape == (2, 2)
    np.testing.assert_array_equal(probabilities, [[1 / 3, 2 / 3]] * 2)


def test_empty_input_gives_empty_results(model):
    assert model.predict([]).shape == (0,)
    assert model.predict_proba([]).shape == (0, 3)


# Every input kind, empty, with the one (binary) feature of a regression model.
EMPTY_INPUTS = {
    "rows": lambda: [],
    "numpy": lambda: np.zeros((0, 1)),
    "named columns": lambda: {"f0": []},
    "csr_matrix": lambda: scipy_sparse("csr_matrix")((0, 1)),
    "dok_matrix": lambda: scipy_sparse("dok_matrix")((0, 1)),
    "sparse Table": lambda: kestrune.Table(SparseInterface((0, 1))),
    "pandas": lambda: pd.DataFrame({"f0": np.zeros(0)}),
    "polars": lambda: pl.DataFrame({"f0": []}, schema={"f0": pl.Float64}),
    "polars LazyFrame": lambda: pl.DataFrame({"f0": []}, schema={"f0": pl.Float64}).lazy(),
    "pyarrow": lambda: pytest.importorskip("pyarrow").table({"f0": np.zeros(0)}),
}


@pytest.mark.parametrize("make", EMPTY_INPUTS.values(), ids=EMPTY_INPUTS.keys())
def test_a_regression_model_refuses_probabilities_for_every_empty_input(make):
    model = kestrune.train([[0.0], [1.0], [0.0], [1.0]], [0.0, 1.0, 0.5, 1.5], canaries=0)
    assert model.task == "regression"
    assert model.predict(make()).shape == (0,)
    with pytest.raises(ValueError) as caught:
        model.predict_proba(make())
    assert str(caught.value) == "predict_proba is only available for classification models."


@pytest.mark.parametrize(
    "x, exception, message",
    [
        ([[0.0, 1.0, 2.0]], ValueError, "Ragged inference row at index 0: expected 4 columns, found 3."),
        (np.zeros((2, 3)), ValueError, "Ragged inference row at index 0: expected 4 columns, found 3."),
        (np.asfortranarray(np.zeros((2, 5))), ValueError, "Ragged inference row at index 0: expected 4 columns, found 5."),
        ([[0.0] * 4, [0.0] * 3], ValueError, "Ragged inference row at index 1: expected 4 columns, found 3."),
        ({"f0": [1.0], "f1": [1.0], "f2": [1.0]}, ValueError, "Missing required feature 'f3'."),
        (kestrune.Table([[0.0, 1.0]]), ValueError, "Inference input has 2 features, but the model expects 4."),
        (object(), TypeError, "Input could not be interpreted as rows or named columns."),
        ([[0.0, "a", 1.0, 2.0]], TypeError, "Input could not be interpreted as rows or named columns."),
    ],
    ids=["short-row", "narrow-array", "wide-fortran", "ragged", "missing-name", "narrow-table", "object", "text"],
)  # fmt: skip
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_bad_inputs_are_refused_with_exact_messages(model, method, x, exception, message):
    with pytest.raises(exception) as info:
        getattr(model, method)(x)
    assert type(info.value) is exception
    assert str(info.value) == message


# --- string labels -------------------------------------------------------------------


def test_string_labels_come_back_from_predict(string_model, data):
    x, y = data
    predictions = string_model.predict(x)
    assert isinstance(predictions, np.ndarray)
    assert predictions.dtype.kind == "U"
    assert predictions.shape == (len(x),)
    expected = np.array(["no", "yes", "maybe"])[y]
    assert (predictions == expected).mean() > 0.9


def test_string_label_probabilities_follow_first_appearance(string_model, data):
    x, _ = data
    probabilities = string_model.predict_proba(x)
    assert probabilities.shape == (len(x), 3)
    labels = np.array(["no", "yes", "maybe"])  # order of first appearance in the target
    np.testing.assert_array_equal(labels[probabilities.argmax(axis=1)], string_model.predict(x))


def test_string_labels_from_a_list_like_with_tolist(data):
    x, _ = data
    model = kestrune.train(x[:3].tolist(), pd.Series(["no", "yes", "no"]), canaries=0, min_samples_split=2)
    assert set(model.predict(x[:3].tolist())) <= {"no", "yes"}
    assert model.predict_proba(x[:3].tolist()).shape == (3, 2)


# --- LazyFrame batching -------------------------------------------------------------


def spying_lazyframe(frame, slices):
    """Passes for a polars LazyFrame and records every slice requested."""

    class LazyFrame:
        def collect(self):
            raise AssertionError("a LazyFrame is predicted in slices, never collected whole")

        def slice(self, offset, length):
            slices.append((offset, length))
            return frame.slice(offset, length)

    LazyFrame.__module__ = "polars.lazyframe.frame"
    return LazyFrame()


@pytest.fixture(scope="module")
def big_frame():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((25_000, 4))
    return x, pl.DataFrame(x, schema=[f"c{j}" for j in range(4)])


@pytest.mark.parametrize(
    "n_rows, expected_slices",
    [
        (25_000, [(0, 10_000), (10_000, 10_000), (20_000, 10_000)]),
        (20_000, [(0, 10_000), (10_000, 10_000), (20_000, 10_000)]),  # the empty third slice ends it
        (9_999, [(0, 10_000)]),
        (0, [(0, 10_000)]),
    ],
)
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_lazyframes_are_predicted_in_slices_of_10000(model, big_frame, n_rows, expected_slices, method):
    x, frame = big_frame
    slices = []
    result = getattr(model, method)(spying_lazyframe(frame.head(n_rows).lazy(), slices))
    assert slices == expected_slices
    assert len(result) == n_rows
    expected = getattr(model, method)(x[:n_rows])
    assert result.shape == expected.shape  # with no rows too: (0, classes) for probabilities
    np.testing.assert_array_equal(result, expected)


def test_a_real_lazyframe_predicts_like_its_dataframe(model, big_frame):
    x, frame = big_frame
    np.testing.assert_array_equal(model.predict(frame.lazy()), model.predict(x))


def test_other_objects_with_collect_and_slice_are_collected_whole(model, big_frame):
    x, frame = big_frame

    class NotPolars:
        def collect(self):
            return frame.head(12_000)

        def slice(self, offset, length):
            raise AssertionError("only a polars LazyFrame is sliced")

    np.testing.assert_array_equal(model.predict(NotPolars()), model.predict(x[:12_000]))


def test_exceptions_from_slice_pass_through(model):
    class LazyFrame:
        def collect(self):
            return None

        def slice(self, offset, length):
            raise KeyError("slice failed")

    LazyFrame.__module__ = "polars"
    with pytest.raises(KeyError, match="slice failed"):
        model.predict(LazyFrame())


# --- metadata -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "tree_type, criterion, resolved",
    [
        ("cart", "auto", "gini"),
        ("cart", "entropy", "entropy"),
        ("id3", "auto", "entropy"),
        ("c45", "gini", "gini"),
        ("randomized", "auto", "gini"),
        ("oblivious", "auto", "gini"),
    ],
)
def test_single_tree_metadata(data, tree_type, criterion, resolved):
    x, y = data
    model = kestrune.train(x, y, tree_type=tree_type, criterion=criterion, canaries=3, max_depth=5)
    assert (model.algorithm, model.task, model.tree_type, model.criterion) == (
        "dt", "classification", tree_type, resolved
    )  # fmt: skip
    assert (model.canaries, model.max_depth, model.min_samples_split, model.min_samples_leaf) == (3, 5, 2, 1)
    for absent in ("n_trees", "max_features", "seed", "oob_score", "learning_rate", "top_gradient_fraction",
                   "other_gradient_fraction"):  # fmt: skip
        assert getattr(model, absent) is None, absent
    assert model.compute_oob is False
    assert model.bootstrap is False


def test_limits_report_what_was_given(data):
    x, y = data
    model = kestrune.train(x, y, max_depth=3, min_samples_split=7, min_samples_leaf=4, canaries=0)
    assert (model.max_depth, model.min_samples_split, model.min_samples_leaf, model.canaries) == (3, 7, 4, 0)


def test_metadata_properties_are_read_only(model):
    with pytest.raises(AttributeError):
        model.algorithm = "rf"


# --- threads --------------------------------------------------------------------------


def test_one_model_predicts_from_many_threads(model, data):
    x, _ = data
    expected = model.predict(x)
    results = [None] * 4

    def work(slot):
        results[slot] = [model.predict(x) for _ in range(20)]

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for per_thread in results:
        for result in per_thread:
            np.testing.assert_array_equal(result, expected)
