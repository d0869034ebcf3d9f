"""Features in pandas' nullable dtypes ("Int64", "Float64", "boolean", with pd.NA in 5% of the rows)
scan as the same values in plain numpy dtypes do (float64 with NaN, 0/1 for booleans): every scan
returns and stores the same segments, masks, issues and aggregates, while the datasets keep their
own columns, checksums and profiles. Forms that already matched stay as guard cases. A nullable
target scans as its float64 form with NaN of the same role."""
import math
import os
import re
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import ruko
import ruko.pipelines
from ruko.biasparams import BiasParams
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.snapshots import SnapshotManager

ROWS = 5000
PARAMS = BiasParams(protected="p", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
# A rule clause on `f` (bare in the exploratory summary) that compares with a value or a list of values.
F_CLAUSE = re.compile(r"((?:`f`|\bf)\s+(?:==|!=|in)\s+)(\[[^\]]*\]|\S+)")


def tables():
    """Two tables with drift between them: `f` holds whole numbers 0-5 with NaN in 5% of the rows."""
    out = []
    for seed, shift in ((0, 0.0), (1, 0.8)):
        rng = np.random.default_rng(seed)
        f = np.round(rng.integers(0, 6, ROWS) + shift * (rng.random(ROWS) < 0.5))
        g = rng.normal(shift, 1, ROWS)
        p = rng.integers(0, 2, ROWS)
        y = ((f + g + p + rng.normal(0, 1, ROWS)) > 3).astype(int)
        f[rng.random(ROWS) < 0.05] = np.nan
        out.append(pd.DataFrame({"a": rng.integers(0, 4, ROWS), "f": f, "g": g, "p": p, "y": y}))
    return out


def as_form(table, form):
    """`table` with `f` in `form`; "float64 flags" is the plain form of the "boolean" one, "int64
    full", "float64 full" and "int 0/1" those of forms without a missing value. A form "... as
    category" holds the values of "..." as a categorical feature."""
    form = form.removesuffix(" as category")
    f = table["f"]
    flags = f % 2  # NaN stays NaN
    full = f.fillna(6).astype("int64")
    texts = full.map(lambda v: f"v{v}")
    column = {
        "float64": f,
        "float64 flags": flags,
        "Int64": pd.array([pd.NA if np.isnan(v) else int(v) for v in f], dtype="Int64"),
        "Float64": pd.array([pd.NA if np.isnan(v) else v for v in f], dtype="Float64"),
        "boolean": pd.array([pd.NA if np.isnan(v) else bool(v) for v in flags], dtype="boolean"),
        # forms without a missing value
        "int64 full": full,
        "float64 full": full.astype("float64"),
        "Float64 full": full.astype("Float64"),
        "int 0/1": full % 2,
        "bool": (full % 2).astype(bool),
        # forms that matched before (guards)
        "float32": f.astype("float32"),
        "int8": full.astype("int8"),
        "uint8": full.astype("uint8"),
        "category": pd.Categorical(texts, categories=[f"v{v}" for v in range(9)]),  # v7 and v8 unused
        "string": texts.astype("string"),
        "object": texts,
    }[form]
    return table.assign(f=column)


# Each form with the plain form it scans as; the guard forms with theirs.
PLAIN = {"Int64": "float64", "Float64": "float64", "boolean": "float64 flags",
         "boolean as category": "float64 flags as category"}
FULL_PLAIN = {"Float64 full": "float64 full", "bool": "int 0/1"}
GUARD_PLAIN = {"float32": "float64", "int8": "int64 full", "uint8": "int64 full", "category": "object",
               "string": "object"}
ALL_PLAIN = {**PLAIN, **FULL_PLAIN, **GUARD_PLAIN}
CATEGORICAL_F = {"category", "string", "object", "boolean as category", "float64 flags as category"}


def model():
    """Fitted on a table without `f`: the model is handed its own columns only."""
    base = tables()[0]
    return ruko.Model(model_fitted=LogisticRegression().fit(base[["a", "g"]], base["y"]), model_label="lr")


MODEL = None


def snapshot(form):
    base, later = (as_form(t, form) for t in tables())
    f_categorical = form in CATEGORICAL_F
    return snapshot_of(form, base, later, cat_col=["a", "p"] + ["f"] * f_categorical,
                       cont_col=["f"] * (not f_categorical) + ["g"])


def snapshot_of(name, base, later, **roles):
    global MODEL
    if MODEL is None:
        MODEL = model()
    datasets = [ruko.BiasDatasetBuilder.dataset(t, name=f"{name} {i}", label="y", bias_params=PARAMS, **roles)
                for i, t in enumerate((base, later))]
    manager = SnapshotManager(types.SimpleNamespace(id=None, name="nullable", _selection_criteria=None))
    return manager.create(name=name, dataset=datasets[0], comparison_dataset=datasets[1], model=MODEL,
                          bias_params=PARAMS)


def eda(snap):
    pipeline = ruko.pipelines.BiasEDAPipeline(snap.dataset, sensitive_features=["a", "f"], min_samples=100)
    pipeline.run()
    return (pipeline.get_EDA_summary(),)


# The README's scans, each as it is called there (the root-cause scans over every feature).
SCANS = {
    "drift": lambda s: s.scan_drift_metrics(drift_measures=["psi", "kolmogorov_smirnov"]),
    "target drift": lambda s: s.scan_target_drift_metrics(thresholds={"psi": (0.0, 0.1)}),
    "concept drift": lambda s: s.scan_concept_drift_metrics(thresholds={"kl_divergence": (0.0, 0.1)}, number_of_bins=5),
    "data issues": lambda s: s.scan_data_issues(),
    "expectations": lambda s: s.scan_expectations(json_suite=[
        {"expect_column_values_to_be_between": {"column": "f", "min_value": 1, "max_value": 4}},
        {"expect_column_values_to_not_be_null": {"column": "f"}}]),
    "data changes": lambda s: s.scan_data_changes(s),
    "bias sources": lambda s: s.scan_bias_sources(nr_groups=5),
    "bias sources auto": lambda s: s.scan_bias_sources(auto=True),
    "leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "target leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "demographic leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
    "exploratory": eda,
    "accuracy": lambda s: s.scan_accuracy_metrics(thresholds={"accuracy": (0.8, 1.0)}),
    "bias": lambda s: s.scan_bias_metrics(thresholds={"demographic_parity": (-0.1, 0.1)}),
    "accuracy rca": lambda s: s.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"]),
    "bias rca": lambda s: s.scan_bias_metrics_rca(thresholds={"demographic_parity": (-0.1, 0.1)},
                                                  metric_filter=["demographic_parity"]),
    "drift rca": lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"]),
    "target drift rca": lambda s: s.scan_target_drift_metrics_rca(drift_measures=["psi"]),
    "concept drift rca": lambda s: s.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"]),
}
# Failing on the unmended build: a TypeError or ValueError before any result.
FAILED_BEFORE = {"drift rca", "concept drift rca", "bias sources", "bias sources auto", "leakage", "target leakage",
                 "demographic leakage", "exploratory"}


def canonical(value):
    """A value of a result table in a form that compares by value: arrays and lists as tuples,
    sets sorted, NaN equal to NaN."""
    if isinstance(value, (np.ndarray, list, tuple, pd.Series)):
        return tuple(canonical(v) for v in value)
    if isinstance(value, (set, frozenset)):
        return tuple(sorted(map(repr, value)))
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, (np.floating, np.integer, np.bool_)):
        return canonical(value.item())
    return value


def stored_rows(scan_id):
    """The rows the scan stored, without their keys, sorted."""
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        out = {}
        for table in ("segment", "issue", "issueaggregate", "metric"):
            columns = [r[1] for r in connection.execute(f"pragma table_info({table})")]
            keep = [c for c in columns if c not in {"id", "scan_id", "segment_id", "parent_id"}]
            rows = connection.execute(f"select {', '.join(keep)} from {table} where scan_id = ? order by id", (scan_id,))
            out[table] = sorted((tuple(canonical(v) for v in row) for row in rows), key=repr)  # stored in any order
        return out


def outcome(form, scan, make=snapshot):
    """What `scan` gives on the snapshot `make` builds for `form`: its tables (or its error) and
    stored rows."""
    snap = make(form)  # a snapshot of its own: its scans are this one
    try:
        tables_ = SCANS[scan](snap)
    except (TypeError, ValueError) as error:
        return ("error", type(error).__name__, str(error))
    result = []
    for table in tables_:
        result.append((tuple(table.columns), [tuple(canonical(v) for v in row) for row in table.itertuples(index=False)]))
    return result, [stored_rows(s.id) for s in snap.get_all_scans()]


PLAIN_OUTCOMES = {}


def plain_outcome(form, scan):
    key = (ALL_PLAIN[form], scan)
    if key not in PLAIN_OUTCOMES:
        PLAIN_OUTCOMES[key] = outcome(ALL_PLAIN[form], scan)
    return PLAIN_OUTCOMES[key]


def in_boolean_words(value):
    """`value` (an outcome) with the values 0.0 / 1.0 of the rule clauses on `f` written False / True,
    as the rules of a categorical "boolean" feature write them; every other text stays as it is."""
    words = {"0.0": "False", "1.0": "True"}

    def clause(match):
        values = match[2]
        if values.startswith("["):
            return match[1] + "[" + ", ".join(words.get(v, v) for v in values[1:-1].split(", ")) + "]"
        return match[1] + words.get(values, values)

    if isinstance(value, str):
        return F_CLAUSE.sub(clause, value)
    if isinstance(value, (tuple, list)):
        return type(value)(in_boolean_words(v) for v in value)
    if isinstance(value, dict):
        return {k: in_boolean_words(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("form", list(PLAIN))
def test_a_nullable_feature_scans_as_its_plain_numpy_values(form, scan):
    expected = plain_outcome(form, scan)
    if form == "boolean as category":
        expected = in_boolean_words(expected)
    assert outcome(form, scan) == expected


@pytest.mark.parametrize("scan", ["leakage", "target leakage", "demographic leakage", "bias sources"])
@pytest.mark.parametrize("form", list(FULL_PLAIN))
def test_leakage_scans_read_nullable_and_boolean_features_as_float64(form, scan):
    expected = plain_outcome(form, scan)
    assert expected[0] != "error"
    assert outcome(form, scan) == expected


GUARD_SCANS = ["drift", "drift rca", "concept drift rca", "bias sources auto", "leakage", "exploratory", "data issues"]


@pytest.mark.parametrize("scan", GUARD_SCANS)
@pytest.mark.parametrize("form", list(GUARD_PLAIN))
def test_forms_that_matched_before_still_match(form, scan):
    assert outcome(form, scan) == plain_outcome(form, scan)


def test_rules_of_a_boolean_column_with_missing_values_read_back_as_on_its_plain_form():
    snap, plain = snapshot("boolean"), snapshot("float64 flags")
    rules = set()
    for scan in ["bias rca", "bias sources auto", "drift rca", "concept drift rca"]:
        segments = SCANS[scan](snap)[0]
        rules |= {rule for rule in segments["business_rule"] if "`f`" in rule}
    assert len(rules) > 10
    for rule in sorted(rules):
        for part in (DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION):
            assert (snap.dataset.get_eval(part, rule).to_numpy() == plain.dataset.get_eval(part, rule).to_numpy()).all()


def test_scans_leave_the_dataset_its_own_columns_checksum_and_profile():
    snap = snapshot("Int64")
    dataset = snap.dataset
    tables = {name: value for name, value in vars(dataset).items() if isinstance(value, pd.DataFrame)}
    checksum, overall, profile = dict(dataset.checksum), dataset.overall_checksum, repr(dataset.generate_data_profile())
    for scan in ["drift rca", "bias sources auto", "exploratory", "data issues"]:
        SCANS[scan](snap)
    assert snap.dataset is dataset
    for name, table in tables.items():
        assert getattr(dataset, name) is table
        assert str(table["f"].dtype) == "Int64"
    assert (dataset.checksum, dataset.overall_checksum) == (checksum, overall)
    assert repr(dataset.generate_data_profile()) == profile
    # the stored data and its profile are those of the dataset itself
    assert str(dataset.features_training["f"].dtype) == "Int64"


def test_a_dataset_that_defers_its_checksums_keeps_them_its_own():
    from ruko.metrics import demographic_parity
    base = as_form(tables()[0], "Int64")
    dataset = ruko.BiasDatasetBuilder.dataset(base, label="y", cat_col=["a", "p", "f"], cont_col=["g"], bias_params=PARAMS,
                                              name="binned")

    def binned():
        pipeline = ruko.pipelines.DataPipeline(dataset, bias_params=PARAMS, metrics=[demographic_parity])
        pipeline.run()
        return pipeline.store.binned_dataset

    deferred = binned()
    assert vars(deferred)["_checksum"] is None and str(deferred.features_training["f"].dtype) == "Int64"
    pipeline = ruko.pipelines.BiasEDAPipeline(deferred, sensitive_features=["a", "f"], min_samples=100)
    pipeline.run()
    assert len(pipeline.get_EDA_summary()) > 1
    assert vars(deferred)["_checksum"] is None  # the run neither filled nor replaced them
    assert deferred.checksum == binned().checksum


@pytest.mark.parametrize("form", ["Int64", "Float64", "boolean"])
def test_the_data_pipeline_bins_and_fits_a_continuous_nullable_feature_as_its_plain_values(form):
    from ruko.metrics import demographic_parity

    def run(form):
        dataset = ruko.BiasDatasetBuilder.dataset(as_form(tables()[0], form), label="y", cat_col=["a", "p"],
                                                  cont_col=["f", "g"], bias_params=PARAMS, name=form)
        pipeline = ruko.pipelines.DataPipeline(dataset, bias_params=PARAMS, metrics=[demographic_parity])
        pipeline.run()  # the default forest is fitted on the features
        store = pipeline.store
        return store, [repr(store.kpis)] + [repr(list(getattr(store, key).values()))
                                            for key in ("computed_metrics", "protected_metrics", "diff_metrics")]

    store, results = run(form)
    plain_store, plain_results = run(PLAIN[form])
    assert results == plain_results
    pd.testing.assert_frame_equal(store.binned_dataset.features_training, plain_store.binned_dataset.features_training)


# ---------------------------------------------------------------- nullable targets


def target_column(y, form):
    """`y` (0/1 floats with NaN) in `form`: "float64" as it is, "bool" or "int 0/1" with the missing
    rows as 0, or a nullable dtype with pd.NA."""
    if form == "float64":
        return y
    if form in ("bool", "int 0/1"):
        return y.fillna(0).astype(bool if form == "bool" else "int64")
    values = [pd.NA if np.isnan(v) else (bool(v) if form == "boolean" else v) for v in y]
    return pd.array(values, dtype=form)


def target_snapshot(form, feature="float64 full", f_categorical=False):
    """The tables with `f` in `feature` and the target `y` missing in 5% of the rows, in `form`;
    `y` is categorical in every form (a 0/1 float64 target of this size is guessed so too)."""
    frames = []
    for i, table in enumerate(tables()):
        y = table["y"].astype("float64").mask(np.random.default_rng(10 + i).random(ROWS) < 0.05)
        frames.append(as_form(table, feature).assign(y=target_column(y, form)))
    return snapshot_of(f"target {form}", *frames, cat_col=["a", "p", "y"] + ["f"] * f_categorical,
                       cont_col=["f"] * (not f_categorical) + ["g"])


TARGET_FORMS = ["Int64", "Float64", "boolean", "Int8"]
# On the unmended build the "boolean" target failed with a TypeError after its scan row was stored
# (target drift, accuracy, bias, both metric root-cause scans, bias sources, leakage, target
# leakage) and gave other segments in both drift root-cause scans over the target; "Int64",
# "Float64" and "Int8" gave other segments there.
TARGET_OUTCOMES = {}


@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("form", TARGET_FORMS)
def test_a_nullable_target_scans_as_its_float64_values(form, scan):
    if scan not in TARGET_OUTCOMES:
        TARGET_OUTCOMES[scan] = outcome("float64", scan, target_snapshot)
    expected = TARGET_OUTCOMES[scan]
    assert (expected[0] == "error") == (scan == "bias sources auto")  # it refuses missing training targets
    assert outcome(form, scan, target_snapshot) == expected


@pytest.mark.parametrize("f_categorical", [False, True])
@pytest.mark.parametrize("target", ["float64", "boolean"])
def test_target_leakage_reads_a_bool_feature_as_0_1_beside_a_target_with_missing_values(target, f_categorical):
    bool_feature, int_feature = (outcome(target, "target leakage", lambda t: target_snapshot(t, feature, f_categorical))
                                 for feature in ("bool", "int 0/1"))
    assert int_feature[0] != "error"
    assert bool_feature == int_feature


def test_scans_leave_a_nullable_target_in_its_dataset():
    snap = target_snapshot("boolean")
    dataset = snap.dataset
    checksum, overall, profile = dict(dataset.checksum), dataset.overall_checksum, repr(dataset.generate_data_profile())
    for scan in ["target drift rca", "accuracy", "leakage", "exploratory"]:
        SCANS[scan](snap)
    for series in (dataset.target, dataset.target_training, dataset.target_validation):
        assert str(series.dtype) == "boolean" and series.isna().any()
    assert all(str(table["y"].dtype) == "boolean" for table in vars(dataset).values()
               if isinstance(table, pd.DataFrame) and "y" in table)
    assert (dataset.checksum, dataset.overall_checksum) == (checksum, overall)
    assert repr(dataset.generate_data_profile()) == profile
