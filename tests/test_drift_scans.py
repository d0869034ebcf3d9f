"""Feature, target and concept drift pipelines: measure values against NumPy/SciPy, breakpoints,
threshold tests, aggregates, segments, store handling and argument checks."""
import math
import statistics

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

import ruko.pipelines as rpp
from ruko.datasets.pandas import SimplePandasDataset
from ruko.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, DriftMeasure
from ruko.pipeline import Pipeline, PipelineState
from ruko.pipelines import IdentifyConceptDriftPipeline, IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
import ruko.pipelines.identify_concept_drift_pipeline as icd
import ruko.pipelines.identify_drift_pipeline as idp
from ruko.store import Store


def dataset(frame, target, categorical=(), target_categorical=True):
    names = list(frame.columns)
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=names,
                               categorical_features=list(categorical),
                               continuous_features=[n for n in names if n not in categorical],
                               target_name=target.name, target_categorical=target_categorical)


def people(seed, shift=0.0, rows=300):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.normal(40 + shift, 10, rows).round(1),
                          "city": rng.choice(["Oslo", "Lima", "Rome"], rows, p=[0.5, 0.3, 0.2] if shift else None),
                          "weight": rng.normal(70, 8, rows)})
    target = pd.Series((rng.random(rows) < 0.3 + shift / 50).astype(int), name="income")
    return dataset(frame, target, categorical=["city"])


@pytest.fixture(scope="module")
def pair():
    return people(0), people(1, shift=4.0)


# ---------------------------------------------------------------- references (NumPy / SciPy)

def exact_std(values):
    """The population deviation in exact rational arithmetic, correctly rounded: no square overflows."""
    return statistics.pstdev(np.asarray(values, dtype=float).tolist())


def reference_edges(a, b, cap=1000, spread=None):
    """Scott-width equal bins over both samples, the last edge the maximum itself. A given spread
    is divided into the range before the constants, so that values near the largest double stay finite."""
    pooled = np.concatenate([a, b])
    lo, hi = min(a.min(), b.min()), max(a.max(), b.max())
    if spread is None:
        n = (hi - lo) / (3.49 * np.std(pooled) / len(pooled) ** (1 / 3))
    else:
        n = (hi - lo) / spread * len(pooled) ** (1 / 3) / 3.49
    n = min(n, cap)
    grid = np.array([k * 100 / n for k in range(math.ceil(n) + 1)])
    edges = (grid - grid.min()) * ((hi - lo) / (grid - grid.min()).max()) + lo
    edges[-1] = hi
    return edges


def reference_psi(e, a):
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def reference_measures(a, b, categorical, spread=None):
    if categorical:
        cats = list(dict.fromkeys(list(a) + list(b)))
        fa = np.array([np.mean(a == c) for c in cats])
        fb = np.array([np.mean(b == c) for c in cats])
    else:
        edges = reference_edges(a, b, spread=spread)
        fa = np.histogram(a, edges)[0] / len(a)
        fb = np.histogram(b, edges)[0] / len(b)
    return {"psi": reference_psi(fa, fb), "jensen_shannon": float(jensenshannon(fa, fb)),
            "kolmogorov_smirnov": float(ks_2samp(a, b).pvalue)}


def recorder(name="recorded", value=0.5, calls=None):
    """A measure that records its arguments and returns a fixed value under its own name."""
    def measure(expected, new, **kwargs):
        if calls is not None:
            calls.append((expected, new, kwargs))
        return DriftMeasure(name, value)
    measure.__name__ = name
    return measure


# ---------------------------------------------------------------- feature and target values

def test_feature_drift_values_match_scipy(pair):
    base, comparison = pair
    p = IdentifyFeatureDriftPipeline(datasets=[base, comparison])
    p.run()
    values = p.store.drift_measures
    assert list(values) == ["age", "city", "weight"]
    for feature in values:
        expected = reference_measures(base.feature(feature).to_numpy(), comparison.feature(feature).to_numpy(),
                                      feature == "city")
        assert values[feature] == pytest.approx(expected, rel=1e-9, abs=1e-15)


def test_target_drift_values_match_scipy(pair):
    base, comparison = pair
    p = IdentifyTargetDriftPipeline(datasets=(base, comparison))
    p.run()
    expected = reference_measures(base.target.to_numpy(), comparison.target.to_numpy(), True)
    assert p.store.target_drift_measure_values == pytest.approx(expected, rel=1e-9)


def test_continuous_target_is_binned_once_per_measure(caplog):
    rng = np.random.default_rng(3)
    make = lambda shift: dataset(pd.DataFrame({"x": rng.normal(size=100)}),
                                 pd.Series(rng.normal(shift, 1, 100), name="t"), target_categorical=False)
    base, comparison = make(0.0), make(0.5)
    with caplog.at_level("INFO"):
        p = IdentifyTargetDriftPipeline(datasets=[base, comparison])
        p.run()
    assert sum(r.getMessage() == "Calculated breakpoints for t" for r in caplog.records) == 3
    expected = reference_measures(base.target.to_numpy(), comparison.target.to_numpy(), False)
    assert p.store.target_drift_measure_values == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("a, b, edges", [
    (np.arange(10.0), np.arange(5.0, 15.0), [0, 14 / 3, 28 / 3, 14]),
    (-np.arange(1.0, 11.0), -np.arange(3.0, 13.0), None),
    # One far outlier: Scott's width asks for about 2,800 bins, the cap keeps 1,000.
    (np.r_[np.random.default_rng(1).normal(size=200), 1e3], np.random.default_rng(2).normal(size=200), None),
    # Values whose scaled last grid point rounds below the maximum.
    (np.array([0.1, 0.7, 1.3, 2.9]), np.array([0.3, 1.1, 2.2, 3.0000000000000004]), None),
])
def test_breakpoints(a, b, edges):
    calls = []
    ds = [dataset(pd.DataFrame({"v": v}), pd.Series(np.zeros(len(v), int), name="t")) for v in (a, b)]
    IdentifyFeatureDriftPipeline(datasets=ds, drift_measures=[recorder(calls=calls)], number_of_bins=7).run()
    (_, _, kwargs), = calls
    got = kwargs["breakpoints"]
    assert kwargs["is_categorical"] is False and kwargs["number_of_bins"] == 7
    np.testing.assert_allclose(got, reference_edges(a, b), rtol=1e-12)
    assert got[0] == min(a.min(), b.min()) and got[-1] == max(a.max(), b.max()) and len(got) <= 1001
    if edges is not None:
        np.testing.assert_allclose(got, edges)


def test_categorical_feature_gets_no_breakpoints_whatever_the_comparison_says(caplog):
    frame = pd.DataFrame({"c": [1, 2, 3, 1]})
    y = pd.Series([0, 1, 0, 1], name="t")
    base, comparison = dataset(frame, y, ["c"]), dataset(frame, y)
    calls = []
    with caplog.at_level("INFO"):
        IdentifyFeatureDriftPipeline(datasets=[base, comparison], drift_measures=[recorder(calls=calls)]).run()
    assert calls[0][2]["breakpoints"] is None and calls[0][2]["is_categorical"] is True
    assert not any("breakpoints" in r.getMessage() for r in caplog.records)


def test_no_spread_fails_and_keeps_earlier_values():
    frame = pd.DataFrame({"v": [1.0, 1.0, 1.0]})
    y = pd.Series([0, 1, 0], name="t")
    store = Store()
    store.drift_measures = {"kept": {}}
    p = IdentifyFeatureDriftPipeline(datasets=[dataset(frame, y), dataset(frame, y)], store=store)
    with pytest.raises(ValueError):
        p.run()
    assert p.state is PipelineState.FAILED and store.drift_measures == {"kept": {}}
    assert store.segment_business_rules == {"all": "all"} and store.global_segment_size == 3


@pytest.mark.parametrize("values, why", [
    ([1.0, 1.0, 1.0], "has no spread"),
    ([1.0, 2.0, float("inf")], "holds infinite values"),
    ([-float("inf"), 2.0, 3.0], "holds infinite values"),
    ([-1e308, 0.0, 1e308], r"spans a range wider than a double holds \(its maximum minus its minimum overflows\)"),
])
@pytest.mark.parametrize("measures", [None, [recorder()]])
def test_a_column_that_cannot_be_binned_says_why(values, why, measures):
    frame = pd.DataFrame({"z": values})
    y = pd.Series([0, 1, 0], name="t")
    kw = {} if measures is None else {"drift_measures": measures}
    with pytest.raises(ValueError, match=f"^Cannot bin z: the column {why}"):
        IdentifyFeatureDriftPipeline(datasets=[dataset(frame, y), dataset(frame, y)], **kw).run()


_rng = np.random.default_rng(11)
SPREADS = {
    "ordinary": (_rng.normal(0, 1, 200), _rng.normal(0.5, 2, 150)),
    # The squared deviations (about 2.5e599) overflow, the deviation (about 5e299) does not.
    "shifted by 1e300": (_rng.normal(0, 1, 200), _rng.normal(0, 1, 150) + 1e300),
    # A finite deviation of about 6e307 whose Scott width 3.49 * deviation overflows.
    "near the largest double": (_rng.normal(-6e307, 1e306, 200), _rng.normal(6e307, 1e306, 150)),
}


@pytest.mark.parametrize("case", SPREADS)
@pytest.mark.parametrize("native", [True, False])
def test_a_spread_whose_squares_overflow_is_measured(case, native):
    """A column of finite values is binned by its true pooled deviation (the exact rational one as
    oracle), by the built-in measures and by a measure called per column; an ordinary column keeps
    pandas' deviation to the last bit."""
    a, b = SPREADS[case]
    y = lambda v: pd.Series(np.zeros(len(v), int), name="t")
    base, comparison = dataset(pd.DataFrame({"v": a}), y(a)), dataset(pd.DataFrame({"v": b}), y(b))
    exact = exact_std(np.r_[a, b])
    spread = base.feature_combined_std(comparison, "v")
    if case == "ordinary":
        assert spread == float(pd.concat([pd.Series(a), pd.Series(b)]).std(ddof=0))
    assert spread == pytest.approx(exact, rel=1e-12)
    calls = []
    kw = {} if native else {"drift_measures": [recorder(calls=calls)]}
    p = IdentifyFeatureDriftPipeline(datasets=[base, comparison], **kw)
    p.run()
    if native:
        expected = reference_measures(a, b, False, spread=exact)
        assert p.store.drift_measures["v"] == pytest.approx(expected, rel=1e-9, abs=1e-15)
    else:
        np.testing.assert_allclose(calls[0][2]["breakpoints"], reference_edges(a, b, spread=exact), rtol=1e-12)


def test_common_features_and_errors():
    y = pd.Series([0, 1], name="t")
    base = dataset(pd.DataFrame({"a": [1.0, 2], "b": [1.0, 2], "c": [1.0, 2]}), y)
    comparison = dataset(pd.DataFrame({"b": [1.0, 2], "c": [3.0, 4], "d": [1.0, 2]}), y)
    make = lambda **kw: idp.CalculateDriftMetricsStep(datasets=[base, comparison], drift_measures=[], **kw)
    assert sorted(make().features) == ["b", "c"]
    assert make(features=["c", "x"]).features == ["c"]
    assert make(extra=1).kwargs == {"extra": 1}
    listed = "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."
    for features in (["x"], []):
        with pytest.raises(ValueError, match=f"^{listed}$"):
            make(features=features)
    other = dataset(pd.DataFrame({"z": [1.0, 2]}), y)
    with pytest.raises(ValueError, match="^Cannot run feature drift as the datasets  have no features in common.$"):
        idp.CalculateDriftMetricsStep(datasets=[base, other])
    p = IdentifyFeatureDriftPipeline(datasets=[base, other])
    with pytest.raises(ValueError, match=f"^{listed}$"):
        p.run()
    assert p.state is PipelineState.IDLE and p.steps == []


def test_keyword_given_twice_fails_the_measure_call():
    y = pd.Series([0, 1], name="t")
    ds = dataset(pd.DataFrame({"c": ["a", "b"]}), y, ["c"])
    step = idp.CalculateDriftMetricsStep(datasets=[ds, ds], drift_measures=[recorder()], is_categorical=True)
    with pytest.raises(TypeError, match="is_categorical"):
        Pipeline("p", steps=[step]).run()


def test_same_name_measures_keep_the_later_value(pair):
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[recorder("m", 1.0), recorder("m", 2.0)],
                                     features=["city"])
    p.run()
    assert p.store.drift_measures == {"city": {"m": 2.0}}


# ---------------------------------------------------------------- threshold tests

def run_test(step, values, key="drift_measures", masks=None):
    store = Store()
    store.segment_masks = masks or {"all": np.array([])}
    store.segment_business_rules = {label: label for label in store.segment_masks}
    store.global_segment_size = 42
    setattr(store, key, values)
    p = Pipeline("t", steps=[step], store=store)
    p.run()
    return p


def summary(p):
    issues = [(i.name, i.feature, i.measure.__name__, i.measure_value, i.threshold) for i in p.issues]
    aggregates = [(a.name, a.measure.__name__, a.threshold, a.total_issues_tested, a.issues_found, a.features)
                  for a in p.aggregate_issues]
    return issues, aggregates


PSI, JS = recorder("psi"), recorder("jensen_shannon")
NAN, INF = float("nan"), float("inf")
A, B = "feature_drift_above_threshold", "feature_drift_below_threshold"


@pytest.mark.parametrize("value, flags, issue, counts", [
    # counts: (tested, found) per existing aggregate, below first
    (0.0, {}, None, [(1, 0), (1, 0)]),
    (0.2, {}, None, [(1, 0), (1, 0)]),
    (0.25, {}, A, [(1, 0), (1, 1)]),
    (-0.1, {}, B, [(1, 1), (1, 0)]),
    (-5.0, {"ignore_lower_threshold": True}, None, [(1, 0)]),
    (0.25, {"ignore_lower_threshold": True}, A, [(1, 1)]),
    (5.0, {"ignore_upper_threshold": True}, None, [(1, 0)]),
    (INF, {}, A, [(1, 0), (1, 1)]),
    (INF, {"ignore_upper_threshold": True}, None, [(1, 0)]),
    (-INF, {}, B, [(1, 1), (1, 0)]),
    (-INF, {"ignore_lower_threshold": True}, None, [(1, 0)]),
    # NaN, and None (a measure without a value), is an above issue where the upper side is tested,
    # else no finding: the below aggregate counts it as tested.
    (NAN, {}, A, [(1, 0), (1, 1)]),
    (NAN, {"ignore_upper_threshold": True}, None, [(1, 0)]),
    (NAN, {"ignore_lower_threshold": True}, A, [(1, 1)]),
    (None, {}, A, [(1, 0), (1, 1)]),
    (None, {"ignore_upper_threshold": True}, None, [(1, 0)]),
    (None, {"ignore_lower_threshold": True}, A, [(1, 1)]),
    # A measure named in lower_tested_measures keeps its below aggregate and test under
    # ignore_lower_threshold; the other flag still applies to it.
    (-0.1, {"ignore_lower_threshold": True, "lower_tested_measures": ["psi"]}, B, [(1, 1), (1, 0)]),
    (0.25, {"ignore_lower_threshold": True, "lower_tested_measures": ("psi",)}, A, [(1, 0), (1, 1)]),
    (0.1, {"ignore_lower_threshold": True, "lower_tested_measures": ["psi"]}, None, [(1, 0), (1, 0)]),
    (NAN, {"ignore_lower_threshold": True, "lower_tested_measures": ["psi"]}, A, [(1, 0), (1, 1)]),
    (-0.1, {"ignore_upper_threshold": True, "lower_tested_measures": ["psi"]}, B, [(1, 1)]),
    (NAN, {"ignore_upper_threshold": True, "lower_tested_measures": ["psi"]}, None, [(1, 0)]),
    (-0.1, {"ignore_lower_threshold": True, "lower_tested_measures": ["jensen_shannon"]}, None, [(1, 0)]),
])
@pytest.mark.parametrize("kind", ["feature", "target", "concept"])
def test_threshold_decisions(value, flags, issue, counts, kind):
    prefix = {"feature": "feature_drift", "target": "target_drift", "concept": "concept_drift"}[kind]
    if kind == "feature":
        step = idp.TestDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[PSI], **flags)
        p = run_test(step, {"age": {"psi": value}})
    elif kind == "target":
        step = idp.TestTargetDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[PSI], **flags)
        p = run_test(step, {"psi": value}, key="target_drift_measure_values")
    else:
        step = icd.TestConceptDriftMeasureIssue(threshold_interval=(0.0, 0.2), concept_drift_measures=[PSI], **flags)
        p = run_test(step, {"age": {"psi": value}}, key="concept_drift_measure_values")
    issues, aggregates = summary(p)
    expected = issue.replace("feature_drift", prefix) if issue else None
    assert [i[0] for i in issues] == ([expected] if issue else [])
    if issue:
        assert issues[0][1:3] == ("age" if kind != "target" else None, "psi") and issues[0][4] == (0.0, 0.2)
        if value is None or value != value:
            assert math.isnan(issues[0][3])
    assert [(t, f) for _, _, _, t, f, _ in aggregates] == counts


def test_aggregates_lookup_and_order():
    step = idp.TestDriftMeasureIssue(threshold_interval=(0.0, 0.2), threshold_lookup={"psi": (0.0, 0.5)},
                                 drift_measures=[PSI, JS, recorder("kolmogorov_smirnov")])
    p = run_test(step, {"age": {"psi": 0.3, "jensen_shannon": 0.3}, "city": {"psi": 0.7, "jensen_shannon": 0.4}})
    issues, aggregates = summary(p)
    assert issues == [(A, "age", "jensen_shannon", 0.3, (0.0, 0.2)), (A, "city", "psi", 0.7, (0.0, 0.5)),
                      (A, "city", "jensen_shannon", 0.4, (0.0, 0.2))]
    assert aggregates == [(B, "psi", (0.0, 0.5), 2, 0, set()), (A, "psi", (0.0, 0.5), 2, 1, {"city"}),
                          (B, "jensen_shannon", (0.0, 0.2), 2, 0, set()),
                          (A, "jensen_shannon", (0.0, 0.2), 2, 2, {"age", "city"}),
                          (B, "kolmogorov_smirnov", (0.0, 0.2), 0, 0, set()),
                          (A, "kolmogorov_smirnov", (0.0, 0.2), 0, 0, set())]
    assert all(i.segment == "all" for i in p.issues)


def test_segments_from_the_store():
    step = idp.TestDriftMeasureIssue(drift_measures=[PSI, JS])
    p = run_test(step, {}, masks={"all": np.array([]), "young": np.array([1, 1, 0])})
    assert [(s.name, s.business_rule, s.is_global, s.number_of_samples, s.tags) for s in p.segments] == [
        ("all", "all", True, 42, {"psi", "jensen_shannon"}), ("young", "young", False, 0, {"psi", "jensen_shannon"})]
    assert p.issues == [] and len(p.aggregate_issues) == 4


def test_feature_value_log_lines(caplog):
    step = idp.TestDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[PSI])
    with caplog.at_level("INFO"):
        run_test(step, {"age": {"psi": 0.25}})
    messages = [r.getMessage() for r in caplog.records]
    assert ["Identifying drift measure issues.", "psi for age = 0.25", "Threshold = (0.0, 0.2)"] == messages[1:4]


def test_reversed_interval_fails_in_the_issue_check():
    step = idp.TestDriftMeasureIssue(threshold_interval=(0.9, 0.1), drift_measures=[PSI])
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        run_test(step, {"age": {"psi": 0.5}})


def test_target_threshold_test_has_no_feature():
    step = idp.TestTargetDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[PSI])
    p = run_test(step, {"psi": 0.3}, key="target_drift_measure_values")
    (issue,) = p.issues
    assert (issue.name, issue.feature, issue.segment) == ("target_drift_above_threshold", None, "all")
    assert [(a.name, a.features, a.segments) for a in p.aggregate_issues] == [
        ("target_drift_below_threshold", set(), set()), ("target_drift_above_threshold", set(), {"all"})]


def test_concept_threshold_test(caplog):
    kl = recorder("kl_divergence")
    step = icd.TestConceptDriftMeasureIssue(threshold_interval=(0.0, 0.2), concept_drift_measures=[kl])
    with caplog.at_level("INFO"):
        p = run_test(step, {"age": {"kl_divergence": 0.25}, "empty": {}}, key="concept_drift_measure_values")
    (issue,) = p.issues
    assert (issue.name, issue.feature, issue.threshold) == ("concept_drift_above_threshold", "age", (0.0, 0.2))
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues] == [
        ("concept_drift_below_threshold", 1, 0), ("concept_drift_above_threshold", 1, 1)]
    messages = [r.getMessage() for r in caplog.records]
    assert "Testing concept drift for age" in messages and "Testing concept drift for empty" in messages


# ---------------------------------------------------------------- pipelines

@pytest.mark.parametrize("cls, gap", [(IdentifyFeatureDriftPipeline, " "), (IdentifyTargetDriftPipeline, "  "),
                                      (IdentifyConceptDriftPipeline, "  ")])
def test_pipeline_argument_errors(pair, cls, gap):
    text = f"An {cls.__name__} object needs a pair of Dataset objects{gap}from which to read data."
    for datasets in (None, ()):
        with pytest.raises(ValueError, match=f"^{text}$"):
            cls(datasets=datasets, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        cls(datasets=pair, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        cls(datasets=[*pair, pair[0]])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cls(datasets=[pair[0]])


def test_feature_pipeline_fields_and_store(pair):
    p = IdentifyFeatureDriftPipeline(datasets=list(pair), drift_measures=[], threshold_lower=0.9, threshold_upper=0.1,
                                     ignore_upper=True)
    assert p.drift_measures is DRIFT_MEASURES and p.threshold_interval == (0.9, 0.1)
    assert p.dataset1 is pair[0] and p.features == pair[0].feature_names and p.number_of_bins == 10
    assert p.store.drift_measures == {} and p.steps == [] and p.name.startswith("IdentifyFeatureDriftPipeline")
    parent = Pipeline("parent")
    parent.store.segment_masks = {"young": np.array([1])}
    parent.store.segment_business_rules = {"young": "`age` <= 30"}
    child = IdentifyFeatureDriftPipeline(pipeline=parent, datasets=pair, features=["age"])
    assert child.store.segment_masks is parent.store.segment_masks and child.parent_id == parent.id
    child.run()
    # The "all" entries go into the parent's maps in place, the size into the child's own store.
    assert list(parent.store.segment_masks) == ["young", "all"] and parent.store.segment_business_rules["all"] == "all"
    assert not hasattr(parent.store, "global_segment_size") and child.store.global_segment_size == 300
    assert [s.name for s in child.segments] == ["young", "all"] and list(child.store.drift_measures) == ["age"]
    steps = child.steps
    child.run()
    assert child.steps is steps and len(steps) == 2
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=pair, unknown=1)


def test_issue_limit_and_name_reach_both_pipelines(pair):
    tight = dict(threshold_lower=0.0, threshold_upper=0.0, name="Scan", issue_storage_limit=1)
    feature = IdentifyFeatureDriftPipeline(datasets=pair, **tight)
    target = IdentifyTargetDriftPipeline(datasets=pair, **tight)
    for p in (feature, target):
        p.run()
        assert p.name == "Scan" and p.issue_storage_limit == 1 and len(p.issues) == 1
        assert sum(a.issues_found for a in p.aggregate_issues) > 1


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline, IdentifyConceptDriftPipeline])
def test_pipelines_hand_lower_tested_measures_to_their_threshold_test(pair, cls):
    measure = recorder("psi", value=-1.0)
    measures = {"drift_measures": [measure]} if cls is not IdentifyConceptDriftPipeline else {
        "concept_drift_measures": [measure]}
    plain = cls(datasets=pair, ignore_lower=True, threshold_lower=0.0, **measures)
    plain.run()
    assert plain.lower_tested_measures == () and plain.steps[1].lower_tested_measures == () and plain.issues == []
    tested = cls(datasets=pair, ignore_lower=True, threshold_lower=0.0, lower_tested_measures=["psi"], **measures)
    tested.run()
    assert tested.steps[1].lower_tested_measures == ["psi"]
    assert tested.issues and {i.name.split("_", 2)[2] for i in tested.issues} == {"below_threshold"}


def test_target_pipeline_hands_other_keywords_to_the_measures(pair):
    calls = []
    p = IdentifyTargetDriftPipeline(datasets=pair, drift_measures=[recorder(calls=calls)], scale=3, record_to_db=False)
    p.run()
    assert p.kwargs == {"scale": 3} and p.record_to_db is False
    assert calls[0][2] == {"is_categorical": True, "breakpoints": None, "scale": 3}


# ---------------------------------------------------------------- concept drift

def reference_concept(base, comparison, feature):
    """Per feature class, the target distribution in each dataset; the measures' largest value
    over the classes that both datasets hold."""
    def table(ds, cats, targets):
        t = pd.crosstab(ds.target, ds.feature(feature), normalize="columns")
        return t.reindex(index=targets, columns=cats, fill_value=0.0).to_numpy()
    cats = sorted(set(base.feature(feature)) | set(comparison.feature(feature)))
    targets = sorted(set(base.target) | set(comparison.target))
    tb, tc = table(base, cats, targets), table(comparison, cats, targets)
    return {"earth_mover_distance": max(wasserstein_distance(tb[:, j], tc[:, j]) for j in range(len(cats))),
            "jensen_shannon_distance": max(jensenshannon(tb[:, j], tc[:, j]) for j in range(len(cats))),
            "kl_divergence": max(entropy(tb[:, j], tc[:, j]) for j in range(len(cats)))}


def test_concept_drift_values_match_scipy(pair):
    base, comparison = pair
    p = IdentifyConceptDriftPipeline(datasets=pair, threshold_lower=0.0, threshold_upper=0.02)
    assert p.concept_drift_measures is CONCEPT_DRIFT_MEASURES and p.threshold_interval == (0.0, 0.02)
    assert (p.ignore_lower, p.ignore_upper, p.store.concept_drift_measures) == (True, False, {})
    p.run()
    values = p.store.concept_drift_measure_values
    assert list(values) == ["age", "city", "weight"]
    assert values["city"] == pytest.approx(reference_concept(base, comparison, "city"), rel=1e-9)
    assert p.store.segment_business_rules == {"all": "all"} and p.store.global_segment_size == 300
    above = [i for i in p.issues if i.name == "concept_drift_above_threshold"]
    assert {(i.feature, i.measure.__name__) for i in above} == {
        (f, m) for f, ms in values.items() for m, v in ms.items() if v > 0.02}
    assert [a.name for a in p.aggregate_issues] == ["concept_drift_above_threshold"] * 3


@pytest.mark.parametrize("column_values, expected", [
    ([0.1, 0.3], 0.3), ([0.3, 0.1], 0.3), ([NAN, 0.2, 0.1], 0.2), ([0.2, NAN], 0.2), ([0.4, NAN, 0.1], 0.4),
    ([NAN, NAN], NAN), ([0.7], 0.7),
])
def test_concept_maximum_over_classes_skips_nan(column_values, expected):
    levels = list(range(len(column_values)))
    base = dataset(pd.DataFrame({"c": levels * 2}), pd.Series([0, 1] * len(levels), name="t"), ["c"])
    values = iter(column_values)

    def scripted(expected_dist, new_dist):
        return DriftMeasure("scripted", next(values))

    p = IdentifyConceptDriftPipeline(datasets=[base, base], concept_drift_measures=[scripted])
    p.run()
    got = p.store.concept_drift_measure_values["c"]["scripted"]
    assert got == expected or (math.isnan(expected) and math.isnan(got))


def test_concept_class_missing_from_one_dataset_is_left_out():
    y = pd.Series([0, 1, 0, 1], name="t")
    base = dataset(pd.DataFrame({"c": ["a", "a", "b", "b"]}), y, ["c"])
    comparison = dataset(pd.DataFrame({"c": ["a", "a", "a", "c"]}), y, ["c"])
    p = IdentifyConceptDriftPipeline(datasets=[base, comparison])
    p.run()
    kl = p.store.concept_drift_measure_values["c"]["kl_divergence"]
    # Only class "a" is in both: base 1/2 : 1/2 against comparison 2/3 : 1/3.
    assert kl == pytest.approx(entropy([0.5, 0.5], [2 / 3, 1 / 3]), rel=1e-12)


def test_concept_step_store_handling(pair):
    store = Store()
    store.segment_masks = {"all": np.array([1, 0])}
    store.segment_business_rules = {"all": "kept"}
    step = icd.CalculateConceptDriftMetricsStep(datasets=pair, concept_drift_measures=[CONCEPT_DRIFT_MEASURES[2]],
                                            threshold_on_significance=True, number_of_bins=4, extra=1)
    assert (step.threshold_on_siginificance, step.number_of_bins, step.kwargs) == (True, 4, {"extra": 1})
    Pipeline("c", steps=[step], store=store).run()
    assert store.segment_business_rules == {"all": "kept"} and not hasattr(store, "global_segment_size")
    assert list(store.concept_drift_measure_values["age"]) == ["kl_divergence"]


def test_concept_step_calls_a_drift_measure_as_written(pair):
    # A built-in of another kind is no concept measure: it is called per class column.
    from ruko.datasets.utils import calculate_conditional_probs
    store = Store()
    store.segment_masks = {"all": np.array([1, 0])}
    ks = DRIFT_MEASURES[2]
    step = icd.CalculateConceptDriftMetricsStep(datasets=pair, concept_drift_measures=[ks], number_of_bins=4)
    Pipeline("c", steps=[step], store=store).run()
    for feature, (base, comparison) in calculate_conditional_probs(*pair, number_of_bins=4).items():
        expected = max(ks(base[:, i], comparison[:, i]).value for i in range(base.shape[1]))
        assert store.concept_drift_measure_values[feature] == {"kolmogorov_smirnov": expected}


def test_published_at_sorted_places():
    names = rpp.__all__
    for name in ["IdentifyConceptDriftPipeline", "IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"]:
        assert name in names
    assert names == sorted(names, key=str.lower)
    for step in ["TestDriftMeasureIssue", "CalculateDriftMetricsStep", "CalculateConceptDriftMetricsStep"]:
        assert step not in names
    assert IdentifyTargetDriftPipeline.TYPE == "identify-target-drift"
    assert IdentifyConceptDriftPipeline.TYPE == "identify-concept-drift"
    assert IdentifyFeatureDriftPipeline.__doc__ == "The Feature Drift Pipeline"


# ---------------------------------------------------------------- shared preparation
# A scan prepares each column pair once and reads the built-in measures from it; a dataset whose
# reading methods are overridden takes the measures' own calls. Both must agree bit for bit.

class CalledDataset(SimplePandasDataset):
    """Reads its columns through an override, so every measure is called as written."""

    def feature(self, name, mask=""):
        return super().feature(name, mask)


def mixed(seed, rows, shift=0.0):
    rng = np.random.default_rng(seed)
    labels = np.array([f"label {j}" for j in range(9)] + ["é", "日本"], dtype=object)
    frame = pd.DataFrame({
        "real": rng.normal(shift, 1, rows),
        "whole": rng.integers(0, 40, rows),                                    # continuous integers
        "ties": np.round(rng.normal(0, 1, rows), 1),                           # values on the edges
        "gaps": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(0, 1, rows)),  # missing values
        "code": rng.integers(-2, 4 + int(shift), rows),                        # integer categories
        "wide": rng.integers(0, 2**40, rows) * (rng.random(rows) < 0.5),        # sparse wide range
        "text": pd.Series(rng.choice(list(labels[:11 - int(shift)]), rows)).astype(object),  # one str per row
        "shared": labels[rng.integers(0, 5, rows)],                            # shared str objects
        "holes": pd.Series(rng.choice(["x", "y", None], rows), dtype=object),  # text with None
        "floats": rng.integers(0, 3, rows).astype(float),                      # real categories
    })
    target = pd.Series(rng.normal(shift, 1, rows).round(2), name="y")
    return frame, target


MIXED_CATEGORICAL = ["code", "wide", "text", "shared", "holes", "floats"]


def mixed_pair(rows, cls=SimplePandasDataset, target_categorical=False):
    def make(seed, shift):
        frame, target = mixed(seed, rows, shift)
        names = list(frame.columns)
        return cls(x_train=frame, y_train=target, feature_names=names, categorical_features=MIXED_CATEGORICAL,
                   continuous_features=[n for n in names if n not in MIXED_CATEGORICAL], target_name="y",
                   target_categorical=target_categorical)
    return make(0, 0.0), make(1, 1.0)


def same(x, y):
    return x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))


def assert_same_scans(got, expected):
    assert got.keys() == expected.keys()
    for f in expected:
        assert got[f].keys() == expected[f].keys(), f
        assert all(same(got[f][m], expected[f][m]) for m in expected[f]), f


def feature_scan(datasets, measures=None, holes=False):
    # "holes" goes to the binned measures only: SciPy's test cannot order None among texts.
    features = [n for n in datasets[0].feature_names if n != "holes" or holes]
    p = IdentifyFeatureDriftPipeline(datasets=list(datasets), drift_measures=measures, features=features)
    p.run()
    return {f: {m: float(v) for m, v in d.items()} for f, d in p.store.drift_measures.items()}


@pytest.mark.parametrize("rows", [7, 400, 12_000])
def test_prepared_scan_equals_the_measure_calls(rows):
    from ruko.drift_measures import jensen_shannon, psi
    for measures, holes in ((None, False), ([psi, jensen_shannon], True)):
        assert_same_scans(feature_scan(mixed_pair(rows), measures, holes),
                          feature_scan(mixed_pair(rows, CalledDataset), measures, holes))


def test_prepared_text_columns_match_scipy_on_codes():
    base, comparison = mixed_pair(3000)
    values = feature_scan((base, comparison))
    for name in ("text", "shared"):
        a, b = base.feature(name).to_numpy(), comparison.feature(name).to_numpy()
        codes = pd.factorize(np.concatenate([a, b]), sort=True)[0]
        expected = ks_2samp(codes[:len(a)], codes[len(a):]).pvalue
        assert values[name]["kolmogorov_smirnov"] == pytest.approx(expected, rel=1e-9, abs=1e-300)
        order = list(dict.fromkeys(np.concatenate([a, b])))
        fa = np.array([np.count_nonzero(a == c) for c in order]) / len(a)
        fb = np.array([np.count_nonzero(b == c) for c in order]) / len(b)
        assert values[name]["psi"] == pytest.approx(reference_psi(fa, fb), rel=1e-12)
        assert values[name]["jensen_shannon"] == pytest.approx(jensenshannon(fa, fb), rel=1e-12)


def ks_columns(seed, rows, shift):
    """Real columns whose values spread evenly, crowd into a few places, or stretch the range."""
    rng = np.random.default_rng(seed)
    normal = rng.normal(shift, 1, rows)
    return pd.DataFrame({
        "normal": normal,
        "outlier": np.where(np.arange(rows) == 0, 1e12, normal),           # one value stretches the range
        "clustered": np.where(rng.random(rows) < 0.7, rng.choice([0.0, 1.0, 2.5], rows), normal),
        "zeros": np.where(rng.random(rows) < 0.3, rng.choice([-0.0, 0.0], rows), normal),
        "cauchy": rng.standard_cauchy(rows) + shift,
        "same": np.arange(rows) % 7 * 0.5,                                   # equal samples
    })


@pytest.mark.parametrize("rows_a, rows_b, shift", [(6000, 9000, 0.04), (30000, 20000, 0.02), (5000, 700, 0.1)])
def test_ks_counted_in_place_matches_scipy(rows_a, rows_b, shift):
    from ruko.drift_measures import kolmogorov_smirnov
    a, b = ks_columns(0, rows_a, 0.0), ks_columns(1, rows_b, shift)
    target = lambda n: pd.Series(np.arange(n) % 2, name="y")
    base, comparison = dataset(a, target(rows_a)), dataset(b, target(rows_b))
    values = feature_scan((base, comparison), [kolmogorov_smirnov])
    for name in a.columns:
        expected = ks_2samp(a[name].to_numpy(), b[name].to_numpy()).pvalue
        assert values[name]["kolmogorov_smirnov"] == pytest.approx(expected, rel=1e-9, abs=1e-300), name


def test_user_measure_beside_built_ins_gets_the_dataset_breakpoints():
    base, comparison = mixed_pair(2000)
    seen = {}

    def spy(expected_dist, new_dist, breakpoints=None, is_categorical=None):
        seen[expected_dist.name] = (breakpoints, is_categorical)
        return 0.25

    from ruko.drift_measures import drift_measure, kolmogorov_smirnov, psi
    measure = drift_measure(spy)
    DRIFT_MEASURES.remove(measure)
    values = feature_scan((base, comparison), [psi, measure, kolmogorov_smirnov])
    assert list(values["real"]) == ["psi", "spy", "kolmogorov_smirnov"]
    for name in ("real", "whole", "ties"):
        a, b = base.feature(name), comparison.feature(name)
        # The edges from the datasets' own statistics, as each measure's binning would make them.
        rows = base.number_of_samples + comparison.number_of_samples
        width = 3.49 * base.feature_combined_std(comparison, name) / rows ** 0.3333333333333333
        lo, hi = min(a.min(), b.min()), max(a.max(), b.max())
        n = (hi - lo) / width
        grid = np.arange(math.ceil(n) + 1) * 100 / n
        edges = grid * ((hi - lo) / grid[-1]) + lo
        edges[-1] = hi
        assert np.array_equal(seen[name][0], edges)
        assert seen[name][1] is False
    assert seen["text"][0] is None and seen["text"][1] is True


def test_text_codes_are_kept_on_the_dataset_and_pooled_per_pair():
    base, comparison = mixed_pair(500)
    first = feature_scan((base, comparison))
    kept = base._text_codes
    assert {"text", "shared"} <= set(kept)
    # A later scan against another dataset reuses the kept codes and pools them anew.
    other = mixed_pair(300)[0]
    again = feature_scan((base, comparison))
    assert base._text_codes["text"] is kept["text"]
    assert_same_scans(again, first)
    assert_same_scans(feature_scan((other, base)), feature_scan((CalledDataset(**other_arguments(other)), base)))


def other_arguments(ds):
    return dict(x_train=ds.all_features, y_train=ds.target, feature_names=list(ds.all_feature_names),
                categorical_features=list(ds.categorical_features),
                continuous_features=list(ds.continuous_features), target_name="y", target_categorical=False)


@pytest.mark.parametrize("target_categorical", [False, True])
def test_prepared_target_scan_equals_the_measure_calls(target_categorical, caplog):
    scans = []
    for cls in (SimplePandasDataset, CalledDataset):
        caplog.clear()
        with caplog.at_level("INFO"):
            p = IdentifyTargetDriftPipeline(datasets=list(mixed_pair(900, cls, target_categorical)))
            p.run()
        lines = [r.getMessage() for r in caplog.records if "breakpoints" in r.getMessage()]
        scans.append(({m: float(v) for m, v in p.store.target_drift_measure_values.items()}, lines))
    assert_same_scans({"y": scans[0][0]}, {"y": scans[1][0]})
    assert scans[0][1] == scans[1][1] == ([] if target_categorical else ["Calculated breakpoints for y"] * len(DRIFT_MEASURES))


@pytest.mark.parametrize("rows", [9, 800])
def test_concept_scan_equals_the_measure_calls(rows):
    def scan(measures):
        p = IdentifyConceptDriftPipeline(datasets=list(mixed_pair(rows, target_categorical=True)),
                                         concept_drift_measures=measures)
        p.run()
        return {f: {m: float(v) for m, v in d.items()} for f, d in p.store.concept_drift_measure_values.items()}

    # The same measures wrapped anew are no built-ins: each is called on every class column.
    wrapped = [(lambda m: lambda a, b: m(a, b))(m) for m in CONCEPT_DRIFT_MEASURES]
    assert_same_scans(scan(None), scan(wrapped))


# From 5,000 rows a real column's quantiles are read from range buckets in place; a whole-number
# column of a narrow range ("code", "whole") is counted by value, a wide one ("wide") sorted.
@pytest.mark.parametrize("rows", [600, 5000])
def test_conditional_tables_match_pandas(rows):
    from ruko.datasets.utils import calculate_conditional_probs
    def with_outlier(ds):
        arguments = dict(other_arguments(ds), target_categorical=True)
        frame = arguments["x_train"].copy()
        frame["outlier"] = np.where(np.arange(rows) == 0, 1e12, frame["real"])  # crowds the rest into one bucket
        arguments.update(x_train=frame, feature_names=arguments["feature_names"] + ["outlier"],
                         continuous_features=arguments["continuous_features"] + ["outlier"])
        return SimplePandasDataset(**arguments)

    base, comparison = map(with_outlier, mixed_pair(rows))
    tables = calculate_conditional_probs(base, comparison, number_of_bins=5)
    targets = pd.concat([base.target, comparison.target], ignore_index=True)
    target_classes = np.unique(targets, return_inverse=True)[1]
    for name in ("real", "code", "text", "gaps", "whole", "wide", "ties", "floats", "outlier"):
        pooled = pd.concat([base.feature(name), comparison.feature(name)], ignore_index=True)
        if name in MIXED_CATEGORICAL:
            classes = pd.Series(pd.factorize(pooled, sort=True)[0])
        else:
            edges = np.quantile(pooled.dropna(), np.arange(5) / 5)
            bins = np.where(pooled.isna(), len(edges) + 1, np.searchsorted(edges, pooled, side="right"))
            classes = pd.Series(np.unique(bins, return_inverse=True)[1])
        n = len(base.target)
        for side, rows in ((0, slice(0, n)), (1, slice(n, None))):
            joint = pd.crosstab(target_classes[rows], classes[rows].to_numpy()).reindex(
                index=range(target_classes.max() + 1), columns=range(classes.max() + 1), fill_value=0)
            expected = (joint / joint.sum(axis=0)).to_numpy()
            assert np.allclose(tables[name][side], expected, rtol=1e-15, equal_nan=True), (name, side)


@pytest.mark.parametrize("edit", [
    lambda table: table.loc.__setitem__((slice(None), "city"), "Rome"),
    lambda table: table["city"].to_numpy().__setitem__(slice(None), "Rome"),
], ids=["loc", "buffer"])
def test_an_in_place_edit_of_a_held_table_reaches_the_next_scan(edit):
    def psi_of_city(base, comparison):
        p = IdentifyFeatureDriftPipeline(datasets=[base, comparison], drift_measures=[DRIFT_MEASURES[0]])
        p.run()
        return p.store.drift_measures["city"]["psi"]

    base, comparison = people(0), people(1)
    assert psi_of_city(base, comparison) < 0.1
    for held in (base._x_train, base._all_data, base.all_features):
        edit(held)
    fresh = dataset(base.all_features.copy(deep=True), base.target.copy(), categorical=["city"])
    assert psi_of_city(fresh, comparison) > 1.0
    assert psi_of_city(base, comparison) == pytest.approx(psi_of_city(fresh, comparison), abs=1e-12)


# ---------------------------------------------------------------- a feature without values in one dataset
def gap_snapshot(base_column, comparison_column, name):
    import ruko

    def table(column, seed):
        rng = np.random.default_rng(seed)
        return pd.DataFrame({"a": rng.normal(size=300), "c": column, "y": rng.integers(0, 2, 300)})

    base, later = (ruko.SimpleDatasetBuilder.dataset(table(column, seed), label="y", cat_col=["c"], name=f"{name} {seed}")
                   for seed, column in ((0, base_column), (1, comparison_column)))
    return ruko.projects.open("gaps").snapshots.create(name=name, dataset=base, comparison_dataset=later, model=None)


TEXTS_PQ = [["p", "q"][i % 2] for i in range(300)]
CODES_PQ = [float(i % 2) for i in range(300)]


@pytest.mark.parametrize("base, comparison, codes_base, codes_comparison", [
    ([None] * 300, TEXTS_PQ, [np.nan] * 300, CODES_PQ),
    (TEXTS_PQ, [None] * 300, CODES_PQ, [np.nan] * 300),
], ids=["none in the base", "none in the comparison"])
def test_default_drift_scan_of_a_text_feature_without_values_in_one_dataset(base, comparison, codes_base,
                                                                             codes_comparison):
    """A categorical text feature missing throughout one dataset gets a NaN Kolmogorov-Smirnov
    value, judged as a NaN value is: the scan gives what it gives for the feature's number codes."""
    segments, issues, aggregates = gap_snapshot(base, comparison, "texts").scan_drift_metrics()
    ks = issues[issues.measure.map(lambda m: m.__name__) == "kolmogorov_smirnov"]
    assert list(ks.feature) == ["c"] and math.isnan(ks.measure_value.iloc[0])
    _, code_issues, code_aggregates = gap_snapshot(codes_base, codes_comparison, "codes").scan_drift_metrics()
    pd.testing.assert_frame_equal(issues, code_issues)
    pd.testing.assert_frame_equal(aggregates, code_aggregates)
