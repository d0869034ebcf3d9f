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


def test_row_checks_agree_with_pandas():
    rng = np.random.default_rng(11)
    n = 300
    x = pd.DataFrame({"id1": np.where(rng.random(n) < 0.1, np.nan, np.arange(n, dtype=float)),
                      "id2": np.where(rng.random(n) < 0.05, np.nan, np.arange(n) + 1000.0),
                      "a": np.where(rng.random(n) < 0.05, np.nan, rng.integers(0, 6, n).astype(float)),
                      "b": rng.integers(0, 6, n), "c": rng.choice(["x", "y", "z"], n), "d": rng.integers(0, 3, n)})
    y = pd.Series(rng.integers(0, 2, n), name="t")
    ds = SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["c"],
                             continuous_features=["a", "b", "d"], id_features=["id1", "id2"], target_name="t")
    p = run([dip.TestDataOrderingIssues(ds, [("a", "b"), ("d", "b")]), dip.TestMissingIDIssues(ds),
             dip.TestDataDuplicationIssues(ds, duplicate_features_subset=["d", "c", "b", "d"])])
    order, missing, dup = p.aggregate_issues
    issues = {name: [i for i in p.issues if i.name == name] for name in ("order_violation", "missing_id", "duplicate_record")}
    expected_order = [("a", v) for v in x.loc[x.a > x.b, "a"]] + [("d", v) for v in x.loc[x.d > x.b, "d"]]
    assert [(i.feature, i.value) for i in issues["order_violation"]] == expected_order
    assert (order.issues_found, order.total_issues_tested) == (len(expected_order), 2 * n)
    assert [i.feature for i in issues["missing_id"]] == ["id1"] * x.id1.isna().sum() + ["id2"] * x.id2.isna().sum()
    assert (missing.issues_found, missing.total_issues_tested) == (x[["id1", "id2"]].isna().sum().sum(), 2 * n)
    # The subset keeps its given order, repeats dropped.
    repeated = x.loc[x.duplicated(["d", "c", "b"], keep=False), ["d", "c", "b"]]
    assert sorted(i.value for i in issues["duplicate_record"]) == sorted(repeated.itertuples(index=False, name=None))
    assert (dup.issues_found, dup.total_issues_tested) == (len(repeated), n)


def test_existing_all_rows_entry_is_reused():
    ds = orders()
    store = Store()
    mask = np.array([True] * 3)
    store.segment_masks, store.segment_business_rules = {"all": mask}, {"all": "kept rule"}
    p = run([dip.TestMissingIDIssues(ds), dip.TestDataDuplicationIssues(ds)], store=store)
    (segment,) = p.segments
    assert (segment.business_rule, segment.is_global, segment.number_of_samples) == ("kept rule", True, 10)
    assert store.segment_masks["all"] is mask


def dataset(num, cat, label, extra=None, target_categorical=True):
    x = pd.DataFrame({"num": num, "cat": cat, **(extra or {})})
    categorical = ["cat"] + [c for c in (extra or {}) if c.startswith("c")]
    return SimplePandasDataset(x_train=x, y_train=pd.Series(label, name="label"), feature_names=list(x.columns),
                               categorical_features=categorical,
                               continuous_features=[c for c in x.columns if c not in categorical], target_name="label",
                               target_categorical=target_categorical)


BASE = dict(num=[1.0, 2.0, 3.0, 4.0], cat=["a", "b", "a", "c"], label=[0, 1, 0, 1])

# (comparison, options, expected issues (name, feature, value), found per aggregate where not 0, base kwargs)
COMPARISONS = {
    "no difference": (dict(num=[2.0, 3.0, 1.0, 4.0], cat=["b", "a", "c", "a"], label=[1, 0, 1, 0]), {}, [], {}, {}),
    "missing column": (dict(num=[2.0, 3.0, 1.0, 4.0], cat=["b", "a", "c", "a"], label=[1, 0, 1, 0]), {},
                       [("missing_feature", None, "cold")], {"missing_feature": 1}, dict(extra={"cold": list("xyzx")})),
    "two new categories": (dict(num=[2.0, 3.0, 1.0, 4.0], cat=["b", "e", "d", "a"], label=[1, 0, 1, 0]), {},
                           [("missing_category", "cat", "c"), ("unrecognized_category", "cat", "d"),
                            ("unrecognized_category", "cat", "e")],
                           {"missing_category": 1, "unrecognized_category": 1}, {}),
    "range": (dict(num=[0.5, 3.0, 9.0, 4.0], cat=["b", "a", "c", "a"], label=[1, 0, 1, 0]), {},
              [("feature_value_below_minimum", "num", 0.5), ("feature_value_above_maximum", "num", 9.0)],
              {"feature_value_below_minimum": 1, "feature_value_above_maximum": 1}, {}),
    "searches off": (dict(num=[2.0, 3.0, 1.0, 4.0], cat=["b", "a", "c", "a"], label=[1, 0, 1, 0],
                          extra={"cnew": list("pqrs")}),
                     dict(search_for_missing_features=False, search_for_unknown_features=False), [], {},
                     dict(extra={"cold": list("xyzx")})),
    "filters": (dict(num=[0.5, 3.0, 9.0, 4.0], cat=["b", "e", "d", "a"], label=[0, 1, 0, 1]),
                dict(range_feature_filter=[], unknown_category_feature_filter=["num"], identical_feature_filter=["cat"]),
                [("missing_category", "cat", "c")], {"missing_category": 1}, {}),
}


@pytest.mark.parametrize("case", COMPARISONS)
def test_comparison_step(case):
    comparison, options, expected, found, base_kwargs = COMPARISONS[case]
    base = dataset(**BASE, **base_kwargs)
    other = dataset(**comparison)
    p = run([dip.TestDataIssuesStep(base, other, **options)])
    assert [(i.name, i.feature, i.value) for i in p.issues] == expected
    assert all(i.segment == "all" and i.record is None for i in p.issues)
    assert p.get_dataissues_output() == get_abstractdataset_issues(base, other, **options)
    for issue in p.issues:
        expected_threshold = (1.0, 4.0) if issue.name.startswith("feature_value") else None
        assert issue.threshold == expected_threshold if expected_threshold else nan_pair(issue.threshold)
    aggregates = p.get_aggregate_issues()
    assert [a.name for a in aggregates] == AGGREGATES and all(nan_pair(a.threshold) for a in aggregates)
    comparison_side = {"unrecognized_feature", "unrecognized_category"}
    assert {a.name: a.total_issues_tested for a in aggregates} == {
        a: (other.number_of_features if a in comparison_side else base.number_of_features) + 1 for a in AGGREGATES}
    assert {a.name: a.issues_found for a in aggregates} == {a: found.get(a, 0) for a in AGGREGATES}
    missing = aggregates[1]
    assert (missing.features, missing.segments) == ((set(), {"all"}) if found.get("missing_feature") else (set(), set()))
    (segment,) = p.segments
    assert (segment.name, segment.number_of_samples, segment.is_global) == ("all", 4, True)


def test_static_comparison_and_failures():
    base, other = dataset(**BASE), dataset(**COMPARISONS["range"][0])
    assert dip.TestDataIssuesStep.get_dataset_issues(base, other) == get_abstractdataset_issues(base, other)
    with pytest.raises(TypeError):
        dip.TestDataIssuesStep.get_dataset_issues(base, other, colour="red")
    with pytest.raises(AttributeError):  # made without datasets, it fails on the first read
        dip.TestDataIssuesStep().execute(None, Pipeline(steps=[]))


def test_comparison_with_itself_and_limit():
    base = dataset(**BASE)
    p = IdentifyDataIssuesPipeline(datasets=[base, base], issue_storage_limit=2)
    p.run()
    assert [d.feature for d in p.dataissues] == ["num", "cat", "label"]
    assert all(isinstance(d, DataIssue) and (d.name, d.value) == ("Identical values", "") for d in p.dataissues)
    assert [(i.name, i.feature) for i in p.issues] == [("identical_feature_values", f) for f in ("num", "cat")]
    agg = p.aggregate_issues[0]
    assert (agg.name, agg.issues_found, agg.total_issues_tested) == ("identical_feature_values", 3, 3)
    assert [a.issues_found for a in p.aggregate_issues[1:]] == [0] * 6
    assert [s.name for s in p.segments] == ["all"]
    p.run()  # a second run starts from empty results with the same step
    assert len(p.dataissues) == 3 and len(p.steps) == 1


def test_pipelines_construction():
    base, comparison = dataset(**BASE), dataset(**BASE)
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
