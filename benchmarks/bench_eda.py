"""The exploratory tree and the Hellinger test against the same computations composed in NumPy/SciPy.

Each case runs in a fresh process and prints its best wall time and the peak resident memory it
adds over the loaded data:
- RukoEDADecisionTree (ks_2samp, min_samples 10,000, max_depth 4) on 1,000,000 rows x 20 features
  (10 continuous with 5% NaN, 10 categorical of 2-30 levels), binary target with planted segments,
  against the same search in NumPy/SciPy: np.quantile (over the non-missing values) / pd.unique candidates, side class counts
  by np.argsort / np.cumsum / np.bincount, node scores by scipy.stats.ks_2samp; both must grow the
  same nodes (names and scores);
- hellinger_distance of 1,000,000 vs 100,000 values of a 5-class target against the direct
  permutation test (1000 shuffles of a boolean mask, the subset's classes counted by np.bincount);
- the cases where the reference fares best: a tree over 2,000 rows x 3 features, and the
  Hellinger test of 100 vs 10 values;
- both trees again with DEBUG logging on (the root logger writing every record to /dev/null),
  which must grow the same nodes in at most 1.5x the time with it off.
"""
import logging
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from process_memory import measured  # noqa: E402
from timing import fresh_process_lines, run_case_or_main  # noqa: E402

ROWS = int(os.environ.get("BENCH_EDA_ROWS", 1_000_000))
MIN_SAMPLES = 10_000
MAX_DEPTH = 4
PERMUTATIONS = 1000


def make_table(rows=ROWS, seed=0, continuous=10, categorical=10):
    rng = np.random.default_rng(seed)
    columns = {}
    for k in range(continuous):
        v = rng.normal(0, 1, rows)
        v[rng.random(rows) < 0.05] = np.nan
        columns[f"f{k}"] = v
    for k in range(categorical):
        columns[f"c{k}"] = rng.integers(0, 2 + (k * 28) // max(categorical - 1, 1), rows)
    x = pd.DataFrame(columns)
    risky = (x["f1"] > 0.8) | (x[f"c{min(3, categorical - 1)}"] < 2)
    y = pd.Series((rng.random(rows) < np.where(risky, 0.6, 0.3)).astype(int))
    return x, y


def kinds(x):
    return [c for c in x.columns if c.startswith("c")], [c for c in x.columns if c.startswith("f")]


def ruko_tree(x, y, min_samples=MIN_SAMPLES, max_depth=MAX_DEPTH):
    from ruko.eda_decisiontree import RukoEDADecisionTree

    categorical, continuous = kinds(x)
    tree = RukoEDADecisionTree(x, y, categorical=categorical, continuous=continuous, min_samples=min_samples,
                               max_depth=max_depth)
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append((node.segment_name, float(node.score)))
        stack.extend(reversed(node.children))
    return out


def logged(tree):
    """The tree grown with DEBUG logging on, every record formatted and written to /dev/null."""
    def run(x, y, *args):
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"), force=True)
        return tree(x, y, *args)
    return run


def ks_from_counts(all_counts, n_all, sides, sizes):
    """KS statistics of many sides (rows of class counts) against all rows, vectorised."""
    diff = np.cumsum(all_counts) / n_all - np.cumsum(sides, axis=1) / sizes[:, None]
    return np.maximum(np.clip(-diff.min(axis=1), 0, 1), diff.max(axis=1))


def best_candidate(totals, n_all, left, node_counts, items, best):
    """The first candidate of highest score max(0, left, right), sides of fewer than 2 rows 0."""
    nl = left.sum(axis=1)
    nr = node_counts.sum() - nl
    keep = (nl > 0) & (nr > 0)
    if not keep.any():
        return best
    left, nl, nr, items = left[keep], nl[keep], nr[keep], [v for v, k in zip(items, keep) if k]
    scored = (nl >= 2) & (nr >= 2)
    scores = np.zeros(len(nl))
    if scored.any():
        dl = ks_from_counts(totals, n_all, left[scored], nl[scored])
        dr = ks_from_counts(totals, n_all, node_counts - left[scored], nr[scored])
        scores[scored] = np.maximum(np.maximum(0.0, dl), dr)
    i = int(np.argmax(scores))
    return (scores[i], None, items[i]) if scores[i] > best[0] else best


def reference_tree(x, y, min_samples=MIN_SAMPLES, max_depth=MAX_DEPTH):
    """The same search in NumPy/SciPy: depth first, both children of a split, a candidate with an
    empty side passed over, the first of equal scores kept, the search before the depth test."""
    from scipy.stats import ks_2samp

    categorical, continuous = kinds(x)
    yv = y.to_numpy()
    classes = np.unique(yv)
    yc = np.searchsorted(classes, yv)
    k = len(classes)
    totals = np.bincount(yc, minlength=k)
    n_all = len(yv)
    columns = {c: x[c].to_numpy() for c in x.columns}
    out = []

    def grow(mask, name, depth, build):
        out.append((name, float(ks_2samp(yv, yv[mask]).statistic)))
        n = int(mask.sum())
        if not build or n < min_samples:
            return
        best = (-np.inf, None, None)
        ynode = yc[mask]
        for col in x.columns:
            values = columns[col][mask]
            if col in categorical:
                items = pd.unique(values)
                if len(items) < 2:
                    continue
                codes, uniques = pd.factorize(values)
                table = np.bincount(codes * k + ynode, minlength=len(uniques) * k).reshape(len(uniques), k)
                found = best_candidate(totals, n_all, table, table.sum(axis=0), list(uniques), best)
                if found is not best:
                    best = (found[0], col, found[2])
            else:
                present = values[~np.isnan(values)]
                if len(present) == 0:
                    continue
                order = np.argsort(present, kind="stable")
                ordered = present[order]
                # More than one distinct value, a missing value counting as one.
                if ordered[0] == ordered[-1] and len(present) == len(values):
                    continue
                s = max(min_samples / n, 0.01)
                levels = [i * s for i in range(1, int(np.floor(1 / s)))]
                cands = np.unique(np.quantile(ordered, levels)) if levels else np.array([])
                if len(cands) == 0:
                    cands = np.array([np.median(ordered)])
                if len(cands) == 1:
                    distinct = np.unique(ordered)
                    if len(distinct) > 1:
                        cands = distinct
                ypresent = ynode[~np.isnan(values)][order]
                cum = np.vstack([np.zeros(k, dtype=np.int64), np.cumsum(np.eye(k, dtype=np.int64)[ypresent], axis=0)])
                positions = np.searchsorted(ordered, cands, side="right")
                found = best_candidate(totals, n_all, cum[positions], cum[-1], list(cands), best)
                if found is not best:
                    best = (found[0], col, found[2])
        # The search runs before the depth test, as the tree's growth does it.
        if best[1] is None or depth >= max_depth:
            return
        _, col, v = best
        column = columns[col]
        if col in categorical:
            sides = (("==", column == v), ("!=", column != v))
            text = f'"{v}"'
        else:
            sides = (("<=", column <= v), (">", column > v))
            text = str(v)
        for symbol, selected in sides:
            child = mask & selected
            clause = f"{col} {symbol} {text}"
            grow(child, f"{name} and {clause}" if name else clause, depth + 1, int(child.sum()) >= min_samples)

    grow(np.ones(n_all, dtype=bool), "", 0, True)
    return out


def hellinger_ours(ref, seg):
    from ruko.pipelines.eda_pipeline import hellinger_distance

    np.random.seed(1)
    return hellinger_distance(ref, seg)


def hellinger_reference(ref, seg):
    """The permutation test written directly in NumPy: 1000 shuffles of a boolean mask."""
    np.random.seed(1)
    parent, child = ref.to_numpy(), seg.to_numpy()
    cats = np.union1d(parent, child)
    codes_p, codes_c = np.searchsorted(cats, parent), np.searchsorted(cats, child)
    p = np.bincount(codes_p, minlength=len(cats)) / len(parent)

    def distance(q):
        return np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / np.sqrt(2)

    observed = distance(np.bincount(codes_c, minlength=len(cats)) / len(child))
    cond = np.zeros(len(parent), dtype=bool)
    cond[: len(child)] = True
    null = np.empty(PERMUTATIONS)
    for i in range(PERMUTATIONS):
        np.random.shuffle(cond)
        null[i] = distance(np.bincount(codes_p[cond], minlength=len(cats)) / len(child))
    return observed, float((null >= observed).mean())


def hellinger_data(n, m, seed=2):
    rng = np.random.default_rng(seed)
    ref = pd.Series(rng.integers(0, 5, n))
    seg = ref.iloc[:m].copy()
    seg.iloc[: m // 20] = 4
    return ref, seg


CASES = {
    "tree 1M x 20: ruko": lambda: (ruko_tree, make_table()),
    "tree 1M x 20: numpy/scipy": lambda: (reference_tree, make_table()),
    "tree 2k x 3: ruko": lambda: (lambda x, y: ruko_tree(x, y, 50, 3), make_table(2000, 1, 2, 1)),
    "tree 2k x 3: numpy/scipy": lambda: (lambda x, y: reference_tree(x, y, 50, 3), make_table(2000, 1, 2, 1)),
    "tree 1M x 20: ruko, DEBUG on": lambda: (logged(ruko_tree), make_table()),
    "tree 2k x 3: ruko, DEBUG on": lambda: (logged(lambda x, y: ruko_tree(x, y, 50, 3)), make_table(2000, 1, 2, 1)),
    "hellinger 1M vs 100k: ruko": lambda: (hellinger_ours, hellinger_data(1_000_000, 100_000)),
    "hellinger 1M vs 100k: numpy": lambda: (hellinger_reference, hellinger_data(1_000_000, 100_000)),
    "hellinger 100 vs 10: ruko": lambda: (hellinger_ours, hellinger_data(100, 10)),
    "hellinger 100 vs 10: numpy": lambda: (hellinger_reference, hellinger_data(100, 10)),
}


def run_case(case):
    fn, args = CASES[case]()
    import ruko.eda_decisiontree  # noqa: F401  (loaded before the measurement)
    import ruko.pipelines.eda_pipeline  # noqa: F401
    repeat = 1 if "1M" in case else 3
    result, seconds, growth = measured(lambda: fn(*args), repeat=repeat)
    print(f"RESULT\t{case}\t{seconds:.4f}\t{growth}\t{repr(result)[:2_000_000]}", flush=True)


def spawn(case):
    line = next(l for l in fresh_process_lines(__file__, case) if l.startswith("RESULT"))
    _, _, seconds, growth, result = line.split("\t", 4)
    return float(seconds), int(growth), eval(result, {"np": np, "nan": float("nan"), "inf": float("inf")})


def main():
    print(f"{'case':<32}{'seconds':>10}{'peak RSS MiB':>14}")
    results = {}
    for case in CASES:
        seconds, growth, result = spawn(case)
        results[case] = (seconds, result)
        print(f"{case:<32}{seconds:>10.3f}{growth / 2**20:>14.1f}", flush=True)
    for pair in ("tree 1M x 20", "tree 2k x 3", "hellinger 1M vs 100k", "hellinger 100 vs 10"):
        ours, ref = results[f"{pair}: ruko"], results[[c for c in CASES if c.startswith(pair + ": n")][0]]
        print(f"{pair}: numpy/scipy / ruko = {ref[0] / ours[0]:.1f}x")
        if pair.startswith("tree"):
            same = len(ours[1]) == len(ref[1]) and all(
                a[0] == b[0] and abs(a[1] - b[1]) < 1e-9 for a, b in zip(ours[1], ref[1]))
            print(f"  same nodes both ways: {same} ({len(ours[1])} nodes)")
        else:
            print(f"  distances {ours[1][0]:.12f} / {ref[1][0]:.12f}, p-values {ours[1][1]} / {ref[1][1]}")
    for pair in ("tree 1M x 20", "tree 2k x 3"):
        quiet, logging_on = results[f"{pair}: ruko"], results[f"{pair}: ruko, DEBUG on"]
        print(f"{pair}: DEBUG on / off = {logging_on[0] / quiet[0]:.2f}x, same nodes: {logging_on[1] == quiet[1]}")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
