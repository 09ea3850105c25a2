"""Gradient-boosted trees from Python: training, the "gbm" properties,
labels, determinism across core counts and the refusals."""

import numpy as np
import pytest

import kestrune


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1500, 5))
    return x, (x[:, 0] + x[:, 1] > 0).astype(np.int64), 2.0 * x[:, 0] + 0.1 * rng.normal(size=1500)


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_gbm_properties_come_from_the_boosting_metadata(data, task):
    x, labels, values = data
    y = labels if task == "classification" else values
    model = kestrune.train(x, y, algorithm="gbm", n_trees=15, canaries=0, seed=5, bootstrap=True,
                           learning_rate=0.3, physical_cores=1)
    expected = {
        "algorithm": "gbm", "task": task, "tree_type": "cart", "criterion": "second_order", "canaries": 0,
        "max_depth": 8, "min_samples_split": 2, "min_samples_leaf": 1, "n_trees": 15,
        "max_features": 2 if task == "classification" else 1, "seed": 5, "compute_oob": False, "bootstrap": True,
        "oob_score": None, "learning_rate": 0.3, "top_gradient_fraction": 0.2, "other_gradient_fraction": 0.1,
    }
    assert {name: getattr(model, name) for name in expected} == expected


def test_gbm_learns_and_keeps_string_labels(data):
    x, labels, values = data
    classifier = kestrune.train(x, labels, algorithm="gbm", n_trees=40, canaries=0, learning_rate=0.3)
    assert (classifier.predict(x) == labels).mean() > 0.95
    proba = classifier.predict_proba(x[:50])
    assert proba.shape == (50, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    regressor = kestrune.train(x, values, algorithm="gbm", n_trees=40, canaries=0, learning_rate=0.3)
    assert np.corrcoef(regressor.predict(x), values)[0, 1] > 0.99
    words = np.where(labels == 1, "yes", "no")
    named = kestrune.train(x, words, algorithm="gbm", n_trees=20, canaries=0, learning_rate=0.3)
    assert (named.predict(x) == words).mean() > 0.95


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_gbm_is_the_same_on_any_core_count(data, tree_type):
    x, labels, _ = data
    fits = [kestrune.train(x, labels, algorithm="gbm", tree_type=tree_type, n_trees=10, canaries=0,
                           physical_cores=cores) for cores in (1, 2)]
    assert fits[0].n_trees == fits[1].n_trees > 0
    np.testing.assert_array_equal(fits[0].predict_proba(x), fits[1].predict_proba(x))


def test_no_trees_predict_the_mean_target(data):
    x, _, values = data
    model = kestrune.train(x, values, algorithm="gbm", n_trees=0)
    assert model.n_trees == 0
    # The mean of the targets summed in row order (NumPy's mean sums pairwise).
    np.testing.assert_array_equal(model.predict(x[:3]), np.full(3, sum(values.tolist()) / len(values)))


@pytest.mark.parametrize("arguments, y, message", [
    ({"top_gradient_fraction": 0.6, "other_gradient_fraction": 0.5}, "values",
     "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
     "other_gradient_fraction must be at most 1. Found 0.5."),
    ({}, "three", "Gradient boosting currently supports binary classification only. Found 3 classes."),
])
def test_gbm_refusals_are_value_errors(data, arguments, y, message):
    x, _, values = data
    target = values if y == "values" else np.arange(len(x)) % 3
    with pytest.raises(ValueError) as raised:
        kestrune.train(x, target, algorithm="gbm", **arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_tiny_constant_and_single_feature_tables_train(tree_type):
    one_row = kestrune.train(np.array([[1.0, 2.0]]), np.array([3.0]), algorithm="gbm", tree_type=tree_type)
    np.testing.assert_array_equal(one_row.predict([[1.0, 2.0]]), [3.0])
    rng = np.random.default_rng(1)
    constant = kestrune.train(rng.normal(size=(50, 3)), np.full(50, 7.0), algorithm="gbm", tree_type=tree_type)
    np.testing.assert_array_equal(constant.predict([[0.0, 0.0, 0.0]]), [7.0])
    x = rng.normal(size=(200, 1))
    single = kestrune.train(x, (x[:, 0] > 0).astype(np.int64), algorithm="gbm", tree_type=tree_type, canaries=0,
                            n_trees=20)
    assert (single.predict(x) == (x[:, 0] > 0)).all()


def test_scores_that_overflow_fail_with_the_learners_message():
    # Finite targets whose mean overflows: the first gradients are infinite.
    x = np.random.default_rng(2).normal(size=(10, 2))
    with pytest.raises(ValueError) as raised:
        kestrune.train(x, np.full(10, 1.5e308), algorithm="gbm", n_trees=3, canaries=0)
    assert str(raised.value).startswith("Gradients must be finite values. Found ")


def test_probabilities_of_a_boosted_regressor_are_refused(data):
    x, _, values = data
    model = kestrune.train(x, values, algorithm="gbm", n_trees=2)
    with pytest.raises(ValueError) as raised:
        model.predict_proba(x[:2])
    assert str(raised.value) == "predict_proba is only available for classification models."
