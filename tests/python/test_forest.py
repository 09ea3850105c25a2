"""Random forests from Python: training, prediction, the out-of-bag score and
the metadata properties of an "rf" model."""

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

import kestrune

REGRESSION_PROBA = "predict_proba is only available for classification models."


def raise_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


@pytest.fixture(scope="module")
def cancer():
    x, y = load_breast_cancer(return_X_y=True)
    return x, y.astype(np.int64)


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


@pytest.fixture(scope="module")
def classifier(cancer):
    return kestrune.train(*cancer, algorithm="rf", n_trees=40, compute_oob=True, seed=5)


@pytest.fixture(scope="module")
def regressor(diabetes):
    return kestrune.train(*diabetes, algorithm="rf", task="regression", n_trees=40)


# --- metadata ---------------------------------------------------------------


def test_classification_forest_metadata(classifier):
    m = classifier
    assert (m.algorithm, m.task, m.tree_type, m.criterion) == ("rf", "classification", "cart", "gini")
    # Members train without canaries, whatever the table holds (default 2).
    assert m.canaries == 0
    assert (m.n_trees, m.max_features, m.seed) == (40, 5, 5)  # floor(sqrt(30)) features per node
    assert (m.max_depth, m.min_samples_split, m.min_samples_leaf) == (8, 2, 1)
    assert m.compute_oob is True
    assert isinstance(m.oob_score, float) and 0.9 < m.oob_score <= 1.0
    assert m.bootstrap is False
    assert (m.learning_rate, m.top_gradient_fraction, m.other_gradient_fraction) == (None, None, None)


def test_regression_forest_metadata(regressor):
    m = regressor
    assert (m.algorithm, m.task, m.tree_type, m.criterion) == ("rf", "regression", "cart", "mean")
    assert (m.canaries, m.n_trees, m.max_features, m.seed) == (0, 40, 3, None)  # floor(10 / 3)
    assert (m.compute_oob, m.oob_score, m.bootstrap) == (False, None, False)


@pytest.mark.parametrize(
    "max_features, task, resolved",
    [(None, "classification", 5), ("all", "classification", 30), ("third", "classification", 10),
     ("sqrt", "regression", 5), (None, "regression", 10), (100, "classification", 30), (3, "regression", 3)],
)
def test_max_features_reports_the_resolved_count(cancer, max_features, task, resolved):
    model = kestrune.train(*cancer, algorithm="rf", task=task, n_trees=2, max_features=max_features)
    assert model.max_features == resolved


def test_default_tree_count_is_1000():
    x = np.arange(40, dtype=np.float64).reshape(20, 2)
    y = (x[:, 0] > 15).astype(np.int64)
    assert kestrune.train(x, y, algorithm="rf").n_trees == 1000


@pytest.mark.parametrize(
    "kwargs, message",
    [({"n_trees": 0}, "Random forest requires at least one tree. Received 0."),
     ({"max_features": 0}, "max_features must be at least 1 when provided as an integer. Received 0."),
     ({"n_trees": 0, "max_features": 0}, "Random forest requires at least one tree. Received 0.")],
)
def test_configuration_errors(cancer, kwargs, message):
    with raise_exactly(ValueError, message):
        kestrune.train(*cancer, algorithm="rf", **kwargs)


# --- prediction ---------------------------------------------------------------


def test_classification_forest_predicts_labels_and_probabilities(classifier, cancer):
    x, y = cancer
    probabilities = classifier.predict_proba(x)
    assert probabilities.shape == (len(x), 2)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    predictions = classifier.predict(x)
    np.testing.assert_array_equal(predictions, np.argmax(probabilities, axis=1).astype(np.float64))
    assert (predictions == y).mean() > 0.95


def test_string_labels_come_back(cancer):
    x, y = cancer
    names = np.where(y == 1, "benign", "malignant")
    model = kestrune.train(x, pd.Series(names), algorithm="rf", n_trees=10)
    assert (model.predict(x) == names).mean() > 0.95


def test_regression_forest_predicts_values_and_refuses_probabilities(regressor, diabetes):
    x, y = diabetes
    predictions = regressor.predict(x)
    assert predictions.dtype == np.float64 and predictions.shape == (len(x),)
    assert np.corrcoef(predictions, y)[0, 1] > 0.8
    with raise_exactly(ValueError, REGRESSION_PROBA):
        regressor.predict_proba(x)


def test_regression_out_of_bag_score(diabetes):
    x, y = diabetes
    model = kestrune.train(x, y, algorithm="rf", task="regression", n_trees=30, compute_oob=True)
    assert 0.2 < model.oob_score < 0.7
    constant = kestrune.train(x, np.full(len(x), 3.5), algorithm="rf", task="regression", n_trees=5,
                              compute_oob=True)
    assert constant.compute_oob is True and constant.oob_score is None


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_same_forest_on_one_two_or_eight_cores(cancer, task):
    x, y = cancer
    models = [kestrune.train(x, y, algorithm="rf", task=task, n_trees=16, compute_oob=True, physical_cores=cores)
              for cores in (1, 2, 8)]
    for other in models[1:]:
        np.testing.assert_array_equal(other.predict(x), models[0].predict(x))
        assert other.oob_score == models[0].oob_score
