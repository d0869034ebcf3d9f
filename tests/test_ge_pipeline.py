"""The expectation scan: which source of expectations is used, the findings it reports (checked
against pandas on the same rows), the store entries, and that no checkpoint stays behind."""
import ctypes
from collections import Counter
import logging
import math
import os

import numpy as np
import pandas as pd
import pytest

import ruko.expectations as rx
from ruko.pipeline import PipelineState
from ruko.pipelines import GEPipeline
from ruko.pipelines.ge_pipeline import GEStep
from ruko.store import Store

gx = pytest.importorskip("great_expectations") if os.environ.get("CI") != "true" else __import__("great_expectations")
from great_expectations.core.expectation_configuration import ExpectationConfiguration  # noqa: E402
from test_expectations import dataset_of, people  # noqa: E402

REFUSED = "Scan requires either a validator, context and suite name, checkpoint results or json suite"


@pytest.fixture
def frame():
    x, y = people()
    return pd.concat([x, y], axis=1)


@pytest.fixture
def dataset(frame):
    return dataset_of(frame.drop(columns="income"), frame["income"])


# The package keeps one expectation per type and column (a later one replaces an earlier one), and
# reports results in an order of its own: findings are compared as multisets.
SUITE = [
    {"expect_column_values_to_not_be_null": "age"},
    {"expect_column_values_to_not_be_null": "city"},
    {"expect_column_values_to_be_between": {"column": "weight", "min_value": 60, "max_value": 80}},
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
    {"expect_column_values_to_be_between": {"column": "ID", "max_value": 30, "mostly": 0.5}},
    {"expect_column_unique_value_count_to_be_between": {"column": "city", "min_value": 1, "max_value": 2}},
]


def entries(suite):
    for entry in suite:
        for name, keywords in entry.items():
            yield name, keywords if isinstance(keywords, dict) else {"column": keywords}


def pandas_fails(frame, name, kw):
    """Whether the expectation fails on `frame`, computed with pandas."""
    rows = frame.query(kw["row_condition"]) if kw.get("row_condition") else frame
    column = rows[kw["column"]]
    mostly = kw.get("mostly", 1.0)
    if name == "expect_column_values_to_not_be_null":
        return len(column) > 0 and column.notna().mean() < mostly
    if name == "expect_column_values_to_be_between":
        present = column.dropna().astype(float)
        inside = pd.Series(True, index=present.index)
        if kw.get("min_value") is not None:
            inside &= present >= kw["min_value"]
        if kw.get("max_value") is not None:
            inside &= present <= kw["max_value"]
        return len(present) > 0 and inside.mean() < mostly
    if name == "expect_column_unique_value_count_to_be_between":
        return not kw["min_value"] <= column.nunique() <= kw["max_value"]
    raise AssertionError(name)


def threshold_of(kw):
    return tuple(math.nan if kw.get(side) is None else kw[side] for side in ("min_value", "max_value"))


def same_pair(a, b):
    return all((isinstance(x, float) and math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def fresh_context():
    return rx.EphemeralDataContext(
        project_config=rx.DataContextConfig(store_backend_defaults=rx.InMemoryStoreBackendDefaults()))


def context_with_suite(suite, name="mine"):
    context = fresh_context()
    expectation_suite = context.add_or_update_expectation_suite(expectation_suite_name=name)
    for kind, kw in entries(suite):
        expectation_suite.add_expectation(ExpectationConfiguration(expectation_type=kind, kwargs=kw))
    context.add_or_update_expectation_suite(expectation_suite=expectation_suite)
    return context


def own_validator(dataset, suite):
    validator = rx.get_validator(dataset)
    for kind, kw in entries(suite):
        getattr(validator, kind)(**kw)
    return validator


def checkpoints(context):
    return list(context.list_checkpoints())


def source(kind, dataset):
    """Keywords of GEPipeline for one source of SUITE, and the context a checkpoint would use."""
    if kind == "validator":
        validator = own_validator(dataset, SUITE)
        return {"validator": validator}, validator.data_context
    if kind == "json suite":
        return {"json_suite": SUITE}, rx.get_context(dataset)
    if kind == "context":
        context = context_with_suite(SUITE)
        return {"context": context, "suite_name": "mine"}, context
    validator = own_validator(dataset, SUITE)
    validator.save_expectation_suite()
    context = validator.data_context
    run = context.add_or_update_checkpoint(name="earlier", validator=validator).run()
    context.delete_checkpoint("earlier")
    return {"results": run}, context


@pytest.mark.parametrize("kind", ["validator", "json suite", "context", "results"])
def test_each_source_reports_what_pandas_finds(kind, dataset, frame):
    keywords, context = source(kind, dataset)
    pipeline = GEPipeline(dataset=dataset, **keywords)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and checkpoints(context) == []

    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 40)
    assert isinstance(segment.mask, np.ndarray) and segment.mask.size == 0

    expected = {(name, kw["column"]): kw for name, kw in entries(SUITE)}
    fails = {key: pandas_fails(frame, key[0], kw) for key, kw in expected.items()}
    assert any(fails.values()) and not all(fails.values())
    aggregates = pipeline.get_aggregate_issues()
    assert sorted((a.name, *a.features, a.total_issues_tested, a.issues_found, sorted(a.segments)) for a in aggregates) == \
        sorted((*key, 1, int(fail), ["all"] if fail else []) for key, fail in fails.items())
    issues = pipeline.get_issues_output()
    assert sorted((i.name, i.feature) for i in issues) == sorted(key for key, fail in fails.items() if fail)
    for issue in issues:
        assert issue.segment == "all" and same_pair(issue.threshold, threshold_of(expected[issue.name, issue.feature]))


@pytest.mark.parametrize("keywords", [
    {}, {"context": "ctx"}, {"suite_name": "mine"}, {"json_suite": []}, {"results": None, "validator": None},
    {"validator": 0, "context": "", "suite_name": "x", "results": [], "json_suite": []},
])
def test_a_scan_without_a_source_is_refused(dataset, keywords):
    with pytest.raises(ctypes.ArgumentError, match=REFUSED):
        GEPipeline(dataset=dataset, **keywords)
    with pytest.raises(ctypes.ArgumentError, match=REFUSED):
        GEStep(dataset=dataset, **{k: keywords.get(k) for k in ("validator", "context", "suite_name", "results",
                                                                 "json_suite")})


@pytest.mark.parametrize("keywords", [
    {"validator": "v"}, {"context": "c", "suite_name": "s"}, {"results": "r"}, {"json_suite": [{}]},
    {"validator": "v", "json_suite": []},
])
def test_accepted_sources(dataset, keywords):
    step = GEPipeline(dataset=dataset, **keywords).steps[0]
    assert isinstance(step, GEStep) and step.dataset is dataset
    assert {k: getattr(step, k) for k in keywords} == keywords


def test_arguments_are_keyword_only(dataset):
    with pytest.raises(TypeError):
        GEPipeline(dataset, validator="v")
    with pytest.raises(TypeError):
        GEPipeline(dataset=dataset, validator="v", name="mine")
    with pytest.raises(TypeError):
        GEStep(dataset=dataset, validator="v")
    pipeline = GEPipeline(dataset=dataset, validator="v")
    assert pipeline.TYPE == "data" and pipeline.name.startswith("DataPipeline") and len(pipeline.name) == 16


def test_results_take_precedence_over_every_other_source(dataset, caplog):
    keywords, _ = source("results", dataset)
    context = fresh_context()
    pipeline = GEPipeline(dataset=dataset, json_suite=[{"expect_column_to_exist": "nothing"}], context=context,
                          suite_name="mine", **keywords)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" not in caplog.text
    assert len(pipeline.get_aggregate_issues()) == len(SUITE)
    assert list(context.datasources) == []
    names = [e.expectation_type for e in rx.get_validator(dataset).get_expectation_suite().expectations]
    assert "expect_column_to_exist" not in names


def test_json_suite_replaces_the_validator_handed_in(dataset, frame):
    other = dataset_of(*people(seed=11))
    handed_in = own_validator(other, [{"expect_column_values_to_not_be_null": "weight"}])
    pipeline = GEPipeline(dataset=dataset, validator=handed_in, json_suite=SUITE[:3])
    pipeline.run()
    step = pipeline.steps[0]
    assert step.validator is rx.get_validator(dataset) is not handed_in
    assert [a.name for a in pipeline.get_aggregate_issues()] == [name for name, _ in entries(SUITE[:3])]
    assert checkpoints(handed_in.data_context) == [] and checkpoints(step.validator.data_context) == []


def test_validator_path_leaves_the_context_handed_in_alone(dataset):
    validator = own_validator(dataset, SUITE[:1])
    context = context_with_suite(SUITE)
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=context, suite_name="mine")
    pipeline.run()
    assert len(pipeline.get_aggregate_issues()) == 1
    assert list(context.datasources) == [] and checkpoints(context) == []


def test_context_gets_the_dataset_registered_and_no_checkpoint(dataset):
    context = context_with_suite(SUITE[:2])
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name="mine")
    pipeline.run()
    pipeline.run()
    assert rx.DATA_ASSET_NAME in context.datasources[rx.DATASET_NAME].get_asset_names()
    assert checkpoints(context) == [] and len(pipeline.get_aggregate_issues()) == 2


def test_failed_checkpoint_run_leaves_no_checkpoint(dataset, monkeypatch):
    from great_expectations.checkpoint.checkpoint import Checkpoint

    def broken(self, *args, **kwargs):
        raise RuntimeError("checkpoint broke")

    monkeypatch.setattr(Checkpoint, "run", broken)
    context = context_with_suite(SUITE)
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name="mine")
    with pytest.raises(RuntimeError, match="checkpoint broke"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and checkpoints(context) == []


def test_store_entries(dataset):
    pipeline = GEPipeline(dataset=dataset, json_suite=SUITE[:1])
    mask = np.array([True, False])
    pipeline.store.segment_masks = {"all": mask, "other": mask}
    pipeline.store.segment_business_rules = {"all": "kept rule"}
    pipeline.run()
    assert pipeline.store.segment_masks["all"] is mask
    [segment] = pipeline.get_segments()
    assert segment.business_rule == "kept rule" and segment.number_of_samples == 40

    parent = Store()
    parent.segment_masks, parent.segment_business_rules = {"x": mask}, {"x": "rule"}
    pipeline = GEPipeline(dataset=dataset, json_suite=SUITE[:1])
    pipeline.store = Store(parent_store=parent)
    pipeline.run()
    assert set(parent.segment_masks) == {"x", "all"} and parent.segment_business_rules["all"] == "all"


def test_run_twice_reports_afresh(dataset):
    pipeline = GEPipeline(dataset=dataset, json_suite=SUITE)
    pipeline.run()
    first = [(i.name, i.feature) for i in pipeline.get_issues_output()]
    pipeline.run()
    assert [(i.name, i.feature) for i in pipeline.get_issues_output()] == first
    assert len(pipeline.get_segments()) == 1 and len(pipeline.get_aggregate_issues()) == len(SUITE)


def test_one_sided_bound_keeps_none_in_the_result_and_nan_in_the_issue(dataset):
    suite = [{"expect_column_values_to_be_between": {"column": "weight", "min_value": 75, "max_value": None}}]
    validator = own_validator(dataset, suite)
    validator.save_expectation_suite()
    context = validator.data_context
    run = context.add_or_update_checkpoint(name="one-sided", validator=validator).run()
    [result] = rx.get_expectation_results(run)
    assert result.threshold == (75, None) and result.success is False and result.failed > 0
    pipeline = GEPipeline(dataset=dataset, results=run)
    pipeline.run()
    [issue] = pipeline.get_issues_output()
    assert issue.threshold[0] == 75 and math.isnan(issue.threshold[1])


def test_issue_limit_keeps_counting(dataset):
    suite = [{"expect_column_values_to_be_between": {"column": column, "min_value": 1000}} for column in ("ID", "age", "weight")]
    pipeline = GEPipeline(dataset=dataset, json_suite=suite)
    pipeline.issue_storage_limit = 2
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 2
    assert [a.issues_found for a in pipeline.get_aggregate_issues()] == [1, 1, 1]


@pytest.mark.parametrize("group_by", [None, "city", "income"])
def test_expectations_derived_from_another_datasets_profile(group_by, frame):
    """What was profiled on one dataset is checked on another: the failures are those pandas finds
    for the same expectations on the rows (or group) concerned."""
    base = dataset_of(*people(seed=5))
    x, y = people(rows=60, seed=8)
    x.loc[:10, "weight"] += 25
    x.loc[20:30, "age"] = np.nan
    checked = dataset_of(x, y)
    suite = []
    for feature_profile in base.generate_data_profile(group_by=group_by).feature_profiles:
        suite.extend(rx.expectations_from_data_profile(feature_profile, 0.9))
    if group_by:
        assert all("condition_parser" in kw for name, kw in entries(suite) if "row_condition" in kw)
    # The groups' not-null entries share their column, and the validator keeps only the last one:
    # a suite holding them all is refused, so it holds that one in the first one's place, as the
    # snapshot's data-change scan hands it over.
    kept = {}
    for name, kw in entries(suite):
        kept[(name, kw["column"], kw.get("row_condition"))] = {name: kw}
    suite = list(kept.values())
    pipeline = GEPipeline(dataset=checked, json_suite=suite)
    pipeline.run()

    table = checked.to_dataframe()
    held = rx.get_validator(checked).get_expectation_suite().expectations
    fails = [pandas_fails(table, e.expectation_type, dict(e.kwargs)) for e in held]
    conditions = {e.kwargs.get("row_condition") for e in held} - {None}
    assert len(conditions) == (table[group_by].nunique() if group_by else 0)
    assert all(len(table.query(c)) > 0 for c in conditions)
    assert any(fails) and not all(fails)
    aggregates = pipeline.get_aggregate_issues()
    assert Counter((a.name, *a.features, a.issues_found) for a in aggregates) == Counter(
        (e.expectation_type, e.kwargs["column"], int(f)) for e, f in zip(held, fails))
    assert Counter((i.name, i.feature) for i in pipeline.get_issues_output()) == Counter(
        (e.expectation_type, e.kwargs["column"]) for e, f in zip(held, fails) if f)
