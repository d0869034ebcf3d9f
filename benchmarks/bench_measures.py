"""Measures and metrics against the same computation composed from NumPy, pandas and SciPy.

Prints, for each measure, the best time of a few runs on 1,000,000 rows and the ratio
reference time / ruko time (above 1: ruko is faster).
"""
import warnings

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

from ruko import drift_measures as dm
from ruko import measures as ms
from ruko import metrics as mt
from timing import seconds

N = 1_000_000
REPEAT = 7


def best_times(ours, reference):
    """Best of REPEAT runs of each, the two alternating so that both see the same conditions."""
    best = [float("inf"), float("inf")]
    for _ in range(REPEAT):
        for k, fn in enumerate((ours, reference)):
            best[k] = min(best[k], seconds(fn))
    return best


def binned(a, b, bins=10):
    combined = np.concatenate([a, b])
    edges = np.arange(0, bins + 1) / bins * 100 * ((combined.max() - combined.min()) / 100) + combined.min()
    return np.histogram(a, edges)[0] / len(a), np.histogram(b, edges)[0] / len(b)


def psi_reference(a, b):
    e, n = binned(a, b, max(10, round(1 + 3.322 * np.log10(len(a) + len(b)))))
    e, n = np.where(e == 0, 0.0001, e), np.where(n == 0, 0.0001, n)
    return np.sum((e - n) * np.log(e / n))


def js_reference(a, b):
    return jensenshannon(*binned(a, b, max(10, round(1 + 3.322 * np.log10(len(a) + len(b))))))


def group_frame(rng):
    label = rng.integers(0, 2, N)
    pred = np.where(rng.random(N) < 0.8, label, 1 - label)
    protected = rng.integers(0, 2, N)
    return pd.DataFrame({"pred": pred, "label": label, "protected": protected})


def tpr_diff_reference(df):
    positives = df[df.label == 1]
    rate = (positives.pred == positives.label).groupby(positives.protected).mean()
    return rate[1] - rate[0]


def accuracy_diff_reference(df):
    rate = (df.pred == df.label).groupby(df.protected).mean().round(2)
    return rate[1] - rate[0]


def parity_diff_reference(df):
    rate = (df.pred == 1).groupby(df.protected).mean()
    return rate[1] - rate[0]


def rankbiserial_reference(x, y):
    cats = list(pd.unique(x))  # first appearance, every NaN one missing category
    best = None
    for i, a in enumerate(cats):
        for b in cats[i + 1:]:
            ya, yb = y[x == a], y[x == b]
            r = 2 * stats.mannwhitneyu(ya, yb).statistic / (len(ya) * len(yb)) - 1
            if best is None or abs(r) > abs(best):
                best = r
    return best


def epsilon_reference(x, y):
    h = stats.kruskal(*[y[x == c] for c in dict.fromkeys(x)]).statistic
    return h * (len(y) + 1) / (len(y) ** 2 - 1)


def cramersv_reference(x, y):
    frame = pd.DataFrame({"x": x, "y": y})
    table = pd.crosstab(frame["x"], frame["y"]).values
    expected = np.outer(table.sum(1), table.sum(0)) / table.sum()
    chi2 = ((table - expected) ** 2 / expected).sum()
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    a, b = rng.normal(0, 1, N), rng.normal(0.05, 1.1, N)
    shifted, same = rng.normal(0.01, 1, N), rng.normal(0, 1, N)
    palette = np.array([f"level {i:02d}" for i in range(30)])
    words_a, words_b = palette[rng.integers(0, 30, 100_000)], palette[rng.integers(1, 30, 100_000)]
    df = group_frame(rng)
    groups = dict(pred=df.pred.values, label=df.label.values, protected=df.protected.values, privileged=1,
                  unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    cats = rng.integers(0, 4, N)
    text = np.array(["red", "green", "blue", "grey"])[rng.integers(0, 4, N)]
    values = np.round(rng.normal(0, 1, N), 2) + cats * 0.05
    # A target with gaps, as the leakage scans hand it over: every missing row a NaN object of its own.
    gappy = np.where(rng.random(N) < 0.05, np.nan, cats % 2)

    # The grouped metrics run first: BLAS worker threads that SciPy leaves spinning after its
    # calls would otherwise compete with the metric kernel's worker threads.
    cases = [
        ("metric_diff(true_pos_rate)", lambda: mt.metric_diff(mt.true_pos_rate, **groups),
         lambda: tpr_diff_reference(df), "pandas groupby"),
        ("metric_diff(accuracy)", lambda: mt.metric_diff(mt.accuracy, **groups),
         lambda: accuracy_diff_reference(df), "pandas groupby"),
        ("metric_diff(demographic_parity)", lambda: mt.metric_diff(mt.demographic_parity, **groups),
         lambda: parity_diff_reference(df), "pandas groupby"),
        ("psi", lambda: dm.psi(a, b), lambda: psi_reference(a, b), "np.histogram + formula"),
        ("jensen_shannon", lambda: dm.jensen_shannon(a, b), lambda: js_reference(a, b),
         "np.histogram + scipy jensenshannon"),
        ("kolmogorov_smirnov", lambda: dm.kolmogorov_smirnov(a, b), lambda: stats.ks_2samp(a, b).pvalue,
         "scipy.stats.ks_2samp"),
        ("kolmogorov_smirnov (shift 0.01)", lambda: dm.kolmogorov_smirnov(a, shifted),
         lambda: stats.ks_2samp(a, shifted).pvalue, "scipy.stats.ks_2samp"),
        # SciPy at its fastest: one distribution, so its p-value is a short series.
        ("kolmogorov_smirnov (no drift)", lambda: dm.kolmogorov_smirnov(a, same),
         lambda: stats.ks_2samp(a, same).pvalue, "scipy.stats.ks_2samp"),
        ("kolmogorov_smirnov (text, 100k)", lambda: dm.kolmogorov_smirnov(words_a, words_b),
         lambda: stats.ks_2samp(words_a, words_b).pvalue, "scipy.stats.ks_2samp"),
        ("earth_mover_distance", lambda: dm.earth_mover_distance(a, b), lambda: stats.wasserstein_distance(a, b),
         "scipy.stats.wasserstein_distance"),
        ("rankbiserial", lambda: ms.rankbiserial(cats, values), lambda: rankbiserial_reference(cats, values),
         "scipy mannwhitneyu per pair"),
        ("rankbiserial (5% missing)", lambda: ms.rankbiserial(gappy, values),
         lambda: rankbiserial_reference(gappy, values), "scipy mannwhitneyu per pair"),
        ("epsilonSquare", lambda: ms.epsilonSquare(cats, values), lambda: epsilon_reference(cats, values),
         "scipy kruskal"),
        ("cramersv", lambda: ms.cramersv(text, cats), lambda: cramersv_reference(text, cats), "pandas crosstab"),
        ("pearsons", lambda: ms.pearsons(a, b), lambda: np.corrcoef(a, b)[0, 1], "np.corrcoef"),
        ("spearmans", lambda: ms.spearmans(a, b), lambda: stats.spearmanr(a, b).statistic, "scipy spearmanr"),
    ]
    print(f"{'measure':34} {'ruko ms':>10} {'reference ms':>13} {'ratio':>7}  reference")
    for name, ours, reference, label in cases:
        t_ours, t_ref = best_times(ours, reference)
        print(f"{name:34} {t_ours * 1e3:10.2f} {t_ref * 1e3:13.2f} {t_ref / t_ours:7.2f}  {label}")


if __name__ == "__main__":
    main()
