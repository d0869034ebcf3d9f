"""The drift root-cause scan over columns of awkward kinds: a bool feature read from a table whose
array holds general objects (a date-time column beside it) scores as its int 0/1 form does, and a
categorical column mixing numbers and texts is split with psi, Jensen-Shannon or a measure the
user writes, its categories in a fixed order (numbers, then texts), every rule on it selecting
the rows its segment counts."""
import ast
import logging
import types

import numpy as np
import pandas as pd
import pytest

import ruko.algorithms
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.drift_measures import jensen_shannon, psi
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
ROWS = 300
ZIPS = [10115, 20095, "SW1A", "75001", None]


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.WARNING)
    yield
    logging.disable(logging.NOTSET)


def dataset(x, categorical, seed):
    rng = np.random.default_rng(seed)
    y = pd.Series(rng.integers(0, 2, len(x)), name="y")
    g = pd.Series(rng.integers(0, 2, len(x)), name="g")
    t, v = len(x) // 2, 3 * len(x) // 4
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:t], obj.iloc[t:v], obj.iloc[v:])):
            parts[f"{prefix}_{split}"] = piece
    continuous = [c for c in x.columns if c not in categorical]
    return BiasPandasDataset(**parts, col=dict(features_col=list(x.columns), cont_col=continuous, cat_col=categorical),
                             target_name="y", protected_name="g")


def snapshot(base, comparison, name):
    return SnapshotManager(types.SimpleNamespace(id=name)).create(
        name=name, dataset=base, comparison_dataset=comparison, model=None, bias_params=PARAMS)


def bool_beside_datetime(as_int):
    """`b` drifts where `a` is positive; `t` a naive date-time feature, not a date column."""
    made = []
    for seed in (1, 2):
        rng = np.random.default_rng(seed)
        a = rng.normal(0, 1, ROWS)
        b = rng.random(ROWS) < (np.where(a > 0, 0.9, 0.5) if seed == 2 else 0.5)
        x = pd.DataFrame({"b": b.astype(int) if as_int else b,
                          "t": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 100, ROWS), "D"), "a": a})
        made.append(dataset(x, ["b"], seed))
    return snapshot(*made, name="int" if as_int else "bool")


def mixed():
    """`zip` mixing numbers, texts and None, beside a bool and two text features, all categorical;
    the comparison shifts the zip codes."""
    made = []
    for seed, weights in ((1, [0.2] * 5), (2, [0.5, 0.1, 0.1, 0.2, 0.1])):
        rng = np.random.default_rng(seed)
        x = pd.DataFrame({"f": rng.random(ROWS) < 0.5, "c": rng.choice(["u", "v"], ROWS),
                          "d": rng.choice(["p", "q", "r"], ROWS)})
        zips = np.empty(ROWS, dtype=object)
        zips[:] = [ZIPS[i] for i in rng.choice(len(ZIPS), ROWS, p=weights)]
        x["zip"] = zips
        made.append(dataset(x, list(x.columns), seed))
    return snapshot(*made, name="mixed")


def comparable(segments):
    """The segments table without the ids that differ between two scans."""
    kept = segments.drop(columns=[c for c in segments.columns if c.endswith("id")])
    kept["mask"] = [tuple(np.asarray(m, dtype=bool)) for m in kept["mask"]]
    return kept.reset_index(drop=True)


@pytest.mark.parametrize("measures", [["psi"], ["jensen_shannon"]])
def test_a_bool_feature_beside_a_datetime_scores_as_its_int_form(measures):
    found = {}
    for as_int in (True, False):
        segments, issues, _ = bool_beside_datetime(as_int).scan_drift_metrics_rca(drift_measures=measures,
                                                                                   features=["b"])
        found[as_int] = comparable(segments), issues.drop(columns=[c for c in issues.columns if c.endswith("id")])
    assert len(found[True][0]) > 1, "no split: the case tests nothing"
    pd.testing.assert_frame_equal(found[False][0], found[True][0])
    pd.testing.assert_frame_equal(found[False][1].reset_index(drop=True), found[True][1].reset_index(drop=True))


@pytest.mark.parametrize("measures", [["psi"], ["jensen_shannon"], ["psi", "jensen_shannon"]])
def test_rules_on_a_column_mixing_numbers_and_texts_read_back(measures):
    snap = mixed()
    segments, _, _ = snap.scan_drift_metrics_rca(drift_measures=measures)
    table = snap.dataset._all_features
    on_zip = 0
    for name, rule, raw, mask in zip(segments.name, segments.business_rule, segments.raw_business_rule,
                                     segments["mask"]):
        expected = np.asarray(mask, dtype=bool)
        for text in {rule, raw} - {None, "", "all"}:
            on_zip += "`zip" in text
            got = np.asarray(evaluate_condition(table, text), dtype=bool)
            assert np.array_equal(got, expected), (name, text, int(got.sum()), int(expected.sum()))
            assert snap.dataset.filter_count(text) == expected.sum(), (name, text)
    assert on_zip > 0, "no rule on the mixed column: the case tests nothing"


def written_psi(base, comparison, **kwargs):
    """A measure the user writes: the tree scores every candidate by calling it."""
    return psi(base, comparison, **kwargs)


def ordered_numbers_then_texts(values):
    numbers = [v for v in values if not isinstance(v, str)]
    texts = [v for v in values if isinstance(v, str)]
    return values == sorted(numbers) + sorted(texts)


# A bool score feature (its candidates scored natively) and a measure the user writes (each
# candidate scored by its call).
@pytest.mark.parametrize("score_feature, measure", [("f", psi), ("f", jensen_shannon), ("f", written_psi),
                                                    ("c", written_psi)])
def test_a_drift_tree_splits_a_mixed_column_in_a_fixed_order(score_feature, measure, caplog):
    snap = mixed()
    x, y = snap.dataset._all_features, snap.comparison_dataset._all_features
    tree = ruko.algorithms.RukoDriftDecisionTreePandas(
        x=x, y=y, score_feature=score_feature, measure=measure, categorical=list(x.columns), continuous=[],
        threshold=10.0, min_samples=6, max_depth=3, is_categorical=True)
    logging.disable(logging.NOTSET)
    with caplog.at_level(logging.DEBUG):
        tree.build_decision_tree()
    logged = [r.getMessage().split(" split values =  ", 1)[1] for r in caplog.records
              if r.getMessage().startswith('"zip" split values =')]
    assert logged, "the tree never split on the mixed column: the case tests nothing"
    for text in logged:
        values = [v for v in ast.literal_eval(text.replace("nan", "None")) if v is not None]
        assert ordered_numbers_then_texts(values), text
    on_zip = 0
    for segment in tree.get_all_segments().values():
        for text in (segment.business_rule_or_mask, segment.raw_business_rule):
            if not isinstance(text, str) or text in ("", "all"):
                continue
            on_zip += "`zip`" in text
            got = np.asarray(evaluate_condition(x, text), dtype=bool)
            assert got.sum() == segment.number_of_samples, (text, int(got.sum()), segment.number_of_samples)
    assert on_zip > 0
