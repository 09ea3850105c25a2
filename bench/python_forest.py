"""kestrune random forests against scikit-learn's RandomForestClassifier and
RandomForestRegressor, from the Python surface, on the same data and splits.

Both sides: 100 trees, max_depth 8, bootstrap samples, the same per-node
feature count (floor(sqrt(m)) for classification, floor(m / 3) for
regression, passed to both as an integer), two threads (n_jobs=2 against
physical_cores=2). kestrune trains with canaries=0: forest members never see
canary columns, so building them would only cost table time (the default of 2
is also timed on the synthetic sets, as "kestrune c2").

Datasets (all generated or bundled with scikit-learn):
  synthetic-clf   make_classification, --rows x --features (200,000 x 50)
  synthetic-reg   make_regression, same shape, noise 10
  breast-cancer, digits, wine   classification
  diabetes        regression
Split: 75/25 (stratified for classification), random_state 0. Digits pixels
are shifted by +0.5 for both libraries (see load()).

Every (library, dataset) run happens in its own subprocess, so each peak
resident set size (ru_maxrss) belongs to that run alone. A worker loads the
data, notes its resident size, then fits and predicts --repeat times (more on
the small sets) and reports the median fit and predict times, the held-out
accuracy or R^2, the peak RSS and the peak minus the size before fitting
("fit+predict" memory, which is what the library itself costs).

    python bench/python_forest.py [--rows 200000] [--features 50] [--repeat 1]

Timings depend on what else runs on the machine: the load average is printed.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

N_TREES = 100
MAX_DEPTH = 8
THREADS = 2
SMALL = {"breast-cancer", "digits", "wine", "diabetes"}
CLASSIFICATION = {"synthetic-clf", "breast-cancer", "digits", "wine"}


def load(dataset, rows, features):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    if dataset == "synthetic-clf":
        x, y = datasets.make_classification(n_samples=rows, n_features=features, n_informative=features // 2,
                                            n_redundant=features // 10, random_state=0)
    elif dataset == "synthetic-reg":
        x, y = datasets.make_regression(n_samples=rows, n_features=features, n_informative=features // 2, noise=10.0,
                                        random_state=0)
    else:
        loader = {"breast-cancer": datasets.load_breast_cancer, "digits": datasets.load_digits,
                  "wine": datasets.load_wine, "diabetes": datasets.load_diabetes}[dataset]
        x, y = loader(return_X_y=True)
        if dataset == "digits":
            # A few pixels hold only 0 and 1 in the training split, which
            # makes them boolean features for kestrune, and a boolean feature
            # refuses a 2 at prediction. The shift (for both libraries) keeps
            # every pixel numeric and changes no split.
            x = x + 0.5
    stratify = y if dataset in CLASSIFICATION else None
    return train_test_split(x, y, test_size=0.25, random_state=0, stratify=stratify)


def per_node_features(dataset, n_features):
    if dataset in CLASSIFICATION:
        return max(1, math.isqrt(n_features))
    return max(1, n_features // 3)


def worker(library, dataset, rows, features, repeat):
    import resource

    import numpy as np
    import psutil

    x_train, x_test, y_train, y_test = load(dataset, rows, features)
    classification = dataset in CLASSIFICATION
    k = per_node_features(dataset, x_train.shape[1])
    if library == "sklearn":
        from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

        peer = RandomForestClassifier if classification else RandomForestRegressor

        def fit():
            return peer(n_estimators=N_TREES, max_depth=MAX_DEPTH, max_features=k, bootstrap=True, n_jobs=THREADS,
                        random_state=0).fit(x_train, y_train)
    else:
        import kestrune

        canaries = 2 if library == "kestrune-c2" else 0

        def fit():
            return kestrune.train(x_train, y_train, algorithm="rf", task="classification" if classification
                                  else "regression", n_trees=N_TREES, max_depth=MAX_DEPTH, max_features=k,
                                  physical_cores=THREADS, canaries=canaries)

    before = psutil.Process().memory_info().rss
    fit_times, predict_times = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        model = fit()
        fit_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        predictions = model.predict(x_test)
        predict_times.append(time.perf_counter() - start)
    if classification:
        score = float(np.mean(predictions == y_test))
    else:
        score = float(1.0 - np.sum((y_test - predictions) ** 2) / np.sum((y_test - np.mean(y_test)) ** 2))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"fit": statistics.median(fit_times), "predict": statistics.median(predict_times),
                      "score": score, "peak": peak, "own": peak - before, "rows": len(x_train),
                      "features": x_train.shape[1], "k": k}))


def run(library, dataset, args):
    repeat = max(args.repeat, 5) if dataset in SMALL else args.repeat
    out = subprocess.run([sys.executable, __file__, "--worker", library, dataset, "--rows", str(args.rows),
                          "--features", str(args.features), "--repeat", str(repeat)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=1, help="timed runs per side on the synthetic data")
    parser.add_argument("--datasets", default="breast-cancer,digits,wine,diabetes,synthetic-clf,synthetic-reg")
    parser.add_argument("--worker", nargs=2, metavar=("LIBRARY", "DATASET"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker, args.rows, args.features, args.repeat)
        return

    print(f"kestrune rf vs scikit-learn RandomForest*: {N_TREES} trees, max_depth {MAX_DEPTH}, {THREADS} threads; "
          f"{os.cpu_count()} logical CPUs; median of the timed runs; each run in its own process")
    header = (f"{'dataset':<14} {'library':<12} {'rows':>8} {'k':>3} {'fit s':>8} {'predict s':>9} "
              f"{'fit x':>6} {'pred x':>6} {'score':>7} {'peak MiB':>9} {'own MiB':>8}  load")
    print(header)
    for dataset in args.datasets.split(","):
        libraries = ["sklearn", "kestrune"] + (["kestrune-c2"] if dataset.startswith("synthetic") else [])
        results = {}
        for library in libraries:
            load_average = os.getloadavg()[0]
            results[library] = r = run(library, dataset, args)
            peer = results["sklearn"]
            fit_ratio = peer["fit"] / r["fit"]
            predict_ratio = peer["predict"] / r["predict"]
            print(f"{dataset:<14} {library:<12} {r['rows']:>8,} {r['k']:>3} {r['fit']:>8.3f} {r['predict']:>9.4f} "
                  f"{fit_ratio:>5.1f}x {predict_ratio:>5.1f}x {r['score']:>7.4f} {r['peak'] / 2**20:>9.1f} "
                  f"{r['own'] / 2**20:>8.1f}  {load_average:.2f}", flush=True)


if __name__ == "__main__":
    main()
