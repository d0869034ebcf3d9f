"""Root-cause trees over two tables: the drift tree (psi) and the concept-drift tree (kl_divergence)
against a direct NumPy loop over the same candidates and against scikit-learn's exact tree.

Two tables of ROWS rows x 20 features (10 continuous, 10 categorical with 2-50 categories) with a
planted drifting segment. Each case runs in a fresh process and prints its time and the peak
resident memory it adds over the loaded tables:
- ruko drift tree: RukoDriftDecisionTreePandas on a continuous score feature, psi over 50
  equal-width breakpoints of the pooled score feature, max_depth 5, min_samples 2 % of the rows,
  find_most_granular true;
- numpy drift loop: the same growth written directly (score feature binned once with np.digitize,
  sides counted with np.bincount, psi by its formula, the engine's candidates and side rules);
- ruko concept tree: RukoConceptDriftDecisionTree (kl_divergence, continuous score feature,
  binary target), same limits; numpy concept loop: bins x classes counted with np.bincount;
- ruko ks drift tree: the drift tree with kolmogorov_smirnov (SciPy's two-sample p-value, the
  root-cause scans' default measure) on the continuous score feature, minimising, same limits;
- sklearn exact tree: DecisionTreeClassifier(max_depth=5) telling base rows from comparison rows.

Usage: bench_root_cause_trees.py [rows]   (default 1,000,000, as the issue sets the targets)
"""
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from process_memory import peak_rss_kib as peak_rss_kb, rss_kib_from_here as rss_kb

ROWS = 1_000_000
CASES = ["ruko drift tree", "numpy drift loop", "ruko concept tree", "numpy concept loop", "ruko ks drift tree",
         "sklearn exact tree"]
DEPTH = 5


def make_tables(rows, seed=0):
    rng = np.random.default_rng(seed)

    def table(drift):
        columns = {f"f{k}": rng.normal(0, 1, rows) for k in range(10)}
        for k in range(10):
            count = 2 + (k * 48) // 9  # 2 .. 50 categories
            names = np.array([f"c{k}_{i}" for i in range(count)])
            columns[f"c{k}"] = pd.Categorical(names[rng.integers(0, count, rows)], categories=names)
        t = pd.DataFrame(columns)
        planted = ((t["c3"].cat.codes < 2) & (t["f1"] > 0.5)).to_numpy()
        t["score"] = rng.normal(0, 1, rows) + (1.5 * planted if drift else 0.0)
        rate = np.where(t["score"] > 0.5, 0.3, 0.1)
        if drift:
            rate = np.where(planted, 0.6, rate)
        t["target"] = (rng.random(rows) < rate).astype(int)
        return t

    return table(False), table(True)


# ---------------------------------------------------------------- the direct NumPy loop


def thresholds(values, min_samples, rows):
    values = values[~np.isnan(values)]
    if len(values) == 0 or values.min() == values.max():
        return []
    step = max(min_samples / rows, 0.01)
    k = int(np.floor(1 / step))
    fractions = [i * step for i in range(1, k)] if k > 1 else []
    found = np.unique(np.quantile(values, fractions)) if fractions else np.array([])
    if len(found) == 0:
        median = np.median(values)
        found = [median if median != values.max() else values.mean()]
    return list(found)


def psi_counts(e, ne, a, na):
    if ne == 0 or na == 0:
        return None
    fe, fa = e / ne, a / na
    fe, fa = np.where(fe == 0, 0.0001, fe), np.where(fa == 0, 0.0001, fa)
    return float(np.sum((fe - fa) * np.log(fe / fa)))


def kl_counts(b, c, classes, targets):
    """b, c: counts per (score class, target class); the largest KL over classes on both sides."""
    b, c = b.reshape(classes, targets), c.reshape(classes, targets)
    if b.sum() == 0 or c.sum() == 0:
        return None
    best = 0.0
    for j in range(classes):
        if b[j].sum() and c[j].sum():
            p, q = b[j] / b[j].sum(), c[j] / c[j].sum()
            with np.errstate(divide="ignore", invalid="ignore"):
                d = float(np.sum(np.where(p > 0, p * np.log(p / q), 0.0)))
            best = max(best, d)
    return best


def numpy_tree(x, y, categorical, continuous, side_score, min_samples, base_first=False):
    """Depth-first growth with the drift trees' rules: sides are the predicate and its complement,
    a 2-row floor and the min_samples rule on base rows, the larger side score."""
    codes = {c: (x[c].cat.codes.to_numpy(), y[c].cat.codes.to_numpy()) for c in categorical}
    values = {c: (x[c].to_numpy(), y[c].to_numpy()) for c in continuous}
    nodes, stack = 0, [(np.arange(len(x)), np.arange(len(y)), 0)]
    while stack:
        xr, yr, depth = stack.pop()
        nodes += 1
        score = side_score(xr, yr)
        if score is None or len(xr) < min_samples or depth >= DEPTH or not np.isfinite(score):
            continue
        best = None
        for c in list(categorical) + list(continuous):
            xv, yv = (codes[c] if c in codes else values[c])
            xv, yv = xv[xr], yv[yr]
            if c in codes:
                candidates, op = np.unique(xv[xv >= 0]), np.equal
                if len(candidates) < 2:
                    continue
            else:
                candidates, op = thresholds(xv, min_samples, len(xr)), np.less_equal
            for v in candidates:
                xl, yl = op(xv, v), op(yv, v)
                nl = int(xl.sum())
                nr = len(xr) - nl
                if nl < 2 or nr < 2:
                    continue
                left, right = side_score(xr[xl], yr[yl]), side_score(xr[~xl], yr[~yl])
                if (nl >= min_samples) != (nr >= min_samples):
                    s = left if nl >= min_samples else right
                elif left is None:
                    s = right
                elif right is None:
                    s = left
                else:
                    s = right if right > left else left
                if s is not None and not np.isnan(s) and (best is None or s > best[0]):
                    best = (s, c, v, op)
        if best is None:
            continue
        _, c, v, op = best
        xv, yv = (codes[c] if c in codes else values[c])
        inverse = np.not_equal if op is np.equal else np.greater
        stack.append((xr[inverse(xv[xr], v)], yr[inverse(yv[yr], v)], depth + 1))
        stack.append((xr[op(xv[xr], v)], yr[op(yv[yr], v)], depth + 1))
    return nodes


def run_case(case, rows):
    x, y = make_tables(rows)
    categorical = [c for c in x.columns if c.startswith("c")]
    continuous = [c for c in x.columns if c.startswith("f")]
    min_samples = int(rows * 0.02)
    pooled = np.concatenate([x["score"], y["score"]])
    edges = np.linspace(pooled.min(), pooled.max(), 51)
    from ruko.algorithms import RukoConceptDriftDecisionTree, RukoDriftDecisionTreePandas
    from sklearn.tree import DecisionTreeClassifier

    if case in ("ruko drift tree", "ruko ks drift tree"):
        # The drift trees are handed the tables without the target, made before the measurement.
        x, y = x.drop(columns=["target"]), y.drop(columns=["target"])
    input_mb = (x.memory_usage(deep=True).sum() + y.memory_usage(deep=True).sum()) / 2**20
    baseline = rss_kb()
    start = time.perf_counter()
    if case == "ruko drift tree":
        tree = RukoDriftDecisionTreePandas(x, y, "score",
                                           categorical=categorical, continuous=continuous + ["score"], max_depth=DEPTH,
                                           min_samples=min_samples, find_most_granular=True, breakpoints=edges,
                                           is_categorical=False)
        tree.build_decision_tree()
        detail = f"{len(tree.nodes)} nodes, root split {tree.nodes[1].segment_name if len(tree.nodes) > 1 else None}"
    elif case == "ruko ks drift tree":
        from ruko.drift_measures import kolmogorov_smirnov
        # A p-value: drift makes it small, so the tree looks for the smallest.
        tree = RukoDriftDecisionTreePandas(x, y, "score", measure=kolmogorov_smirnov, categorical=categorical,
                                           continuous=continuous + ["score"], max_depth=DEPTH, min_samples=min_samples,
                                           find_most_granular=True, maximize=False, threshold=0.05)
        tree.build_decision_tree()
        detail = f"{len(tree.nodes)} nodes, root split {tree.nodes[1].segment_name if len(tree.nodes) > 1 else None}"
    elif case == "numpy drift loop":
        xb = np.clip(np.digitize(x["score"].to_numpy(), edges) - 1, 0, 49)
        yb = np.clip(np.digitize(y["score"].to_numpy(), edges) - 1, 0, 49)

        def score(xr, yr):  # comparison rows first, as the tree's sides
            return psi_counts(np.bincount(yb[yr], minlength=50), len(yr), np.bincount(xb[xr], minlength=50), len(xr))

        detail = f"{numpy_tree(x, y, categorical, continuous, score, min_samples)} nodes"
    elif case == "ruko concept tree":
        tree = RukoConceptDriftDecisionTree(x, y, "score", "target", categorical=categorical,
                                            continuous=continuous + ["score"], max_depth=DEPTH,
                                            min_samples=min_samples, find_most_granular=True)
        tree.build_decision_tree()
        detail = f"{len(tree.nodes)} nodes, root split {tree.nodes[1].segment_name if len(tree.nodes) > 1 else None}"
    elif case == "numpy concept loop":
        cuts = np.quantile(pooled, np.arange(10) / 10)
        xc = (np.digitize(x["score"].to_numpy(), cuts) - 1) * 2 + x["target"].to_numpy()
        yc = (np.digitize(y["score"].to_numpy(), cuts) - 1) * 2 + y["target"].to_numpy()

        def score(xr, yr):
            return kl_counts(np.bincount(xc[xr], minlength=20), np.bincount(yc[yr], minlength=20), 10, 2)

        detail = f"{numpy_tree(x, y, categorical, continuous, score, min_samples)} nodes"
    else:
        both = pd.concat([x, y], ignore_index=True).drop(columns=["score", "target"])
        for c in categorical:
            both[c] = both[c].cat.codes
        which = np.r_[np.zeros(len(x), int), np.ones(len(y), int)]
        model = DecisionTreeClassifier(max_depth=DEPTH).fit(both, which)
        detail = f"{model.tree_.node_count} nodes"
    elapsed = time.perf_counter() - start
    added_mb = (peak_rss_kb() - baseline) / 1024
    print(f"{elapsed:.3f}\t{added_mb:.1f}\t{input_mb:.1f}\t{detail}")




def main(rows):
    print(f"Root-cause trees, two tables of {rows:,} rows x 20 features (each case in a fresh process)")
    print(f"{'case':<24}{'seconds':>10}{'added MB':>10}{'tables MB':>10}{'added/tables':>14}  result")
    seconds = {}
    for case in CASES:
        out = subprocess.run([sys.executable, __file__, case, str(rows)], capture_output=True, text=True, check=True)
        took, added, input_mb, detail = out.stdout.strip().splitlines()[-1].split("\t")
        seconds[case] = float(took)
        ratio = float(added) / float(input_mb)
        print(f"{case:<24}{float(took):>10.3f}{float(added):>10.1f}{float(input_mb):>10.1f}{ratio:>14.2f}  {detail}")
    for tree, loop in (("ruko drift tree", "numpy drift loop"), ("ruko concept tree", "numpy concept loop")):
        print(f"{tree}: {seconds[loop] / seconds[tree]:.2f}x its numpy loop, "
              f"{seconds['sklearn exact tree'] / seconds[tree]:.2f}x the exact tree (targets: 10x each; "
              f"added memory at most 3x the tables)")
    print(f"ruko ks drift tree: {seconds['sklearn exact tree'] / seconds['ruko ks drift tree']:.2f}x the exact tree")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        run_case(sys.argv[1], int(sys.argv[2]))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS)
