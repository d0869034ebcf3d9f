"""The data pipeline and its four default steps: fitting, metrics (against scikit-learn), the
false-negative KPIs and the quantile binning (against numpy's quantile and digitize)."""
import logging
import math
import os
import pickle
import re
import sqlite3
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.db.events import Events, handle_event
from ruko.metrics import accuracy, equal_opportunity, individual_fairness_cf, metric_diff, true_pos_rate
from ruko.model import DefaultRandomForestClassifier, Model, PrecalculatedModel
from ruko.pipeline import PipelineState, Step
import ruko.pipelines.steps as steps_module
from ruko.pipelines.data_pipeline import DataPipeline
from ruko.pipelines.steps import (BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep,
                                  make_binned_dataset)
from ruko.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
FEATURES = ["age", "city", "income"]
COL = dict(features_col=FEATURES, cat_col=["city"], cont_col=["age", "income"])


def make_dataset(rows=400, cuts=(250, 330), seed=0, city=None, col=COL, **kwargs):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows),
                      "city": city if city is not None else rng.integers(0, 3, rows),
                      "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        a, b = cuts
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:a], obj.iloc[a:b], obj.iloc[b:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(col), target_name="y", protected_name="gender", **kwargs)


class FixedModel:
    """A model wrapper whose predictions are given: `predict` hands them back and counts calls."""
    NAME = "Fixed"

    def __init__(self, predictions, fitted=True):
        self.predictions = np.asarray(predictions)
        self.model_fitted = self if fitted else None
        self.fits, self.predicts = [], 0

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = self
        return self

    def predict(self, x):
        self.predicts += 1
        return self.predictions


def logistic():
    return Model(model_architecture=LogisticRegression(max_iter=1000))


# ---------------------------------------------------------------- construction

class TestConstruction:
    @pytest.mark.parametrize("kwargs, message", [
        ({}, "A DataPipeline object needs a Dataset object to read data from"),
        ({"bias_params": PARAMS}, "A DataPipeline object needs a Dataset object to read data from"),
        ({"dataset": "dataset"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    ])
    def test_missing_inputs(self, kwargs, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            DataPipeline(**kwargs)

    def test_defaults_and_store_entries(self, caplog):
        ds = make_dataset()
        with caplog.at_level(logging.WARNING):
            p = DataPipeline(ds, bias_params=PARAMS)
            q = DataPipeline(ds, bias_params=PARAMS, metrics=[])
        assert re.fullmatch(r"DataPipeline0\d{3}", p.name) and p.TYPE == "data"
        assert isinstance(p.model, DefaultRandomForestClassifier) and p.model is not q.model
        assert p.metrics == [true_pos_rate] and q.metrics == [true_pos_rate]
        assert p.refit is False and p.encoder is None and p.steps is None and p.state is PipelineState.IDLE
        store = p.store
        assert store.dataset is ds and store.bias_params is PARAMS and store.model is None and store.encoder is None
        assert store.repaired_datasets == [] and store.tags == ["data pipeline"]
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            assert getattr(store, key) == {}
        assert p.store is not q.store and p.store.kpis is not q.store.kpis
        # The protected column is not a feature: one warning per pipeline, no data-leak warning.
        assert [r.getMessage()[:22] for r in caplog.records] == ["Ruko removed the colum"] * 2
        assert p.get_model() is p.model and p.get_model_fit() is None
        assert p.get_model_architecture() is p.model.model_architecture
        assert p.get_dataset() is ds and p.get_debias_params_all() is PARAMS
        assert p.get_debias_params_by_key("x") is None and p.auto_debias() is None

    def test_callers_objects_are_kept(self):
        metrics, store, model = [accuracy], Store(), logistic()
        p = DataPipeline(make_dataset(), "enc", PARAMS, model, metrics, store, refit=True, name="dp",
                         issue_storage_limit=3, record_to_db=False)
        assert p.metrics is metrics and p.store is store and p.model is model and store.model is model
        assert p.refit is True and p.encoder == "enc" and store.encoder == "enc"
        assert p.name == "dp" and p.issue_storage_limit == 3 and p.record_to_db is False

    def test_store_defaults_read_through_a_parent(self):
        parent = Store()
        parent.kpis = {"old": 1}
        parent.tags = ["earlier"]
        store = Store(parent_store=parent)
        store.dataset = "replaced"
        ds = make_dataset()
        DataPipeline(ds, bias_params=PARAMS, store=store)
        assert store.kpis is parent.kpis and parent.tags == ["earlier", "data pipeline"]
        assert store.dataset is ds and isinstance(store.computed_metrics, dict)

    @pytest.mark.parametrize("model, leak", [
        (logistic(), False),
        (Model(model_architecture=LogisticRegression(), model_fitted=LogisticRegression().fit([[0], [1]], [0, 1])), True),
        (PrecalculatedModel(pd.DataFrame({"a": [1]}), "pred"), True),
    ])
    def test_data_leak_warning(self, caplog, model, leak):
        # "age" is a feature, so only the data-leak warning can appear.
        with caplog.at_level(logging.WARNING):
            DataPipeline(make_dataset(), bias_params=BiasParams("age", 1, 0, 1, 0), model=model)
        assert [("potential data leak" in r.getMessage()) for r in caplog.records] == ([True] if leak else [])

    def test_bare_estimator_fails_after_base_constructor(self):
        with pytest.raises(AttributeError, match="model_fitted"):
            DataPipeline(make_dataset(), bias_params=PARAMS, model=LogisticRegression())

    def test_unknown_keyword_fails(self):
        with pytest.raises(TypeError):
            DataPipeline(make_dataset(), bias_params=PARAMS, colour="red")


# ---------------------------------------------------------------- a full run

class TestRun:
    def test_default_steps_against_sklearn_and_numpy(self):
        ds = make_dataset()
        p = DataPipeline(ds, bias_params=PARAMS, model=logistic(), metrics=[accuracy, true_pos_rate, equal_opportunity])
        p.run()
        assert p.state is PipelineState.COMPLETE
        assert [type(s).__name__ for s in p.steps] == ["FitModelStep", "CalculateMetricsStep",
                                                       "DataPipelineKPIsStep", "BinningStep"]
        # The model is the caller's wrapper, fitted in place on the training rows.
        reference = LogisticRegression(max_iter=1000).fit(ds.features_training, ds.target_training)
        pred = reference.predict(ds.features_validation)
        np.testing.assert_array_equal(p.model.predict(ds.features_validation), pred)
        y, g = ds.target_validation.to_numpy(), ds.protected_validation.to_numpy()
        tpr = {grp: recall_score(y[g == grp], pred[g == grp]) for grp in (0, 1)}
        # The library's accuracy is rounded to two decimals.
        acc = {grp: round(accuracy_score(y[g == grp], pred[g == grp]), 2) for grp in (0, 1)}
        computed = p.get_metrics_for_pipeline()[p.name]
        assert computed[0]["accuracy"] == pytest.approx(round(accuracy_score(y, pred), 2), abs=1e-12)
        assert computed[1]["true_pos_rate"] == pytest.approx(recall_score(y, pred), abs=1e-12)
        protected = p.get_protected_metrics()[p.name]
        assert protected[0]["accuracy"] == pytest.approx(("privileged", acc[1], "unprivileged", acc[0]))
        assert protected[2]["equal_opportunity"] == pytest.approx(("privileged", tpr[1], "unprivileged", tpr[0]))
        assert p.get_diff_metrics()[p.name] == [pytest.approx({"equal_opportunity": tpr[1] - tpr[0]})]
        # KPIs from the same predictions with numpy.
        fn = (pred == 0) & (y == 1)
        pct = {grp: 100 * np.sum(fn & (g == grp)) / np.sum((y == 1) & (g == grp)) for grp in (0, 1)}
        kpis = p.store.kpis
        assert kpis["percentage_fn_privileged"] == pytest.approx(pct[1])
        assert kpis["percentage_fn_unprivileged"] == pytest.approx(pct[0])
        # Binning: numpy's quantile and digitize per column; the categorical column is kept.
        binned = p.store.binned_dataset
        levels = [0, .1, .2, .3, .4, .5, .6, .7, .8, .9]
        for name in ("age", "income"):
            thresholds = np.quantile(ds.feature_training(name), levels)
            np.testing.assert_array_equal(p.store.feature_thresholds[name], thresholds)
            for split in ("training", "validation", "testing"):
                expected = np.digitize(getattr(ds, "feature_" + split)(name), thresholds, right=True)
                np.testing.assert_array_equal(getattr(binned, "feature_" + split)(name), expected)
        np.testing.assert_array_equal(binned.feature("city"), ds.feature("city"))
        assert binned.feature_names == ds.feature_names and list(p.store.feature_thresholds) == ["age", "income"]

    def test_second_run_reuses_the_steps(self):
        p = DataPipeline(make_dataset(), bias_params=PARAMS, model=logistic(), steps=[])
        p.run()
        first, thresholds = list(p.steps), p.store.feature_thresholds
        p.run()
        assert all(a is b for a, b in zip(first, p.steps)) and len(p.steps) == 4
        assert p.store.feature_thresholds is not thresholds

    def test_callers_steps_run_alone(self):
        class Mark(Step):
            def execute(self, log, pipeline, **kwargs):
                pipeline.store.marked = True
        p = DataPipeline(make_dataset(), bias_params=PARAMS, steps=[Mark()])
        p.store.dataset = SimpleNamespace()  # no views: init_steps must not read any
        p.run()
        assert len(p.steps) == 1 and p.store.marked and p.store.kpis == {}

    @pytest.mark.parametrize("refit, fit_runs", [(False, False), (True, True)])
    def test_prefitted_model_and_refit(self, refit, fit_runs):
        ds = make_dataset()
        fitted = LogisticRegression().fit(ds.features_training, ds.target_training)
        model = Model(model_architecture=LogisticRegression(max_iter=1000), model_fitted=fitted)
        p = DataPipeline(ds, bias_params=PARAMS, model=model, refit=refit)
        p.run()
        assert model.has_model_fit_run is fit_runs

    @pytest.mark.parametrize("cuts, fitted, refit, message", [
        ((400, 400), False, False, "no validation rows, which the metrics need."),
        ((400, 400), True, False, "no validation rows, which the metrics need."),
        ((0, 400), False, False, r"no training rows, which fitting the model needs \(it has no fit yet\); a model "
                                 r"that is already fitted \(ruko.Model\(model_fitted=...\)\), with refit=False, "
                                 r"needs none."),
        ((0, 400), True, True, r"no training rows, which fitting the model needs \(refit=True\);"),
        ((0, 0), False, False, "no validation rows, which the metrics need, and no training rows, which fitting"),
    ], ids=["no validation rows", "no validation rows, fitted", "no training rows", "no training rows, refit",
            "neither"])
    def test_an_empty_split_it_needs_is_refused_before_the_work(self, cuts, fitted, refit, message):
        model = FixedModel(np.zeros(400, int), fitted=fitted)
        p = DataPipeline(make_dataset(cuts=cuts), bias_params=PARAMS, model=model, refit=refit)
        with pytest.raises(ValueError, match="^DataPipeline.run: the dataset has " + message):
            p.run()
        assert model.fits == [] and model.predicts == 0 and p.store.computed_metrics == {} and p.steps is None

    def test_text_categories_survive_binning(self):
        rows = 400
        city = np.random.default_rng(3).choice(["Oslo", "Lima", "Rome"], rows)
        ds = make_dataset(city=city)
        p = DataPipeline(ds, bias_params=PARAMS, steps=[BinningStep()])
        p.run()
        assert list(p.store.binned_dataset.feature_training("city")) == list(ds.feature_training("city"))

    def test_group_without_positives_gives_nan_kpis(self):
        ds = make_dataset()
        ds.protected_validation[:] = 1  # no unprivileged rows at all
        p = DataPipeline(ds, bias_params=PARAMS, model=logistic())
        p.run()
        kpis = p.store.kpis
        assert p.state is PipelineState.COMPLETE and math.isnan(kpis["percentage_fn_unprivileged"])
        assert math.isnan(kpis["diff_priv_unpriv_due_mislabel"]) and math.isnan(kpis["additional_good_customers_potential_gain"])


# ---------------------------------------------------------------- fitting and metrics

class TestFitModelStep:
    @pytest.mark.parametrize("fitted, refit, message", [
        (True, False, None), (True, True, "Refitting model"), (False, False, "Fitting model"), (False, True, "Fitting model"),
    ])
    def test_fit_rule(self, caplog, fitted, refit, message):
        model = FixedModel([0], fitted=fitted)
        p = SimpleNamespace(get_model=lambda: model)
        with caplog.at_level(logging.INFO):
            FitModelStep("x", "y", refit=refit).execute(logging.getLogger("t"), p, extra=1)
        assert [r.getMessage() for r in caplog.records] == ([message] if message else [])
        assert model.fits == ([("x", "y")] if message else [])

    def test_defaults(self):
        assert FitModelStep(1, 2).refit is True
        with pytest.raises(TypeError):
            FitModelStep(1)


class TestCalculateMetricsStep:
    def pipeline(self, model=None, name="P"):
        store = Store()
        store.computed_metrics, store.protected_metrics, store.diff_metrics = {}, {}, {}
        return SimpleNamespace(name=name, store=store, model=model)

    def step(self, metrics, pred=None):
        label = np.array([1, 1, 0, 1, 0, 1])
        protected = np.array([1, 1, 1, 0, 0, 0])
        return CalculateMetricsStep(x=pd.DataFrame({"a": range(6)}), pred=pred, label=label, protected=protected,
                                    bias_params=PARAMS, metrics=metrics)

    def test_routing(self, caplog):
        p = self.pipeline(FixedModel([1, 0, 0, 1, 1, 1]))
        with caplog.at_level(logging.INFO):
            self.step([accuracy, true_pos_rate, equal_opportunity, individual_fairness_cf]).execute(logging.getLogger("t"), p)
        computed, protected, diff = (getattr(p.store, k)["P"] for k in ("computed_metrics", "protected_metrics", "diff_metrics"))
        assert [list(m) for m in computed] == [["accuracy"], ["true_pos_rate"], ["individual_fairness_cf"]]
        assert [list(m) for m in protected] == [["accuracy"], ["true_pos_rate"], ["equal_opportunity"]]
        assert [list(m) for m in diff] == [["equal_opportunity"]]
        # true_pos_rate over all rows: 3 of the 4 positives predicted positive.
        assert computed[1]["true_pos_rate"] == pytest.approx(0.75)
        assert diff[0] == metric_diff(metric=equal_opportunity, pred=np.array([1, 0, 0, 1, 1, 1]),
                                      label=np.array([1, 1, 0, 1, 0, 1]), protected=np.array([1, 1, 1, 0, 0, 0]),
                                      data=None, positive_outcome_label=1, negative_outcome_label=0,
                                      privileged=1, unprivileged=0)
        assert caplog.records[-1].getMessage() == "Computed metrics for the initial dataset"

    def test_empty_metrics_and_duplicates(self):
        model = FixedModel([1, 0, 0, 1, 1, 1])
        p = self.pipeline(model)
        self.step([]).execute(logging.getLogger("t"), p)
        assert (p.store.computed_metrics, p.store.protected_metrics, p.store.diff_metrics) == ({"P": []},) * 3
        assert model.predicts == 1
        self.step([accuracy, accuracy]).execute(logging.getLogger("t"), p)
        assert len(p.store.computed_metrics["P"]) == 2 and p.store.diff_metrics["P"] == []

    def test_given_predictions_are_kept_and_made_ones_renewed(self):
        model = FixedModel([1, 1, 1, 1, 1, 1])
        p = self.pipeline(model)
        given = self.step([accuracy], pred=np.zeros(6, int))
        given.execute(logging.getLogger("t"), p)
        given.execute(logging.getLogger("t"), p)
        assert model.predicts == 0 and list(given.pred) == [0] * 6
        made = self.step([accuracy])
        made.execute(logging.getLogger("t"), p)
        model.predictions = np.zeros(6, int)  # a refit changes what the model predicts
        made.execute(logging.getLogger("t"), p)
        assert model.predicts == 2 and list(made.pred) == [0] * 6
        assert p.store.computed_metrics["P"] == [{"accuracy": 0.33}]

    def test_failures_leave_the_store_alone(self):
        p = self.pipeline(FixedModel([1] * 6))
        p.store.computed_metrics["P"] = "before"

        def broken(**kwargs):
            raise RuntimeError("metric")
        with pytest.raises(RuntimeError):
            self.step([broken]).execute(logging.getLogger("t"), p)
        with pytest.raises(AttributeError):
            CalculateMetricsStep(pred=[1], metrics=[accuracy]).execute(logging.getLogger("t"), p)
        assert p.store.computed_metrics == {"P": "before"}

    def test_default_metrics_list_is_shared(self):
        a, b = CalculateMetricsStep(), CalculateMetricsStep()
        assert a.metrics is b.metrics and a.metrics == [true_pos_rate] and CalculateMetricsStep.__doc__ is None


# ---------------------------------------------------------------- KPIs

def kpi_case(pos_priv=10, fn_priv=1, pos_unpriv=20, fn_unpriv=6, privileged=1):
    """Validation rows: the given positives and false negatives per group, plus two negatives."""
    labels, preds, groups = [], [], []
    for group, positives, missed in ((1, pos_priv, fn_priv), (0, pos_unpriv, fn_unpriv)):
        labels += [1] * positives + [0]
        preds += [0] * missed + [1] * (positives - missed) + [0]
        groups += [group] * (positives + 1)
    n = len(labels)
    protected = pd.Series(groups)
    ds = SimpleNamespace(features_validation=pd.DataFrame({"a": range(n)}), target_validation=pd.Series(labels),
                         _protected_valid=protected, features_training=pd.DataFrame({"a": [0, 1]}),
                         target_training=pd.Series([0, 1]))
    store = Store()
    store.tags, store.kpis, store.dataset = ["data pipeline", "x", "data pipeline"], {}, ds
    store.bias_params = BiasParams("g", privileged, 0, 1, 0)
    model = FixedModel(preds)
    return SimpleNamespace(store=store, get_model=lambda: model), model


class TestKPIs:
    def run(self, pipeline):
        DataPipelineKPIsStep().execute(logging.getLogger("t"), pipeline)
        return pipeline.store.kpis

    def test_worked_example(self):
        kpis = self.run(kpi_case()[0])
        assert kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline", "x"],
                        "percentage_fn_privileged": 10.0, "percentage_fn_unprivileged": 30.0,
                        "diff_priv_unpriv_due_mislabel": 20.0, "nr_customers_mislabeled_due_bias": pytest.approx(1.2),
                        "additional_good_customers_potential_gain": pytest.approx(6.0),
                        "decrease_in_diff_priv_unpriv_due_mislabel": 0,
                        "decrease_in_nr_customers_mislabeled_due_bias": 0,
                        "percentage_capture_additional_good_customers": 0}

    @pytest.mark.parametrize("case, expected", [
        (dict(fn_priv=5, fn_unpriv=2), (0, 0, 0)),
        (dict(fn_priv=5, fn_unpriv=0), (0, -0.0, -0.0)),
        (dict(fn_priv=0, fn_unpriv=0), (0.0, 0.0, 0.0)),
    ])
    def test_floors(self, case, expected):
        kpis = self.run(kpi_case(**case)[0])
        got = tuple(kpis[k] for k in ("diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                                      "additional_good_customers_potential_gain"))
        assert got == expected
        assert [type(v) for v in got] == [type(v) for v in expected]
        assert [math.copysign(1, v) for v in got] == [math.copysign(1, v) for v in expected]

    def test_privileged_collection(self):
        pipeline, _ = kpi_case()
        pipeline.store.bias_params = BiasParams("g", [1, 7], 0, 1, 0)
        assert self.run(pipeline)["percentage_fn_privileged"] == 10.0

    def test_group_without_positives_is_nan(self):
        kpis = self.run(kpi_case(pos_priv=0, fn_priv=0)[0])
        assert math.isnan(kpis["percentage_fn_privileged"]) and kpis["percentage_fn_unprivileged"] == 30.0

    def test_unfitted_model_is_fitted_on_arrays(self, caplog):
        pipeline, model = kpi_case()
        model.model_fitted = None
        with caplog.at_level(logging.INFO):
            self.run(pipeline)
        assert [r.getMessage() for r in caplog.records] == ["Fitting model on the baseline pipeline dataset"]
        assert [type(a) for a in model.fits[0]] == [np.ndarray, np.ndarray]

    @pytest.mark.parametrize("pipeline_of", [
        lambda store: SimpleNamespace(store=store),
        lambda store: SimpleNamespace(store=store, get_model=lambda: None),
        lambda store: SimpleNamespace(store=store, get_model=lambda: object()),
    ])
    def test_missing_model_is_survived(self, caplog, pipeline_of):
        pipeline = pipeline_of(kpi_case()[0].store)
        pipeline.store.kpis["percentage_capture_additional_good_customers"] = 5
        with caplog.at_level(logging.ERROR):
            kpis = self.run(pipeline)
        assert [r.getMessage() for r in caplog.records] == ["There is no model available for the baseline pipeline"]
        assert set(kpis) == {"nr_pipelines_run", "types_pipeline_run", "percentage_capture_additional_good_customers"}

    def test_missing_dataset_is_survived(self, caplog):
        pipeline, _ = kpi_case()
        store = Store()
        store.tags, store.kpis = ["a"], {}
        pipeline.store = store
        with caplog.at_level(logging.ERROR):
            self.run(pipeline)
        assert caplog.records[0].getMessage() == "There is no dataset available for the baseline pipeline"
        assert caplog.records[0].exc_info is not None and list(store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]

    def test_errors_inside_fit_propagate(self):
        pipeline, model = kpi_case()
        model.model_fitted = None

        def fit(x, y):
            raise AttributeError("inside fit")
        model.fit = fit
        with pytest.raises(AttributeError, match="inside fit"):
            self.run(pipeline)

    def test_placeholders_reset_and_no_extra_arguments(self):
        pipeline, _ = kpi_case()
        pipeline.store.kpis.update(decrease_in_diff_priv_unpriv_due_mislabel=9, other="kept")
        kpis = self.run(pipeline)
        assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0 and kpis["other"] == "kept"
        assert DataPipelineKPIsStep().type == "data pipeline"
        with pytest.raises(TypeError):
            DataPipelineKPIsStep().execute(logging.getLogger("t"), pipeline, extra=1)
        with pytest.raises(TypeError):
            DataPipelineKPIsStep(1)


# ---------------------------------------------------------------- binning

def binning_store(train, valid=(), test=(), continuous=("v",), features=("v",), categorical=()):
    frame = lambda values: pd.DataFrame({"v": np.asarray(values, dtype=float)})
    ds = SimpleNamespace(
        feature_names=tuple(features), continuous_features=None if continuous is None else list(continuous),
        categorical_features=list(categorical), features_training=frame(train), features_validation=frame(valid),
        features_testing=frame(test), number_of_training_samples=len(train), number_of_validation_samples=len(valid),
        number_of_testing_samples=len(test), history=[],
        **{f"{kind}_{split}": pd.Series(np.zeros(n, int)) for kind in ("target", "protected")
           for split, n in (("training", len(train)), ("validation", len(valid)), ("testing", len(test)))})
    store = Store()
    store.dataset = ds
    return SimpleNamespace(store=store)


def bins(pipeline, split):
    return list(getattr(pipeline.store.binned_dataset, "features_" + split)["v"])


class TestBinning:
    def test_worked_example(self):
        p = binning_store(range(1, 12), valid=[0, 100, 5.5], test=[10, 11])
        BinningStep().execute(logging.getLogger("t"), p)
        assert list(p.store.feature_thresholds["v"]) == list(range(1, 11))
        assert bins(p, "training") == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
        assert bins(p, "validation") == [0, 10, 5] and bins(p, "testing") == [9, 10]

    @pytest.mark.parametrize("train, levels, value, expected", [
        ([3, 3, 3], None, 3, 0),            # equal values: ten equal thresholds, bin 0
        ([3, 3, 3], None, 4, 10),
        ([0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8], [0, .1, .2, .3, .4, .5, .6, .7, .8, .9], 0, 0),
        ([0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8], [0, .1, .2, .3, .4, .5, .6, .7, .8, .9], 0.5, 3),
        ([0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8], [0, .1, .2, .3, .4, .5, .6, .7, .8, .9], 1, 3),
    ])
    def test_edges(self, train, levels, value, expected):
        p = binning_store(train, valid=[value])
        BinningStep(levels).execute(logging.getLogger("t"), p)
        assert bins(p, "validation") == [expected]

    def test_validation_rows_without_training_rows(self):
        p = binning_store([], valid=range(1, 12))
        BinningStep().execute(logging.getLogger("t"), p)
        assert list(p.store.feature_thresholds["v"]) == list(range(1, 11)) and bins(p, "training") == []

    def test_nothing_to_bin(self, caplog):
        p = binning_store([1, 2], continuous=None)
        with caplog.at_level(logging.INFO):
            BinningStep().execute(logging.getLogger("t"), p)
        assert caplog.records[0].getMessage() == "Nothing to bin, all columns have categorical data"
        assert p.store.get("binned_dataset", None) is None

    def test_no_continuous_features(self):
        p = binning_store([1.5, 2.5], continuous=[], categorical=["v"])
        BinningStep().execute(logging.getLogger("t"), p)
        assert p.store.feature_thresholds == {} and bins(p, "training") == [1.5, 2.5]

    @pytest.mark.parametrize("levels", [[0.25, 0.5, 0.75], (0, 0.5, 1), [0.9, 0.5, 0.1], [np.float32(0.3), 0.6]])
    @pytest.mark.parametrize("rows, draw", [
        (500, lambda rng, n: rng.normal(size=n).round(1)),
        (2_000, lambda rng, n: rng.normal(size=n)),                      # few values, fine buckets
        (2_000, lambda rng, n: np.exp(rng.uniform(0, 60, n))),           # few values, crowded buckets
        (30_000, lambda rng, n: rng.normal(size=n).round(2)),            # many repeated values
        (30_000, lambda rng, n: np.exp(rng.uniform(0, 60, n))),          # skewed: most values in few buckets
        (30_000, lambda rng, n: np.r_[rng.uniform(size=n - 2), -1e308, 1e308]),
    ])
    def test_random_columns_match_numpy(self, levels, rows, draw):
        rng = np.random.default_rng(7)
        train, valid, test = draw(rng, rows), rng.normal(size=80), rng.normal(size=60)
        valid[3] = np.nan
        p = binning_store(train, valid, test)
        step = BinningStep(levels)
        assert step.binning_quantiles is levels
        step.execute(logging.getLogger("t"), p)
        thresholds = np.quantile(train, levels)
        np.testing.assert_array_equal(p.store.feature_thresholds["v"], thresholds)
        for split, values in (("training", train), ("validation", valid), ("testing", test)):
            np.testing.assert_array_equal(bins(p, split), np.digitize(values, thresholds, right=True))

    def test_columns_with_missing_values_follow_numpy(self):
        train = np.r_[np.arange(20.0), np.nan]
        p = binning_store(train, valid=[1.0])
        with np.errstate(invalid="ignore"):
            BinningStep().execute(logging.getLogger("t"), p)
            expected = np.digitize([1.0], np.quantile(train, BinningStep().binning_quantiles), right=True)
        assert bins(p, "validation") == list(expected)

    @pytest.mark.parametrize("levels, error", [([0.5, 1.5], ValueError), ([0.1, 0.9, 0.5], ValueError)])
    def test_bad_levels_fail_before_storing(self, levels, error):
        p = binning_store(np.arange(10.0), valid=[1.0])
        with pytest.raises(error):
            BinningStep(levels).execute(logging.getLogger("t"), p)
        assert p.store.get("feature_thresholds", None) is None

    def test_constructor(self):
        a, b = BinningStep(), BinningStep([])
        assert a.binning_quantiles == [0, .1, .2, .3, .4, .5, .6, .7, .8, .9] and a.binning_quantiles is not b.binning_quantiles
        assert type(a.binning_quantiles[0]) is int and BinningStep.__doc__.startswith(" Bin the dataset")
        with pytest.raises(ValueError, match="truth value"):
            BinningStep(np.array([0.2, 0.4]))
        with pytest.raises(TypeError):
            a.execute(logging.getLogger("t"), binning_store([1.0]), extra=1)

    def test_binned_dataset(self):
        ds = make_dataset(name="parent")
        p = DataPipeline(ds, bias_params=PARAMS, steps=[BinningStep()])
        p.run()
        binned = p.store.binned_dataset
        assert isinstance(binned, BiasPandasDataset)
        assert binned.feature_names == ds.feature_names
        assert list(binned.categorical_features) == list(ds.categorical_features) == ["city"]
        assert list(binned.continuous_features) == list(ds.continuous_features)
        assert binned.history[:-1] == ds.history and binned.history[-1][1] == ""
        assert (binned.target_name, binned.protected_name) == ("target", "protected")
        np.testing.assert_array_equal(binned.protected_testing, ds.protected_testing)

    def test_make_binned_dataset(self):
        parent = make_dataset()
        x = pd.DataFrame({"a": [1.0, 2.0]})
        y, g = pd.Series([0, 1]), pd.Series([1, 0])
        made = make_binned_dataset(parent, x, y, g, x, y, g, x, y, g,
                                   {"features_col": ["a"], "cat_col": [], "cont_col": ["a"]}, "b")
        assert made.history[:-1] == parent.history and made.history[-1][1] == "b"
        assert make_binned_dataset.__doc__ == " create a binned dataset"


# ---------------------------------------------------------------- the binned dataset of a pandas dataset

def pandas_parent(rows, missing=False, seed=3, adjust=lambda parts: None):
    """A bias dataset of four features (two continuous, one of them with NaN when `missing`, and a
    text column); `adjust` may change the constructor's parts first."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(50, 10, rows).round(2), "b": rng.integers(0, 5, rows),
                      "c": rng.exponential(size=rows), "d": rng.choice(["p", "q"], rows)})
    if missing:
        x.loc[rng.random(rows) < 0.05, "a"] = np.nan
    y, g = pd.Series(rng.integers(0, 2, rows), name="y"), pd.Series(rng.integers(0, 2, rows), name="g")
    cut = (slice(0, int(rows * .6)), slice(int(rows * .6), int(rows * .8)), slice(int(rows * .8), None))
    parts = {f"{prefix}_{split}": obj.iloc[rows_of]
             for prefix, obj in (("x", x), ("y", y), ("protected", g))
             for split, rows_of in zip(("train", "valid", "test"), cut)}
    adjust(parts)
    col = dict(features_col=["a", "b", "c", "d"], cat_col=["b", "d"], cont_col=["a", "c"])
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="g", name="parent")


def binned_of(parent):
    store = Store()
    store.dataset = parent
    BinningStep().execute(logging.getLogger("t"), SimpleNamespace(store=store))
    return store


def copied_binned(parent, binned):
    """The binned dataset built again from copies of its tables, its checksums computed at once."""
    splits = ("training", "validation", "testing")
    args = [parent]
    for split in splits:
        args += [getattr(binned, "features_" + split).copy(), getattr(parent, "target_" + split),
                 getattr(parent, "protected_" + split)]
    return make_binned_dataset(*args, binned.col, None)


class TestBinnedPandasDataset:
    # 70,000 rows stack the binned tables over one shared table; 300 rows copy them.
    @pytest.mark.parametrize("rows", [300, 70_000])
    @pytest.mark.parametrize("missing", [False, True])
    def test_bins_match_numpy_and_categories_are_kept(self, rows, missing):
        parent = pandas_parent(rows, missing)
        store = binned_of(parent)
        binned, levels = store.binned_dataset, BinningStep().binning_quantiles
        for name in ("a", "c"):
            thresholds = np.quantile(parent.feature_training(name).to_numpy(), levels)
            np.testing.assert_array_equal(store.feature_thresholds[name], thresholds)
            for split in ("training", "validation", "testing"):
                values = getattr(parent, "feature_" + split)(name).to_numpy()
                np.testing.assert_array_equal(getattr(binned, "feature_" + split)(name),
                                              np.digitize(values, thresholds, right=True))
        for name in ("b", "d"):
            pd.testing.assert_series_equal(binned.feature(name), parent.feature(name))
        np.testing.assert_array_equal(binned.target, parent.target)
        np.testing.assert_array_equal(binned.protected, parent.protected)

    @pytest.mark.parametrize("rows, first_read", [(300, "record"), (70_000, "record"), (70_000, "checksum"),
                                                  (70_000, "history"), (70_000, "pickle")])
    def test_checksums_equal_those_computed_at_construction(self, rows, first_read):
        parent = pandas_parent(rows, missing=True)
        binned = binned_of(parent).binned_dataset
        if first_read == "record":  # the database handler is the first reader
            handle_event(Events.DATASET_CREATED, binned)
        elif first_read == "history":
            assert binned.history[:-1] == parent.history
        elif first_read == "pickle":
            binned = pickle.loads(pickle.dumps(binned))
        eager = copied_binned(parent, binned)
        assert binned.checksum == eager.checksum and binned.overall_checksum == eager.overall_checksum != "0"
        assert binned.get_dataset_checksum() == eager.checksum
        assert binned.history[:-1] == parent.history and binned.history[-1] == (binned.id, "", eager.checksum)
        if first_read == "record":
            handle_event(Events.DATASET_CREATED, eager)
            path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
            with sqlite3.connect(path) as connection:
                hashes = connection.execute("select hash from data").fetchall()
            assert (eager.overall_checksum,) in hashes

    # The step builds the binned dataset of a plain parent from one table of all its columns; the
    # others (labels or dtypes that table cannot hold as the constructor would) go through
    # make_binned_dataset. Either way every stored field equals that of the dataset
    # make_binned_dataset builds from copies of the binned tables.
    @pytest.mark.parametrize("rows, adjust, one_table", [
        (300, lambda parts: None, True),
        (70_000, lambda parts: None, True),
        (300, lambda parts: [parts[f"y_{s}"].rename("a", inplace=True) for s in ("train", "valid", "test")], False),
        (300, lambda parts: [parts[f"y_{s}"].rename(None, inplace=True) for s in ("train", "valid", "test")], False),
        (300, lambda parts: parts.update(protected_test=parts["protected_test"].astype(float)), False),
    ], ids=["small", "large", "target named as a feature", "unnamed target", "protected of two dtypes"])
    def test_every_field_equals_that_of_the_general_constructor(self, rows, adjust, one_table):
        parent = pandas_parent(rows, missing=True, adjust=adjust)
        binned = binned_of(parent).binned_dataset
        general = copied_binned(parent, binned)
        target = binned.target.name
        assert np.shares_memory(binned._all_training[target].to_numpy(), binned._all_data[target].to_numpy()) == one_table
        assert binned.checksum == general.checksum  # fills the fields computed on first read
        ours, theirs = vars(binned), vars(general)
        assert ours.keys() == theirs.keys()
        for key, value in ours.items():
            other = theirs[key]
            if isinstance(value, pd.DataFrame):
                pd.testing.assert_frame_equal(value, other, check_exact=True, check_index_type=True,
                                              check_column_type=True, obj=key)
            elif isinstance(value, pd.Series):
                pd.testing.assert_series_equal(value, other, check_exact=True, check_index_type=True, obj=key)
            elif key == "_history":  # the last entry names the dataset itself
                assert value[:-1] == other[:-1] and value[-1][1:] == other[-1][1:]
            elif key not in ("_id", "_eval_cache"):
                assert type(value) is type(other) and value == other, key
        assert ours["_eval_cache"].keys() == theirs["_eval_cache"].keys()

    @pytest.mark.parametrize("rows", [300, 70_000])
    @pytest.mark.parametrize("column, value", [("b", 4), ("d", "x")])
    def test_parent_table_edited_before_the_first_read_does_not_reach_the_binned_dataset(self, rows, column, value):
        parent = pandas_parent(rows, missing=True)
        binned = binned_of(parent).binned_dataset
        fresh = binned_of(pandas_parent(rows, missing=True)).binned_dataset
        held = parent._all_features
        held.iloc[5, list(held.columns).index(column)] = value  # in place, before any checksum is read
        assert parent.feature(column)[5] == value
        assert binned.checksum == fresh.checksum and binned.overall_checksum == fresh.overall_checksum
        pd.testing.assert_frame_equal(binned._all_data, fresh._all_data)

    def test_parent_rows_changed_later_do_not_reach_a_shared_stack_of_the_caller(self):
        # A dataset built straight from the caller's row views copies them, however large.
        rows = 70_000
        x = pd.DataFrame({"a": np.arange(rows, dtype=float), "b": np.arange(rows)})
        y = pd.Series(np.zeros(rows, int), name="y")
        col = dict(features_col=["a", "b"], cat_col=["b"], cont_col=["a"])
        ds = BiasPandasDataset(x_train=x.iloc[:50_000], x_valid=x.iloc[50_000:], y_train=y.iloc[:50_000],
                               y_valid=y.iloc[50_000:], col=col)
        before = ds.checksum
        x.iloc[10, 0] = -1.0
        assert ds.feature("a")[10] == 10.0 and ds.checksum == before

    def test_a_replaced_make_binned_dataset_constructs_as_a_call_from_python(self, monkeypatch):
        # The step lets its own constructor keep rows of one table uncopied and hash on first read;
        # a make_binned_dataset put in its place gets neither: what it builds from its own table
        # holds a copy, and every dataset it builds hashes at once.
        rows = 70_000
        made = {}

        def replacement(*args):
            x = pd.DataFrame({"a": np.arange(rows, dtype=float)})
            y = pd.Series(np.zeros(rows, int), name="y")
            made["table"] = x
            made["own"] = BiasPandasDataset(x_train=x.iloc[:50_000], x_valid=x.iloc[50_000:], y_train=y.iloc[:50_000],
                                            y_valid=y.iloc[50_000:], col=dict(features_col=["a"], cat_col=[], cont_col=["a"]))
            return make_binned_dataset(*args)

        monkeypatch.setattr(steps_module, "make_binned_dataset", replacement)
        binned = binned_of(pandas_parent(rows)).binned_dataset
        assert vars(binned)["_checksum"] is not None and vars(made["own"])["_checksum"] is not None
        assert not np.shares_memory(made["own"]._x_train["a"].to_numpy(), made["table"]["a"].to_numpy())
