"""Metric registries, accuracy and bias metrics, group comparison and individual fairness."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score

from ruko import calculation_handlers as ch
from ruko import metrics as mt
from ruko.custom_metrics import custom_metric, prediction_values


@pytest.fixture
def restore_registries():
    accuracy, bias = list(mt.ACCURACY_METRICS), list(mt.BIAS_METRICS)
    yield
    mt.ACCURACY_METRICS[:] = accuracy
    mt.BIAS_METRICS[:] = bias


# ---------------------------------------------------------------- registries

def test_registries_after_import():
    assert [f.__name__ for f in mt.ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert [f.__name__ for f in mt.BIAS_METRICS] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness"]
    assert getattr(mt, "__final_metric_counts") == {"ACCURACY_METRICS": 3, "BIAS_METRICS": 5}
    assert mt.ACCURACY_METRICS[0] is mt.accuracy and mt.BIAS_METRICS[4] is mt.individual_fairness
    assert mt.metric_diff not in mt.BIAS_METRICS and mt.individual_fairness_cf not in mt.BIAS_METRICS
    assert len(mt.METRIC_LABELS) == 7 and "individual_fairness" not in mt.METRIC_LABELS
    assert mt.METRIC_LABELS["equal_odds_tpr"] == "Equal Odds TPR"


def test_registration_and_reset(restore_registries):
    registry = mt.ACCURACY_METRICS

    def mine(**kwargs):
        return 1

    assert mt.accuracy_metric(mine) is mine
    mt.accuracy_metric(mine)
    assert registry[-2:] == [mine, mine]
    one, two = custom_metric(lambda **kw: 1), custom_metric(lambda **kw: 2)
    mt.bias_metric(one)
    mt.bias_metric(two)
    mt.reset_metric_lists()
    assert [f.__name__ for f in mt.ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert len(mt.BIAS_METRICS) == 5
    mt.reset_metric_lists()  # nothing more to remove
    assert len(mt.BIAS_METRICS) == 5


def test_reset_after_removal_keeps_the_gap(restore_registries):
    mt.ACCURACY_METRICS.remove(mt.true_neg_rate)
    mt.accuracy_metric(custom_metric(lambda **kw: 0))
    mt.reset_metric_lists()
    assert len(mt.ACCURACY_METRICS) == 3 and mt.true_neg_rate not in mt.ACCURACY_METRICS


# ---------------------------------------------------------------- accuracy and group metrics

@pytest.mark.parametrize("metric, kwargs, value", [
    (mt.accuracy, dict(pred=[1, 1, 1, 0, 0, 1], label=[1, 0, 1, 0, 1, 0]), 0.5),
    (mt.accuracy, dict(pred=[1, 1, 0], label=[1, 0, 0]), 0.67),
    (mt.true_pos_rate, dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    (mt.true_pos_rate, dict(pred=[1, 0, 0], label=[1, 1, 1], positive_outcome_label=1), 1 / 3),
    (mt.true_neg_rate, dict(pred=[0, 1, 1, 1, 1, 0], label=[0, 0, 1, 1, 0, 0], negative_outcome_label=0), 0.5),
    (mt.demographic_parity, dict(pred=[0, 0, 1, 1, 1, 0], positive_outcome_label=1), 0.5),
    (mt.demographic_parity, dict(pred=[0, 0, 1, 1, 1, 0]), 0.0),
    (mt.equal_opportunity, dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    (mt.equal_odds_tpr, dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    (mt.equal_odds_tnr, dict(pred=[0, 1, 1, 1, 1, 0], label=[0, 0, 1, 1, 0, 0], negative_outcome_label=0), 0.5),
    (mt.accuracy, dict(pred=["a", "b", "a"], label=["a", "a", "a"]), 0.67),
    (mt.true_pos_rate, dict(pred=["y", "n"], label=["y", "y"], positive_outcome_label="y"), 0.5),
])
def test_metric_examples(metric, kwargs, value):
    result = metric(**kwargs)
    assert list(result) == [metric.__name__]
    assert isinstance(result[metric.__name__], np.float64)
    assert result[metric.__name__] == value


@pytest.mark.parametrize("metric, kwargs", [
    (mt.true_pos_rate, dict(pred=[1, 0, 0], label=[1, 1, 1])),
    (mt.true_neg_rate, dict(pred=[1, 0], label=[1, 1], negative_outcome_label=0)),
    (mt.equal_odds_tpr, dict(pred=[1, 0], label=[0, 0], positive_outcome_label=1)),
    (mt.demographic_parity, dict(pred=[], positive_outcome_label=1)),
    (mt.accuracy, dict(pred=[], label=[])),
])
def test_zero_denominator_gives_nan(metric, kwargs):
    assert math.isnan(metric(**kwargs)[metric.__name__])


def numpy_round(x):
    return float(np.round(x, 2))


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("as_type", [np.asarray, pd.Series, list, lambda a: np.asarray(a, dtype=float)])
def test_metrics_agree_with_scikit_learn(seed, as_type):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, 997)
    pred = np.where(rng.random(997) < 0.8, label, 1 - label)
    p, l = as_type(pred), as_type(label)
    assert mt.accuracy(pred=p, label=l)["accuracy"] == numpy_round(accuracy_score(label, pred))
    assert mt.true_pos_rate(pred=p, label=l, positive_outcome_label=1)["true_pos_rate"] == pytest.approx(
        recall_score(label, pred, pos_label=1), abs=1e-12)
    assert mt.true_neg_rate(pred=p, label=l, negative_outcome_label=0)["true_neg_rate"] == pytest.approx(
        recall_score(label, pred, pos_label=0), abs=1e-12)
    assert mt.demographic_parity(pred=p, positive_outcome_label=1)["demographic_parity"] == pytest.approx(
        pred.mean(), abs=1e-12)


def test_accuracy_rounds_like_numpy():
    # 0.125 -> 0.12 (half to even); 0.675 has 67.5 as its scaled value in numpy's rounding
    pred = [1] * 1 + [0] * 7
    assert mt.accuracy(pred=pred, label=[1] * 8)["accuracy"] == np.round(0.125, 2)


# ---------------------------------------------------------------- calculation handlers

class Frame(pd.DataFrame):
    pass


def test_accuracy_handler_by_type_of_data():
    calls = []

    @ch.proxy_calculation_for_type("accuracy", pd.DataFrame)
    def handler(**kwargs):
        calls.append(kwargs)
        return "from handler"

    data = pd.DataFrame({"a": [1, 2]})
    result = mt.accuracy(pred=[1, 0], label=[1, 1], data=data, extra=3)
    assert result == {"accuracy": "from handler"}
    assert set(calls[0]) == {"pred", "label", "data", "extra"} and calls[0]["pred"] == [1, 0]
    # without data the type of pred decides; a subclass of the registered type is not served
    assert mt.accuracy(pred=[1, 0], label=[1, 1])["accuracy"] == 0.5
    assert mt.accuracy(pred=[1, 0], label=[1, 1], data=Frame({"a": [1, 2]}))["accuracy"] == 0.5
    ch.GENERIC_CALCULATION_HANDLERS["accuracy"].clear()


def test_rate_handler_serves_equal_opportunity_with_three_keywords():
    received = []

    class Marker(list):
        pass

    ch.proxy_calculation_for_type("true_pos_rate", Marker)(lambda **kw: received.append(kw) or 0.125)
    pred = Marker([1, 0])
    result = mt.equal_opportunity(pred=pred, label=[1, 1], positive_outcome_label=1, data=None, other=1)
    assert result == {"equal_opportunity": 0.125}
    assert set(received[0]) == {"pred", "label", "positive_outcome_label"}


# ---------------------------------------------------------------- group comparison

PRED = np.array([1, 1, 1, 0, 0, 1, 1, 1, 1, 1])
LABEL = np.array([1, 0, 1, 1, 1, 1, 0, 1, 1, 0])
PROTECTED = np.array([1, 1, 1, 1, 1, 0, 0, 0, 0, 0])
GROUPS = dict(protected=PROTECTED, privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def test_metric_diff_and_protected_examples():
    assert mt.metric_diff(mt.true_pos_rate, pred=PRED, label=LABEL, **GROUPS) == {"true_pos_rate": -0.5}
    assert mt.metric_protected(mt.true_pos_rate, pred=PRED, label=LABEL, **GROUPS) == {
        "true_pos_rate": ("privileged", 0.5, "unprivileged", 1.0)}
    zero = np.array([1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    assert math.isnan(mt.metric_diff(mt.true_pos_rate, pred=zero, label=LABEL, **GROUPS)["true_pos_rate"])
    assert mt.metric_protected(mt.true_pos_rate, pred=zero, label=LABEL, **GROUPS) == {
        "true_pos_rate": ("privileged", 0.5, "unprivileged", 0.0)}
    as_list = dict(GROUPS, privileged=[1], unprivileged=[0])
    assert mt.metric_diff(mt.true_pos_rate, pred=PRED, label=LABEL, **as_list) == {"true_pos_rate": -0.5}


def test_metric_diff_calls_a_function_published_under_a_builtin_name(monkeypatch):
    # Only the built-in object itself is counted natively: a replacement named like it is called.
    calls = []

    def accuracy(pred=None, label=None, **kwargs):
        calls.append(len(pred))
        return {"accuracy": float(np.sum(pred))}

    monkeypatch.setattr(mt, "accuracy", accuracy)
    assert mt.metric_diff(accuracy, pred=PRED, label=LABEL, **GROUPS) == {"accuracy": -2.0}
    assert calls == [5, 5]


def test_individual_fairness_cf_is_never_called_by_the_comparison():
    assert math.isnan(mt.metric_diff(mt.individual_fairness_cf)["individual_fairness_cf"])
    value = mt.metric_protected(mt.individual_fairness_cf)["individual_fairness_cf"]
    assert value[0] == "privileged" and value[2] == "unprivileged" and math.isnan(value[1]) and math.isnan(value[3])


def test_gini_user_metric_difference():
    @custom_metric
    @prediction_values("predictions")
    def gini(predictions):
        _, counts = np.unique(predictions, return_counts=True)
        return 1 - np.sum((counts / counts.sum()) ** 2)

    protected = np.array([1] * 10 + [2] * 10)
    pred = np.array([1] * 10 + [0] * 8 + [1] * 2)
    result = mt.metric_diff(gini, pred=pred, label=pred, protected=protected, privileged=1, unprivileged=2)
    assert result["gini"] == pytest.approx(-0.32)


def test_metric_diff_handler_by_type():
    received = []
    ch.proxy_calculation_for_type("metric_diff", pd.DataFrame)(lambda *a, **kw: received.append((a, kw)) or 42)
    data = pd.DataFrame({"f": range(10)})
    out = mt.metric_diff(mt.accuracy, PRED, LABEL, PROTECTED, data, 1, 0, 1, 0, "extra", more=1)
    assert out == {"accuracy": 42}
    args, kwargs = received[0]
    assert args == ("extra",) and kwargs["more"] == 1 and kwargs["metric"] is mt.accuracy
    assert mt.metric_diff(mt.accuracy, pred=PRED, label=LABEL, **GROUPS)["accuracy"] != 42
    ch.GENERIC_CALCULATION_HANDLERS["metric_diff"].clear()


def masked_reference(metric, pred, label, protected, group, pos, neg):
    mask = np.isin(protected, group)
    bare = metric.__wrapped__
    return bare(pred=pred[mask], label=label[mask], positive_outcome_label=pos, negative_outcome_label=neg)


GROUP_METRICS = [mt.accuracy, mt.true_pos_rate, mt.true_neg_rate, mt.demographic_parity, mt.equal_odds_tpr,
                 mt.equal_odds_tnr, mt.equal_opportunity]


@pytest.mark.parametrize("metric", GROUP_METRICS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("container", [np.asarray, pd.Series])
def test_group_values_agree_with_masked_calls(metric, seed, container):
    rng = np.random.default_rng(seed)
    n = 3001
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.7, label, 1 - label)
    protected = rng.integers(0, 4, n).astype(float)
    protected[::50] = np.nan
    p, l = container(pred), container(label)
    for priv, unpriv in [(1, 0), ([1, 2], [0, 3]), (2.0, [0])]:
        out = mt.metric_protected(metric, pred=p, label=l, protected=protected, privileged=priv, unprivileged=unpriv,
                                  positive_outcome_label=1, negative_outcome_label=0)
        _, got_priv, _, got_unpriv = out[metric.__name__]
        assert got_priv == pytest.approx(masked_reference(metric, pred, label, protected, priv, 1, 0), abs=1e-12)
        assert got_unpriv == pytest.approx(masked_reference(metric, pred, label, protected, unpriv, 1, 0), abs=1e-12)
        diff = mt.metric_diff(metric, pred=p, label=l, protected=protected, privileged=priv, unprivileged=unpriv,
                              positive_outcome_label=1, negative_outcome_label=0)[metric.__name__]
        assert diff == pytest.approx(got_priv - got_unpriv, abs=1e-12)


def test_group_values_with_text_labels_and_a_pandas_groupby_oracle():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"label": rng.choice(["yes", "no"], 500), "group": rng.choice(["a", "b", "c"], 500)})
    frame["pred"] = np.where(rng.random(500) < 0.6, frame["label"], "no")
    expected = frame.groupby("group").apply(
        lambda g: ((g.pred == g.label) & (g.label == "yes")).sum() / (g.label == "yes").sum(), include_groups=False)
    out = mt.metric_protected(mt.true_pos_rate, pred=frame["pred"], label=frame["label"], protected=frame["group"],
                              privileged="a", unprivileged="c", positive_outcome_label="yes")
    assert out["true_pos_rate"][1] == pytest.approx(expected["a"])
    assert out["true_pos_rate"][3] == pytest.approx(expected["c"])


def test_predictions_changed_example_and_lists():
    result = mt.predictions_changed(predi=np.array([1, 1, 1, 0, 0, 0, 1, 0]), predf=np.array([0, 0, 0, 1, 1, 0, 1, 0]),
                                    positive_outcome_label=1, negative_outcome_label=0)
    assert result == {"pos_outcome_changed": 3, "neg_outcome_changed": 2, "all_outcome_changed": 5,
                      "count_all_pos_changed": -1, "count_all_neg_changed": 1}
    assert list(result) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                            "count_all_pos_changed", "count_all_neg_changed"]
    with pytest.raises(TypeError):
        mt.predictions_changed([1, 0], [0, 1], 1, 0)


# ---------------------------------------------------------------- individual fairness

@pytest.fixture
def fairness_rows():
    rows = ([(1, [2, 3, 4, 5, 6], 1)] * 8 + [(2, [8, 9, 10, 11, 12], 0)] * 8 + [(1, [14, 15, 16, 17, 18], 1)] * 2
            + [(2, [15, 16, 17, 18, 19], 1)] * 2)
    protected = np.array([r[0] for r in rows])
    data = pd.DataFrame([r[1] for r in rows], columns=list("abcde"))
    pred = np.array([r[2] for r in rows])
    return data, pred, protected


def test_individual_fairness_examples(fairness_rows):
    data, pred, protected = fairness_rows
    groups = dict(protected=protected, privileged=1, unprivileged=2, positive_outcome_label=1, negative_outcome_label=0)
    assert mt.individual_fairness(data=data, pred=pred, label=pred, **groups) == {"individual_fairness": 0.96}
    assert mt.metric_diff(mt.individual_fairness, pred=pred, label=pred, data=data, **groups)["individual_fairness"] == \
        pytest.approx(0.12)
    assert mt.metric_protected(mt.individual_fairness, pred=pred, label=pred, data=data, **groups) == {
        "individual_fairness": ("privileged", 1.0, "unprivileged", 0.88)}
    assert mt.individual_fairness_cf(pred=pred, data=data, label=pred, **groups) == {"individual_fairness_cf": 1.0}


def test_individual_fairness_needs_ten_rows(fairness_rows):
    data, pred, protected = fairness_rows
    assert math.isnan(mt.individual_fairness(data=data[:9], pred=pred[:9])["individual_fairness"])
    assert math.isnan(mt.individual_fairness_cf(pred=pred[:9], data=data[:9], protected=protected[:9])[
        "individual_fairness_cf"])
    assert not math.isnan(mt.individual_fairness(data=data[:10], pred=pred[:10])["individual_fairness"])


def test_individual_fairness_cf_without_candidates_is_nan(fairness_rows):
    data, pred, protected = fairness_rows
    out = mt.individual_fairness_cf(pred=np.ones_like(pred), data=data, protected=protected, privileged=1,
                                    unprivileged=2, positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(out["individual_fairness_cf"])


def test_group_values_on_many_rows_agree_with_pandas_groupby():
    # large enough to be split across worker threads
    rng = np.random.default_rng(9)
    n = 1_200_003
    frame = pd.DataFrame({"label": rng.integers(0, 2, n), "group": rng.integers(0, 3, n)})
    frame["pred"] = np.where(rng.random(n) < 0.75, frame["label"], 1 - frame["label"])
    positives = frame[frame.label == 1]
    tpr = (positives.pred == 1).groupby(positives.group).mean()
    accuracy = (frame.pred == frame.label).groupby(frame.group).mean()
    args = dict(pred=frame["pred"].values, label=frame["label"].values, protected=frame["group"].values,
                positive_outcome_label=1, negative_outcome_label=0)
    out = mt.metric_protected(mt.true_pos_rate, privileged=2, unprivileged=[0, 1], **args)["true_pos_rate"]
    both_groups = frame[frame.group != 2]
    assert out[1] == pytest.approx(tpr[2], abs=1e-12)
    assert out[3] == pytest.approx(((both_groups.pred == 1) & (both_groups.label == 1)).sum()
                                   / (both_groups.label == 1).sum(), abs=1e-12)
    acc = mt.metric_protected(mt.accuracy, privileged=0, unprivileged=1, **args)["accuracy"]
    assert acc[1] == np.round(accuracy[0], 2) and acc[3] == np.round(accuracy[1], 2)


def test_missing_values_never_match():
    pred = np.array([1.0, np.nan, 0.0, 1.0, np.nan])
    label = np.array([1.0, np.nan, 1.0, np.nan, 0.0])
    assert mt.accuracy(pred=pred, label=label)["accuracy"] == numpy_round(np.mean(pred == label))
    assert mt.true_pos_rate(pred=pred, label=label, positive_outcome_label=1)["true_pos_rate"] == 0.5
    assert math.isnan(mt.true_neg_rate(pred=pred, label=label, negative_outcome_label=np.nan)["true_neg_rate"])
