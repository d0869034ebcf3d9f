"""Snapshots and the scan frame: the record's equality and creation event, the significance
ranking (scikit-learn's permutation importance as oracle), each scan family's checks, events,
pipeline keywords and result tables, and the snapshot manager's create."""
import collections
import dataclasses
import enum
import json
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance

import ruko
import ruko.metrics
import ruko.pipelines
from ruko import config
from ruko.biasparams import BiasParams
from ruko.config import ruko_config, ruko_pipeline_details
from ruko.datasets.backend import DataBackend
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.db.events import Events, register_handler
from ruko.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, drift_measure
from ruko.model import Model
from ruko.pipeline_output import IssueBuilder, SegmentBuilder
from ruko.snapshot_stage import SnapshotStage, SnapshotStatus
from ruko.snapshots import Snapshot, SnapshotManager, output_to_dataframe

SCAN_TYPES = ["ACCURACY_METRICS_RCA", "ACCURACY_METRICS", "BIAS_METRICS_RCA", "BIAS_METRICS", "BIAS_SOURCES",
              "CONCEPT_DRIFT_METRICS_RCA", "CONCEPT_DRIFT_METRICS", "DATA_ISSUES", "DRIFT_METRICS_RCA",
              "DRIFT_METRICS", "LEAKAGE_SOURCES"]


@pytest.fixture(scope="module", autouse=True)
def scan_types():
    """The stored scan kinds; a stand-in enumeration where the record models are not built in."""
    try:
        from ruko.db.models.scan import ScanType_
    except ImportError:
        module = types.ModuleType("ruko.db.models.scan")
        module.ScanType_ = enum.Enum("ScanType_", {name: name.replace("_", " ") for name in SCAN_TYPES})
        sys.modules["ruko.db.models.scan"] = module
        ScanType_ = module.ScanType_
    return ScanType_


@pytest.fixture(autouse=True)
def without_database_handlers():
    """The scan frame on its own: the database handlers step aside while the stand-ins below play them."""
    from ruko.db.events import EVENT_HANDLERS
    saved = {event: list(EVENT_HANDLERS.get(event, ())) for event in Events}
    for event in saved:
        if event in EVENT_HANDLERS:
            EVENT_HANDLERS[event].clear()
    yield
    for event, handlers in saved.items():
        for handler in handlers:
            register_handler(event, handler)


class Events_:
    """Records the snapshot and scan events, and plays the storing handlers: a new snapshot gets an
    id, a started scan gets a row in its holder."""

    def __init__(self):
        self.fired = []

        def created(snapshot):
            self.fired.append(("created", snapshot))
            snapshot.id = f"snap-{len(self.fired)}"

        def started(snapshot, holder, scan_type):
            self.fired.append(("started", scan_type))
            holder["scan"] = {"row": len(self.fired)}

        def finished(snapshot, row, pipelines, *name):
            self.fired.append(("finished", row, pipelines, name))

        self.handlers = [created, started, finished]  # held here: the dispatcher holds them weakly
        register_handler(Events.SNAPSHOT_CREATED, created)
        register_handler(Events.SCAN_STARTED, started)
        register_handler(Events.SCAN_FINISHED, finished)

    def kinds(self):
        return [f[0] for f in self.fired]


@pytest.fixture
def events():
    recorder = Events_()
    yield recorder
    recorder.handlers.clear()


class FakePipeline:
    """Records its keywords; reports one segment and two issues."""
    built = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.store = types.SimpleNamespace()
        self.ran = False
        FakePipeline.built.append(self)

    def run(self):
        self.ran = True

    def get_segments(self):
        return [SegmentBuilder().add_name("all").add_business_rule("").build()]

    def get_issues_output(self):
        return [IssueBuilder().add_issue_name(f"issue{i}").add_feature_name("age").add_threshold((0.0, 0.2)).build()
                for i in range(2)]

    def get_aggregate_issues(self):
        return []


@pytest.fixture
def pipelines(monkeypatch):
    """Every pipeline a scan may ask for, replaced by FakePipeline."""
    FakePipeline.built = []
    for name in ["IdentifyFeatureDriftPipeline", "IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftPipeline",
                 "IdentifyTargetDriftIssuesRCA", "IdentifyConceptDriftPipeline", "IdentifyConceptDriftIssuesRCA",
                 "AccuracyMetricsScanPipeline", "IdentifyAccuracyMetricIssuesRCA", "BiasMetricsScanPipeline",
                 "IdentifyBiasMetricIssuesRCA", "DataPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto",
                 "DebiasPipeline", "IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline",
                 "IdentifyDemographicLeakagePipeline", "IdentifySoloDatasetIssuesPipeline",
                 "IdentifyDataIssuesPipeline", "GEPipeline"]:
        monkeypatch.setattr(ruko.pipelines, name, FakePipeline, raising=False)
    return FakePipeline.built


def frames(rows=40, seed=0, features=4):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({f"f{i}": rng.normal(size=rows) for i in range(features)})
    y = pd.Series((x["f0"] + 0.1 * rng.normal(size=rows) > 0).astype(int), name="target")
    protected = pd.Series(rng.choice([0, 1], rows), name="gender")
    return x, y, protected


def simple_dataset(rows=40, features=4, seed=0, train=0.5):
    x, y, _ = frames(rows, seed, features)
    cut = int(rows * train)
    return SimplePandasDataset(x_train=x.iloc[:cut], y_train=y.iloc[:cut], x_valid=x.iloc[cut:], y_valid=y.iloc[cut:],
                               feature_names=list(x.columns), continuous_features=list(x.columns), target_name="target")


def bias_dataset(rows=40, train_rows=20):
    x, y, protected = frames(rows)
    cols = dict(features_col=list(x.columns), cat_col=[], cont_col=list(x.columns))
    return BiasPandasDataset(x_train=x.iloc[:train_rows], y_train=y.iloc[:train_rows],
                             protected_train=protected.iloc[:train_rows], x_valid=x.iloc[train_rows:],
                             y_valid=y.iloc[train_rows:], protected_valid=protected.iloc[train_rows:], col=cols,
                             target_name="target", protected_name="gender")


PARAMS = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                    negative_outcome_label=0)


def snapshot(dataset=None, comparison=None, model=None, **kwargs):
    project = types.SimpleNamespace(id="project-1")
    return Snapshot(id=None, name="s", dataset=dataset, model=model, project=project,
                    comparison_dataset=comparison, **kwargs)


# ---------------------------------------------------------------- the record

class TestSnapshotRecord:
    def test_equality_and_hash_by_id(self, events):
        a, b = Snapshot("x", "one", None, None, None, None), Snapshot("x", "two", None, None, None, None)
        assert a == b and hash(a) == hash(b) and len({a, b}) == 1
        assert a != "x" and a.store is not b.store and a.significant_features is not b.significant_features
        new1, new2 = snapshot(), snapshot()
        new1.id = new2.id = None
        assert new1 != new1 and len({new1, new1}) == 1 and len({new1, new2}) == 2
        assert events.fired == [("created", new1), ("created", new2)]  # the stored ones fired nothing

    def test_creation_event_sets_id_and_defaults(self, events):
        s = snapshot()
        assert s.id == "snap-1" and events.kinds() == ["created"]
        assert (s.stage, s.status, s.significant_features) == (SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL, [])

    @pytest.mark.parametrize("field, value, message", [
        ("dataset", frames()[0], "dataset must be a ruko dataset, not DataFrame: build one from the table with "
                                 "ruko.SimpleDatasetBuilder.dataset"),
        ("dataset", frames()[0].to_numpy(), "dataset must be a ruko dataset, not ndarray"),
        ("comparison", frames()[0], "comparison_dataset must be a ruko dataset, not DataFrame"),
        ("model", RandomForestClassifier(), "model must be a ruko model wrapper or None, not RandomForestClassifier: "
                                            "wrap the estimator with ruko.Model(estimator)"),
    ])
    def test_new_snapshot_refuses_unwrapped_members_before_storing(self, events, field, value, message):
        members = dict(dataset=simple_dataset(), comparison=None, model=None)
        members[field] = value
        with pytest.raises(TypeError) as error:
            snapshot(members["dataset"], members["comparison"], members["model"], enable_significance_calculation=True)
        assert str(error.value).startswith(message)
        assert events.fired == []
        # Wrapped, or without a model, the same snapshot is made.
        assert snapshot(simple_dataset(), simple_dataset(seed=1), Model(RandomForestClassifier())).id
        assert snapshot(simple_dataset(), None, None).id

    @pytest.mark.parametrize("stored, names", [(None, []), ("", []), ("a,b,c", ["a", "b", "c"]), (" a,b ", [" a", "b "])])
    def test_from_record_splits_stored_features(self, events, stored, names):
        row = types.SimpleNamespace(id="r1", name="n", stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
                                    significant_features=stored, pipeline_id="p", run_id="r")
        project = object()
        s = Snapshot.from_record(row, project)
        assert (s.id, s.significant_features, s.project, s.dataset, s.stage) == ("r1", names, project, None,
                                                                                 SnapshotStage.PRODUCTION)
        assert events.fired == []

    def test_from_json_turns_member_names_into_members(self):
        entry = {"id": "j", "name": "n", "stage": "PRODUCTION", "status": "draft", "significant_features": "a",
                 "pipeline_id": None, "run_id": None}
        s = Snapshot.from_json(entry, None)
        assert s.stage is SnapshotStage.PRODUCTION and s.status == "draft"
        del entry["run_id"]
        with pytest.raises(KeyError):
            Snapshot.from_json(entry, None)


class TestSignificantFeatures:
    def test_ranking_matches_permutation_importance(self, events):
        ds = simple_dataset(rows=120, features=6)
        model = Model(RandomForestClassifier(n_estimators=20, random_state=0))
        s = snapshot(ds, model=model, enable_significance_calculation=True)
        assert model.model_fitted is not None  # fitted on the training rows by the calculation
        oracle = permutation_importance(model, ds.features_validation, ds.target_validation, n_repeats=30,
                                        random_state=0)
        expected = [ds.feature_names[i] for i in np.argsort(oracle.importances_mean)[::-1]]
        assert s.significant_features == expected and events.kinds() == ["created"]
        s.calculate_significant_features()  # a second run repeats no name
        assert s.significant_features == expected

    def test_at_most_twenty(self, events):
        ds = simple_dataset(rows=60, features=25)
        s = snapshot(ds, model=Model(RandomForestClassifier(n_estimators=5, random_state=0)),
                     enable_significance_calculation=True)
        assert len(s.significant_features) == 20 and len(set(s.significant_features)) == 20

    def test_skipped_without_model_or_pandas_backend(self, events, monkeypatch):
        s = snapshot(simple_dataset(), enable_significance_calculation=True)
        assert s.significant_features == [] and events.kinds() == ["created"]
        s.model = Model(RandomForestClassifier(n_estimators=5))
        monkeypatch.setattr(SimplePandasDataset, "data_backend", property(lambda self: DataBackend.SPARK))
        s.calculate_significant_features()
        assert s.significant_features == [] and s.model.model_fitted is None


# ---------------------------------------------------------------- the scan frame

def test_output_to_dataframe_keeps_fields_and_empty_lists():
    segment = SegmentBuilder().add_name("all").add_business_rule("").build()
    segments, issues, aggregates = output_to_dataframe(([segment], [], []))
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]
    assert issues.shape == (0, 0) and aggregates.shape == (0, 0)



@dataclasses.dataclass
class _Inner:
    x: int = 1


@dataclasses.dataclass
class _Record:
    value: object
    other: object = None


class _Items(list):
    pass


_Pair = collections.namedtuple("_Pair", "a b")


@pytest.mark.parametrize("values", [
    [1, 2.5, "t", None, True],
    [np.float64(0.25), np.int64(3), np.bool_(True), np.float32(1.5)],
    [(0.1, None), (None, 0.2)],
    [{"a", "b"}, frozenset({1, 2})],
    [["x", ["y"]], {"k": [1, 2]}],
    [np.array([True, False]), np.array([[1.0, 2.0]])],
    [np.mean, len, ruko.metrics.accuracy, int],
    [_Inner(), [_Inner(2)]],
    [_Pair(1, [2]), _Items([1])],
    [np.array(["a", None], dtype=object), {1: _Inner()}],
], ids=["plain", "numpy numbers", "tuples", "sets", "nested", "arrays", "functions", "nested records",
        "named tuple and list subclass", "object array"])
def test_output_to_dataframe_builds_what_pandas_builds_of_the_records(values):
    records = [_Record(v, other=values[0]) for v in values]
    frames = output_to_dataframe((records, tuple(records), records[:1]))
    for frame, given in zip(frames, (records, tuple(records), records[:1])):
        expected = pd.DataFrame(given)
        pd.testing.assert_frame_equal(frame, expected, check_exact=True)
        for got, want in zip(frame["value"], expected["value"]):
            assert type(got) is type(want) and repr(got) == repr(want)
    for record, got in zip(records, frames[0]["value"]):
        if isinstance(record.value, (list, dict, set, np.ndarray)):
            assert got is not record.value  # a copy: changing the frame leaves the record alone


def test_output_to_dataframe_of_mixed_or_foreign_items():
    segment = SegmentBuilder().add_name("all").add_business_rule("").build()
    mixed = [segment, _Record(1)]
    pd.testing.assert_frame_equal(output_to_dataframe((mixed, [], []))[0], pd.DataFrame(mixed))
    with pytest.raises(TypeError, match="asdict"):
        output_to_dataframe(([segment, 1], [], []))


class TestFrame:
    def test_events_and_result(self, events, pipelines, scan_types):
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        segments, issues, aggregates = s.scan_drift_metrics()
        assert events.kinds() == ["created", "started", "finished"]
        assert events.fired[1] == ("started", scan_types.DRIFT_METRICS)
        _, row, ran, name = events.fired[2]
        assert row == {"row": 2} and ran == pipelines and name == ("scan_drift_metrics",) and pipelines[0].ran
        assert list(segments["name"]) == ["all"] and list(issues["name"]) == ["issue0", "issue1"]
        assert aggregates.shape == (0, 0)

    def test_missing_pipeline_class_fails_before_any_event(self, events, monkeypatch):
        monkeypatch.delattr(ruko.pipelines, "IdentifyFeatureDriftPipeline", raising=False)
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        with pytest.raises(NotImplementedError, match="scan_drift_metrics needs the pipeline IdentifyFeatureDriftPipeline"):
            s.scan_drift_metrics()
        assert events.kinds() == ["created"]

    def test_without_start_handler_the_holder_is_empty(self, pipelines):
        s = Snapshot("x", "n", simple_dataset(), None, None, simple_dataset(seed=1))
        with pytest.raises(KeyError, match="scan"):
            s.scan_drift_metrics()

    def test_configuration_fills_left_out_arguments_and_extras(self, events, pipelines, tmp_path):
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        seen = []

        def finished(snapshot, row, ran, *name):
            seen.append(config.get_function_config())

        register_handler(Events.SCAN_FINISHED, finished)
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"scan_drift_metrics": {"issue_storage_limit": 3, "extras": {"number_of_bins": 7}}}))
        with ruko_config(str(path)):
            s.scan_drift_metrics()
        assert pipelines[0].kwargs["issue_storage_limit"] == 3 and pipelines[0].kwargs["number_of_bins"] == 7
        assert seen[0]["scan_drift_metrics"]["issue_storage_limit"] == 3


# ---------------------------------------------------------------- drift scans

class TestDriftScans:
    def test_measure_selection(self, events, pipelines):
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        s.scan_drift_metrics()
        s.scan_drift_metrics(drift_measures=[])
        assert pipelines[0].kwargs["drift_measures"] is DRIFT_MEASURES
        assert pipelines[1].kwargs["drift_measures"] is DRIFT_MEASURES
        names = [m.__name__ for m in DRIFT_MEASURES]
        s.scan_drift_metrics(drift_measures=list(reversed(names[:2])) + [names[0]])
        assert [m.__name__ for m in pipelines[2].kwargs["drift_measures"]] == names[:2]

    def test_user_measure_is_selectable(self, events, pipelines, restore_registries):
        @drift_measure
        def my_snapshot_measure(base, comparison):
            return 0.0

        snapshot(simple_dataset(), simple_dataset(seed=1)).scan_drift_metrics(drift_measures=["my_snapshot_measure"])
        assert [m.__name__ for m in pipelines[0].kwargs["drift_measures"]] == ["my_snapshot_measure"]

    @pytest.mark.parametrize("operation, message", [
        ("scan_drift_metrics", "No appplicable drift measures available."),
        ("scan_drift_metrics_rca", "No appplicable drift measures available."),
        ("scan_concept_drift_metrics_rca", "No appplicable concept drift measures available."),
    ])
    def test_unknown_measures_fail_after_the_start(self, events, pipelines, operation, message):
        # The specified text first, then what was asked for and what exists.
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        key, registry = ("concept_drift_measures", CONCEPT_DRIFT_MEASURES) if "concept" in operation else (
            "drift_measures", DRIFT_MEASURES)
        with pytest.raises(ValueError) as error:
            getattr(s, operation)(**{key: ["nope"]})
        names = [m.__name__ for m in registry]
        assert "kl_divergence" in names or "kolmogorov_smirnov" in names
        assert str(error.value) == f"{message} {key} asked for ['nope']; the registered measures are {names!r}."
        assert events.kinds() == ["created", "started"] and pipelines == []

    def test_features_default_to_significant_features(self, events, pipelines):
        s = snapshot(simple_dataset(), simple_dataset(seed=1), significant_features=["f1"])
        s.scan_drift_metrics()
        s.scan_drift_metrics(features=[])
        s.scan_concept_drift_metrics_rca()
        assert pipelines[0].kwargs["features"] is s.significant_features
        assert pipelines[1].kwargs["features"] == []
        assert pipelines[2].kwargs["features"] is s.significant_features
        snapshot(simple_dataset(), simple_dataset()).scan_drift_metrics()
        assert pipelines[3].kwargs["features"] is None

    def test_keywords(self, events, pipelines):
        base, comparison = simple_dataset(), simple_dataset(seed=1)
        s = snapshot(base, comparison)
        s.scan_target_drift_metrics({"psi": (0.0, 0.5)}, foo=1)
        s.scan_concept_drift_metrics({}, number_of_bins=4)
        s.scan_target_drift_metrics_rca(minimum_segment_size=5)
        target, concept, target_rca = (p.kwargs for p in pipelines)
        assert target["datasets"] == [base, comparison]
        assert target["threshold_lookup"] == {"psi": (0.0, 0.5), "kolmogorov_smirnov": (0.05, 1.0)}
        assert (target["threshold_lower"], target["threshold_upper"], target["ignore_lower"], target["foo"]) == (0.0, 0.2, True, 1)
        assert concept["concept_drift_measures"] is CONCEPT_DRIFT_MEASURES and concept["number_of_bins"] == 4
        assert target_rca["base_dataset"] is base and target_rca["min_segment_size"] == 5
        assert "features" not in target_rca and "features" not in target

    @pytest.mark.parametrize("operation", ["scan_drift_metrics", "scan_target_drift_metrics"])
    def test_kolmogorov_smirnov_p_value_is_tested_on_its_lower_side(self, events, pipelines, operation):
        # Unless the caller names it, the p-value gets (0.05, 1.0) with its lower side tested, in a
        # copy of the caller's thresholds; named, it gets exactly what the flags say.
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        mine = {"psi": (0.0, 0.5)}
        for thresholds in (None, mine):
            getattr(s, operation)(thresholds)
            kwargs = pipelines[-1].kwargs
            assert kwargs["threshold_lookup"] == {**(thresholds or {}), "kolmogorov_smirnov": (0.05, 1.0)}
            assert kwargs["lower_tested_measures"] == ["kolmogorov_smirnov"]
        assert mine == {"psi": (0.0, 0.5)}
        named = {"kolmogorov_smirnov": (0.0, 0.2)}
        getattr(s, operation)(named)
        assert pipelines[-1].kwargs["threshold_lookup"] is named and "lower_tested_measures" not in pipelines[-1].kwargs
        s.scan_concept_drift_metrics({})
        assert "lower_tested_measures" not in pipelines[-1].kwargs

    def test_repeated_extra_keyword_fails_after_the_start(self, events, pipelines):
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'threshold_lower'"):
            s.scan_drift_metrics(threshold_lower=0.5)
        assert events.kinds()[-1] == "started"

    def test_required_thresholds_and_undeclared_keywords(self, events, pipelines):
        s = snapshot(simple_dataset(), simple_dataset(seed=1))
        with pytest.raises(TypeError, match="thresholds"):
            s.scan_target_drift_metrics()
        with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
            s.scan_target_drift_metrics_rca(foo=1)
        assert events.kinds() == ["created"]

    @pytest.mark.parametrize("operation", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
    def test_concept_drift_needs_two_pandas_datasets(self, events, pipelines, monkeypatch, operation):
        with pytest.raises(ValueError, match="on a snapshot  that does not have two datasets$"):
            getattr(snapshot(simple_dataset()), operation)(thresholds={})
        monkeypatch.setattr(SimplePandasDataset, "data_backend", property(lambda self: DataBackend.SPARK))
        with pytest.raises(NotImplementedError, match=f"^{operation} not implemented for DataBackend.SPARK backend.$"):
            getattr(snapshot(simple_dataset(), simple_dataset()), operation)(thresholds={})
        assert "started" not in events.kinds()


# ---------------------------------------------------------------- metric scans

class TestMetricScans:
    @pytest.mark.parametrize("operation, text", [
        ("scan_accuracy_metrics", "does not provide predictions"),
        ("scan_accuracy_metrics_rca", "has no predictions"),
        ("scan_bias_metrics", "does not provide predictions"),
        ("scan_bias_metrics_rca", "has no predictions"),
    ])
    def test_model_or_predictions_required(self, events, pipelines, operation, text):
        with pytest.raises(ValueError, match=text):
            getattr(snapshot(bias_dataset()), operation)(thresholds={})
        assert "started" not in events.kinds()

    @pytest.mark.parametrize("operation", ["scan_bias_metrics", "scan_bias_metrics_rca"])
    def test_bias_scans_need_a_bias_dataset(self, events, pipelines, operation):
        with pytest.raises(ValueError) as error:
            getattr(snapshot(simple_dataset()), operation)(thresholds={})
        assert str(error.value) == ("The snapshot (class <class 'ruko.datasets.pandas.simple_pandas_dataset."
                                    "SimplePandasDataset'>) does  not contain an appropriate dataset for this scan.")

    def test_accuracy_scan_makes_bias_params_from_outcome_labels(self, events, pipelines, scan_types):
        model = Model(RandomForestClassifier(n_estimators=3))
        s = snapshot(simple_dataset(), model=model)
        s.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}, positive_outcome_label=2, negative_outcome_label=5)
        s.scan_accuracy_metrics_rca()
        plain, rca = (p.kwargs for p in pipelines)
        assert plain["bias_params"] == BiasParams(None, None, None, 2, 5) and plain["model"] is model
        assert (plain["ignore_lower_threshold"], plain["ignore_upper_threshold"]) == (False, True)
        assert rca["bias_params"] == BiasParams(None, None, None, 1, 0) and rca["split_on_features"] is None
        assert [f[1] for f in events.fired if f[0] == "started"] == [scan_types.ACCURACY_METRICS,
                                                                      scan_types.ACCURACY_METRICS_RCA]

    def test_bias_scan_hands_the_snapshot_params_on(self, events, pipelines):
        s = snapshot(bias_dataset(), model=Model(RandomForestClassifier(n_estimators=3)))
        s.scan_bias_metrics({})
        assert pipelines[0].kwargs["bias_params"] is None
        assert (pipelines[0].kwargs["ignore_lower_threshold"], pipelines[0].kwargs["ignore_upper_threshold"]) == (True, False)


# ---------------------------------------------------------------- bias-source and leakage scans

class TestSourceAndLeakageScans:
    def test_bias_sources_chain(self, events, pipelines):
        s = snapshot(bias_dataset(train_rows=30), bias_params=PARAMS)
        s.scan_bias_sources()
        data, identify, debias = pipelines
        assert data.ran and debias.ran and not identify.ran
        assert identify.kwargs["min_cluster_size"] == pytest.approx(0.6) and identify.kwargs["nr_groups"] == 20
        assert identify.kwargs["group_def"] == ["unsupervised"]
        assert identify.kwargs["continuous_continuous_measure"].__name__ == "pearsons"
        assert debias.kwargs["identify_pipeline"] is identify and debias.kwargs["data_pipeline"] is data
        assert data.kwargs["metrics"] is identify.kwargs["fit_metrics"] is debias.kwargs["metrics"]
        assert [m.__name__ for m in data.kwargs["metrics"]] == ["accuracy", "equal_opportunity"]
        assert events.fired[-1][2] == [data, identify, debias] and events.fired[-1][3] == ("scan_bias_sources",)
        s.scan_bias_sources(auto=True)
        assert "nr_groups" not in pipelines[4].kwargs and "group_def" not in pipelines[4].kwargs

    @pytest.mark.parametrize("operation, kwargs, message, before_start", [
        ("scan_bias_sources", {"continuous_continuous_measure": "x", "binary_continuous_measure": "y"},
         'Unable to find continuous/continuous correlation  measure "x"', False),
        ("scan_bias_sources", {"categorical_categorical_measure": "Cramersv"},
         'Unable to find categorical/categorical correlation measure "Cramersv"', False),
        ("scan_target_leakage", {"categorical_categorical_measure": "x"},
         'Unable to find categorical/categorical correlation measure "x"', True),
        ("scan_demographic_leakage", {"categorical_categorical_measure": "x"},
         'Unable to find categorical/categorical correlation  measure "x"', True),
        ("scan_demographic_leakage", {"binary_continuous_measure": "x"},
         'Unable to find binary/continuous correlation measure "x"', True),
    ])
    def test_unknown_measure_names(self, events, pipelines, operation, kwargs, message, before_start):
        s = snapshot(bias_dataset(), bias_params=PARAMS)
        with pytest.raises(ValueError) as error:
            getattr(s, operation)(**kwargs)
        assert str(error.value) == message
        assert ("started" not in events.kinds()) == before_start

    def test_bias_dataset_and_training_rows_checked_first(self, events, pipelines):
        with pytest.raises(ValueError, match="does  not contain"):
            snapshot(simple_dataset()).scan_bias_sources()
        with pytest.raises(ValueError, match="^The snapshot contains no training data to scan for bias sources.$"):
            snapshot(bias_dataset(train_rows=0)).scan_bias_sources()
        assert "started" not in events.kinds()

    @pytest.mark.parametrize("operation", ["scan_leakage", "scan_target_leakage", "scan_demographic_leakage",
                                           "scan_bias_sources"])
    @pytest.mark.parametrize("kind", ["object", "category", "string"])
    def test_text_features_refused_before_the_start(self, events, pipelines, operation, kind):
        x, y, protected = frames()
        x["job"] = pd.Series(["nurse", "cook"] * 20, dtype=kind)
        x["grade"] = pd.Series([1, 2, 3, 4] * 10, dtype="category")  # categories that are numbers pass
        x.loc[0, "f1"] = np.nan
        cols = dict(features_col=list(x.columns), cat_col=["job", "grade"], cont_col=["f0", "f1", "f2", "f3"])
        ds = BiasPandasDataset(x_train=x.iloc[:30], y_train=y.iloc[:30], protected_train=protected.iloc[:30],
                               x_valid=x.iloc[30:], y_valid=y.iloc[30:], protected_valid=protected.iloc[30:],
                               col=cols, target_name="target", protected_name="gender")
        with pytest.raises(ValueError) as error:
            getattr(snapshot(ds, bias_params=PARAMS), operation)()
        assert str(error.value).startswith(f"{operation} needs numeric feature values, but the feature columns "
                                           f"['job'] hold text.")
        assert "ruko.transforms.EncodeLabels" in str(error.value)
        assert "started" not in events.kinds() and pipelines == []

    @pytest.mark.parametrize("operation, threshold_key", [("scan_target_leakage", "leak_threshold"),
                                                          ("scan_demographic_leakage", "issue_threshold")])
    def test_leakage_twins(self, events, pipelines, operation, threshold_key):
        ds = bias_dataset(train_rows=0)
        getattr(snapshot(ds), operation)(leakage_threshold=0.5)
        kwargs = pipelines[0].kwargs
        assert kwargs[threshold_key] == 0.5 and kwargs["group_threshold"] == pytest.approx(0.8)
        assert kwargs["cat_cont_measure"].__name__ == "rankbiserial" and pipelines[0].store.dataset is ds
        assert events.fired[-1][3] == (operation,)

    def test_combined_leakage(self, events, pipelines):
        s = snapshot(bias_dataset(), bias_params=PARAMS)
        s.scan_leakage(issue_storage_limit=7)
        data, leakage, debias = pipelines
        assert data.ran and debias.ran and not leakage.ran and "issue_storage_limit" not in data.kwargs
        assert debias.args == (data,) and debias.kwargs["steps"] == [leakage] and leakage.kwargs["nr_groups"] == 1
        assert events.fired[-1][2] == [data, leakage, debias]


# ---------------------------------------------------------------- data-issue and expectation scans

class TestDataScans:
    def test_pipeline_choice(self, events, pipelines):
        base, comparison = simple_dataset(), simple_dataset(seed=1)
        snapshot(base).scan_data_issues(orderings=[("f0", "f1")], range_feature_filter=["f0"])
        snapshot(base, comparison).scan_data_issues(orderings=[("f0", "f1")], range_feature_filter=["f0"])
        solo, pair = (p.kwargs for p in pipelines)
        assert solo == {"adataset": base, "orderings": [("f0", "f1")], "filter_ids": None,
                        "duplicate_features_subset": None, "issue_storage_limit": 10000}
        assert pair["datasets"] == [base, comparison] and pair["range_feature_filter"] == ["f0"] and "orderings" not in pair

    def test_base_dataset_required_before_the_start(self, events, pipelines):
        with pytest.raises(ValueError, match="^The data scan requires at least a base dataset.$"):
            snapshot(None, simple_dataset()).scan_data_issues()
        assert events.kinds() == ["created"]

    def test_expectations_pass_no_name_and_data_changes_derive_a_suite(self, events, pipelines, monkeypatch):
        import ruko.expectations
        derived = []
        monkeypatch.setattr(ruko.expectations, "expectations_from_data_profile",
                            lambda record, margin: derived.append((record.feature, margin)) or [{record.feature: margin}],
                            raising=False)
        s = snapshot(simple_dataset())
        other = snapshot(simple_dataset(seed=3))
        s.scan_data_changes(other, margin=0.5)
        assert events.fired[-1][3] == () and pipelines[0].kwargs["json_suite"] == [{f: 0.5} for f in ["f0", "f1", "f2", "f3", "target"]]
        assert pipelines[0].kwargs["dataset"] is s.dataset and derived[0] == ("f0", 0.5)


# ---------------------------------------------------------------- the manager

class TestManagerCreate:
    def test_pipeline_identity_fills_missing_ids(self, events):
        manager = SnapshotManager(types.SimpleNamespace(id="p"))
        with ruko_pipeline_details("nightly", "run-7"):
            a = manager.create(name="a", dataset=None, model=None)
            b = manager.create(name="b", dataset=None, model=None, pipeline_id="mine", stage=SnapshotStage.PRODUCTION)
        c = manager.create(name="c", dataset=None, model=None)
        assert (a.pipeline_id, a.run_id, b.pipeline_id, b.run_id) == ("nightly", "run-7", "mine", "run-7")
        assert (c.pipeline_id, c.run_id, b.stage) == (None, None, SnapshotStage.PRODUCTION)
        assert a.project is manager._project and a.id is not None

    @pytest.mark.parametrize("extra", [{"id": "x"}, {"project": None}, {"nonsense": 1}])
    def test_bad_further_keywords_store_nothing(self, events, extra):
        with pytest.raises(TypeError):
            SnapshotManager(types.SimpleNamespace(id="p")).create(name="a", dataset=None, model=None, **extra)
        assert events.fired == []
