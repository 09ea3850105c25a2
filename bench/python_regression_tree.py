"""kestrune.train(task="regression") against scikit-learn's
DecisionTreeRegressor(max_depth=8), both from the Python surface, on the same
data, the same split and in the same run.

Datasets:
  synthetic  sklearn.datasets.make_regression, --rows x --features (default
             1,000,000 x 50, half of them informative, noise 10), 80/20 split
  diabetes   sklearn.datasets.load_diabetes (ships with scikit-learn), 75/25
             split

kestrune is timed for canaries 0 and 2 and physical_cores 1 and 2, from the
NumPy arrays (conversion and binning included, as scikit-learn's fit includes
its own input checks). Each side is timed --repeat times (more on the small
dataset) and the median is reported. Printed per configuration: median wall
time of both, the speed-up (scikit-learn time / kestrune time) and held-out
R^2 of both. --criterion median times kestrune's Median criterion against
scikit-learn's absolute_error (very slow on large data; use --rows).

    python bench/python_regression_tree.py [--rows 1000000] [--features 50] [--repeat 1]

Timings depend on what else runs on the machine: the load average is printed
next to them.
"""

import argparse
import os
import statistics
import time

import numpy as np
from sklearn.datasets import load_diabetes, make_regression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeRegressor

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


def r2(predictions, truth):
    return float(1.0 - np.mean((predictions - truth) ** 2) / np.var(truth))


def compare(name, split, repeat, criterion):
    x_train, x_test, y_train, y_test = split
    print(f"\n{name}: {x_train.shape[0]:,} training rows, {x_test.shape[0]:,} test rows, "
          f"{x_train.shape[1]} features, criterion {criterion}, load average {os.getloadavg()[0]:.2f}")

    peer_criterion = "squared_error" if criterion == "mean" else "absolute_error"
    peer, peer_seconds = median_time(
        lambda: DecisionTreeRegressor(max_depth=MAX_DEPTH, criterion=peer_criterion, random_state=0).fit(
            x_train, y_train),
        repeat,
    )
    peer_r2 = r2(peer.predict(x_test), y_test)

    print(f"{'canaries':>8} {'cores':>5} {'kestrune s':>11} {'sklearn s':>10} {'speed-up':>9} "
          f"{'kestrune R2':>12} {'sklearn R2':>11} {'diff':>8}")
    for canaries, cores in CONFIGS:
        model, seconds = median_time(
            lambda: kestrune.train(x_train, y_train, task="regression", criterion=criterion, canaries=canaries,
                                   physical_cores=cores, max_depth=MAX_DEPTH),
            repeat,
        )
        own_r2 = r2(model.predict(x_test), y_test)
        print(f"{canaries:>8} {cores:>5} {seconds:>11.4f} {peer_seconds:>10.4f} {peer_seconds / seconds:>8.1f}x "
              f"{own_r2:>12.4f} {peer_r2:>11.4f} {own_r2 - peer_r2:>+8.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=1, help="timed runs per side on the synthetic data")
    parser.add_argument("--criterion", choices=["mean", "median"], default="mean")
    args = parser.parse_args()

    print(f"kestrune vs scikit-learn DecisionTreeRegressor(max_depth={MAX_DEPTH}); "
          f"{os.cpu_count()} logical CPUs; median of the timed runs")

    diabetes = load_diabetes()
    compare("diabetes", train_test_split(diabetes.data, diabetes.target, test_size=0.25, random_state=0),
            max(args.repeat, 15), args.criterion)

    x, y = make_regression(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                           noise=10.0, random_state=0)
    compare("synthetic", train_test_split(x, y, test_size=0.2, random_state=0), args.repeat, args.criterion)


if __name__ == "__main__":
    main()
