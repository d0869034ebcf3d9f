"""Pipeline and Step: construction, stores, names, the run loop, findings, parents and pickling."""
import gc
import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import ruko.pipeline as rp
from ruko.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline, PipelineState, Step
from ruko.pipeline_output import Issue, IssueAggregate, Segment
from ruko.store import Store


class Recorder(Step):
    """Records its calls in the store and reports one issue and one segment."""

    def __init__(self, label, fail=False):
        self.label = label
        self.fail = fail

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("calls", [])
        pipeline.store.calls.append((self.label, log, pipeline))
        pipeline.add_issue(Issue(self.label, None, None, threshold=(0, 1)))
        if self.fail:
            raise KeyError(self.label)


def names(pipeline):
    return [call[0] for call in pipeline.store.calls]


class TestConstruction:
    def test_fields(self):
        steps = []
        p = Pipeline("N", steps)
        assert p.name == "N" and p.steps is steps and p.state is PipelineState.IDLE
        assert (p.deleted, p.child_pipelines, p.parent_id, p.start_date, p.record_to_db, p.model) == (
            False, [], None, None, True, None)
        assert (p.issues, p.dataissues, p.aggregate_issues, p.segments) == ([], [], [], [])
        assert p.issue_storage_limit == DEFAULT_ISSUE_LIMIT == 10000
        assert isinstance(p.store, Store) and p.log.name == "ruko.pipeline.N"
        assert p.id > 0 and repr(p) == f"<N ({p.id})>"

    def test_ids_are_unique_and_registered(self):
        a, b = Pipeline("a"), Pipeline("b")
        assert a.id != b.id
        assert rp._pipelines_by_id[a.id] is a and rp._pipelines_by_id[b.id] is b

    def test_state_enum(self):
        assert [(m.name, m.value) for m in PipelineState] == [
            ("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]

    def test_stores(self):
        a, b = Pipeline("a"), Pipeline("b")
        assert a.store is not b.store
        shared = Pipeline("Shared", store=a.store)
        assert shared.store is a.store
        a.store.x = 1
        assert shared.store.x == 1 and getattr(a.store, "shared") is a.store  # answers to the new name
        child = Pipeline("c", inherit_store=a.store)
        assert child.store.x == 1
        child.store.x = 2
        child.store.y = 3
        assert (a.store.x, child.store.x) == (1, 2)
        assert not hasattr(a.store, "y")
        both = Pipeline("d", store=b.store, inherit_store=a.store)
        assert both.store is b.store

    def test_derived_fields_set_before_base(self):
        class Derived(Pipeline):
            TYPE = "derived"

            def __init__(self, **kwargs):
                self.model = "kept"
                self.store = Store()
                self.own = self.store
                super().__init__(**kwargs)

        d = Derived()
        assert d.model == "kept" and d.store is d.own
        assert d.store.get(d.name.lower(), None) is d.store

    def test_parent_pipeline(self):
        a = Pipeline("a")
        b = Pipeline("b", parent_pipeline=a)
        assert b.parent_id == a.id and b.parent is a and a.parent is None
        del a
        gc.collect()
        assert b.parent is None  # held weakly

    def test_non_text_name_fails_unregistered(self):
        with pytest.raises(AttributeError):
            Pipeline(5)
        assert all(getattr(p, "name", None) != 5 for p in rp._pipelines_by_id.values())


class TestDefaultNames:
    @pytest.mark.parametrize("type_text, prefix", [
        ("base", "BasePipeline"), ("infer-protected", "InferProtectedPipeline"), ("EDA", "EdaPipeline"),
        ("two words", "Two WordsPipeline")])
    def test_pattern(self, type_text, prefix):
        cls = type("P", (Pipeline,), {"TYPE": type_text})
        for name in ["", None]:
            p = cls(name)
            assert re.fullmatch(re.escape(prefix) + r"0\d{3}", p.name)
            assert 1 <= int(p.name[-4:]) <= 999

    def test_seeded_names_repeat_on_separate_stores(self):
        np.random.seed(7)
        first = [Pipeline().name for _ in range(3)]
        np.random.seed(7)
        assert [Pipeline().name for _ in range(3)] == first

    def test_redrawn_on_shared_store_chain(self):
        np.random.seed(7)
        first = Pipeline()
        np.random.seed(7)
        same_store = Pipeline(store=first.store)
        np.random.seed(7)
        reading_through = Pipeline(inherit_store=first.store)
        assert len({first.name, same_store.name, reading_through.name}) == 3
        assert first.store.get(first.name.lower(), None) is None  # the store answers to the latest

    def test_all_numbers_taken_falls_back_to_identifier(self):
        store = Store()
        keep = [Pipeline(f"BasePipeline{n:04d}", store=store) for n in range(1, 1000)]
        p = Pipeline(store=store)
        assert p.name not in {k.name for k in keep}


class TestRun:
    def test_steps_in_order(self, caplog):
        p = Pipeline("ordered", [Recorder("one"), Recorder("two")])
        with caplog.at_level(logging.INFO):
            p.run()
        assert names(p) == ["one", "two"]
        assert all(call[1] is p.log and call[2] is p for call in p.store.calls)
        assert p.state is PipelineState.COMPLETE and p.start_date is not None and p.start_date.tzinfo is None
        own = [r.getMessage() for r in caplog.records if r.name == "ruko.pipeline.ordered"]
        assert own == ["Starting pipeline", "Completed pipeline"]

    def test_without_steps(self, caplog):
        p = Pipeline("empty")
        with caplog.at_level(logging.INFO), pytest.raises(NotImplementedError, match="Pipeline must define steps"):
            p.run()
        assert p.state is PipelineState.IDLE and not caplog.records

    def test_failing_step(self, caplog):
        p = Pipeline("failing", [Recorder("one"), Recorder("two", fail=True), Recorder("three")])
        with caplog.at_level(logging.INFO), pytest.raises(KeyError, match="two"):
            p.run()
        assert p.state is PipelineState.FAILED and names(p) == ["one", "two"]
        assert [i.name for i in p.get_issues_output()] == ["one", "two"]
        assert "Completed pipeline" not in [r.getMessage() for r in caplog.records]

    def test_entry_without_execute(self):
        p = Pipeline("bad", [object()])
        with pytest.raises(AttributeError):
            p.run()
        assert p.state is PipelineState.FAILED

    def test_second_run_empties_lists_in_place(self):
        class Counting(Step):
            runs = 0

            def execute(self, log, pipeline):
                Counting.runs += 1
                pipeline.add_issue(Issue(f"run{Counting.runs}", None, None, threshold=(0, 1)))

        p = Pipeline("twice", [Counting()])
        p.run()
        issues = p.get_issues_output()
        p.run()
        assert p.get_issues_output() is issues and [i.name for i in issues] == ["run2"]

    def test_child_pipeline(self, caplog):
        child = Pipeline("child", [Recorder("inner")])
        parent = Pipeline("parent", [Recorder("outer"), child, Recorder("after")])
        with caplog.at_level(logging.INFO):
            parent.run()
        assert child.parent_id == parent.id and child.parent is parent
        assert child.store is parent.store and names(parent) == ["outer", "inner", "after"]
        assert [i.name for i in child.get_issues_output()] == ["inner"]
        assert [i.name for i in parent.get_issues_output()] == ["outer", "after"]
        assert parent.child_pipelines == [] and child.state is PipelineState.COMPLETE
        lines = [(r.name, r.getMessage()) for r in caplog.records]
        start = lines.index(("ruko.pipeline.parent", "Start Phase child"))
        assert lines[start:start + 4] == [
            ("ruko.pipeline.parent", "Start Phase child"), ("ruko.pipeline.child", "Starting pipeline"),
            ("ruko.pipeline.child", "Completed pipeline"), ("ruko.pipeline.parent", "Completed Phase child")]

    def test_child_keeps_parent_id_and_failing_child_fails_parent(self):
        other = Pipeline("other")
        child = Pipeline("child", [Recorder("x", fail=True)], parent_pipeline=other)
        parent = Pipeline("parent", [child])
        with pytest.raises(KeyError):
            parent.run()
        assert child.parent_id == other.id
        assert child.state is PipelineState.FAILED and parent.state is PipelineState.FAILED

    def test_zero_parent_id_counts_as_unset(self):
        child = Pipeline("child", [Recorder("x")])
        child.parent_id = 0
        parent = Pipeline("parent", [child])
        parent.run()
        assert child.parent_id == parent.id

    def test_pipeline_inside_itself_is_refused(self):
        p = Pipeline("loop", [])
        p.steps.append(p)
        with pytest.raises(RuntimeError, match="cannot run inside itself"):
            p.run()
        assert p.state is PipelineState.FAILED

    def test_parents_cannot_loop(self):
        a = Pipeline("a", [Recorder("a")])
        b = Pipeline("b", [a])
        b.run()
        assert a.parent is b
        a.steps, b.steps = [b], [Recorder("b")]
        b.parent_id = None
        a.run()
        assert b.parent_id is None  # b is above a: making a its parent would close a circle
        assert a.get_algorithm_class_name() is None


class TestFindings:
    def test_issue_limit(self):
        p = Pipeline("limited", issue_storage_limit=3)
        results = [p.add_issue(Issue(f"i{n}", None, None, threshold=(0, 1))) for n in range(5)]
        assert results == [None] * 5 and [i.name for i in p.get_issues_output()] == ["i0", "i1", "i2"]
        p.issue_storage_limit = 0
        p.add_issue(Issue("late", None, None, threshold=(0, 1)))
        assert len(p.issues) == 3

    def test_aggregates_uncapped(self):
        p = Pipeline("agg", issue_storage_limit=0)
        agg = IssueAggregate("x")
        p.add_aggregate_issue(agg)
        agg.add_issue_tested()
        p.add_dataissue("data issue")
        assert p.get_aggregate_issues() == [agg] and p.get_aggregate_issues()[0].total_issues_tested == 1
        assert p.get_dataissues_output() == ["data issue"]

    def test_segment_merging(self):
        p = Pipeline("segments")
        first = Segment("first", "rule", [True], {"a"})
        assert p.add_segment(first) == "first"
        assert p.add_segment(Segment("second", "rule", [False], {"b"})) == "first"
        assert p.add_segment(Segment("first", "other rule", [], set())) == "first"
        assert p.add_segment(Segment("case", "Rule", [], set())) == "case"
        assert [s.business_rule for s in p.get_segments()] == ["rule", "other rule", "Rule"]
        assert p.get_segments()[0] is first and first.tags == {"a", "b"}

    def test_getters_on_unrun_pipeline(self):
        p = Pipeline("fresh")
        first, second = p.get_issues(), p.get_issues()
        assert isinstance(first, pd.DataFrame) and first.shape == (0, 0) and first is not second
        assert p.get_metrics_for_pipeline() == {} and p.get_diff_metrics() == {} and p.get_protected_metrics() == {}
        assert p.store.get("computed_metrics", "missing") == "missing"

    def test_metric_getters_read_through(self):
        parent = Store()
        parent.computed_metrics = {"x": [1]}
        p = Pipeline("reader", inherit_store=parent)
        assert p.get_metrics_for_pipeline() is parent.computed_metrics

    def test_algorithm_class_name(self):
        class Named:
            NAME = "RandomForest"

        p = Pipeline("m")
        assert p.get_algorithm_class_name() is None
        p.model = object()
        assert p.get_algorithm_class_name() == "Unknown"
        p.model = Named()
        child = Pipeline("c", parent_pipeline=p)
        assert child.get_algorithm_class_name() == "RandomForest"


class TestDeleteAndTags:
    def test_delete_and_undelete(self, caplog):
        root, one, two = Pipeline("root"), Pipeline("child-1"), Pipeline("child-2")
        root.child_pipelines.extend([one, two])
        with caplog.at_level(logging.WARNING):
            root.delete()
        assert root.deleted and one.deleted and two.deleted
        assert [r.getMessage() for r in caplog.records] == ["Also deleted child pipelines: child-1, child-2"]
        assert root.undelete(two.id) is two and not two.deleted and root.deleted and one.deleted
        assert root.undelete(root.id) is root and not root.deleted and one.deleted
        assert root.undelete(-1) is None

    def test_delete_without_children_logs_nothing(self, caplog):
        with caplog.at_level(logging.WARNING):
            Pipeline("alone").delete()
        assert not caplog.records

    def test_circular_children_end(self):
        a, b = Pipeline("a"), Pipeline("b")
        a.child_pipelines.append(b)
        b.child_pipelines.append(a)
        a.delete()
        assert a.deleted and b.deleted
        assert a.undelete(12345678) is None

    def test_tags(self):
        p = Pipeline("tagged")
        p.add_tag("x")
        p.add_tag("x")
        assert p.store.tags == ["x", "x"]
        reader = Pipeline("reader", inherit_store=p.store)
        reader.add_tag("y")
        assert p.store.tags == ["x", "x", "y"]
        assert "tags" not in reader.store._db


class TestStep:
    def test_abstract(self):
        class Incomplete(Step):
            pass

        with pytest.raises(TypeError, match="Incomplete.*execute"):
            Incomplete()

    def test_repr(self):
        class Mine(Step):
            def execute(self, log, pipeline, **kwargs):
                pass

        step = Mine()
        step.anything = [1, 2]
        assert repr(step) == "<Step: Mine>"


class TestPickling:
    def test_round_trip(self):
        p = Pipeline("pickled", [])
        p.store.model = "m"
        p.store.dataset = "d"
        p.store.repaired_datasets = []
        p.store.kept = 5
        restored = pickle.loads(pickle.dumps(p))
        assert restored.name == "pickled" and restored.id == p.id
        assert restored.log.name == "ruko.pipeline.pickled"
        assert restored.store.kept == 5
        for key in ["model", "dataset", "repaired_datasets"]:
            assert not hasattr(restored.store, key)
        assert rp._pipelines_by_id.get(p.id) is p

    def test_state_without_name(self):
        p = Pipeline.__new__(Pipeline)
        p.__setstate__({"x": 1})
        assert p.x == 1 and not hasattr(p, "log")
