"""Business rules read back: every rule a root-cause scan or the tree form of the bias-source scan
returns, raw and simplified, selects exactly its segment's rows when the condition evaluator reads
it over the table the segment's mask is over, and when the dataset counts it. The category column
`h` holds the awkward values: texts with quotes, backslashes, NUL and other control characters,
non-ASCII and blanks, number codes with missing values, ints mixed with texts, booleans, integers
beyond a float64's exact range (alone and beside small codes). A continuous date-time feature `t`
(naive or zone-aware, with or without NaT) is cut at thresholds written as times."""
import logging
import os
import re
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko.biasparams import BiasParams
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.pandas import BiasPandasDataset
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.pipelines import BiasEDAPipeline
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
ROWS = 6000


class Favours:
    """A fitted classifier that predicts 1 exactly on the rows whose `h` is one of `hot`."""

    def __init__(self, hot):
        self.hot = hot
        self.classes_ = np.array([0, 1])

    def fit(self, x, y):
        return self

    def predict(self, x):
        h = x["h"] if hasattr(x, "columns") else np.asarray(x, dtype=object)[:, 0]
        return np.asarray(pd.Series(np.asarray(h, dtype=object)).isin(self.hot), dtype=int)


def column(values, weights, rng, dtype=None):
    picked = np.empty(ROWS, dtype=object)
    picked[:] = [values[i] for i in rng.choice(len(values), ROWS, p=weights)]
    if dtype is None:
        return picked
    return pd.array(list(picked), dtype=dtype)


def dataset(h, hot, seed):
    """Features `h` (categorical) and `a`; the target, the protected column and the model all
    depend on whether `h` is one of `hot`, so every scan has segments of `h` to report."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"h": h, "a": rng.normal(0, 1, ROWS)})
    h = pd.Series(np.asarray(x["h"], dtype=object))
    hit, first = np.asarray(h.isin(hot)), np.asarray(h.isin(hot[:1]))
    y = pd.Series((rng.random(ROWS) < np.where(hit, 0.15, 0.05)).astype(int), name="y")
    g = pd.Series((rng.random(ROWS) < np.where(first, 0.9, np.where(hit, 0.1, 0.5))).astype(int), name="gender")
    t, v = ROWS // 2, 3 * ROWS // 4
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:t], obj.iloc[t:v], obj.iloc[v:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(features_col=["h", "a"], cont_col=["a"], cat_col=["h"]),
                             target_name="y", protected_name="gender")


TEXTS = ["it's", 'say "hi"', "a\\b", "k\x00a", "tab\there", "line\nbreak", "bell\x07", "caf\u00e9 \u65e5",
         " padded ", "plain"]
# Each case: the values of `h`, their weights in the base and in the comparison table, the values
# the model and the planted effect favour, and a dtype for pandas' own arrays.
CASES = {
    "texts": (TEXTS, [0.1] * 10, [0.3] + [0.7 / 9] * 9, ["it's", "a\\b"], None),
    # guards: awkward texts the rules always read back
    "non-ASCII and blanks": (["caf\u00e9", "\u65e5\u672c", " lead", "trail ", "in side"], [0.2] * 5,
                             [0.5, 0.2, 0.1, 0.1, 0.1], ["caf\u00e9", " lead"], None),
    "tabs": (["a\tb", "\tc", "d"], [0.3, 0.3, 0.4], [0.6, 0.2, 0.2], ["a\tb"], None),
    "NUL texts in a string column": (["k\x00a", "k\x00b", "k\x00c", "x", "plain"], [0.2] * 5,
                                     [0.4, 0.1, 0.1, 0.2, 0.2], ["k\x00a", "x"], "string"),
    "codes with NaN": ([0.0, 1.0, np.nan], [0.4, 0.4, 0.2], [0.7, 0.1, 0.2], [0.0], "float64"),
    "ints and texts": ([0, 1, 2, 20, "t25", "t26", "t27"], [1 / 7] * 7, [0.4] + [0.1] * 6, [20, "t25"], None),
    "numpy bool": ([True, False], [0.5, 0.5], [0.8, 0.2], [True], "bool"),
    "boolean": ([True, False], [0.5, 0.5], [0.8, 0.2], [True], "boolean"),
    "boolean with NA": ([True, False, pd.NA], [0.4, 0.4, 0.2], [0.7, 0.1, 0.2], [True], "boolean"),
    "boolean with NA in the comparison": ([True, False, pd.NA], [0.5, 0.5, 0.0], [0.7, 0.1, 0.2], [True], "boolean"),
    # integers a float64 cannot tell apart: the rules name each one exactly, and the small codes
    # beside them as integers too, so that a list of both compares exactly
    "int64 beyond 2**53": ([2**60, 2**60 + 1, 2**60 + 2], [0.3, 0.3, 0.4], [0.6, 0.2, 0.2], [2**60 + 1], "int64"),
    "int64 beyond 2**53 beside small codes": ([2**60, 2**60 + 1, 7], [0.3, 0.3, 0.4], [0.6, 0.1, 0.3], [2**60 + 1],
                                              "int64"),
    "int64 from 2**53": ([2**53, 2**53 + 1], [0.5, 0.5], [0.8, 0.2], [2**53], "int64"),
    "uint64 beyond 2**63": ([2**63 + 4, 2**63 + 5, 2**63 + 6], [0.3, 0.3, 0.4], [0.6, 0.2, 0.2], [2**63 + 5],
                            "uint64"),
    "uint64 beyond 2**63 beside small codes": ([2**63 + 4, 2**63 + 5, 7], [0.3, 0.3, 0.4], [0.6, 0.1, 0.3],
                                               [2**63 + 5], "uint64"),
    "Python ints beyond 2**63": ([2**63 + 4, 2**63 + 5, 2**63 + 6], [0.3, 0.3, 0.4], [0.6, 0.2, 0.2], [2**63 + 5],
                                 None),
}
BOOLEAN = {"numpy bool", "boolean", "boolean with NA", "boolean with NA in the comparison"}
WIDE_NUMBERS = {"int64 beyond 2**53", "int64 beyond 2**53 beside small codes", "int64 from 2**53",
                "uint64 beyond 2**63", "uint64 beyond 2**63 beside small codes"}
NUMERIC = {"codes with NaN"} | BOOLEAN | WIDE_NUMBERS
# A clause on `h`: its operator and its value, or its list of values.
H_CLAUSE = re.compile(r"`h`\s+(==|!=|in)\s+(\[[^\]]*\]|\S+)")


def values_on_h(text):
    """The value texts that the clauses on `h` of a rule compare with."""
    out = []
    for _, value in H_CLAUSE.findall(text):
        out += value[1:-1].split(", ") if value.startswith("[") else [value]
    return out


def snapshot_of(case):
    values, base_weights, comparison_weights, hot, dtype = CASES[case]
    rng = np.random.default_rng(7)
    base_h = column(values, base_weights, rng, dtype)
    comparison_h = column(values, comparison_weights, rng, dtype)
    base, comparison = dataset(base_h, hot, 1), dataset(comparison_h, hot, 2)
    model = ruko.Model(model_fitted=Favours(hot))
    snapshot = SnapshotManager(types.SimpleNamespace(id="rules")).create(
        name="rules", dataset=base, comparison_dataset=comparison, model=model, bias_params=PARAMS)
    return snapshot, base


# Each scan, the call and the dataset segment its masks are over.
SCANS = {
    "scan_drift_metrics_rca": (lambda s: s.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"]),
                               DatasetSegment.ALL),
    "scan_target_drift_metrics_rca": (lambda s: s.scan_target_drift_metrics_rca(), DatasetSegment.ALL),
    "scan_concept_drift_metrics_rca": (lambda s: s.scan_concept_drift_metrics_rca(), DatasetSegment.ALL),
    "scan_accuracy_metrics_rca": (lambda s: s.scan_accuracy_metrics_rca(), DatasetSegment.VALIDATION),
    "scan_bias_metrics_rca": (lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
                              DatasetSegment.VALIDATION),
    "scan_bias_sources": (lambda s: s.scan_bias_sources(auto=True), DatasetSegment.TRAINING),
}
TABLES = {DatasetSegment.ALL: "_all_features", DatasetSegment.VALIDATION: "_x_valid",
          DatasetSegment.TRAINING: "_x_train"}


def runs(scan, case):
    """The scans a case's column can take: the bias-source scan needs number features, and the
    concept scan refuses a column mixing numbers and texts."""
    if scan == "scan_bias_sources" and case not in NUMERIC:
        return False
    if scan in ("scan_concept_drift_metrics_rca",) and case == "ints and texts":
        return False
    # the bias tree splits the number column on `a` alone; the bias-source tree reads the int64
    # column as it is, and writes wide integers beside small codes as integers already
    if scan == "scan_bias_metrics_rca" and case in WIDE_NUMBERS:
        return False
    if scan == "scan_bias_sources" and (case.startswith("int64") or case.endswith("beside small codes")):
        return False
    return True


PAIRS = [pytest.param(scan, case, id=f"{scan}-{case}") for scan in SCANS for case in CASES if runs(scan, case)]


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.WARNING)
    yield
    logging.disable(logging.NOTSET)


@pytest.mark.parametrize("scan, case", PAIRS)
def test_rules_select_their_segments_rows(scan, case):
    snapshot, base = snapshot_of(case)
    call, segment = SCANS[scan]
    segments, _, _ = call(snapshot)
    table = getattr(base, TABLES[segment])
    rules_of_h = 0
    for name, rule, raw, mask in zip(segments.name, segments.business_rule, segments.raw_business_rule,
                                     segments["mask"]):
        expected = np.asarray(mask, dtype=bool)
        assert len(expected) == len(table)
        for text in {rule, raw} - {None, "", "all"}:
            rules_of_h += "`h`" in text
            if case in BOOLEAN:  # written as the table holds them, whatever dtype the scan reads
                assert set(values_on_h(text)) <= {"True", "False"}, (name, text)
            got = np.asarray(evaluate_condition(table, text), dtype=bool)
            assert np.array_equal(got, expected), (name, text, int(got.sum()), int(expected.sum()))
            assert base.filter_count(text, segment) == expected.sum(), (name, text)
    assert rules_of_h > 0, "no rule on the awkward column: the case tests nothing"
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        stored = connection.execute("select g.name, g.business_rule from segment g join scan s on g.scan_id = s.id "
                                    "where s.snapshot_id = ?", (snapshot.id,)).fetchall()
    assert sorted(stored) == sorted(zip(map(str, segments.name), segments.business_rule))


def test_the_boolean_spelling_ends_with_its_scan():
    """A scan that wrote a boolean column's rules as True / False leaves nothing behind: the next
    scan, over float codes in a column of the same name, writes its numbers."""
    boolean, _ = snapshot_of("boolean with NA")
    boolean.scan_drift_metrics_rca(drift_measures=["psi"])
    codes, _ = snapshot_of("codes with NaN")
    segments, _, _ = codes.scan_drift_metrics_rca(drift_measures=["psi"])
    values = {v for rule in segments.business_rule for v in values_on_h(rule)}
    assert values and values <= {"0.0", "1.0"}


# ---------------------------------------------------------------- date-time features
# The drift and concept-drift root-cause trees split a continuous date-time feature `t` on its
# ticks; each threshold is written as the time it stands for. Each case: how `t` is made from a
# day of 2024 (0-365) and a random part, and the pattern its thresholds are written in.
STAMP = r'"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?'
DATETIME_CASES = {
    "days": (lambda day, rng: pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D"), STAMP + '"'),
    "nanoseconds": (lambda day, rng: pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D")
                    + pd.to_timedelta(rng.integers(0, 86_400 * 10**9, len(day)), "ns"), STAMP + '"'),
    # a few instants, each repeated, that a float64 of nanoseconds rounds: the thresholds fall
    # on them
    "repeated milliseconds": (lambda day, rng: pd.to_datetime("2024-01-01")
                              + pd.to_timedelta(day // 10 * 10 * 86_400_000 + 1_234_565, "ms"), STAMP + '"'),
    "seconds unit": (lambda day, rng: (pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D")
                                       + pd.to_timedelta(rng.integers(0, 86_400, len(day)), "s"))
                     .astype("datetime64[s]"), STAMP + '"'),
    "UTC": (lambda day, rng: (pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D")
                              + pd.to_timedelta(rng.integers(0, 86_400 * 10**6, len(day)), "us")).tz_localize("UTC"),
            STAMP + r'\+00:00"'),
    "Europe/Berlin": (lambda day, rng: (pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D")
                                        + pd.to_timedelta(rng.integers(0, 86_400 * 10**9, len(day)), "ns"))
                      .tz_localize("Europe/Berlin"), STAMP + r'\+0[12]:00"'),
}


def with_gaps(make):
    """`make`'s times with NaT in about one row of twenty: a gap is no time, on neither side of a cut."""
    def made(day, rng):
        times = pd.Series(make(day, rng))
        times[rng.random(len(day)) < 0.05] = pd.NaT
        return times.array
    return made


DATETIME_CASES.update({f"{case} with NaT": (with_gaps(DATETIME_CASES[case][0]), DATETIME_CASES[case][1])
                       for case in ("days", "Europe/Berlin")})
DATETIME_SCANS = {
    "scan_drift_metrics_rca": lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"], features=["a"]),
    "scan_concept_drift_metrics_rca": lambda s: s.scan_concept_drift_metrics_rca(
        concept_drift_measures=["kl_divergence"], features=["a"]),
}


def datetime_snapshot(case):
    """`a` and the target drift in the comparison's last quarter of the year, so the trees cut `t`."""
    made = []
    for seed in (1, 2):
        rng = np.random.default_rng(seed)
        day = rng.integers(0, 366, ROWS // 4)
        late = day > 270
        a = rng.normal(0, 1, len(day)) + np.where(late & (seed == 2), 1.5, 0.0)
        x = pd.DataFrame({"t": DATETIME_CASES[case][0](day, rng), "a": a})
        y = pd.Series((rng.random(len(day)) < np.where(late & (seed == 2), 0.6, 0.2)).astype(int), name="y")
        g = pd.Series(rng.integers(0, 2, len(day)), name="gender")
        t, v = len(day) // 2, 3 * len(day) // 4
        parts = {}
        for prefix, obj in (("x", x), ("y", y), ("protected", g)):
            for split, piece in zip(("train", "valid", "test"), (obj.iloc[:t], obj.iloc[t:v], obj.iloc[v:])):
                parts[f"{prefix}_{split}"] = piece
        made.append(BiasPandasDataset(**parts, col=dict(features_col=["t", "a"], cont_col=["t", "a"], cat_col=[]),
                                      target_name="y", protected_name="gender"))
    snapshot = SnapshotManager(types.SimpleNamespace(id="times")).create(
        name="times", dataset=made[0], comparison_dataset=made[1], model=None, bias_params=PARAMS)
    return snapshot, made[0]


@pytest.mark.parametrize("case", DATETIME_CASES)
@pytest.mark.parametrize("scan", DATETIME_SCANS)
def test_rules_on_a_datetime_feature_name_times_that_select_their_segments_rows(scan, case):
    snapshot, base = datetime_snapshot(case)
    segments, _, _ = DATETIME_SCANS[scan](snapshot)
    table = base._all_features
    stamp = re.compile(DATETIME_CASES[case][1])
    rules_of_t = 0
    for name, rule, raw, mask in zip(segments.name, segments.business_rule, segments.raw_business_rule,
                                     segments["mask"]):
        expected = np.asarray(mask, dtype=bool)
        for text in {rule, raw} - {None, "", "all"}:
            rules_of_t += "`t`" in text
            bounds = re.findall(r'"[^"]*"', text)  # `a` is a number: each quoted value bounds `t`
            assert len(bounds) == text.count("`t`") + text.count("< `t` <="), (name, text)
            assert all(stamp.fullmatch(b) for b in bounds), (name, text)
            got = np.asarray(evaluate_condition(table, text), dtype=bool)
            assert np.array_equal(got, expected), (name, text, int(got.sum()), int(expected.sum()))
            assert base.filter_count(text) == expected.sum(), (name, text)
    assert rules_of_t > 0, "no rule on the date-time feature: the case tests nothing"


def test_a_threshold_that_a_float_rounds_onto_a_row_names_that_rows_time():
    """Beyond 2**53 ns a float64 rounds times: a threshold at a row's rounded ticks keeps that row
    on the left (as the tree's float test does), and the rule names the row's own time, so that it
    reads back to it. Asked of a tree that has not searched."""
    from ruko.algorithms import RukoDriftDecisionTreePandas
    from ruko.drift_measures import psi
    times = pd.Series(pd.to_datetime("2024-01-01") + pd.to_timedelta([1_234_565, 1_234_566, 2_000_000], "ms"))
    x = pd.DataFrame({"t": times, "a": [0.0, 1.0, 2.0]})
    ticks = times.array.asi8
    threshold = float(ticks[0])
    assert int(threshold) < ticks[0] < ticks[1] and float(ticks[1]) > threshold
    tree = RukoDriftDecisionTreePandas(x=x, y=x, score_feature="a", measure=psi, categorical=[],
                                       continuous=["t", "a"], threshold=0.2, min_samples=1)
    text = tree.get_real_name("t", threshold)
    assert text == '"2024-01-01 00:20:34.565"'
    assert list(evaluate_condition(x, f"`t` <= {text}")) == [True, False, False]
    assert list(evaluate_condition(x, f"`t` > {text}")) == [False, True, True]


# ---------------------------------------------------------------- the exploratory summary
# The exploratory tree splits a continuous date-time feature on its float ticks and a categorical
# one on its times; each rule of its summary names times and reads back to the segment's mask. NaT
# is no time: on neither side of a cut, and no category.
EDA_TIMES = {
    "naive": lambda t: t,
    "UTC": lambda t: t.tz_localize("UTC"),
    "Europe/Berlin": lambda t: t.tz_localize("Europe/Berlin"),
    "seconds unit": lambda t: t.astype("datetime64[s]"),
}
EDA_TIMES.update({f"{case} with NaT": (lambda make: lambda t: pd.Series(make(t)).where(
    np.random.default_rng(7).random(len(t)) > 0.05).array)(EDA_TIMES[case]) for case in ("naive", "UTC")})


def eda_table(case, categorical):
    rng = np.random.default_rng(5)
    rows = 2000
    day = rng.integers(0, 366, rows)
    times = pd.to_datetime("2024-01-01") + pd.to_timedelta(day, "D")
    if categorical:
        times = times + pd.to_timedelta(day // 30 * 30 - day, "D")  # one time per 30 days
    else:
        times = times + pd.to_timedelta(rng.integers(0, 86_400 * 10**9, rows), "ns")
    y = (rng.random(rows) < np.where(day > 270, 0.6, np.where(day < 60, 0.05, 0.25))).astype(int)
    return pd.DataFrame({"t": EDA_TIMES[case](pd.DatetimeIndex(times)), "y": y})


@pytest.mark.parametrize("simplify", [True, False], ids=["simplified", "as grown"])
@pytest.mark.parametrize("categorical", [False, True], ids=["continuous", "categorical"])
@pytest.mark.parametrize("case", EDA_TIMES)
def test_exploratory_rules_on_a_datetime_feature_name_times_that_select_their_segments_rows(case, categorical,
                                                                                             simplify):
    table = eda_table(case, categorical)
    dataset = ruko.SimpleDatasetBuilder.dataset(table, label="y", cat_col=["t"] if categorical else None,
                                                cont_col=None if categorical else ["t"])
    eda = BiasEDAPipeline(dataset, sensitive_features=["t"], min_samples=100, simplify_segments=simplify)
    eda.run()
    summary = eda.get_EDA_summary()
    zone = "UTC" if "UTC" in case else "Europe/Berlin" if "Berlin" in case else "days"
    stamp = re.compile(DATETIME_CASES[zone][1])
    rules = 0
    for text, mask in zip(summary.segment, summary.segment_mask):
        if text == "all":
            continue
        rules += 1
        bounds = re.findall(r'"[^"]*"', text)
        assert bounds and all(stamp.fullmatch(b) for b in bounds), text
        got = np.asarray(evaluate_condition(dataset.all_features, text), dtype=bool)
        assert np.array_equal(got, np.asarray(mask, dtype=bool)), (text, int(got.sum()), int(np.sum(mask)))
    assert rules > 0, "no rule on the date-time feature: the case tests nothing"
