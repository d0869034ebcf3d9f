"""The exploratory tree and pipeline on tables with gaps: missing values in text features, number
features and the target.

A split whose child would hold every row of its node makes that child the node again, one level
deeper; each tree here must therefore come to an end. Each tree is grown in a fresh interpreter
that gives every growth at most 10 s (faulthandler ends it with its traceback), so a tree that
grows without end fails its test instead of hanging the test run.
"""
import contextlib
import faulthandler
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from tree_nodes import nodes

LIMIT_SECONDS = 10
FUZZ_SEEDS = list(range(40))


def two_tables(name):
    """(table, min_samples): a text feature `b` listed in cat_col with gaps, and a 0/1 float64
    target `y` with gaps."""
    if name == "12 rows":
        return pd.DataFrame({"b": ["a", "b", None] * 4, "y": [1.0, 0.0, np.nan] * 4}), 1
    rng = np.random.default_rng(3)
    b = rng.choice(np.array(["p", "q", "r"], dtype=object), 3000)
    b[rng.choice(3000, 300, replace=False)] = None
    y = rng.integers(0, 2, 3000).astype(float)
    y[rng.choice(3000, 150, replace=False)] = np.nan
    return pd.DataFrame({"b": b, "y": y}), 100


@contextlib.contextmanager
def within_limit():
    """Ends the interpreter, with every thread's traceback, when the block runs past the limit."""
    faulthandler.dump_traceback_later(LIMIT_SECONDS, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---------------------------------------------------------------- run in the fresh interpreter
def pipeline_outcome(name):
    """The error that BiasEDAPipeline.run() raises on the table, and what the pipeline kept."""
    import ruko
    from ruko.pipelines import BiasEDAPipeline

    table, min_samples = two_tables(name)
    dataset = ruko.SimpleDatasetBuilder.dataset(table, label="y", cat_col=["b"], name=f"gaps {name}")
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["b"], min_samples=min_samples)
    with within_limit():
        try:
            pipeline.run()
            error = None
        except Exception as e:  # noqa: BLE001 - the error is the outcome
            error = [type(e).__name__, str(e)]
    return {"error": error, "state": pipeline.state.name, "summary": hasattr(pipeline.store, "eda_summary")}


def grown(x, y, cls=None, **settings):
    """The tree grown over x and y within the limit."""
    from ruko.eda_decisiontree import RukoEDADecisionTree

    with within_limit():
        return (cls or RukoEDADecisionTree)(x, y, **settings)


def holds_every_row(node, column, value):
    """Whether a child of the split of `node` at `value` would hold all of the node's rows, by
    pandas' comparisons over the node's values of the column."""
    values = node.x_mask.iloc[:, column]
    name = node.x.columns[column]
    sides = [values == value, values != value] if node.is_categorical(name) else [values <= value, values > value]
    return any(int(side.sum()) == node.number_of_samples for side in sides)


def split_faults(tree):
    """Where the tree breaks the split rule: a child holding every row of its parent, or a leaf
    left unsplit although its best split parts its rows."""
    faults = []
    for node in nodes(tree):
        name = node.segment_name or "the root"
        if node.children:
            if any(child.number_of_samples == node.number_of_samples for child in node.children):
                faults.append(f"{name}: a child holds all {node.number_of_samples} rows")
            continue
        if node.number_of_samples < node.min_samples or node.stop_split():
            continue
        score, column, value = node.find_best_split()
        if score != -np.inf and not holds_every_row(node, column, value):
            faults.append(f"{name}: left a leaf though its split at {value!r} parts its rows")
    return faults


def tree_outcome(name):
    """The root of the tree grown over the table below the pipeline, target gaps included."""
    table, min_samples = two_tables(name)
    tree = grown(table[["b"]], table["y"], categorical=["b"], continuous=[], min_samples=min_samples)
    return {"children": len(tree.children), "split": [tree.split_column, tree.split_item],
            "summary": len(tree.get_demographic_summary()), "faults": split_faults(tree)}


def gappy_case(seed):
    """A small table with gaps in a text feature, a number feature and the target, and the tree's
    class and settings."""
    from scipy.stats import ks_2samp

    from ruko.eda_decisiontree import RukoEDADecisionTree
    from ruko.pipelines.eda_pipeline import hellinger_distance

    class ScoredPerCandidate(RukoEDADecisionTree):
        """Scores every candidate through the metric, as a subclass's own scores do."""

        def score_split_categorical(self, split_value, split_col_idx):
            return super().score_split_categorical(split_value, split_col_idx)

        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

    rng = np.random.default_rng(seed)
    n = int(rng.integers(4, 40))
    text = rng.choice(np.array(["a", "b", "c"], dtype=object), n)
    text[rng.random(n) < rng.uniform(0, 0.6)] = None
    number = rng.choice([0.0, 1.0, 2.5, 7.0], n) if seed % 2 else rng.normal(size=n)
    number[rng.random(n) < rng.uniform(0, 0.5)] = np.nan
    y = rng.integers(0, 2, n).astype(float)
    y[rng.random(n) < rng.uniform(0, 0.5)] = np.nan
    x = pd.DataFrame({"t": text, "v": number})
    cls = ScoredPerCandidate if seed % 3 == 0 else RukoEDADecisionTree
    metric = hellinger_distance if seed % 4 == 1 else ks_2samp
    settings = dict(categorical=["t"], continuous=["v"], distance_metric=metric,
                    min_samples=int(rng.integers(1, 4)))
    return x, pd.Series(y), cls, settings


def fuzz_outcome(seeds):
    """The split-rule faults of the tree grown over each seed's table, by seed (none: no entry)."""
    np.random.seed(0)
    faults = {}
    for seed in seeds:
        print(f"growing the tree of seed {seed}", file=sys.stderr, flush=True)  # named when it never ends
        x, y, cls, settings = gappy_case(seed)
        found = split_faults(grown(x, y, cls, **settings))
        if found:
            faults[seed] = found
    return faults


# ---------------------------------------------------------------- the tests
def in_fresh_interpreter(tmp_path, function, *args):
    """What the function of this module gives for `args` (as JSON), called in a fresh interpreter."""
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path))
    env.setdefault("RUKO_DSN", "sqlite:///" + str(tmp_path / "ruko.db"))
    out = tmp_path / "outcome.json"
    code = ("import json, sys, types; "
            "sys.modules.setdefault('ruko_web_api', types.ModuleType('ruko_web_api')); "
            f"sys.path.insert(0, {os.path.dirname(__file__)!r}); import test_eda_gaps; "
            f"open({str(out)!r}, 'w').write(json.dumps(test_eda_gaps.{function}(*{args!r}), default=repr))")
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=300)
    report = run.stderr.split("\nExtension modules:")[0][-3000:]
    assert run.returncode == 0, f"{function}{args} did not end within {LIMIT_SECONDS} s or failed:\n{report}"
    return json.loads(out.read_text())


@pytest.mark.parametrize("name, missing, rows", [("3,000 rows", 150, 3000), ("12 rows", 4, 12)])
def test_a_target_with_missing_values_is_refused_by_name(tmp_path, name, missing, rows):
    outcome = in_fresh_interpreter(tmp_path, "pipeline_outcome", name)
    assert outcome["error"] is not None, "the run gave a summary"
    kind, message = outcome["error"]
    assert kind == "ValueError"
    assert f"y: {missing} of {rows} rows miss a value" in message
    assert message.startswith("BiasEDAPipeline ") and "Drop or impute those rows" in message
    assert outcome["state"] == "FAILED" and not outcome["summary"]


@pytest.mark.parametrize("name", ["3,000 rows", "12 rows"])
def test_the_tree_below_the_pipeline_grows_to_an_end_on_a_target_with_gaps(tmp_path, name):
    """Every split of `b` scores NaN but the one on the missing value, which scores 0.0 and whose
    "==" side holds no row: the root stays a leaf, its search's choice kept."""
    outcome = in_fresh_interpreter(tmp_path, "tree_outcome", name)
    assert outcome == {"children": 0, "split": [0, None], "summary": 0, "faults": []}


def test_trees_over_small_tables_with_gaps_all_end_and_keep_the_split_rule(tmp_path):
    assert in_fresh_interpreter(tmp_path, "fuzz_outcome", FUZZ_SEEDS) == {}



def test_a_split_whose_child_holds_every_row_leaves_a_leaf_under_a_depth_limit():
    """Every split of `b` scores NaN with the target's gaps but the one on the missing value, which
    scores 0.0 and whose "!=" child would hold all the node's rows, down to the depth limit."""
    from ruko.eda_decisiontree import RukoEDADecisionTree

    x, y = pd.DataFrame({"b": ["a", "b", None] * 4}), pd.Series([1.0, 0.0, np.nan] * 4)
    tree = RukoEDADecisionTree(x, y, categorical=["b"], continuous=[], min_samples=1, max_depth=5)
    assert tree.children == [] and (tree.split_column, tree.split_item) == (0, None)
