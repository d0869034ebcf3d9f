"""The skew root-cause tree: ruko's tree (native split search) against NumPy compositions of the
same search, growing the same tree.

On 1,000,000 rows x 20 features (10 continuous columns with 5% NaN, 10 integer-coded categorical
columns of 2-30 levels), a binary outcome and a binary protected attribute, with planted segments
where the two groups' positive rates differ, each case in a fresh process (time, and the peak
resident memory the case adds over the loaded data):
- ruko: RukoSkewDecisionTree(min_samples=10,000, max_depth=4), construction and growth;
- numpy, per candidate: the tree's search written with NumPy as the Parts state it (one boolean
  side mask per candidate, the four group counts by count_nonzero), grown the same way;
- numpy, binned: the fastest composition we could write (per column one bincount of the rows'
  candidate bins with the four group flags as weights, then cumulative sums): where the
  reference is fastest and ours slowest;
- both numpy compositions and ruko again on 20,000 rows (min_samples 200), where ruko's per-node
  work in Python weighs most.
Every case prints the segments it found; the script checks that all cases of a size agree.
"""
import numpy as np
import pandas as pd
from process_memory import peak_rss_kib as peak_rss_kb, rss_kib_from_here as rss_kb
from timing import fresh_process_lines, run_case_or_main, timed

ROWS = 1_000_000
SMALL = 20_000
MIN_SAMPLES, MAX_DEPTH, THRESHOLD = 10_000, 4, 0.5  # min_samples: 1% of the rows at either size
CASES = ["ruko", "numpy, per candidate", "numpy, binned"]


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    columns = {}
    for k in range(10):
        v = rng.normal(0, 1, rows)
        v[rng.random(rows) < 0.05] = np.nan
        columns[f"f{k}"] = v
    for k in range(10):
        columns[f"c{k}"] = rng.integers(0, 2 + (k * 28) // 9, rows)  # 2 .. 30 levels
    x = pd.DataFrame(columns)
    x["protected"] = rng.integers(0, 2, rows)
    planted = ((x["c3"] < 2) & (x["f0"] > 0.3)) | ((x["c7"] == 1) & (x["f4"] < -0.5))
    rate = np.where(planted, np.where(x["protected"] == 1, 0.95, 0.05), np.where(x["protected"] == 1, 0.55, 0.45))
    outcome = (rng.random(rows) < rate).astype(np.int64)
    return x, pd.DataFrame({"outcome": outcome})


FEATURES = [f"f{k}" for k in range(10)] + [f"c{k}" for k in range(10)]
CATEGORICAL = [f"c{k}" for k in range(10)] + ["protected"]


# ---------------------------------------------------------------- the numpy compositions


def skew(priv, priv_pos, unpriv, unpriv_pos):
    p = np.divide(priv_pos, priv, out=np.zeros_like(priv, dtype=float), where=priv > 0)
    u = np.divide(unpriv_pos, unpriv, out=np.zeros_like(unpriv, dtype=float), where=unpriv > 0)
    return np.abs(u - p)


def thresholds(values, rows):
    present = values[~np.isnan(values)]
    if len(present) == 0 or present.min() == present.max():
        return np.array([])
    step = max(MIN_SAMPLES / rows, 0.01)
    fractions = [step * i for i in range(1, int(np.floor(1 / step)))]
    if fractions:
        return np.unique(np.quantile(present, fractions))
    median = np.median(present)
    return np.array([median if median != present.max() else present.mean()])


def combine(left, right, nl, nr):
    lb, rb = nl >= MIN_SAMPLES, nr >= MIN_SAMPLES
    larger = np.where(right > left, right, left)
    score = np.where(lb == rb, larger, np.where(lb, left, right))
    return np.where((nl < 2) | (nr < 2), np.nan, score)


def search_per_candidate(cols, rows, pos, priv, unpriv):
    """Every candidate: a side mask over the node's rows and four counts per side."""
    best = None
    p, pp, u, up = priv[rows], (priv & pos)[rows], unpriv[rows], (unpriv & pos)[rows]
    tot = np.array([np.count_nonzero(a) for a in (p, pp, u, up)])
    for name, values, categorical in cols:
        v = values[rows]
        if categorical:
            cands, op = np.unique(v), np.equal
            if len(cands) < 2:
                continue
        else:
            cands, op = thresholds(v, len(rows)), np.less_equal
        for c in cands:
            left = op(v, c)
            nl = np.count_nonzero(left)
            nr = len(rows) - nl
            if nl < 2 or nr < 2:
                continue
            lc = np.array([np.count_nonzero(a & left) for a in (p, pp, u, up)])
            score = combine(skew(*lc), skew(*(tot - lc)), nl, nr)
            if not np.isnan(score) and (best is None or score > best[2]):
                best = (name, c, float(score))
    return best


def search_binned(cols, rows, pos, priv, unpriv):
    """Per column: each row's candidate bin, four weighted bincounts, cumulative sums."""
    best = None
    w = [priv[rows], (priv & pos)[rows], unpriv[rows], (unpriv & pos)[rows]]
    for name, values, categorical in cols:
        v = values[rows]
        if categorical:
            cands, codes = np.unique(v, return_inverse=True)
            if len(cands) < 2:
                continue
            k = len(cands)
            n = np.bincount(codes, minlength=k)
            left = [np.bincount(codes, weights=a, minlength=k) for a in w]
            tot = [a.sum() for a in left]
            right = [t - a for t, a in zip(tot, left)]
            nl, nr = n, len(rows) - n
        else:
            cands = thresholds(v, len(rows))
            if len(cands) == 0:
                continue
            k = len(cands)
            bins = np.where(np.isnan(v), k, np.searchsorted(cands, v, side="left"))
            n = np.cumsum(np.bincount(bins, minlength=k + 1))
            sums = [np.cumsum(np.bincount(bins, weights=a, minlength=k + 1)) for a in w]
            left = [s[:k] for s in sums]
            right = [s[-1] - s[:k] for s in sums]
            nl, nr = n[:k], len(rows) - n[:k]
        scores = combine(skew(*left), skew(*right), nl, nr)
        scores = np.where(np.isnan(scores), -np.inf, scores)
        i = int(np.argmax(scores))
        if np.isfinite(scores[i]) and (best is None or scores[i] > best[2]):
            best = (name, cands[i], float(scores[i]))
    return best


def grow_numpy(x, y, search):
    """Depth-first growth with the engine's stop rules; the segments past the threshold."""
    pos = (y["outcome"].to_numpy() == 1)
    priv = x["protected"].to_numpy() == 1
    unpriv = x["protected"].to_numpy() == 0
    cols = [(f, x[f].to_numpy(dtype=float), f in CATEGORICAL) for f in FEATURES]
    stack = [(np.arange(len(x)), 0, "")]
    segments = []
    while stack:
        rows, depth, name = stack.pop()
        counts = [np.count_nonzero(a[rows]) for a in (priv, priv & pos, unpriv, unpriv & pos)]
        score = float(skew(*[np.float64(c) for c in counts]))
        if score > THRESHOLD and len(rows) >= MIN_SAMPLES:
            segments.append((name or "all", len(rows)))
        if len(rows) < MIN_SAMPLES or depth >= MAX_DEPTH or score > THRESHOLD:
            continue
        best = search(cols, rows, pos, priv, unpriv)
        if best is None:
            continue
        f, value, _ = best
        v = x[f].to_numpy(dtype=float)[rows]
        categorical = f in CATEGORICAL
        left = v == value if categorical else v <= value
        right = v != value if categorical else v > value
        text = f"{f}{'==' if categorical else '<='}{value:g}"
        other = f"{f}{'!=' if categorical else '>'}{value:g}"
        join = (lambda t: f"{name} and {t}" if name else t)
        stack.append((rows[right], depth + 1, join(other)))
        stack.append((rows[left], depth + 1, join(text)))
    return segments


def grow_ruko(x, y):
    from ruko.algorithms.bias_decision_trees import RukoSkewDecisionTree
    from ruko.biasparams import BiasParams

    tree = RukoSkewDecisionTree(x, y, "f9", BiasParams("protected", 1, 0, 1, 0), categorical=CATEGORICAL,
                                continuous=FEATURES[:10], min_samples=MIN_SAMPLES, max_depth=MAX_DEPTH,
                                threshold=THRESHOLD, split_on_features=FEATURES)
    tree.build_decision_tree()
    return [(key, summary[2]) for key, summary in tree.get_segments(simplify=False).items()]


def normalise(segments):
    return sorted(n for _, n in segments)


def run_case(case):
    global MIN_SAMPLES
    small = case.endswith(" rows")
    x, y = make_data(SMALL if small else ROWS)
    MIN_SAMPLES = len(x) // 100
    name = case.split(",")[0] if case.startswith("ruko") else ", ".join(case.split(", ")[:2])
    import ruko.algorithms.bias_decision_trees  # noqa: F401  (loaded before the baseline)

    def grow():
        if name == "ruko":
            return grow_ruko(x, y)
        if name == "numpy, per candidate":
            return grow_numpy(x, y, search_per_candidate)
        return grow_numpy(x, y, search_binned)

    baseline = rss_kb()
    segments, elapsed = timed(grow)
    added_mb = (peak_rss_kb() - baseline) / 1024
    print(f"{elapsed:.3f}\t{added_mb:.1f}\t{normalise(segments)}")




def main():
    print(f"Skew root-cause tree (min_samples {MIN_SAMPLES:,}, max_depth {MAX_DEPTH}), 20 features; "
          "each case in a fresh process")
    print(f"{'case':<36}{'seconds':>10}{'added MB':>10}  segment sizes")
    times = {}
    for rows in (ROWS, SMALL):
        found = set()
        for case in CASES:
            label = case if rows == ROWS else f"{case}, {rows:,} rows"
            seconds, added, segments = fresh_process_lines(__file__, label)[-1].split("\t")
            times[label] = float(seconds)
            found.add(segments)
            print(f"{label:<36}{float(seconds):>10.3f}{float(added):>10.1f}  {segments}")
        print(f"  {rows:,} rows: same segments in every case: {len(found) == 1}")
    for rows in (ROWS, SMALL):
        suffix = "" if rows == ROWS else f", {rows:,} rows"
        ruko = times["ruko" + suffix]
        print(f"{rows:,} rows: ruko {times['numpy, per candidate' + suffix] / ruko:.1f}x faster than the per-candidate "
              f"composition, {times['numpy, binned' + suffix] / ruko:.1f}x faster than the binned one")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
