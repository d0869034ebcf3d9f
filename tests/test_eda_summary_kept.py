"""The exploratory pipeline's summary on seeded tables, kept to the last bit: every segment, its
rows, distance and p-value as recorded from an earlier build. The tables hold what makes the
summary's work vary: continuous features without two rows alike, ties, gaps in number and text
features, integer features, targets of two and three classes (the Hellinger permutation test, whose
draws from numpy's generator follow every test the tree makes) and numeric targets (the
two-sample test, exact and asymptotic p-values), infinite values in a float feature. Also the whole
tree grown directly, every node's score and significance.
"""
import hashlib

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko.eda_decisiontree import RukoEDADecisionTree
from ruko.pipelines import BiasEDAPipeline
from ruko.pipelines.eda_pipeline import hellinger_distance


SEEDS = {"distinct float, 3 texts with gaps": 0, "tied floats and an int": 1, "three text classes": 2,
         "numeric target, exact p-values": 3, "numeric target, asymptotic p-values": 4,
         "names as grown, small threshold": 5, "infinite values, 2 %": 1, "infinite values, 25 %": 1}


def table(name):
    """(table, text features, pipeline settings) of a seeded case."""
    rng = np.random.default_rng(SEEDS[name])
    if name == "distinct float, 3 texts with gaps":
        rows = 3000
        income = rng.lognormal(10.5, 0.6, rows)
        income[rng.random(rows) < 0.05] = np.nan
        group = rng.choice(np.array(["n", "s", "w"], dtype=object), rows)
        group[rng.random(rows) < 0.05] = None
        p = 0.25 + 0.3 * (np.nan_to_num(income) > 45_000) + 0.1 * (group == "s")
        y = (rng.random(rows) < p).astype(int)
        return pd.DataFrame({"income": income, "group": group, "y": y}), ["group"], {"min_samples": rows // 50}
    if name == "tied floats and an int":
        rows = 4000
        score = rng.normal(60, 8, rows).round(0)
        age = rng.integers(18, 48, rows)
        p = 0.2 + 0.4 * (score > 65) + 0.2 * (age < 25)
        y = (rng.random(rows) < p).astype(int)
        return pd.DataFrame({"score": score, "age": age, "y": y}), [], {"min_samples": rows // 50}
    if name == "three text classes":
        rows = 2500
        score = rng.normal(0, 1, rows)
        score[rng.random(rows) < 0.03] = np.nan
        level = rng.integers(0, 12, rows)
        colour = rng.choice(["red", "green", "blue", "grey"], rows)
        u = rng.random(rows) + 0.3 * (score > 0.5) - 0.2 * (colour == "red")
        y = np.where(u < 0.4, "low", np.where(u < 0.8, "mid", "high"))
        return (pd.DataFrame({"score": score, "level": level, "colour": colour, "y": y}), ["colour"],
                {"min_samples": 40, "significance_threshold": 0.1})
    if name == "numeric target, exact p-values":
        rows = 2000
        x1 = rng.normal(0, 1, rows).round(1)
        x1[rng.random(rows) < 0.05] = np.nan
        kind = rng.choice(["a", "b", "c"], rows)
        y = rng.normal(0, 1, rows).round(1) + (x1 > 0.7) + 0.5 * (kind == "b")
        return pd.DataFrame({"x1": x1, "kind": kind, "y": y}), ["kind"], {"min_samples": 100}
    if name == "numeric target, asymptotic p-values":
        rows = 12000
        x1 = rng.normal(0, 1, rows)
        count = rng.integers(0, 100, rows)
        y = (rng.normal(0, 2, rows) + (x1 > 1.0) + (count < 10)).round(0) + 0.5
        return pd.DataFrame({"x1": x1, "count": count, "y": y}), [], {"min_samples": 1500}
    if name == "names as grown, small threshold":
        rows = 3000
        income = rng.normal(50, 15, rows)
        group = rng.choice(["n", "s", "w"], rows)
        y = (rng.random(rows) < 0.3 + 0.3 * (income > 60)).astype(int)
        return (pd.DataFrame({"income": income, "group": group, "y": y}), ["group"],
                {"min_samples": 60, "simplify_segments": False, "significance_threshold": 0.01})
    if name.startswith("infinite values"):
        # +inf in a float feature: numpy's quantiles of the node's values give NaN thresholds,
        # which no value is at or below
        rows, share, settings = (1000, 0.02, {"min_samples": 1}) if name.endswith("2 %") else (200, 0.25, {"min_samples": 5})
        x = rng.normal(size=rows)
        x[rng.random(rows) < share] = np.inf
        y = np.nan_to_num(x, posinf=3) + rng.normal(size=rows) > 1
        return pd.DataFrame({"x": x, "y": y}), [], settings
    raise KeyError(name)


def digest(items):
    h = hashlib.sha256()
    for item in items:
        h.update(repr(item).encode())
    return h.hexdigest()[:20]


def summary_digest(summary):
    return digest((row.segment, int(row.sample_size), float(row.distance).hex(), float(row.pvalue).hex(),
                   np.flatnonzero(row.segment_mask).tolist()) for row in summary.itertuples(index=False))


def pipeline_summary(name):
    data, texts, settings = table(name)
    dataset = ruko.SimpleDatasetBuilder.dataset(data, label="y", cat_col=texts)
    eda = BiasEDAPipeline(dataset, **settings)
    eda.run()
    return eda.get_EDA_summary()


# (rows, digest of the summary, the generator's next draw after the run: every test of the
# Hellinger metric draws its seed, whether or not its p-value is read)
KEPT_SUMMARIES = {
    "distinct float, 3 texts with gaps": (16, "49b8ce33824081954edc", 3041109277829845232),
    "tied floats and an int": (15, "5a47ab6d160fbde5eb78", 4566927750614186797),
    "three text classes": (17, "8d51900fec1603c6ec3b", 2902503960085248178),
    "numeric target, exact p-values": (6, "6bcdeb0b04dac2dede53", 1980098053256740938),
    "numeric target, asymptotic p-values": (3, "0a35195f46ec5f2a3122", 1980098053256740938),
    "names as grown, small threshold": (80, "2c2fac520584d0637d79", 2211763462480565841),
    "infinite values, 2 %": (21, "aa36dee3d44e2d623a63", 3316086532450068126),
    "infinite values, 25 %": (5, "99c83137d04c04e717fb", 4400512663441651546),
}


@pytest.mark.parametrize("name", list(KEPT_SUMMARIES))
def test_the_summary_and_the_generator_are_kept_to_the_last_bit(name):
    summary = pipeline_summary(name)
    next_draw = int(np.random.randint(0, 1 << 62))
    assert (len(summary), summary_digest(summary), next_draw) == KEPT_SUMMARIES[name]


def tree_digest(tree):
    nodes, stack = [], [tree]
    while stack:
        node = stack.pop()
        nodes.append((node.segment_name, int(node.number_of_samples), float(node.score).hex(),
                      float(node.significance).hex()))
        stack.extend(reversed(node.children))
    return len(nodes), digest(nodes)


KEPT_TREES = {
    "distinct float, 3 texts with gaps": (449, "a960537a9288e9a541e3"),
    "three text classes": (663, "06f28f72b8e3026e1c26"),
}


@pytest.mark.parametrize("name", list(KEPT_TREES))
def test_a_tree_grown_directly_keeps_every_nodes_significance(name):
    """Grown outside the pipeline, every node carries its p-value, also nodes under min_samples."""
    data, texts, settings = table(name)
    np.random.seed(13)
    tree = RukoEDADecisionTree(data.drop(columns="y"), data["y"], categorical=texts,
                               continuous=[c for c in data.columns if c not in texts and c != "y"],
                               distance_metric=hellinger_distance, min_samples=settings["min_samples"])
    assert tree_digest(tree) == KEPT_TREES[name]
