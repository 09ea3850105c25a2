"""Arbitrary Python values fed to train, Table and prediction either give a
result or raise one of the documented exception types; nothing crashes and
nothing else escapes."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kestrune

DOCUMENTED = (ValueError, TypeError, OverflowError)

scalars = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.none(),
    st.text(max_size=3),
    st.complex_numbers(max_magnitude=4),
)

nested = st.recursive(
    scalars,
    lambda children: st.one_of(st.lists(children, max_size=5), st.tuples(children, children)),
    max_leaves=24,
)

# Rectangular nested lists of numbers: the shapes most likely to reach native
# code, including empty rows, single columns and non-finite cells.
numeric_rows = st.integers(0, 6).flatmap(
    lambda width: st.lists(
        st.lists(
            st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-3, 3), st.booleans()),
            min_size=width,
            max_size=width,
        ),
        max_size=8,
    )
)

arrays = hnp.arrays(
    dtype=st.sampled_from(
        [np.float64, np.float32, np.int64, np.int32, np.uint8, np.bool_, np.complex128, np.dtype("<U2")]
    ),
    shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5),
)

column_dicts = st.dictionaries(
    st.one_of(st.sampled_from(["f0", "f1", "f2", "f01", "g"]), st.integers(0, 2)),
    st.one_of(scalars, st.lists(st.floats(allow_nan=True), max_size=4)),
    max_size=4,
)

inputs = st.one_of(nested, numeric_rows, arrays, column_dicts)
targets = st.one_of(st.none(), nested, arrays, st.lists(st.integers(-2, 2), max_size=8))


@st.composite
def training_sets(draw):
    """Features and targets of matching length in several forms, so that most
    examples reach the native table and the learner, with non-finite cells,
    all-binary (sparse) columns, single rows and constant targets."""
    n_rows = draw(st.integers(0, 12))
    width = draw(st.integers(0, 4))
    cell = st.one_of(
        st.sampled_from([0.0, 1.0, -0.0]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-3, 3),
        st.booleans(),
    )
    rows = draw(st.lists(st.lists(cell, min_size=width, max_size=width), min_size=n_rows, max_size=n_rows))
    x = draw(st.sampled_from([rows, np.array(rows, dtype=np.float64).reshape(n_rows, width)]))
    codes = draw(st.lists(st.integers(0, 2), min_size=n_rows, max_size=n_rows))
    y = draw(
        st.sampled_from(
            [
                np.array(codes, dtype=np.int64),
                [float(c) / 2 for c in codes],
                pd.Series([("a", "b", "c")[c] for c in codes], dtype=object),
                np.array(codes, dtype=np.float64)[:, None],
            ]
        )
    )
    return x, y


robust = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def attempt(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except DOCUMENTED:
        return None


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(11)
    x = rng.standard_normal((200, 3))
    x[:, 2] = x[:, 2] > 0  # one binary feature, so binary checks are reached too
    return kestrune.train(x, (x[:, 0] > 0).astype(np.int64), canaries=0)


@robust
@given(x=inputs, y=targets, task=st.sampled_from(["auto", "classification", "regression"]))
def test_train_gives_a_model_or_a_documented_error(x, y, task):
    trained = attempt(kestrune.train, x, y, task=task, canaries=1, max_depth=3)
    if trained is not None:
        attempt(trained.predict, x)
        attempt(trained.predict_proba, x)


@robust
@given(data=training_sets(), tree_type=st.sampled_from(["cart", "id3", "c45", "randomized", "oblivious"]))
def test_well_shaped_data_trains_or_fails_with_a_documented_error(data, tree_type):
    x, y = data
    trained = attempt(kestrune.train, x, y, tree_type=tree_type, canaries=1, min_samples_leaf=1)
    if trained is not None:
        assert len(trained.predict(x)) == len(x)
        attempt(trained.predict_proba, x)


@robust
@given(
    bins=st.one_of(scalars, nested),
    max_features=st.one_of(scalars, nested),
    learning_rate=st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True)),
)
def test_parsed_arguments_give_a_model_or_a_documented_error(bins, max_features, learning_rate):
    attempt(
        kestrune.train,
        [[0.0, 1.0], [1.0, 0.0], [2.0, 1.0]],
        np.array([0, 1, 1]),
        bins=bins,
        max_features=max_features,
        learning_rate=learning_rate,
    )


@robust
@given(x=inputs, y=targets)
def test_table_gives_a_table_or_a_documented_error(x, y):
    table = attempt(kestrune.Table, x, y, canaries=1)
    if table is not None and y is None:
        attempt(kestrune.train, table, max_depth=2)


@robust
@given(x=inputs)
def test_prediction_gives_a_result_or_a_documented_error(model, x):
    for method in (model.predict, model.predict_proba):
        result = attempt(method, x)
        if result is not None:
            assert result.dtype == np.float64
            assert len(result) == 0 or result.ndim in (1, 2)


@robust
@given(x=inputs)
def test_a_table_of_any_shape_can_be_offered_for_prediction(model, x):
    table = attempt(kestrune.Table, x)
    if table is not None:
        attempt(model.predict, table)
        attempt(model.predict_proba, table)
