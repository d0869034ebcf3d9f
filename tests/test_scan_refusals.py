"""Natural mistakes meet a clear refusal before anything runs: unknown names and malformed values in
a scan's arguments, a bias root-cause scan without bias parameters, a bias scan whose
individual_fairness would meet text features, and the wrong kind of object where a dataset or a
snapshot belongs; each error names what was wrong and what would be right."""
import types

import numpy as np
import pandas as pd
import pytest

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.db.events import Events, register_handler
from ruko.model import Model
from ruko.pipelines import BiasEDAPipeline
from ruko.snapshots import Snapshot, SnapshotManager
from sklearn.linear_model import LogisticRegression

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def bias_dataset(rows=400, seed=0, job=False):
    """With `job`: a categorical feature 'job' that holds text, and stored predictions."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    parts, objects, categorical = {}, [("x", x), ("y", y), ("protected", gender)], []
    if job:
        x["job"], categorical = np.resize(["p", "q", "r"], rows), ["job"]
        objects.append(("prediction", gender.rename("p")))
        parts["prediction_name"] = "p"
    for prefix, obj in objects:
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(features_col=list(x.columns), cont_col=["age", "income"],
                                               cat_col=categorical), target_name="y", protected_name="gender")


def snapshot(bias_params=PARAMS):
    dataset = bias_dataset()
    model = Model(model_fitted=LogisticRegression(max_iter=1000).fit(dataset.features_training, dataset.target_training))
    return SnapshotManager(types.SimpleNamespace(id="refusals")).create(
        name="refusals", dataset=dataset, comparison_dataset=bias_dataset(seed=1), model=model, bias_params=bias_params)


FEATURES_LISTED = r"Its features are \['age', 'income'\]"
REFUSED = [
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": 0.8}), r"not so for 'accuracy': 0\.8"),
    ("scan_bias_metrics", dict(thresholds={"demographic_parity": ("a", "b")}), r"not so for 'demographic_parity'"),
    ("scan_target_drift_metrics", dict(thresholds={"psi": (0.0, 0.1, 0.2)}), r"pair of numbers.*'psi'"),
    ("scan_accuracy_metrics_rca", dict(thresholds={"acuracy": (0.8, 1.0)}),
     r"no registered measure or metric: \['acuracy'\].*'accuracy'.*'psi'"),
    ("scan_drift_metrics", dict(thresholds={"pis": (0.0, 0.1)}), r"\['pis'\].*'psi'"),
    ("scan_accuracy_metrics_rca", dict(metric_filter=["f1"]), r"metric_filter \['f1'\] selects no metric.*'accuracy'"),
    ("scan_bias_metrics_rca", dict(metric_filter=["accuracy_"]), r"selects no metric.*'demographic_parity'"),
    ("scan_accuracy_metrics", dict(thresholds={}, metric_filter=[]), r"metric_filter \[\] selects no metric"),
    ("scan_accuracy_metrics_rca", dict(rca_search_features=["sex", "age"]), r"rca_search_features.*\['sex'\]"),
    ("scan_bias_metrics_rca", dict(rca_search_features=["gender"]), r"\['gender'\]. " + FEATURES_LISTED),
    ("scan_drift_metrics_rca", dict(features=["sex"]), r"features names .*\['sex'\]. " + FEATURES_LISTED),
    ("scan_concept_drift_metrics_rca", dict(features=["age", "agee"]), r"\['agee'\]. " + FEATURES_LISTED),
]


@pytest.mark.parametrize("operation, kwargs, message", REFUSED)
def test_unknown_names_and_malformed_thresholds_are_refused_before_the_scan(operation, kwargs, message, started):
    snap = snapshot()
    with pytest.raises(ValueError, match=message):
        getattr(snap, operation)(**kwargs)
    assert started[0] == 0


@pytest.mark.parametrize("operation, kwargs", [
    # a map that serves several kinds of scan: keys of another kind stay unused
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": [0.5, 1.0], "psi": (0.0, 0.2)})),
    # a partly unknown filter and unknown plain drift features are ignored
    ("scan_accuracy_metrics_rca", dict(metric_filter=["f1", "accuracy"], thresholds={"accuracy": (np.float64(0.5), 1)})),
    ("scan_drift_metrics", dict(features=["nope", "age"])),
])
def test_names_of_another_kind_and_partly_known_filters_still_run(operation, kwargs, started):
    segments, issues, aggregates = getattr(snapshot(), operation)(**kwargs)
    assert started[0] == 1 and len(aggregates) > 0


def test_bias_root_cause_scan_needs_bias_parameters(started):
    with pytest.raises(ValueError) as refused:
        snapshot(bias_params=None).scan_bias_metrics_rca()
    assert str(refused.value) == ("A IdentifyBiasMetricIssuesRCA object needs bias parameters (BiasParams) to read the "
                                  "outcome labels from.")
    assert started[0] == 0


@pytest.mark.parametrize("operation, thresholds", [("scan_bias_metrics", {}), ("scan_bias_metrics_rca", None)])
@pytest.mark.parametrize("metric_filter, refused", [
    (None, r"metric_filter=\['demographic_parity', 'equal_odds_tpr', 'equal_odds_tnr', 'equal_opportunity'\] leaves it"),
    (["individual_fairness", "equal_opportunity"], r"metric_filter=\['equal_opportunity'\] leaves it out"),
    (["demographic_parity"], None),
])
def test_bias_scan_names_the_text_features_individual_fairness_cannot_use(operation, thresholds, metric_filter, refused,
                                                                          started):
    text = bias_dataset(job=True)
    snap = SnapshotManager(types.SimpleNamespace(id="refusals")).create(
        name="text", dataset=text, comparison_dataset=text, model=None, bias_params=PARAMS)
    if refused is None:
        segments, issues, aggregates = getattr(snap, operation)(thresholds=thresholds, metric_filter=metric_filter)
        assert started[0] == 1 and set(aggregates.name.str.split("_").str[0]) == {"demographic"}
        return
    with pytest.raises(ValueError, match=r"individual_fairness needs numeric features.*\['job'\] hold text; " + refused):
        getattr(snap, operation)(thresholds=thresholds, metric_filter=metric_filter)
    assert started[0] == 0


def test_eda_pipeline_given_a_table_names_the_dataset_and_its_builder():
    table = pd.DataFrame({"age": [20, 30], "y": [0, 1]})
    with pytest.raises(TypeError, match=r"SimpleDataset.*not DataFrame.*ruko\.SimpleDatasetBuilder\.dataset"):
        BiasEDAPipeline(table, sensitive_features=["age"])


def test_eda_summary_before_a_run_says_to_run_first():
    with pytest.raises(AttributeError, match=r"^eda_summary\b.*run\(\) must succeed"):
        BiasEDAPipeline(bias_dataset()).get_EDA_summary()


def test_data_changes_given_a_name_asks_for_a_snapshot(started):
    with pytest.raises(TypeError, match=r"expects another Snapshot.*not str"):
        snapshot().scan_data_changes("2023 alone")
    assert started[0] == 0


def dated_snapshot():
    """Two datasets whose continuous features include a datetime column, 'when'."""
    def dated(seed):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"age": rng.normal(40, 10, 200),
                              "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, 200), "D")})
        target = pd.Series(rng.integers(0, 2, 200), name="y")
        return SimplePandasDataset(x_train=frame, y_train=target, feature_names=["age", "when"], categorical_features=[],
                                   continuous_features=["age", "when"], target_name="y")
    return Snapshot(id=None, name="dated", dataset=dated(0), comparison_dataset=dated(1), model=None,
                    project=types.SimpleNamespace(id="refusals"))


@pytest.mark.parametrize("operation, kwargs", [
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics", dict(features=["when", "age"])),
    ("scan_drift_metrics_rca", {}),
])
def test_drift_scan_of_a_datetime_feature_names_it_before_the_scan(operation, kwargs, started):
    with pytest.raises(ValueError, match=r"feature 'when' holds datetimes.*not measured by drift scans"):
        getattr(dated_snapshot(), operation)(**kwargs)
    assert started[0] == 0


def test_drift_scan_leaving_out_the_datetime_feature_runs(started):
    def row(snapshot, holder, scan_type):
        holder.setdefault("scan", {"kind": scan_type})

    register_handler(Events.SCAN_STARTED, row)  # held weakly: this frame keeps it alive
    segments, issues, aggregates = dated_snapshot().scan_drift_metrics(features=["age"])
    assert started[0] == 1 and set(issues.get("feature", [])) <= {"age"}
