"""The per-segment fit asks the model once for the working rows and takes each segment's rows, when
the model predicts with its own estimator; the results equal those of asking per segment, which a
wrapper that overrides `predict` still gets (its override is called for every segment). The
profiler's per-segment tables equal those made when it computes every segment's entropy."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import ruko
from ruko.biasparams import BiasParams
from ruko.metrics import demographic_parity
from ruko.model import Model
from ruko.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto
import ruko.pipelines.steps as steps

from test_segment_steps import LOG, dataset, pipeline_over  # noqa: F401

PARAMS = BiasParams(protected="s", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


class Counting:
    """An estimator that records how many rows each predict call is asked for; it refuses rows
    whose second feature equals `refused`."""

    def __init__(self, fitted, refused=None):
        self.fitted, self.asked, self.refused = fitted, [], refused

    @property
    def feature_names_in_(self):  # the model then gets the columns it was fitted on, as without the count
        return getattr(self.fitted, "feature_names_in_", None)

    def predict(self, x):
        self.asked.append(len(x))
        if self.refused is not None and (np.asarray(x)[:, 1] == self.refused).any():
            raise ValueError("rows refused")
        return self.fitted.predict(x)


class OwnPredict(Model):
    """A wrapper whose predict is overridden in Python: it is called for every segment."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.asked = []

    def predict(self, x):
        self.asked.append(len(x))
        return super().predict(x)


def fitted(data):
    return LogisticRegression().fit(np.asarray(data.features_training), np.asarray(data.target_training))


def fit_results(store):
    keys = ["segment_data", "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
            "segment_bias_metrics_protected", "failed_fit_segment_labels"]
    return {key: getattr(store, key, None) for key in keys}


def assert_same(got, expected):
    """Equal bit for bit: the same labels in the same order, arrays of the same dtype and values."""
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_same(got[key], expected[key])
    elif isinstance(expected, (tuple, list)):
        assert type(got) is type(expected) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    elif isinstance(expected, float) and np.isnan(expected):
        assert np.isnan(got)
    else:
        assert got == expected


def masks_of(data):
    x = np.asarray(data.features_training)
    rows = len(x)
    return {"city 0": x[:, 1] == 0, "city 1": x[:, 1] == 1, "city 2": x[:, 1] == 2, "first ten": np.arange(rows) < 10,
            "one": np.arange(rows) == 5, "all": np.ones(rows, bool)}


def run_fit(data, model, **options):
    p = pipeline_over(data, segment_masks=masks_of(data))
    steps.FitSegmentStep(model=model, **options).execute(LOG, p)
    return fit_results(p.store)


def test_one_prediction_for_all_segments_equals_an_override_asked_per_segment(dataset):
    estimator = Counting(fitted(dataset))
    got = run_fit(dataset, Model(model_fitted=estimator))
    assert estimator.asked == [len(dataset.features_training)]
    own = OwnPredict(model_fitted=Counting(fitted(dataset)))
    expected = run_fit(dataset, own)
    scored = len(expected["segment_data"])
    assert len(own.asked) == scored == 5 and expected["failed_fit_segment_labels"] == ["one"]
    assert_same(got, expected)
    # A model refitted on each segment is asked for each segment's rows.
    model = Model(model_architecture=LogisticRegression())
    model.fit(np.asarray(dataset.features_training), np.asarray(dataset.target_training))
    estimators, fit = [], model.fit

    def counted_fit(x, y):
        fit(x, y)
        model.model_fitted = Counting(model.model_fitted)
        estimators.append(model.model_fitted)
        return model

    model.fit = counted_fit
    refitted = run_fit(dataset, model, train_model_segment=True)["segment_data"]
    assert [e.asked for e in estimators] == [[len(refitted[label][1])] for label in refitted]


def _handled(name):
    """A calculation handler of `name` for numpy arrays (the type of the segments' data), for the test."""
    def register(monkeypatch):
        from ruko import calculation_handlers as ch
        monkeypatch.setitem(ch.GENERIC_CALCULATION_HANDLERS[name], np.ndarray, lambda **kw: 0.25)
    return register


def _replaced_rate(monkeypatch):
    """The module's true positive rate replaced: equal opportunity then reads the replacement."""
    import ruko.metrics as metrics
    monkeypatch.setattr(metrics, "true_pos_rate", lambda **kw: {"true_pos_rate": 0.5})


SCORINGS = {
    "defaults": ({}, None),
    "every counted metric": (dict(fit_metrics=[ruko.metrics.accuracy, ruko.metrics.true_pos_rate, ruko.metrics.true_neg_rate,
                                               ruko.metrics.demographic_parity],
                                  bias_metric=ruko.metrics.equal_odds_tnr), None),
    "demographic parity": (dict(bias_metric=ruko.metrics.demographic_parity), None),
    "a metric of one's own among them": (dict(fit_metrics=[ruko.metrics.accuracy, lambda pred, label, **kw: {"<lambda>": 1.0}],
                                              bias_metric=ruko.metrics.equal_opportunity), None),
    "handled metric": ({}, _handled("accuracy")),
    "handled difference": ({}, _handled("metric_diff")),
    "replaced rate": (dict(bias_metric=ruko.metrics.equal_opportunity), _replaced_rate),
}


@pytest.mark.parametrize("options, setup", SCORINGS.values(), ids=SCORINGS.keys())
def test_scores_of_one_prediction_equal_those_of_calls_per_segment(dataset, monkeypatch, options, setup):
    if setup:
        setup(monkeypatch)
    got = run_fit(dataset, Model(model_fitted=Counting(fitted(dataset))), **options)
    expected = run_fit(dataset, OwnPredict(model_fitted=Counting(fitted(dataset))), **options)
    # Every segment but the one of a single row is scored.
    assert expected["failed_fit_segment_labels"] == ["one"] and len(expected["segment_bias_metrics"]) == 5
    assert_same(got, expected)


def test_refused_rows_leave_each_segment_to_ask_and_fail_alone(dataset, caplog):
    estimator = Counting(fitted(dataset), refused=2)
    with caplog.at_level(logging.ERROR):
        got = run_fit(dataset, Model(model_fitted=estimator))
        expected = run_fit(dataset, OwnPredict(model_fitted=Counting(fitted(dataset), refused=2)))
    # Asked once for all rows, refused, then asked for each of the five segments that were split.
    assert estimator.asked[0] == len(dataset.features_training) and len(estimator.asked) == 6
    # Every segment with a refused row fails on its own, as when each segment asks the model.
    failed = expected["failed_fit_segment_labels"]
    assert "city 2" in failed and "all" in failed and "city 0" in got["segment_bias_metrics"]
    assert_same(got, expected)
    # Each run logs the failure of each segment that was split (all but "one").
    assert caplog.text.count("Failed to calculate failed_fit_segment_labels") == 2 * (len(failed) - 1)


# ---------------------------------------------------------------- whole pipelines

def zip_table(rows=3000, levels=40, seed=0):
    rng = np.random.default_rng(seed)
    t = pd.DataFrame({"zip": rng.integers(0, levels, rows), "a": rng.normal(size=rows), "c": rng.integers(0, 3, rows),
                      "s": rng.integers(0, 2, rows)})
    t["y"] = ((t.a + t.s * 0.5 + (t.zip % 7) * 0.2 + rng.normal(size=rows)) > 0.5).astype(int)
    return t


def debias_run(model, identify):
    data = ruko.BiasDatasetBuilder.dataset(zip_table(), label="y", cat_col=["zip", "c"], bias_params=PARAMS)
    pipeline = DataPipeline(data, bias_params=PARAMS, model=model, metrics=[demographic_parity])
    pipeline.run()
    debias = DebiasPipeline(pipeline, metrics=[demographic_parity], identify_pipeline=identify(model))
    debias.run()
    return debias


IDENTIFY = {
    "clusters and feature levels": lambda model: IdentifyBiasSources(nr_groups=5),
    "issue trees": lambda model: IdentifyBiasSourcesAuto(identify_model=model, min_cluster_size=100),
}


@pytest.mark.parametrize("identify", IDENTIFY.values(), ids=IDENTIFY.keys())
def test_debias_pipeline_results_equal_those_of_an_override(identify):
    def forest():
        return RandomForestClassifier(n_estimators=10, min_samples_leaf=3, n_jobs=1, random_state=4)

    estimator = Counting(None)
    model = Model(model_architecture=forest())
    fit = model.fit

    def counted_fit(x, y):
        fit(x, y)
        estimator.fitted = model.model_fitted
        model.model_fitted = estimator
        return model

    model.fit = counted_fit
    got = debias_run(model, identify)
    own = OwnPredict(model_architecture=forest())
    # Reported underflow also has the profiler compute every segment's entropy, as it does for
    # columns whose entropies might fail.
    with np.errstate(under="warn"):
        expected = debias_run(own, identify)
    segments = len(expected.store.segment_masks)
    assert segments > 40 if identify is IDENTIFY["clusters and feature levels"] else segments > 1
    # Beside the predictions on the validation rows, one for all training rows.
    training, validation = len(got.store.dataset.features_training), len(got.store.dataset.features_validation)
    assert [n for n in estimator.asked if n != validation] == [training]
    assert len([n for n in own.asked if n != validation]) == len(expected.store.segment_data)
    assert_same(fit_results(got.store), fit_results(expected.store))
    for getter in ("get_profiler", "get_profiler_top5", "get_issues_summary", "get_issues_list",
                   "get_sampling_summary", "get_proxy_summary", "get_corr_summary"):
        pd.testing.assert_frame_equal(getattr(got, getter)(), getattr(expected, getter)())
