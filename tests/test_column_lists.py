"""Parameters that take a list of column names: one text given there is refused by name before
anything is built or stored (iterated, it would name its letters, and `"age" in "wage"` holds);
role names of the table comparison that neither table holds are refused; and continuous columns
that have no minimum and maximum to compare (unordered categoricals, text beside a table without
rows) are named before the comparison runs."""
import re
import types

import numpy as np
import pandas as pd
import pytest

import ruko
import ruko.pipelines as pipelines
from ruko.biasparams import BiasParams
from ruko.snapshots import SnapshotManager
from ruko.transforms import EncodeLabels

PARAMS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def table(rows=300, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"g": rng.choice(["a", "b", "c"], rows), "age": rng.integers(18, 70, rows).astype(float),
                         "wage": rng.normal(50, 10, rows), "sex": rng.integers(0, 2, rows),
                         "p": rng.integers(0, 2, rows), "y": rng.integers(0, 2, rows)})


def bias_dataset(seed):
    return ruko.BiasDatasetBuilder.dataset(table(seed=seed), label="y", prediction="p", cat_col=["g"],
                                           bias_params=PARAMS, register_creation=False)


@pytest.fixture(scope="module")
def datasets():
    return bias_dataset(0), bias_dataset(1)


@pytest.fixture(scope="module")
def snapshot(datasets):
    return SnapshotManager(types.SimpleNamespace(id="column-lists")).create(
        name="column lists", dataset=datasets[0], comparison_dataset=datasets[1], model=None, bias_params=PARAMS)


def frame_and_array():
    frame = table().drop(columns=["p"])
    return frame, frame.to_numpy(dtype=object)


def build_simple(**kw):
    return ruko.SimpleDatasetBuilder.dataset(table(), label="y", register_creation=False, **kw)


def build_bias(**kw):
    return ruko.BiasDatasetBuilder.dataset(table(), label="y", bias_params=PARAMS, register_creation=False, **kw)


def from_frame(builder, **kw):
    frame, _ = frame_and_array()
    extra = {"protected_feature": "sex"} if builder is ruko.BiasDatasetBuilder else {}
    return builder.from_dataframe(frame, target_feature="y", **extra, **kw)


def from_array(builder, names=None, **kw):
    frame, array = frame_and_array()
    extra = {"protected_feature": "sex"} if builder is ruko.BiasDatasetBuilder else {}
    return builder.from_nparray(array, feature_names=list(frame.columns) if names is None else names,
                                target_feature="y", **extra, **kw)


def compare(**kw):
    a, b = table(seed=0), table(seed=1)
    roles = {"categorical_features": ["g"], "continuous_features": ["age", "wage"]}
    roles.update(kw)
    return ruko.get_data_issues(a, b, **roles)


def two_columns():
    return table()[["g", "age"]]


def encoded():
    return EncodeLabels.encode(data=two_columns(), cont_col=["age"], cat_col=["g"])


BUILDERS = [(ruko.SimpleDatasetBuilder, "simple"), (ruko.BiasDatasetBuilder, "bias")]
BUILDER_CASES = []
for builder, kind in BUILDERS:
    build = build_simple if kind == "simple" else build_bias
    for param in ("cat_col", "cont_col", "id_col", "date_col"):
        BUILDER_CASES.append((f"{kind}-dataset-{param}", param, "age",
                              lambda ds, snap, build=build, param=param: build(**{param: "age"})))
    for param in ("cat_features", "cont_features", "id_features", "date_features"):
        BUILDER_CASES.append((f"{kind}-from_dataframe-{param}", param, "age",
                              lambda ds, snap, b=builder, param=param: from_frame(b, **{param: "age"})))
        BUILDER_CASES.append((f"{kind}-from_nparray-{param}", param, "age",
                              lambda ds, snap, b=builder, param=param: from_array(b, **{param: "age"})))
    BUILDER_CASES.append((f"{kind}-from_nparray-feature_names", "feature_names", "gawsy",
                          lambda ds, snap, b=builder: from_array(b, names="gawsy")))

SCAN_CASES = [
    ("scan_drift_metrics", "features", "age", lambda ds, snap: snap.scan_drift_metrics(features="age")),
    ("scan_drift_metrics_rca", "features", "age", lambda ds, snap: snap.scan_drift_metrics_rca(features="age")),
    ("scan_concept_drift_metrics_rca", "features", "age",
     lambda ds, snap: snap.scan_concept_drift_metrics_rca(features="age")),
    ("scan_accuracy_metrics_rca", "rca_search_features", "age",
     lambda ds, snap: snap.scan_accuracy_metrics_rca(rca_search_features="age")),
    ("scan_bias_metrics_rca", "rca_search_features", "age",
     lambda ds, snap: snap.scan_bias_metrics_rca(rca_search_features="age")),
] + [
    (f"scan_data_issues-{param}", param, "wage", lambda ds, snap, param=param: snap.scan_data_issues(**{param: "wage"}))
    for param in ("filter_ids", "identical_feature_filter", "missing_category_feature_filter",
                  "unknown_category_feature_filter", "range_feature_filter", "duplicate_features_subset")
]

OTHER_CASES = [
    (f"get_data_issues-{param}", param, "wage", lambda ds, snap, param=param: compare(**{param: "wage"}))
    for param in ("categorical_features", "continuous_features", "identical_feature_filter", "range_feature_filter",
                  "missing_category_feature_filter", "unknown_category_feature_filter")
] + [
    ("IdentifyFeatureDriftPipeline", "features", "age",
     lambda ds, snap: pipelines.IdentifyFeatureDriftPipeline(datasets=list(ds), features="age")),
    ("IdentifyFeatureDriftIssuesRCA", "features", "age",
     lambda ds, snap: pipelines.IdentifyFeatureDriftIssuesRCA(base_dataset=ds[0], comparison_dataset=ds[1],
                                                              features="age")),
    ("IdentifyConceptDriftIssuesRCA", "features", "age",
     lambda ds, snap: pipelines.IdentifyConceptDriftIssuesRCA(base_dataset=ds[0], comparison_dataset=ds[1],
                                                              features="age")),
    ("IdentifyAccuracyMetricIssuesRCA", "split_on_features", "age",
     lambda ds, snap: pipelines.IdentifyAccuracyMetricIssuesRCA(dataset=ds[0], bias_params=PARAMS,
                                                                split_on_features="age")),
    ("IdentifyBiasMetricIssuesRCA", "split_on_features", "age",
     lambda ds, snap: pipelines.IdentifyBiasMetricIssuesRCA(dataset=ds[0], bias_params=PARAMS,
                                                            split_on_features="age")),
    ("BiasEDAPipeline", "sensitive_features", "gg", lambda ds, snap: pipelines.BiasEDAPipeline(ds[0], sensitive_features="gg")),
    ("encode-cat_col", "cat_col", "g",
     lambda ds, snap: EncodeLabels.encode(data=two_columns(), cont_col=["age"], cat_col="g")),
    ("encode-cont_col", "cont_col", "age",
     lambda ds, snap: EncodeLabels.encode(data=two_columns(), cont_col="age", cat_col=["g"])),
    ("decode-cat_col", "cat_col", "g",
     lambda ds, snap: EncodeLabels.decode(encoded()[1], encoded()[0], cont_col=["age"], cat_col="g")),
    ("decode-cont_col", "cont_col", "age",
     lambda ds, snap: EncodeLabels.decode(encoded()[1], encoded()[0], cont_col="age", cat_col=["g"])),
]

CASES = BUILDER_CASES + SCAN_CASES + OTHER_CASES


@pytest.mark.parametrize("param, text, call", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_one_text_for_a_list_of_names_is_refused(datasets, snapshot, param, text, call):
    scans = len(snapshot.get_all_scans())
    with pytest.raises(TypeError, match=re.escape(f"{param}=['{text}']")) as refused:
        call(datasets, snapshot)
    assert str(refused.value).startswith(f"{param} takes a list of column names")
    assert len(snapshot.get_all_scans()) == scans  # no scan row was written


@pytest.mark.parametrize("kw", [dict(cat_col=()), dict(cat_col=("g",)), dict(cat_col=pd.Index(["g"]))])
def test_other_forms_of_a_list_build_as_before(kw):
    # Not a new refusal: a tuple, an empty one and a pandas Index keep building as they do.
    dataset = build_simple(**kw)
    assert list(dataset.categorical_features) == list(kw["cat_col"])


def test_role_name_of_neither_table_is_refused():
    with pytest.raises(ValueError, match=r"neither table has a column named \['wgae'\], listed in continuous_features"):
        compare(continuous_features=["wgae", "age"])
    with pytest.raises(ValueError, match=r"\['x', 'wgae'\], listed in categorical_features and continuous_features"):
        compare(categorical_features=["g", "x"], continuous_features=["wgae", "x"])


def test_role_name_of_one_table_stays_a_missing_feature():
    # Not a new refusal: a name that one table holds is reported as today.
    a, b = table(seed=0), table(seed=1).drop(columns=["wage"])
    found = ruko.get_data_issues(a, b, categorical_features=["g"], continuous_features=["age", "wage"])
    assert ("Missing feature", None, "wage") in [(r.name, r.feature, r.value) for r in found]


def pair_with(form, comparison_rows):
    a, b = table(seed=0), table(seed=1).head(comparison_rows)
    a["c"], b["c"] = np.resize(["p", "q", "r"], len(a)), np.resize(["q", "r", "s"], len(b))
    return a.astype({"c": form}), b.astype({"c": form})


@pytest.mark.parametrize("form, holds, comparison_rows", [
    ("category", "categories", 300), ("category", "categories", 0), ("string", "text", 0), ("object", "text", 0)])
def test_continuous_column_without_range_is_named(form, holds, comparison_rows):
    a, b = pair_with(form, comparison_rows)
    with pytest.raises(ValueError, match=re.escape(f"the feature 'c' is continuous but holds {holds}. List it in "
                                                   "categorical_features rather than continuous_features "
                                                   "(categorical_features=['g', 'c'])")):
        ruko.get_data_issues(a, b, categorical_features=["g"], continuous_features=["c", "age"])


@pytest.mark.parametrize("gaps", [False, True])
def test_string_dtype_continuous_feature_with_rows_still_compared(gaps):
    a, b = pair_with("string", 300)
    if gaps:
        a.loc[::7, "c"] = pd.NA
    found = ruko.get_data_issues(a, b, categorical_features=["g"], continuous_features=["c", "age"])
    assert [(r.name, r.feature, r.value) for r in found if r.feature == "c"] == [("Max value above base", "c", "s")]


def test_string_dtype_continuous_feature_still_scanned():
    a, b = pair_with("string", 300)
    base, comparison = (ruko.SimpleDatasetBuilder.dataset(t, label="y", cat_col=["g"], register_creation=False)
                        for t in (a, b))
    assert isinstance(base.feature("c").dtype, pd.StringDtype) and "c" in base.continuous_features
    snap = SnapshotManager(types.SimpleNamespace(id="column-lists")).create(
        name="string range", dataset=base, comparison_dataset=comparison, model=None)
    snap.scan_data_issues()
    assert len(snap.get_all_scans()) == 1
