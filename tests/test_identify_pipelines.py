"""The bias-source and leakage pipelines: their default chains, store wiring, model takeover,
getters, segment recording and from_debias_pipeline (with a stand-in debias pipeline)."""
import logging
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import ruko.pipelines
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ruko.metrics import accuracy, equal_opportunity, true_pos_rate
from ruko.model import DefaultRandomForestClassifier
from ruko.pipeline import Pipeline, PipelineState, Step
from ruko.pipelines import (DataPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto,
                            IdentifyDemographicLeakagePipeline, IdentifyFeatureLeakPipelineAuto,
                            IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline)
from ruko.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
LEAK_WARNING = "Warning: potential data leak. You are evaluating a fitted model."
TWINS = [(IdentifyTargetLeakagePipeline, "leak_threshold", "target_leakage_data"),
         (IdentifyDemographicLeakagePipeline, "issue_threshold", "demographic_leakage_data")]
CUSTOM_STEPS_BUILT = hasattr(ruko.pipelines.pipeline_steps, "TargetCustomMetricLeakageStep")
needs_custom_steps = pytest.mark.skipif(not CUSTOM_STEPS_BUILT,
                                        reason="the custom-metric leakage steps are not part of this build yet")


def make_dataset(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "city": rng.integers(0, 3, rows)})
    y = pd.Series(rng.integers(0, 2, rows), name="y")
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    cut = rows * 2 // 3
    return BiasPandasDataset(x_train=x.iloc[:cut], y_train=y.iloc[:cut], protected_train=gender.iloc[:cut],
                             x_valid=x.iloc[cut:], y_valid=y.iloc[cut:], protected_valid=gender.iloc[cut:],
                             col=dict(features_col=["age", "city"], cat_col=["city"], cont_col=["age"]),
                             target_name="y", protected_name="gender")


def data_pipeline(model=None):
    return DataPipeline(make_dataset(), bias_params=PARAMS, model=model)


class FittedModel:
    NAME = "Fitted"
    model_fitted = object()


class ModelStep(Step):
    """A step with a model field, recording the model it ran with."""

    def __init__(self, model="own"):
        self.model = model
        self.seen = []

    def execute(self, log, pipeline, **kwargs):
        self.seen.append(self.model)


class SegmentWriter(Step):
    """Writes the given segment masks and rules into the running store, as a grouping step does."""

    def __init__(self, masks, rules):
        self.masks, self.rules = masks, rules

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.segment_masks = self.masks
        pipeline.store.segment_business_rules = self.rules


def step_kinds(pipeline):
    return [type(s).__name__ for s in pipeline.steps]


# ---------------------------------------------------------------- construction

class TestConstruction:
    @pytest.mark.parametrize("cls, type_text, name_prefix, steps, tags", [
        (IdentifyBiasSources, "identify", "IdentifyPipeline",
         ["GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep"], None),
        (IdentifyBiasSourcesAuto, "identify", "IdentifyPipeline",
         ["GetTreeSegmentLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep"],
         None),
        (IdentifyLeakagePipeline, "identify-feature-leak", "IdentifyFeatureLeakPipeline",
         ["GetGroupLabelStep", "TargetLeakageStep", "DemographicLeakageStep"], ["IdentifyDataLeakage"]),
        (IdentifyFeatureLeakPipelineAuto, "identify-feature-leak-auto", "IdentifyFeatureLeakAutoPipeline",
         ["GetTreeSegmentLabelStep", "TargetLeakageStep", "DemographicLeakageStep"], ["IdentifyDataLeakageAuto"]),
        pytest.param(IdentifyTargetLeakagePipeline, "identify-feature-leak", "IdentifyFeatureLeakPipeline",
                     ["GetGroupLabelStep", "TargetCustomMetricLeakageStep"], ["IdentifyDataLeakage"],
                     marks=needs_custom_steps),
        pytest.param(IdentifyDemographicLeakagePipeline, "identify-feature-leak", "IdentifyFeatureLeakPipeline",
                     ["GetGroupLabelStep", "DemographicCustomMetricLeakageStep"], ["IdentifyDataLeakage"],
                     marks=needs_custom_steps),
    ])
    def test_defaults(self, cls, type_text, name_prefix, steps, tags):
        p = cls()
        assert cls.TYPE == type_text and re.fullmatch(name_prefix + r"0\d{3}", p.name)
        assert step_kinds(p) == steps and p.state is PipelineState.IDLE and p.parent_id is None
        assert p.store._parent_store is None
        for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
            assert getattr(p.store, key) == {}
        assert p.store.get("tags", None) == tags
        assert cls(steps=[]).steps is not None and step_kinds(cls(steps=[])) == steps

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
    def test_bias_source_fields(self, cls, caplog):
        with caplog.at_level(logging.WARNING):
            p = cls(fit_metrics=[], bias_metric=None)
        assert isinstance(p.model, DefaultRandomForestClassifier) and p.model.model_fitted is None
        assert p.steps[1].model is p.model and p.model is not cls().model
        assert p.fit_metrics == [accuracy] and p.steps[1].fit_metrics is p.fit_metrics
        assert p.bias_metric is true_pos_rate and p.steps[1].bias_metric is true_pos_rate
        assert p.steps[1].train_model_segment is False and p.steps[2].cutoff == 0.4 and p.random_seed == 4
        assert p.thresholds == {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2),
                                "skew_threshold": (0.0, 0.2), "limited_features_threshold": (0.0, 0.2),
                                "sampling_threshold": (0.8, 1.0)}
        assert p.thresholds is not cls().thresholds
        profiler, stats = p.steps[3], p.steps[4]
        assert (profiler.descriptive_metric, profiler.index_threshold, profiler.limited_features_threshold) == \
               (np.mean, 20, 0.2)
        assert (stats.low_priv_sample_threshold, stats.low_unpriv_sample_threshold, stats.priv_skew_threshold,
                stats.unpriv_skew_threshold, stats.limited_features_threshold, stats.correlation_threshold,
                stats.proxy_threshold) == (0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.5)
        assert (p.continuous_continuous_measure, p.categorical_categorical_measure, p.binary_continuous_measure,
                p.categorical_continuous_measure) == (pearsons, cramersv, pointbiserial, rankbiserial)
        assert not caplog.records

    def test_bias_sources_step_arguments(self):
        labels, metrics = [1, 2], [equal_opportunity]
        p = IdentifyBiasSources(nr_groups=3, cluster_labels=labels, min_cluster_size=50, fit_metrics=metrics,
                                train_model_segment=True, cutoff=0.1, continuous_continuous_measure=cramersv)
        group = p.steps[0]
        assert (group.nr_groups, group.cluster_labels, group.group_def) == (3, labels, ["unsupervised", "feature_level"])
        assert IdentifyBiasSources().steps[0].nr_groups is None
        assert p.steps[1].fit_metrics is metrics and p.steps[1].train_model_segment is True and p.steps[2].cutoff == 0.1
        # Only the statistics step follows min_cluster_size; the measures stay on the pipeline.
        assert p.steps[3].group_threshold == 1000 and p.steps[4].group_threshold == 50
        assert p.continuous_continuous_measure is cramersv and p.steps[4].continuous_continuous_measure is pearsons

    @pytest.mark.parametrize("size", [50, 390.74])
    def test_auto_step_arguments(self, size):
        p = IdentifyBiasSourcesAuto(min_cluster_size=size, categorical_categorical_measure=pearsons)
        tree = p.steps[0]
        assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.max_tree_depth) == \
               (0.5, 0.2, 0.2, 5)
        assert tree.group_threshold == p.steps[3].group_threshold == p.steps[4].group_threshold == size
        assert tree.categorical_categorical_measure is pearsons and tree.continuous_continuous_measure is pearsons
        assert tree.binary_continuous_measure is pointbiserial and tree.categorical_continuous_measure is rankbiserial
        assert p.steps[4].categorical_categorical_measure is cramersv

    @pytest.mark.parametrize("metric", [None, 0, ""])
    def test_leakage_steps_default_to_corrcoef(self, metric):
        for p in (IdentifyLeakagePipeline(issue_metric=metric), IdentifyFeatureLeakPipelineAuto(issue_metric=metric)):
            assert p.issue_metric is np.corrcoef and p.random_seed == 4
            for s in p.steps[1:]:
                assert (s.issue_metric, s.issue_threshold, s.group_threshold) == (np.corrcoef, 0.9, 1000)
        group = IdentifyLeakagePipeline().steps[0]
        assert (group.group_def, group.nr_groups, group.cluster_labels) == (["cluster_level", "feature_level"], None,
                                                                            None)
        tree = IdentifyFeatureLeakPipelineAuto().steps[0]
        assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.group_threshold,
                tree.max_tree_depth) == (0.6, 0.2, 0.2, 1000, 5)

    def test_leakage_arguments_reach_the_steps(self):
        metric = lambda a, b: np.corrcoef(a, b)  # noqa: E731
        p = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_metric=metric, issue_threshold=0.5,
                                    group_threshold=20.5, random_seed=9)
        assert (p.issue_threshold, p.group_threshold, p.random_seed) == (0.5, 20.5, 9)
        assert (p.steps[0].nr_groups, p.steps[0].group_def) == (1, ["unsupervised"])
        assert [(s.issue_metric, s.issue_threshold, s.group_threshold) for s in p.steps[1:]] == [(metric, 0.5, 20.5)] * 2
        auto = IdentifyFeatureLeakPipelineAuto(issue_metric=metric)
        assert [s.issue_metric for s in auto.steps[1:]] == [metric, metric]

    @needs_custom_steps
    @pytest.mark.parametrize("cls, threshold, data_key", TWINS)
    def test_twin_arguments_reach_the_steps(self, cls, threshold, data_key):
        p = cls(**{threshold: 0.5}, group_threshold=12.5, cat_cat_measure=pearsons, nr_groups=1)
        assert p.steps == [p.label_step, p.leakage_step] and p.label_step.nr_groups == 1
        assert (p.issue_threshold, p.group_threshold) == (0.5, 12.5)
        s = p.leakage_step
        assert (s.issue_threshold, s.group_threshold, s.cat_cat_measure, s.cont_cont_measure, s.cat_cont_measure,
                s.binary_cont_measure) == (0.5, 12.5, pearsons, pearsons, rankbiserial, pointbiserial)

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline,
                                     IdentifyFeatureLeakPipelineAuto, IdentifyTargetLeakagePipeline,
                                     IdentifyDemographicLeakagePipeline])
    def test_own_steps_and_store_wiring(self, cls):
        data = data_pipeline()
        own = [ModelStep()]
        p = cls(pipeline=data, steps=own, name="mine", issue_storage_limit=3, record_to_db=False)
        assert p.steps is own and not hasattr(p, "label_step") and p.parent_id == data.id and p.parent is data
        assert (p.name, p.issue_storage_limit, p.record_to_db) == ("mine", 3, False)
        # Below a data pipeline the metric maps and tags are the data pipeline's.
        assert p.store._parent_store is data.store and "computed_metrics" not in p.store._db
        assert p.store.computed_metrics is data.store.computed_metrics
        assert data.store.tags[0] == "data pipeline" and p.get_dataset() is data.store.dataset
        # A given store is used as it is, without a link to the pipeline's store.
        store = Store()
        q = cls(pipeline=data, store=store, steps=own)
        assert q.store is store and store._parent_store is None and q.parent_id == data.id
        assert store.computed_metrics == {} and store.computed_metrics is not data.store.computed_metrics

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline,
                                     IdentifyFeatureLeakPipelineAuto, IdentifyTargetLeakagePipeline])
    def test_keyword_errors(self, cls):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
            cls(steps=[ModelStep()], parent_pipeline=data_pipeline())
        with pytest.raises(TypeError):
            cls(steps=[ModelStep()], unknown=1)
        with pytest.raises(AttributeError):
            cls(steps=[ModelStep()], pipeline=SimpleNamespace())

    @pytest.mark.parametrize("cls, wrong", [(IdentifyTargetLeakagePipeline, "issue_threshold"),
                                            (IdentifyDemographicLeakagePipeline, "leak_threshold")])
    def test_twin_refuses_the_other_threshold_name(self, cls, wrong):
        with pytest.raises(TypeError):
            cls(steps=[ModelStep()], **{wrong: 0.5})

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
    def test_fitted_model_warns_once(self, cls, caplog):
        with caplog.at_level(logging.WARNING):
            p = cls(identify_model=FittedModel())
            p.model = None
        warnings = [r for r in caplog.records if r.getMessage().startswith(LEAK_WARNING)]
        assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
        with pytest.raises(AttributeError):
            cls(identify_model=SimpleNamespace())

    def test_tags_join_the_parents_list(self):
        data = data_pipeline()
        IdentifyLeakagePipeline(pipeline=data)
        IdentifyFeatureLeakPipelineAuto(pipeline=data)
        assert data.store.tags == ["data pipeline", "IdentifyDataLeakage", "IdentifyDataLeakageAuto"]


# ---------------------------------------------------------------- model takeover and run

class TestRun:
    def test_bias_sources_hand_the_parent_model_to_their_steps(self, caplog):
        data = data_pipeline()
        plain, modelled = SimpleNamespace(execute=lambda log, pipeline: None), ModelStep()
        p = IdentifyBiasSources(pipeline=data, steps=[plain, modelled])
        assert p.get_algorithm_class_name() == "RandomForest" and IdentifyBiasSources().get_algorithm_class_name() is None
        with caplog.at_level(logging.INFO):
            p.run()
            p.run()
        assert [r.getMessage() for r in caplog.records].count("Using parent model") == 2
        assert p.model is data.model and modelled.seen == [data.model] * 2 and not hasattr(plain, "model")
        assert p.state is PipelineState.COMPLETE

    def test_auto_keeps_the_steps_models(self, caplog):
        data = data_pipeline()
        modelled = ModelStep()
        p = IdentifyBiasSourcesAuto(pipeline=data, steps=[modelled])
        with caplog.at_level(logging.INFO):
            p.run()
        assert "Using parent model" in [r.getMessage() for r in caplog.records]
        assert p.model is data.model and modelled.seen == ["own"]

    @pytest.mark.parametrize("cls, reaches_steps", [(IdentifyBiasSources, True), (IdentifyBiasSourcesAuto, False),
                                                    (IdentifyLeakagePipeline, True),
                                                    (IdentifyTargetLeakagePipeline, True)])
    def test_parent_model_none_is_taken(self, cls, reaches_steps):
        parent = Pipeline(steps=[ModelStep()])
        modelled = ModelStep()
        steps = [modelled] if cls in (IdentifyBiasSources, IdentifyBiasSourcesAuto) else \
            [SegmentWriter({}, {}), modelled]
        p = cls(pipeline=parent, steps=steps)
        p.run()
        assert p.model is None and modelled.seen == [None if reaches_steps else "own"]

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline,
                                     IdentifyFeatureLeakPipelineAuto])
    def test_no_parent_no_takeover(self, cls, caplog):
        modelled = ModelStep()
        p = cls(steps=[SegmentWriter({}, {}), modelled])
        before = p.model
        with caplog.at_level(logging.INFO):
            p.run()
        assert "Using parent model" not in [r.getMessage() for r in caplog.records]
        assert p.model is before and modelled.seen == ["own"]

    def test_auto_algorithm_name_follows_its_model(self):
        parent, data = Pipeline(steps=[ModelStep()]), data_pipeline()
        p = IdentifyBiasSourcesAuto(pipeline=parent, steps=[ModelStep()])
        assert p.get_algorithm_class_name() == "RandomForest"
        p.run()  # takes the parent's model, None: the parent's answer (None) counts
        assert p.get_algorithm_class_name() is None
        q = IdentifyBiasSourcesAuto(pipeline=data, steps=[ModelStep()], identify_model=FittedModel())
        assert q.get_algorithm_class_name() == "Fitted"

    def test_parent_ring_answers_none(self):
        a = IdentifyBiasSources(steps=[ModelStep()])
        b = IdentifyBiasSources(pipeline=a, steps=[ModelStep()])
        a.parent_id = b.id
        assert a.get_algorithm_class_name() is None and b.get_algorithm_class_name() is None

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
    def test_emptied_steps_refuse_to_run(self, cls):
        p = cls()
        p.steps = []
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            p.run()

    def test_child_of_a_pipeline_reads_its_store(self):
        data = data_pipeline()
        writer = SegmentWriter({0: np.ones(40, bool)}, {0: "all rows"})
        child = IdentifyLeakagePipeline(steps=[writer])
        own_store = child.store
        outer = Pipeline(store=Store(parent_store=data.store), steps=[child])
        outer.model = data.model
        outer.run()
        assert child.store is outer.store and child.parent_id == outer.id and child.model is data.model
        assert own_store.tags == ["IdentifyDataLeakage"] and child.get_dataset() is data.store.dataset
        assert [s.name for s in child.get_segments()] == [0] and outer.get_segments() == []


# ---------------------------------------------------------------- getters

class TestGetters:
    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline,
                                     IdentifyFeatureLeakPipelineAuto, IdentifyTargetLeakagePipeline,
                                     IdentifyDemographicLeakagePipeline])
    def test_store_reads(self, cls):
        data = data_pipeline()
        p = cls(pipeline=data, steps=[ModelStep()])
        assert p.get_debias_params_all() is PARAMS and p.get_debias_params_by_key("privileged") == 1
        assert p.get_debias_params_by_key("no_such_field") is None
        for getter, key in [("get_issues", "issues_summary"), ("get_profile", "profiler_dataframe_top5")]:
            with pytest.raises(AttributeError, match=f"^{key}$"):
                getattr(p, getter)()
            table = pd.DataFrame({"a": [1]})
            data.store.__setattr__(key, table)
            assert getattr(p, getter)() is table
        lone = cls(steps=[ModelStep()])
        with pytest.raises(AttributeError, match="^bias_params$"):
            lone.get_debias_params_by_key("protected")

    @pytest.mark.parametrize("cls", [IdentifyLeakagePipeline, IdentifyFeatureLeakPipelineAuto])
    def test_issue_pair(self, cls):
        p = cls(steps=[ModelStep()])
        with pytest.raises(AttributeError, match="^target_leakage_data$"):
            p.get_issues_all()
        p.store.target_leakage_data = []
        with pytest.raises(AttributeError, match="^demographic_leakage_data$"):
            p.get_issues_all()
        p.store.demographic_leakage_data = [("row",)]
        pair = p.get_issues_all()
        assert pair == ([], [("row",)]) and pair[0] is p.store.target_leakage_data

    @pytest.mark.parametrize("cls, threshold, data_key", TWINS)
    def test_twin_issue_rows(self, cls, threshold, data_key):
        p = cls(steps=[ModelStep()])
        with pytest.raises(AttributeError, match=f"^{data_key}$"):
            p.get_issues_all()
        rows = []
        setattr(p.store, data_key, rows)
        assert p.get_issues_all() is rows


# ---------------------------------------------------------------- segments

class TestSaveSegments:
    def masks(self):
        return {0: np.array([True, False, True]), 1: np.array([False, False, False]), 2: np.array([True, True, False])}

    def test_one_segment_per_rule(self):
        masks = self.masks()
        rules = {0: "kmeans segment 0", 1: "`city` == 1", 2: "kmeans segment 0"}
        p = IdentifyLeakagePipeline(steps=[SegmentWriter(masks, rules)])
        p.run()
        segments = p.get_segments()
        assert [(s.name, s.business_rule, s.number_of_samples, s.tags) for s in segments] == \
               [(0, "kmeans segment 0", 2, {"corrcoef"}), (1, "`city` == 1", 0, {"corrcoef"})]
        assert segments[0].mask is masks[0] and not segments[0].is_global and segments[0].total_number_of_samples == 0
        assert segments[0].raw_business_rule is None and segments[0].parent_segment_business_rule is None
        p.save_segments()
        assert len(p.get_segments()) == 2

    def test_tags_merge_on_equal_rules(self):
        p = IdentifyLeakagePipeline(steps=[ModelStep()], issue_metric=np.corrcoef)
        p.store.segment_masks = {0: np.ones(2, bool)}
        p.store.segment_business_rules = {0: "all"}
        p.save_segments()
        p.issue_metric = pearsons
        p.save_segments()
        assert [(s.name, s.tags) for s in p.get_segments()] == [(0, {"corrcoef", "pearsons"})]

    def test_failures_after_the_steps_keep_the_state(self):
        p = IdentifyLeakagePipeline(steps=[SegmentWriter({0: np.ones(2, bool), 1: np.ones(2, bool)}, {0: "a"})])
        with pytest.raises(KeyError):
            p.run()
        assert p.state is PipelineState.COMPLETE and [s.name for s in p.get_segments()] == [0]
        nameless = IdentifyLeakagePipeline(steps=[SegmentWriter({0: np.ones(2, bool)}, {0: "a"})],
                                           issue_metric=SimpleNamespace(__call__=None))
        with pytest.raises(AttributeError):
            nameless.run()
        failing = IdentifyLeakagePipeline(steps=[ModelStep()])
        with pytest.raises(AttributeError, match="^segment_masks$"):
            failing.run()

    def test_failing_step_saves_nothing(self):
        class Boom(Step):
            def execute(self, log, pipeline, **kwargs):
                raise RuntimeError("boom")

        p = IdentifyLeakagePipeline(steps=[SegmentWriter(self.masks(), {0: "a", 1: "b", 2: "c"}), Boom()])
        with pytest.raises(RuntimeError):
            p.run()
        assert p.state is PipelineState.FAILED and p.get_segments() == []

    @pytest.mark.parametrize("cls, threshold, data_key", TWINS)
    def test_twin_tags(self, cls, threshold, data_key):
        writer = SegmentWriter({0: np.ones(3, bool)}, {0: "kmeans segment 0"})
        own = cls(steps=[writer])
        own.run()
        assert [(s.name, s.tags) for s in own.get_segments()] == [(0, set())]
        # The default chain's leakage step names the measure it applied last.
        p = cls(steps=[writer])
        p.leakage_step = SimpleNamespace(issue_measure_used=None)
        p.run()
        assert p.get_segments()[0].tags == set()
        p.leakage_step.issue_measure_used = cramersv
        p.run()
        assert p.get_segments()[0].tags == {"cramersv"}

    def test_feature_leak_auto_records_no_segment(self):
        p = IdentifyFeatureLeakPipelineAuto(steps=[SegmentWriter({0: np.ones(3, bool)}, {0: "All"})])
        p.run()
        assert p.get_segments() == [] and p.state is PipelineState.COMPLETE and not hasattr(p, "save_segments")


# ---------------------------------------------------------------- from_debias_pipeline

class TestFromDebiasPipeline:
    def debias(self, repaired):
        data = data_pipeline()
        store = Store(parent_store=data.store)
        data.store.repaired_datasets.extend(repaired)
        return SimpleNamespace(store=store, data_pipeline=data)

    @pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
    def test_latest_repaired_dataset(self, cls):
        first, second = make_dataset(seed=1), make_dataset(seed=2)
        debias = self.debias([first, second])
        p = cls.from_debias_pipeline(debias, name="repaired", issue_storage_limit=5)
        q = cls.from_debias_pipeline(debias)
        assert type(p) is cls and p.get_dataset() is second and debias.store.repaired_datasets[0] is first
        assert p.store._parent_store is debias.store and p.parent is debias.data_pipeline
        assert p.get_debias_params_all() is PARAMS and p.name == "repaired" and p.issue_storage_limit == 5
        assert set(p.store._db) == {"dataset"}
        assert p.store.computed_metrics is debias.data_pipeline.store.computed_metrics
        assert p.model is q.model and isinstance(p.model, DefaultRandomForestClassifier)
        own = DefaultRandomForestClassifier()
        assert cls.from_debias_pipeline(debias, identify_model=own).model is own

    def test_subclass_and_errors(self):
        class Mine(IdentifyBiasSources):
            pass

        debias = self.debias([make_dataset()])
        assert type(Mine.from_debias_pipeline(debias)) is Mine
        for keyword in ("pipeline", "store"):
            with pytest.raises(TypeError, match=f"multiple values for keyword argument '{keyword}'"):
                IdentifyBiasSources.from_debias_pipeline(debias, **{keyword: None})
        with pytest.raises(IndexError):
            IdentifyBiasSourcesAuto.from_debias_pipeline(self.debias([]))
