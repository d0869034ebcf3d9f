"""The segmentation steps (group labels, issue trees), the per-segment fit and the biased-segment ranking."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.preprocessing import LabelEncoder

from ruko.biasparams import BiasParams
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.pandas import BiasPandasDataset
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from ruko.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ruko.metrics import accuracy, true_pos_rate
from ruko.pipeline import Pipeline
import ruko.pipelines.steps as steps
from ruko.transforms import EncodeLabels

LOG = logging.getLogger("segment-steps")
PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
COL = dict(features_col=["age", "city", "income"], cat_col=["city"], cont_col=["age", "income"])


def make_dataset(rows=1000, train=None, seed=0, skew=0.0, gender=None):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "city": rng.integers(0, 3, rows),
                      "income": rng.normal(50, 10, rows)})
    g = pd.Series(rng.integers(0, 2, rows) if gender is None else np.full(rows, gender), name="gender")
    y = pd.Series((x.income + 3 * g + skew * g * (x.city == 2) + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    train = rows if train is None else train
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g)):
        parts[f"{prefix}_train"], parts[f"{prefix}_valid"] = obj.iloc[:train], obj.iloc[train:]
    return BiasPandasDataset(**parts, col=dict(COL), target_name="y", protected_name="gender")


def pipeline_over(dataset, **entries):
    p = Pipeline("segments")
    p.random_seed = 4
    p.store.dataset = dataset
    p.store.bias_params = PARAMS
    for key, value in entries.items():
        setattr(p.store, key, value)
    return p


@pytest.fixture(scope="module")
def dataset():
    return make_dataset()


# ---------------------------------------------------------------- GetGroupLabelStep

def test_kmeans_segments_match_scikit_learn(dataset):
    p = pipeline_over(dataset)
    steps.GetGroupLabelStep(group_def=["unsupervised"]).execute(LOG, p)
    s = p.store
    data = np.asarray(dataset.features_training)
    oracle = KMeans(n_clusters=10, random_state=4).fit(data).labels_
    assert s.all_segment_labels == list(range(10)) and s.segmentation_function == "kmeans"
    assert s.segment_business_rules == {k: f"kmeans segment {k}" for k in range(10)}
    for k in range(10):
        np.testing.assert_array_equal(s.segment_masks[k], oracle == k)
    assert sum(m.astype(int) for m in s.segment_masks.values()).tolist() == [1] * len(data)
    assert s.tags == ["IdentifyBiasSources - groups by unsupervised labels"]
    np.testing.assert_array_equal(steps.generate_cluster_labels(data, 4), oracle)
    np.testing.assert_array_equal(steps.generate_cluster_labels(data, seed=1, nr_groups=3),
                                  KMeans(n_clusters=3, random_state=1).fit(data).labels_)


def test_cluster_count_and_validation_rows():
    ds = make_dataset(rows=300, train=0)
    p = pipeline_over(ds)
    steps.GetGroupLabelStep(nr_groups=6, group_def=["unsupervised"]).execute(LOG, p)
    assert sorted(set(p.store.all_segment_labels)) == list(range(6))
    assert {len(m) for m in p.store.segment_masks.values()} == {300}


@pytest.mark.parametrize("labels, rules", [
    ([3, 3, 7, 7, 7], {0: "user_provided segment 3", 1: "user_provided segment 7"}),
    (["b", "a", "b", "a", "a"], {0: "user_provided segment a", 1: "user_provided segment b"}),
    ([1.0, np.nan, 1.0, 2.5, 2.5], {0: "user_provided segment 1.0", 1: "user_provided segment 2.5",
                                    2: "user_provided segment nan"}),
])
def test_user_labels(labels, rules):
    p = pipeline_over(make_dataset(rows=5))
    steps.GetGroupLabelStep(cluster_labels=labels, group_def=["unsupervised"]).execute(LOG, p)
    assert p.store.segment_business_rules == rules and p.store.segmentation_function == "user_provided"
    arr = np.asarray(labels, dtype=object)
    for label, rule in rules.items():
        value = rule.rsplit(" ", 1)[1]
        expected = [str(v) == value and value != "nan" for v in arr]
        assert p.store.segment_masks[label].tolist() == expected


@pytest.mark.parametrize("group_def, tags, n_segments, writes_function", [
    (["cluster_level", "feature_level"], ["IdentifyBiasSources - groups by feature levels"], 3, False),
    (["something"], None, 0, False),
    ([], None, 0, False),
    (["feature_level", "unsupervised"], ["IdentifyBiasSources - groups by unsupervised labels",
                                         "IdentifyBiasSources - groups by feature levels"], 13, True),
])
def test_group_definitions(dataset, group_def, tags, n_segments, writes_function):
    p = pipeline_over(dataset)
    steps.GetGroupLabelStep(group_def=group_def).execute(LOG, p)
    s = p.store
    assert s.get("tags", None) == tags
    assert hasattr(s, "segmentation_function") == writes_function
    assert len(s.get("segment_masks", {})) == n_segments
    if n_segments:
        assert s.all_segment_labels == list(range(n_segments))
        city_rules = [r for r in s.segment_business_rules.values() if "city" in r]
        assert city_rules == ["`city` == 0.0", "`city` == 1.0", "`city` == 2.0"]
        if writes_function:  # cluster segments come first
            assert list(s.segment_business_rules.values())[:10] == [f"kmeans segment {k}" for k in range(10)]


def test_feature_levels_decoded_through_the_encoder():
    rng = np.random.default_rng(1)
    n = 60
    x = pd.DataFrame({"sex": rng.integers(0, 2, n), "city": rng.integers(0, 2, n)})
    g = pd.Series(rng.integers(0, 2, n), name="gender")
    y = pd.Series(rng.integers(0, 2, n), name="y")
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=g, target_name="y", protected_name="gender",
                           col=dict(features_col=["sex", "city"], cat_col=["sex", "city"], cont_col=[]))
    encoder = LabelEncoder().fit(["Female", "Male"])
    p = pipeline_over(ds, encoder={"sex": encoder})
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    rules = {"sex": ['`sex` == "Female"', '`sex` == "Male"'], "city": ["`city` == 0", "`city` == 1"]}
    expected = [r for c in ds.categorical_features for r in rules[c]]
    assert list(p.store.segment_business_rules.values()) == expected
    male = expected.index('`sex` == "Male"')
    np.testing.assert_array_equal(p.store.segment_masks[male], x.sex.to_numpy() == 1)


AWKWARD = ['say "hi"', "a\\b", "it's", "k\x00a", "k\x00b", "line\nbreak", "plain"]


def encoded_levels(form):
    """A table of awkward texts `h`, numbers `n` (both encoded) and codes `c` (no encoder), the
    same encoded, and its encoders; `f` a float feature, or the codes held as floats."""
    rng = np.random.default_rng(3)
    rows = 300
    raw = pd.DataFrame({"h": rng.choice(AWKWARD, rows), "n": rng.choice([3, 10, 20], rows),
                        "c": rng.integers(0, 2, rows), "f": rng.normal(0, 1, rows)})
    if form != "a float feature":
        raw = raw.drop(columns="f")
    encoded, encoders = EncodeLabels.encode(raw, cont_col=[c for c in raw if c not in ("h", "n")], cat_col=["h", "n"])
    if form == "float codes":
        encoded = encoded.astype({"h": float, "n": float})
    return raw, encoded, encoders


@pytest.mark.parametrize("form", ["integer features", "a float feature", "float codes"])
def test_decoded_levels_read_back_on_the_decoded_table(form):
    raw, encoded, encoders = encoded_levels(form)
    rng = np.random.default_rng(4)
    ds = BiasPandasDataset(x_train=encoded, y_train=pd.Series(rng.integers(0, 2, len(raw)), name="y"),
                           protected_train=pd.Series(rng.integers(0, 2, len(raw)), name="gender"), target_name="y",
                           protected_name="gender",
                           col=dict(features_col=list(raw), cat_col=["h", "n", "c"],
                                    cont_col=["f"] if "f" in raw else []))
    p = pipeline_over(ds, encoder=encoders)
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    rules = p.store.segment_business_rules
    assert {r for r in rules.values() if r.startswith("`n`")} == {"`n` == 3", "`n` == 10", "`n` == 20"}
    assert len([r for r in rules.values() if r.startswith("`h`")]) == len(AWKWARD)
    for label, rule in rules.items():  # the table before encoding is the decoded table
        np.testing.assert_array_equal(evaluate_condition(raw, rule), p.store.segment_masks[label], err_msg=rule)


class Recording:
    """An encoder that decodes any code to its text, and keeps the codes it was asked for."""

    def __init__(self):
        self.asked = []

    def inverse_transform(self, codes):
        self.asked += list(codes)
        return np.array([f"v{code}" for code in codes], dtype=object)


def test_whole_float_codes_reach_the_encoder_as_integers():
    x = pd.DataFrame({"c": [1.0, 2.5, 1.0, -0.0, 2.5, 7.0]})
    ds = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1] * 3, name="y"),
                           protected_train=pd.Series([1, 0] * 3, name="gender"), target_name="y",
                           protected_name="gender", col=dict(features_col=["c"], cat_col=["c"], cont_col=[]))
    encoder = Recording()
    p = pipeline_over(ds, encoder={"c": encoder})
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    assert [(type(code), code) for code in encoder.asked] == [(int, 0), (int, 1), (type(np.float64(2.5)), 2.5), (int, 7)]
    assert list(p.store.segment_business_rules.values()) == ['`c` == "v0"', '`c` == "v1"', '`c` == "v2.5"',
                                                             '`c` == "v7"']


def test_feature_level_rules_of_back_quoted_columns_select_their_rows():
    rng = np.random.default_rng(2)
    n = 60
    x = pd.DataFrame({"ci`ty": rng.integers(0, 3, n), "age": rng.normal(40, 9, n)})
    ds = BiasPandasDataset(x_train=x, y_train=pd.Series(rng.integers(0, 2, n), name="y"),
                           protected_train=pd.Series(rng.integers(0, 2, n), name="gender"), target_name="y",
                           protected_name="gender", col=dict(features_col=["ci`ty", "age"], cat_col=["ci`ty"],
                                                             cont_col=["age"]))
    p = pipeline_over(ds)
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    rules = p.store.segment_business_rules
    assert list(rules.values()) == ["`ci``ty` == 0.0", "`ci``ty` == 1.0", "`ci``ty` == 2.0"]
    for label, rule in rules.items():
        np.testing.assert_array_equal(ds.get_eval(DatasetSegment.TRAINING, rule).to_numpy(), p.store.segment_masks[label])


@pytest.mark.parametrize("stored, first_new", [
    (dict(all_segment_labels=list(range(10))), 10),
    (dict(all_segment_labels=[0, 1, 2, 9, 5]), 6),
    (dict(all_segment_labels=[]), 0),
])
def test_labels_continue_after_the_last_stored_label(dataset, stored, first_new):
    old = {k: np.zeros(1000, bool) for k in stored["all_segment_labels"]}
    p = pipeline_over(dataset, segment_masks=dict(old), segment_business_rules={k: "old" for k in old}, **stored)
    stored_list = p.store.all_segment_labels
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    s = p.store
    new = [first_new, first_new + 1, first_new + 2]
    assert s.all_segment_labels is stored_list and s.all_segment_labels[-3:] == new
    assert list(s.segment_masks)[:len(old)] == list(old) and list(s.segment_masks)[len(old):] == new
    assert [s.segment_business_rules[k] for k in new] == ["`city` == 0.0", "`city` == 1.0", "`city` == 2.0"]


def test_labels_restart_without_stored_labels_and_replace_entries(dataset):
    p = pipeline_over(dataset, segment_masks={k: np.zeros(1000, bool) for k in range(5)},
                      segment_business_rules={k: "old" for k in range(5)})
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    s = p.store
    assert s.all_segment_labels == [0, 1, 2]
    assert list(s.segment_business_rules.values()) == ["`city` == 0.0", "`city` == 1.0", "`city` == 2.0", "old", "old"]


def test_parent_store_list_is_extended_in_place(dataset):
    parent = pipeline_over(dataset, all_segment_labels=[0])
    child = Pipeline("child", store=None)
    from ruko.store import Store
    child.store = Store(parent.store)
    child.random_seed = 4
    steps.GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, child)
    assert parent.store.all_segment_labels == [0, 1, 2, 3]


def segments_of(store):
    return (list(store.all_segment_labels), list(store.segment_business_rules.items()),
            [(k, np.asarray(m).tolist()) for k, m in store.segment_masks.items()])


def running(p, *step_list):
    p.steps = list(step_list)
    p.run()
    return p


OTHERS = dict(all_segment_labels=[0, 1], segment_masks={0: np.ones(600, bool), 1: np.zeros(600, bool)},
              segment_business_rules={0: "theirs", 1: "theirs too"})


@pytest.mark.parametrize("make_step", [
    lambda: steps.GetGroupLabelStep(nr_groups=3, group_def=["unsupervised", "feature_level"]),
    lambda: steps.GetTreeSegmentLabelStep(group_threshold=200),
], ids=["group labels", "trees"])
@pytest.mark.parametrize("stored", [{}, OTHERS], ids=["empty store", "segments of others first"])
def test_a_pipeline_run_again_makes_the_segments_of_its_first_run(make_step, stored):
    p = running(pipeline_over(make_dataset(rows=600, skew=25), encoder=None,
                              **{k: dict(v) if isinstance(v, dict) else list(v) for k, v in stored.items()}), make_step())
    first = segments_of(p.store)
    p.run()
    assert segments_of(p.store) == first and len(first[0]) > len(stored.get("all_segment_labels", [])) + 1


@pytest.mark.parametrize("again, labels", [(2, [0, 1, 4, 5, 6]), (5, [0, 1, 2, 3, 4, 5, 6, 7])])
def test_a_rerun_keeps_its_labels_and_the_segments_of_others(dataset, again, labels):
    mine = running(pipeline_over(dataset), steps.GetGroupLabelStep(nr_groups=4, group_def=["unsupervised"]))
    other = Pipeline("other", store=mine.store)
    other.random_seed = 4
    running(other, steps.GetGroupLabelStep(group_def=["feature_level"]))
    mine.steps[0].nr_groups = again
    mine.run()
    s = mine.store
    assert s.all_segment_labels == labels and list(s.segment_masks) == labels == list(s.segment_business_rules)
    clusters = KMeans(n_clusters=again, random_state=4).fit(np.asarray(dataset.features_training)).labels_
    ours = [k for k in labels if k not in (4, 5, 6)]
    assert [s.segment_business_rules[k] for k in ours] == [f"kmeans segment {v}" for v in range(again)]
    for k, v in zip(ours, range(again)):
        np.testing.assert_array_equal(s.segment_masks[k], clusters == v)
    assert [s.segment_business_rules[k] for k in (4, 5, 6)] == ["`city` == 0.0", "`city` == 1.0", "`city` == 2.0"]
    # The other pipeline run again replaces only its own.
    before = segments_of(s)
    other.run()
    assert segments_of(s) == before


@pytest.mark.parametrize("step, error, match", [
    (steps.GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), ValueError, "nr_groups"),
    (steps.GetGroupLabelStep(nr_groups=-2, group_def=["unsupervised"]), ValueError, "nr_groups"),
    (steps.GetGroupLabelStep(cluster_labels=[1, 2], group_def=["unsupervised"]), ValueError, "cluster_labels"),
    (steps.GetGroupLabelStep(group_def=None), TypeError, None),
])
def test_bad_settings_raise_before_anything_is_written(dataset, step, error, match):
    p = pipeline_over(dataset)
    with pytest.raises(error, match=match):
        step.execute(LOG, p)
    for key in ("segmentation_function", "segment_masks", "segment_business_rules", "all_segment_labels"):
        assert not hasattr(p.store, key)


def test_stored_masks_without_rules_fail_before_any_write(dataset):
    masks = {0: np.ones(1000, bool)}
    p = pipeline_over(dataset, segment_masks=masks)
    with pytest.raises(AttributeError, match="segment_business_rules"):
        steps.GetGroupLabelStep(group_def=["unsupervised", "feature_level"]).execute(LOG, p)
    assert p.store.segment_masks is masks and list(masks) == [0]
    assert not hasattr(p.store, "segmentation_function") and not hasattr(p.store, "all_segment_labels")


# ---------------------------------------------------------------- FitSegmentStep

class CountingModel:
    """A model wrapper over scikit-learn's logistic regression that counts its fits."""

    def __init__(self, fail_fit=False):
        from sklearn.linear_model import LogisticRegression
        self.model_fitted, self.fits, self.fail_fit = None, 0, fail_fit
        self.make = LogisticRegression

    def fit(self, x, y):
        self.fits += 1
        if self.fail_fit and self.model_fitted is not None:
            raise RuntimeError("refit refused")
        self.model_fitted = self.make().fit(x, y)
        return self

    def predict(self, x):
        return self.model_fitted.predict(x)


def tpr(pred, label):
    positive = label == 1
    return np.nan if positive.sum() == 0 else float(((pred == 1) & positive).sum() / positive.sum())


def test_fit_segments_scores_every_segment(dataset):
    x = np.asarray(dataset.features_training)
    masks = {"a": x[:, 1] == 0, "b": x[:, 1] == 1, "ten": np.arange(1000) < 10, "one": np.arange(1000) == 5,
             "none": np.zeros(1000, bool)}
    model = CountingModel()
    p = pipeline_over(dataset, segment_masks=masks)
    steps.FitSegmentStep(model=model, fit_metrics=[]).execute(LOG, p)
    s = p.store
    assert model.fits == 1 and s.failed_fit_segment_labels == ["one", "none"]
    assert list(s.segment_bias_metrics) == ["a", "b", "ten"]
    train, valid, pred = s.segment_data["ten"]
    assert (len(train), len(valid)) == (7, 3) and sorted(train + valid) == list(range(10))
    y, g = np.asarray(dataset.target_training), np.asarray(dataset.protected_training)
    for label in ("a", "b"):
        train, valid, pred = s.segment_data[label]
        rows = np.flatnonzero(masks[label])[list(valid)]
        np.testing.assert_array_equal(pred, model.model_fitted.predict(x[rows]))
        priv, unpriv = g[rows] == 1, g[rows] == 0
        expected = tpr(pred[priv], y[rows][priv]) - tpr(pred[unpriv], y[rows][unpriv])
        assert s.segment_bias_metrics[label] == pytest.approx(expected)
        assert s.segment_bias_metrics_segment[label] == pytest.approx(tpr(pred, y[rows]))
        assert s.segment_bias_metrics_protected[label][::2] == ("privileged", "unprivileged")
        value, groups = s.segment_fit_metrics[label]["accuracy"]
        assert value == round(float((pred == y[rows]).mean()), 2) and groups[0] == "privileged"


def test_fit_segments_refits_in_place_and_records_failures(dataset):
    masks = {0: np.arange(1000) < 300, 1: np.arange(1000) >= 300}
    model = CountingModel(fail_fit=True)
    p = pipeline_over(dataset, segment_masks=masks)
    steps.FitSegmentStep(model=model, train_model_segment=True).execute(LOG, p)
    # The initial fit succeeds; both refits fail, and each segment is still scored.
    assert model.fits == 3 and p.store.failed_fit_segment_labels == [0, 1]
    assert list(p.store.segment_bias_metrics) == [0, 1]


def test_fit_segments_scoring_failure_is_logged(dataset, caplog):
    def broken(**kw):
        return {"other": 1}

    p = pipeline_over(dataset, segment_masks={0: np.ones(1000, bool)})
    with caplog.at_level(logging.ERROR):
        steps.FitSegmentStep(model=CountingModel(), fit_metrics=[broken]).execute(LOG, p)
    assert "Failed to calculate failed_fit_segment_labels" in caplog.text and "KeyError" in caplog.text
    assert p.store.failed_fit_segment_labels == [0] and 0 in p.store.segment_data
    assert not hasattr(p.store, "segment_bias_metrics")


def test_fit_segments_without_masks_writes_nothing(dataset):
    model = CountingModel()
    model.model_fitted = object()
    p = pipeline_over(dataset, segment_masks={})
    steps.FitSegmentStep(model=model).execute(LOG, p)
    assert model.fits == 0
    for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels"):
        assert not hasattr(p.store, key)


# ---------------------------------------------------------------- RankBiasedSegmentsStep

@pytest.mark.parametrize("metrics, cutoff, expected", [
    ({"A": 0.30, "B": 0.10, "C": -0.20, "D": np.nan, "E": 0.05}, 0.4, ["A"]),
    ({**{k: -0.1 * k for k in range(8)}, "x": 0.8, "y": 0.9}, 0.4, ["y", "x"]),
    ({"A": 0.5, "B": 0.4}, 0.4, []),
    ({"A": 0.1, "B": 0.0, "C": 0.3, "D": -1.0}, 1.0, ["C", "A"]),
    ({"A": 0.1, "B": 0.3}, 0, []),
    ({"A": 0.0, "B": -0.1, "C": -0.2}, 0.4, []),
    ({"A": 0.2, "B": 0.2, "C": 0.1, "D": 0.0, "E": -1}, 0.4, ["A", "B"]),
])
def test_rank_biased_segments(metrics, cutoff, expected):
    p = Pipeline("rank")
    p.store.segment_bias_metrics = metrics
    steps.RankBiasedSegmentsStep(cutoff=cutoff).execute(LOG, p)
    assert p.store.biased_segment_labels == expected
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_rank_without_bias_metrics_logs_and_goes_on(caplog):
    p = Pipeline("rank")
    step = steps.RankBiasedSegmentsStep()
    with caplog.at_level(logging.ERROR):
        step.execute(LOG, p)
        step.execute(LOG, p, extra=1)
    assert caplog.text.count("There is no segment_bias_metrics in pipeline.store during the execution of the "
                             "RankBiasedSegmentsStep") == 2
    assert not hasattr(p.store, "biased_segment_labels") and len(p.store.thresholds) == 2


# ---------------------------------------------------------------- GetTreeSegmentLabelStep

def tree_table(ds):
    x = ds.features_training.copy()
    x["gender"] = np.asarray(ds.protected_training)
    return x


def test_tree_segments_are_the_trees_own(caplog):
    ds = make_dataset(rows=3000, skew=25)
    p = pipeline_over(ds, encoder=None, all_segment_labels=[0, 1, 2, 3, 4],
                      segment_masks={k: np.zeros(3000, bool) for k in range(5)},
                      segment_business_rules={k: "old" for k in range(5)})
    step = steps.GetTreeSegmentLabelStep(group_threshold=200)
    with caplog.at_level(logging.INFO):
        step.execute(LOG, p)
    s = p.store
    x, g, y = tree_table(ds), np.asarray(ds.protected_training), np.asarray(ds.target_training)
    common = dict(categorical=["city"], continuous=["age", "income"], protected="gender", encoders=None)
    groups = dict(privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    expected = {}
    for feature in ["age", "city", "income"]:
        proxy = ProxyIssueDecisionTree(x=x, y=g, max_depth=5, min_samples=200, threshold=0.5, score_feature=feature,
                                       **common)
        corr = CorrelationIssueDecisionTree(x=x, y=y, max_depth=5, min_samples=200, threshold=0.2,
                                            score_feature=feature, **common, **groups)
        expected.update(proxy.get_segments())
        expected.update(corr.get_segments())
        assert s.measure_dict["proxy"][feature] is proxy.score_measure
        assert s.measure_dict["correlation"][feature] is corr.score_measure
    expected.update(SkewIssueDecisionTree(x=x, y=y, min_samples=200, threshold=0.2, **common, **groups).get_segments())
    assert expected, "the skewed city should give the skew tree a segment"
    assert s.all_segment_labels == list(range(5 + len(expected)))
    assert [s.segment_business_rules[k] for k in range(5, 5 + len(expected))] == list(expected)
    for k, name in zip(range(5, 5 + len(expected)), expected):
        np.testing.assert_array_equal(s.segment_masks[k], expected[name])
    assert s.segmentation_function == "tree_segmentation" and s.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert list(s.measure_dict["proxy"]) == ["age", "city", "income"]
    assert "Checking proxy for feature age" in caplog.text and "Checking Skew" in caplog.text
    assert "gender" not in ds.features_training.columns


def test_no_tree_segment_gives_all_rows():
    ds = make_dataset(rows=400)
    p = pipeline_over(ds, encoder=None)
    steps.GetTreeSegmentLabelStep(group_threshold=1000).execute(LOG, p)
    assert p.store.segment_business_rules == {0: "All"} and p.store.segment_masks[0].tolist() == [True] * 400


def test_single_protected_value_grows_no_proxy_tree(caplog):
    ds = make_dataset(rows=400, gender=1)
    p = pipeline_over(ds, encoder=None)
    with caplog.at_level(logging.INFO):
        steps.GetTreeSegmentLabelStep(group_threshold=100).execute(LOG, p)
    assert p.store.measure_dict["proxy"] == {} and list(p.store.measure_dict["correlation"]) == ["age", "city", "income"]
    assert "no proxy trees" in caplog.text


def test_tree_step_defaults_and_missing_entries(dataset):
    step = steps.GetTreeSegmentLabelStep()
    assert (step.continuous_continuous_measure, step.categorical_categorical_measure, step.binary_continuous_measure,
            step.categorical_continuous_measure) == (pearsons, cramersv, pointbiserial, rankbiserial)
    assert (step.proxy_threshold, step.skew_threshold, step.correlation_threshold, step.group_threshold,
            step.max_tree_depth) == (0.5, 0.2, 0.2, 1000, 5)
    p = pipeline_over(dataset)
    with pytest.raises(AttributeError, match="encoder"):
        step.execute(LOG, p)
    p = pipeline_over(dataset, encoder=None, segment_masks={0: np.ones(1000, bool)})
    with pytest.raises(AttributeError, match="segment_business_rules"):
        steps.GetTreeSegmentLabelStep(group_threshold=5000).execute(LOG, p)
    assert not hasattr(p.store, "all_segment_labels") and not hasattr(p.store, "measure_dict")
