#!/usr/bin/python3
"""Throughput of the Python package: grid lookups and Monte Carlo.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--stars N] [--estimate-only]

Prints the best of three runs of each case: estimate of mass and Teff on one
thread, of all six quantities on one thread and on all processors (with the
speed-up, whose goal is a third of the processors' count), with
total ages, and with dereddening (E(B-V) 0 to 0.3) against the plain lookup;
a Monte Carlo run of 1000 draws per star on all processors, plain and with
extinction and total ages; then the memory that estimate allocates beyond
its inputs, per quantity and star.
"""
import argparse
import os
import time
import tracemalloc

import numpy as np

import albimass


def best(run, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stars", type=int, default=10_000_000)
    parser.add_argument("--mc-stars", type=int, default=100_000)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--estimate-only", action="store_true",
                        help="the estimate cases alone, no Monte Carlo or memory")
    options = parser.parse_args()
    model = albimass.Model()
    rng = np.random.default_rng(0)
    n = options.stars
    # The catalogue of bench/makecsv.sh: stars along the cooling sequence,
    # 85 % of them DA.
    t = rng.uniform(0.0, 1.0, n)
    bprp = -0.4 + 1.2 * t
    gabs = 10.5 + 4.5 * t + 0.6 * (rng.uniform(0.0, 1.0, n) - 0.5)
    prob = np.where(rng.uniform(0.0, 1.0, n) < 0.85, 0.99, 0.01)
    del t
    cpus = os.cpu_count()
    print(f"{n} stars, {cpus} processors")
    ebv = rng.uniform(0.0, 0.3, n)
    plain = six = None
    for label, extras, ages, dust, threads in (
            ("mass+Teff, 1 thread", False, False, False, 1),
            ("six quantities, 1 thread", True, False, False, 1),
            ("six quantities + total ages, 1 thread", True, True, False, 1),
            ("six quantities + total ages + dereddening, 1 thread", True, True, True, 1),
            (f"six quantities, {cpus} threads", True, False, False, None),
            (f"six quantities + total ages + dereddening, {cpus} threads", True, True, True,
             None)):
        seconds = best(lambda: model.estimate(bprp, gabs, prob, extras=extras, ages=ages,
                                              ebv=ebv if dust else None, threads=threads))
        ratio = ""
        if extras and not ages and not dust:
            if threads == 1:
                six = seconds
            elif six:
                ratio = f" ({six / seconds:.1f}x one thread, goal {cpus / 3:.1f}x)"
        if ages and not dust and threads == 1:
            plain = seconds
        if dust and threads == 1 and plain:
            ratio = f" ({seconds / plain:.2f}x the lookup with total ages)"
        print(f"estimate {label}: {seconds:.3f} s, {n / seconds / 1e6:.1f} million stars/s{ratio}")
    if options.estimate_only:
        return

    m = options.mc_stars
    g = gabs[:m] + 5 * np.log10(100 / 20.0)
    seconds = best(lambda: model.sample(bprp[:m], g, 20.0, prob[:m], bp_rp_err=0.02,
                                        g_err=0.01, parallax_err=0.5, draws=options.draws,
                                        ages=False), repeat=1)
    print(f"sample {options.draws} draws x {m} stars, {cpus} threads, six quantities: "
          f"{seconds:.2f} s, {m / seconds:.0f} stars/s")
    seconds = best(lambda: model.sample(bprp[:m], g, 20.0, prob[:m], bp_rp_err=0.02,
                                        g_err=0.01, parallax_err=0.5,
                                        draws=options.draws), repeat=1)
    print(f"sample {options.draws} draws x {m} stars, {cpus} threads, with total ages: "
          f"{seconds:.2f} s, {m / seconds:.0f} stars/s")
    seconds = best(lambda: model.sample(bprp[:m], g, 20.0, prob[:m], bp_rp_err=0.02,
                                        g_err=0.01, parallax_err=0.5, ebv=ebv[:m],
                                        ebv_err=0.02, draws=options.draws), repeat=1)
    print(f"sample {options.draws} draws x {m} stars, {cpus} threads, with extinction and "
          f"total ages: {seconds:.2f} s, {m / seconds:.0f} stars/s")

    tracemalloc.start()
    model.estimate(bprp, gabs, prob, ages=False, threads=None)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(f"estimate memory beyond the inputs: {peak / n / 6:.2f} bytes per quantity and star")


if __name__ == "__main__":
    main()
