"""Columns as real exports hold them: text categories with missing values give the rank test's NaN,
as their integer codes with NaN do under SciPy; a column mixing numbers and texts is named before
a scan that sorts it starts; durations with NaT are stored as float nanoseconds with NaN; and the
refusals of orderings mixing zone-aware and naive date-times, of text features where numbers are
needed, of a missing repaired dataset and of feature names of two types say what is wrong."""
import contextlib
import os
import sqlite3
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

import ruko
import ruko.calculation_handlers as ch
from ruko.biasparams import BiasParams
from ruko.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from ruko.model import Model
from ruko.pipeline import PipelineState, Step
from ruko.pipelines import BiasEDAPipeline, DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def simple(frame, target, categorical=()):
    names = list(frame.columns)
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=names, categorical_features=list(categorical),
                               continuous_features=[n for n in names if n not in categorical], target_name=target.name,
                               target_categorical=True)


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


def snapshot(base, comparison=None, model=None, **kwargs):
    return SnapshotManager(types.SimpleNamespace(id="column-checks")).create(
        name="column-checks", dataset=base, comparison_dataset=comparison, model=model, **kwargs)


# ---------------------------------------------------------------- text categories with missing values

MISSING = {"None": (None, object), "NaN": (np.nan, object), "pd.NA": (pd.NA, object), "string NA": (pd.NA, "string")}
TEXTS = np.array(["ant", "bee", "cat", "dog"], dtype=object)


def coded_tables(seed, rows=500, missing=0.05, shift=0):
    """A text category `h` and its integer codes in the texts' sort order (NaN where missing), with
    a drifting number `x` to split on."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 4 - shift, rows).astype(float)
    x = rng.normal(shift, 1, rows)
    codes[(rng.random(rows) < missing) & (x > 0.3)] = np.nan
    return codes, x, pd.Series(rng.integers(0, 2, rows), name="y")


def as_texts(codes, form):
    value, dtype = MISSING[form]
    texts = np.array([value if np.isnan(c) else TEXTS[int(c)] for c in codes], dtype=object)
    return pd.Series(texts, dtype=dtype)


def drift_pair(form, missing=0.05):
    """(text snapshot, codes snapshot) of the same values."""
    sides = [coded_tables(0, missing=missing), coded_tables(1, missing=missing, shift=1)]
    text = [simple(pd.DataFrame({"h": as_texts(c, form), "x": x}), y, ["h"]) for c, x, y in sides]
    codes = [simple(pd.DataFrame({"h": c, "x": x}), y, ["h"]) for c, x, y in sides]
    return snapshot(*text), snapshot(*codes)


@pytest.mark.parametrize("form", list(MISSING))
@pytest.mark.parametrize("missing", [0.05, 0.0])
def test_rank_test_of_texts_is_scipys_of_their_sorted_codes(form, missing):
    (a, _, _), (b, _, _) = coded_tables(3, missing=missing), coded_tables(4, missing=missing, shift=1)
    expected = ks_2samp(a, b).pvalue
    got = kolmogorov_smirnov(as_texts(a, form), as_texts(b, form)).value
    assert np.isnan(got) == (missing > 0) and np.isnan(expected) == (missing > 0)
    if missing == 0:
        assert got == pytest.approx(expected, rel=1e-12)
        assert got == kolmogorov_smirnov(a, b).value  # the codes' own value, bit for bit


def all_issues(issues):
    return sorted((row.name, row.feature, row.segment, row.measure.__name__, repr(row.measure_value), row.threshold)
                  for row in issues.itertuples())


def ks_issues(issues):
    ks = issues[issues.measure.map(lambda m: m.__name__ == "kolmogorov_smirnov")]
    return sorted((row.name, row.feature, row.segment, repr(row.measure_value), row.threshold) for row in ks.itertuples())


@pytest.mark.parametrize("form", list(MISSING))
def test_drift_scans_of_texts_with_missing_values_report_the_codes_rank_test(form):
    text, codes = drift_pair(form)
    _, plain, _ = text.scan_drift_metrics()
    _, coded, _ = codes.scan_drift_metrics()
    assert ks_issues(plain) == ks_issues(coded)
    ks = plain[(plain.feature == "h") & plain.measure.map(lambda m: m.__name__ == "kolmogorov_smirnov")]
    assert len(ks) == 1 and np.isnan(ks.measure_value.iloc[0]) and ks.name.iloc[0] == "feature_drift_above_threshold"
    # Segments without a missing value get the codes' own p-value, those with one NaN.
    _, rooted, _ = text.scan_drift_metrics_rca(features=["h"], minimum_segment_size=50)
    _, rooted_codes, _ = codes.scan_drift_metrics_rca(features=["h"], minimum_segment_size=50)
    assert ks_issues(rooted) == ks_issues(rooted_codes)
    # psi and Jensen-Shannon count each missing form as one category: every form gives float NaN's.
    nan_text, _ = drift_pair("NaN")
    assert all_issues(plain) == all_issues(nan_text.scan_drift_metrics()[1])
    assert all_issues(rooted) == all_issues(nan_text.scan_drift_metrics_rca(features=["h"], minimum_segment_size=50)[1])


def test_a_registered_rank_test_receives_the_raw_texts():
    text, _ = drift_pair("None")
    seen = []

    def handler(expected, new):
        seen.append((list(expected), list(new)))
        return (0.0, 0.5)

    ch.proxy_calculation_for_type("ks_2samp", pd.Series)(handler)
    try:
        _, issues, _ = text.scan_drift_metrics(features=["h"])
    finally:
        del ch.GENERIC_CALCULATION_HANDLERS["ks_2samp"][pd.Series]
    assert len(seen) == 1 and None in seen[0][0] and "ant" in seen[0][0]
    assert not ks_issues(issues)  # 0.5 lies inside (0.05, 1.0)


# ---------------------------------------------------------------- pd.NA and NaN objects in a text column

def nan_objects(texts, gap):
    """What `s.where(s.notna(), np.nan)` gives an object column: a float NaN object of its own in
    each missing row."""
    s = pd.Series(np.where(gap, None, texts), dtype=object)
    return s.where(s.notna(), np.nan)


def nan_singleton(texts, gap):
    values = texts.copy()
    values[gap] = np.nan
    return pd.Series(values, dtype=object)


TEXT_FORMS = {
    "object None": lambda texts, gap: pd.Series(np.where(gap, None, texts), dtype=object),
    "object pd.NA": lambda texts, gap: pd.Series(np.where(gap, pd.NA, texts), dtype=object),
    "string pd.NA": lambda texts, gap: pd.Series(np.where(gap, None, texts), dtype="string"),
    "NaN singleton": nan_singleton,
    "NaN objects": nan_objects,
}


def text_table(seed, form, rows=600, b_dtype="bool"):
    """A text `t` missing in 15% of the rows, a boolean `b` whose share of True grows in the
    comparison table (seed 1) where `t` is "q" or missing, a number `x` and a target `y` that is
    mostly 1 there."""
    rng = np.random.default_rng(seed)
    texts = rng.choice(np.array(["p", "q", "r"], dtype=object), rows)
    gap = rng.random(rows) < 0.15
    marked = gap | (texts == "q")
    return pd.DataFrame({"b": pd.Series(rng.random(rows) < 0.4 + 0.45 * seed * marked, dtype=b_dtype),
                         "t": TEXT_FORMS[form](texts, gap), "x": rng.normal(size=rows),
                         "y": (rng.random(rows) < np.where(marked, 0.8, 0.3)).astype(int)})


def text_datasets(form, b_dtype="bool", cat_col=("b", "t")):
    return [SimpleDatasetBuilder.dataset(text_table(seed, form, b_dtype=b_dtype), label="y", register_creation=False,
                                         cat_col=None if cat_col is None else list(cat_col)) for seed in (0, 1)]


def found(result):
    segments, issues, _ = result
    return (sorted((row.business_rule, row.number_of_samples) for row in segments.itertuples()),
            sorted((row.name, row.feature, row.segment, row.measure.__name__, repr(row.measure_value), row.threshold)
                   for row in issues.itertuples()))


def eda_summary(dataset):
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["t"], min_samples=50)
    pipeline.run()
    summary = pipeline.store.eda_summary
    return [(row.segment, row.sample_size, repr(row.distance), repr(row.pvalue)) for row in summary.itertuples()]


@pytest.mark.parametrize("form", ["object pd.NA", "string pd.NA"])
@pytest.mark.parametrize("b_dtype", ["bool", "boolean"])
@pytest.mark.parametrize("cat_col", [("b", "t"), None], ids=["cat_col", "guessed"])
def test_root_cause_drift_of_a_boolean_beside_texts_with_pd_na_is_that_of_none(form, b_dtype, cat_col):
    """The tree splits on `t` and reads its pd.NA as the missing text None is."""
    base, comparison = text_datasets(form, b_dtype, cat_col)
    assert "b" in base.categorical_features and "t" in base.categorical_features
    got = found(snapshot(base, comparison).scan_drift_metrics_rca(drift_measures=["psi"], features=["b"]))
    expected = found(snapshot(*text_datasets("object None", b_dtype, cat_col)).scan_drift_metrics_rca(
        drift_measures=["psi"], features=["b"]))
    assert got == expected
    assert any("`t`" in rule for rule, _ in got[0]) and len(got[1]) > 0


@pytest.mark.parametrize("form", ["object pd.NA", "string pd.NA"])
def test_exploratory_summary_over_texts_with_pd_na_is_that_of_none(form):
    got = eda_summary(text_datasets(form)[0])
    assert got == eda_summary(text_datasets("object None")[0]) and len(got) > 0


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_psi_and_jensen_shannon_count_all_nan_objects_as_one_missing_category(measure):
    base, comparison = (text_table(seed, "NaN objects")["t"] for seed in (0, 1))
    gaps = [value for value in base if not isinstance(value, str)]
    assert len({id(value) for value in gaps}) == len(gaps) > 50  # a NaN object of its own per row
    got = ch.default_histogram_handler(base, comparison, is_categorical=True)
    # pandas counts every NaN as one value: the oracle of the fractions, categories in order of
    # first appearance over both samples.
    order = pd.unique(pd.concat([base, comparison], ignore_index=True))
    shares = [side.value_counts(dropna=False, normalize=True).reindex(order, fill_value=0.0).tolist()
              for side in (base, comparison)]
    assert len(order) == 4 and [len(side) for side in got] == [4, 4]
    assert list(got[0]) + list(got[1]) == pytest.approx(shares[0] + shares[1], rel=1e-12)
    value = measure(base, comparison, is_categorical=True).value
    for form in ["NaN singleton", "object None"]:
        plain = [text_table(seed, form)["t"] for seed in (0, 1)]
        assert value == measure(*plain, is_categorical=True).value


NAN_OBJECT_SCANS = {
    "psi and Jensen-Shannon": lambda snap: found(snap.scan_drift_metrics(
        features=["t"], drift_measures=["psi", "jensen_shannon"], thresholds={"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0)})),
    "root cause of t": lambda snap: found(snap.scan_drift_metrics_rca(
        features=["t"], drift_measures=["psi", "jensen_shannon"], thresholds={"psi": (0.0, 0.01), "jensen_shannon": (0.0, 0.01)})),
    "split on t": lambda snap: found(snap.scan_drift_metrics_rca(features=["b"], drift_measures=["psi"])),
}


@pytest.mark.parametrize("scan", list(NAN_OBJECT_SCANS))
@pytest.mark.parametrize("like", ["NaN singleton", "object None"])
def test_scans_of_texts_with_nan_objects_are_those_of_one_missing_value(scan, like):
    got = NAN_OBJECT_SCANS[scan](snapshot(*text_datasets("NaN objects")))
    assert got == NAN_OBJECT_SCANS[scan](snapshot(*text_datasets(like))) and len(got[1]) > 0


def test_exploratory_summary_over_texts_with_nan_objects_is_that_of_one_missing_value():
    got = eda_summary(text_datasets("NaN objects")[0])
    assert got == eda_summary(text_datasets("NaN singleton")[0]) and len(got) > 0
    # The same rows and figures as with None, whose segment text names the value it holds.
    assert [row[1:] for row in got] == [row[1:] for row in eda_summary(text_datasets("object None")[0])]


# ---------------------------------------------------------------- a column mixing numbers and texts

def mixed_tables(seed, rows=600, texts_in=(0, 1)):
    rng = np.random.default_rng(seed)
    k = rng.integers(0, 50, rows)
    m = np.array([f"t{v}" if v >= 25 and seed in texts_in else int(v % 25) for v in k], dtype=object)
    x = pd.DataFrame({"m": m, "x": rng.normal(size=rows)})
    return simple(x, pd.Series(rng.integers(0, 2, rows), name="y"), ["m"])


@pytest.fixture
def mixed():
    return snapshot(mixed_tables(0), mixed_tables(1))


MIXED_REFUSED = [
    ("scan_drift_metrics", {}, "kolmogorov_smirnov sorts"),
    ("scan_drift_metrics", dict(features=["m"], drift_measures=["kolmogorov_smirnov"]), "kolmogorov_smirnov sorts"),
    ("scan_drift_metrics_rca", {}, "kolmogorov_smirnov sorts"),
    ("scan_concept_drift_metrics", dict(thresholds=None), "concept-drift tables sort"),
    ("scan_concept_drift_metrics_rca", {}, "concept-drift tables sort"),
]


@pytest.mark.parametrize("operation, kwargs, why", MIXED_REFUSED)
def test_a_column_mixing_numbers_and_texts_is_named_before_a_scan_that_sorts_it(mixed, operation, kwargs, why, started):
    with pytest.raises(ValueError, match=rf"^{operation}: the column 'm' mixes numbers and texts.*{why}"):
        getattr(mixed, operation)(**kwargs)
    assert started[0] == 0


def test_numbers_in_one_table_and_texts_in_the_other_are_mixed_too(started):
    split = snapshot(mixed_tables(0, texts_in=(1,)), mixed_tables(1, texts_in=(1,)))
    with pytest.raises(ValueError, match="'m' mixes numbers and texts"):
        split.scan_drift_metrics()
    assert started[0] == 0


@pytest.mark.parametrize("operation, kwargs", [
    ("scan_drift_metrics", dict(drift_measures=["psi", "jensen_shannon"])),
    ("scan_drift_metrics", dict(features=["x"])),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"])),
    ("scan_concept_drift_metrics_rca", dict(features=["x"])),
    ("scan_target_drift_metrics", dict(thresholds=None)),
    ("scan_data_issues", {}),
])
def test_scans_that_do_not_sort_the_mixed_column_keep_running(mixed, operation, kwargs):
    getattr(mixed, operation)(**kwargs)


# ---------------------------------------------------------------- durations with NaT

def durations(nat, rows=400, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"wait": pd.to_timedelta(rng.gamma(2.0, 3600 + shift, rows).round(), unit="s"),
                          "age": rng.integers(18, 70, rows), "gender": rng.integers(0, 2, rows),
                          "income": rng.integers(0, 2, rows)})
    if nat:
        frame.loc[[3, 11], "wait"] = pd.NaT
    return frame


def as_float_ns(frame):
    out = frame.copy()
    out["wait"] = frame["wait"].to_numpy().astype("int64").astype("float64")
    out.loc[frame["wait"].isna(), "wait"] = np.nan
    return out


BUILDERS = {
    "simple dataset": lambda f: SimpleDatasetBuilder.dataset(f, label="income", cat_col=["gender"], register_creation=False),
    "bias dataset": lambda f: BiasDatasetBuilder.dataset(f, label="income", cat_col=["gender"], bias_params=PARAMS,
                                                         register_creation=False),
    "from_dataframe": lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="income",
                                                                   cat_features=["gender"]).build(),
}


@pytest.mark.parametrize("build", list(BUILDERS))
def test_durations_with_nat_become_float_nanoseconds_with_nan(build):
    frame = durations(nat=True)
    ds, same = BUILDERS[build](frame), BUILDERS[build](as_float_ns(frame))
    stored = ds._all_data["wait"]
    assert stored.dtype == np.float64 and stored.isna().sum() == 2 and stored.min() > 0
    pd.testing.assert_series_equal(stored, same._all_data["wait"])
    assert ds.checksum == same.checksum


@pytest.mark.parametrize("build", list(BUILDERS))
def test_durations_without_nat_stay_int64_nanoseconds(build):
    frame = durations(nat=False)
    ints = frame.assign(wait=frame["wait"].to_numpy().astype("int64"))
    ds, same = BUILDERS[build](frame), BUILDERS[build](ints)
    assert ds._all_data["wait"].dtype == np.int64
    assert ds.checksum == same.checksum and ds.overall_checksum == same.overall_checksum


def test_drift_of_durations_with_nat_equals_that_of_nanoseconds_with_nan():
    def scan(convert):
        base, comparison = (SimpleDatasetBuilder.dataset(convert(durations(True, seed=s, shift=shift)), label="income",
                                                         cat_col=["gender"], register_creation=False)
                            for s, shift in ((0, 0.0), (1, 900.0)))
        _, issues, _ = snapshot(base, comparison).scan_drift_metrics(
            thresholds={"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0)}, features=["wait"],
            drift_measures=["psi", "jensen_shannon"])
        return sorted((i.measure.__name__, i.measure_value) for i in issues.itertuples())

    got = scan(lambda f: f)
    assert got == scan(as_float_ns) and len(got) == 2 and all(value > 0.01 for _, value in got)


UNITS = ["s", "ms", "us", "ns"]


def in_unit(frame, unit):
    return frame.assign(wait=frame["wait"].astype(f"timedelta64[{unit}]"))


@pytest.mark.parametrize("build", list(BUILDERS))
@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("nat", [False, True], ids=["no NaT", "NaT"])
def test_durations_of_any_unit_are_stored_as_nanoseconds(build, unit, nat):
    frame = durations(nat)
    ds, same = BUILDERS[build](in_unit(frame, unit)), BUILDERS[build](frame)
    stored = ds._all_data["wait"]
    assert stored.dtype == (np.float64 if nat else np.int64)
    pd.testing.assert_series_equal(stored, same._all_data["wait"])
    assert ds.checksum == same.checksum and ds.overall_checksum == same.overall_checksum


def test_durations_beyond_the_nanosecond_range_are_stored_as_float_nanoseconds():
    wait = np.array([10**12, 90, 0, 7], dtype="timedelta64[s]")
    wait[2] = np.timedelta64("NaT")
    ds = SimpleDatasetBuilder.dataset(pd.DataFrame({"wait": wait, "y": [0, 1, 0, 1]}), label="y", register_creation=False)
    stored = ds._all_data["wait"]
    assert stored.dtype == np.float64
    assert sorted(stored.dropna()) == [7e9, 9e10, 1e21] and stored.isna().sum() == 1


@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("nat", [False, True], ids=["no NaT", "NaT"])
def test_durations_of_any_unit_are_recorded_and_profiled_as_nanoseconds(unit, nat):
    """The data row and the profile row of the duration (continuous: its distinct values are the row
    count), read back from the database."""
    frame = durations(nat, seed=20 + 2 * UNITS.index(unit) + nat)  # a table of its own per case
    name = f"durations in {unit}, NaT {nat}"
    ds = SimpleDatasetBuilder.dataset(in_unit(frame, unit), label="income", cat_col=["gender"], name=name)
    same = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["gender"], register_creation=False)
    assert db_rows("select hash from data where name = ?", name) == [(same.overall_checksum,)]
    snapshot(ds, ds, generate_data_profiles=True)
    wait = frame["wait"]
    assert db_rows("select type, distinct_values, minimum_value, maximum_value, num_missing_values from "
                   "datafeatureprofile where hash = ? and feature = 'wait'", ds.overall_checksum) == [
        (2, len(wait), float(wait.min().value), float(wait.max().value), int(wait.isna().sum()))]


# ---------------------------------------------------------------- errors that name the cause

def dated(rows=50):
    start = pd.date_range("2024-01-01", periods=rows, freq="h", tz="Europe/Warsaw")
    frame = pd.DataFrame({"start": start, "end": (start + pd.Timedelta("1h")).tz_localize(None),
                          "finish": start + pd.Timedelta("2h"), "age": np.arange(rows)})
    return simple(frame, pd.Series(np.arange(rows) % 2, name="y"))


@pytest.mark.parametrize("orderings, refused", [
    ([("start", "end")], r"'start' holds zone-aware date-times \(Europe/Warsaw\) and 'end' naive ones"),
    ([("start", "finish"), ("end", "start")], r"'start' holds zone-aware date-times \(Europe/Warsaw\) and 'end' naive"),
    ([("start", "finish"), ("start", "gone")], None),  # a pair the dataset lacks is passed over
])
def test_orderings_of_zone_aware_and_naive_date_times_are_refused(orderings, refused, started):
    snap = snapshot(dated())
    if refused is None:
        snap.scan_data_issues(orderings=orderings)
        return
    with pytest.raises(ValueError, match="^scan_data_issues: orderings compares .*" + refused):
        snap.scan_data_issues(orderings=orderings)
    assert started[0] == 0


def text_bias_dataset(rows=600, seed=0):
    rng = np.random.default_rng(seed)
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows),
                      "house": rng.choice(["own", "rent"], rows)})
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:400], obj.iloc[400:500], obj.iloc[500:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(features_col=list(x.columns), cont_col=["age", "income"], cat_col=["house"]),
                             target_name="y", protected_name="gender")


def text_model():
    encode = ColumnTransformer([("house", OneHotEncoder(), ["house"])], remainder="passthrough")
    return Model(model_architecture=make_pipeline(encode, LogisticRegression(max_iter=1000)))


def test_data_pipeline_default_classifier_names_the_text_features():
    dp = DataPipeline(text_bias_dataset(), bias_params=PARAMS)
    with pytest.raises(ValueError, match=r"default classifier .* needs numeric features, .*\['house'\] hold text"):
        dp.run()
    assert dp.state is PipelineState.IDLE


def test_data_pipeline_fits_a_model_that_takes_text():
    dp = DataPipeline(text_bias_dataset(), bias_params=PARAMS, model=text_model())
    dp.run()
    assert dp.state is PipelineState.COMPLETE


def test_debias_pipeline_refuses_text_features_before_the_identify_pipeline_runs():
    dp = DataPipeline(text_bias_dataset(), bias_params=PARAMS, model=text_model())
    dp.run()
    debias = DebiasPipeline(dp, identify_pipeline=IdentifyBiasSources(nr_groups=4))
    with pytest.raises(ValueError, match=r"^DebiasPipeline.run needs numeric feature values, .*\['house'\] hold text. "
                                         r"Encode them first"):
        debias.run()
    assert debias.state is PipelineState.IDLE


class Fails(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("repair failed")


@pytest.mark.parametrize("form, why", [
    ("identify only", "built with an identify pipeline only and has no repair pipeline"),
    ("not run", "has not run yet: call run"),
    ("failed", "run failed before its repair pipeline made one"),
    ("complete", "its repair pipeline made none"),
])
def test_no_repaired_dataset_says_why(form, why):
    dp = DataPipeline(text_bias_dataset(), bias_params=PARAMS, model=text_model())
    if form == "identify only":
        debias = DebiasPipeline(dp, identify_pipeline=IdentifyBiasSources(nr_groups=4))
    else:
        debias = DebiasPipeline(dp, repair_pipeline=RepairResamplePipeline(steps=[Fails()] if form == "failed" else []))
        if form != "not run":
            with pytest.raises(RuntimeError) if form == "failed" else contextlib.nullcontext():
                debias.run()
    with pytest.raises(IndexError, match="^No repaired dataset exists: .*" + why):
        debias.get_repaired_dataset()


def named_by_two_types(rows=400, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({0: rng.integers(0, 3, rows), 1: rng.normal(size=rows), "education-num": rng.integers(1, 16, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="sex")
    y = pd.Series((x[1] + gender + rng.normal(0, 1, rows) > 0.5).astype(int), name="y")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:250], obj.iloc[250:350], obj.iloc[350:])):
            parts[f"{prefix}_{split}"] = piece
    ds = BiasPandasDataset(**parts, col=dict(features_col=list(x.columns), cont_col=list(x.columns), cat_col=[]),
                           target_name="y", protected_name="sex")
    model = Model(model_fitted=LogisticRegression().fit(x.iloc[:250].to_numpy(), y.iloc[:250]))
    return snapshot(ds, model=model, bias_params=BiasParams("sex", 1, 0, 1, 0))


@pytest.mark.parametrize("operation", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_root_cause_metric_scans_refuse_feature_names_of_two_types(operation, started):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=rf"^{operation} needs feature names of one type, but the features \[0, 1\] "
                                             r"are not named by text beside \['education-num'\]"):
            getattr(named_by_two_types(), operation)()
    assert started[0] == 0
