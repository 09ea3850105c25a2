"""Missing values: every NaN, whatever its sign, is one value in training and
in prediction. NumPy and pandas give 0/0 and inf - inf the sign bit, so ratio
features with zero denominators are where this shows."""

import numpy as np
import pandas as pd
import pytest

import kestrune


def negative_nans_from_zero_over_zero(count):
    with np.errstate(invalid="ignore"):
        return np.zeros(count) / np.zeros(count)


def negative_nans_from_inf_minus_inf(count):
    with np.errstate(invalid="ignore"):
        return np.full(count, np.inf) - np.full(count, np.inf)


def negative_nans_from_a_pandas_ratio(count):
    return (pd.Series(np.zeros(count)) / pd.Series(np.zeros(count))).to_numpy()


# Six ordinary values and two missing ones, four rows each: with automatic
# binning the missing rows fill a bin of their own only at the top. The
# missing rows and the two smallest values are class 1, so a tree that
# trained them at the bottom groups them with the small values, while
# prediction sends a missing value to the top bin, beside the large values.
def ratio_problem(make_nans):
    nans = make_nans(2)
    assert np.isnan(nans).all() and np.signbit(nans).all()
    x = np.repeat(np.concatenate([np.arange(6.0), nans]), 4).reshape(-1, 1)
    y = np.repeat(np.array([1, 1, 0, 0, 0, 0, 1, 1], dtype=np.int64), 4)
    return x, y


@pytest.mark.parametrize(
    "make_nans",
    [negative_nans_from_zero_over_zero, negative_nans_from_inf_minus_inf, negative_nans_from_a_pandas_ratio],
)
def test_a_tree_separating_negative_nans_predicts_its_training_rows(make_nans):
    x, y = ratio_problem(make_nans)
    model = kestrune.train(x, y, max_depth=3, canaries=0)
    assert (model.predict(x) == y).mean() == 1.0
    # A missing value is missing whatever its sign: np.nan is predicted alike.
    flipped = np.where(np.isnan(x), np.nan, x)
    assert not np.signbit(flipped[np.isnan(flipped)]).any()
    np.testing.assert_array_equal(model.predict(flipped), y)
    np.testing.assert_array_equal(model.predict_proba(flipped), model.predict_proba(x))


def test_a_prepared_table_trains_and_predicts_missing_values_like_its_rows():
    x, y = ratio_problem(negative_nans_from_zero_over_zero)
    table = kestrune.Table(x, y, canaries=0)
    model = kestrune.train(table, max_depth=3)
    np.testing.assert_array_equal(model.predict(table), y)
    np.testing.assert_array_equal(model.predict(x.tolist()), y)
