"""Natural mistakes meet a clear refusal before anything runs: unknown names and malformed values in
a scan's arguments, a bias root-cause scan without bias parameters, a bias scan whose
individual_fairness would meet text features, and the wrong kind of object where a dataset or a
snapshot belongs; each error names what was wrong and what would be right."""
import os
import sqlite3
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


# ---------------------------------------------------------------- columns the scans cannot read as numbers
def odd_snapshot(kind, seed=0):
    """A bias snapshot whose data has one column these scans cannot take as numbers. `kind`: a
    continuous datetime feature 'when' ("naive", "UTC", "Europe/Warsaw"), a text target "yes" /
    "no" ("text target": object, "string target": pandas string), a text protected column "M" /
    "F" ("text protected"), or a target missing in two training rows ("missing target"). The
    stored predictions are in the target's own labels."""
    def table(seed):
        rng = np.random.default_rng(seed)
        x = pd.DataFrame({"age": rng.integers(18, 70, 400), "income": rng.normal(50, 10, 400)})
        gender = pd.Series(rng.integers(0, 2, 400), name="gender")
        y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, 400) > 52).astype(int), name="y")
        return x, gender, y

    x, gender, y = table(seed)
    prediction = y.where(np.arange(400) % 5 > 0, 1 - y).rename("p")
    params = PARAMS
    if kind in ("naive", "UTC", "Europe/Warsaw"):
        when = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(400) * (seed + 1), unit="h"))
        x["when"] = when if kind == "naive" else when.dt.tz_localize(kind)
    elif kind in ("text target", "string target"):
        y, prediction = (pd.Series(np.where(s == 1, "yes", "no"), name=s.name) for s in (y, prediction))
        if kind == "string target":
            y = y.astype("string")
        params = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label="yes",
                            negative_outcome_label="no")
    elif kind == "text protected":
        gender = pd.Series(np.where(gender == 1, "M", "F"), name="gender")
        params = BiasParams(protected="gender", privileged="M", unprivileged="F", positive_outcome_label=1,
                            negative_outcome_label=0)
    elif kind == "missing target":
        y = y.astype(float)
        y[[5, 150]] = np.nan
    parts = {}
    for prefix, obj in [("x", x), ("y", y), ("protected", gender), ("prediction", prediction)]:
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
            parts[f"{prefix}_{split}"] = piece
    dataset = BiasPandasDataset(**parts, prediction_name="p", target_name="y", protected_name="gender",
                                col=dict(features_col=list(x.columns), cont_col=list(x.columns), cat_col=[]))
    return dataset, params


def odd_scan(kind):
    dataset, params = odd_snapshot(kind)
    model = None
    if kind == "missing target":  # the bias-source and leakage scans fit around this model
        model = Model(model_fitted=LogisticRegression(max_iter=1000).fit(dataset.features_training,
                                                                        dataset.target_training.fillna(0)))
    return SnapshotManager(types.SimpleNamespace(id="refusals")).create(
        name=kind, dataset=dataset, comparison_dataset=odd_snapshot(kind, seed=1)[0], model=model, bias_params=params)


DATETIME_REFUSED = ["scan_target_drift_metrics_rca", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca",
                    "scan_bias_metrics", "scan_bias_sources", "scan_bias_sources(auto=True)", "scan_leakage",
                    "scan_target_leakage", "scan_demographic_leakage"]
SCAN_CALLS = {
    "scan_target_drift_metrics_rca": lambda s: s.scan_target_drift_metrics_rca(drift_measures=["psi"]),
    "scan_concept_drift_metrics": lambda s: s.scan_concept_drift_metrics(thresholds={"kl_divergence": (0.0, 0.1)}),
    "scan_accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(metric_filter=["accuracy"]),
    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "scan_bias_metrics_rca(rca_search_features=['age'])": lambda s: s.scan_bias_metrics_rca(
        metric_filter=["demographic_parity"], rca_search_features=["age"]),
    "scan_bias_metrics": lambda s: s.scan_bias_metrics(thresholds={"demographic_parity": (-0.1, 0.1)}),
    "scan_bias_metrics(metric_filter=['demographic_parity'])": lambda s: s.scan_bias_metrics(
        thresholds={"demographic_parity": (-0.1, 0.1)}, metric_filter=["demographic_parity"]),
    "scan_bias_sources": lambda s: s.scan_bias_sources(nr_groups=3),
    "scan_bias_sources(auto=True)": lambda s: s.scan_bias_sources(auto=True),
    "scan_leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "scan_target_leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
    "scan_data_issues": lambda s: s.scan_data_issues(),
}
TEXT_TARGET = (r"^{scan} needs numeric target values, but the target column 'y' holds text\. Encode it first, for "
               r"example with ruko\.transforms\.EncodeLabels\(\).*cat_col=\['y'\]\).*; the outcome labels "
               r"\(positive_outcome_label, negative_outcome_label\) are then given as the codes\.$")
TEXT_PROTECTED = (r"^{scan} needs numeric protected values, but the protected column 'gender' holds text\. Encode it "
                  r"first, .*cat_col=\['gender'\]\).*; the privileged and unprivileged values are then given as the "
                  r"codes\.$")
DATETIME = (r"^The feature 'when' holds datetimes, and datetime features are not used by {scan}: leave it out of "
            r"features or out of the dataset\.$")
MISSING = (r"^scan_bias_sources\(auto=True\) fits models on the training rows' target, but the target column 'y' "
           r"holds 2 missing values there: .*\(auto=False\)\.$")
ODD_COLUMNS = (
    [(kind, call, DATETIME.format(scan="individual_fairness in scan_bias_metrics" if call == "scan_bias_metrics"
                                  else call.split("(")[0]))
     for kind in ("naive", "UTC", "Europe/Warsaw") for call in DATETIME_REFUSED]
    + [(kind, "scan_concept_drift_metrics",
        r"^The feature 'when' holds zone-aware datetimes, and zone-aware datetime features are not used by "
        r"scan_concept_drift_metrics: leave it out")
       for kind in ("UTC", "Europe/Warsaw")]
    + [("naive", "scan_concept_drift_metrics", None), ("UTC", "scan_data_issues", None),
       ("Europe/Warsaw", "scan_data_issues", None),
       ("naive", "scan_bias_metrics(metric_filter=['demographic_parity'])", None),
       ("UTC", "scan_bias_metrics_rca(rca_search_features=['age'])", None)]
    + [(kind, call, TEXT_TARGET.format(scan=call.split("(")[0]))
       for kind in ("text target", "string target")
       for call in ("scan_bias_metrics", "scan_bias_sources", "scan_bias_sources(auto=True)", "scan_leakage",
                    "scan_target_leakage")]
    + [("text target", call, None) for call in ("scan_demographic_leakage", "scan_bias_metrics_rca",
                                                "scan_bias_metrics(metric_filter=['demographic_parity'])")]
    + [("text protected", call, TEXT_PROTECTED.format(scan=call.split("(")[0]))
       for call in ("scan_bias_sources", "scan_bias_sources(auto=True)", "scan_leakage", "scan_demographic_leakage")]
    + [("text protected", call, None) for call in ("scan_bias_metrics", "scan_target_leakage")]
    + [("missing target", "scan_bias_sources(auto=True)", MISSING)]
    + [("missing target", call, None) for call in ("scan_bias_sources", "scan_leakage", "scan_target_leakage",
                                                   "scan_demographic_leakage", "scan_bias_metrics",
                                                   "scan_bias_metrics_rca")]
)


@pytest.mark.parametrize("kind, call, refused", ODD_COLUMNS, ids=[f"{k}-{c}" for k, c, _ in ODD_COLUMNS])
def test_columns_a_scan_cannot_read_as_numbers_are_refused_before_it_starts(kind, call, refused, started):
    """A datetime feature, a text target or protected column, or a training target with missing
    values is refused, with the column's name, by exactly the scans that would fail on it midway;
    the others run."""
    snap = odd_scan(kind)
    if refused is None:
        segments, issues, aggregates = SCAN_CALLS[call](snap)
        assert started[0] == 1 and len(aggregates) > 0
        return
    with pytest.raises(ValueError, match=refused):
        SCAN_CALLS[call](snap)
    assert started[0] == 0


# ---------------------------------------------------------------- text or categories given as continuous
def stored_rows():
    """The number of rows of the scan, snapshot and profile tables of the test database."""
    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    with sqlite3.connect(path) as connection:
        return [connection.execute(f"select count(*) from {table}").fetchone()[0]
                for table in ("scan", "snapshot", "datafeatureprofile")]


def role_table(kind, seed):
    """Features 'a' (numbers), 'c' (text, listed in cat_col) and 't': text ("text"), a pandas
    categorical of texts ("category") or numbers written as text ("numbers as text")."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"a": rng.normal(size=300), "c": rng.choice(["x", "y"], 300),
                          "t": rng.choice(["p", "q", "r"], 300), "y": rng.integers(0, 2, 300)})
    if kind == "category":
        table["t"] = table["t"].astype("category")
    elif kind == "numbers as text":
        table["t"] = rng.integers(0, 5, 300).astype(str)
    return table


def role_snapshot(kind, cat_col=("c",), generate_data_profiles=False):
    import ruko
    base, later = (ruko.SimpleDatasetBuilder.dataset(role_table(kind, seed), label="y", cat_col=list(cat_col),
                                                     name=f"roles {seed}") for seed in (0, 1))
    return ruko.projects.open("roles").snapshots.create(name=kind, dataset=base, comparison_dataset=later, model=None,
                                                        generate_data_profiles=generate_data_profiles)


ROLE_CALLS = {
    "scan_drift_metrics()": lambda s: s.scan_drift_metrics(),
    "scan_drift_metrics(features=['t'])": lambda s: s.scan_drift_metrics(features=["t", "a"]),
    "scan_concept_drift_metrics": lambda s: s.scan_concept_drift_metrics(thresholds=None),
    "scan_drift_metrics_rca(features=['t'])": lambda s: s.scan_drift_metrics_rca(features=["t"]),
    "scan_drift_metrics_rca(features=['a'])": lambda s: s.scan_drift_metrics_rca(features=["a"]),
    "scan_target_drift_metrics_rca": lambda s: s.scan_target_drift_metrics_rca(),
    "scan_concept_drift_metrics_rca(features=['a'])": lambda s: s.scan_concept_drift_metrics_rca(features=["a"]),
    "scan_data_changes": lambda s: s.scan_data_changes(s),
    "BiasEDAPipeline": lambda s: BiasEDAPipeline(s.dataset, min_samples=50).run(),
    "scan_data_issues": lambda s: s.scan_data_issues(),
    # calls that read no such column
    "scan_drift_metrics(features=['a'])": lambda s: s.scan_drift_metrics(features=["a"]),
    "scan_target_drift_metrics": lambda s: s.scan_target_drift_metrics(thresholds=None),
    "BiasEDAPipeline(sensitive_features=['a'])": lambda s: BiasEDAPipeline(
        s.dataset, sensitive_features=["a"], min_samples=50).run(),
    "scan_expectations": lambda s: s.scan_expectations(json_suite=[
        {"expect_column_values_to_be_between": {"column": "a", "min_value": -1, "max_value": 1}}]),
}
READ_AS_NUMBERS = list(ROLE_CALLS)[:9]
READ_NOT = list(ROLE_CALLS)[10:]


@pytest.mark.parametrize("kind, holds, call", [
    (kind, holds, call) for kind, holds in [("text", "text"), ("category", "categories")]
    for call in READ_AS_NUMBERS + ["snapshot with generate_data_profiles"]] + [
    ("category", "categories", "scan_data_issues")])  # the data-issue ranges order texts
def test_text_or_categories_taken_as_continuous_are_refused_before_anything_is_stored(kind, holds, call, started):
    """A builder given cat_col takes the text column 't' as continuous; each call that would read
    it as numbers names it before anything is stored."""
    snap = None if call.startswith("snapshot") else role_snapshot(kind)
    before = stored_rows()
    message = (rf" reads continuous features as numbers: the feature 't' is continuous but holds {holds}\. "
               r"List it in cat_col when building the dataset \(cat_col=\['c', 't'\]\)\.$")
    with pytest.raises(ValueError, match=message):
        role_snapshot(kind, generate_data_profiles=True) if snap is None else ROLE_CALLS[call](snap)
    assert started[0] == 0 and stored_rows() == before


def test_each_text_or_categorical_feature_taken_as_continuous_is_named(started):
    import ruko
    table = role_table("text", 0).assign(u=lambda t: t.c.astype("category"), v=lambda t: t.c)
    dataset = ruko.SimpleDatasetBuilder.dataset(table, label="y", cat_col=["c", "v"], name="roles many")
    snap = ruko.projects.open("roles").snapshots.create(name="many", dataset=dataset, comparison_dataset=dataset,
                                                        model=None)
    with pytest.raises(ValueError, match=r"^scan_drift_metrics reads continuous features as numbers: the feature 't' "
                                         r"is continuous but holds text; the feature 'u' is continuous but holds "
                                         r"categories\. List them in cat_col .*\(cat_col=\['c', 't', 'u', 'v'\]\)\.$"):
        snap.scan_drift_metrics()
    assert started[0] == 0


def outcome(snap, call):
    """What a call gives: its three tables' values, or the exploratory summary."""
    if call.startswith("BiasEDAPipeline"):
        pipeline = BiasEDAPipeline(snap.dataset, sensitive_features=None if call == "BiasEDAPipeline" else ["a"],
                                   min_samples=50)
        pipeline.run()
        return [pipeline.get_EDA_summary()]
    return list(ROLE_CALLS[call](snap))


@pytest.mark.parametrize("kind, call", [(k, c) for k in ("text", "category") for c in READ_NOT]
                         + [("text", "scan_data_issues")]
                         + [("numbers as text", c) for c in READ_AS_NUMBERS + READ_NOT + ["scan_data_issues"]])
def test_calls_that_read_no_text_as_numbers_still_run(kind, call, started):
    """Calls that read no text as numbers run; where their results involve only 'a' and the
    target, they equal those of the dataset that lists 't' in cat_col. Numbers written as text
    are numbers."""
    snap = role_snapshot(kind)
    result = outcome(snap, call)
    assert started[0] >= (0 if call.startswith("BiasEDAPipeline") else 1)
    if call in READ_NOT and call != "scan_expectations":
        for got, listed in zip(result, outcome(role_snapshot(kind, cat_col=("c", "t")), call)):
            pd.testing.assert_frame_equal(got, listed)


# ---------------------------------------------------------------- numbers in one dataset, texts in the other
def split_kinds_snapshot(numbers_first, cat_col=("z",)):
    """Feature 'z' holds numbers 1, 2, 3 in one dataset and texts "p", "q" in the other."""
    import ruko

    def table(seed, numbers):
        rng = np.random.default_rng(seed)
        z = [int(v) for v in rng.integers(1, 4, 300)] if numbers else list(rng.choice(["p", "q"], 300))
        return pd.DataFrame({"a": rng.normal(size=300), "z": z, "y": rng.integers(0, 2, 300)})

    base, later = (ruko.SimpleDatasetBuilder.dataset(table(seed, numbers), label="y", cat_col=list(cat_col),
                                                     name=f"kinds {seed}")
                   for seed, numbers in ((0, numbers_first), (1, not numbers_first)))
    return ruko.projects.open("kinds").snapshots.create(name="kinds", dataset=base, comparison_dataset=later, model=None)


MIXED_ACROSS = r"^{scan}: the column 'z' mixes numbers and texts, which have no common order, and {why}\. {instead}"
SPLIT_KINDS = [
    ("scan_drift_metrics", ("z",), lambda s: s.scan_drift_metrics(),
     MIXED_ACROSS.format(scan="scan_drift_metrics", why="kolmogorov_smirnov sorts the values it tests",
                         instead=r"Measure it with drift_measures=\['psi', 'jensen_shannon'\] only, or hold")),
    ("scan_concept_drift_metrics", ("z",), lambda s: s.scan_concept_drift_metrics(thresholds=None),
     MIXED_ACROSS.format(scan="scan_concept_drift_metrics", why="the concept-drift tables sort its classes",
                         instead="Hold")),
    ("scan_data_issues", (), lambda s: s.scan_data_issues(),
     MIXED_ACROSS.format(scan="scan_data_issues", why="the range check compares its smallest and largest values",
                         instead="List it in cat_col when building the dataset, or hold")),
]


@pytest.mark.parametrize("numbers_first", [True, False], ids=["numbers in the base", "texts in the base"])
@pytest.mark.parametrize("call, cat_col, run, refused", SPLIT_KINDS, ids=[c for c, *_ in SPLIT_KINDS])
def test_column_with_numbers_in_one_dataset_and_texts_in_the_other_is_named(call, cat_col, run, refused, numbers_first,
                                                                             started):
    snap = split_kinds_snapshot(numbers_first, cat_col)
    before = stored_rows()
    with pytest.raises(ValueError, match=refused + r".*table\['z'\]\.astype\(str\)"):
        run(snap)
    assert started[0] == 0 and stored_rows() == before


# ---------------------------------------------------------------- a text feature left out of cat_col
def job_snapshot():
    """300 rows with a text feature 'job' (three jobs) that cat_col leaves out, and predictions."""
    import ruko

    rng = np.random.default_rng(0)
    table = pd.DataFrame({"age": rng.integers(18, 70, 300).astype(float),
                          "job": rng.choice(["clerk", "nurse", "cook"], 300), "g": rng.choice(["a", "b"], 300),
                          "sex": rng.integers(0, 2, 300), "y": rng.integers(0, 2, 300)})
    table["p"] = table.y.where(rng.random(300) > 0.2, 1 - table.y)
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    dataset = ruko.BiasDatasetBuilder.dataset(table, label="y", cat_col=["g"], prediction="p", name="jobs",
                                              bias_params=params)
    return ruko.projects.open("jobs").snapshots.create(name="jobs", dataset=dataset, comparison_dataset=dataset,
                                                       model=None, bias_params=params)


@pytest.mark.parametrize("call, run", [
    ("scan_accuracy_metrics_rca", lambda s: s.scan_accuracy_metrics_rca()),
    ("scan_accuracy_metrics_rca", lambda s: s.scan_accuracy_metrics_rca(rca_search_features=["job"])),
    ("scan_bias_metrics_rca", lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"])),
    ("scan_bias_metrics_rca", lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"],
                                                                rca_search_features=["age", "job"])),
])
def test_metric_root_cause_scans_name_a_text_feature_taken_as_continuous(call, run, started):
    """The trees split on continuous features as numbers: the text feature is named, as the drift
    root-cause scan names it, before anything is stored."""
    snap = job_snapshot()
    before = stored_rows()
    with pytest.raises(ValueError, match=rf"^{call} reads continuous features as numbers: the feature 'job' is "
                                         r"continuous but holds text\. List it in cat_col when building the dataset "
                                         r"\(cat_col=\['job', 'g'\]\)\.$"):
        run(snap)
    assert started[0] == 0 and stored_rows() == before


# ---------------------------------------------------------------- snapshots without their datasets
def numeric_snapshot_pair():
    """A snapshot made without a comparison dataset, and the same snapshot read back by name
    (which holds no datasets)."""
    import ruko

    rng = np.random.default_rng(3)
    table = pd.DataFrame({"age": rng.normal(40, 10, 300), "sex": rng.integers(0, 2, 300), "y": rng.integers(0, 2, 300)})
    table["p"] = table.y.where(rng.random(300) > 0.2, 1 - table.y)
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    dataset = ruko.BiasDatasetBuilder.dataset(table, label="y", cat_col=[], prediction="p", name="alone",
                                              bias_params=params)
    project = ruko.projects.open("alone")
    alone = project.snapshots.create(name="alone", dataset=dataset, comparison_dataset=None, model=None,
                                     bias_params=params)
    return alone, project.snapshots.get_by_name("alone")


DRIFT_CALLS = {
    "scan_drift_metrics": lambda s: s.scan_drift_metrics(),
    "scan_drift_metrics_rca": lambda s: s.scan_drift_metrics_rca(),
    "scan_target_drift_metrics": lambda s: s.scan_target_drift_metrics(thresholds=None),
    "scan_target_drift_metrics_rca": lambda s: s.scan_target_drift_metrics_rca(),
}
ONE_DATASET_CALLS = {
    "scan_accuracy_metrics": lambda s: s.scan_accuracy_metrics(thresholds=None),
    "scan_accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(),
    "scan_bias_sources": lambda s: s.scan_bias_sources(nr_groups=3),
    "scan_leakage": lambda s: s.scan_leakage(),
    "scan_target_leakage": lambda s: s.scan_target_leakage(),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(),
    "scan_expectations": lambda s: s.scan_expectations(json_suite=[
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 100}}]),
}
DATASETS_MISSING = (
    [("comparison_dataset=None", c, run, "comparison dataset of this snapshot, but it holds none")
     for c, run in DRIFT_CALLS.items()]
    + [("get_by_name", c, run, "dataset and comparison dataset of this snapshot, but it holds neither")
       for c, run in DRIFT_CALLS.items()]
    + [("get_by_name", c, run, "dataset of this snapshot, but it holds none") for c, run in ONE_DATASET_CALLS.items()]
    + [("get_by_name", "scan_data_changes", lambda s, alone: s.scan_data_changes(alone),
        "dataset of this snapshot, but it holds none"),
       ("get_by_name", "scan_data_changes", lambda s, alone: alone.scan_data_changes(s),
        "dataset of the snapshot it is given, but it holds none")]
)


@pytest.mark.parametrize("made, call, run, missing", DATASETS_MISSING,
                         ids=[f"{m}-{c}-{i}" for i, (m, c, *_) in enumerate(DATASETS_MISSING)])
def test_scan_of_a_snapshot_without_the_dataset_it_reads_names_what_is_missing(made, call, run, missing, started):
    alone, read_back = numeric_snapshot_pair()
    snap = alone if made == "comparison_dataset=None" else read_back
    before = stored_rows()
    with pytest.raises(ValueError, match=rf"^{call} needs the {missing}: it was created without .*, or read back with "
                                         r"snapshots\.get_by_name, which keeps no datasets\. Create the snapshot with "
                                         r".*project\.snapshots\.create\(name=\.\.\., dataset=base"):
        run(snap, alone) if call == "scan_data_changes" else run(snap)
    assert started[0] == 0 and stored_rows() == before


# ---------------------------------------------------------------- a datetime in cat_col, a text target without numbers
def categorical_datetime_snapshot(zone):
    """The bias snapshot of `odd_snapshot`, its features 'age', 'income' (continuous) and a datetime
    'when' over five days listed in cat_col, naive or in the zone `zone`."""
    def dataset(seed):
        rng = np.random.default_rng(seed)
        x = pd.DataFrame({"age": rng.integers(18, 70, 400), "income": rng.normal(50, 10, 400)})
        x["when"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 5, 400), "D")
        if zone:
            x["when"] = x["when"].dt.tz_localize(zone)
        gender = pd.Series(rng.integers(0, 2, 400), name="gender")
        y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, 400) > 52).astype(int), name="y")
        parts = {}
        for prefix, obj in [("x", x), ("y", y), ("protected", gender), ("prediction", y.rename("p"))]:
            for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
                parts[f"{prefix}_{split}"] = piece
        return BiasPandasDataset(**parts, prediction_name="p", target_name="y", protected_name="gender",
                                 col=dict(features_col=list(x.columns), cont_col=["age", "income"], cat_col=["when"]))
    return SnapshotManager(types.SimpleNamespace(id="refusals")).create(
        name="dated", dataset=dataset(0), comparison_dataset=dataset(1), model=None, bias_params=PARAMS)


CATEGORICAL_DATETIME = (r"^The feature 'when' holds datetimes, and datetime features are not used by individual_fairness "
                        r"in {scan}: leave it out of the dataset, or give metric_filter={kept}, which leaves "
                        r"individual_fairness out\.$")
ALL_BUT_FAIRNESS = r"\['demographic_parity', 'equal_odds_tpr', 'equal_odds_tnr', 'equal_opportunity'\]"
CATEGORICAL_DATETIME_CALLS = [
    ("scan_bias_metrics", lambda s: s.scan_bias_metrics(thresholds={}), ALL_BUT_FAIRNESS),
    ("scan_bias_metrics_rca", lambda s: s.scan_bias_metrics_rca(), ALL_BUT_FAIRNESS),
    ("scan_bias_metrics_rca", lambda s: s.scan_bias_metrics_rca(metric_filter=["individual_fairness",
                                                                               "equal_opportunity"]),
     r"\['equal_opportunity'\]"),
    ("scan_bias_metrics", lambda s: s.scan_bias_metrics(thresholds={}, metric_filter=["demographic_parity"]), None),
    ("scan_bias_metrics_rca", lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]), None),
]


@pytest.mark.parametrize("zone", [None, "UTC"])
@pytest.mark.parametrize("scan, call, kept", CATEGORICAL_DATETIME_CALLS,
                         ids=["bias", "bias-rca", "bias-rca-with-fairness", "bias-parity", "bias-rca-parity"])
def test_individual_fairness_names_a_datetime_feature_listed_in_cat_col(zone, scan, call, kept, started):
    """individual_fairness reads every feature as a number, a categorical datetime too: the feature
    is named with the filter that leaves the metric out, before the scan starts; without the metric
    the scans run."""
    snap = categorical_datetime_snapshot(zone)
    if kept is None:
        segments, issues, aggregates = call(snap)
        assert started[0] == 1 and len(aggregates) > 0
        return
    before = stored_rows()
    with pytest.raises(ValueError, match=CATEGORICAL_DATETIME.format(scan=scan, kept=kept)):
        call(snap)
    assert started[0] == 0 and stored_rows() == before


def categorical_text_target_snapshot(constant=False):
    """Two tables whose features 'a' (text) and 'b' (small integers) are both listed in cat_col, with
    a text target 'y' ("yes" / "no") that depends on 'a'; `constant`: a continuous feature 'z'
    holding 0.0 in every row beside them, which no split can use."""
    import ruko

    def table(seed):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], 300), "b": rng.integers(0, 3, 300)})
        if constant:
            frame["z"] = 0.0
        frame["y"] = np.where(rng.random(300) < 0.3 + (0.4 if seed else 0.1) * (frame.a == "p"), "yes", "no")
        return ruko.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["a", "b"])
    return SnapshotManager(types.SimpleNamespace(id="refusals")).create(
        name="text target", dataset=table(0), comparison_dataset=table(1), model=None)


def test_concept_drift_root_cause_scan_of_a_text_target_without_continuous_features_runs(started):
    """With every feature categorical the text target is counted by its classes, as beside a
    continuous feature: the same segments and issues as with a constant continuous feature added."""
    segments, issues, aggregates = categorical_text_target_snapshot().scan_concept_drift_metrics_rca(features=["a", "b"])
    with_constant = categorical_text_target_snapshot(constant=True).scan_concept_drift_metrics_rca(features=["a", "b"])
    assert started[0] == 2 and len(issues) > 0
    columns = ["name", "feature", "segment", "measure_value"]
    pd.testing.assert_frame_equal(issues[columns], with_constant[1][columns])
    assert list(segments.business_rule) == list(with_constant[0].business_rule)
