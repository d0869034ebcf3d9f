"""Finding records (Issue, IssueAggregate, Segment), their builders and the segment parent lookup."""
import dataclasses
import math

import numpy as np
import pandas as pd
import pytest

from ruko.pipeline_output import (Issue, IssueAggregate, IssueBuilder, Segment, SegmentBuilder,
                                  find_segment_parent)


def issue(**changes):
    fields = dict(name="proxy_issue", feature="age", segment="all", threshold=(0.0, 1.0))
    fields.update(changes)
    return Issue(**fields)


class TestIssue:
    def test_defaults_and_dataclass(self):
        i = issue()
        assert dataclasses.is_dataclass(i)
        assert (i.measure, i.metric, i.value, i.record) == (None, None, None, None)
        assert math.isnan(i.measure_value) and math.isnan(i.metric_value)
        with pytest.raises(dataclasses.FrozenInstanceError):
            i.name = "other"
        assert [f.name for f in dataclasses.fields(Issue)] == [
            "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
            "value", "record"]
        assert hash(i) == hash(issue())

    @pytest.mark.parametrize("changes, message", [
        (dict(threshold=None), "The issue must have a threshold."),
        (dict(name="", threshold=None), "The issue must have an non-empty name."),
        (dict(name=None), "The issue must have an non-empty name."),
        (dict(threshold=()), "The issue must have a threshold."),
        (dict(threshold=(0.5, 0.1)), "The lower threshold cannot be greater than the upper threshold."),
    ])
    def test_checks(self, changes, message):
        with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
            issue(**changes)

    @pytest.mark.parametrize("threshold", [(0.2, 0.2), (math.nan, math.nan)])
    def test_equal_or_nan_bounds_pass(self, threshold):
        assert issue(threshold=threshold).threshold is threshold

    def test_missing_required_field(self):
        with pytest.raises(TypeError):
            Issue(name="x", feature=None)

    def test_table_columns_follow_fields(self):
        table = pd.DataFrame([issue(), issue(feature="income")])
        assert list(table.columns) == [f.name for f in dataclasses.fields(Issue)]
        assert list(table["feature"]) == ["age", "income"]


class TestIssueAggregate:
    def test_counting(self):
        agg = IssueAggregate("proxy_issue")
        agg.add_issue_found(issue(metric=None, measure=len))
        agg.add_issue_found(issue(segment="s1", measure=None))
        agg.add_issue_found(issue(feature=None, segment=None))
        agg.add_issue_tested()
        assert (agg.total_issues_tested, agg.issues_found) == (4, 3)
        assert agg.features == {"age"} and agg.segments == {"all", "s1"}
        assert agg.measure is None  # the last found issue's measure replaces the earlier one

    def test_other_names_and_tests_only(self):
        agg = IssueAggregate("drift")
        agg.add_issue_found(issue())
        assert (agg.total_issues_tested, agg.issues_found, agg.features) == (0, 0, set())
        agg.add_issue_tested()
        assert (agg.total_issues_tested, agg.issues_found) == (1, 0)

    def test_fresh_sets_hash_and_equality(self):
        a, b = IssueAggregate("x"), IssueAggregate("x", total_issues_tested=3)
        assert a.features is not b.features and a.segments is not b.segments
        assert hash(a) == hash(b) == hash("x")
        assert a != b
        assert a.threshold == (0.0, 1.0)
        a.issues_found = 7  # mutable
        assert a.issues_found == 7


class TestSegment:
    @pytest.mark.parametrize("mask, is_global, samples, total, volume, share", [
        ([True, False, True], False, 9, 10, 2, 2 / 3),
        ([True, False, True, False], False, 0, 0, 2, 0.5),
        (np.array([True, False, True, False]), False, 0, 0, 2, 0.5),
        (None, False, 30, 120, 30, 0.25),
        (None, True, 30, 120, 30, 0.25),
        ("rule", False, 30, 120, 30, 0.25),
        ([], False, 5, 10, 0, 0.0),
        ([], True, 5, 10, 5, 1.0),
        ([False, False], True, 5, 10, 5, 1.0),
    ])
    def test_volume_rules(self, mask, is_global, samples, total, volume, share):
        s = Segment("s", "rule", mask, set(), is_global, samples, total)
        assert s.volume == volume
        assert s.volume_percent_total == pytest.approx(share)

    def test_zero_total_with_text_mask_fails(self):
        with pytest.raises(ZeroDivisionError):
            Segment("s", "r", None, set()).volume_percent_total

    def test_frozen_with_mutable_tags_and_columns(self):
        s = Segment("s", "r", [True], {"a"})
        with pytest.raises(dataclasses.FrozenInstanceError):
            s.name = "t"
        s.tags.add("b")
        assert s.tags == {"a", "b"}
        assert (s.raw_business_rule, s.parent_segment_business_rule) == ("", None)
        assert list(pd.DataFrame([s]).columns) == [
            "name", "business_rule", "mask", "tags", "is_global", "number_of_samples", "total_number_of_samples",
            "raw_business_rule", "parent_segment_business_rule"]


class TestIssueBuilder:
    def test_fresh_builder(self):
        with pytest.raises(ValueError, match="non-empty name"):
            IssueBuilder().build()
        built = IssueBuilder().add_issue_name("x").build()
        assert built.threshold == (0.0, 1.0)
        assert (built.feature, built.segment, built.measure, built.metric, built.value, built.record) == (None,) * 6
        assert math.isnan(built.measure_value) and math.isnan(built.metric_value)

    def test_fluent_setters(self):
        b = IssueBuilder()
        assert b.reset() is b
        built = (b.reset().add_issue_name("n").add_feature_name("f").add_segment("seg").add_measure(len, 0.3)
                 .add_metric(max, 0.4).add_value(5).add_record("r1").build())
        assert built == Issue("n", "f", "seg", len, 0.3, max, 0.4, (0.0, 1.0), 5, "r1")

    def test_threshold_sides(self):
        b = IssueBuilder()
        assert b.add_upper_threshold(0.9).threshold == (0.0, 0.9)
        assert b.add_lower_threshold(0.3).threshold == (0.3, 0.9)
        b.reset().add_issue_name("x").add_lower_threshold(2.0)
        assert b.threshold == (2.0, 1.0)
        with pytest.raises(ValueError, match="lower threshold cannot be greater"):
            b.build()
        b.add_threshold(None)
        with pytest.raises(TypeError):
            b.add_upper_threshold(0.5)
        assert b.threshold is None
        with pytest.raises(ValueError, match="must have a threshold"):
            b.build()

    def test_from_issue(self):
        original = Issue("n", "f", "seg", len, 0.3, max, 0.4, (0.1, 0.2), 5, "r1")
        builder = IssueBuilder.from_issue(original)
        assert isinstance(builder, IssueBuilder)
        assert builder.build() == dataclasses.replace(original, value=None, record=None)


class TestSegmentBuilder:
    def test_fresh_builder(self):
        s = SegmentBuilder().build()
        assert (s.name, s.business_rule, s.raw_business_rule, s.parent_segment_business_rule) == (None,) * 4
        assert s.mask == [] and s.tags == set() and s.is_global is False
        assert (s.number_of_samples, s.total_number_of_samples) == (0, 0)

    def test_mask_and_count(self):
        b = SegmentBuilder()
        assert b.add_mask([True, False, True]).number_of_samples == 2
        assert b.add_number_of_samples(10).number_of_samples == 10
        assert b.add_mask([]).number_of_samples == 0
        b.add_number_of_samples(4).add_mask(None)
        assert (b.number_of_samples, b.mask) == (4, None)
        b.add_mask([1, 2])
        with pytest.raises(TypeError):
            b.add_mask(["a", None])
        assert (b.mask, b.number_of_samples) == ([1, 2], 3)

    def test_tags_and_shared_objects(self):
        first, second = {"a"}, {"b"}
        b = SegmentBuilder().add_name("s").add_business_rule("r").add_raw_business_rule("raw")
        b.add_parent_business_rule("p").add_tag(first).add_tag(second).add_global_tag(True)
        b.add_total_number_of_samples(100)
        one, two = b.build(), b.build()
        assert one == two and one.tags is second and one.mask is two.mask
        assert (one.raw_business_rule, one.parent_segment_business_rule, one.is_global) == ("raw", "p", True)
        b.reset()
        assert b.mask is not one.mask and b.tags is not one.tags


class TestFindSegmentParent:
    def segment(self, raw, parent=None, rule="rule"):
        return Segment(raw or "x", rule, [], set(), raw_business_rule=raw, parent_segment_business_rule=parent)

    def test_lookup(self):
        listed = [self.segment(None), self.segment("a", rule="b"), self.segment("b"), self.segment("b")]
        assert find_segment_parent(self.segment("c"), listed) is None  # no parent rule
        assert find_segment_parent(self.segment("c", parent="b"), listed) is listed[2]
        assert find_segment_parent(self.segment("c", parent="zz"), listed) is None
        own = self.segment("q", parent="q")
        assert find_segment_parent(own, [own]) is own
