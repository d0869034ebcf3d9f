"""ProtectedStatsStep, ProfilerStep, NearestNeighborsStep and the declared steps, on a small store."""
import json
import warnings
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.neighbors import NearestNeighbors

from ruko.biasparams import BiasParams
from ruko.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ruko.metrics import accuracy, equal_opportunity, predictions_changed, true_pos_rate
from ruko.pipeline import Pipeline
import ruko.pipelines.steps as steps


class Dataset:
    """The dataset interface the steps read, over training rows only."""

    def __init__(self, features, target, protected, categorical, continuous, validation=False):
        empty = features.iloc[:0]
        self.feature_names = tuple(features.columns)
        self.categorical_features, self.continuous_features = categorical, continuous
        self.number_of_training_samples = 0 if validation else len(features)
        self.features_training = empty if validation else features
        self.features_validation = features if validation else empty
        self.target_training = pd.Series(target[:0] if validation else target)
        self.target_validation = pd.Series(target)
        self.protected_training = pd.Series(protected[:0] if validation else protected)
        self.protected_validation = pd.Series(protected)
        self.target = pd.Series(target)
        self.target_categorical = True


def small_store(validation=False, seed=0, n=120):
    rng = np.random.default_rng(seed)
    prot = rng.integers(0, 2, n)
    features = pd.DataFrame({
        "age": np.round(rng.normal(40, 10, n), 1) + 8 * prot,
        "job": rng.choice(["a", "b", "c"], n),
        "hours": rng.integers(10, 60, n).astype(float),
    })
    target = (rng.random(n) < 0.3 + 0.4 * prot).astype(int)
    ds = Dataset(features, target, prot, ["job"], ["age", "hours"], validation)
    pipeline = Pipeline("stats")
    store = pipeline.store
    store.dataset = ds
    store.bias_params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                                   negative_outcome_label=0)
    masks = {0: np.ones(n, bool), 1: features["job"].to_numpy() == "a", 2: features["hours"].to_numpy() > 50,
             3: np.arange(n) < 8}
    store.segment_masks = masks
    store.segment_business_rules = {k: f"rule {k}" for k in masks}
    store.segment_bias_metrics = {0: 0.05, 1: 0.3, 2: np.nan}
    return pipeline, features, target, prot, masks


def oracle_counts(features, target, prot, masks, group_threshold):
    rows = []
    for label, m in masks.items():
        t = pd.crosstab(pd.Series(prot[m], name="p"), pd.Series(target[m], name="y")).reindex(
            index=[0, 1], columns=[0, 1], fill_value=0)
        rows.append((label, t.loc[1, 1], t.loc[1, 0], t.loc[0, 1], t.loc[0, 0], int(m.sum())))
    return pd.DataFrame(rows, columns=["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                       "group_volume"])


@pytest.mark.parametrize("validation", [False, True])
def test_protected_stats_counts_tables_and_issues(validation):
    pipeline, features, target, prot, masks = small_store(validation)
    step = steps.ProtectedStatsStep(group_threshold=10, proxy_threshold=0.3, correlation_threshold=0.25)
    step.execute(logging.getLogger("t"), pipeline)
    store = pipeline.store
    sampling = store.sampling_dataframe_clean
    expected = oracle_counts(features, target, prot, masks, 10)
    expected = expected[expected.group_volume >= 10]
    cols = list(expected.columns)
    pd.testing.assert_frame_equal(sampling[cols].astype("int64"), expected[cols].astype("int64"), check_names=False)
    assert list(json.loads(store.sampling_json)["index"]) == list(expected.index)
    # Proxy values are the measures on the segment's rows (scipy oracle for the point-biserial).
    proxy = store.proxy_dataframe_clean
    row = proxy[(proxy.segment == 0) & (proxy.feature_name == "age")].iloc[0]
    assert row.correlation == pytest.approx(stats.pointbiserialr(prot, features["age"])[0], abs=1e-12)
    ranks = proxy[proxy.segment == 0].groupby("segment")["correlation"].rank(ascending=False)
    assert list(proxy[proxy.segment == 0].rank_proxy) == list(ranks) == sorted(ranks)
    corr = store.corr_dataframe_clean
    r = corr[(corr.segment == 0) & (corr.feature_name == "hours")].iloc[0]
    priv, unpriv = prot == 1, prot == 0
    exp = abs(stats.pearsonr(target[unpriv], features["hours"][unpriv])[0] - stats.pearsonr(target[priv], features["hours"][priv])[0])
    assert r.correlation_difference == pytest.approx(exp, abs=1e-12)
    assert list(corr.segment) == sorted(corr.segment, reverse=True)
    # Issues: the 8-row segment is a low-volume group; its issues stay in the list, not in the summary.
    names = [i.name for i in pipeline.issues]
    assert names.count("low_volume_group") == 1 and pipeline.issues[0].segment == 3
    summary = store.issues_summary
    low = summary[summary.issue == "low_volume_group"]
    assert list(low.segments.iloc[0]) == [3]
    for segs in summary[summary.issue != "low_volume_group"].segments:
        assert 3 not in segs
    final = store.issues_dataframe_final
    assert set(final[final.segment == 3].issue.dropna()) >= {"low_volume_group"}
    assert "skewed_priv_sample" not in set(final.issue.dropna())
    limited = [i for i in pipeline.issues if i.name == "limited_features_issue"]
    assert [i.segment for i in limited] == [1] and limited[0].metric is equal_opportunity
    assert store.nr_issues_tested == 6
    assert [t[1] for t in store.thresholds] == ["group_threshold", "low_priv_sample_threshold",
                                                "low_unpriv_sample_threshold", "priv_skew_threshold",
                                                "unpriv_skew_threshold", "correlation_threshold",
                                                "limited_features_threshold", "proxy_threshold"]
    aggs = {(a.name, getattr(a.measure, "__name__", None)): a for a in pipeline.aggregate_issues}
    tested = sum(a.total_issues_tested for (name, _), a in aggs.items() if name == "proxy_issue")
    assert tested == len(masks) * 3


class OwnCounting(Pipeline):
    """A pipeline whose add_issue is its own and whose aggregates count through their own methods."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen, self.counted = [], []

    def add_issue(self, aissue):
        self.seen.append(aissue)
        return super().add_issue(aissue)

    def add_aggregate_issue(self, aIssueAggregate):
        calls = self.counted
        found, tested = aIssueAggregate.add_issue_found, aIssueAggregate.add_issue_tested
        aIssueAggregate.add_issue_found = lambda issue: (calls.append(("found", issue.name)), found(issue))[1]
        aIssueAggregate.add_issue_tested = lambda: (calls.append(("tested", aIssueAggregate.name)), tested())[1]
        return super().add_aggregate_issue(aIssueAggregate)


def run_protected_stats(pipeline_class, **pipeline_options):
    pipeline, *_ = small_store()
    own = pipeline_class("stats", **pipeline_options)
    for key in ("dataset", "bias_params", "segment_masks", "segment_business_rules", "segment_bias_metrics"):
        setattr(own.store, key, getattr(pipeline.store, key))
    steps.ProtectedStatsStep(group_threshold=10, proxy_threshold=0.1, correlation_threshold=0.05).execute(None, own)
    return own


def test_protected_stats_issues_are_the_records_and_counts_of_their_methods():
    """Every issue and segment is the record its constructor makes of its fields; a pipeline's own
    add_issue is asked for every issue, aggregates with their own methods for every count, with the
    same issues and counts as the plain ones; a storage limit keeps the first issues."""
    from ruko.pipeline_output import Issue, Segment
    plain, own = run_protected_stats(Pipeline), run_protected_stats(OwnCounting)
    assert len(plain.issues) > 20
    for record, cls in [(i, Issue) for i in plain.issues] + [(s, Segment) for s in plain.segments]:
        assert type(record) is cls and list(vars(record)) == list(cls.__dataclass_fields__)
        assert repr(cls(**vars(record))) == repr(record) and cls(**vars(record)) == record
    assert repr(own.issues) == repr(plain.issues) and own.seen == own.issues
    assert repr(own.aggregate_issues) == repr(plain.aggregate_issues)
    counted = own.counted
    assert len(counted) == sum(a.total_issues_tested for a in own.aggregate_issues)
    assert sum(kind == "found" for kind, _ in counted) == len(own.issues)
    limited = run_protected_stats(Pipeline, issue_storage_limit=7)
    assert repr(limited.issues) == repr(plain.issues[:7])
    assert repr(limited.aggregate_issues) == repr(plain.aggregate_issues)



@pytest.mark.parametrize("owner, method", [("Pipeline", "add_issue"), ("Pipeline", "add_segment"),
                                           ("IssueAggregate", "add_issue_found"), ("IssueAggregate", "add_issue_tested")])
def test_protected_stats_calls_a_method_replaced_on_the_class(monkeypatch, owner, method):
    """A method replaced on the class after import is called for every issue or count, as the
    step's calls would reach it."""
    import ruko.pipeline_output
    cls = {"Pipeline": Pipeline, "IssueAggregate": ruko.pipeline_output.IssueAggregate}[owner]
    original, calls = getattr(cls, method), []

    def replaced(self, *args):
        calls.append(args)
        return original(self, *args)
    plain = run_protected_stats(Pipeline)
    monkeypatch.setattr(cls, method, replaced)
    patched = run_protected_stats(Pipeline)
    assert repr(patched.issues) == repr(plain.issues)
    assert repr(patched.aggregate_issues) == repr(plain.aggregate_issues)
    tested = sum(a.total_issues_tested for a in plain.aggregate_issues)
    assert repr(patched.segments) == repr(plain.segments)
    assert len(calls) == {"add_issue": len(plain.issues), "add_segment": len(plain.segments),
                          "add_issue_found": len(plain.issues),
                          "add_issue_tested": tested - len(plain.issues)}[method] > 0


def test_protected_stats_without_bias_metrics_and_sample_tests():
    pipeline, features, target, prot, masks = small_store()
    del pipeline.store.segment_bias_metrics
    # Segment 4: 80 privileged (40/40) and 20 unprivileged (10/10): share exactly 0.8, no issue.
    n = len(features)
    pipeline.store.segment_masks = {4: np.ones(n, bool)}
    pipeline.store.segment_business_rules = {4: "all"}
    ds = pipeline.store.dataset
    p = np.array([1] * 80 + [0] * 20 + [2] * (n - 100))
    t = np.array([1] * 40 + [0] * 40 + [1] * 10 + [0] * 10 + [1] * (n - 100))
    ds.protected_training, ds.target_training = pd.Series(p), pd.Series(t)
    steps.ProtectedStatsStep(group_threshold=10).execute(None, pipeline)
    row = pipeline.store.sampling_dataframe_clean.iloc[0]
    assert (row.sample_issue2, row.sample_issue3) == ("no_issue", "no_issue")
    assert not [i for i in pipeline.issues if i.name == "limited_features_issue"]


def test_profiler_index_ranks_and_outputs():
    pipeline, features, target, prot, masks = small_store()
    # np.mean for numbers; the text column is described by its row count.
    metric = lambda v: np.mean(v) if v.dtype.kind in "fi" else float(len(v))  # noqa: E731
    steps.ProfilerStep(descriptive_metric=metric, group_threshold=10).execute(None, pipeline)
    store = pipeline.store
    clean = store.profiler_dataframe_clean
    assert list(clean.columns) == ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                   "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                   "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    assert 3 not in set(clean.segment)  # 8 rows < 10
    r = clean[(clean.segment == 2) & (clean.feature_name == "age")].iloc[0]
    all_mean, seg_mean = features["age"].mean(), features["age"][masks[2]].mean()
    assert r.feature_segment_index == int(100 * (1 + (seg_mean - all_mean) / all_mean))
    assert np.isnan(r.equal_opp_diff) and r.limited_features_issue == "no_issue"
    assert set(clean[clean.segment == 1].limited_features_issue) == {"limited_features_issue"}
    # "job" holds text: its entropy cannot be computed in any segment.
    assert store.entropy_segment_failed == [(k, "job") for k in masks]
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert store.thresholds[0] == ("ProfilerStep", "descriptive_metric", metric)
    with pytest.raises(TypeError):  # the default mean of a text column is not caught
        steps.ProfilerStep().execute(None, pipeline)


@pytest.mark.parametrize("step", [steps.ProfilerStep(descriptive_metric=len, group_threshold=0),
                                  steps.ProtectedStatsStep(group_threshold=0)])
def test_a_feature_name_beyond_the_table_fails_as_a_positional_lookup(step):
    pipeline, *_ = small_store()
    pipeline.store.dataset.feature_names += ("missing",)
    with pytest.raises(IndexError, match="out-of-bounds"):
        step.execute(logging.getLogger("t"), pipeline)


@pytest.mark.parametrize("segment, whole, expected", [(12.99, 10, 129), (-0.5, 1, -50), (0.05, 0, 150), (0, 0, 100),
                                                      (np.nan, 1, None), (1.0, 1e-300, int(100 * (1 + (1.0 - 1e-300) / 1e-300))),
                                                      (-1.0, 1e-300, int(100 * (1 + (-1.0 - 1e-300) / 1e-300)))],
                         ids=["above", "below", "whole zero", "both zero", "missing", "huge", "huge negative"])
def test_profiler_index_rule(segment, whole, expected):
    pipeline, features, *_ = small_store()
    n = len(features)
    ds = pipeline.store.dataset
    ds.features_training = pd.DataFrame({"v": [whole] * (n - 1) + [whole]})
    ds.feature_names = ("v",)
    pipeline.store.segment_masks = {0: np.arange(n) == 0}
    metric = lambda values: segment if len(values) == 1 else whole  # noqa: E731
    steps.ProfilerStep(descriptive_metric=metric, group_threshold=1).execute(None, pipeline)
    row = pipeline.store.profiler_dataframe_clean.iloc[0]
    value = row.feature_segment_index
    assert (value is None or pd.isna(value)) if expected is None else value == expected
    if expected is not None:
        assert row.feature_index_ranking == abs(expected - 100)


def mean_store():
    """Columns of the kinds numpy averages in float64 (wide magnitudes, big integers, small
    unsigned integers, booleans, gaps, sums that overflow, negative zeros, float32) and segments
    around the block sizes of numpy's pairwise summation and its reduction buffer."""
    n = 8300
    rng = np.random.default_rng(5)
    features = pd.DataFrame({
        "wide": rng.normal(size=n) * 10.0 ** rng.integers(-8, 8, n),
        "big": rng.integers(-10 ** 15, 10 ** 15, n),
        "small": rng.integers(0, 200, n).astype(np.uint8),
        "flag": rng.random(n) < 0.3,
        "gaps": np.where(rng.random(n) < 0.01, np.nan, rng.normal(size=n)),
        "overflow": np.where(np.arange(n) % 2 == 0, 1e308, 1.5e308),
        "zeros": np.full(n, -0.0),
        "single": rng.normal(size=n).astype(np.float32),
    })
    ds = Dataset(features, np.arange(n) % 2, np.arange(n) % 3 == 0, [], list(features.columns))
    pipeline = Pipeline("means")
    pipeline.store.dataset = ds
    rows = np.arange(n)
    sizes = [1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 255, 1001, 4099, 8191, 8192, 8193, n]
    masks = {f"first {k}": rows < k for k in sizes}
    masks.update({"every third": rows % 3 == 0, "last 130": rows >= n - 130, "none": rows < 0})
    pipeline.store.segment_masks = masks
    return pipeline, features, masks


def test_profiler_default_mean_is_numpys():
    """The default metric gives, per segment and column, what numpy's mean of the segment's values
    gives: the same value to the last bit (sign of zero, NaN), of the same type."""
    pipeline, features, masks = mean_store()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        steps.ProfilerStep(group_threshold=0).execute(None, pipeline)
        expected = {(label, name): np.mean(features[name].to_numpy()[mask])
                    for label, mask in masks.items() for name in features.columns}
        whole_means = {name: np.mean(features[name].to_numpy()) for name in features.columns}
    table = pipeline.store.profiler_dataframe_clean
    bits = lambda v: np.float64(v).tobytes()  # noqa: E731
    got = {(r.segment, r.feature_name): bits(r.feature_segment_statistic) for r in table.itertuples()}
    assert got == {k: bits(v) for k, v in expected.items()}
    all_means = {name: bits(mean) for name, mean in whole_means.items()}
    assert {r.feature_name: bits(r.feature_all_statistic) for r in table.itertuples()} == all_means
    index = {(r.segment, r.feature_name): r.feature_segment_index for r in table.itertuples()}
    for (label, name), mean in expected.items():
        whole = float(whole_means[name])
        rule = 100 * (1 + (float(mean) - whole) / (whole if whole != 0 else 0.1))
        assert (int(rule) == index[label, name]) if np.isfinite(rule) else pd.isna(index[label, name])


def test_profiler_default_mean_follows_numpys_error_handling():
    """Under numpy's own error handling the default mean raises where numpy's does: here a segment
    mean that underflows."""
    pipeline, *_ = small_store()
    n = 120
    ds = pipeline.store.dataset
    ds.features_training = pd.DataFrame({"v": [5e-324, 0.0] + [1.0] * (n - 2)})
    ds.feature_names = ("v",)
    pipeline.store.segment_masks = {0: np.arange(n) < 2}
    with np.errstate(under="raise"), pytest.raises(FloatingPointError):
        np.mean(ds.features_training["v"].to_numpy()[:2])
    with np.errstate(under="raise"), pytest.raises(FloatingPointError):
        steps.ProfilerStep(group_threshold=0).execute(None, pipeline)


def test_profiler_calls_a_metric_of_ones_own_with_every_segments_values():
    pipeline, features, _, _, masks = small_store()
    seen = []

    def metric(values):
        seen.append(values.copy())
        return np.mean(values) if values.dtype.kind in "fi" else float(len(values))
    steps.ProfilerStep(descriptive_metric=metric, group_threshold=0).execute(None, pipeline)
    expected = [features[name].to_numpy() for name in features.columns]
    expected += [features[name].to_numpy()[mask] for mask in masks.values() for name in features.columns]
    assert len(seen) == len(expected)
    for got, want in zip(seen, expected):
        assert got.dtype == want.dtype and np.array_equal(got, want)
    table = pipeline.store.profiler_dataframe_clean
    got = {(r.segment, r.feature_name): r.feature_segment_statistic for r in table.itertuples()}
    assert got == {(label, name): metric(features[name].to_numpy()[mask])
                   for label, mask in masks.items() for name in features.columns}


def test_nearest_neighbors_matches_sklearn():
    pipeline, features, *_ = small_store()
    num = features[["age", "hours"]]
    pipeline.store.dataset.features_training = num
    steps.NearestNeighborsStep(n_neighbors=3, scale_data=False).execute(logging.getLogger("t"), pipeline)
    found = pipeline.store.nearest_neighbors
    dist, idx = NearestNeighbors(n_neighbors=3, algorithm="ball_tree").fit(num.to_numpy()).kneighbors(num.to_numpy())
    np.testing.assert_array_equal(found["indxs"], idx)
    np.testing.assert_allclose(found["distances"], dist)
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", False)]


def test_nearest_neighbors_without_dataset_logs_and_raises(caplog):
    pipeline = Pipeline("nn")
    with pytest.raises(AttributeError), caplog.at_level(logging.ERROR):
        steps.NearestNeighborsStep().execute(logging.getLogger("nn"), pipeline)
    assert "No dataset available at pipeline.store.dataset                for NearestNeighborsStep" in caplog.text


def test_declared_steps_and_defaults():
    assert steps.ProtectedStatsStep().categorical_continuous_measure is rankbiserial
    s = steps.ProtectedStatsStep()
    assert (s.continuous_continuous_measure, s.categorical_categorical_measure, s.binary_continuous_measure) == (
        pearsons, cramersv, pointbiserial)
    f1, f2 = steps.FitSegmentStep(model=None), steps.FitSegmentStep(None, [])
    assert f1.fit_metrics == [accuracy] and f1.fit_metrics is not f2.fit_metrics and f1.bias_metric is true_pos_rate
    assert steps.CalculatePipelineChangeStatsStep().metrics == [predictions_changed]
    nn = steps.NearestNeighborsStep(3)
    assert nn.nr_neighbors == 3 and not hasattr(nn, "n_neighbors")
    assert steps.GetTreeSegmentLabelStep.__doc__ == steps.GetGroupLabelStep.__doc__
    assert steps.DebiasPipelineKPIsStep().type == "debias pipeline"
    assert steps.RankBiasedSegmentsStep().cutoff == 0.4
    with pytest.raises(TypeError):
        steps.ProfilerStep().execute(None, Pipeline("x"), extra=1)
    import ruko.pipelines as package
    assert package.ProtectedStatsStep is steps.ProtectedStatsStep and not hasattr(package, "GetTreeSegmentLabelStep")


@pytest.mark.parametrize("c", [0.1, 0.7, 1.0])
def test_constant_feature_in_one_group_raises_a_correlation_issue(c):
    # Hours is one repeated value for the privileged rows: their correlation is undefined, so the
    # gap between the groups is NaN, which is never below the threshold: an issue, not a 0.0.
    pipeline, features, target, prot, masks = small_store()
    features["hours"] = features["hours"].where(prot == 0, c)
    pipeline.store.segment_masks = {0: masks[0]}
    pipeline.store.segment_business_rules = {0: "all"}
    steps.ProtectedStatsStep(group_threshold=10, correlation_threshold=0.25).execute(logging.getLogger("t"), pipeline)
    corr = pipeline.store.corr_dataframe_clean
    row = corr[corr.feature_name == "hours"].iloc[0]
    assert np.isnan(row.correlation_difference)
    assert [i.feature for i in pipeline.issues if i.name == "correlation_issue"].count("hours") == 1


@pytest.mark.parametrize("protected_levels, target_levels", [(2, 2), (3, 2), (2, 3)])
def test_protected_stats_measures_equal_the_measures_on_each_segment(protected_levels, target_levels):
    # Binary or three-level protected attribute and target select point-biserial, rank-biserial and
    # Cramer's V; the step computes all segments at once, yet every value (its type included, seen
    # through the correlation issues' measure) is what the measure gives on the segment's rows.
    rng = np.random.default_rng(protected_levels * 10 + target_levels)
    n = 400
    prot = rng.integers(0, protected_levels, n)
    target = rng.integers(0, target_levels, n)
    features = pd.DataFrame({
        "age": np.round(rng.normal(40, 10, n), 1) + 5 * prot,
        "gaps": np.where(rng.random(n) < 0.03, np.nan, rng.normal(0, 1, n)),
        "flat": np.full(n, 0.7),
        "count": rng.integers(0, 9, n),
        "job": rng.choice(["a", "b", "c"], n),
        "level": np.where(rng.random(n) < 0.05, np.nan, rng.integers(0, 3, n).astype(float)),
    })
    categorical, continuous = ["job", "level"], ["age", "gaps", "flat", "count"]
    pipeline, *_ = small_store(n=n)
    ds = pipeline.store.dataset = Dataset(features, target, prot, categorical, continuous)
    ds.target = pd.Series(target)
    job = features["job"].to_numpy()
    masks = {"all": np.ones(n, bool), "a": job == "a", "b": job == "b", "young": features["age"].to_numpy() < 35,
             "one": np.arange(n) == 9, "three": np.isin(np.arange(n), [1, 2, 3]), "none": np.zeros(n, bool)}
    pipeline.store.segment_masks = masks
    pipeline.store.segment_business_rules = {k: str(k) for k in masks}
    step = steps.ProtectedStatsStep(group_threshold=0, correlation_threshold=0.05)
    step.execute(logging.getLogger("t"), pipeline)

    def measure_for(feature, second_levels):
        if feature in categorical:
            return cramersv
        return pointbiserial if second_levels == 2 else rankbiserial

    def call(measure, feature_values, second):
        return (measure(feature_values, second) if measure is cramersv else measure(second, feature_values)).value

    def same(a, b):
        return a == b or (np.isnan(a) and np.isnan(b))

    proxy = pipeline.store.proxy_dataframe_clean.set_index(["segment", "feature_name"])
    corr = pipeline.store.corr_dataframe_clean.set_index(["segment", "feature_name"])
    issues = {(i.segment, i.feature): i.measure_value for i in pipeline.issues if i.name == "correlation_issue"}
    priv = prot == 1
    for label, m in masks.items():
        for feature in features.columns:
            x = features[feature].to_numpy()
            expected = call(measure_for(feature, protected_levels), x[m], prot[m])
            assert same(proxy.loc[(label, feature), "correlation"], expected), (label, feature)
            measure = measure_for(feature, target_levels)
            cp = call(measure, x[m & priv], target[m & priv])
            cu = call(measure, x[m & (prot == 0)], target[m & (prot == 0)])
            row = corr.loc[(label, feature)]
            assert same(row.corr_privileged, cp) and same(row.corr_unprivileged, cu), (label, feature)
            diff = abs(cu - cp)
            if (label, feature) in issues:
                assert same(issues[(label, feature)], diff) and type(issues[(label, feature)]) is type(diff)
            else:
                assert diff < 0.05
    # The point-biserial and Cramer's V against SciPy on one segment.
    m = masks["young"]
    if protected_levels == 2:
        assert proxy.loc[("young", "age"), "correlation"] == pytest.approx(
            stats.pointbiserialr(prot[m], features["age"][m])[0], abs=1e-12)
    table = pd.crosstab(job[m], prot[m]).to_numpy()
    assert proxy.loc[("young", "job"), "correlation"] == pytest.approx(
        stats.contingency.association(table, method="cramer"), abs=1e-12)


def signed_store():
    """Columns whose segments hold values on both sides of zero: clear sums, exactly zero sums, a
    value too small to survive the normalisation, sums that overflow it, integers."""
    n = 12
    rng = np.random.default_rng(3)
    features = pd.DataFrame({
        "mixed": rng.normal(size=n),
        "balanced": np.array([1.0, -1.0] * 6),
        "tiny": np.array([5.0, -5e-324] * 5 + [1.0, -1.0]),
        "huge": np.array([1e308, -1e308, 1.0, 2.0] * 3),
        "counts": np.array([3, -1, 0, 2, -4, 1] * 2),
        "negative": -np.arange(1.0, n + 1),
    })
    prot = np.arange(n) % 2
    ds = Dataset(features, (np.arange(n) % 3 == 0).astype(int), prot, [], list(features.columns))
    pipeline = Pipeline("signed")
    pipeline.store.dataset = ds
    rows = np.arange(n)
    masks = {0: rows < n, 1: rows < 2, 2: rows % 2 == 0, 3: rows < 6, 4: rows == 5, 5: rows < 0, 6: rows % 4 < 2}
    pipeline.store.segment_masks = masks
    return pipeline, features, masks


def entropy_oracle(features, masks):
    """What asking scipy for every segment's entropy and its ratio to the column's gives: the pairs
    that fail, and the warnings in the order they are raised."""
    entropy_failed, relative_failed = [], []
    columns = {}
    for name in features.columns:
        try:
            columns[name] = stats.entropy(features[name].to_numpy())
        except Exception:
            columns[name] = None
    for label, mask in masks.items():
        for name in features.columns:
            try:
                segment = stats.entropy(features[name].to_numpy()[mask])
            except Exception:
                entropy_failed.append((label, name))
                relative_failed.append((label, name))
                continue
            try:
                if columns[name] is None:
                    raise ValueError
                segment / columns[name]
            except Exception:
                relative_failed.append((label, name))
    return entropy_failed, relative_failed


def zero_store():
    """Columns of non-negative values whose segments hold only zeros, some zeros or none."""
    n = 12
    features = pd.DataFrame({
        "codes": np.array([0, 0, 0, 1, 2, 0] * 2),
        "amounts": np.array([0.0, 0.0, 0.0, 1.5, 0.0, 2.5] * 2),
        "small": np.array([0, 0, 0, 3, 0, 1] * 2, dtype=np.uint8),
    })
    ds = Dataset(features, (np.arange(n) % 3 == 0).astype(int), np.arange(n) % 2, [], list(features.columns))
    pipeline = Pipeline("zeros")
    pipeline.store.dataset = ds
    rows = np.arange(n)
    masks = {0: rows < 3, 1: rows == 4, 2: rows < 0, 3: rows % 6 < 4, 4: rows < n}
    pipeline.store.segment_masks = masks
    return pipeline, features, masks


@pytest.mark.parametrize("store", [signed_store, zero_store])
@pytest.mark.parametrize("action", ["error", "always"])
def test_profiler_entropies_fail_and_warn_as_scipys(action, store):
    pipeline, features, masks = store()
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter(action)
        entropy_failed, relative_failed = entropy_oracle(features, masks)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter(action)
        steps.ProfilerStep(descriptive_metric=len, group_threshold=0).execute(None, pipeline)
    store = pipeline.store
    assert getattr(store, "entropy_segment_failed", []) == entropy_failed
    assert getattr(store, "relative_entropy_segment_failed", []) == relative_failed
    assert [(w.category, str(w.message)) for w in got] == [(w.category, str(w.message)) for w in expected]


class OwnAddSegment(Pipeline):
    """A pipeline whose add_segment is its own: the step then asks it for every segment."""

    def add_segment(self, segment):
        return super().add_segment(segment)


@pytest.mark.parametrize("kept", [[], ["rule 1", "rule 3"], ["rule 2", 7, "rule 0"]], ids=["none", "text", "not text"])
def test_protected_stats_keep_segments_as_add_segment_does(kept):
    """A segment whose rule a kept segment has is not kept again; a kept rule that is not text is
    compared as add_segment compares it."""
    from ruko.pipeline_output import Segment

    def run(pipeline_class):
        pipeline, *_ = small_store()
        own = pipeline_class("stats")
        own.store.dataset, own.store.bias_params = pipeline.store.dataset, pipeline.store.bias_params
        for key in ("segment_masks", "segment_business_rules", "segment_bias_metrics"):
            setattr(own.store, key, getattr(pipeline.store, key))
        own.segments.extend(Segment(name=f"kept {i}", business_rule=rule, mask=None, tags={f"tag {i}"})
                            for i, rule in enumerate(kept + kept[:1]))
        steps.ProtectedStatsStep(group_threshold=10).execute(logging.getLogger("t"), own)
        return [(s.name, s.business_rule, sorted(s.tags)) for s in own.segments]

    got = run(Pipeline)
    assert got == run(OwnAddSegment)
    new_rules = {f"rule {k}" for k in range(4)} - set(kept)
    assert len(got) == len(kept) + len(kept[:1]) + len(new_rules)


@pytest.mark.parametrize("as_given", [lambda m: m, lambda m: m.astype(int) * 2, list], ids=["flags", "numbers", "list"])
def test_protected_stats_segments_are_the_builders(as_given):
    """The kept segments are those the segment builder builds from each name, rule and mask."""
    from ruko.pipeline_output import SegmentBuilder
    pipeline, *_ = small_store()
    pipeline.store.segment_masks = {k: as_given(m) for k, m in pipeline.store.segment_masks.items()}
    steps.ProtectedStatsStep(group_threshold=10).execute(logging.getLogger("t"), pipeline)
    rules = pipeline.store.segment_business_rules
    for segment, (label, mask) in zip(pipeline.segments, pipeline.store.segment_masks.items()):
        built = SegmentBuilder().add_name(label).add_business_rule(rules[label]).add_mask(mask).build()
        for field in built.__dataclass_fields__:
            got, expected = getattr(segment, field), getattr(built, field)
            assert type(got) is type(expected) and (got is expected if field == "mask" else got == expected), field
