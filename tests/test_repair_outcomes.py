"""What a repair hands back: a model given only as a fitted estimator is refitted for real (on a
copy, the user's estimator untouched), each debias pipeline's repaired dataset and evaluation
are those of its own latest run, and the repaired rows keep the dtypes and values of the rows
they were drawn from. Bias datasets of 3,000 rows with number features, category codes and a 0/1
protected column, as the README builds them."""
import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

import ruko
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.metrics import demographic_parity
from ruko.pipeline import PipelineState, Step
from ruko.pipelines import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasSources,
                            RepairResamplePipeline, ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep,
                            ResampleUnbiasedSegmentsStep)

PARAMS = BiasParams(protected="s", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


def bias_table(rows=3000, seed=0):
    """Outcomes that favour the privileged group in two of the four categories."""
    rng = np.random.default_rng(seed)
    s = (rng.random(rows) < 0.6).astype(int)
    table = pd.DataFrame({"age": rng.integers(18, 70, rows), "cat": rng.integers(0, 4, rows),
                          "inc": rng.normal(50, 10, rows) + 3 * s, "s": s})
    score = (0.08 * (table.inc - 50) + 0.03 * (table.age - 44) + 0.4 * (table.cat == 2)
             + 1.2 * s * (table.cat >= 2) - 0.5)
    table["y"] = (rng.random(rows) < 1 / (1 + np.exp(-score))).astype(int)
    return table


def bias_dataset(table=None):
    return ruko.BiasDatasetBuilder.dataset(bias_table() if table is None else table, label="y", cat_col=["cat"],
                                           bias_params=PARAMS)


def identify():
    return IdentifyBiasSources(nr_groups=5, group_def=["unsupervised"])


def ran_data_pipeline(dataset, model=None):
    dp = DataPipeline(dataset, bias_params=PARAMS, model=model, metrics=[demographic_parity])
    dp.run()
    return dp


def repaired(dp, repair=None):
    d = DebiasPipeline(dp, metrics=[demographic_parity], identify_pipeline=identify(),
                       repair_pipeline=repair or RepairResamplePipeline())
    d.run()
    assert d.state is PipelineState.COMPLETE
    return d


# ---------------------------------------------------------------- a fitted model refitted

@pytest.mark.parametrize("estimator", [
    LogisticRegression(),
    DecisionTreeClassifier(max_depth=4, random_state=0),
    make_pipeline(StandardScaler(), LogisticRegression(C=0.5)),
], ids=["logistic regression", "decision tree", "scikit-learn pipeline"])
def test_a_fitted_only_model_is_refitted_as_the_architecture_form_is(estimator):
    dataset = bias_dataset()
    fitted = clone(estimator).fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())
    state = pickle.dumps(fitted)
    user_model = ruko.Model(model_fitted=fitted)
    dp = ran_data_pipeline(dataset, user_model)
    d = repaired(dp)

    reference_dp = ran_data_pipeline(bias_dataset(), ruko.Model(model_architecture=clone(estimator)))
    reference = repaired(reference_dp)

    validation = dataset.features_validation.to_numpy()
    changes = d.store.compared_pred_metrics
    assert changes["all_outcome_changed"] > 0 and changes == reference.store.compared_pred_metrics
    np.testing.assert_array_equal(user_model.predict(validation), reference_dp.model.predict(validation))
    assert dp.store.diff_metrics[d.name] == reference_dp.store.diff_metrics[reference.name]
    assert dp.store.diff_metrics[d.name] != dp.store.diff_metrics[dp.name]
    # The wrapper holds the refitted copy; the user's estimator is as it was.
    assert user_model.model_fitted is not fitted and type(user_model.model_fitted) is type(fitted)
    assert user_model.model_architecture is None and user_model.has_model_fit_run
    assert pickle.dumps(fitted) == state


@pytest.mark.parametrize("columns", [["inc", "age"], ["cat", "inc", "age"]], ids=["fewer", "reordered"])
def test_a_model_fitted_on_named_columns_is_refitted_on_those_columns(columns):
    dataset = bias_dataset()
    fitted = LogisticRegression(C=0.3).fit(dataset.features_training[columns], dataset.target_training)
    user_model = ruko.Model(model_fitted=fitted)
    d = repaired(ran_data_pipeline(dataset, user_model))
    made = d.get_repaired_dataset()
    refitted = user_model.model_fitted
    assert refitted is not fitted and list(refitted.feature_names_in_) == columns
    reference = LogisticRegression(C=0.3).fit(made.features_training[columns], made.target_training)
    np.testing.assert_array_equal(refitted.coef_, reference.coef_)
    validation = dataset.features_validation
    np.testing.assert_array_equal(user_model.predict(validation[columns]), reference.predict(validation[columns]))


class NoSettings:
    """An estimator that scikit-learn cannot copy: it has no get_params."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x), int)


class ChangesItsSetting(ClassifierMixin, BaseEstimator):
    """An estimator whose constructor changes the setting it is given, so that a copy would differ."""

    def __init__(self, depth=2):
        self.depth = depth + 1

    def fit(self, x, y):
        self.classes_ = np.unique(y)
        return self

    def predict(self, x):
        return np.zeros(len(x), int)


@pytest.mark.parametrize("estimator, why", [
    (NoSettings(), "get_params"),
    (ChangesItsSetting(), "modifies parameter depth"),
], ids=["no get_params", "constructor changes its setting"])
def test_a_fitted_model_that_cannot_be_copied_is_refused_before_the_repair(estimator, why):
    state = pickle.dumps(estimator)
    dp = ran_data_pipeline(bias_dataset(), ruko.Model(model_fitted=estimator))
    d = DebiasPipeline(dp, identify_pipeline=identify(), repair_pipeline=RepairResamplePipeline())
    name = type(estimator).__name__
    with pytest.raises(ValueError, match=rf"^DebiasPipeline.run cannot refit the model: .* only a fitted {name} .*"
                                         rf"clone cannot copy a {name}: .*{why}") as refused:
        d.run()
    assert refused.value.__cause__ is not None
    assert d.state is PipelineState.IDLE and dp.store.repaired_datasets == []
    assert dp.model.model_fitted is estimator and pickle.dumps(estimator) == state


# ---------------------------------------------------------------- each repair its own

def two_pipelines(dp):
    first = repaired(dp)
    second = repaired(dp, RepairResamplePipeline(steps=[ResampleBiasedSegmentsStep(ratio_resample=0)]))
    return [(first, dp.store.repaired_datasets[0]), (second, dp.store.repaired_datasets[1])]


def one_pipeline_run_twice(dp):
    d = repaired(dp)
    d.run()
    return [(d, dp.store.repaired_datasets[1])]


@pytest.mark.parametrize("scenario", [two_pipelines, one_pipeline_run_twice],
                         ids=["two debias pipelines over one data pipeline", "a second run of one pipeline"])
def test_each_repair_hands_back_the_dataset_of_its_latest_run(scenario):
    dp = ran_data_pipeline(bias_dataset())
    runs = scenario(dp)
    assert len(dp.store.repaired_datasets) == 2
    for d, own in runs:
        assert d.get_repaired_dataset() is own
        evaluation = EvaluateDebiasPipeline(debias_pipeline=d)
        evaluation.run()
        assert evaluation.state is PipelineState.COMPLETE and evaluation.get_dataset() is own
    if len(runs) == 2:
        (first, first_own), (second, second_own) = runs
        assert second_own.number_of_training_samples < first_own.number_of_training_samples


# ---------------------------------------------------------------- dtypes and values kept

def typed_table(dtype):
    table = bias_table()
    table["cat"] = table["cat"].astype(dtype) if dtype != "bool" else table["cat"] >= 2
    table["age"] = table["age"].astype("int32" if dtype == "bool" else dtype)
    return table


@pytest.mark.parametrize("dtype", ["int64", "int32", "uint8", "bool"])
def test_repaired_parts_keep_the_original_dtypes(dtype):
    dataset = bias_dataset(typed_table(dtype))
    d = repaired(ran_data_pipeline(dataset))
    made = d.get_repaired_dataset()
    original = dict(dataset.features_training.dtypes)
    assert dict(made.features_training.dtypes) == original
    assert dict(made.features_validation.dtypes) == dict(made.features_testing.dtypes) == original
    assert made.target_training.dtype == dataset.target_training.dtype
    assert made.protected_training.dtype == dataset.protected_training.dtype


def out_of_order_dataset():
    """A dataset whose feature roles list the columns in another order than its tables hold them."""
    table = bias_table(rows=600)
    x, y, s = table[["age", "cat", "inc"]], table.y, table.s
    parts = {}
    for prefix, whole in (("x", x), ("y", y), ("protected", s)):
        for split, piece in zip(("train", "valid", "test"), (whole.iloc[:400], whole.iloc[400:500], whole.iloc[500:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, col=dict(features_col=["inc", "age", "cat"], cat_col=["cat"],
                                               cont_col=["inc", "age"]),
                             target_name="y", protected_name="s")


@pytest.mark.parametrize("dataset", [bias_dataset, lambda: bias_dataset(typed_table("int32")), out_of_order_dataset],
                         ids=["number features and category codes", "int32 features", "roles in another order"])
def test_repaired_rows_are_the_drawn_rows_of_the_original(dataset):
    dataset = dataset()
    rows = dataset.number_of_training_samples
    repair = RepairResamplePipeline(steps=[ResampleCustomSegmentsStep(segment_masks={"all": np.ones(rows, bool)})])
    d = DebiasPipeline(ran_data_pipeline(dataset), repair_pipeline=repair)
    d.run()
    made = d.get_repaired_dataset()
    # One segment of every row: its drawn positions are row positions of the training part.
    drawn = np.concatenate(d.store.resampling_indx["all"])
    expected = dataset.features_training.take(drawn).reset_index(drop=True)
    pd.testing.assert_frame_equal(made.features_training, expected)
    for part in ("target_training", "protected_training"):
        pd.testing.assert_series_equal(getattr(made, part),
                                       getattr(dataset, part).take(drawn).reset_index(drop=True), check_names=False)


# ---------------------------------------------------------------- every run from the data pipeline's own model

def fitted_estimator():
    dataset = bias_dataset()
    return LogisticRegression(max_iter=1000).fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())


MODEL_FORMS = {"the default model, fitted by the data pipeline": lambda: None,
               "ruko.Model(model_fitted=...)": lambda: ruko.Model(model_fitted=fitted_estimator())}


def plain(value):
    """JSON's reading of a value: the same in this process and in a fresh one."""
    return json.loads(json.dumps(value, default=lambda v: v.tolist() if hasattr(v, "tolist") else str(v)))


def repair_outcome(d):
    """What a repair gives: identification, repaired rows, metrics, compared predictions, KPIs, the
    repaired model's answers and the evaluation of the repair."""
    s = d.store
    made = d.get_repaired_dataset()
    rows = [int(pd.util.hash_pandas_object(part, index=False).sum())
            for part in (made.features_training, made.target_training, made.protected_training)]
    evaluation = EvaluateDebiasPipeline(debias_pipeline=d)
    evaluation.run()
    return plain({
        "segments": [s.segment_business_rules, s.biased_segment_labels, s.issues_summary.to_json()],
        "repaired rows": [made.number_of_training_samples, int(made.target_training.sum()), rows],
        "metrics": [s.computed_metrics[d.name], s.diff_metrics[d.name], s.protected_metrics[d.name]],
        "compared predictions": s.compared_pred_metrics,
        "kpis": d.get_kpis(),
        "repaired model": d.get_model().predict(made.features_validation),
        "evaluation": [evaluation.store.computed_metrics[evaluation.name], evaluation.get_issues_summary_after_repair().to_json()],
    })


def debias_pipeline(dp):
    return DebiasPipeline(dp, metrics=[demographic_parity], identify_pipeline=identify(),
                          repair_pipeline=RepairResamplePipeline())


def run_alone(form):
    d = debias_pipeline(ran_data_pipeline(bias_dataset(), MODEL_FORMS[form]()))
    d.run()
    return repair_outcome(d)


def run_again(dp):
    d = debias_pipeline(dp)
    d.run()
    d.run()
    return d


def run_after_another(dp):
    debias_pipeline(dp).run()
    d = debias_pipeline(dp)
    d.run()
    return d


ALONE = textwrap.dedent("""
    import json, sys, types
    sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))
    sys.path.insert(0, sys.argv[1])
    import test_repair_outcomes
    print(json.dumps(test_repair_outcomes.run_alone(sys.argv[2])))
""")


@pytest.fixture(scope="module")
def alone():
    """Each model form's repair run alone, in a fresh process."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = {}
    for form in MODEL_FORMS:
        out = subprocess.run([sys.executable, "-c", ALONE, here, form], capture_output=True, text=True, check=True)
        done[form] = json.loads(out.stdout.strip().splitlines()[-1])
    return done


@pytest.mark.parametrize("form", MODEL_FORMS)
@pytest.mark.parametrize("scenario", [run_again, run_after_another],
                         ids=["a second run of one pipeline", "a second debias pipeline over one data pipeline"])
def test_every_repair_starts_from_the_data_pipelines_own_model(alone, scenario, form):
    dp = ran_data_pipeline(bias_dataset(), MODEL_FORMS[form]())
    own_fit = dp.model.model_fitted
    d = scenario(dp)
    expected = alone[form]
    assert expected["compared predictions"]["all_outcome_changed"] > 0
    assert expected["kpis"]["decrease_in_diff_priv_unpriv_due_mislabel"] != 0
    got = repair_outcome(d)
    for part in expected:
        assert got[part] == expected[part], part
    # The data pipeline keeps its own fit for the next run.
    assert d.get_model() is dp.get_model() and dp.get_model().model_fitted is not own_fit
    again = debias_pipeline(dp)
    again.run()
    assert repair_outcome(again) == expected


# ---------------------------------------------------------------- nullable dtypes through the identification

def nullable_dataset(missing):
    table = bias_table().convert_dtypes()
    if missing:
        table.loc[table.index % 17 == 3, "inc"] = pd.NA
    return bias_dataset(table)


@pytest.mark.parametrize("missing, group_def", [(False, ["unsupervised"]), (True, ["feature_level"])],
                         ids=["Int64 and Float64 columns", "a Float64 feature with missing values"])
def test_repaired_parts_keep_nullable_dtypes(missing, group_def):
    dataset = nullable_dataset(missing)
    assert "Float64" in {str(t) for t in dataset.features_training.dtypes}
    d = DebiasPipeline(ran_data_pipeline(dataset), metrics=[demographic_parity],
                       identify_pipeline=IdentifyBiasSources(nr_groups=5, group_def=group_def),
                       repair_pipeline=RepairResamplePipeline())
    d.run()
    assert d.state is PipelineState.COMPLETE
    made = d.get_repaired_dataset()
    for split in ("training", "validation", "testing"):
        assert dict(getattr(made, "features_" + split).dtypes) == dict(getattr(dataset, "features_" + split).dtypes)
        for part in ("target_", "protected_"):
            assert getattr(made, part + split).dtype == getattr(dataset, part + split).dtype, part + split
    assert made.number_of_training_samples > 0 and d.store.compared_pred_metrics


# ---------------------------------------------------------------- refused by name, nothing kept

def masks_selecting_no_row(dp):
    rows = dp.store.dataset.number_of_training_samples
    repair = RepairResamplePipeline(steps=[ResampleCustomSegmentsStep(segment_masks={"none": np.zeros(rows, bool)})])
    return DebiasPipeline(dp, repair_pipeline=repair)


class EmptySegments(Step):
    """Leaves every segment the identification found without a row."""

    def execute(self, log, pipeline, **kwargs):
        masks = pipeline.store.segment_masks
        pipeline.store.segment_masks = {label: np.zeros_like(mask) for label, mask in masks.items()}


def segments_selecting_no_row(step_class):
    def build(dp):
        repair = RepairResamplePipeline(steps=[EmptySegments(), step_class()])
        return DebiasPipeline(dp, identify_pipeline=identify(), repair_pipeline=repair)
    return build


@pytest.mark.parametrize("build, message", [
    (masks_selecting_no_row, r"^ResampleCustomSegmentsStep: its segment masks select no training row .*, so there is "
                             r"nothing to resample$"),
    (segments_selecting_no_row(ResampleBiasedSegmentsStep),
     r"^ResampleBiasedSegmentsStep: its biased segments \(feature_list\) select no training row .*, so there is "
     r"nothing to resample$"),
    (segments_selecting_no_row(ResampleUnbiasedSegmentsStep),
     r"^ResampleUnbiasedSegmentsStep: its unbiased segments \(feature_list\) select no training row .*, so there "
     r"is nothing to resample$"),
    (lambda dp: DebiasPipeline(dp), r"^DebiasPipeline.run: the pipeline has no identify_pipeline, no repair_pipeline "
                                    r"and no steps, .*give one of the three"),
], ids=["custom masks selecting no row", "biased segments selecting no row", "unbiased segments selecting no row",
        "no identify pipeline, repair pipeline or steps"])
def test_a_repair_with_nothing_to_do_is_refused(build, message):
    dp = ran_data_pipeline(bias_dataset())
    fit = dp.model.model_fitted
    d = build(dp)
    with pytest.raises(ValueError, match=message):
        d.run()
    assert d.state is PipelineState.FAILED and dp.store.repaired_datasets == []
    assert dp.model.model_fitted is fit
    with pytest.raises(IndexError):
        d.get_repaired_dataset()
