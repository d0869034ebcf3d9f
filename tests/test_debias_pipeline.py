"""The debias pipeline (its four forms, store, getters, threshold summary and segment lookup) and the
repair evaluation, over a data pipeline; the repair measured with Fairlearn's demographic parity
on the bundled sample data, and the snapshot's bias-source and leakage scans run end to end."""
import dataclasses
import json
import logging
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import ruko
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.metrics import accuracy, demographic_parity, metric_diff, true_pos_rate
from ruko.pipeline import Pipeline, PipelineState, Step
from ruko.pipelines import (CalculatePipelineChangeStatsStep, CalculateRepairedMetricsStep, DataPipeline,
                            DebiasPipeline, DebiasPipelineKPIsStep, EvaluateDebiasPipeline, EvaluateSourcesBiasStep,
                            FitRepairedModelStep, RepairResamplePipeline, ResampleCustomSegmentsStep)
from ruko.pipelines.steps import CalculateMetricsStep, FitModelStep
from ruko.snapshots import SnapshotManager
from ruko.store import Store

from test_leakage_scans_end_to_end import PARAMS as PARAMS_SAMPLE, encoded, steps_built  # noqa: F401
from test_repair_steps import PARAMS, FixedModel, make_dataset
from test_segment_steps import encoded_levels

LEAK = "Warning: potential data leak. You are evaluating a fitted model."
TABLES = ["profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
          "corr_dataframe_clean", "issues_dataframe_final"]


class WriteSegments(Step):
    """What a bias-source identification leaves in the store: two segments over the training rows
    (all rows; the even rows, flagged as biased), tables, an issues summary and threshold triples."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        rows = store.dataset.number_of_training_samples
        store.segment_masks = {0: np.ones(rows, bool), 1: np.arange(rows) % 2 == 0}
        store.segment_business_rules = {0: "kmeans segment 0", 1: "kmeans segment 1"}
        store.all_segment_labels = [0, 1]
        store.biased_segment_labels = [1]
        for key in TABLES:
            setattr(store, key, pd.DataFrame({"table": [key]}))
        store.issues_summary = pd.DataFrame({"issue": ["skew"], "segments": [[0, 1]]})
        store.nr_issues_tested = 6
        store.set_default("thresholds", [])
        store.thresholds.extend([("ProfilerStep", "group_threshold", 1000), ("ProtectedStatsStep", "proxy_threshold", 0.5)])


class StandInIdentify(Pipeline):
    TYPE = "stand-in"

    def __init__(self, **kwargs):
        super().__init__(steps=[WriteSegments()], **kwargs)


def ran_data_pipeline(dataset=None, model=None):
    dp = DataPipeline(dataset if dataset is not None else make_dataset(rows=600, cuts=(400, 500)), bias_params=PARAMS,
                      model=model)
    dp.run()
    return dp


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("identify, repair, expected", [
    (True, True, [StandInIdentify, RepairResamplePipeline, FitRepairedModelStep, CalculateRepairedMetricsStep,
                  CalculatePipelineChangeStatsStep, DebiasPipelineKPIsStep]),
    (True, False, [StandInIdentify, FitModelStep, CalculateMetricsStep, DebiasPipelineKPIsStep]),
    (False, True, [RepairResamplePipeline, FitRepairedModelStep, CalculateRepairedMetricsStep,
                   CalculatePipelineChangeStatsStep]),
])
def test_the_forms_and_their_steps(identify, repair, expected):
    dp = DataPipeline(make_dataset(), bias_params=PARAMS)
    given = [Pipeline("ignored")]
    d = DebiasPipeline(dp, steps=given, identify_pipeline=StandInIdentify() if identify else None,
                       repair_pipeline=RepairResamplePipeline() if repair else None)
    assert [type(s) for s in d.steps] == expected
    change = [s for s in d.steps if isinstance(s, CalculatePipelineChangeStatsStep)]
    assert all(s.baseline_pipeline is dp for s in change)
    for child in (d.identify_pipeline, d.repair_pipeline):
        assert child is None or child.parent_id == d.id
    if identify and not repair:
        fit, metrics = d.steps[1], d.steps[2]
        assert fit.x.equals(dp.store.dataset.features_training) and fit.refit is False
        assert metrics.metrics is d.metrics and metrics.bias_params is PARAMS


def test_defaults_store_and_callers_form(caplog):
    dp = DataPipeline(make_dataset(), bias_params=PARAMS)
    steps = [Pipeline("mine")]
    caplog.clear()
    d = DebiasPipeline(dp, metrics=[], steps=steps, name="debias")
    assert d.steps is steps and d.metrics == [true_pos_rate] and d.random_seed == 4 and d.TYPE == "debias"
    assert d.model is dp.get_model() is d.get_model() and d.parent_id == dp.id and d.name == "debias"
    own = {k for k in ("thresholds", "compared_pred_metrics", "repaired_datasets", "computed_metrics")
           if k in d.store._db}
    assert own == {"thresholds", "compared_pred_metrics"}
    assert d.store.repaired_datasets is dp.store.repaired_datasets and d.store.diff_metrics is dp.store.diff_metrics
    assert dp.store.tags[-1] == "debias pipeline" and LEAK not in caplog.text
    metrics = [accuracy]
    store = Store()
    e = DebiasPipeline(dp, metrics=metrics, store=store)
    assert e.metrics is metrics and e.store is store and store._parent_store is None
    assert store.repaired_datasets == [] and e.steps is None
    with pytest.raises(ValueError, match="^The DebiasPipeline needs a DataPipeline object that stores the dataset"):
        DebiasPipeline()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
        DebiasPipeline(dp, parent_pipeline=dp)
    with pytest.raises(ValueError, match="no steps, so it has nothing to run: give one of the three"):
        e.run()  # the caller's form without steps is refused when run
    assert e.state is PipelineState.FAILED


def test_fitted_model_warns_and_parent_ids_stay(caplog):
    dp = ran_data_pipeline()
    identify = StandInIdentify(parent_pipeline=dp)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        d = DebiasPipeline(dp, identify_pipeline=identify)
    assert caplog.text.count(LEAK) == 1 and identify.parent_id == dp.id
    assert d.get_model_fit() is dp.model.model_fitted and d.get_model_architecture() is dp.model.model_architecture
    assert d.get_debias_params_by_key("k") is None and d.auto_debias() is None and d.init_steps() is None


# ---------------------------------------------------------------- runs

def test_repair_form_runs_end_to_end():
    dp = ran_data_pipeline()
    baseline_kpis = dict(dp.store.kpis)
    model = dp.model
    before = model.predict(dp.store.dataset.features_validation)
    d = DebiasPipeline(dp, metrics=[true_pos_rate, accuracy], identify_pipeline=StandInIdentify(),
                       repair_pipeline=RepairResamplePipeline())
    d.run()
    assert d.state is PipelineState.COMPLETE
    repaired = d.get_repaired_dataset()
    assert repaired.name == "ResampleUnbiasedSegmentsStep" and dp.store.repaired_datasets == [repaired]
    assert d.repair_pipeline.get_dataset() is dp.store.dataset and d.repair_pipeline.store is d.store
    # The shared model was refitted on the repaired rows; the comparison is against its old answers.
    assert model is dp.model and model.model_fitted is not None
    after = model.predict(repaired.features_validation)
    changes = d.store.compared_pred_metrics
    assert changes["pos_outcome_changed"] == int(((before == 1) & (after == 0)).sum())
    assert changes["neg_outcome_changed"] == int(((before == 0) & (after == 1)).sum())
    assert changes["count_all_pos_changed"] == int((after == 1).sum() - (before == 1).sum())
    computed = dp.store.computed_metrics
    assert [list(m) for m in computed[d.name]] == [["true_pos_rate"], ["accuracy"]] and dp.name in computed
    assert d.get_diff_metrics()[d.name] == [] and len(d.get_protected_metrics()[d.name]) == 2
    kpis = d.get_kpis()
    assert kpis is dp.store.kpis and kpis["nr_issues_found"] == 2 and kpis["nr_issues_tested"] == 12
    assert kpis["nr_pipelines_run"] == 0 and "Repair - Resample unbiased groups" in kpis["types_pipeline_run"]
    gap = kpis["diff_priv_unpriv_due_mislabel"]
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(
        100 * (baseline_kpis["diff_priv_unpriv_due_mislabel"] - gap) / baseline_kpis["diff_priv_unpriv_due_mislabel"])
    for getter, key in [("get_profiler", "profiler_dataframe_clean"), ("get_issues_list", "issues_dataframe_final"),
                        ("get_corr_summary", "corr_dataframe_clean"), ("get_issues_summary", "issues_summary")]:
        assert getattr(d, getter)() is getattr(d.identify_pipeline.store, key)
    d.run()
    # The second run's own dataset, on which its repaired metrics were computed.
    assert len(dp.store.repaired_datasets) == 2 and d.get_repaired_dataset() is dp.store.repaired_datasets[-1]
    assert d.get_repaired_dataset() is not repaired
    # A new identification from the finished pipeline: the newest repaired data, its store below ours.
    again = ruko.pipelines.IdentifyBiasSources.from_debias_pipeline(d)
    assert again.get_dataset() is dp.store.repaired_datasets[-1] and again.store._parent_store is d.store
    assert again.parent is dp and again.get_debias_params_all() is PARAMS


def test_feature_levels_of_encoded_columns_beside_a_float_feature():
    """The segmented rows are floats once one feature is: the levels are still decoded, and each
    segment's rule selects its rows on the table as it was before encoding."""
    raw, encoded, encoders = encoded_levels("a float feature")
    rng = np.random.default_rng(5)
    gender = pd.Series(rng.integers(0, 2, len(raw)), name="gender")
    y = pd.Series((encoded.h.to_numpy() % 2 ^ (rng.random(len(raw)) < 0.3)).astype(int), name="y")
    cut = 200
    ds = ruko.datasets.pandas.BiasPandasDataset(
        x_train=encoded.iloc[:cut], y_train=y.iloc[:cut], protected_train=gender.iloc[:cut],
        x_valid=encoded.iloc[cut:], y_valid=y.iloc[cut:], protected_valid=gender.iloc[cut:], target_name="y",
        protected_name="gender", col=dict(features_col=list(raw), cat_col=["h", "n", "c"], cont_col=["f"]))
    dp = DataPipeline(ds, encoder=encoders, bias_params=PARAMS, metrics=[demographic_parity])
    dp.run()
    d = DebiasPipeline(dp, metrics=[demographic_parity],
                       identify_pipeline=ruko.pipelines.IdentifyBiasSources(group_def=["feature_level"]))
    d.run()
    assert d.state is PipelineState.COMPLETE
    rules, masks = d.store.segment_business_rules, d.store.segment_masks
    assert '`h` == "say \\"hi\\""' in rules.values() and "`n` == 20" in rules.values()
    for label, rule in rules.items():
        np.testing.assert_array_equal(evaluate_condition(raw.iloc[:cut], rule), masks[label], err_msg=rule)


def findings_frames(pipeline):
    """The pipeline's segments, issues and issue aggregates as frames of plain values."""
    def plain(value):
        if isinstance(value, np.ndarray):
            return value.tolist()
        return sorted(value, key=repr) if isinstance(value, (set, frozenset)) else value
    return [pd.DataFrame([{k: plain(v) for k, v in dataclasses.asdict(record).items()} for record in getter()])
            for getter in (pipeline.get_segments, pipeline.get_issues_output, pipeline.get_aggregate_issues)]


def identify_alone(dp):
    identify = ruko.pipelines.IdentifyBiasSources(dp, nr_groups=3)
    return identify, identify


def identify_and_repair(dp):
    identify = ruko.pipelines.IdentifyBiasSources(nr_groups=3)
    return DebiasPipeline(dp, metrics=[demographic_parity], identify_pipeline=identify,
                          repair_pipeline=RepairResamplePipeline()), identify


@pytest.mark.parametrize("build", [identify_alone, identify_and_repair], ids=["IdentifyBiasSources", "DebiasPipeline"])
def test_a_second_run_repeats_the_first(build):
    dp = ran_data_pipeline(make_dataset(rows=3000, cuts=(2000, 2600)),
                           model=ruko.Model(model_architecture=LogisticRegression(max_iter=1000)))
    pipeline, identify = build(dp)

    def outcome():
        pipeline.run()
        s = pipeline.store
        return findings_frames(identify), list(s.all_segment_labels), s.issues_summary.copy(), dict(s.kpis)

    (frames, labels, summary, kpis), again = outcome(), outcome()
    for first, second in zip(frames, again[0]):
        pd.testing.assert_frame_equal(first, second)
    assert len(frames[0]) == len(labels) == 6 and again[1] == labels == list(range(6)) and len(frames[1]) > 0
    pd.testing.assert_frame_equal(summary, again[2])
    # The debias run counts six tests per segment.
    assert again[3] == kpis and (build is identify_alone or kpis["nr_issues_tested"] == 6 * len(labels))


def test_identify_only_form_keeps_the_fit_and_its_kpis_equal_the_baseline():
    dp = ran_data_pipeline()
    fitted = dp.model.model_fitted
    d = DebiasPipeline(dp, identify_pipeline=StandInIdentify())
    d.run()
    kpis = d.get_kpis()
    assert dp.model.model_fitted is fitted and d.store.compared_pred_metrics == {}
    assert [kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                              "percentage_capture_additional_good_customers")] == [0, 0, 0]
    assert list(d.get_metrics_for_pipeline()[d.name][0]) == ["true_pos_rate"]


@pytest.mark.parametrize("refit, fits", [(False, 0), (True, 1)])
def test_identify_only_form_refits_when_asked(refit, fits):
    model = FixedModel(np.zeros(80, int))
    dp = DataPipeline(make_dataset(), bias_params=PARAMS, model=model)
    dp.run()
    DebiasPipeline(dp, identify_pipeline=StandInIdentify(), refit=refit).run()
    assert len(model.fits) == fits



@pytest.fixture(scope="module")
def leaking_dataset():
    """A feature that gives the target away (all but some unprivileged positives) and one that gives
    the protected attribute away, in three feature-level segments of about 400 training rows."""
    rng = np.random.default_rng(0)
    rows = 1500
    t = pd.DataFrame({"a": rng.integers(0, 3, rows), "g": rng.normal(size=rows), "p": rng.integers(0, 2, rows)})
    t["y"] = ((t.g + t.p + rng.normal(size=rows)) > 1).astype(int)
    # Hidden for some unprivileged positives, so that the model misses more of them.
    hidden = (t.p == 0) & (t.y == 1) & (rng.random(rows) < 0.1)
    t["leak"] = t.y.where(~hidden, 0) + rng.normal(scale=0.05, size=rows)
    t["proxy"] = t.p + rng.normal(scale=0.05, size=rows)
    params = ruko.biasparams.BiasParams(protected="p", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                                        negative_outcome_label=0)
    return ruko.BiasDatasetBuilder.dataset(t, label="y", cat_col=["a", "p"], bias_params=params, name="leaks"), params


# Each leaking (segment, feature) pair is one issue; every pair is one test. The segments are large
# enough for every leaking pair to be reported as an issue, so the aggregates count both.
@pytest.mark.parametrize("identify, found, tested", [
    (lambda: ruko.pipelines.IdentifyLeakagePipeline(group_threshold=100), 6, 24),
    (lambda: ruko.pipelines.IdentifyTargetLeakagePipeline(group_threshold=100), 3, 12),
    (lambda: ruko.pipelines.IdentifyDemographicLeakagePipeline(group_threshold=100), 3, 12),
    (lambda: ruko.pipelines.IdentifyFeatureLeakPipelineAuto(), 2, 8),
], ids=["leakage", "target", "demographic", "auto"])
def test_repair_after_a_leakage_identification(leaking_dataset, identify, found, tested):
    dataset, params = leaking_dataset
    dp = DataPipeline(dataset, bias_params=params)
    dp.run()
    baseline_gap = dp.store.kpis["diff_priv_unpriv_due_mislabel"]
    repair = RepairResamplePipeline(
        steps=[ResampleCustomSegmentsStep(1, {"all": np.ones(dataset.number_of_training_samples, bool)})])
    d = DebiasPipeline(dp, identify_pipeline=identify(), repair_pipeline=repair)
    d.run()
    assert d.state is PipelineState.COMPLETE
    aggregates = d.identify_pipeline.get_aggregate_issues()
    kpis = d.get_kpis()
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (found, tested)
    assert kpis["nr_issues_found"] == len(d.identify_pipeline.get_issues()) == sum(a.issues_found for a in aggregates)
    assert kpis["nr_issues_tested"] == sum(a.total_issues_tested for a in aggregates)
    # The false-negative figures are those of the model refitted on the repaired rows.
    repaired = d.get_repaired_dataset()
    predicted = dp.model.predict(repaired.features_validation)
    positive = repaired.target_validation.to_numpy() == 1
    privileged = repaired.protected_validation.to_numpy() == 1
    missed = positive & (predicted == 0)
    rates = [100 * missed[group].sum() / positive[group].sum() for group in (privileged, ~privileged)]
    assert [kpis["percentage_fn_privileged"], kpis["percentage_fn_unprivileged"]] == pytest.approx(rates)
    gap = max(rates[1] - rates[0], 0)
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(100 * (baseline_gap - gap) / baseline_gap)
    # The evaluation reruns the identification on the repaired rows; it ends at the first table
    # that only a bias-source identification writes.
    with pytest.raises(AttributeError, match="profiler_dataframe_clean"):
        EvaluateDebiasPipeline(debias_pipeline=d).run()


LEAKAGE_PIPELINES = {
    "target": lambda **k: ruko.pipelines.IdentifyTargetLeakagePipeline(group_threshold=100, **k),
    "demographic": lambda **k: ruko.pipelines.IdentifyDemographicLeakagePipeline(group_threshold=100, **k),
}


def leakage_outcome(pipeline, identify):
    pipeline.run()
    aggregates = [(a.name, a.issues_found, a.total_issues_tested) for a in identify.get_aggregate_issues()]
    kpis = {k: v for k, v in pipeline.store.kpis.items() if k.startswith("nr_issues")}
    return list(pipeline.store.issues_summary), list(identify.get_issues()), aggregates, kpis


# The fixed-metric steps (IdentifyLeakagePipeline, IdentifyFeatureLeakPipelineAuto) rewrite the
# summary whole; the custom-metric steps add to it, so those are the ones a re-run could repeat.
@pytest.mark.parametrize("name", ["target", "demographic"])
@pytest.mark.parametrize("in_debias", [False, True], ids=["alone", "DebiasPipeline"])
def test_a_leakage_identification_run_again_repeats_its_first_run(leaking_dataset, name, in_debias):
    dataset, params = leaking_dataset
    dp = DataPipeline(dataset, bias_params=params)
    dp.run()
    if in_debias:
        identify = LEAKAGE_PIPELINES[name]()
        repair = RepairResamplePipeline(
            steps=[ResampleCustomSegmentsStep(1, {"all": np.ones(dataset.number_of_training_samples, bool)})])
        pipeline = DebiasPipeline(dp, identify_pipeline=identify, repair_pipeline=repair)
    else:
        pipeline = identify = LEAKAGE_PIPELINES[name](pipeline=dp)
    first = leakage_outcome(pipeline, identify)
    assert len(first[0]) > 0
    assert leakage_outcome(pipeline, identify) == first


def test_a_leakage_rerun_keeps_the_issue_rows_of_others(leaking_dataset):
    dataset, params = leaking_dataset
    dp = DataPipeline(dataset, bias_params=params)
    dp.run()
    mine = LEAKAGE_PIPELINES["target"](pipeline=dp)
    mine.run()
    first = list(mine.store.issues_summary)
    theirs = LEAKAGE_PIPELINES["demographic"](pipeline=dp, store=mine.store)
    theirs.run()
    both = list(mine.store.issues_summary)
    assert both[:3] == first and {row.issue_name for row in both[3:]} == {"demographic_leakage_issue"}
    # Run again, the target step also tests the segments the other pipeline added; its new rows
    # take the place of its old ones, the other pipeline's rows stay after them.
    for again in (mine, theirs, mine):
        again.run()
        s = mine.store
        assert list(s.issues_summary) == list(s.target_leakage_issues) + list(s.demographic_leakage_issues)
        assert len(s.target_leakage_issues) == 6 and list(s.demographic_leakage_issues) == both[3:]


# ---------------------------------------------------------------- threshold summary

DEFAULTS = [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
            ("ProfilerStep", "limited_features_threshold", 0.2), ("ProfilerStep", "group_threshold", 1000)] + [
    ("ProtectedStatsStep", name, value) for name, value in [
        ("group_threshold", 1000), ("low_priv_sample_threshold", 0.8), ("low_unpriv_sample_threshold", 0.8),
        ("priv_skew_threshold", 0.2), ("unpriv_skew_threshold", 0.2), ("correlation_threshold", 0.2),
        ("limited_features_threshold", 0.2), ("proxy_threshold", 0.5)]]


@pytest.mark.parametrize("triples, rows", [
    (DEFAULTS, 9),
    (DEFAULTS * 2, 9),
    (DEFAULTS + [("ProtectedStatsStep", "group_threshold", 500.0), ("ProfilerStep", "group_threshold", 1000.0)], 10),
    ([("ResampleUnbiasedSegmentsStep", "ratio_resample", 1), ("RankBiasedSegmentsStep", "cutoff", 0.4)], 0),
    ([], 0),
])
def test_threshold_summary(triples, rows):
    d = DebiasPipeline(DataPipeline(make_dataset(), bias_params=PARAMS))
    d.store.thresholds.extend(triples)
    table = d.get_thresholds()
    assert list(table.columns) == ["threshold", "value", "definition"] and len(table) == rows
    assert list(table.index) == list(range(rows)) and table["definition"].notna().all()
    assert pd.get_option("max_colwidth") == 200
    if rows:
        first = {(t, v) for _, t, v in triples if t in set(table.threshold)}
        assert (table.iloc[0].threshold, table.iloc[0].value) == ("index_threshold", 20)  # first seen first
        assert set(zip(table.threshold, table.value)) <= first
    parsed = json.loads(d.get_thresholds_json())
    assert parsed["columns"] == ["threshold", "value", "definition"] and len(parsed["data"]) == rows


@pytest.mark.parametrize("entry, message", [(("a", "b", "c", "d"), "too many values to unpack \\(expected 3\\)"),
                                            (("a", "b"), "not enough values to unpack \\(expected 3, got 2\\)")])
def test_threshold_summary_entries_must_be_triples(entry, message):
    d = DebiasPipeline(DataPipeline(make_dataset(), bias_params=PARAMS))
    d.store.thresholds.append(entry)
    with pytest.raises(ValueError, match=message):
        d.get_thresholds()


# ---------------------------------------------------------------- segment lookup

def test_segment_lookup():
    dp = DataPipeline(make_dataset(), bias_params=PARAMS)
    d = DebiasPipeline(dp, identify_pipeline=StandInIdentify())
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        d.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="all_segment_labels"):
        d.get_identify_segment_by_label(0)
    WriteSegments().execute(d.log, d)
    labels = d.get_identify_segment_all_labels()
    assert labels == [0, 1] and labels is d.store.all_segment_labels
    ds = dp.store.dataset
    x, y, p = d.get_identify_segment_by_label(0)
    assert x.equals(ds.features_training) and y.equals(ds.target_training) and p.equals(ds.protected_training)
    x, y, p = d.get_identify_segment_by_label(1)
    assert list(x.index) == list(ds.features_training.index[::2]) and len(y) == len(p) == len(x)
    with pytest.raises(ValueError) as error:
        d.get_identify_segment_by_label("1")
    assert error.value.args == ("1", " not in the segments definedby the identify method")
    labels.append(7)
    with pytest.raises(KeyError):
        d.get_identify_segment_by_label(7)
    d.store.segment_masks[7] = np.zeros(ds.number_of_training_samples, bool)
    x, y, p = d.get_identify_segment_by_label(7)
    assert x.empty and list(x.columns) == list(ds.feature_names) and y.empty and p.empty
    del d.store.segment_masks
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$") as error:
        d.get_identify_segment_by_label(0)
    assert isinstance(error.value.__cause__, AttributeError)


# ---------------------------------------------------------------- repair evaluation

def test_evaluation_defaults_and_failures():
    dp = DataPipeline(make_dataset(), bias_params=PARAMS)
    d = DebiasPipeline(dp, identify_pipeline=StandInIdentify())
    e = EvaluateDebiasPipeline(debias_pipeline=d)
    assert e.data_pipeline is dp and e.identify_pipeline is d.identify_pipeline and e.random_seed == 4
    assert [type(s) for s in e.steps] == [EvaluateSourcesBiasStep] and e.parent_id == d.id and e.TYPE == "evaluate-debias"
    assert e.store._parent_store is None and e.get_identify_segment_all_labels() == []
    values = [getattr(e.store, k) for k in ("segment_masks", "issues_summary", "computed_metrics", "compared_pred_metrics")]
    assert values == [[], [], {}, {}] and len({id(v) for v in values}) == 4
    with pytest.raises(ValueError):
        e.get_identify_segment_by_label(0)
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline()
    with pytest.raises(IndexError):
        e.run()
    assert e.state is PipelineState.FAILED and e.store.issues_summary == []
    assert e.init_steps() is None and e.auto_debias() is None


def test_evaluation_reruns_identification_on_the_repaired_data():
    dp = ran_data_pipeline()
    identify = StandInIdentify()
    d = DebiasPipeline(dp, identify_pipeline=identify, repair_pipeline=RepairResamplePipeline())
    d.run()
    before = {key: getattr(d.store, key) for key in TABLES + ["issues_summary"]}
    e = EvaluateDebiasPipeline(debias_pipeline=d, name="evaluation")
    e.run()
    assert e.state is PipelineState.COMPLETE and identify.store is not d.store
    inner = identify.store
    for name, key in [("issues_list", "issues_dataframe_final"), ("corr_summary", "corr_dataframe_clean"),
                      ("proxy_summary", "proxy_dataframe_clean"), ("profiler", "profiler_dataframe_clean"),
                      ("profiler_top5", "profiler_dataframe_top5"), ("issues_summary", "issues_summary")]:
        assert getattr(e, f"get_{name}_after_repair")() is getattr(inner, key)
        assert getattr(e, f"get_{name}_before_repair")() is before[key]
    repaired = d.get_repaired_dataset()
    assert e.get_dataset() is repaired and e.get_debias_params_all() is PARAMS
    assert e.get_identify_segment_labels() is inner.segment_masks
    x, _, _ = e.get_identify_segment_by_label(1)
    assert list(x.index) == list(repaired.features_training.index[::2])
    for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
        maps = getattr(e.store, key)
        assert "evaluation" in maps and not any(k.startswith("DebiasPipeline") for k in maps)
        assert any(k.startswith("DataPipeline") for k in maps)
    assert e.store.segment_business_rules == [] and e.store.compared_pred_metrics == {}


# ---------------------------------------------------------------- on the sample data

def test_repair_lowers_demographic_parity_difference(encoded):
    fairlearn_metrics = pytest.importorskip("fairlearn.metrics")
    dp = DataPipeline(encoded, bias_params=PARAMS_SAMPLE, metrics=[demographic_parity])
    dp.run()
    validation = encoded.features_validation
    label, sex = encoded.target_validation.to_numpy(), encoded.protected_validation.to_numpy()
    baseline_pred = dp.model.predict(validation)
    baseline = metric_diff(metric=demographic_parity, pred=baseline_pred, label=label, protected=sex,
                           privileged=[1], unprivileged=[0], positive_outcome_label=1,
                           negative_outcome_label=0)["demographic_parity"]
    oracle = fairlearn_metrics.demographic_parity_difference(label, baseline_pred, sensitive_features=sex)
    assert abs(baseline) == pytest.approx(oracle, abs=1e-9)
    assert dp.store.diff_metrics[dp.name] == [{"demographic_parity": baseline}]

    rows = encoded.number_of_training_samples
    repair = RepairResamplePipeline(steps=[ResampleCustomSegmentsStep(1, {"all": np.ones(rows, bool)})])
    with steps_built():
        identify = ruko.pipelines.IdentifyBiasSources(nr_groups=4)
        debias = DebiasPipeline(dp, metrics=[demographic_parity], identify_pipeline=identify, repair_pipeline=repair)
        debias.run()
    assert debias.state is PipelineState.COMPLETE
    repaired_pred = dp.model.predict(debias.get_repaired_dataset().features_validation)
    after = fairlearn_metrics.demographic_parity_difference(label, repaired_pred, sensitive_features=sex)
    print(f"demographic parity difference: baseline {abs(baseline):.3f}, repaired {after:.3f}")
    assert after < abs(baseline)
    assert debias.get_diff_metrics()[debias.name][0]["demographic_parity"] == pytest.approx(
        metric_diff(metric=demographic_parity, pred=repaired_pred, label=label, protected=sex, privileged=[1],
                    unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)["demographic_parity"])
    # A new identification from the finished debias pipeline works on its repaired data.
    again = ruko.pipelines.IdentifyBiasSources.from_debias_pipeline(debias)
    assert again.get_dataset() is debias.get_repaired_dataset() and again.store._parent_store is debias.store


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


@pytest.mark.parametrize("operation, kwargs, scan_type", [
    ("scan_bias_sources", {"nr_groups": 3}, "BIAS SOURCES"),
    ("scan_leakage", {"leakage_threshold": 0.25}, "LEAKAGE SOURCES"),
])
def test_snapshot_scans_run_inside_the_debias_pipeline(encoded, operation, kwargs, scan_type):
    manager = SnapshotManager(types.SimpleNamespace(id=f"{operation}-project"))
    snapshot = manager.create(name=operation, dataset=encoded, model=None, bias_params=PARAMS_SAMPLE)
    with steps_built():
        segments, issues, aggregates = getattr(snapshot, operation)(**kwargs)
    assert len(segments) > 0 and len(aggregates) > 0
    scans = db_rows("select s.id, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ?", snapshot.id)
    assert [row[1:] for row in scans] == [("COMPLETED", scan_type)]
    scan_id = scans[0][0]
    for table, frame in [("segment", segments), ("issue", issues), ("issueaggregate", aggregates)]:
        assert db_rows(f"select count(*) from {table} where scan_id = ?", scan_id) == [(len(frame),)]

