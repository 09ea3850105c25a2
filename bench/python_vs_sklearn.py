"""kestrune.train against scikit-learn's DecisionTreeClassifier(max_depth=8),
both from the Python surface, on the same data, the same split and in the same
run.

Datasets:
  synthetic      sklearn.datasets.make_classification, --rows x --features
                 (default 1,000,000 x 50), 80/20 split
  breast-cancer  sklearn.datasets.load_breast_cancer (ships with scikit-learn),
                 the quickstart's 75/25 stratified split

kestrune is timed for canaries 0 and 2 and physical_cores 1 and 2, from the
NumPy arrays (conversion and binning included, as scikit-learn's fit includes
its own input checks). Each side is timed --repeat times (more on the small
dataset) and the median is reported. Printed per configuration: median wall
time of both, the speed-up (scikit-learn time / kestrune time) and held-out
accuracy of both.

    python bench/python_vs_sklearn.py [--rows 1000000] [--features 50] [--repeat 1]

Timings depend on what else runs on the machine: the load average is printed
next to them.
"""

import argparse
import os
import statistics
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, make_classification
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

import kestrune

MAX_DEPTH = 8
CONFIGS = [(canaries, cores) for canaries in (0, 2) for cores in (1, 2)]


def median_time(fit, repeat):
    times, model = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        model = fit()
        times.append(time.perf_counter() - start)
    return model, statistics.median(times)


def accuracy(predictions, truth):
    return float(np.mean(predictions == truth))


def compare(name, split, repeat):
    x_train, x_test, y_train, y_test = split
    print(f"\n{name}: {x_train.shape[0]:,} training rows, {x_test.shape[0]:,} test rows, "
          f"{x_train.shape[1]} features, load average {os.getloadavg()[0]:.2f}")

    peer, peer_seconds = median_time(
        lambda: DecisionTreeClassifier(max_depth=MAX_DEPTH, random_state=0).fit(x_train, y_train), repeat
    )
    peer_accuracy = accuracy(peer.predict(x_test), y_test)

    header = f"{'canaries':>8} {'cores':>5} {'kestrune s':>11} {'sklearn s':>10} {'speed-up':>9} " \
             f"{'kestrune acc':>13} {'sklearn acc':>12} {'diff pp':>8}"
    print(header)
    for canaries, cores in CONFIGS:
        model, seconds = median_time(
            lambda: kestrune.train(x_train, y_train, canaries=canaries, physical_cores=cores, max_depth=MAX_DEPTH),
            repeat,
        )
        own_accuracy = accuracy(model.predict(x_test), y_test)
        print(f"{canaries:>8} {cores:>5} {seconds:>11.4f} {peer_seconds:>10.4f} {peer_seconds / seconds:>8.1f}x "
              f"{own_accuracy:>13.4f} {peer_accuracy:>12.4f} {100 * (own_accuracy - peer_accuracy):>+8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=1, help="timed runs per side on the synthetic data")
    args = parser.parse_args()

    print(f"kestrune vs scikit-learn DecisionTreeClassifier(max_depth={MAX_DEPTH}); "
          f"{os.cpu_count()} logical CPUs; median of the timed runs")

    cancer = load_breast_cancer()
    compare(
        "breast-cancer",
        train_test_split(cancer.data, cancer.target, test_size=0.25, random_state=0, stratify=cancer.target),
        max(args.repeat, 15),
    )

    x, y = make_classification(
        n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
        n_redundant=args.features // 10, random_state=0,
    )  # fmt: skip
    compare("synthetic", train_test_split(x, y, test_size=0.2, random_state=0), args.repeat)


if __name__ == "__main__":
    main()
