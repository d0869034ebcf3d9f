"""Text columns with gaps (None, NaN, pd.NA, mixed), pandas "string" and category columns, and
nullable number columns, read natively by the drift scans and the data issues: every value equals
what the measures' own calls give on the same columns (psi and Jensen-Shannon count each kind of
missing value as a category of its own, in order of first appearance), and the data issues equal
what pandas says of the columns."""
import math

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko.datasets.pandas import SimplePandasDataset
from ruko.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from ruko.pipelines import IdentifyConceptDriftPipeline, IdentifyFeatureDriftPipeline

ROWS = 3000
LABELS = [f"v{j:02d}" for j in range(12)]
LAST = "\U0010ffff"  # sorts after every label: stands for the missing class in the concept oracle


class CalledDataset(SimplePandasDataset):
    """Reads its columns through an override, so every measure is called as written."""

    def feature(self, name, mask=""):
        return super().feature(name, mask)


def texts(rng, shift):
    p = np.arange(1, len(LABELS) + 1, dtype=float)
    p = p[::-1] if shift else p
    return np.array(LABELS, dtype=object)[rng.choice(len(LABELS), ROWS, p=p / p.sum())]


def with_gaps(values, rng, form, shift):
    """`values` (object texts) in `form`."""
    values = values.copy()
    gaps = rng.random(ROWS) < 0.05
    if form == "none":
        values[gaps] = None
    elif form == "nan":
        values[gaps] = np.nan
    elif form == "na":
        values[gaps] = pd.NA
    elif form == "mixed":  # each kind its own category, NaN objects of their own one of them
        values[gaps] = None
        values[rng.random(ROWS) < 0.03] = np.nan
        values[rng.random(ROWS) < 0.02] = float("nan")
        values[rng.random(ROWS) < 0.02] = pd.NA
    elif form == "late gap":  # the first gap after every label has appeared
        values[ROWS - 3:] = [None, np.nan, None]
    elif form == "comparison gaps":
        if shift:
            values[gaps] = None
    elif form == "all none":
        values[:] = None
    elif form == "string":
        values[gaps] = None
        return pd.array(values, dtype="string")
    elif form == "string all na":
        return pd.array([None] * ROWS, dtype="string")
    elif form == "category":  # unused categories, gaps as NaN
        values[gaps] = np.nan
        return pd.Categorical(values, categories=["unused"] + LABELS[::-1] + ["unused too"])
    elif form == "category full":
        return pd.Categorical(values, categories=LABELS + ["unused"])
    return values


TEXT_FORMS = ["none", "nan", "na", "mixed", "late gap", "comparison gaps", "all none", "string", "string all na",
              "category", "category full"]


def datasets(form, cls=SimplePandasDataset, missing_as=None):
    """Two datasets with text features `t0` (drifting) and `t1` in `form`, a real `x` and a 0/1
    target; `missing_as` replaces every gap by that text first."""
    out = []
    for seed, shift in ((0, False), (1, True)):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"t0": with_gaps(texts(rng, shift), rng, form, shift),
                              "t1": with_gaps(texts(rng, False), rng, form, shift),
                              "x": rng.normal(0.3 * shift, 1, ROWS)})
        if missing_as is not None:
            for c in ("t0", "t1"):
                frame[c] = frame[c].astype(object).where(frame[c].notna(), missing_as)
        drifting = np.asarray(frame["t0"].astype(object) == "v03", dtype=float)
        target = pd.Series((rng.random(ROWS) < 0.3 + 0.2 * drifting + 0.1 * shift).astype(int), name="y")
        out.append(cls(x_train=frame, y_train=target, feature_names=["t0", "t1", "x"], categorical_features=["t0", "t1"],
                       continuous_features=["x"], target_name="y"))
    return out


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def drift_values(pair, measures):
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=measures)
    p.run()
    return {f: {m: float(v) for m, v in d.items()} for f, d in p.store.drift_measures.items()}


def assert_same_values(got, expected):
    assert got.keys() == expected.keys()
    for f in expected:
        assert got[f].keys() == expected[f].keys(), f
        assert all(same(got[f][m], expected[f][m]) for m in expected[f]), (f, got[f], expected[f])


@pytest.mark.parametrize("form", TEXT_FORMS)
def test_text_forms_drift_as_the_measures_own_calls_give_it(form):
    measures = [psi, jensen_shannon, kolmogorov_smirnov]
    pair = datasets(form)
    expected = drift_values(datasets(form, CalledDataset), measures)
    assert_same_values(drift_values(pair, measures), expected)
    # Again over the codes kept on the datasets, also after a gap is written in place.
    assert_same_values(drift_values(pair, measures), expected)
    for d in pair:
        table = d._all_features
        if not isinstance(table["t1"].dtype, pd.CategoricalDtype):
            at = table.columns.get_loc("t1")
            table.iloc[0, at] = None if isinstance(table.iloc[0, at], str) else "v00"
    assert_same_values(drift_values(pair, measures), drift_values([CalledDataset(**arguments(d)) for d in pair], measures))


def arguments(d):
    return dict(x_train=d.all_features, y_train=d.target, feature_names=list(d.all_feature_names),
                categorical_features=list(d.categorical_features), continuous_features=list(d.continuous_features),
                target_name="y")


@pytest.mark.parametrize("form", ["none", "nan", "na", "mixed", "string", "category", "category full"])
def test_text_forms_give_the_concept_drift_of_their_gaps_as_one_last_class(form):
    def concept(pair):
        p = IdentifyConceptDriftPipeline(datasets=pair)
        p.run()
        return {f: {m: float(v) for m, v in d.items()} for f, d in p.store.concept_drift_measure_values.items()}

    assert_same_values(concept(datasets(form)), concept(datasets(form, missing_as=LAST)))


# ---------------------------------------------------------------- data issues

def nullable(values, dtype, gaps):
    column = pd.array(values, dtype=dtype)
    column[gaps] = pd.NA
    return column


def issue_tables():
    out = []
    for seed in (0, 1):
        rng = np.random.default_rng(seed)
        gaps = rng.random(ROWS) < 0.05
        whole = rng.integers(0, 6, ROWS) + seed * rng.integers(0, 2, ROWS)
        real = np.round(rng.normal(0.4 * seed, 1, ROWS), 1)
        big = np.full(ROWS, 2**53, dtype=np.int64) + seed  # apart by one, the same as float64
        out.append(pd.DataFrame({
            "Float64": nullable(real, "Float64", gaps), "Float64 full": pd.array(real, dtype="Float64"),
            "Float32": nullable(real.astype(np.float32), "Float32", gaps),
            "Int64": nullable(whole, "Int64", gaps), "Int64 full": pd.array(whole, dtype="Int64"),
            "UInt8": nullable(whole.astype(np.uint8), "UInt8", gaps),
            "boolean": nullable(whole % 2 == 1, "boolean", gaps), "boolean full": pd.array(whole % 2 == 1, dtype="boolean"),
            "all na": pd.array([pd.NA] * ROWS, dtype="Float64"),
            "big": pd.array(big, dtype="Int64"), "big with gaps": nullable(big, "Int64", gaps),
        }))
    return out


def pandas_findings(base, comparison):
    """What pandas says of each column pair: the values one side lacks (sorted, pd.NA last), the
    comparison's extremes beyond the base's, and whether the columns are equal (pd.NA equal)."""
    def values(s):
        return [v for v in s.unique() if v is not pd.NA]

    def lacking(a, b):
        kept = sorted(set(values(a)) - set(values(b)))
        return kept + ([pd.NA] if a.isna().any() and not b.isna().any() else [])

    found = {}
    for c in base.columns:
        a, b = base[c], comparison[c]
        low, high = (b.min(), a.min()), (b.max(), a.max())
        found[c] = {"missing": lacking(a, b), "unknown": lacking(b, a),
                    "below": low[0] if low[0] is not pd.NA and low[1] is not pd.NA and low[0] < low[1] else None,
                    "above": high[0] if high[0] is not pd.NA and high[1] is not pd.NA and high[0] > high[1] else None,
                    "identical": a.equals(b)}
    return found


def ruko_findings(base, comparison):
    columns = list(base.columns)
    found = {c: {"missing": [], "unknown": [], "below": None, "above": None, "identical": False} for c in columns}
    keys = {"Missing Value": "missing", "Unrecognized Value": "unknown"}
    for issue in ruko.get_data_issues(base, comparison, categorical_features=columns, continuous_features=columns):
        if issue.name in keys:
            found[issue.feature][keys[issue.name]].append(issue.value)
        elif issue.name == "Min value below base":
            found[issue.feature]["below"] = issue.value
        elif issue.name == "Max value above base":
            found[issue.feature]["above"] = issue.value
        elif issue.name == "Identical values":
            found[issue.feature]["identical"] = True
    return found


def typed(findings):
    """Every value with its type, pd.NA as itself."""
    def one(v):
        return v if v is None or v is pd.NA or isinstance(v, bool) else (type(v), v)
    return {c: {k: [one(v) for v in f] if isinstance(f, list) else one(f) for k, f in d.items()}
            for c, d in findings.items()}


@pytest.mark.parametrize("pair", ["apart", "same", "swapped"])
def test_nullable_columns_give_the_data_issues_pandas_finds(pair):
    base, comparison = issue_tables()
    if pair == "same":
        comparison = base.copy()
    elif pair == "swapped":
        base, comparison = comparison, base
    assert typed(ruko_findings(base, comparison)) == typed(pandas_findings(base, comparison))
