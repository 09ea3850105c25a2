"""Train a kestrune decision tree on the breast-cancer data that ships with
scikit-learn, next to scikit-learn's own DecisionTreeClassifier on the same
split, and look at a few class probabilities.

    python examples/quickstart.py

Runs in a few seconds; nothing is downloaded.
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

import kestrune


def timed(fit):
    start = time.perf_counter()
    model = fit()
    return model, time.perf_counter() - start


def main():
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target
    )
    print(f"breast cancer: {len(x_train)} training rows, {len(x_test)} test rows, {x_train.shape[1]} features")

    # The targets are an int64 array, so the task is inferred as classification.
    # Two canaries (the default) stop growth wherever a shuffled copy of a
    # feature would split as well as the real one.
    model, kestrune_seconds = timed(lambda: kestrune.train(x_train, y_train, max_depth=8))
    kestrune_accuracy = float(np.mean(model.predict(x_test) == y_test))

    peer, sklearn_seconds = timed(lambda: DecisionTreeClassifier(max_depth=8, random_state=0).fit(x_train, y_train))
    sklearn_accuracy = float(np.mean(peer.predict(x_test) == y_test))

    print(f"model: algorithm={model.algorithm} task={model.task} tree_type={model.tree_type} "
          f"criterion={model.criterion} canaries={model.canaries} max_depth={model.max_depth}")
    print()
    print(f"{'':<30}{'accuracy':>10}{'train ms':>10}")
    print(f"{'kestrune':<30}{kestrune_accuracy:>10.3f}{kestrune_seconds * 1e3:>10.2f}")
    print(f"{'sklearn DecisionTreeClassifier':<30}{sklearn_accuracy:>10.3f}{sklearn_seconds * 1e3:>10.2f}")
    print()

    # One column per class, in the order of the class labels (0 malignant, 1 benign).
    probabilities = model.predict_proba(x_test[:5])
    print(f"predict_proba, first 5 test rows ({' / '.join(data.target_names)}):")
    for row, truth in zip(probabilities, y_test[:5]):
        print(f"  {row[0]:.3f} / {row[1]:.3f}   actual: {data.target_names[truth]}")


if __name__ == "__main__":
    main()
