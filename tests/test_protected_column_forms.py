"""The protected column in the forms tables arrive in: texts with pandas' NA (an object column or
pandas' "string" dtype) read as the object column with None; numbers held as objects with None
(as loaded from JSON or a database, kept by BiasDatasetBuilder.dataset) read as the float64 column
with NaN; a "boolean" column with pd.NA reads as the float64 0/1 column with NaN. Every scan and pipeline that reads the protected values gives the results of the form
that runs, while the dataset keeps the column it was given."""
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from ruko.biasparams import BiasParams
from ruko.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from ruko.model import Model
from ruko.pipelines import DataPipeline, DebiasPipeline
from ruko.pipelines.identify_pipeline import IdentifyBiasSources
from ruko.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from ruko.snapshots import SnapshotManager

ROWS = 300
TEXT_PARAMS = BiasParams(protected="sex", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                         negative_outcome_label=0)
NUMBER_PARAMS = BiasParams(protected="sex", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                           negative_outcome_label=0)
FLAG_PARAMS = BiasParams(protected="sex", privileged=[False], unprivileged=[True], positive_outcome_label=1,
                         negative_outcome_label=0)


def protected_column(form, p, gaps):
    """The protected values `p` (0/1) in `form`, missing in the rows `gaps`."""
    if form in ("float64 NaN", "float64 flags NaN"):
        return pd.Series(np.where(gaps, np.nan, p.astype(float)))
    if form == "boolean NA":
        return pd.Series(pd.array([None if g else bool(v) for v, g in zip(p, gaps)], dtype="boolean"))
    if form == "object numbers None":
        return pd.Series([None if g else int(v) for v, g in zip(p, gaps)], dtype=object)
    texts = pd.Series(np.where(p == 1, "m", "f"), dtype=object)
    texts[gaps] = None if form == "object None" else pd.NA
    return texts.astype("string") if form == "string NA" else texts


def table(form):
    """Three features and the target `y`, which depends on `income` and on the protected `sex`
    (missing in a tenth of the rows, training, validation and test rows alike)."""
    rng = np.random.default_rng(3)
    p = rng.integers(0, 2, ROWS)
    x = pd.DataFrame({"age": rng.integers(18, 70, ROWS).astype(float), "income": rng.normal(50, 10, ROWS).round(2),
                      "member": rng.integers(0, 2, ROWS).astype(float)})
    x["sex"] = protected_column(form, p, rng.random(ROWS) < 0.1).to_numpy()
    if form in ("string NA", "boolean NA"):
        x["sex"] = x["sex"].astype(form.split()[0])
    return x, pd.Series((x.income + 4 * p + rng.normal(0, 6, ROWS) > 53).astype(int), name="y")


def params(form):
    if form in ("boolean NA", "float64 flags NaN"):
        return FLAG_PARAMS
    return NUMBER_PARAMS if form in ("float64 NaN", "object numbers None") else TEXT_PARAMS


def dataset(form):
    x, y = table(form)
    return BiasDatasetBuilder.dataset(x, y, cat_col=["member"], bias_params=params(form), register_creation=False)


def fitted(data):
    tree = DecisionTreeClassifier(max_depth=4, random_state=0)
    return Model(model_fitted=tree.fit(data.features_training.astype(float), data.target_training))


def snapshot(data, form):
    return SnapshotManager(types.SimpleNamespace(id="protected-forms")).create(
        name="protected forms", dataset=data, comparison_dataset=data, model=fitted(data), bias_params=params(form))


def scan_tables(result):
    return [frame.reset_index(drop=True).drop(columns=["scan_id"], errors="ignore") for frame in result]


def data_pipeline(data, form):
    dp = DataPipeline(data, bias_params=params(form), model=fitted(data))
    dp.run()
    return dp


def data_pipeline_results(data, form):
    store = data_pipeline(data, form).store
    # keyed by the pipeline's own name, which differs from run to run
    return [repr(store.kpis)] + [repr(list(getattr(store, key).values()))
                                 for key in ("computed_metrics", "protected_metrics", "diff_metrics")]


def debias_findings(identify):
    def run(data, form):
        pipeline = identify()
        DebiasPipeline(data_pipeline(data, form), identify_pipeline=pipeline).run()
        return ([(s.name, s.business_rule, s.tags) for s in pipeline.get_segments()],
                [repr((i.name, i.feature, i.segment, i.measure_value, i.metric_value)) for i in pipeline.get_issues_output()])
    return run


SCANS = {
    "scan_bias_metrics": lambda s: s.scan_bias_metrics(thresholds={}),
    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(),
    "scan_bias_sources": lambda s: s.scan_bias_sources(),
    "scan_bias_sources(auto=True)": lambda s: s.scan_bias_sources(auto=True),
    "scan_leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(),
}
CALLS = {name: (lambda call: lambda data, form: scan_tables(call(snapshot(data, form))))(call)
         for name, call in SCANS.items()}
CALLS["DataPipeline.run"] = data_pipeline_results
CALLS["DebiasPipeline(IdentifyBiasSources)"] = debias_findings(lambda: IdentifyBiasSources(nr_groups=4))
CALLS["DebiasPipeline(IdentifyBiasSourcesAuto)"] = debias_findings(IdentifyBiasSourcesAuto)

# Each form with the form that runs, over the calls that read the protected values in that form (a
# text protected column is refused by name by the bias-source and leakage scans, pd.NA or None).
TEXT_CALLS = ["scan_bias_metrics", "scan_bias_metrics_rca", "DataPipeline.run", "DebiasPipeline(IdentifyBiasSources)",
              "DebiasPipeline(IdentifyBiasSourcesAuto)"]
NUMBER_CALLS = ["scan_bias_sources", "scan_bias_sources(auto=True)", "scan_leakage", "DebiasPipeline(IdentifyBiasSources)"]
CASES = ([(call, form, "object None") for form in ("object NA", "string NA") for call in TEXT_CALLS]
         + [(call, "object numbers None", "float64 NaN") for call in NUMBER_CALLS]
         + [(call, "boolean NA", "float64 flags NaN") for call in CALLS])


def assert_same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, pd.DataFrame):
            pd.testing.assert_frame_equal(g, e)
        else:
            assert g == e


@pytest.mark.parametrize("call, form, runs", CASES, ids=[f"{c}-{f}" for c, f, _ in CASES])
def test_a_protected_column_form_gives_the_results_of_the_form_that_runs(call, form, runs):
    expected = CALLS[call](dataset(runs), runs)
    assert any(len(e) > 0 for e in expected)
    data = dataset(form)
    assert_same(CALLS[call](data, form), expected)
    # The dataset keeps the column it was given.
    given = table(form)[0]["sex"]
    assert data._protected_train.dtype == given.dtype
    assert data.to_dataframe()["sex"].isna().sum() == given.isna().sum()
