"""The model document from Python: serialize / to_ir_json, deserialize,
tree_count, the string-label refusals, and pickling (pickle, deepcopy,
joblib), whose round trips must predict bit for bit what the original does."""

import copy
import json
import pickle

import joblib
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrune

FAMILIES = [
    ("dt", "classification", "cart"),
    ("dt", "classification", "c45"),
    ("dt", "regression", "oblivious"),
    ("rf", "classification", "randomized"),
    ("rf", "regression", "cart"),
    ("gbm", "classification", "cart"),
    ("gbm", "regression", "oblivious"),
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 4))
    x[:, 3] = rng.integers(0, 2, size=600)  # a binary feature
    x[::17, 0] = np.nan                      # non-finite training values
    x[::23, 1] = np.inf
    x[::29, 1] = -np.inf
    labels = (np.nan_to_num(x[:, 0]) + x[:, 3] > 0.5).astype(np.int64) * 3 - 1  # classes -1 and 2
    values = np.nan_to_num(x[:, 0], nan=1.0) * 2.0 + x[:, 3]
    return x, labels, values


def train(data, algorithm, task, tree_type, **extra):
    x, labels, values = data
    y = labels if task == "classification" else values
    return kestrune.train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, canaries=0, max_depth=4,
                          n_trees=None if algorithm == "dt" else 5, seed=3, physical_cores=1, **extra)


def same_predictions(a, b, x, task):
    assert np.array_equal(a.predict(x), b.predict(x), equal_nan=True)
    if task == "classification":
        assert np.array_equal(a.predict_proba(x), b.predict_proba(x))


@pytest.mark.parametrize("algorithm,task,tree_type", FAMILIES)
def test_documents_round_trip_with_identical_predictions(data, algorithm, task, tree_type):
    x = data[0]
    model = train(data, algorithm, task, tree_type)
    compact = model.serialize()
    pretty = model.serialize(pretty=True)
    assert compact == model.to_ir_json() and pretty == model.to_ir_json(pretty=True)
    assert json.loads(compact) == json.loads(pretty)
    assert "\n" not in compact and '": ' not in compact and ', "' not in compact
    assert pretty.startswith('{\n  "ir_version": "1.0.0",\n  "format_name": "kestrune-ir",\n')
    restored = kestrune.Model.deserialize(compact)
    assert isinstance(restored, kestrune.Model)
    same_predictions(model, restored, x, task)
    assert restored.serialize() == compact
    assert restored.tree_count == model.tree_count == (1 if algorithm == "dt" else 5)
    assert restored.predict(x).dtype == np.float64


@pytest.mark.parametrize("algorithm,task,tree_type", FAMILIES)
def test_pickle_deepcopy_and_joblib_keep_predictions(data, algorithm, task, tree_type, tmp_path):
    x = data[0]
    model = train(data, algorithm, task, tree_type)
    joblib.dump(model, tmp_path / "model.joblib")
    for copy_ in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model), joblib.load(tmp_path / "model.joblib")):
        assert type(copy_) is kestrune.Model
        same_predictions(model, copy_, x, task)
        assert copy_.algorithm == model.algorithm and copy_.n_trees == model.n_trees


def test_string_labels_refuse_the_document_but_survive_pickling(data):
    x, labels, _ = data
    names = np.where(labels > 0, "yes", "no")
    model = kestrune.train(x, names, canaries=0, max_depth=3)
    with pytest.raises(ValueError, match="^Serialization is not supported for models trained with string class "
                                         "labels.$"):
        model.serialize()
    with pytest.raises(ValueError, match="^IR export is not supported for models trained with string class labels.$"):
        model.to_ir_json(pretty=True)
    for copy_ in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert copy_.predict(x).tolist() == model.predict(x).tolist()
        assert set(copy_.predict(x).tolist()) == {"yes", "no"}
        assert np.array_equal(copy_.predict_proba(x), model.predict_proba(x))
        with pytest.raises(ValueError, match="^Serialization is not supported"):
            copy_.serialize()


def test_bad_documents_and_arguments(data):
    model = train(data, "dt", "regression", "cart")
    document = json.loads(model.serialize())
    with pytest.raises(TypeError, match="argument 'serialized'"):
        kestrune.Model.deserialize(b"{}")
    with pytest.raises(TypeError, match="argument 'pretty'"):
        model.serialize(pretty=1)
    with pytest.raises(ValueError, match="^Invalid JSON: .+\\.$"):
        kestrune.Model.deserialize("{}")
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        kestrune.Model.deserialize(model.serialize()[:-1])
    document["ir_version"] = "1.0.1"
    with pytest.raises(ValueError, match="^Unsupported IR version: 1.0.1.$"):
        kestrune.Model.deserialize(json.dumps(document))
    document["ir_version"] = "1.0.0"
    document["model"]["trees"][0]["root_node_id"] = 10 ** 6
    with pytest.raises(ValueError, match="^Invalid tree node: "):
        kestrune.Model.deserialize(json.dumps(document))
    state = model.__getstate__()
    with pytest.raises(ValueError, match="^Unsupported pickled Model state.$"):
        kestrune.Model.__new__(kestrune.Model).__setstate__((99,) + tuple(state[1:]))


def test_extra_members_and_member_order_are_accepted(data):
    x = data[0]
    model = train(data, "rf", "classification", "cart")
    document = json.loads(model.serialize())
    document["vendor_extension"] = {"anything": [1, 2, 3]}
    document["model"]["trees"][0]["comment"] = "ignored"
    reordered = dict(reversed(list(document.items())))
    restored = kestrune.Model.deserialize(json.dumps(reordered))
    same_predictions(model, restored, x, "classification")


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2 ** 32 - 1), algorithm=st.sampled_from(["dt", "rf", "gbm"]),
       classification=st.booleans(), special=st.sampled_from([np.nan, np.inf, -np.inf, -0.0, 1e300]))
def test_any_model_round_trips_bit_for_bit(seed, algorithm, classification, special):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(80, 3))
    x[rng.integers(0, 80, size=10), rng.integers(0, 3, size=10)] = special
    y = (rng.random(80) > 0.5).astype(np.int64) if classification else rng.normal(size=80)
    model = kestrune.train(x, y, algorithm=algorithm, task="classification" if classification else "regression",
                           canaries=0, n_trees=None if algorithm == "dt" else 3, max_depth=5, seed=seed,
                           physical_cores=1)
    probe = np.vstack([x, rng.normal(size=(20, 3)), np.full((1, 3), np.nan), np.full((1, 3), -np.inf)])
    for restored in (kestrune.Model.deserialize(model.serialize()), pickle.loads(pickle.dumps(model))):
        same_predictions(model, restored, probe, "classification" if classification else "regression")


def test_text_signatures():
    assert kestrune.Model.serialize.__text_signature__ == "($self, pretty=False)"
    assert kestrune.Model.to_ir_json.__text_signature__ == "($self, pretty=False)"
    assert kestrune.Model.deserialize.__text_signature__ == "($cls, serialized)"
