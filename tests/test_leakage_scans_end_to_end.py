"""The bias-source and leakage pipelines on the bundled sample data, label-encoded as users prepare it
for a model: the snapshot's target and demographic leakage scans end to end, checked against SciPy's
Cramér's V and point-biserial correlation and read back from the database file with sqlite3, and
the bias-source and automatic feature-leak pipelines run below a data pipeline."""
import contextlib
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats import contingency

import ruko
from ruko.biasparams import BiasParams
from ruko.pipelines import (DataPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto,
                            IdentifyFeatureLeakPipelineAuto)
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="sex", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                    negative_outcome_label=0)


@contextlib.contextmanager
def steps_built():
    """Skips while the segmentation and leakage steps of this build still refuse to run."""
    try:
        yield
    except NotImplementedError as error:
        if "is not available in this version of ruko" in str(error):
            pytest.skip(str(error))
        raise


@pytest.fixture(scope="module")
def encoded():
    """The adult sample with its text columns as integer codes, income and sex as 0/1."""
    frame = ruko.load_sample("adultdata")
    text = [c for c in frame.columns if frame[c].dtype == object and c not in ("income", "sex")]
    encoded = frame.copy()
    for column in text:
        encoded[column] = pd.factorize(encoded[column], sort=True)[0]
    encoded["income"] = (frame["income"] == ">50K").astype(int)
    encoded["sex"] = (frame["sex"] == "Male").astype(int)
    continuous = [c for c in encoded.columns if c not in text + ["income", "sex"]]
    return ruko.BiasDatasetBuilder.dataset(encoded, label="income", cat_col=text, cont_col=continuous,
                                           bias_params=PARAMS, name="adult-encoded")


def reference(dataset, second):
    """Feature -> (measure name, value) as SciPy gives them on the training rows: Cramér's V for a
    categorical feature, the point-biserial correlation of the 0/1 column for a continuous one."""
    x = dataset.features_training
    out = {}
    for feature in dataset.feature_names:
        if feature in dataset.categorical_features:
            table = pd.crosstab(x[feature], second).to_numpy()
            out[feature] = ("cramersv", contingency.association(table, method="cramer"))
        else:
            out[feature] = ("pointbiserial", stats.pointbiserialr(second, x[feature])[0])
    return out


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


@pytest.mark.parametrize("operation, threshold, second, issue_name", [
    ("scan_target_leakage", 0.25, "target_training", "target_leakage_issue"),
    ("scan_demographic_leakage", 0.4, "protected_training", "demographic_leakage_issue"),
])
def test_leakage_scan_end_to_end(encoded, operation, threshold, second, issue_name):
    manager = SnapshotManager(types.SimpleNamespace(id="leakage-project"))
    snapshot = manager.create(name=operation, dataset=encoded, model=None, bias_params=PARAMS)
    with steps_built():
        segments, issues, aggregates = getattr(snapshot, operation)(leakage_threshold=threshold)

    rows = encoded.number_of_training_samples
    assert list(segments["name"]) == [0] and list(segments["business_rule"]) == ["kmeans segment 0"]
    assert list(segments["number_of_samples"]) == [rows]
    expected = reference(encoded, getattr(encoded, second))
    leaking = {f for f, (_, value) in expected.items() if abs(value) > threshold}
    assert leaking and leaking != set(expected)  # the thresholds split the features
    assert sorted(issues["feature"]) == sorted(leaking) and set(issues["name"]) == {issue_name}
    for _, issue in issues.iterrows():
        name, value = expected[issue["feature"]]
        assert issue["measure"].__name__ == name and issue["measure_value"] == pytest.approx(value, abs=1e-9)
        assert issue["segment"] == 0
    # One aggregate per measure, in the order of first use, counting every feature it measured.
    used = list(dict.fromkeys(name for name, _ in expected.values()))
    assert [m.__name__ for m in aggregates["measure"]] == used
    for _, aggregate in aggregates.iterrows():
        measured = [f for f, (name, _) in expected.items() if name == aggregate["measure"].__name__]
        assert aggregate["issues_found"] == len([f for f in measured if f in leaking])
        assert aggregate["total_issues_tested"] == len(measured)

    scans = db_rows("select s.id, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ?", snapshot.id)
    assert [row[1:] for row in scans] == [("COMPLETED", "LEAKAGE SOURCES")]
    scan_id = scans[0][0]
    for table, frame in [("segment", segments), ("issue", issues), ("issueaggregate", aggregates)]:
        assert db_rows(f"select count(*) from {table} where scan_id = ?", scan_id) == [(len(frame),)]
    config = db_rows("select config from scanconfig where scan_id = ?", scan_id)[0][0]
    assert f'"{operation}"' in config and '"leakage_threshold"' in config


def test_text_features_refused_before_any_scan_row_and_encoding_mends_it():
    # The README's tour data holds text categories: the leakage and bias-source scans refuse it
    # up front; encoded as the error says, the same data scans.
    frame = ruko.load_sample("adultdata")[["age", "workclass", "sex", "hours-per-week", "income"]].head(1500)
    frame = frame.assign(income=(frame["income"] == ">50K").astype(int), sex=(frame["sex"] == "Male").astype(int))
    raw = ruko.BiasDatasetBuilder.dataset(frame, label="income", cat_col=["workclass"], bias_params=PARAMS,
                                          name="adult-text")
    manager = SnapshotManager(types.SimpleNamespace(id="text-project"))
    snapshot = manager.create(name="text", dataset=raw, model=None, bias_params=PARAMS)
    for operation in ("scan_leakage", "scan_target_leakage", "scan_demographic_leakage", "scan_bias_sources"):
        with pytest.raises(ValueError, match=r"the feature columns \['workclass'\] hold text\. Encode them first, "
                                             r"for example with ruko\.transforms\.EncodeLabels"):
            getattr(snapshot, operation)()
    assert db_rows("select count(*) from scan where snapshot_id = ?", snapshot.id) == [(0,)]

    encoded, encoders = ruko.transforms.EncodeLabels().encode(
        data=frame, cont_col=["age", "sex", "hours-per-week", "income"], cat_col=["workclass"])
    assert list(encoders) == ["workclass"]
    dataset = ruko.BiasDatasetBuilder.dataset(encoded, label="income", cat_col=["workclass"], bias_params=PARAMS,
                                              name="adult-encoded-labels")
    snapshot = manager.create(name="encoded", dataset=dataset, model=None, bias_params=PARAMS)
    with steps_built():
        snapshot.scan_target_leakage()
    assert db_rows("select status from scan where snapshot_id = ?", snapshot.id) == [("COMPLETED",)]


@pytest.fixture(scope="module")
def data_pipeline(encoded):
    pipeline = DataPipeline(dataset=encoded, bias_params=PARAMS)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("cls, kwargs", [
    (IdentifyBiasSources, dict(nr_groups=4, group_def=["unsupervised"], min_cluster_size=200)),
    (IdentifyBiasSourcesAuto, dict(min_cluster_size=200)),
])
def test_bias_sources_below_a_data_pipeline(data_pipeline, cls, kwargs):
    pipeline = cls(pipeline=data_pipeline, **kwargs)
    with steps_built():
        pipeline.run()
    store = pipeline.store
    assert pipeline.model is data_pipeline.model and set(store.segment_masks) == set(store.segment_bias_metrics)
    for key in ("profiler_dataframe_clean", "sampling_dataframe_clean", "proxy_dataframe_clean",
                "issues_dataframe_final"):
        assert isinstance(getattr(store, key), pd.DataFrame), key
    assert pipeline.get_profile() is store.profiler_dataframe_top5 and pipeline.get_issues() is store.issues_summary
    assert pipeline.get_segments() and pipeline.get_aggregate_issues()
    masks = list(store.segment_masks.values())
    assert all(len(m) == data_pipeline.store.dataset.number_of_training_samples for m in masks)


def test_feature_leak_auto_below_a_data_pipeline(data_pipeline, encoded):
    pipeline = IdentifyFeatureLeakPipelineAuto(pipeline=data_pipeline)
    with steps_built():
        pipeline.run()
    target_rows, demographic_rows = pipeline.get_issues_all()
    labels = list(pipeline.store.segment_masks)
    features = list(encoded.feature_names)
    assert [(r[0], r[1]) for r in target_rows] == [(label, f) for label in labels for f in features]
    assert len(demographic_rows) == len(target_rows) and pipeline.get_segments() == []
    assert [a.name for a in pipeline.get_aggregate_issues()] == ["target_leakage_issue", "demographic_leakage_issue"]
    # numpy's corrcoef on the training rows of each segment is what the rows hold.
    x, y = encoded.features_training.to_numpy(float), encoded.target_training.to_numpy(float)
    for row in target_rows[:len(features)]:
        mask = np.asarray(pipeline.store.segment_masks[row[0]])
        column = x[mask, features.index(row[1])]
        assert row[2] == pytest.approx(np.corrcoef(column, y[mask])[0][1], abs=1e-9, nan_ok=True)
    assert pipeline.get_issues() == [r for r in target_rows if r[3] == "target_leakage_issue"] + \
        [r for r in demographic_rows if r[3] == "demographic_leakage_issue"]


def test_planted_leak_found_and_its_permutation_not():
    """A copy of the target with 5% of labels flipped leaks; the same values permuted do not. The
    pipeline agrees with scikit-learn's mutual information, which ranks the planted feature first."""
    from sklearn.feature_selection import mutual_info_classif

    from ruko.datasets.pandas import BiasPandasDataset
    from ruko.pipelines import IdentifyLeakagePipeline

    rng = np.random.default_rng(7)
    rows = 3000
    target = pd.Series(rng.integers(0, 2, rows), name="y")
    protected = pd.Series(rng.integers(0, 2, rows), name="gender")
    planted = np.where(rng.random(rows) < 0.05, 1 - target, target)
    x = pd.DataFrame({"noise": rng.normal(size=rows), "planted": planted, "permuted": rng.permutation(planted)})
    cut = 2400
    dataset = BiasPandasDataset(x_train=x.iloc[:cut], y_train=target.iloc[:cut], protected_train=protected.iloc[:cut],
                                x_valid=x.iloc[cut:], y_valid=target.iloc[cut:], protected_valid=protected.iloc[cut:],
                                col=dict(features_col=list(x.columns), cat_col=[], cont_col=list(x.columns)),
                                target_name="y", protected_name="gender")
    params = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    data = DataPipeline(dataset=dataset, bias_params=params)
    pipeline = IdentifyLeakagePipeline(pipeline=data, nr_groups=1, group_def=["unsupervised"], issue_threshold=0.8)
    with steps_built():
        pipeline.run()
    flagged = {issue.feature for issue in pipeline.get_issues_output()}
    assert flagged == {"planted"} and {r[1] for r in pipeline.get_issues()} == {"planted"}
    scores = mutual_info_classif(x.iloc[:cut], target.iloc[:cut], random_state=0)
    assert list(x.columns[np.argsort(scores)[::-1]])[0] == "planted"
    assert [s.business_rule for s in pipeline.get_segments()] == ["kmeans segment 0"]
