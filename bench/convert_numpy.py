"""Times the conversion of NumPy feature matrices into native columns against
NumPy's own column-major copy in the same run: np.array(x.T, order="C"),
which is np.ascontiguousarray(x.T) for a C-ordered x and forces the copy
that ascontiguousarray would skip for an F-ordered one.

The conversion is what train(), Table(...) and predict() do to a 2-D array
before any binning: the binding's strided-buffer reader
(src/python/buffer/strided_reader.h), which the helper module
kestrune_convert_bench links and exposes alone. Build it and run:

    cmake -S . -B build/bench -G Ninja -DKESTRUNE_BUILD_PYTHON=ON -DKESTRUNE_BUILD_BENCH=ON
    ninja -C build/bench kestrune_convert_bench
    python3 bench/convert_numpy.py [--rows 1000000] [--cols 50] [--module-dir build/bench/bench]

Prints, per input layout, the best of --repeat runs of each side and the
ratio kestrune / numpy (below 1 means faster than NumPy).
"""

import argparse
import glob
import os
import sys
import time

import numpy as np


def load_module(module_dir):
    candidates = [module_dir] if module_dir else sorted(glob.glob("build/*/bench"))
    for directory in candidates:
        if glob.glob(os.path.join(directory, "kestrune_convert_bench*.so")):
            sys.path.insert(0, os.path.abspath(directory))
            import kestrune_convert_bench

            return kestrune_convert_bench
    sys.exit("kestrune_convert_bench not found; build it as the docstring says or pass --module-dir")


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--module-dir", default=None)
    args = parser.parse_args()
    bench = load_module(args.module_dir)

    rng = np.random.default_rng(7)
    base = rng.random((args.rows, args.cols))
    layouts = {
        "float64 C-order": base,
        "float64 F-order": np.asfortranarray(base),
        "float64 strided view": rng.random((args.rows, 2 * args.cols))[:, ::2],
        "int32 C-order": rng.integers(0, 1000, size=(args.rows, args.cols), dtype=np.int32),
    }
    probes = [(0, 0), (args.rows - 1, args.cols - 1), (args.rows // 2, args.cols // 3)]

    print(f"{args.rows} x {args.cols}, best of {args.repeat}")
    print(f"{'input':24} {'numpy s':>9} {'kestrune s':>11} {'ratio':>7}")
    for name, x in layouts.items():
        form, n_rows, n_cols, cells = bench.columns_from(x, probes)
        expected = [float(x[r, c]) for r, c in probes]
        if form != "columns" or (n_rows, n_cols) != x.shape or cells != expected:
            sys.exit(f"{name}: conversion mismatch: {form} {n_rows}x{n_cols} {cells} != {expected}")
        numpy_s = best_time(lambda: np.array(x.T, order="C"), args.repeat)
        ours_s = best_time(lambda: bench.columns_from(x, []), args.repeat)
        print(f"{name:24} {numpy_s:9.3f} {ours_s:11.3f} {ours_s / numpy_s:7.2f}")


if __name__ == "__main__":
    main()
