"""kestrune gradient boosting against LightGBM (GOSS) and XGBoost (hist), from
the Python surface, on the same data and splits.

All three: 100 iterations, max_depth 6, learning rate 0.1, L2 1.0, two
threads. LightGBM runs GOSS with kestrune's top/other rates (0.2 / 0.1),
num_leaves 2^depth, min_sum_hessian_in_leaf 1e-3, min_child_samples 1;
XGBoost runs hist with the same depth, rate and lambda. kestrune trains with
max_features "all" (its default samples per node over real and canary
columns) at canaries 0 and 2. Fit time includes each library's own binning.

Datasets: synthetic-clf / synthetic-reg (make_classification /
make_regression, --rows x 50), breast-cancer, digits restricted to two
classes (0 against the rest), diabetes. Split: 75/25, random_state 0.
Prints fit seconds, the held-out score (accuracy, or R^2) and the ratio of
each fit time to LightGBM's. Shared machines drift by tens of percent from
one minute to the next, so every library runs --repeats times, the libraries
taking turns within each round, and the fastest round of each counts.

    python bench/python_boosting.py [--rows 1000000] [--datasets ...] [--repeats 3]
"""

import argparse
import os
import time

import numpy as np

ITERATIONS = 100
DEPTH = 6
RATE = 0.1
THREADS = 2
CLASSIFICATION = {"synthetic-clf", "breast-cancer", "digits"}


def load(dataset, rows):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    if dataset == "synthetic-clf":
        x, y = datasets.make_classification(n_samples=rows, n_features=50, n_informative=25, n_redundant=5,
                                            random_state=0)
    elif dataset == "synthetic-reg":
        x, y = datasets.make_regression(n_samples=rows, n_features=50, n_informative=25, noise=10.0, random_state=0)
    elif dataset == "digits":
        x, y = datasets.load_digits(return_X_y=True)
        x, y = x + 0.5, (y == 0).astype(np.int64)
    else:
        loader = {"breast-cancer": datasets.load_breast_cancer, "diabetes": datasets.load_diabetes}[dataset]
        x, y = loader(return_X_y=True)
    if dataset in CLASSIFICATION:
        y = y.astype(np.int64)
    stratify = y if dataset in CLASSIFICATION else None
    return train_test_split(np.ascontiguousarray(x, dtype=np.float64), y, test_size=0.25, random_state=0,
                            stratify=stratify)


def fit_predict(library, classification, x_train, y_train, x_test):
    if library.startswith("kestrune"):
        import kestrune

        model = kestrune.train(x_train, y_train, algorithm="gbm", task="classification" if classification
                               else "regression", n_trees=ITERATIONS, max_depth=DEPTH, learning_rate=RATE,
                               max_features="all", canaries=2 if library.endswith("c2") else 0,
                               physical_cores=THREADS)
        return model.predict(x_test)
    if library == "lightgbm":
        import lightgbm as lgb

        params = {"objective": "binary" if classification else "regression", "boosting": "goss", "top_rate": 0.2,
                  "other_rate": 0.1, "max_depth": DEPTH, "num_leaves": 2 ** DEPTH, "learning_rate": RATE,
                  "lambda_l2": 1.0, "min_sum_hessian_in_leaf": 1e-3, "min_child_samples": 1,
                  "num_threads": THREADS, "verbose": -1}
        booster = lgb.train(params, lgb.Dataset(x_train, y_train), num_boost_round=ITERATIONS)
        out = booster.predict(x_test)
        return (out >= 0.5).astype(np.int64) if classification else out
    import xgboost as xgb

    params = {"objective": "binary:logistic" if classification else "reg:squarederror", "tree_method": "hist",
              "max_depth": DEPTH, "eta": RATE, "lambda": 1.0, "nthread": THREADS}
    booster = xgb.train(params, xgb.DMatrix(x_train, y_train), num_boost_round=ITERATIONS)
    out = booster.predict(xgb.DMatrix(x_test))
    return (out >= 0.5).astype(np.int64) if classification else out


def score(classification, y_test, predicted):
    if classification:
        return float((predicted == y_test).mean())
    residual = np.sum((y_test - predicted) ** 2)
    return float(1.0 - residual / np.sum((y_test - y_test.mean()) ** 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--datasets", default="synthetic-clf,synthetic-reg,breast-cancer,digits,diabetes")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"gradient boosting: {ITERATIONS} iterations, depth {DEPTH}, rate {RATE}, {THREADS} threads, "
          f"best of {args.repeats}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'dataset':14} {'library':12} {'fit s':>8} {'score':>8} {'time / lightgbm':>16}")
    for dataset in args.datasets.split(","):
        x_train, x_test, y_train, y_test = load(dataset, args.rows)
        classification = dataset in CLASSIFICATION
        results = {}
        for _ in range(args.repeats):
            for library in ("lightgbm", "xgboost", "kestrune", "kestrune-c2"):
                start = time.perf_counter()
                predicted = fit_predict(library, classification, x_train, y_train, x_test)
                seconds = time.perf_counter() - start
                if library not in results or seconds < results[library][0]:
                    results[library] = (seconds, score(classification, y_test, predicted))
        for library, (seconds, value) in results.items():
            print(f"{dataset:14} {library:12} {seconds:8.3f} {value:8.4f} {seconds / results['lightgbm'][0]:15.2f}x")


if __name__ == "__main__":
    main()
