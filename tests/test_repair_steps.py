"""The repair steps: group resampling (against a NumPy transcription of its rule), the repaired
dataset, the three segment resampling steps, the refit and metrics on repaired data, the
prediction changes and the repair KPIs, and the repair pipeline that carries the resampling."""
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.metrics import accuracy, demographic_parity, equal_opportunity, individual_fairness, \
    individual_fairness_cf, predictions_changed, true_pos_rate
from ruko.pipeline import Pipeline, PipelineState
from ruko.pipelines import DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
from ruko.pipelines.data_pipeline import DataPipeline
from ruko.pipelines.steps import (CalculatePipelineChangeStatsStep, CalculateRepairedMetricsStep,
                                  DebiasPipelineKPIsStep, FitRepairedModelStep, ResampleBiasedSegmentsStep,
                                  ResampleCustomSegmentsStep, ResampleUnbiasedSegmentsStep, make_repaired_dataset,
                                  resample_group)
from ruko.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
FEATURES = ["age", "city", "income"]
COL = dict(features_col=FEATURES, cat_col=["city"], cont_col=["age", "income"])


def transcribe(data, label, protected, positive, negative, privileged, unprivileged, ratio, seed):
    """The resampling rule written with NumPy operations, step by step."""
    masks = [np.isin(protected, unprivileged) & (label == positive), np.isin(protected, privileged) & (label == positive),
             np.isin(protected, unprivileged) & (label == negative), np.isin(protected, privileged) & (label == negative)]
    cells = [np.nonzero(m)[0] for m in masks]
    rng = np.random.default_rng(seed=seed)
    for first in (0, 2):
        a, b = len(cells[first]), len(cells[first + 1])
        size = int(min(a, b) * (1 - ratio) + max(a, b) * ratio)
        if size > 0 and a > 0 and b > 0:
            for c in (first, first + 1):
                cells[c] = rng.choice(cells[c], size=size, replace=True)
    join = lambda values: np.concatenate([values[c] for c in cells], axis=0)  # noqa: E731
    return join(data), join(label), join(protected), tuple(cells)


def assert_same(ours, theirs):
    for a, b in zip(ours[:3], theirs[:3]):
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    assert len(ours[3]) == 4 and all(np.array_equal(a, b) for a, b in zip(ours[3], theirs[3]))


def make_dataset(rows=400, cuts=(250, 330), seed=0, name=None):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "city": rng.integers(0, 3, rows),
                      "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 4 * gender + rng.normal(0, 6, rows) > 53).astype(int), name="y")
    parts = {}
    a, b = cuts
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:a], obj.iloc[a:b], obj.iloc[b:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(COL), target_name="y", protected_name="gender", name=name)


class FixedModel:
    """A model wrapper whose predictions are given in turn: each fit moves to the next set."""
    NAME = "Fixed"

    def __init__(self, *predictions, fitted=True):
        self.sets = [np.asarray(p) for p in predictions]
        self.model_fitted = self if fitted else None
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = self

    def predict(self, x):
        return self.sets[min(len(self.fits), len(self.sets) - 1)][:len(x)]


class Host(Pipeline):
    """The members of a debias pipeline that the repair steps use, over a data pipeline's store."""
    TYPE = "host"

    def __init__(self, data_pipeline, metrics=None, store=None, random_seed=4, **kwargs):
        self.model = data_pipeline.get_model()
        self.metrics = metrics or [true_pos_rate]
        self.data_pipeline = data_pipeline
        self.random_seed = random_seed
        super().__init__(store=store or Store(parent_store=data_pipeline.store), **kwargs)

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        return self.store.all_segment_labels


def data_pipeline(dataset=None, model=None, **kwargs):
    return DataPipeline(dataset if dataset is not None else make_dataset(), bias_params=PARAMS,
                        model=model if model is not None else FixedModel(np.zeros(400, int)), **kwargs)


def segmented_host(labels=(0, 1, 2, 3), biased=(1,), dataset=None, **kwargs):
    dp = data_pipeline(dataset)
    host = Host(dp, **kwargs)
    rows = dp.store.dataset.number_of_training_samples or dp.store.dataset.number_of_validation_samples
    host.store.segment_masks = {label: np.arange(rows) % len(labels) == i for i, label in enumerate(labels)}
    host.store.all_segment_labels = list(labels)
    host.store.biased_segment_labels = list(biased)
    return host


# ---------------------------------------------------------------- resample_group

def test_resample_group_worked_example():
    label = np.array([6, 6, 12, 6, 12, 6, 12, 12])
    protected = np.array([1, 0, 1, 0, 1, 1, 1, 0])
    data = np.arange(16.0).reshape(8, 2)
    rows, labels, groups, cells = resample_group(data, label, protected, 6, 12, 1, 0, 1, 4)
    assert labels.tolist() == [6] * 4 + [12] * 6 and groups.tolist() == [0, 0, 1, 1, 0, 0, 0, 1, 1, 1]
    assert set(cells[0]) <= {1, 3} and set(cells[1]) <= {0, 5} and cells[2].tolist() == [7, 7, 7]
    assert set(cells[3]) <= {2, 4, 6} and [len(c) for c in cells] == [2, 2, 3, 3]
    assert np.array_equal(rows, data[np.concatenate(cells)])
    assert_same((rows, labels, groups, cells), transcribe(data, label, protected, 6, 12, 1, 0, 1, 4))


CASES = [  # positive, negative, privileged, unprivileged, label values, protected values
    (1, 0, 1, 0, [0, 1], [0, 1]),
    (1, 0, [1, 2], [0], [0, 1, 2], [0, 1, 2, 3]),       # group lists; other labels and groups drop out
    ("yes", "no", "m", "f", ["yes", "no", "maybe"], ["m", "f", "x"]),  # text: numpy's own comparisons
    (1.0, 0.0, 1, 0, [0.0, 1.0, np.nan], [0, 1]),       # float labels, a missing one
    (True, False, 2, [0, 1], [True, False], [0, 1, 2]),  # boolean labels, a list for one group
    (1, 0, 1, 1, [0, 1], [0, 1]),                        # one value in both groups: rows counted twice
]


@pytest.mark.parametrize("ratio", [0, 0.5, 1, 1.7, -0.5])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", [4, 11])
def test_resample_group_equals_numpy(case, ratio, seed):
    positive, negative, privileged, unprivileged, labels, groups = case
    rng = np.random.default_rng(seed)
    n = 300
    label = np.array(labels, dtype=object if isinstance(labels[0], str) else None)[rng.integers(0, len(labels), n)]
    label = label.astype(str) if isinstance(labels[0], str) else label
    protected = np.array(groups)[rng.integers(0, len(groups), n)]
    data = rng.normal(size=(n, 5))
    args = (data, label, protected, positive, negative, privileged, unprivileged, ratio, seed)
    assert_same(resample_group(*args), transcribe(*args))


@pytest.mark.parametrize("data", [
    np.arange(40).reshape(20, 2).astype(np.int32),
    np.asfortranarray(np.arange(60.0).reshape(20, 3)),
    np.array([[f"r{i}", i] for i in range(20)], dtype=object),
    np.arange(20.0),
])
def test_resample_group_keeps_row_dtype_and_shape(data):
    rng = np.random.default_rng(3)
    label, protected = rng.integers(0, 2, 20), rng.integers(0, 2, 20)
    args = (data, label, protected, 1, 0, 1, 0, 1, 7)
    assert_same(resample_group(*args), transcribe(*args))


def test_resample_group_passes_an_outcome_through_and_handles_empty_input():
    # No privileged row with the positive outcome: both positive cells keep their rows in order.
    label = np.array([1, 1, 0, 0, 0, 1])
    protected = np.array([0, 0, 1, 0, 1, 0])
    _, labels, _, cells = resample_group(np.zeros((6, 1)), label, protected, 1, 0, 1, 0, 1, 4)
    assert cells[0].tolist() == [0, 1, 5] and cells[1].tolist() == [] and len(cells[2]) == len(cells[3]) == 2
    rows, labels, groups, cells = resample_group(np.zeros((0, 3)), np.array([]), np.array([]), 1, 0, 1, 0, 1, 4)
    assert rows.shape == (0, 3) and labels.size == groups.size == 0 and [c.size for c in cells] == [0] * 4
    a = resample_group(np.arange(50.0)[:, None], np.arange(50) % 2, np.arange(50) // 25, 1, 0, 1, 0, 1, None)
    assert [len(c) for c in a[3]] == [13] * 4  # counts 12, 13, 13, 12 drawn up to the larger


@pytest.mark.parametrize("args, error", [
    ((np.zeros((3, 1)), np.array([0, 1, 1]), np.array([0, 1])), ValueError),
    ((np.zeros((2, 1)), np.array([0, 1, 1]), np.array([0, 1, 1])), IndexError),
    ((np.zeros((3, 1)), np.zeros((3, 1)), np.array([0, 1, 1])), ValueError),
])
def test_resample_group_rejects_misaligned_inputs(args, error):
    with pytest.raises(error):
        resample_group(*args, 1, 0, 1, 0, 1, 4)


def test_make_repaired_dataset_descends_from_its_parent():
    parent = make_dataset(name="parent")
    history = list(parent.history)
    made = make_repaired_dataset(parent_dataset=parent, x_train_r=parent.features_training.iloc[:10],
                                 y_train_r=parent.target_training.iloc[:10],
                                 protected_train_r=parent.protected_training.iloc[:10],
                                 x_valid_r=parent.features_validation, y_valid_r=parent.target_validation,
                                 protected_valid_r=parent.protected_validation, x_test_r=parent.features_testing,
                                 protected_test_r=parent.protected_testing, y_test_r=parent.target_testing,
                                 col=parent.col, name="ResampleCustomSegmentsStep")
    assert parent.history == history and len(made.history) == len(history) + 1
    assert made.history[:-1] == history and made.history[-1][1] == "ResampleCustomSegmentsStep"
    assert made.protected_name == "gender" and made.number_of_training_samples == 10
    with pytest.raises(AttributeError):
        make_repaired_dataset(*([object()] + [None] * 11))


# ---------------------------------------------------------------- resampling steps

def run_step(step, host):
    step.execute(host.log, host)
    return host.store


def test_unbiased_step_resamples_the_unflagged_segments_once_chosen():
    host = segmented_host()
    step = ResampleUnbiasedSegmentsStep()
    store = run_step(step, host)
    assert step.feature_list == [0, 2, 3] and list(store.resampling_indx) == [0, 2, 3]
    made = store.repaired_datasets[-1]
    assert store.repaired_datasets is host.data_pipeline.store.repaired_datasets
    dataset = host.data_pipeline.store.dataset
    x = dataset.features_training.to_numpy()
    expected = [transcribe(x[m], dataset.target_training.to_numpy()[m], dataset.protected_training.to_numpy()[m],
                           1, 0, 1, 0, 1, 4) for m in (store.segment_masks[s] for s in (0, 2, 3))]
    assert np.array_equal(made.features_training.to_numpy(), np.concatenate([e[0] for e in expected]))
    assert list(made.features_training.columns) == FEATURES and made.target_training.name == "y"
    assert made.name == "ResampleUnbiasedSegmentsStep" and made.features_validation.equals(dataset.features_validation)
    assert store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags[-1] == "Repair - Resample unbiased groups"
    # The chosen labels stay with the step object.
    store.biased_segment_labels = [0, 2, 3]
    run_step(step, host)
    assert list(store.resampling_indx) == [0, 2, 3] and len(store.repaired_datasets) == 2 and len(store.thresholds) == 2


def test_biased_step_takes_the_stores_list_and_logs_it(caplog):
    host = segmented_host(biased=[1, 3])
    step = ResampleBiasedSegmentsStep(ratio_resample=0)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        store = run_step(step, host)
    assert step.feature_list is store.biased_segment_labels and list(store.resampling_indx) == [1, 3]
    assert "Biased Segments = [1, 3]" in caplog.messages
    made = store.repaired_datasets[-1]
    assert made.name == "ResampleBiasedSegmentsStep" and store.tags[-1] == "Repair - Resample biased groups"


@pytest.mark.parametrize("step_class, missing, message", [
    (ResampleBiasedSegmentsStep, "biased_segment_labels", "failed to retrieve a list of biased segments"),
    (ResampleUnbiasedSegmentsStep, "all_segment_labels", "failed to retrieve a list of all segment labels"),
])
def test_missing_label_lists_are_logged(step_class, missing, message, caplog):
    host = segmented_host()
    delattr(host.store, missing)
    caplog.clear()
    with caplog.at_level(logging.ERROR):
        run_step(step_class(), host)
    assert message in caplog.text and caplog.records[-1].exc_info is not None
    store = host.store
    assert store.repaired_datasets == [] and store.thresholds == [(step_class.__name__, "ratio_resample", 1)]


def test_missing_masks_are_logged_per_label_and_the_step_refuses(caplog):
    host = segmented_host()
    store = Store(parent_store=host.data_pipeline.store)
    host.store = store
    caplog.clear()
    with caplog.at_level(logging.ERROR), pytest.raises(
            ValueError, match=r"^ResampleUnbiasedSegmentsStep: the store holds no segment_masks to select its "
                              r"segments' rows, so there is nothing to resample$"):
        run_step(ResampleUnbiasedSegmentsStep(feature_list=[0, 2]), host)
    assert caplog.text.count("because there is no mask to define it") == 2


@pytest.mark.parametrize("step, biased, message", [
    (ResampleBiasedSegmentsStep(), (), "ResampleBiasedSegmentsStep: no segment was flagged as biased"),
    (ResampleBiasedSegmentsStep(feature_list=[]), (1,), "ResampleBiasedSegmentsStep: no segment was flagged as biased"),
    (ResampleUnbiasedSegmentsStep(), (0, 1, 2, 3), "ResampleUnbiasedSegmentsStep: every segment was flagged as biased"),
    (ResampleUnbiasedSegmentsStep(feature_list=[]), (1,), "ResampleUnbiasedSegmentsStep: every segment was flagged"),
    (ResampleCustomSegmentsStep(segment_masks={}), (1,), "ResampleCustomSegmentsStep: its segment_masks is empty"),
    (ResampleCustomSegmentsStep(segment_masks={"long": np.ones(251, bool)}), (1,),
     r"ResampleCustomSegmentsStep: none of its segment masks has one entry per training row \(250 rows\)"),
], ids=["biased none flagged", "biased empty list", "unbiased all flagged", "unbiased empty list", "custom no masks",
        "custom no mask fits"])
def test_a_step_without_a_segment_to_draw_from_refuses_by_name(step, biased, message):
    host = segmented_host(biased=biased)
    with pytest.raises(ValueError, match=f"^{message}.*, so there is nothing to resample$"):
        run_step(step, host)
    store = host.store
    assert store.repaired_datasets == [] and not hasattr(store, "resampling_indx")
    assert store.thresholds == [(type(step).__name__, "ratio_resample", 1)]



@pytest.mark.parametrize("step, labels, biased, emptied, cuts, message", [
    (ResampleBiasedSegmentsStep(), (0, 1, 2, 3), (1,), (1,), None,
     "ResampleBiasedSegmentsStep: its biased segments (feature_list) select no training row"),
    (ResampleBiasedSegmentsStep(feature_list=[1, 3]), (0, 1, 2, 3), (1,), (1, 3), None,
     "ResampleBiasedSegmentsStep: its biased segments (feature_list) select no training row"),
    (ResampleUnbiasedSegmentsStep(), (0, 1, 2, 3), (1,), (0, 2, 3), None,
     "ResampleUnbiasedSegmentsStep: its unbiased segments (feature_list) select no training row"),
    (ResampleUnbiasedSegmentsStep(), (0, 1), (), (0, 1), (0, 300),
     "ResampleUnbiasedSegmentsStep: its unbiased segments (feature_list) select no validation row"),
], ids=["biased from the store", "biased listed", "unbiased", "unbiased from validation rows"])
def test_segments_that_select_no_row_refuse_by_name(step, labels, biased, emptied, cuts, message):
    host = segmented_host(labels=labels, biased=biased, dataset=None if cuts is None else make_dataset(cuts=cuts))
    masks = host.store.segment_masks
    for label in emptied:
        masks[label] = np.zeros_like(masks[label])
    with pytest.raises(ValueError, match=f"^{re.escape(message)} .*, so there is nothing to resample$"):
        run_step(step, host)
    store = host.store
    assert store.repaired_datasets == [] and not hasattr(store, "resampling_indx")

def test_a_debias_run_with_no_biased_segment_refuses_by_name():
    # One feature, 98 % privileged rows and one outcome: no segment scores as biased.
    rng = np.random.default_rng(5)
    rows = 3000
    gender = pd.Series((rng.random(rows) < 0.98).astype(int), name="gender")
    x = pd.DataFrame({"income": rng.normal(50, 10, rows)})
    y = pd.Series(np.ones(rows, int), name="y")
    parts = {f"{prefix}_{split}": obj.iloc[a:b] for prefix, obj in (("x", x), ("y", y), ("protected", gender))
             for split, (a, b) in zip(("train", "valid", "test"), ((0, 2000), (2000, 2600), (2600, rows)))}
    dataset = BiasPandasDataset(**parts, col=dict(features_col=["income"], cat_col=[], cont_col=["income"]),
                                target_name="y", protected_name="gender")
    dp = DataPipeline(dataset, bias_params=PARAMS, model=FixedModel(np.ones(600, int)))
    dp.run()
    debias = DebiasPipeline(dp, identify_pipeline=IdentifyBiasSources(nr_groups=2, group_def=["unsupervised"]),
                            repair_pipeline=RepairResamplePipeline(steps=[ResampleBiasedSegmentsStep()]))
    with pytest.raises(ValueError, match="^ResampleBiasedSegmentsStep: no segment was flagged as biased"):
        debias.run()
    assert debias.store.biased_segment_labels == [] and debias.state is PipelineState.FAILED


def test_custom_step_skips_masks_of_the_wrong_length(caplog):
    host = segmented_host()
    rows = 250
    good = np.arange(rows) < 100
    step = ResampleCustomSegmentsStep(segment_masks={"first": good, "long": np.ones(rows + 1, bool)})
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        store = run_step(step, host)
    assert caplog.messages.count("Length of mask for segment is shorter than the length of the training dataset") == 1
    assert list(store.resampling_indx) == ["first"]
    made = store.repaired_datasets[-1]
    assert made.name == "ResampleCustomSegmentsStep" and store.tags[-1] == "Repair - Resample user-defined groups"
    dataset = host.data_pipeline.store.dataset
    expected = transcribe(dataset.features_training.to_numpy()[good], dataset.target_training.to_numpy()[good],
                          dataset.protected_training.to_numpy()[good], 1, 0, 1, 0, 1, 4)
    assert np.array_equal(made.target_training.to_numpy(), expected[1])
    # Nothing usable: nothing written, and the step says why.
    before = len(store.repaired_datasets)
    del store.resampling_indx
    with pytest.raises(ValueError, match="^ResampleCustomSegmentsStep: its segment_masks is empty"):
        run_step(ResampleCustomSegmentsStep(segment_masks={}), host)
    assert len(store.repaired_datasets) == before and not hasattr(store, "resampling_indx")
    with pytest.raises(AttributeError):
        run_step(ResampleCustomSegmentsStep(), host)


def test_segments_come_from_validation_rows_without_training_rows():
    dataset = make_dataset(cuts=(0, 300))
    host = segmented_host(labels=(0, 1), biased=(), dataset=dataset)
    store = run_step(ResampleUnbiasedSegmentsStep(), host)
    made = store.repaired_datasets[-1]
    assert made.number_of_training_samples > 0 and made.features_validation.equals(dataset.features_validation)


def test_a_single_row_segment_gives_a_series():
    host = segmented_host()
    mask = np.zeros(250, bool)
    mask[[3, 9]] = True  # rows of one group and outcome each: passes through
    dataset = host.data_pipeline.store.dataset
    store = run_step(ResampleCustomSegmentsStep(segment_masks={"one": mask}), host)
    made = store.repaired_datasets[-1]
    assert isinstance(made.target_training, pd.Series) and isinstance(made.protected_training, pd.Series)
    assert made.protected_training.name == dataset.protected_name


def test_repaired_datasets_created_in_the_running_store():
    host = segmented_host()
    own = Store()
    for key in ("bias_params", "dataset", "segment_masks", "all_segment_labels", "biased_segment_labels"):
        setattr(own, key, getattr(host.store, key))
    host.store = own
    run_step(ResampleUnbiasedSegmentsStep(), host)
    assert len(own.repaired_datasets) == 1 and host.data_pipeline.store.repaired_datasets == []


# ---------------------------------------------------------------- repair pipeline

def test_repair_pipeline_defaults_and_store():
    p = RepairResamplePipeline()
    assert p.TYPE == "repair" and p.random_seed == 4 and p.debias_metrics is None and p.parent_id is None
    assert len(p.steps) == 1 and isinstance(p.steps[0], ResampleUnbiasedSegmentsStep) and p.steps[0].ratio_resample == 1
    maps = [p.store.computed_metrics, p.store.protected_metrics, p.store.diff_metrics]
    assert maps == [{}, {}, {}] and len({id(m) for m in maps}) == 3
    assert isinstance(RepairResamplePipeline(steps=[]).steps[0], ResampleUnbiasedSegmentsStep)
    assert p.get_debias_params_all() == [] and p.get_debias_params_all() is not p.get_debias_params_all()
    assert p.get_debias_params_by_key("k") is None and p.auto_debias() is None
    with pytest.raises(AttributeError, match="dataset"):
        p.get_dataset()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
        RepairResamplePipeline(parent_pipeline=p)
    with pytest.raises(TypeError):
        RepairResamplePipeline(unknown=1)


def test_repair_pipeline_over_a_data_pipeline():
    dp = data_pipeline()
    p = RepairResamplePipeline(dp, random_seed=9, name="r")
    assert p.parent_id == dp.id and p.name == "r" and p.get_dataset() is dp.store.dataset
    assert p.store.computed_metrics is dp.store.computed_metrics
    given = Store()
    q = RepairResamplePipeline(dp, store=given)
    assert q.store is given and not hasattr(given, "dataset")
    # Run on its own: reads fall through to the data pipeline's store, the list is the data pipeline's.
    p.store.segment_masks = {0: np.ones(250, bool)}
    p.steps = [ResampleCustomSegmentsStep(segment_masks={"all": np.ones(250, bool)})]
    p.run()
    assert p.state is PipelineState.COMPLETE and len(dp.store.repaired_datasets) == 1


# ---------------------------------------------------------------- refit and metrics

def repaired_host(model, metrics=None):
    host = segmented_host(metrics=metrics)
    host.data_pipeline.model = host.model = model
    run_step(ResampleUnbiasedSegmentsStep(), host)
    return host


@pytest.mark.parametrize("fitted, refit, message, fits", [
    (True, True, "Refitting model", 1), (False, False, "Fitting model", 1), (False, True, "Fitting model", 1),
    (True, False, None, 0),
])
def test_fit_step_fits_on_the_last_repaired_dataset(fitted, refit, message, fits, caplog):
    host = repaired_host(FixedModel(np.zeros(80, int), fitted=fitted))
    caplog.clear()
    with caplog.at_level(logging.INFO):
        run_step(FitRepairedModelStep(refit=refit), host)
    assert len(host.model.fits) == fits and (message in caplog.messages if message else caplog.messages == [])
    if fits:
        x, y = host.model.fits[0]
        made = host.store.repaired_datasets[-1]
        assert isinstance(x, np.ndarray) and np.array_equal(x, made.features_training.to_numpy())
        assert np.array_equal(y, made.target_training.to_numpy())


@pytest.mark.parametrize("store_keys, message", [
    ({}, "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"),
    ({"repaired_datasets": []}, "There were no repaired datasets available"),
])
def test_fit_and_metric_steps_without_repaired_data_log(store_keys, message, caplog):
    host = Host(data_pipeline(), store=Store())
    for k, v in store_keys.items():
        setattr(host.store, k, v)
    caplog.clear()
    with caplog.at_level(logging.ERROR):
        run_step(FitRepairedModelStep(), host)
        run_step(CalculateRepairedMetricsStep(), host)
    assert caplog.messages == [message, " There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert host.model.fits == []


def test_repaired_dataset_chosen_by_position_or_id(caplog):
    host = repaired_host(FixedModel(np.zeros(80, int)))
    run_step(ResampleUnbiasedSegmentsStep(ratio_resample=0), host)
    first, second = host.store.repaired_datasets
    run_step(FitRepairedModelStep(repaired_dataset_index=0), host)
    run_step(FitRepairedModelStep(repaired_dataset_id=second.id), host)
    assert [len(x) for x, _ in host.model.fits] == [first.number_of_training_samples, second.number_of_training_samples]
    caplog.clear()
    with caplog.at_level(logging.ERROR):
        run_step(FitRepairedModelStep(repaired_dataset_id="nothing"), host)
        run_step(FitRepairedModelStep(repaired_dataset_index=5), host)
    assert caplog.messages == ["There were no repaired datasets available"] * 2 and len(host.model.fits) == 2


def test_metric_step_routes_metrics_and_keeps_the_baseline(caplog):
    metrics = [true_pos_rate, accuracy, equal_opportunity, individual_fairness, individual_fairness_cf]
    host = repaired_host(FixedModel(np.tile([0, 1], 40)), metrics=metrics)
    host.store.computed_metrics["base"] = [1]
    step = CalculateRepairedMetricsStep(step_metrics=[demographic_parity, accuracy])
    caplog.clear()
    with caplog.at_level(logging.INFO):
        run_step(step, host)
    name = host.name
    computed = host.store.computed_metrics[name]
    assert [list(r) for r in computed] == [["true_pos_rate"], ["accuracy"], ["individual_fairness"],
                                           ["individual_fairness_cf"], ["demographic_parity"]]
    assert [list(r) for r in host.store.diff_metrics[name]] == [["equal_opportunity"], ["individual_fairness"],
                                                               ["demographic_parity"]]
    protected = host.store.protected_metrics[name]
    assert len(protected) == 5 and protected[0]["true_pos_rate"][0::2] == ("privileged", "unprivileged")
    assert host.store.computed_metrics["base"] == [1]
    assert "Computed metrics for the repaired dataset" in caplog.messages
    made = host.store.repaired_datasets[-1]
    pred = host.model.predict(made.features_validation)
    assert computed[0] == true_pos_rate(pred=pred, label=made.target_validation, positive_outcome_label=1)


def test_metric_step_predicts_anew_after_a_refit_but_keeps_given_predictions():
    host = repaired_host(FixedModel(np.zeros(80, int), np.ones(80, int)), metrics=[accuracy])
    made = host.store.repaired_datasets[-1]
    own, given = CalculateRepairedMetricsStep(), CalculateRepairedMetricsStep(pred=np.zeros(80, int))
    run_step(own, host)
    run_step(FitRepairedModelStep(), host)
    run_step(own, host)
    run_step(given, host)
    assert own.pred.tolist() == [1] * 80 and given.pred.tolist() == [0] * 80
    assert host.store.computed_metrics[host.name][0] == accuracy(pred=np.zeros(80, int), label=made.target_validation)


# ---------------------------------------------------------------- prediction changes

def test_change_counts_compare_the_model_before_and_after_its_refit():
    before = np.array([1, 1, 1, 0, 0, 0, 1, 0] * 10)
    after = np.array([0, 0, 0, 1, 1, 0, 1, 0] * 10)
    host = repaired_host(FixedModel(before, after))
    run_step(FitRepairedModelStep(), host)
    step = CalculatePipelineChangeStatsStep(baseline_pipeline=host.data_pipeline)
    run_step(step, host)
    assert host.store.compared_pred_metrics == {"pos_outcome_changed": 30, "neg_outcome_changed": 20,
                                                "all_outcome_changed": 50, "count_all_pos_changed": -10,
                                                "count_all_neg_changed": 10}
    assert host.store.compared_pred_metrics == predictions_changed(before, after, 1, 0)


def test_change_step_with_two_models_and_two_comparisons():
    host = repaired_host(FixedModel(np.ones(80, int)))
    other = data_pipeline(host.data_pipeline.store.dataset, model=FixedModel(np.ones(80, int)))
    seen = []
    first = lambda **kw: seen.append(sorted(kw)) or "first"  # noqa: E731
    second = lambda **kw: "second"  # noqa: E731
    run_step(CalculatePipelineChangeStatsStep(other, metrics=[first, second]), host)
    assert host.store.compared_pred_metrics == "second"
    assert seen == [["negative_outcome_label", "positive_outcome_label", "predf", "predi"]]
    run_step(CalculatePipelineChangeStatsStep(other, metrics=[]), host)
    assert host.store.compared_pred_metrics == dict.fromkeys(predictions_changed(np.ones(2), np.ones(2), 1, 0), 0)


@pytest.mark.parametrize("case, message", [
    ("no repaired", "There are no repaired datasets to compare to the initial dataset"),
    ("no baseline", "There is no dataset available for the baseline pipeline"),
    ("no baseline model", "There is no model available for the baseline pipeline"),
    ("no model", "The pipeline does not have an available model"),
])
def test_change_step_logged_conditions(case, message, caplog):
    host = repaired_host(FixedModel(np.ones(80, int)))
    baseline = host.data_pipeline
    if case == "no repaired":
        host.store.repaired_datasets.clear()
    elif case == "no baseline":
        baseline = None
    elif case == "no baseline model":
        baseline = Pipeline("plain", store=host.data_pipeline.store)
    else:
        host.get_model = lambda: None
    host.store.compared_pred_metrics = {}
    caplog.clear()
    with caplog.at_level(logging.ERROR):
        run_step(CalculatePipelineChangeStatsStep(baseline), host)
    assert caplog.messages == [message] and caplog.records[0].exc_info is not None
    assert host.store.compared_pred_metrics == {}


def test_change_step_refuses_prediction_sets_of_different_lengths():
    host = repaired_host(FixedModel(np.ones(80, int)))
    other = data_pipeline(make_dataset(cuts=(250, 300)), model=FixedModel(np.ones(80, int)))
    with pytest.raises(IndexError, match="^The length of the array with model predictions for the baseline"):
        run_step(CalculatePipelineChangeStatsStep(other), host)


# ---------------------------------------------------------------- KPIs

def kpi_dataset(priv_pos=10, unpriv_pos=20, extra=10):
    """Validation rows with the given actual positives per group, then negative rows."""
    protected = [1] * priv_pos + [0] * unpriv_pos + [1, 0] * (extra // 2)
    target = [1] * (priv_pos + unpriv_pos) + [0] * extra
    n = len(target)
    x = pd.DataFrame({"age": np.arange(n), "city": np.zeros(n, int), "income": np.ones(n)})
    split = dict(x_train=x, y_train=pd.Series(target, name="y"), protected_train=pd.Series(protected, name="gender"),
                 x_valid=x, y_valid=pd.Series(target, name="y"), protected_valid=pd.Series(protected, name="gender"))
    return BiasPandasDataset(**split, col=dict(COL), target_name="y", protected_name="gender")


def kpi_host(predictions, baseline, dataset=None):
    dp = data_pipeline(dataset or kpi_dataset(), model=FixedModel(predictions))
    dp.store.kpis.update(baseline)
    host = Host(dp)
    host.store.issues_summary = pd.DataFrame({"issue": ["a", "b"], "segments": [[1, 3], [2]]})
    host.store.nr_issues_tested = 6
    host.store.all_segment_labels = list(range(10))
    return host


def test_kpis_of_the_worked_example():
    pred = np.array([0] + [1] * 9 + [0] * 6 + [1] * 14 + [0] * 10)
    baseline = {"diff_priv_unpriv_due_mislabel": 40, "nr_customers_mislabeled_due_bias": 4,
                "additional_good_customers_potential_gain": 20, "nr_pipelines_run": 1}
    host = kpi_host(pred, baseline)
    run_step(DebiasPipelineKPIsStep(), host)
    kpis = host.data_pipeline.store.kpis
    expected = {"nr_issues_found": 3, "nr_issues_tested": 60, "nr_pipelines_run": 0,
                "percentage_fn_privileged": 10, "percentage_fn_unprivileged": 30, "diff_priv_unpriv_due_mislabel": 20,
                "nr_customers_mislabeled_due_bias": 1.2, "additional_good_customers_potential_gain": 6,
                "decrease_in_diff_priv_unpriv_due_mislabel": 50, "decrease_in_nr_customers_mislabeled_due_bias": 70,
                "percentage_capture_additional_good_customers": 70}
    assert {k: kpis[k] for k in expected} == pytest.approx(expected)
    assert kpis["types_pipeline_run"] == ["data pipeline"]


@pytest.mark.parametrize("baseline, decreases", [
    ({"diff_priv_unpriv_due_mislabel": 5, "nr_customers_mislabeled_due_bias": 2,
      "additional_good_customers_potential_gain": 3}, [100, 100, 100]),
    ({"diff_priv_unpriv_due_mislabel": 0, "nr_customers_mislabeled_due_bias": 0,
      "additional_good_customers_potential_gain": 0}, [0, 0, 0]),
])
def test_kpis_clamp_a_reversed_gap(baseline, decreases):
    pred = np.array([0] * 5 + [1] * 5 + [1] * 20 + [0] * 10)  # the privileged group misses more
    host = kpi_host(pred, baseline)
    run_step(DebiasPipelineKPIsStep(), host)
    kpis = host.store.kpis
    assert [kpis[k] for k in ("diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                              "additional_good_customers_potential_gain")] == [0, 0, 0]
    assert [kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                              "decrease_in_nr_customers_mislabeled_due_bias",
                              "percentage_capture_additional_good_customers")] == decreases


def test_kpis_of_a_group_without_positives_are_nan():
    host = kpi_host(np.zeros(30, int), {"diff_priv_unpriv_due_mislabel": 5, "nr_customers_mislabeled_due_bias": 2,
                                        "additional_good_customers_potential_gain": 3},
                    dataset=kpi_dataset(priv_pos=10, unpriv_pos=0, extra=20))
    run_step(DebiasPipelineKPIsStep(), host)
    kpis = host.store.kpis
    assert kpis["percentage_fn_privileged"] == 100
    for key in ("percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel"):
        assert math.isnan(kpis[key]), key


def test_kpis_without_summary_or_model():
    host = kpi_host(np.zeros(40, int), {})
    del host.store.issues_summary
    run_step(DebiasPipelineKPIsStep(), host)
    assert host.store.kpis == {}
    host = kpi_host(np.zeros(40, int), {})
    host.get_model = lambda: None
    run_step(DebiasPipelineKPIsStep(), host)
    assert set(host.store.kpis) == {"nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run"}
    host = kpi_host(np.zeros(40, int), {})
    with pytest.raises(KeyError, match="diff_priv_unpriv_due_mislabel"):
        run_step(DebiasPipelineKPIsStep(), host)
