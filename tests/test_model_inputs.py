"""What the library hands a model: a model fitted on a data frame gets exactly its own columns in its
own order at every prediction on dataset features, whatever the dataset's column order; a model
fitted on a column the dataset lacks is refused with the names (before the scan starts, or before
the first prediction of a pipeline built directly); a model without names is called as it always
was; the root-cause metric scans fit a model that is not fitted yet; and an estimator not fitted yet
but handed over as fitted is refused, naming the way to have it fitted, before a scan starts."""
import logging
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score

import ruko.algorithms
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.metrics import accuracy, demographic_parity
from ruko.model import Model, PrecalculatedModel
from ruko.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
FEATURES = ["age", "income", "tenure"]


def bias_dataset(rows=600, seed=0, predictions=None):
    """Validation rows 300-499; the target leans on income and tenure, whose scales differ, so a
    model handed its columns in the wrong order predicts something else."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows),
                      "tenure": rng.normal(5, 2, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income - 4 * x.tenure + 3 * gender + rng.normal(0, 4, rows) > 30).astype(int), name="y")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:300], obj.iloc[300:500], obj.iloc[500:])):
            parts[f"{prefix}_{split}"] = piece
    if predictions is not None:
        for split, rows_of_split in zip(("train", "valid", "test"), (slice(0, 300), slice(300, 500), slice(500, None))):
            parts[f"prediction_{split}"] = pd.Series(predictions[rows_of_split], name="p")
        parts["prediction_name"] = "p"
    return BiasPandasDataset(**parts, col=dict(features_col=FEATURES, cont_col=FEATURES, cat_col=[]),
                             target_name="y", protected_name="gender")


class Recording(LogisticRegression):
    """scikit-learn's logistic regression, keeping every table it is asked to predict for."""

    def fit(self, X, y):
        self.seen_ = []
        return super().fit(X, y)

    def predict(self, X):
        self.seen_.append(X)
        return super().predict(X)


def fitted_on(dataset, columns):
    """A model fitted on the dataset's training rows, its columns given as `columns` (names, or
    None for a bare array)."""
    x = dataset.features_training
    estimator = Recording(max_iter=1000).fit(x.to_numpy() if columns is None else x[columns], dataset.target_training)
    return Model(model_fitted=estimator)


def snapshot_of(dataset, model, **kwargs):
    return SnapshotManager(types.SimpleNamespace(id="model-inputs")).create(
        name="inputs", dataset=dataset, comparison_dataset=dataset, model=model, bias_params=PARAMS, **kwargs)


def debias_run(dataset, model):
    data = DataPipeline(dataset, model=model, bias_params=PARAMS, metrics=[demographic_parity])
    data.run()
    DebiasPipeline(data, metrics=[demographic_parity], identify_pipeline=IdentifyBiasSources(nr_groups=3),
                   repair_pipeline=RepairResamplePipeline()).run()


def dataset_tree(dataset, model):
    ruko.algorithms.RukoMetricDecisionTreeDataset(x=dataset, model=model, metric=accuracy, threshold=0.9,
                                                  maximize=False, min_samples=40, max_depth=2).build_decision_tree()


# Every way the library predicts on dataset features.
PREDICTING = {
    "scan_accuracy_metrics": lambda d, m: snapshot_of(d, m).scan_accuracy_metrics({"accuracy": (0.5, 1.0)}),
    "scan_bias_metrics": lambda d, m: snapshot_of(d, m).scan_bias_metrics({"demographic_parity": (-1.0, 1.0)}),
    "scan_accuracy_metrics_rca": lambda d, m: snapshot_of(d, m).scan_accuracy_metrics_rca(metric_filter=["accuracy"]),
    "scan_bias_metrics_rca": lambda d, m: snapshot_of(d, m).scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "scan_bias_sources": lambda d, m: snapshot_of(d, m).scan_bias_sources(nr_groups=3),
    "scan_leakage": lambda d, m: snapshot_of(d, m).scan_leakage(leakage_threshold=0.5),
    "significant features": lambda d, m: snapshot_of(d, m, enable_significance_calculation=True),
    "data and repair pipelines": debias_run,
    "dataset metric tree": dataset_tree,
}
SNAPSHOT_SCANS = [name for name in PREDICTING if name.startswith("scan_")]
# The model saw the dataset's columns in another order, or only some of them.
MODEL_COLUMNS = pytest.mark.parametrize("columns", [["tenure", "income", "age"], ["income", "tenure"]],
                                        ids=["reordered", "fewer"])


def seen_by(model, estimator):
    """The tables that the user's estimator was asked to predict for, then those of the copy of it
    that a repair fitted (the model wrapper holds the copy after the refit)."""
    refitted = model.model_fitted
    return estimator.seen_ + (refitted.seen_ if refitted is not estimator else [])


@MODEL_COLUMNS
@pytest.mark.parametrize("name", list(PREDICTING))
def test_every_prediction_gets_the_models_own_columns(name, columns):
    dataset = bias_dataset()
    model = fitted_on(dataset, columns)
    estimator = model.model_fitted
    PREDICTING[name](dataset, model)
    seen = seen_by(model, estimator)
    assert seen, "the model was never asked to predict"
    for table in seen:
        assert isinstance(table, pd.DataFrame) and list(table.columns) == columns


def root_cause_value(snapshot, scan, metric):
    """The metric over all validation rows (200), as the root-cause scan reports it: a threshold
    interval every value crosses, and segments of fewer rows never critical."""
    crossed = (1.0, 1.0) if scan == "scan_accuracy_metrics_rca" else (-1.0, -1.0)  # lower side / upper side
    segments, issues, aggregates = getattr(snapshot, scan)(thresholds={metric: crossed}, metric_filter=[metric],
                                                           minimum_segment_size=200)
    assert list(issues.segment.map(dict(zip(segments.name, segments.business_rule)))) == ["all"]
    return issues.metric_value.iloc[0]


@MODEL_COLUMNS
def test_root_cause_scan_scores_the_models_own_predictions(columns):
    dataset = bias_dataset()
    model = fitted_on(dataset, columns)
    reference = LogisticRegression(max_iter=1000).fit(dataset.features_training[columns], dataset.target_training)
    predicted = reference.predict(dataset.features_validation[columns])
    value = root_cause_value(snapshot_of(dataset, model), "scan_accuracy_metrics_rca", "accuracy")
    truth = accuracy_score(dataset.target_validation, predicted)
    assert value == pytest.approx(truth, abs=0.0051)  # reported to two decimals


@pytest.mark.parametrize("name", SNAPSHOT_SCANS)
def test_snapshot_scan_refuses_a_model_fitted_on_a_missing_column(name, started):
    dataset = bias_dataset()
    training = dataset.features_training.assign(salary=1.0)[["salary", "income", "age"]]
    model = Model(model_fitted=Recording(max_iter=1000).fit(training, dataset.target_training))
    with pytest.raises(ValueError, match=r"\['salary'\].*\['salary', 'income', 'age'\] in this order"):
        PREDICTING[name](dataset, model)
    assert started[0] == 0 and model.model_fitted.seen_ == []


@pytest.mark.parametrize("name", ["data and repair pipelines", "dataset metric tree"])
def test_pipeline_refuses_a_model_fitted_on_a_missing_column_before_predicting(name):
    dataset = bias_dataset()
    training = dataset.features_training.assign(salary=1.0)
    model = Model(model_fitted=Recording(max_iter=1000).fit(training, dataset.target_training))
    with pytest.raises(ValueError, match=r"\['salary'\]"):
        PREDICTING[name](dataset, model)
    assert model.model_fitted.seen_ == []


# Estimators not fitted yet, handed over as fitted: the forest's truth test raises, the regression's does not.
UNFITTED = pytest.mark.parametrize("estimator", [RandomForestClassifier(n_estimators=5), LogisticRegression()],
                                   ids=["forest", "regression"])


@UNFITTED
@pytest.mark.parametrize("name", SNAPSHOT_SCANS + ["significant features"])
def test_snapshot_refuses_an_unfitted_estimator_given_as_fitted(name, estimator, started):
    model = Model(model_fitted=clone(estimator))
    with pytest.raises(ValueError, match=rf"{type(estimator).__name__} is not fitted.*"
                                         r"ruko\.Model\(model_architecture=estimator\).*training rows") as refused:
        PREDICTING[name](bias_dataset(), model)
    assert not isinstance(refused.value, NotFittedError) and started[0] == 0


@UNFITTED
@pytest.mark.parametrize("name", ["data and repair pipelines", "dataset metric tree"])
def test_pipeline_given_an_unfitted_estimator_as_fitted_fails_as_scikit_learn_says(name, estimator):
    with pytest.raises(NotFittedError):
        PREDICTING[name](bias_dataset(), Model(model_fitted=clone(estimator)))


def test_precalculated_predictions_are_no_estimator_to_check():
    dataset = bias_dataset()
    stored = dataset.features_validation.assign(p=dataset.target_validation.to_numpy())
    segments, issues, aggregates = snapshot_of(dataset, PrecalculatedModel(stored, "p")).scan_accuracy_metrics(
        {"accuracy": (0.5, 1.0)})
    assert list(aggregates.issues_found) == [0, 0, 0]  # the stored predictions are the labels themselves


@pytest.mark.parametrize("name, handed", [
    ("scan_accuracy_metrics_rca", {np.ndarray}),  # the table tree hands its array of values
    ("scan_accuracy_metrics", {pd.DataFrame}),
    ("data and repair pipelines", {pd.DataFrame, np.ndarray}),  # the segment step hands arrays
])
def test_model_without_names_is_called_as_before(name, handed):
    dataset = bias_dataset()
    model = fitted_on(dataset, None)
    estimator = model.model_fitted
    PREDICTING[name](dataset, model)
    seen = seen_by(model, estimator)
    assert {type(table) for table in seen} == handed
    assert all(list(t.columns) == FEATURES for t in seen if isinstance(t, pd.DataFrame))
    assert all(t.shape[1] == len(FEATURES) for t in seen)


@pytest.mark.parametrize("scan, metric", [("scan_accuracy_metrics_rca", "accuracy"),
                                          ("scan_bias_metrics_rca", "demographic_parity")])
def test_root_cause_metric_scan_fits_an_unfitted_model(scan, metric, caplog):
    dataset = bias_dataset()
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    with caplog.at_level(logging.INFO):
        value = root_cause_value(snapshot_of(dataset, model), scan, metric)
    assert "Fitting model" in caplog.messages
    reference = LogisticRegression(max_iter=1000).fit(dataset.features_training, dataset.target_training)
    predicted = reference.predict(dataset.features_validation)
    if metric == "accuracy":
        truth = accuracy_score(dataset.target_validation, predicted)
    else:
        groups = dataset.protected_validation.to_numpy()
        truth = predicted[groups == 1].mean() - predicted[groups == 0].mean()  # privileged minus unprivileged
    assert value == pytest.approx(truth, abs=0.0051)  # reported to two decimals


def test_root_cause_metric_pipeline_fits_an_unfitted_model_also_when_the_dataset_has_predictions():
    from ruko.pipelines import IdentifyAccuracyMetricIssuesRCA
    dataset = bias_dataset(predictions=np.zeros(600, dtype=int))  # all wrong where the target is 1
    model = Model(model_architecture=Recording(max_iter=1000))
    pipeline = IdentifyAccuracyMetricIssuesRCA(model=model, dataset=dataset, bias_params=PARAMS,
                                               metric_filter=["accuracy"], threshold_lower=1.0, min_segment_size=200)
    pipeline.run()
    assert list(model.model_fitted.feature_names_in_) == FEATURES and model.model_fitted.seen_
    truth = accuracy_score(dataset.target_validation, model.model_fitted.predict(dataset.features_validation))
    [issue] = pipeline.get_issues_output()
    assert issue.metric_value == pytest.approx(truth, abs=0.0051)  # reported to two decimals


@pytest.mark.parametrize("with_text", [False, True])
def test_metric_tree_hands_its_model_its_columns(with_text):
    """The metric tree predicts on its table's values as a two-dimensional array, which are objects
    once a column holds text: a model with names then gets its own columns as the table types them
    (not numbers as objects); a table of numbers gives its values as before."""
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"flag": rng.integers(0, 2, 80).astype(bool), "age": rng.integers(18, 70, 80),
                      "income": rng.normal(50, 10, 80)}, index=np.arange(100, 180))
    if with_text:
        x["city"] = pd.Series(rng.choice(["Oslo", "Łódź", "東京", "a\x00b"], 80), index=x.index, dtype=object)
    y = pd.Series((x.income > 50).astype(int), name="y")
    names = ["income", "flag", "age"]
    model = Model(model_fitted=Recording(max_iter=1000).fit(x[names], y))
    tree = ruko.algorithms.RukoMetricDecisionTreePandas(x=x, y=y.to_frame(), model=model, metric=accuracy)
    (seen,) = model.model_fitted.seen_
    expected = x[names] if with_text else pd.DataFrame(x.values, columns=list(x.columns))[names]
    pd.testing.assert_frame_equal(seen, expected)
    assert np.array_equal(tree.predictions, model.model_fitted.predict(expected))
    # The predictions are those of the values as objects (the numbers convert exactly).
    values = pd.DataFrame(x.values, columns=list(x.columns))[names]
    assert np.array_equal(tree.predictions, model.model_fitted.predict(values))


def test_accuracy_scan_predicts_with_xgboost_beside_a_text_column():
    """xgboost refuses object columns: a table whose text column the model does not use still
    gives the model its number columns as numbers."""
    import xgboost

    rng = np.random.default_rng(4)
    rows = 600
    x = pd.DataFrame({"a": rng.normal(0, 1, rows), "b": rng.integers(0, 4, rows),
                      "h": rng.choice(["north", "south", "east"], rows).astype(object)})
    y = pd.Series((x.a + 0.3 * x.b + rng.normal(0, 1, rows) > 0.5).astype(int), name="y")
    estimator = xgboost.XGBClassifier(n_estimators=20, max_depth=3).fit(x[["a", "b"]], y)
    dataset = BiasPandasDataset(x_valid=x, y_valid=y, protected_valid=pd.Series(x.b % 2, name="gender"),
                                col=dict(features_col=["a", "b", "h"], cont_col=["a"], cat_col=["b", "h"]),
                                target_name="y", protected_name="gender")
    snapshot = snapshot_of(dataset, Model(model_fitted=estimator))
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca()
    assert len(segments) > 0
