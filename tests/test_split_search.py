"""The split search over a node holding the rows of two tables: one coded column space for both,
per-table side statistics, the base-row floor and sides without a score, checked against a plain
pandas transcription of every candidate."""
import math

import numpy as np
import pandas as pd
import pytest

from ruko.algorithms import _two_table_split


def two_tables(seed=0):
    rng = np.random.default_rng(seed)

    def table(rows, shift, extra_category):
        f = rng.normal(shift, 1, rows)
        f[rng.random(rows) < 0.1] = np.nan
        levels = ["a", "b", "c"] + (["new"] if extra_category else [])
        return pd.DataFrame({"f": f, "g": rng.choice(levels, rows), "h": rng.choice(["x", "y"], rows)})

    # The comparison rows lean to large f; the category "new" exists only among them.
    return table(200, 0.0, False), table(100, 0.8, True)


def side_rows(side, base_rows, floor_on_base_rows):
    base = int(side[:base_rows].sum())
    comparison = int(side[base_rows:].sum())
    return base, comparison, (base if floor_on_base_rows else base + comparison)


def oracle(base, comparison, categorical, min_samples, floor_on_base_rows):
    both = pd.concat([base, comparison], ignore_index=True)
    n, base_rows = len(both), len(base)
    out = []
    for name in both.columns:
        values = both[name]
        if name in categorical:
            candidates = sorted(values.dropna().unique())
            sides = [(v, (values == v).to_numpy()) for v in candidates]
        else:
            present = np.sort(values.dropna().to_numpy())
            step = max(min_samples / n, 0.01)
            fractions = [k * step for k in range(1, int(1 / step))]
            thresholds = np.unique(np.quantile(present, fractions)) if fractions else [np.median(present)]
            sides = [(float(t), (values <= t).to_numpy()) for t in thresholds]
        best = (None, None, 0, 0)
        for value, left in sides:
            lb, lc, lrows = side_rows(left, base_rows, floor_on_base_rows)
            rb, rc, rrows = side_rows(~left, base_rows, floor_on_base_rows)
            if lrows < 2 or rrows < 2 or lb == 0 or rb == 0:
                continue  # too small, or a side without base rows has no score
            ls, rs = lc / lb, rc / rb
            if (lrows >= min_samples) == (rrows >= min_samples):
                score = rs if rs > ls else ls
            else:
                score = ls if lrows >= min_samples else rs
            if best[1] is None or score > best[1]:
                best = (value, score, lrows, rrows)
        out.append((name, *best))
    return out


@pytest.mark.parametrize("floor_on_base_rows", [False, True])
@pytest.mark.parametrize("min_samples", [30, 150])
def test_two_table_search_equals_scoring_every_candidate(floor_on_base_rows, min_samples):
    base, comparison = two_tables()
    found = _two_table_split(base, comparison, ["g", "h"], min_samples, floor_on_base_rows)
    expected = oracle(base, comparison, ["g", "h"], min_samples, floor_on_base_rows)
    assert [row[0] for row in found] == ["f", "g", "h"]
    for got, want in zip(found, expected):
        assert got[1] == want[1] and got[3:] == want[3:], (got, want)
        assert (got[2] is None and want[2] is None) or math.isclose(got[2], want[2], rel_tol=0, abs_tol=0)


def test_a_category_of_the_comparison_table_alone_is_coded_but_never_scores():
    base, comparison = two_tables()
    comparison = comparison.assign(g="new")  # every comparison row: a category the base lacks
    found = {row[0]: row for row in _two_table_split(base, comparison, ["g", "h"], 30, True)}
    # "new" would hold every comparison row, but its side has no base row and so no score.
    assert found["g"][1] != "new" and found["g"][1] in {"a", "b", "c"}
    # Counting base rows only, the left side of the winner holds base rows alone.
    assert found["g"][3] == (base.g == found["g"][1]).sum()
