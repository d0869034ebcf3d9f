"""Features with missing values where a scan clusters the rows (k-means) or searches neighbours
(individual_fairness): such a dataset is refused before the scan starts, naming each feature and
how many of the rows the call reads miss it; gaps in rows the call does not read change nothing,
and the debias pipeline reads nullable features (pd.NA) as their float64 form (NaN)."""
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.model import Model
from ruko.pipelines import DataPipeline, DebiasPipeline
from ruko.pipelines.identify_pipeline import IdentifyBiasSources
from ruko.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
# The rows missing a value: three training rows and two validation rows.
TRAINING_GAPS, VALIDATION_GAPS = [3, 40, 151], [210, 260]
FORMS = ["float64", "Int64", "Float64", "boolean"]
# Each nullable form and the float64 form of the same values, with NaN for pd.NA.
NULLABLE = [("Int64", "float64"), ("Float64", "float64"), ("boolean", "0/1")]


def table(form, gaps):
    """Features 'age' (the one that misses values, in `form`), 'income' and 'member'; the target
    'y' and the protected column 'gender'. 400 rows: 200 training, 100 validation, 100 test."""
    rng = np.random.default_rng(7)
    rows = 400
    gender = rng.integers(0, 2, rows)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows).astype(float), "income": rng.normal(50, 10, rows).round(2),
                      "member": rng.integers(0, 2, rows).astype(float)})
    y = (x.income + 4 * gender + rng.normal(0, 6, rows) > 53).astype(int)
    if form in ("boolean", "0/1"):
        x["age"] = (x.age > 40).astype(float)
    x.loc[gaps, "age"] = np.nan
    if form not in ("float64", "0/1"):
        x["age"] = x.age.astype(form)
    return x, pd.Series(y, name="y"), pd.Series(gender, name="gender")


def dataset(form="float64", gaps=()):
    x, y, gender = table(form, list(gaps))
    parts = {}
    for prefix, obj in [("x", x), ("y", y), ("protected", gender)]:
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
            parts[f"{prefix}_{split}"] = piece
    categorical = ["member"] + (["age"] if form in ("boolean", "0/1") else [])
    return BiasPandasDataset(**parts, target_name="y", protected_name="gender",
                             col=dict(features_col=list(x.columns), cat_col=categorical,
                                      cont_col=[c for c in x.columns if c not in categorical]))


def model(data):
    fitted = DecisionTreeClassifier(max_depth=4, random_state=0)  # takes NaN, as many models do
    return Model(model_fitted=fitted.fit(data.features_training.astype(float), data.target_training))


def snapshot(data):
    return SnapshotManager(types.SimpleNamespace(id="missing-features")).create(
        name="missing features", dataset=data, comparison_dataset=data, model=model(data), bias_params=PARAMS)


def stored_scans(snap):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute("select count(*) from scan where snapshot_id = ?", (snap.id,)).fetchone()[0]


CALLS = {
    "scan_bias_sources": lambda s: s.scan_bias_sources(nr_groups=5),
    "scan_leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "scan_target_leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
    "scan_bias_metrics": lambda s: s.scan_bias_metrics(thresholds={}),
    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(),
    "scan_bias_metrics(demographic_parity)": lambda s: s.scan_bias_metrics(
        thresholds={}, metric_filter=["demographic_parity"]),
    "scan_bias_metrics_rca(demographic_parity)": lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "scan_bias_sources(auto=True)": lambda s: s.scan_bias_sources(auto=True),
}
CLUSTERING = ["scan_bias_sources", "scan_leakage", "scan_target_leakage", "scan_demographic_leakage"]
NEIGHBOURS = ["scan_bias_metrics", "scan_bias_metrics_rca"]
CLUSTER_REFUSAL = (r"^{call} clusters the training rows by their feature values, which k-means cannot do with "
                   r"missing values, but features miss values there \(age: 3 of 200 training rows\)\. Impute them")
NEIGHBOUR_REFUSAL = (r"^{call}: individual_fairness finds each validation row's nearest rows by the feature values, "
                     r"which cannot miss a value, but features miss values there \(age: 2 of 100 validation rows\)\. "
                     r"Impute them .*; or metric_filter=\['demographic_parity', 'equal_odds_tpr', 'equal_odds_tnr', "
                     r"'equal_opportunity'\] leaves it out and lets the other metrics run\.$")
REFUSED = ([(call, "training", CLUSTER_REFUSAL.format(call=call)) for call in CLUSTERING]
           + [(call, "validation", NEIGHBOUR_REFUSAL.format(call=call)) for call in NEIGHBOURS])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("call, rows, refused", REFUSED, ids=[f"{c}-{r}" for c, r, _ in REFUSED])
def test_a_scan_refuses_missing_values_in_the_rows_it_clusters_or_searches(call, rows, refused, form):
    data = dataset(form, TRAINING_GAPS + VALIDATION_GAPS if rows == "training" else VALIDATION_GAPS)
    snap = snapshot(data)
    with pytest.raises(ValueError, match=refused):
        CALLS[call](snap)
    assert stored_scans(snap) == 0


def result_tables(result):
    return [frame.reset_index(drop=True) for frame in result]


RUNS = ([(call, "validation") for call in CLUSTERING]
        + [(call, "training") for call in NEIGHBOURS]
        + [(call, "both") for call in ("scan_bias_metrics(demographic_parity)", "scan_bias_metrics_rca(demographic_parity)",
                                       "scan_bias_sources(auto=True)")])


@pytest.mark.parametrize("call, rows", RUNS, ids=[f"{c}-{r}" for c, r in RUNS])
def test_gaps_in_rows_a_scan_does_not_read_keep_its_results(call, rows):
    """The nullable forms give what the float64 form with NaN gives, as before."""
    gaps = {"training": TRAINING_GAPS, "validation": VALIDATION_GAPS, "both": TRAINING_GAPS + VALIDATION_GAPS}[rows]
    for form, float_form in NULLABLE:
        expected = result_tables(CALLS[call](snapshot(dataset(float_form, gaps))))
        assert len(expected[2]) > 0
        got = result_tables(CALLS[call](snapshot(dataset(form, gaps))))
        if form == "boolean":  # the rules of a boolean category write True / False for 1.0 / 0.0
            got = [g.replace({r"\bTrue\b": "1.0", r"\bFalse\b": "0.0"}, regex=True) for g in got]
        for g, e in zip(got, expected):
            pd.testing.assert_frame_equal(g.drop(columns=["scan_id"], errors="ignore"),
                                          e.drop(columns=["scan_id"], errors="ignore"))


def ran_data_pipeline(data):
    dp = DataPipeline(data, bias_params=PARAMS, model=model(data))
    dp.run()
    return dp


@pytest.mark.parametrize("form", FORMS)
def test_debias_pipeline_refuses_missing_values_before_it_clusters(form):
    debias = DebiasPipeline(ran_data_pipeline(dataset(form, TRAINING_GAPS)),
                            identify_pipeline=IdentifyBiasSources(nr_groups=5))
    with pytest.raises(ValueError, match=r"^DebiasPipeline\.run clusters the training rows .*"
                                         r"\(age: 3 of 200 training rows\)\. Impute them"):
        debias.run()
    assert debias.state.name == "IDLE"


IDENTIFY = {
    "auto": lambda: IdentifyBiasSourcesAuto(),
    "feature_level": lambda: IdentifyBiasSources(group_def=["feature_level"]),
    "cluster_labels": lambda: IdentifyBiasSources(cluster_labels=np.arange(200) % 4),
}


@pytest.mark.parametrize("identify", list(IDENTIFY))
def test_debias_pipeline_that_does_not_cluster_reads_nullable_features_as_float64(identify):
    def findings(form):
        data = dataset(form, TRAINING_GAPS + VALIDATION_GAPS)
        pipeline = IDENTIFY[identify]()
        debias = DebiasPipeline(ran_data_pipeline(data), identify_pipeline=pipeline)
        debias.run()
        assert debias.store.dataset is data
        return ([(s.name, s.business_rule, s.tags) for s in pipeline.get_segments()],
                [repr((i.name, i.feature, i.segment, i.measure_value, i.metric_value))
                 for i in pipeline.get_issues_output()])

    for form, float_form in NULLABLE:
        segments, issues = findings(float_form)
        assert len(segments) > 0
        got_segments, got_issues = findings(form)
        assert got_segments == segments and got_issues == issues
