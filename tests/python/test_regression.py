"""Single regression trees through the Python surface: training, prediction,
metadata and the target checks."""

import math
import re

import numpy as np
import pytest

import kestrune

TREE_TYPES = ["cart", "randomized", "oblivious"]
CRITERIA = ["mean", "median"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((600, 4))
    x[:, 3] = x[:, 3] > 0  # a binary feature
    y = np.where(x[:, 0] > 0.2, 10.0, -3.0) + 4.0 * x[:, 3] + x[:, 1] + 0.1 * rng.standard_normal(600)
    return x, y


def raise_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


def r2(predictions, y):
    return 1.0 - np.mean((predictions - y) ** 2) / np.var(y)


@pytest.mark.parametrize("tree_type", TREE_TYPES)
@pytest.mark.parametrize("criterion", CRITERIA)
def test_predict_returns_float64_values_that_fit_the_targets(data, tree_type, criterion):
    x, y = data
    model = kestrune.train(x, y, task="regression", tree_type=tree_type, criterion=criterion, canaries=0)
    predictions = model.predict(x)
    assert predictions.dtype == np.float64
    assert predictions.shape == (len(x),)
    assert r2(predictions, y) > 0.9
    # Same tree, same answers, whatever the core count.
    again = kestrune.train(x, y, task="regression", tree_type=tree_type, criterion=criterion, canaries=0,
                           physical_cores=1)
    np.testing.assert_array_equal(again.predict(x), predictions)


@pytest.mark.parametrize(
    "criterion, left, right",
    [("mean", 1.2, 8.8), ("median", 1.0, 9.0)],
)
def test_a_single_split_predicts_the_mean_or_median_of_each_side(criterion, left, right):
    x = np.arange(10.0).reshape(-1, 1)
    y = np.array([1, 1, 1, 2, 1, 8, 9, 9, 9, 9], dtype=np.float64)
    model = kestrune.train(x, y, task="regression", criterion=criterion, max_depth=1, canaries=0)
    np.testing.assert_array_equal(model.predict(x), [left] * 5 + [right] * 5)
    np.testing.assert_array_equal(model.predict([[-100.0], [100.0]]), [left, right])


def test_predict_proba_is_refused(data):
    x, y = data
    model = kestrune.train(x, y, task="regression")
    with raise_exactly(ValueError, "predict_proba is only available for classification models."):
        model.predict_proba(x)


@pytest.mark.parametrize("criterion, reported", [("auto", "mean"), ("mean", "mean"), ("median", "median")])
def test_metadata_of_a_single_regression_tree(data, criterion, reported):
    x, y = data
    model = kestrune.train(x, y, task="regression", tree_type="oblivious", criterion=criterion, canaries=1)
    assert (model.algorithm, model.task, model.tree_type, model.criterion) == (
        "dt", "regression", "oblivious", reported)
    assert (model.max_depth, model.min_samples_split, model.min_samples_leaf) == (8, 2, 1)
    assert model.canaries == 1
    assert model.max_features is None
    assert model.seed is None
    assert model.n_trees is None
    assert model.compute_oob is False
    assert model.bootstrap is False
    assert model.oob_score is None
    assert model.learning_rate is None
    assert model.top_gradient_fraction is None
    assert model.other_gradient_fraction is None


@pytest.mark.parametrize(
    "bad, shown",
    [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")],
)
def test_non_finite_targets_are_refused_with_their_row(bad, shown):
    x = [[float(i)] for i in range(5)]
    y = [0.5, 1.5, 2.5, bad, 4.5]
    message = f"Regression targets must be finite values. Found {shown} at row 3."
    for task in ["regression", "auto"]:  # a plain list is inferred as regression
        with raise_exactly(ValueError, message):
            kestrune.train(x, y, task=task)


@pytest.mark.parametrize("tree_type", TREE_TYPES)
@pytest.mark.parametrize("criterion", CRITERIA)
def test_one_row_and_constant_targets_give_one_value(tree_type, criterion):
    one = kestrune.train([[2.5, -1.0]], [3.5], task="regression", tree_type=tree_type, criterion=criterion)
    np.testing.assert_array_equal(one.predict([[2.5, -1.0], [7.0, 3.0]]), [3.5, 3.5])
    x = np.random.default_rng(1).standard_normal((50, 3))
    constant = kestrune.train(x, np.full(50, -2.25), task="regression", tree_type=tree_type, criterion=criterion)
    np.testing.assert_array_equal(constant.predict(x), np.full(50, -2.25))
