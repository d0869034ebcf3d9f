"""Columns the repair pipeline's identify work cannot read as numbers, groupings that form no
segment, and text with gaps in the data-issue range checks: each is refused by name before the
work starts, and nothing is stored (no scan row, no segment, the pipelines left idle)."""
import os
import re
import sqlite3

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

import ruko
from ruko.biasparams import BiasParams
from ruko.model import Model
from ruko.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources
from ruko.pipelines.identify_pipeline import (IdentifyDemographicLeakagePipeline, IdentifyLeakagePipeline,
                                              IdentifyTargetLeakagePipeline)

NUMBERS = ["age", "income", "member"]


def table(kind=None, seed=0, rows=400):
    """Features 'age', 'income' and 'member' (0/1), the protected column 'sex' and the target 'y';
    `kind` makes one column unreadable as numbers: "text protected" (sex "Male" / "Female"), a
    text target "yes" / "no" ("text target", "string target", "category target"), either with a
    third value in a tenth of the rows ("three-valued protected", "three-valued target"), or a
    feature 'when' of days of 2024 ("naive", "UTC")."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.integers(18, 70, rows).astype(float), "income": rng.normal(50, 10, rows).round(2),
                          "member": rng.integers(0, 2, rows)})
    sex = rng.integers(0, 2, rows)
    y = (frame.income + 3 * sex + rng.normal(0, 6, rows) > 52).astype(int)
    frame["sex"], frame["y"] = sex, y
    if kind == "text protected":
        frame["sex"] = np.where(sex == 1, "Male", "Female")
    elif kind == "three-valued protected":
        frame["sex"] = np.where(rng.random(rows) < 0.1, "Other", np.where(sex == 1, "Male", "Female"))
    elif kind == "three-valued target":
        frame["y"] = np.where(rng.random(rows) < 0.1, "maybe", np.where(y == 1, "yes", "no"))
    elif kind is not None and kind.endswith("target"):
        frame["y"] = pd.Series(np.where(y == 1, "yes", "no")).astype(
            {"text target": object, "string target": "string", "category target": "category"}[kind])
    elif kind in ("naive", "UTC"):
        when = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 366, rows), unit="D"))
        frame.insert(3, "when", when if kind == "naive" else when.dt.tz_localize("UTC"))
    return frame


def params(kind=None):
    protected = ("Male", "Female") if kind in ("text protected", "three-valued protected") else (1, 0)
    outcome = ("yes", "no") if kind is not None and kind.endswith("target") else (1, 0)
    return BiasParams(protected="sex", privileged=protected[0], unprivileged=protected[1],
                      positive_outcome_label=outcome[0], negative_outcome_label=outcome[1])


def dataset(kind=None, cat_col=("member",), seed=0):
    """`cat_col` None: the builder guesses the roles, and takes a datetime column as categorical."""
    roles = {} if cat_col is None else {"cat_col": list(cat_col)}
    return ruko.BiasDatasetBuilder.dataset(table(kind, seed), label="y", bias_params=params(kind), name=f"{kind}",
                                           **roles)


def numbers_model(data):
    """A fitted model that reads the number features alone, so a datetime column passes it by."""
    columns = [c for c in NUMBERS if c in data.feature_names]
    estimator = make_pipeline(ColumnTransformer([("numbers", "passthrough", columns)]), LogisticRegression())
    return Model(model_fitted=estimator.fit(data.features_training, data.target_training))


IDENTIFY = {
    "IdentifyBiasSources": lambda: IdentifyBiasSources(nr_groups=3),
    "IdentifyBiasSources(feature_level)": lambda: IdentifyBiasSources(group_def=["feature_level"]),
    "IdentifyLeakagePipeline": lambda: IdentifyLeakagePipeline(),
    "IdentifyTargetLeakagePipeline": lambda: IdentifyTargetLeakagePipeline(),
    "IdentifyDemographicLeakagePipeline": lambda: IdentifyDemographicLeakagePipeline(),
    "IdentifyBiasSources(cluster_level)": lambda: IdentifyBiasSources(group_def=["cluster_level"]),
    "IdentifyTargetLeakagePipeline(unsupervised)": lambda: IdentifyTargetLeakagePipeline(
        nr_groups=2, group_def=["unsupervised"]),
    "IdentifyDemographicLeakagePipeline(unsupervised)": lambda: IdentifyDemographicLeakagePipeline(
        nr_groups=2, group_def=["unsupervised"]),
}


def debias(data_pipeline, identify, form):
    """The debias pipeline with the identify pipeline given as identify_pipeline or as its one step."""
    if form == "identify_pipeline":
        return DebiasPipeline(data_pipeline, identify_pipeline=identify)
    return DebiasPipeline(data_pipeline, steps=[identify])


def assert_nothing_ran(pipeline, identify):
    assert pipeline.state.name == "IDLE" and identify.state.name == "IDLE"
    assert not hasattr(pipeline.store, "segment_masks") and identify.get_segments() == []


# ---------------------------------------------------------------- text target or protected column, datetimes
TEXT_TARGET = (r"^DebiasPipeline\.run needs numeric target values, but the target column 'y' holds text\. Encode it "
               r"first, .*cat_col=\['y'\]\).*; the outcome labels \(positive_outcome_label, negative_outcome_label\) "
               r"are then given as the codes\.$")
TEXT_PROTECTED = (r"^DebiasPipeline\.run needs numeric protected values, but the protected column 'sex' holds text\. "
                  r"Encode it first, .*cat_col=\['sex'\]\).*; the privileged and unprivileged values are then given as "
                  r"the codes\.$")
DATETIME = r"^The feature 'when' holds datetimes, and datetime features are not used by {name}: leave it out of the dataset\.$"
COLUMNS_REFUSED = (
    [("text protected", name, TEXT_PROTECTED)
     for name in ("IdentifyBiasSources", "IdentifyBiasSources(feature_level)", "IdentifyLeakagePipeline",
                  "IdentifyDemographicLeakagePipeline")]
    + [(kind, name, TEXT_TARGET) for kind in ("text target", "string target", "category target")
       for name in ("IdentifyBiasSources", "IdentifyBiasSources(feature_level)", "IdentifyLeakagePipeline",
                    "IdentifyTargetLeakagePipeline")]
    # numpy's corrcoef reads any text as numbers, the other measures two-valued text alone
    + [("three-valued protected", name, TEXT_PROTECTED)
       for name in ("IdentifyLeakagePipeline", "IdentifyDemographicLeakagePipeline")]
    + [("three-valued target", "IdentifyLeakagePipeline", TEXT_TARGET)]
    # the twin leakage pipelines measure a categorical datetime by its categories, unless they cluster
    + [(f"{zone} categorical", name, DATETIME.format(name=name.split("(")[0])) for zone in ("naive", "UTC")
       for name in ("IdentifyBiasSources", "IdentifyBiasSources(feature_level)", "IdentifyLeakagePipeline",
                    "IdentifyTargetLeakagePipeline(unsupervised)", "IdentifyDemographicLeakagePipeline(unsupervised)")]
    + [(f"{zone} continuous", name, DATETIME.format(name=name)) for zone in ("naive", "UTC")
       for name in ("IdentifyBiasSources", "IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline",
                    "IdentifyDemographicLeakagePipeline")]
)


@pytest.mark.parametrize("form", ["identify_pipeline", "steps"])
@pytest.mark.parametrize("kind, name, refused", COLUMNS_REFUSED, ids=[f"{k}-{n}" for k, n, _ in COLUMNS_REFUSED])
def test_debias_pipeline_refuses_columns_its_identify_pipeline_cannot_read(kind, name, refused, form):
    """A text protected column or target where the identify pipeline reads it, and a datetime
    feature, are named before the identify work starts. The data pipeline's model reads the number
    features alone, so it takes a datetime column as categorical (the builder's guess); it cannot
    bin a continuous one and is not run then."""
    zone, _, role = kind.partition(" ")
    datetime = zone in ("naive", "UTC")
    data = dataset(zone if datetime else kind, cat_col=None if role == "categorical" else ("member",))
    data_pipeline = DataPipeline(data, bias_params=params(kind), model=numbers_model(data) if datetime else None)
    if role != "continuous":
        data_pipeline.run()
    identify = IDENTIFY[name]()
    pipeline = debias(data_pipeline, identify, form)
    with pytest.raises(ValueError, match=refused):
        pipeline.run()
    assert_nothing_ran(pipeline, identify)


DEFAULT_CLASSIFIER = (r"^The feature 'when' holds datetimes, and datetime features are not used by DataPipeline's "
                      r"default classifier \(a random forest, used when no model is given\): leave it out of the "
                      r"dataset, or give a model that takes it\.$")
BINNING = (r"^The feature 'when' holds datetimes, and datetime features are not used by DataPipeline's quantile "
           r"binning of the continuous features: leave it out of the dataset, or list it in cat_col\.$")


@pytest.mark.parametrize("kind", ["naive", "UTC"])
@pytest.mark.parametrize("cat_col, model, refused", [
    (("member",), "default", DEFAULT_CLASSIFIER), (None, "default", DEFAULT_CLASSIFIER),
    (("member",), "numbers", BINNING)], ids=["continuous-default forest", "categorical-default forest",
                                             "continuous-given model"])
def test_data_pipeline_names_a_datetime_feature_it_cannot_fit_or_bin(kind, cat_col, model, refused):
    data = dataset(kind, cat_col=cat_col)
    given = numbers_model(data) if model == "numbers" else None
    pipeline = DataPipeline(data, bias_params=params(kind), model=given)
    with pytest.raises(ValueError, match=refused):
        pipeline.run()
    assert pipeline.state.name == "IDLE" and pipeline.model.model_fitted is (None if given is None else
                                                                                given.model_fitted)


# ---------------------------------------------------------------- scans of a datetime feature taken as categorical
def stored_scans():
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute("select count(*) from scan").fetchone()[0]


SCANS = {
    "scan_bias_sources": lambda s: s.scan_bias_sources(nr_groups=3),
    "scan_bias_sources(auto=True)": lambda s: s.scan_bias_sources(auto=True),
    "scan_leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "scan_target_leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
}


@pytest.mark.parametrize("kind", ["naive", "UTC"])
@pytest.mark.parametrize("scan", list(SCANS))
def test_scans_name_a_datetime_feature_guessed_categorical(kind, scan, started):
    data = dataset(kind, cat_col=None)
    assert "when" in data.categorical_features
    snap = ruko.projects.open("pipeline refusals").snapshots.create(
        name=kind, dataset=data, comparison_dataset=dataset(kind, cat_col=None, seed=1), model=numbers_model(data),
        bias_params=params(kind))
    before = stored_scans()
    with pytest.raises(ValueError, match=rf"^The feature 'when' holds datetimes, and datetime features are not used by "
                                         rf"{scan.split('(')[0]}: leave it out of features or out of the dataset\.$"):
        SCANS[scan](snap)
    assert started[0] == 0 and stored_scans() == before


# ---------------------------------------------------------------- groupings that form no segment
@pytest.mark.parametrize("form", ["identify_pipeline", "steps"])
@pytest.mark.parametrize("name, group_def, advice", [
    ("IdentifyBiasSources(feature_level)", "['feature_level']", "which has no categorical feature: list the "
     "categorical features in cat_col when building the dataset, or use \"unsupervised\""),
    *[(name, "['cluster_level', 'feature_level']", "which has no categorical feature")
      for name in ("IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline", "IdentifyDemographicLeakagePipeline")],
    ("IdentifyBiasSources(cluster_level)", "['cluster_level']", ": only \"unsupervised\" \\(k-means clusters\\) and "
     "\"feature_level\""),
])
def test_debias_pipeline_refuses_a_grouping_that_forms_no_segment(name, group_def, advice, form):
    """On a dataset without categorical features the feature levels form no segment; the group_def
    and the pipeline that holds it are named before the identify work starts."""
    data = dataset(cat_col=())
    assert list(data.categorical_features) == []
    data_pipeline = DataPipeline(data, bias_params=params())
    data_pipeline.run()
    identify = IDENTIFY[name]()
    pipeline = debias(data_pipeline, identify, form)
    with pytest.raises(ValueError, match=rf"^DebiasPipeline\.run: the group_def {re.escape(group_def)} of "
                                         rf"{name.split('(')[0]} forms no segment on this dataset,? ?{advice}"):
        pipeline.run()
    assert_nothing_ran(pipeline, identify)


# ---------------------------------------------------------------- text with gaps in the data-issue range checks
def text_table(seed, gap):
    """Features 'a' (numbers), 'c' (text) and 't' (text; with `gap` "None" or "NaN", that value in
    two rows)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=300), "c": rng.choice(["x", "y"], 300),
                          "t": rng.choice(["p", "q", "r"], 300).astype(object), "y": rng.integers(0, 2, 300)})
    if gap:
        frame.loc[[3, 50], "t"] = {"None": None, "NaN": np.nan}[gap]
    return frame


GAPS = [(gap, where) for gap in ("None", "NaN") for where in ("base", "comparison", "both")]


@pytest.mark.parametrize("gap, where", GAPS, ids=[f"{g}-{w}" for g, w in GAPS])
@pytest.mark.parametrize("call", ["scan_data_issues", "get_data_issues"])
def test_range_checks_name_a_text_feature_with_gaps(gap, where, call, started):
    """A text column with a missing value has no minimum: the range checks of a feature built
    continuous (or named in continuous_features) name it before anything is stored."""
    tables = [text_table(seed, gap if where in (side, "both") else None)
              for seed, side in ((0, "base"), (1, "comparison"))]
    if call == "get_data_issues":
        with pytest.raises(ValueError, match=r"^get_data_issues reads continuous features as numbers: the feature 't' "
                                             r"is continuous but holds text\. List it in categorical_features rather "
                                             r"than continuous_features \(categorical_features=\['t'\]\)\.$"):
            ruko.get_data_issues(*tables, categorical_features=[], continuous_features=["a", "t"])
        return
    base, later = (ruko.SimpleDatasetBuilder.dataset(t, label="y", cat_col=["c"], name=f"gaps {i}")
                   for i, t in enumerate(tables))
    snap = ruko.projects.open("pipeline refusals").snapshots.create(name="gaps", dataset=base, comparison_dataset=later,
                                                                    model=None)
    before = stored_scans()
    with pytest.raises(ValueError, match=r"^scan_data_issues reads continuous features as numbers: the feature 't' is "
                                         r"continuous but holds text\. List it in cat_col when building the dataset "
                                         r"\(cat_col=\['c', 't'\]\)\.$"):
        snap.scan_data_issues()
    assert started[0] == 0 and stored_scans() == before
