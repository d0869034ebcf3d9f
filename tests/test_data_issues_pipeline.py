"""The data-issue steps and pipelines: the row checks (missing ids, ordering, duplicates), the
comparison step with its seven aggregates, and the two pipelines with their issue limit."""
import math

import numpy as np
import pandas as pd
import pytest

import ruko.pipelines
from ruko.pipeline import Pipeline
import ruko.pipelines.data_issues_pipeline as dip
from ruko.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from ruko.datasets.pandas import SimplePandasDataset
from ruko.ruko_dataissues import DataIssue, get_abstractdataset_issues
from ruko.store import Store

AGGREGATES = ["identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
              "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]


def nan_pair(threshold):
    return len(threshold) == 2 and all(math.isnan(t) for t in threshold)


def orders(rows=10, broken=(3,), missing_id=(4,), duplicated=(7, 8)):
    start = pd.date_range("2024-01-01", periods=rows, freq="D")
    end = start + pd.Timedelta(days=5)
    end = end.where(~np.isin(np.arange(rows), broken), start - pd.Timedelta(days=1))
    ident = pd.array(np.arange(100, 100 + rows), dtype="float64")
    ident[list(missing_id)] = np.nan
    x = pd.DataFrame({"order_id": ident, "start": start, "end": end, "amount": np.arange(rows) * 10.0,
                      "shop": ["a", "b"] * (rows // 2)})
    for r in duplicated[1:]:
        x.loc[r, ["start", "end", "amount", "shop"]] = x.loc[duplicated[0], ["start", "end", "amount", "shop"]]
    y = pd.Series(np.zeros(rows, dtype=int), name="label")
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["shop"],
                               continuous_features=["amount"], date_features=["start", "end"], id_features=["order_id"],
                               target_name="label")


def run(steps, **kwargs):
    p = Pipeline(steps=steps, **kwargs)
    p.run()
    return p


def test_row_checks_report_issues_and_counts():
    ds = orders()
    p = run([dip.TestDataOrderingIssues(ds, [("start", "end"), ("start", "end", "x"), ("start", "absent")]),
             dip.TestMissingIDIssues(ds), dip.TestDataDuplicationIssues(ds)])
    order, missing, dup = p.get_aggregate_issues()
    assert [a.name for a in (order, missing, dup)] == ["order_violation", "missing_id", "duplicate_record"]
    assert (order.issues_found, order.total_issues_tested) == (1, 10)
    assert (missing.issues_found, missing.total_issues_tested) == (1, 10)
    assert (dup.issues_found, dup.total_issues_tested, dup.features, dup.segments) == (2, 10, set(), {"all"})
    assert all(nan_pair(a.threshold) for a in (order, missing, dup))
    issues = p.get_issues_output()
    by_name = {n: [i for i in issues if i.name == n] for n in ("order_violation", "missing_id", "duplicate_record")}
    (o,), (m,) = by_name["order_violation"], by_name["missing_id"]
    assert (o.feature, o.value, o.segment) == ("start", pd.Timestamp("2024-01-04"), "all") and nan_pair(o.threshold)
    assert (m.feature, m.value, m.segment) == ("order_id", None, "all")
    assert [i.feature for i in by_name["duplicate_record"]] == [None, None]
    assert by_name["duplicate_record"][0].value == (pd.Timestamp("2024-01-08"), pd.Timestamp("2024-01-13"), 70.0, "b")
    assert [s.name for s in p.get_segments()] == ["all"] and p.get_segments()[0].number_of_samples == 10
    assert p.store.segment_business_rules == {"all": "all"}


def test_row_check_options():
    ds = orders(duplicated=(1, 5, 7))
    # Two checked pairs over ten rows test every row twice.
    p = run([dip.TestDataOrderingIssues(ds, [("start", "end"), ("amount", "amount"), ("start", "end")])])
    assert (p.aggregate_issues[0].issues_found, p.aggregate_issues[0].total_issues_tested) == (1, 20)
    skipped = run([dip.TestDataOrderingIssues(ds, [("start", "label")])])
    assert skipped.aggregate_issues[0].total_issues_tested == 0 and len(skipped.segments) == 1
    empty = run([dip.TestDataOrderingIssues(ds, None), dip.TestMissingIDIssues(ds, filter_ids=["start"]),
                 dip.TestDataDuplicationIssues(ds, duplicate_features_subset=[])])
    assert [(a.issues_found, a.total_issues_tested) for a in empty.aggregate_issues] == [(0, 0)] * 3
    assert empty.segments == [] and not hasattr(empty.store, "segment_masks")
    assert dip.TestMissingIDIssues(ds, filter_ids=["order_id"], primary_ids=["order_id"]).filter_ids == []
    assert dip.TestMissingIDIssues(ds, primary_ids=["order_id"]).filter_ids == ["order_id"]
    subset = dip.TestDataDuplicationIssues(ds, duplicate_features_subset=["shop"])
    assert subset.duplicate_features_subset == {"shop"}
    assert run([subset]).aggregate_issues[0].issues_found == 10
    assert dip.TestDataDuplicationIssues(ds).duplicate_features_subset == {"start", "end", "amount", "shop"}
    with pytest.raises(TypeError):
        dip.TestDataOrderingIssues(ds)
    with pytest.raises(TypeError):
        dip.TestDataDuplicationIssues(adataset=ds)
    with pytest.raises(IndexError):
        dip.TestDataOrderingIssues(ds, [("start",)])
    assert dip.TestDataOrderingIssues(ds, [["a", "b", "c"], ("a", "b")], colour="red").orderings == {("a", "b")}


def test_issue_limit_caps_issues_only():
    ds = orders(duplicated=(1, 3, 5, 7, 9))
    p = run([dip.TestDataDuplicationIssues(ds)], issue_storage_limit=3)
    assert len(p.issues) == 3 and p.aggregate_issues[0].issues_found == 5


def comparison_pair():
    rng = np.random.default_rng(3)
    def make(shift, occupations):
        x = pd.DataFrame({"age": rng.integers(20, 60, 50) + shift, "occupation": rng.choice(occupations, 50),
                          "ident": np.arange(50)})
        y = pd.Series(rng.integers(0, 2, 50), name="label")
        return SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["occupation"],
                                   continuous_features=["age"], target_name="label", id_features=[])
    return make(0, ["a", "b", "c"]), make(-30, ["a", "b", "d", "e"])


def test_comparison_step_aggregates():
    base, comparison = comparison_pair()
    p = run([dip.TestDataIssuesStep(base, comparison)])
    aggregates = p.get_aggregate_issues()
    assert [a.name for a in aggregates] == AGGREGATES
    counts = {a.name: (a.issues_found, a.total_issues_tested) for a in aggregates}
    assert counts["identical_feature_values"] == (1, 4)  # ident
    assert counts["missing_category"] == (1, 4) and counts["unrecognized_category"] == (1, 4)
    assert counts["feature_value_below_minimum"] == (1, 4) and counts["feature_value_above_maximum"] == (0, 4)
    records = get_abstractdataset_issues(base, comparison)
    assert p.get_dataissues_output() == records
    assert [i.name for i in p.issues] == [AGGREGATES[[
        "Identical values", "Missing feature", "Unrecognized feature", "Missing Value", "Unrecognized Value",
        "Min value below base", "Max value above base"].index(r.name)] for r in records]
    below = next(i for i in p.issues if i.name == "feature_value_below_minimum")
    assert below.threshold == (base.feature_min("age"), base.feature_max("age"))
    assert below.value == comparison.feature_min("age")
    assert all(nan_pair(i.threshold) for i in p.issues if i is not below)
    assert dip.TestDataIssuesStep.get_dataset_issues(base, comparison) == records
    with pytest.raises(TypeError):
        dip.TestDataIssuesStep.get_dataset_issues(base, comparison, colour="red")


def test_comparison_with_itself_and_limit():
    base, _ = comparison_pair()
    p = IdentifyDataIssuesPipeline(datasets=[base, base], issue_storage_limit=2)
    p.run()
    assert len(p.issues) == 2 and len(p.dataissues) == 4
    assert all(isinstance(d, DataIssue) and d.name == "Identical values" for d in p.dataissues)
    agg = p.aggregate_issues[0]
    assert (agg.name, agg.issues_found, agg.total_issues_tested) == ("identical_feature_values", 4, 4)
    assert [a.issues_found for a in p.aggregate_issues[1:]] == [0] * 6
    assert [s.name for s in p.segments] == ["all"]
    p.run()  # a second run starts from empty results with the same step
    assert len(p.dataissues) == 4 and len(p.steps) == 1


def test_pipelines_construction():
    base, comparison = comparison_pair()
    for bad in (None, []):
        with pytest.raises(ValueError, match="needs a pair of Dataset objects"):
            IdentifyDataIssuesPipeline(datasets=bad)
    with pytest.raises(ValueError, match="too many values to unpack"):
        IdentifyDataIssuesPipeline(datasets=[base, base, base])
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline(base, steps=[])
    with pytest.raises(TypeError):
        IdentifyDataIssuesPipeline(datasets=[base, comparison], colour="red")
    store = Store()
    p = IdentifyDataIssuesPipeline(datasets=(base, comparison), store=store, name="mine", range_feature_filter=[])
    assert p.store is store and p.name == "mine" and p.TYPE == "data" and p.steps == []
    p.run()
    (step,) = p.steps
    assert isinstance(step, dip.TestDataIssuesStep) and step.exemplar_dataset is base and step.range_feature_filter == []
    solo = IdentifySoloDatasetIssuesPipeline(orders())
    assert solo.name.startswith("DataPipeline") and solo.store is not IdentifySoloDatasetIssuesPipeline(base).store
    solo.run()
    assert [type(s) for s in solo.steps] == [dip.TestDataOrderingIssues, dip.TestMissingIDIssues, dip.TestDataDuplicationIssues]
    assert [a.name for a in solo.aggregate_issues] == ["order_violation", "missing_id", "duplicate_record"]
    assert len(solo.segments) == 1
    assert ruko.pipelines.IdentifyDataIssuesPipeline is IdentifyDataIssuesPipeline
    assert {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"} <= set(ruko.pipelines.__all__)
    assert not hasattr(ruko.pipelines, "TestDataIssuesStep")
    custom = IdentifySoloDatasetIssuesPipeline(orders())
    custom.steps = [dip.TestMissingIDIssues(orders())]
    custom.run()
    assert [a.name for a in custom.aggregate_issues] == ["missing_id"]
