"""Target and demographic leakage steps: the fixed-metric steps and the custom-metric steps."""
import abc
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats import contingency
from sklearn.feature_selection import mutual_info_classif

from ruko.datasets.pandas import BiasPandasDataset
from ruko.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from ruko.pipeline import Pipeline, Step
import ruko.pipelines.pipeline_steps as package
from ruko.pipelines.pipeline_steps import leakage_steps
from ruko.pipelines.pipeline_steps.leakage_steps import (AbstractCustomMetricLeakageStep,
                                                          DemographicCustomMetricLeakageStep, LeakageIssueParams,
                                                          TargetCustomMetricLeakageStep)
from ruko.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

LOG = logging.getLogger("leakage")


def planted(rows=3000, seed=0, train=None):
    """A target leaked by `leak` (5% of labels flipped), its permuted copy, and noise features."""
    rng = np.random.default_rng(seed)
    gender = rng.integers(0, 2, rows)
    y = (rng.random(rows) < 0.3 + 0.3 * gender).astype(int)
    leak = np.where(rng.random(rows) < 0.05, 1 - y, y)
    x = pd.DataFrame({"income": rng.normal(50, 10, rows) + 30 * gender, "leak": leak,
                      "shuffled": rng.permutation(leak), "city": rng.integers(0, 3, rows),
                      "age": rng.integers(18, 70, rows).astype(float)})
    train = rows if train is None else train
    parts = {}
    for prefix, obj in (("x", x), ("y", pd.Series(y, name="y")), ("protected", pd.Series(gender, name="gender"))):
        parts[f"{prefix}_train"], parts[f"{prefix}_valid"] = obj.iloc[:train], obj.iloc[train:]
    col = dict(features_col=list(x.columns), cat_col=["leak", "shuffled", "city"], cont_col=["income", "age"])
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="gender")


def run(dataset, masks, *chain, store=None):
    p = Pipeline("leak")
    p.store.dataset = dataset
    p.store.segment_masks = masks
    for step in chain:
        step.execute(LOG, p)
    return p


@pytest.fixture(scope="module")
def data():
    ds = planted()
    x = np.asarray(ds.features_training)
    masks = {0: x[:, 3] == 0, 1: x[:, 3] == 1, 2: x[:, 3] == 2, "small": np.arange(3000) < 400}
    return ds, x, masks


# ---------------------------------------------------------------- fixed-metric steps

@pytest.mark.parametrize("metric", [np.corrcoef, lambda a, b: np.corrcoef(a, b)])
def test_fixed_metric_rows_match_numpy(data, metric):
    ds, x, masks = data
    target = TargetLeakageStep(issue_metric=metric, issue_threshold=0.8, group_threshold=500)
    demographic = DemographicLeakageStep(issue_metric=metric, issue_threshold=0.8, group_threshold=500)
    p = run(ds, masks, target, demographic)
    s = p.store
    y, g = np.asarray(ds.target_training), np.asarray(ds.protected_training)
    names = list(ds.feature_names)
    for key, second in (("target_leakage_data", y), ("demographic_leakage_data", g)):
        rows = s.get(key, None)
        assert [r[:2] for r in rows] == [(k, f) for k in masks for f in names]
        for label, feature, value, issue, volume, volume_issue in rows:
            m = masks[label]
            with np.errstate(all="ignore"):
                expected = np.corrcoef(x[m][:, names.index(feature)], second[m])[0][1]
            assert value == pytest.approx(expected, abs=1e-9, nan_ok=True)
            assert volume == m.sum() and volume_issue == ("no_issue" if volume > 500 else "low_volume_group")
    issues = s.target_leakage_issues
    assert {(r[0], r[1]) for r in issues} == {(k, "leak") for k in masks}
    # Issues only for segments of at least group_threshold rows.
    assert sorted((i.segment, i.feature) for i in p.issues if i.name == "target_leakage_issue") == [
        (0, "leak"), (1, "leak"), (2, "leak")]
    assert s.issues_summary == s.target_leakage_issues + s.demographic_leakage_issues
    assert {r[1] for r in s.demographic_leakage_issues} == {"income"}
    target_agg, demo_agg = p.aggregate_issues
    assert (target_agg.total_issues_tested, target_agg.issues_found) == (20, 3)
    assert target_agg.measure is metric and target_agg.threshold == (0, 0.8)
    assert s.thresholds[:3] == [("TargetLeakageStep", "group_threshold", 500),
                                ("TargetLeakageStep", "issue_threshold", 0.8),
                                ("TargetLeakageStep", "issue_metric", metric)]
    assert s.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]


def fixed(value):
    return lambda a, b: [[1.0, value], [value, 1.0]]


@pytest.mark.parametrize("value, rows, issue, volume_issue, raised", [
    (0.9, 1000, "no_issue", "low_volume_group", False),
    (-0.9, 1001, "no_issue", "no_issue", False),
    (-0.95, 1001, "target_leakage_issue", "no_issue", True),
    (0.95, 1000, "target_leakage_issue", "low_volume_group", True),
    (0.95, 999, "target_leakage_issue", "low_volume_group", False),
    (np.nan, 1001, "no_issue", "no_issue", False),
])
def test_fixed_metric_threshold_edges(value, rows, issue, volume_issue, raised):
    ds = planted(rows=1200)
    p = run(ds, {0: np.arange(1200) < rows}, TargetLeakageStep(issue_metric=fixed(value)))
    first = p.store.target_leakage_data[0]
    assert first[3:] == (issue, rows, volume_issue)
    assert len(p.issues) == (5 if raised else 0)
    assert (p.store.target_leakage_issues != []) == (issue != "no_issue")
    agg = p.aggregate_issues[0]
    assert (agg.total_issues_tested, agg.issues_found) == (5, 5 if raised else 0)


def test_fixed_metric_edge_runs():
    ds = planted(rows=500, train=0)
    p = run(ds, {}, TargetLeakageStep())
    agg = p.aggregate_issues[0]
    assert p.store.target_leakage_data == [] and (agg.total_issues_tested, agg.measure) == (0, None)
    # No training rows: the validation rows are tested.
    p = run(ds, {0: np.ones(500, bool)}, TargetLeakageStep())
    assert p.store.target_leakage_data[0][4] == 500
    # The demographic step needs the target step's rows on the same store.
    p = Pipeline("leak")
    p.store.dataset, p.store.segment_masks = ds, {0: np.ones(500, bool)}
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        DemographicLeakageStep().execute(LOG, p)
    assert p.store.demographic_leakage_data and p.aggregate_issues == []
    # A negative threshold fails when the first issue is built.
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run(ds, {0: np.ones(500, bool)}, TargetLeakageStep(issue_threshold=-0.1, group_threshold=10))
    # A mask of the wrong length is an error, not a silent misalignment.
    with pytest.raises(IndexError):
        run(ds, {0: np.ones(10, bool)}, TargetLeakageStep())


def test_twice_on_one_store():
    ds = planted(rows=600)
    step = TargetLeakageStep(group_threshold=10)
    p = run(ds, {0: np.ones(600, bool)}, step, step)
    assert len(p.store.thresholds) == 6 and len(p.aggregate_issues) == 2 and len(p.store.target_leakage_data) == 5


# ---------------------------------------------------------------- custom-metric steps

def test_package_surface():
    assert package.__all__ == ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
    assert package.TargetCustomMetricLeakageStep is TargetCustomMetricLeakageStep
    assert LeakageIssueParams._fields == ("segment_label", "feature_name", "issue_measure_value", "issue_name",
                                          "group_volume", "group_volume_issue")
    assert issubclass(AbstractCustomMetricLeakageStep, Step) and isinstance(AbstractCustomMetricLeakageStep, abc.ABCMeta)
    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()
    s = DemographicCustomMetricLeakageStep()
    assert (s.cont_cont_measure, s.cat_cat_measure, s.cat_cont_measure, s.binary_cont_measure, s.issue_threshold,
            s.group_threshold, s.issue_measure_used) == (pearsons, cramersv, rankbiserial, pointbiserial, 0.9, 1000, None)
    assert (s.get_step_name(), s.get_issue_name(), s.get_step_tag()) == (
        "DemographicLeakageStep", "demographic_leakage", "Identify Data Leakage - Demographic leakage")
    assert AbstractCustomMetricLeakageStep.get_step_name(s) == "CustomMetricStep"
    assert AbstractCustomMetricLeakageStep.is_target_binary(s, None) is False


def test_custom_measures_match_scipy(data):
    ds, x, masks = data
    target = TargetCustomMetricLeakageStep(issue_threshold=0.8, group_threshold=500)
    demographic = DemographicCustomMetricLeakageStep(issue_threshold=0.8, group_threshold=500)
    p = run(ds, masks, target, demographic)
    s = p.store
    y, g = np.asarray(ds.target_training), np.asarray(ds.protected_training)
    names = list(ds.feature_names)

    def cramer(a, b):
        return contingency.association(pd.crosstab(a, b).to_numpy(), method="cramer")

    # Target categorical and binary: categorical features by Cramer's V, continuous ones point-biserial.
    for row in s.target_leakage_data:
        m, i = masks[row.segment_label], names.index(row.feature_name)
        col = x[m][:, i]
        if row.feature_name in ("income", "age"):
            expected = stats.pointbiserialr(y[m], col).statistic
        else:
            expected = cramer(col, y[m])
        assert row.issue_measure_value == pytest.approx(expected, abs=1e-9, nan_ok=True)
    assert {r.feature_name for r in s.target_leakage_issues} == {"leak"}
    assert {r.feature_name for r in s.demographic_leakage_issues} == {"income"}
    assert sorted(a.measure.__name__ for a in p.aggregate_issues) == ["cramersv", "cramersv", "pointbiserial",
                                                                      "pointbiserial"]
    assert demographic.issue_measure_used is pointbiserial  # the last pair: a continuous feature
    # The summary holds both steps' rows; the target step's own rows stay its own.
    assert s.issues_summary == s.target_leakage_issues + s.demographic_leakage_issues
    assert s.issues_summary is not s.target_leakage_issues
    assert s.thresholds[2] == ("TargetLeakageStep", "issue_metric", [cramersv, rankbiserial, pointbiserial, pearsons])


def test_planted_leak_is_flagged_and_ranked_first_by_mutual_information(data):
    ds, x, masks = data
    p = run(ds, masks, TargetLeakageStep(issue_threshold=0.8, group_threshold=500),
            TargetCustomMetricLeakageStep(issue_threshold=0.8, group_threshold=500))
    flagged = {r[1] for r in p.store.target_leakage_issues}
    assert flagged == {"leak"}
    mi = mutual_info_classif(x, np.asarray(ds.target_training), discrete_features=[False, True, True, True, False],
                             random_state=0)
    assert list(ds.feature_names)[int(np.argmax(mi))] == "leak"


class Recording:
    """A measure that records its arguments and returns a fixed value under its own name."""

    def __init__(self, name, value=0.1):
        self.__name__, self.value, self.calls = name, value, []

    def __call__(self, a, b):
        self.calls.append((np.asarray(a).copy(), np.asarray(b).copy()))
        return Measure(self.__name__, self.value)


@pytest.mark.parametrize("target_categorical, target_values, feature, expected, feature_first", [
    (True, [0, 1], "city", "cat_cat", True),
    (True, [0, 1], "leak", "cat_cat", True),
    (False, [0.5, 1.5, 2.5], "leak", "binary_cont", True),
    (False, [0.5, 1.5, 2.5], "city", "cat_cont", True),
    (True, [0, 1], "income", "binary_cont", False),
    (True, [0, 1, 2], "income", "cat_cont", False),
    (False, [0.5, 1.5, 2.5], "income", "cont_cont", False),
])
def test_measure_choice(target_categorical, target_values, feature, expected, feature_first):
    rng = np.random.default_rng(3)
    n = 200
    x = pd.DataFrame({"income": rng.normal(size=n), "leak": rng.integers(0, 2, n), "city": rng.integers(0, 3, n)})
    y = pd.Series(rng.choice(target_values, n), name="y")
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=pd.Series(rng.integers(0, 2, n), name="g"),
                           target_name="y", protected_name="g", target_categorical=target_categorical,
                           col=dict(features_col=list(x.columns), cat_col=["leak", "city"], cont_col=["income"]))
    measures = {k: Recording(k) for k in ("cont_cont", "cat_cat", "cat_cont", "binary_cont")}
    step = TargetCustomMetricLeakageStep(**{f"{k}_measure": v for k, v in measures.items()})
    mask = np.arange(n) < 150
    run(ds, {0: mask}, step)
    i = list(x.columns).index(feature)
    calls = measures[expected].calls
    column, second = x[feature].to_numpy()[mask], y.to_numpy()[mask]
    assert any(np.array_equal(a, column if feature_first else second) and
               np.array_equal(b, second if feature_first else column) for a, b in calls), i


def test_custom_steps_extend_the_summary_in_place_and_check_the_dataset(data):
    ds, x, masks = data
    p = Pipeline("leak")
    summary = ["earlier"]
    p.store.dataset, p.store.segment_masks, p.store.issues_summary = ds, masks, summary
    TargetCustomMetricLeakageStep(issue_threshold=0.8, group_threshold=500).execute(LOG, p)
    assert p.store.issues_summary is summary and summary[0] == "earlier" and len(summary) == 5
    p = Pipeline("leak")
    p.store.dataset = "not a dataset"
    with pytest.raises(ValueError, match='^Unable to run "TargetLeakageStep" analysis on pipeline dataset.$'):
        TargetCustomMetricLeakageStep().execute(LOG, p)
    assert len(p.store.thresholds) == 3 and p.store.tags == ["Identify Data Leakage - Target leakage"]


def test_custom_step_without_training_rows_uses_validation():
    ds = planted(rows=400, train=0)
    step = DemographicCustomMetricLeakageStep(group_threshold=10)
    assert step.is_target_binary(ds) is True
    p = run(ds, {0: np.ones(400, bool)}, step)
    assert [r.group_volume for r in p.store.demographic_leakage_data] == [400] * 5


@pytest.mark.parametrize("c", [0.1, 0.7, 1.0])
def test_constant_feature_leaks_nothing(c):
    # A feature of one repeated value has no correlation with anything: NaN and no issue, in the
    # fixed-metric steps (numpy's corrcoef, computed natively) and the custom-metric steps alike,
    # also in a segment whose target is constant too.
    rng = np.random.default_rng(4)
    n = 1001
    x = pd.DataFrame({"flat": np.full(n, c), "age": rng.normal(40, 9, n)})
    y = pd.Series((rng.random(n) < 0.4).astype(int), name="y")
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=pd.Series(rng.integers(0, 2, n), name="g"),
                           target_name="y", protected_name="g",
                           col=dict(features_col=["flat", "age"], cat_col=[], cont_col=["flat", "age"]))
    masks = {"all": np.ones(n, bool), "positive": y.to_numpy() == 1}
    chain = [TargetLeakageStep(issue_threshold=0.5, group_threshold=10),
             DemographicLeakageStep(issue_threshold=0.5, group_threshold=10)]
    p = run(ds, masks, *chain)
    custom = run(ds, masks, TargetCustomMetricLeakageStep(issue_threshold=0.5, group_threshold=10),
                 DemographicCustomMetricLeakageStep(issue_threshold=0.5, group_threshold=10))
    for store in (p.store, custom.store):
        for key in ("target_leakage_data", "demographic_leakage_data"):
            flat = [row for row in store.get(key, None) if row[1] == "flat"]
            assert len(flat) == 2 and all(np.isnan(row[2]) for row in flat), flat
    assert [i for i in p.issues + custom.issues if i.feature == "flat"] == []


# ---------------------------------------------------------------- all segments at once

def awkward(rows=900, seed=7):
    """Float, integer and float32 columns with NaN, a constant column, and overlapping segments
    (empty, one row, two rows, all rows) that the steps compute over all at once."""
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 2, rows)
    y = (rng.random(rows) < 0.3 + 0.3 * g).astype(int)
    x = pd.DataFrame({"big": rng.normal(1e6, 1, rows) + y, "nan": np.where(rng.random(rows) < 0.02, np.nan, rng.normal(0, 1, rows)),
                      "flat": np.full(rows, 0.7), "count": rng.integers(0, 50, rows) + 5 * g,
                      "f32": rng.normal(0, 1, rows).astype(np.float32), "city": rng.integers(0, 4, rows),
                      "code": np.where(rng.random(rows) < 0.05, np.nan, rng.integers(0, 3, rows).astype(float))})
    ds = BiasPandasDataset(x_train=x, y_train=pd.Series(y, name="y"), protected_train=pd.Series(g, name="g"),
                           target_name="y", protected_name="g",
                           col=dict(features_col=list(x.columns), cat_col=["city", "code"],
                                    cont_col=["big", "nan", "flat", "count", "f32"]))
    city = x["city"].to_numpy()
    masks = {"all": np.ones(rows, bool), **{c: city == c for c in range(4)}, "low": x["count"].to_numpy() < 20,
             "none": np.zeros(rows, bool), "one": np.arange(rows) == 5, "two": np.isin(np.arange(rows), [3, 800]),
             "mixed": (np.arange(rows) % 3 == 0) | (city == 1)}
    return ds, x, y, g, masks


def test_every_segment_at_once_equals_the_measure_per_segment():
    ds, x, y, g, masks = awkward()
    fixed_run = run(ds, masks, TargetLeakageStep(group_threshold=10), DemographicLeakageStep(group_threshold=10))
    custom_run = run(ds, masks, TargetCustomMetricLeakageStep(group_threshold=10),
                     DemographicCustomMetricLeakageStep(group_threshold=10))
    columns = {name: x[name].to_numpy() for name in x.columns}
    checked = 0
    for key, second in (("target_leakage_data", y), ("demographic_leakage_data", g)):
        for label, feature, value, *_ in fixed_run.store.get(key, None):
            m = masks[label]
            a, b = columns[feature][m].astype(float), second[m]
            # The library's own measure on the segment's rows, exactly; numpy's corrcoef to 1e-12
            # where the coefficient is defined (a constant or NaN column gives NaN).
            assert value == pearsons(a, b).value or (np.isnan(value) and np.isnan(pearsons(a, b).value))
            defined = m.sum() > 1 and np.ptp(a) > 0 and not np.isnan(a).any()
            with np.errstate(all="ignore"):
                expected = np.corrcoef(a, b)[0][1] if defined else np.nan
            np.testing.assert_allclose(value, expected, rtol=0, atol=1e-12)
            checked += 1
        for label, feature, value, *_ in custom_run.store.get(key, None):
            m = masks[label]
            a, b = columns[feature][m], second[m]
            if feature in ("city", "code"):
                reference = cramersv(a, b).value
                if not np.isnan(reference):
                    kept = ~np.isnan(a.astype(float))
                    oracle = contingency.association(pd.crosstab(a[kept], b[kept]).to_numpy(), method="cramer")
                    np.testing.assert_allclose(value, oracle, rtol=0, atol=1e-12)
            else:
                reference = pointbiserial(b, a).value
            assert value == reference or (np.isnan(value) and np.isnan(reference)), (label, feature)
            checked += 1
    assert checked == 4 * len(masks) * x.shape[1]


def test_overridden_feature_view_and_user_metric_take_the_general_path():
    ds, x, y, g, masks = awkward(rows=300)

    class Shifted(BiasPandasDataset):
        @property
        def features_training(self):
            return super().features_training + 1.0

    shifted = Shifted(x_train=x, y_train=pd.Series(y, name="y"), protected_train=pd.Series(g, name="g"),
                      target_name="y", protected_name="g",
                      col=dict(features_col=list(x.columns), cat_col=["city", "code"],
                               cont_col=["big", "nan", "flat", "count", "f32"]))
    calls = []

    def metric(a, b):
        calls.append(len(a))
        return np.corrcoef(a, b)

    plain = run(ds, masks, TargetLeakageStep(group_threshold=10)).store.target_leakage_data
    native = run(shifted, masks, TargetLeakageStep(group_threshold=10)).store.target_leakage_data
    # The subclass's view is read: its shift changes the values' rounding (float32 most), while each
    # coefficient stays as it was within that rounding.
    assert [r[2] for r in native] != [r[2] for r in plain]
    np.testing.assert_allclose([r[2] for r in native], [r[2] for r in plain], rtol=0, atol=1e-5)
    called = run(ds, masks, TargetLeakageStep(issue_metric=metric, group_threshold=10)).store.target_leakage_data
    assert calls == [int(masks[label].sum()) for label in masks for _ in x.columns]
    assert [r[:2] for r in called] == [r[:2] for r in plain]
