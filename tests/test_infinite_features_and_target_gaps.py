"""Values a model cannot be fitted on: an infinite feature value where a scan fits a model or
clusters rows, and a missing target value where the package fits the model itself. Each is
refused before the scan starts, naming the column and its count, so no scan row is stored; the
scans that fit no model keep running on a target with gaps."""
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.model import Model
from ruko.pipelines import DataPipeline
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
# Training rows with an infinite age (the first two of them -inf), and training rows without a target.
INFINITE, GAPS = [3, 17, 40, 77, 120, 151], [5, 60]


def dataset(infinite=False, gaps=False, nullable=False, predictions=False, seed=0, cells=()):
    """`cells`: (row, column, value) set after the rest. 400 rows (200 training, 100 validation, 100 test): features 'age' and 'income', target 'y'
    and protected column 'gender'; `nullable`: the table's convert_dtypes() form (Float64 features,
    Int64 target)."""
    rng = np.random.default_rng(seed)
    rows = 400
    x = pd.DataFrame({"age": rng.integers(18, 70, rows) + 0.5, "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(float), name="y")
    if infinite:
        x.loc[INFINITE, "age"] = [-np.inf, -np.inf] + [np.inf] * (len(INFINITE) - 2)
    if gaps:
        y[GAPS] = np.nan
    if nullable:
        x, y = x.convert_dtypes(), y.convert_dtypes()
    for row, column, value in cells:
        x.loc[row, column] = value
    parts, objects = {}, [("x", x), ("y", y), ("protected", gender)]
    if predictions:
        objects.append(("prediction", gender.rename("p")))
        parts["prediction_name"] = "p"
    for prefix, obj in objects:
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(features_col=["age", "income"], cont_col=["age", "income"], cat_col=[]),
                             target_name="y", protected_name="gender")


def snapshot(data, model=None, comparison=None):
    return SnapshotManager(types.SimpleNamespace(id="fit-values")).create(
        name="fit values", dataset=data, comparison_dataset=comparison or data, model=model, bias_params=PARAMS)


def stored_scans(snap):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute("select count(*) from scan where snapshot_id = ?", (snap.id,)).fetchone()[0]


def fitted(data):
    x = data.features_training.astype(float).clip(-1e6, 1e6)
    return Model(model_fitted=LogisticRegression(max_iter=1000).fit(x, data.target_training.astype(float).fillna(0)))


def unfitted(data):
    return Model(model_architecture=LogisticRegression(max_iter=1000))


def refittable(data):
    """Fitted, with the architecture that refit=True fits anew."""
    return Model(model_architecture=LogisticRegression(max_iter=1000), model_fitted=fitted(data).model_fitted)


SCANS = {
    "scan_bias_sources": lambda s: s.scan_bias_sources(nr_groups=3),
    "scan_leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "scan_target_leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
    "scan_accuracy_metrics": lambda s: s.scan_accuracy_metrics(thresholds={}),
    "scan_accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(),
    "scan_bias_metrics": lambda s: s.scan_bias_metrics(thresholds={}, metric_filter=["demographic_parity"]),
    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "scan_drift_metrics": lambda s: s.scan_drift_metrics(),
    "scan_target_drift_metrics": lambda s: s.scan_target_drift_metrics(thresholds={"psi": (0.0, 0.1)}),
    "scan_data_issues": lambda s: s.scan_data_issues(),
}
INFINITE_TEXT = (r"^{op} cannot read infinite feature values, but features hold them \(age: 6 of 200 training rows\)\. "
                 r"Drop those rows, or replace the infinite values with finite ones, before building the dataset\.$")
GAPS_TEXT = (r"^{op} fits the model on the training rows' target, but the target column 'y' holds 2 missing values "
             r"there: drop or fill those rows before building the dataset, or give a fitted model "
             r"\(ruko\.Model\(model_fitted=\.\.\.\)\){refit}\.$")
DEFAULT_CLASSIFIER = r"DataPipeline\.run: the default classifier \(a random forest, used when no model is given\)"

# (scan, model): the bias-source and leakage scans, with no model (the default classifier) and
# with a fitted one, which they still score and bin the rows with.
INFINITE_SCANS = [(scan, model) for scan in ("scan_bias_sources", "scan_leakage") for model in (None, fitted)] + [
    (scan, None) for scan in ("scan_target_leakage", "scan_demographic_leakage")]


@pytest.mark.parametrize("nullable", [False, True], ids=["float64", "Float64"])
@pytest.mark.parametrize("scan, model", INFINITE_SCANS,
                         ids=[f"{s}-{'fitted' if m else 'no model'}" for s, m in INFINITE_SCANS])
def test_an_infinite_feature_value_is_refused_before_the_scan_starts(scan, model, nullable):
    data = dataset(infinite=True, nullable=nullable)
    snap = snapshot(data, model and model(data), comparison=dataset(infinite=True, nullable=nullable, seed=1))
    with pytest.raises(ValueError, match=INFINITE_TEXT.format(op=scan)):
        SCANS[scan](snap)
    assert stored_scans(snap) == 0


def test_infinite_values_are_counted_per_column_and_split():
    """Validation rows count for the scans that score a model on them."""
    data = dataset(nullable=True, cells=[(8, "income", -np.inf), (210, "income", np.inf), (250, "income", np.inf)])
    with pytest.raises(ValueError, match=r"\(income: 1 of 200 training rows, income: 2 of 100 validation rows\)"):
        snapshot(data).scan_leakage(leakage_threshold=0.5)


@pytest.mark.parametrize("nullable", [False, True], ids=["float64", "Float64"])
def test_the_data_pipelines_default_classifier_refuses_an_infinite_feature_value(nullable):
    with pytest.raises(ValueError, match=INFINITE_TEXT.format(op=DEFAULT_CLASSIFIER)):
        DataPipeline(dataset=dataset(infinite=True, nullable=nullable), bias_params=PARAMS).run()


# (scan, model, predictions): where the scan fits the model itself.
FITTING = ([("scan_bias_sources", None, False), ("scan_leakage", None, False)]
           + [(scan, unfitted, False) for scan in ("scan_bias_sources", "scan_leakage", "scan_accuracy_metrics",
                                                   "scan_accuracy_metrics_rca", "scan_bias_metrics",
                                                   "scan_bias_metrics_rca")]
           + [(scan, unfitted, True) for scan in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca")])
# Where it fits none: no model with stored predictions, a fitted model, or a scan that uses no model.
NOT_FITTING = ([(scan, None, True) for scan in ("scan_accuracy_metrics", "scan_bias_metrics")]
               + [(scan, fitted, False) for scan in ("scan_bias_sources", "scan_leakage")]
               + [(scan, None, False) for scan in ("scan_target_leakage", "scan_demographic_leakage", "scan_drift_metrics",
                                                   "scan_target_drift_metrics", "scan_data_issues")])


def fit_id(case):
    scan, model, predictions = case
    return f"{scan}-{'no model' if model is None else model.__name__}{'-predictions' if predictions else ''}"


@pytest.mark.parametrize("nullable", [False, True], ids=["float64", "Int64"])
@pytest.mark.parametrize("case", FITTING, ids=[fit_id(c) for c in FITTING])
def test_a_target_with_gaps_is_refused_where_the_scan_fits_the_model(case, nullable):
    scan, model, predictions = case
    data = dataset(gaps=True, nullable=nullable, predictions=predictions)
    snap = snapshot(data, model and model(data), comparison=dataset(nullable=nullable, predictions=predictions, seed=1))
    with pytest.raises(ValueError, match=GAPS_TEXT.format(op=scan, refit="")):
        SCANS[scan](snap)
    assert stored_scans(snap) == 0


@pytest.mark.parametrize("nullable", [False, True], ids=["float64", "Int64"])
@pytest.mark.parametrize("case", NOT_FITTING, ids=[fit_id(c) for c in NOT_FITTING])
def test_the_scans_that_fit_no_model_run_on_a_target_with_gaps(case, nullable):
    scan, model, predictions = case
    data = dataset(gaps=True, nullable=nullable, predictions=predictions)
    snap = snapshot(data, model and model(data), comparison=dataset(nullable=nullable, predictions=predictions, seed=1))
    SCANS[scan](snap)
    assert stored_scans(snap) == 1


# (model, refit, refused): a model given only fitted has nothing to refit.
PIPELINE_FITS = [(None, False, True), (unfitted, False, True), (refittable, True, True), (fitted, True, False),
                 (refittable, False, False)]


@pytest.mark.parametrize("nullable", [False, True], ids=["float64", "Int64"])
@pytest.mark.parametrize("model, refit, refused", PIPELINE_FITS,
                         ids=[f"{m.__name__ if m else 'default classifier'}-refit={r}" for m, r, _ in PIPELINE_FITS])
def test_the_data_pipeline_refuses_a_target_with_gaps_where_it_fits_the_model(model, refit, refused, nullable):
    data = dataset(gaps=True, nullable=nullable)
    pipeline = DataPipeline(dataset=data, bias_params=PARAMS, model=model and model(data), refit=refit)
    if not refused:
        pipeline.run()
        assert pipeline.get_model_fit() is not None
        return
    with pytest.raises(ValueError, match=GAPS_TEXT.format(op=r"DataPipeline\.run", refit=" with refit=False")):
        pipeline.run()
