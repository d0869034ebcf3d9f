"""Protected-attribute inference by naive Bayes per record key, and the data pipeline that runs it
first. The oracle is the per-key loop written out with collections.Counter and numpy.log."""
import logging
import math
import re
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.pipeline import PipelineState, Step
from ruko.pipelines.infer_protected_pipeline import InferProtectedDataPipeline, ProtectedInferenceStep
from ruko.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
TABLE = {"a": (0.2, 0.6), "b": (0.8, 0.4)}


def make_dataset(keys, linked, cuts=None, start=5):
    """Rows of (key, linked value), cut into three splits; every protected value starts at `start`."""
    n = len(keys)
    a, b = cuts or (n // 2, 3 * n // 4)
    x = pd.DataFrame({"cust": keys, "mcc": linked, "amount": np.arange(n, dtype=float)})
    y = pd.Series(np.arange(n) % 2, name="y")
    g = pd.Series(np.full(n, start), name="gender")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:a], obj.iloc[a:b], obj.iloc[b:])):
            parts[f"{prefix}_{split}"] = piece
    col = dict(features_col=["cust", "mcc", "amount"], cat_col=["cust", "mcc"], cont_col=["amount"])
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="gender")


def protected(ds):
    return np.concatenate([ds.protected_training, ds.protected_validation, ds.protected_testing])


def run_step(ds, step, encoder=None, params=PARAMS):
    store = Store()
    store.dataset, store.encoder, store.bias_params = ds, encoder, params
    pipeline = type("P", (), {})()
    pipeline.store = store
    step.execute(logging.getLogger("t"), pipeline)
    return store


def oracle(keys, linked, table, prior0=0.5, prior1=0.5):
    """The class of each row by the per-key loop: np.unique keys, Counter of the linked values in
    order of first occurrence, count-weighted numpy logs, ties to 0."""
    keys, linked = np.asarray(keys), np.asarray(linked, dtype=object)
    out = np.full(len(keys), -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        for key in np.unique(keys):
            rows = keys == key
            s0, s1 = np.log(prior0), np.log(prior1)
            for value, count in Counter(linked[rows]).items():
                s0 += np.log(table[value][0]) * count
                s1 += np.log(table[value][1]) * count
            out[rows] = 0 if s0 >= s1 else 1
    return out


class TestStep:
    def test_worked_example(self):
        ds = make_dataset([1, 1, 2, 3, 1, 3], ["a", "a", "b", "a", "b", "b"], cuts=(2, 4))
        run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE, "cust"))
        # key 1 holds a, a, b -> 1 (over three splits); key 2 only b -> 0; key 3 a and b -> 1
        assert list(protected(ds)) == [1, 1, 0, 1, 1, 1]

    def test_without_key_column_each_row_is_its_own_key(self):
        linked = ["a", "b", "b", "a"]
        ds = make_dataset([9, 9, 9, 9], linked)
        run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE))
        assert list(protected(ds)) == [1, 0, 0, 1]

    @pytest.mark.parametrize("table, priors, expected", [
        ({"a": (0.5, 0.5)}, (0.5, 0.5), 0),     # a tie goes to class 0
        ({"a": (0.0, 0.5)}, (0.5, 0.5), 1),     # probability 0 under class 0 forces 1
        ({"a": (0.0, 0.5)}, (0.5, 0.0), 0),     # both minus infinity: a tie
        ({"a": (0.3, -0.5)}, (0.5, 0.5), 1),    # a NaN score compares false
        ({"a": (0.3, 0.2)}, (0.1, 0.9), 1),     # the prior decides
    ])
    def test_scores(self, table, priors, expected):
        ds = make_dataset([1, 1], ["a", "a"])
        with np.errstate(divide="ignore", invalid="ignore"):
            run_step(ds, ProtectedInferenceStep("gender", "mcc", table, "cust", *priors))
        assert list(protected(ds)) == [expected, expected]

    @pytest.mark.parametrize("privileged, unprivileged", [(1, 0), (0, 1), (2, 0), (None, 0), (False, 1)])
    def test_privileged_class(self, privileged, unprivileged):
        step = ProtectedInferenceStep("sex", "mcc", TABLE, privileged_class=privileged)
        assert step.unprivileged_class == unprivileged and step.key_feature is None
        store = run_step(make_dataset([1, 2], ["a", "b"]), step)
        assert store.bias_params == BiasParams("sex", privileged, unprivileged, 1, 0)

    def test_encoder(self):
        encoder = LabelEncoder().fit(["a", "b"])
        ds = make_dataset([1, 1, 2, 3, 1, 3], encoder.transform(["a", "a", "b", "a", "b", "b"]), cuts=(2, 4))
        run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE, "cust"), encoder={"mcc": encoder})
        assert list(protected(ds)) == [1, 1, 0, 1, 1, 1]
        # An encoder of other columns: the stored values are looked up as they are.
        ds = make_dataset([1, 2], [0, 1])
        run_step(ds, ProtectedInferenceStep("gender", "mcc", {0: (0.1, 0.9), 1: (0.9, 0.1)}, "cust"),
                 encoder={"other": encoder})
        assert list(protected(ds)) == [1, 0]

    def test_missing_value_leaves_protected_values_unchanged(self):
        ds = make_dataset([1, 2, 3, 4], ["a", "b", "z", "a"])
        before = ds.protected_validation
        with pytest.raises(KeyError, match="z"):
            run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE, "cust"))
        assert list(protected(ds)) == [5, 5, 5, 5] and ds.protected_training.flags.writeable is True
        assert ds.protected_validation is before

    def test_missing_keys_keep_their_values(self):
        ds = make_dataset([1.0, np.nan, 2.0, np.nan], ["a", "z", "b", "a"])
        run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE, "cust"))
        assert list(protected(ds)) == [1, 5, 0, 5] and ds.protected_testing.flags.writeable is False

    def test_log_shows_the_count_of_testing_keys_only(self, caplog):
        ds = make_dataset([101, 102, 103, 104], ["a", "b", "a", "b"])
        with caplog.at_level(logging.INFO):
            run_step(ds, ProtectedInferenceStep("gender", "mcc", TABLE, "cust"))
        messages = [r.getMessage() for r in caplog.records]
        assert messages == ['Infering protected feature "gender" using feature "mcc"', "Number of testing keys: 1"]

    @pytest.mark.parametrize("step, error", [
        (ProtectedInferenceStep("gender", "nope", TABLE, "cust"), ValueError),
        (ProtectedInferenceStep("gender", "mcc", None, "cust"), TypeError),
        (ProtectedInferenceStep("gender", "mcc", {"a": 0.5, "b": 0.5}, "cust"), TypeError),
        (ProtectedInferenceStep("gender", "mcc", TABLE, "cust", class0_prior="x"), TypeError),
    ])
    def test_errors(self, step, error):
        ds = make_dataset([1, 2], ["a", "b"])
        with pytest.raises(error):
            run_step(ds, step)
        assert list(protected(ds)) == [5, 5]

    @pytest.mark.parametrize("seed, key_of, value_of", [
        (0, lambda k: k, lambda v: v),                                  # small integer ranges
        (1, lambda k: k * 10**12 - 5, lambda v: v * 10**15),           # ranges too wide for a table
        (2, lambda k: k.astype(float) / 4, lambda v: v.astype(np.uint8)),
        (3, lambda k: np.char.add("c", k.astype(str)), lambda v: v),
        (4, lambda k: k, lambda v: v % 3 == 0),
    ])
    def test_random_data_against_the_per_key_loop(self, seed, key_of, value_of):
        rng = np.random.default_rng(seed)
        n, keys, values = 3000, 400, 12
        key = key_of(rng.integers(0, keys, n))
        linked = value_of(rng.integers(0, values, n))
        # Coarse probabilities, some of them 0, so ties and infinities occur.
        table = {v: (rng.integers(0, 4) / 4, rng.integers(0, 4) / 4) for v in np.unique(linked).tolist()}
        ds = make_dataset(key, linked)
        with np.errstate(divide="ignore", invalid="ignore"):
            run_step(ds, ProtectedInferenceStep("gender", "mcc", table, "cust", 0.3, 0.7))
        np.testing.assert_array_equal(protected(ds), oracle(key, linked, table, 0.3, 0.7))

    def test_random_data_against_pandas(self):
        rng = np.random.default_rng(5)
        n = 5000
        key = rng.choice([f"c{i}" for i in range(700)], n)
        linked = rng.integers(0, 30, n)
        likelihood = pd.DataFrame(rng.uniform(0.01, 1, (30, 2)), columns=[0, 1])
        ds = make_dataset(key, linked)
        run_step(ds, ProtectedInferenceStep("gender", "mcc", {v: tuple(r) for v, r in likelihood.iterrows()}, "cust"))
        counts = pd.crosstab(key, linked)
        scores = counts.to_numpy() @ np.log(likelihood.loc[counts.columns].to_numpy()) + np.log(0.5)
        by_key = pd.Series(np.where(scores[:, 0] >= scores[:, 1], 0, 1), index=counts.index)
        expected = by_key.loc[key].to_numpy()
        close = np.isclose(scores[:, 0], scores[:, 1], rtol=0, atol=1e-9)
        assert not close.any()  # no near-ties, where summation order could decide
        np.testing.assert_array_equal(protected(ds), expected)


# ---------------------------------------------------------------- the pipeline

NUMERIC_TABLE = {0: (0.2, 0.6), 1: (0.8, 0.4)}


def pipeline(**kwargs):
    args = dict(dataset=make_dataset([1, 1, 2, 3, 4, 5, 6, 7] * 10, [0, 1] * 40), bias_params=PARAMS,
                infer_feature="gender", linked_feature="mcc", data_key_column="cust",
                feature_prob_lookup=NUMERIC_TABLE)
    args.update(kwargs)
    return InferProtectedDataPipeline(**args)


class TestPipeline:
    @pytest.mark.parametrize("kwargs, message", [
        (dict(infer_feature=None, dataset=None), "infer_feature must be specified."),
        (dict(infer_feature=""), "infer_feature must be specified."),
        (dict(infer_feature=0), "infer_feature must be specified."),
        (dict(linked_feature=""), "linked_feature must be specified."),
        (dict(feature_prob_lookup={}), re.escape("feature_prob_lookup (linked likelihoods) must be specified.")),
        (dict(dataset=None), "A DataPipeline object needs a Dataset object to read data from"),
    ])
    def test_checks_in_order(self, kwargs, message):
        with pytest.raises(ValueError, match=message):
            pipeline(**kwargs)

    def test_store_and_fields(self):
        table = dict(NUMERIC_TABLE)
        p = pipeline(feature_prob_lookup=table, data_key_column=None, refit=True, name="")
        store = p.store
        assert (store.infer_feature, store.linked_feature, store.data_key_column) == ("gender", "mcc", None)
        assert store.feature_lookup_probs is table and p.privileged_class == 0 and p.refit is True
        assert re.fullmatch(r"InferProtectedPipeline0\d{3}", p.name) and p.TYPE == "infer-protected"
        assert p.steps is None and store.tags == ["data pipeline"]

    def test_run_puts_inference_first(self):
        p = pipeline(privileged_class=1)
        ds = p.get_dataset()
        p.run()
        assert p.state is PipelineState.COMPLETE
        assert [type(s).__name__ for s in p.steps] == ["ProtectedInferenceStep", "FitModelStep", "CalculateMetricsStep",
                                                       "DataPipelineKPIsStep", "BinningStep"]
        step = p.steps[0]
        assert (step.inferred_feature, step.linked_feature, step.key_feature) == ("gender", "mcc", "cust")
        assert step.feature_prob_lookup is NUMERIC_TABLE and (step.class0_prior, step.class1_prior) == (0.5, 0.5)
        assert p.store.bias_params == BiasParams("gender", 1, 0, 1, 0)
        # The metric step keeps the constructor's parameters but sees the inferred values in place.
        metrics = p.steps[2]
        assert metrics.bias_params is PARAMS and metrics.protected is ds.protected_validation
        assert set(ds.protected_validation) <= {0, 1}
        p.run()
        assert len(p.steps) == 5

    def test_callers_steps_run_alone(self):
        class Mark(Step):
            def execute(self, log, pipeline, **kwargs):
                pipeline.store.marked = True
        p = pipeline(steps=[Mark()])
        p.run()
        assert len(p.steps) == 1 and p.store.marked and set(p.get_dataset().protected_training) == {5}

    def test_unknown_keyword_fails(self):
        with pytest.raises(TypeError):
            pipeline(class0_prior=0.2)
