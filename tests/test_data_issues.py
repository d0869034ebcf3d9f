"""Data issues: the DataIssue record and builder, the column detectors and role guess, and the two
comparisons (tables and datasets), checked against a pandas transcription on random tables."""
import dataclasses
import inspect
import math

import numpy as np
import pandas as pd
import pytest

import ruko
import ruko.ruko_dataissues as di
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.ruko_dataissues import DataIssue, DataIssueBuilder, get_abstractdataset_issues, get_data_issues
from ruko.ruko_dataissues import utils

NAN = float("nan")


def key(value):
    """A value that compares NaN equal to NaN, for comparing record lists."""
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return "<nan>"
    return value


def keys(records):
    return [(r.name, r.feature, key(r.value), r.segment) for r in records]


# ---------------------------------------------------------------- record and builder

def test_record_is_a_frozen_value():
    issue = DataIssue("Unrecognized Value", "occupation", "test_occupation", "all")
    assert dataclasses.is_dataclass(issue) and [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]
    assert repr(issue) == "DataIssue(name='Unrecognized Value', feature='occupation', value='test_occupation', segment='all')"
    assert issue == DataIssue(name="Unrecognized Value", feature="occupation", value="test_occupation", segment="all")
    assert issue != ("Unrecognized Value", "occupation", "test_occupation", "all")
    assert hash(issue) == hash(("Unrecognized Value", "occupation", "test_occupation", "all"))
    assert len({issue, DataIssue(*dataclasses.astuple(issue))}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "x"
    assert issue.name == "Unrecognized Value"
    with pytest.raises(TypeError):
        DataIssue("a", "b", "c")
    with pytest.raises(TypeError):
        DataIssue("a", "b", "c", "d", colour="red")
    with pytest.raises(TypeError):
        hash(DataIssue("a", None, [1], "all"))
    with pytest.raises(TypeError):
        _ = issue < issue


def test_builder_chains_and_carries_over():
    b = DataIssueBuilder()
    assert b.build() == DataIssue(None, None, None, None)
    assert b.add_value(3).add_segment("all").add_feature_name("f").add_issue_name("n") is b
    assert b.add_value(4).reset() is b and (b.issue_name, b.feature_name, b.segment, b.value) == (None,) * 4
    b.add_value("test_occupation").add_segment("all").add_issue_name("Unrecognized Value").add_feature_name("occupation")
    first, second = b.build(), b.build()
    assert first == second and first is not second and first == DataIssue("Unrecognized Value", "occupation", "test_occupation", "all")
    b.add_value(1.5)
    assert b.build() == DataIssue("Unrecognized Value", "occupation", 1.5, "all")  # other fields carried over


def test_package_surface():
    assert di.__all__ == ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
    assert di.__version__ == "0.0.1"
    assert ruko.DataIssue is DataIssue and ruko.get_data_issues is get_data_issues
    assert {"DataIssue", "get_data_issues"} <= set(ruko.__all__)
    params = inspect.signature(ruko.pipeline.Pipeline.add_dataissue).parameters
    assert params["aissue"].annotation is DataIssue
    assert list(inspect.signature(get_data_issues).parameters) == [
        "base_dataset", "comparison_dataset", "categorical_features", "continuous_features",
        "search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
        "range_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter"]


# ---------------------------------------------------------------- detectors

@pytest.mark.parametrize("base, comparison, missing, unknown", [
    (["A", "B", "C"], ["B", "C", "D"], ["A"], ["D"]),
    ([1, 2, 3], [1.0, 2.0, 3.0], [], []),  # 3 and 3.0 are one value
    ([1.5, NAN, NAN, 2.0], [1.5, 2.0, 3.0, 3.0], [NAN], [3.0]),  # missing values: one category, last
    ([1.5, NAN, 2.0], [NAN, 1.5, 2.0], [], []),
    (["b", None, "a"], ["a", "b", "c"], ["<none>"], ["c"]),
    ([True, False], [1, 2], [False], [2]),  # True is 1
])
def test_category_detectors(base, comparison, missing, unknown):
    b, c = pd.DataFrame({"f": base}), pd.DataFrame({"f": comparison})
    norm = lambda values: [("<none>" if v is None else key(v)) for v in values]
    assert norm(utils.categorical_feature_missing(base_dataset=b, comparison_dataset=c, afeature="f")) == norm(missing)
    assert norm(utils.categorical_feature_unrecognized(base_dataset=b, comparison_dataset=c, afeature="f")) == norm(unknown)


@pytest.mark.parametrize("base, comparison, below, above", [
    ([17, 20, 90], [13, 50, 100], 13, 100),
    ([17, 90], [17, 90], None, None),
    ([1.0, 5.0], [0.0, 5.0], 0.0, None),  # zero is reported
    ([1.0, 5.0], [NAN, NAN], None, None),
    ([NAN, NAN], [0.0, 9.0], None, None),
    ([2, 3], [1.5, 3.5], 1.5, 3.5),
])
def test_range_detectors(base, comparison, below, above):
    b, c = pd.DataFrame({"f": base}), pd.DataFrame({"f": comparison})
    low = utils.continuous_feature_below_base_min(b, c, "f")
    high = utils.continuous_feature_above_base_max(b, c, "f")
    assert (low, high) == (below, above)
    for got in (low, high):
        if got is not None:
            assert type(got) is type(np.min(c["f"]))  # numpy's scalar of the column's type
    with pytest.raises(KeyError):
        utils.continuous_feature_below_base_min(b, c, "nope")


def test_identical_values():
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [1.0, NAN, 3.0], "c": ["x", None, "z"]})
    assert all(utils.identical_values(frame, frame.copy(), f) for f in "abc")  # missing equals missing
    assert utils.identical_values(frame, frame.set_index(pd.Index([7, 8, 9])), "a")  # by position, no ValueError
    assert utils.identical_values(frame, frame.astype({"a": "float64"}), "a")
    assert not utils.identical_values(frame, frame.iloc[::-1].reset_index(drop=True), "a")
    assert not utils.identical_values(frame, frame.iloc[:2], "a")
    assert not utils.identical_values(frame, frame.drop(columns="a"), "a")
    assert utils.identical_values(frame.iloc[:0], frame.iloc[:0], "a")
    assert not utils.identical_values(frame, frame.assign(c=["x", "y", "z"]), "c")
    assert not utils.identical_values(frame, frame.assign(c=[1, None, "z"]), "c")


def test_column_set_detectors():
    b, c = pd.DataFrame(columns=["x", "y", "z"]), pd.DataFrame(columns=["y", "z", "w"])
    assert (utils.missing_features(b, c), utils.unknown_features(b, c)) == (["x"], ["w"])
    assert (utils.missing_features(b, b), utils.unknown_features(b, b)) == ([], [])


def test_guess_cont_cat_col():
    rng = np.random.default_rng(0)
    n = 10_000
    frame = pd.DataFrame({
        "nine": np.arange(n) % 9, "ten": np.arange(n) % 10, "text": rng.choice(["a", "b"], n).astype(object),
        "flag": rng.integers(0, 2, n).astype(bool), "small": np.arange(n).astype("uint8"),
        "real": rng.normal(size=n).astype("float32"), "nan": np.where(np.arange(n) % 2, NAN, 1.0),
        5: np.arange(n),
    })
    cat, cont = utils.guess_cont_cat_col(frame, frame.columns)
    assert cat.dtype.kind == cont.dtype.kind == "U"
    assert list(cat) == ["nine", "text", "flag", "small", "nan"]  # column order
    assert list(cont) == ["ten", "real", "5"]  # integer labels as text
    assert ruko.utils.guess_cont_cat_col is not utils.guess_cont_cat_col
    single = pd.DataFrame({"one": np.ones(1000, dtype="int64")})
    assert list(utils.guess_cont_cat_col(single, ["one"])[1]) == ["one"]
    texts = np.array([["a", "b"], ["c", "d"]], dtype=object)
    assert list(utils.guess_cont_cat_col(texts, ["p", "q"])[0]) == ["p", "q"]
    numbers = np.tile(np.arange(2.0), (3000, 1))
    assert list(utils.guess_cont_cat_col(numbers, ["p", "q"])[0]) == ["p", "q"]
    assert list(utils.guess_cont_cat_col([1, 2], ["p", "q"])[1]) == ["p", "q"]
    for data, names, error in [(pd.DataFrame({"a": []}), ["a"], ZeroDivisionError), (np.arange(3), ["a"], IndexError),
                               (np.zeros((0, 2)), ["a", "b"], ZeroDivisionError), (None, None, TypeError)]:
        with pytest.raises(error):
            utils.guess_cont_cat_col(data, names)


# ---------------------------------------------------------------- table comparison

def test_table_comparison_order_and_roles():
    base = pd.DataFrame({"age": [17, 30, 90], "occupation": ["a", "b", "c"], "name": ["p", "q", "r"],
                         "score": [1.0, 2.0, 3.0]})
    comparison = pd.DataFrame({"occupation": ["a", "b", "d"], "education": ["x", "y", "z"], "name": ["p", "q", "r"],
                               "score": [0.5, 2.0, 3.5], "aaa": [0, 0, 0]})
    records = get_data_issues(base, comparison, categorical_features=["occupation", "score"], continuous_features=["score"])
    assert keys(records) == [
        ("Missing feature", None, "age", "all"),
        ("Unrecognized feature", None, "aaa", "all"),
        ("Unrecognized feature", None, "education", "all"),
        ("Missing Value", "occupation", "c", "all"),
        ("Unrecognized Value", "occupation", "d", "all"),
        ("Identical values", "name", "", "all"),
        ("Missing Value", "score", 1.0, "all"),
        ("Missing Value", "score", 3.0, "all"),
        ("Unrecognized Value", "score", 0.5, "all"),
        ("Unrecognized Value", "score", 3.5, "all"),
        ("Min value below base", "score", 0.5, "all"),
        ("Max value above base", "score", 3.5, "all"),
    ]
    off = dict(search_for_missing_features=False, search_for_unknown_features=False, identical_feature_filter=[],
               range_feature_filter=[], missing_category_feature_filter=[], unknown_category_feature_filter=[])
    assert get_data_issues(base, comparison, **off) == []
    # One role list alone: the other holds nothing (no TypeError).
    only = get_data_issues(base, comparison, categorical_features=["occupation"], search_for_missing_features=False,
                           search_for_unknown_features=False, identical_feature_filter=[])
    assert keys(only) == [("Missing Value", "occupation", "c", "all"), ("Unrecognized Value", "occupation", "d", "all")]
    assert keys(get_data_issues(base, comparison, continuous_features=["score"], identical_feature_filter=["name"],
                                search_for_unknown_features=0))[1:] == [
        ("Identical values", "name", "", "all"), ("Min value below base", "score", 0.5, "all"),
        ("Max value above base", "score", 3.5, "all")]


def test_table_compared_with_itself():
    frame = pd.DataFrame({"a": [1.0, NAN, 2.0] * 400, "b": ["x", None, "y"] * 400, "c": np.arange(1200)})
    records = get_data_issues(frame, frame.copy())
    assert keys(records) == [("Identical values", f, "", "all") for f in "abc"]  # NaN: no category records
    assert keys(get_data_issues(frame, frame.sample(frac=1, random_state=1).reset_index(drop=True))) == []
    one_side = frame.assign(b=["x", "z", "y"] * 400)
    assert keys(get_data_issues(one_side, frame, identical_feature_filter=[])) == [
        ("Missing Value", "b", "z", "all"), ("Unrecognized Value", "b", None, "all")]  # new missing value, once


NUMERICS = ["int16", "int32", "int64", "float16", "float32", "float64"]


def pandas_issues(base, comp, cat=None, cont=None, search_missing=True, search_unknown=True,
                  identical=None, ranges=None, missing_cat=None, unknown_cat=None):
    """The comparison transcribed with pandas: nunique and dtype for the roles, set differences of
    unique values (missing values one category), min and max, position-wise equality."""
    if cat is None and cont is None:
        guessed = [c for c in base.columns
                   if base[c].nunique(dropna=False) / len(base) < 0.001 or str(base[c].dtype) not in NUMERICS]
        cat = [c for c in guessed if isinstance(c, str)]
        cont = [c for c in base.columns if isinstance(c, str) and c not in guessed]
    cat, cont = cat or [], cont or []
    admits = lambda f, c: f is None or c in f
    out = []
    if search_missing:
        out += [("Missing feature", None, v) for v in sorted(set(base.columns) - set(comp.columns))]
    if search_unknown:
        out += [("Unrecognized feature", None, v) for v in sorted(set(comp.columns) - set(base.columns))]

    def difference(a, b):
        values = sorted(set(a.dropna().unique()) - set(b.dropna().unique()))
        return values + ([a[a.isna()].iloc[0]] if a.isna().any() and not b.isna().any() else [])

    for c in base.columns:
        if c not in comp.columns:
            continue
        b, k = base[c], comp[c]
        if admits(missing_cat, c) and c in cat:
            out += [("Missing Value", c, v) for v in difference(b, k)]
        if admits(unknown_cat, c) and c in cat:
            out += [("Unrecognized Value", c, v) for v in difference(k, b)]
        if admits(ranges, c) and c in cont:
            if k.min() < b.min():
                out.append(("Min value below base", c, k.min()))
            if k.max() > b.max():
                out.append(("Max value above base", c, k.max()))
        if admits(identical, c) and len(b) == len(k):
            same = (b.to_numpy() == k.to_numpy()) | (b.isna().to_numpy() & k.isna().to_numpy())
            if same.all():
                out.append(("Identical values", c, ""))
    return [(n, f, key(v), "all") for n, f, v in out]


def random_pair(seed, rows=3000):
    rng = np.random.default_rng(seed)
    def table(shift):
        floats = rng.normal(shift, 1, rows)
        floats[rng.random(rows) < 0.05] = NAN
        words = rng.choice(["oak", "ash", "elm", "yew"] + (["fir"] if shift else ["box"]), rows).astype(object)
        words[rng.random(rows) < 0.03] = None
        few = rng.choice([0.5, 1.0, 2.0] + ([NAN] if shift else []), rows)
        return pd.DataFrame({
            "real": floats, "word": words, "level": rng.integers(0, 3 + int(shift), rows),
            "flag": rng.random(rows) < 0.5, "few": few, "small": rng.integers(0, 3, rows).astype("int8"),
            "big": rng.integers(-10**12, 10**12, rows), "same": np.arange(rows) % 7,
        })
    base, comparison = table(0), table(1)
    comparison["same"] = base["same"]
    return base.drop(columns="small"), comparison.drop(columns="big").assign(extra=1)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("options", [
    {},
    {"cat": ["word", "level", "few", "flag", "real"], "cont": ["real", "level", "big", "few"]},
    {"identical": ["same", "word"], "ranges": [], "missing_cat": ["word"], "search_missing": False},
])
def test_table_comparison_agrees_with_pandas(seed, options):
    base, comparison = random_pair(seed)
    names = {"cat": "categorical_features", "cont": "continuous_features", "search_missing": "search_for_missing_features",
             "search_unknown": "search_for_unknown_features", "identical": "identical_feature_filter",
             "ranges": "range_feature_filter", "missing_cat": "missing_category_feature_filter",
             "unknown_cat": "unknown_category_feature_filter"}
    got = keys(get_data_issues(base, comparison, **{names[k]: v for k, v in options.items()}))
    assert got == pandas_issues(base, comparison, **options)
    assert keys(get_data_issues(base, base)) == pandas_issues(base, base)


def test_table_comparison_names_texts_beside_numbers_it_cannot_sort():
    with pytest.raises(ValueError, match="^The column 'm' mixes numbers and texts"):
        get_data_issues(pd.DataFrame({"m": ["a", 1]}), pd.DataFrame({"m": [2.5, 3.5]}), categorical_features=["m"])


def test_table_comparison_of_tables_without_rows_finds_only_absent_features():
    """Without base rows no role can be guessed and no values compared."""
    empty = pd.DataFrame({"a": []})
    assert get_data_issues(empty, empty) == []
    assert get_data_issues(empty, pd.DataFrame({"a": [1.0, 2.0]})) == []
    assert get_data_issues(pd.DataFrame({"a": [], "b": []}), pd.DataFrame({"a": [], "c": []})) == [
        DataIssue("Missing feature", None, "b", "all"), DataIssue("Unrecognized feature", None, "c", "all")]


# ---------------------------------------------------------------- dataset comparison

def dataset(frame, target="label", cls=SimplePandasDataset, categorical=("word", "level"), continuous=("real", "big"),
            target_categorical=True, **kwargs):
    features = [c for c in frame.columns if c != target]
    return cls(x_train=frame[features], y_train=frame[target], feature_names=features, target_name=target,
               categorical_features=[c for c in categorical if c in features],
               continuous_features=[c for c in continuous if c in features],
               id_features=[c for c in features if c not in categorical and c not in continuous],
               target_categorical=target_categorical, **kwargs)


def through_operations(cls):
    """The class with one operation overridden, so the comparison must ask every operation instead
    of reading columns."""
    def feature_min(self, name, dataset_segment=None, mask=""):
        return super(subclass, self).feature_min(name)
    subclass = type("ThroughOperations", (cls,), {"feature_min": feature_min})
    return subclass


def bias_dataset(frame, protected, shuffled=False, cls=BiasPandasDataset):
    """A bias dataset whose protected attribute is the feature `protected`, or that column's values
    in another row order (`shuffled`), so the attribute and the feature of that name differ."""
    features = [c for c in frame.columns if c != "label"]
    values = frame[protected].sample(frac=1, random_state=5).reset_index(drop=True) if shuffled else frame[protected]
    col = {"features_col": features, "cat_col": [c for c in ("word", "level") if c in features],
           "cont_col": [c for c in ("real", "big") if c in features]}
    return cls(x_train=frame[features], y_train=frame["label"], protected_train=values, protected_name=protected,
               col=col, id_features=[c for c in features if c not in ("word", "level", "real", "big")],
               target_name="label")


def dataset_pair(seed):
    base, comparison = random_pair(seed, rows=400)
    rng = np.random.default_rng(seed)
    base["label"] = rng.integers(0, 2, len(base))
    comparison["label"] = rng.integers(0, 3, len(comparison))
    return base, comparison


# (base, comparison) dataset makers, each given the table and the dataset class of its kind.
KINDS = {
    "simple": lambda frame, cls: dataset(frame, cls=cls),
    "bias, text protected": lambda frame, cls: bias_dataset(frame, "word", cls=cls),
    "bias, protected shuffled": lambda frame, cls: bias_dataset(frame, "same", shuffled=True, cls=cls),
}


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("base_kind, comparison_kind", [
    ("simple", "simple"), ("bias, text protected", "bias, text protected"),
    ("simple", "bias, protected shuffled"), ("bias, protected shuffled", "simple"),
    ("bias, protected shuffled", "bias, text protected"),
])
def test_dataset_comparison_reads_columns_as_the_operations_answer(seed, base_kind, comparison_kind):
    base, comparison = dataset_pair(seed)
    def make(kind, frame, slow):
        cls = SimplePandasDataset if kind == "simple" else BiasPandasDataset
        return KINDS[kind](frame, through_operations(cls) if slow else cls)
    fast = get_abstractdataset_issues(make(base_kind, base, False), make(comparison_kind, comparison, False))
    slow = get_abstractdataset_issues(make(base_kind, base, True), make(comparison_kind, comparison, True))
    assert keys(fast) == keys(slow)
    assert [type(r.value) for r in fast] == [type(r.value) for r in slow]
    names = [r.name for r in fast]
    assert names.index("Missing feature") < names.index("Unrecognized feature")
    assert ("Unrecognized Value", "label", 2, "all") in keys(fast)  # the target takes part
    assert ("Missing Value", "word", "box", "all") in keys(fast)  # texts, and their missing value
    # compare_feature's rules: a base whose protected attribute is `same` compares that attribute.
    assert (("Identical values", "same", "", "all") in keys(fast)) == (base_kind != "bias, protected shuffled")


def test_dataset_compared_with_itself():
    base, _ = dataset_pair(0)
    ds = dataset(base)
    records = get_abstractdataset_issues(ds, ds)
    assert keys(records) == [("Identical values", f, "", "all") for f in list(ds.all_feature_names) + ["label"]]
    options = dict(search_for_missing_features=False, search_for_unknown_features=None, identical_feature_filter=[],
                   range_feature_filter=[], missing_category_feature_filter=[], unknown_category_feature_filter=[])
    assert get_abstractdataset_issues(ds, ds, **options) == []
    smaller = dataset(base.iloc[:10])
    assert not [r for r in get_abstractdataset_issues(ds, smaller) if r.name == "Identical values"]


def test_dataset_comparison_target_and_protected_rules():
    base, comparison = dataset_pair(1)
    # Targets of different names: a missing and an unrecognised feature.
    other = dataset(comparison.rename(columns={"label": "outcome"}), target="outcome")
    assert [r.value for r in get_abstractdataset_issues(dataset(base), other)
            if r.name.endswith("feature")] == ["big", "label", "extra", "outcome", "small"]
    # A continuous target gets range records only where both datasets list it as continuous.
    wide = dataset(base, target_categorical=False)
    assert not [r for r in get_abstractdataset_issues(wide, dataset(comparison, target_categorical=False))
                if r.feature == "label" and r.name != "Identical values"]
    # A protected attribute that is also a feature is compared through compare_feature's own rule.
    features = list(base.columns.drop("label"))
    col = {"features_col": features, "cat_col": ["word", "level"], "cont_col": ["real", "big"]}
    make = lambda frame, protected: BiasPandasDataset(
        x_train=frame[features], y_train=frame["label"], protected_train=frame[protected], protected_name=protected,
        col=dict(col), id_features=["flag", "few", "same"], target_name="label")
    bias_base = make(base, "level")
    assert keys(get_abstractdataset_issues(bias_base, bias_base)) == [
        ("Identical values", f, "", "all") for f in list(bias_base.all_feature_names) + ["label"]]
    plain = dataset(base, categorical=("word", "level"), continuous=("real", "big"))
    assert ("Identical values", "level", "", "all") not in keys(get_abstractdataset_issues(bias_base, plain))


# ---------------------------------------------------------------- text columns coded natively

# Texts that pandas' hash tables confuse (they stop at a NUL), of every storage kind, short
# (at most eight bytes) and longer, and pairs that agree on their first eight bytes.
TEXTS = ["a\x00b", "a\x00c", "a", "", "\x00", "é", "中", "中中中中", "中中中中中", "😀", "😀x", "ÿ", "Ā",
         "eight by", "eight byte", "eight bytf", "a longer text of some length", "a longer text of some lengtz"]


def python_difference(a, b):
    """The values of `a` that `b` lacks, sorted, with Python's own equality (a NUL is a character);
    a's first missing value last when b has none."""
    missing = lambda v: v is None or (isinstance(v, float) and math.isnan(v))
    kept = sorted({v for v in a if not missing(v)} - {v for v in b if not missing(v)})
    first = next((v for v in a if missing(v)), "<no missing>")
    return kept + ([first] if first != "<no missing>" and not any(missing(v) for v in b) else [])


def copies(values):
    """Equal texts held by other objects, as a column read from elsewhere holds them."""
    return [v.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass") if isinstance(v, str) else v
            for v in values]


@pytest.mark.parametrize("rows", [40, 60000])  # the larger is read by several threads
@pytest.mark.parametrize("base_extra, comparison_extra", [
    ([], []),                                # texts only on both sides
    ([None], []), ([], [NAN]), ([None, NAN], [NAN]),  # missing values: the other path on that side
])
def test_text_categories_match_python_equality(rows, base_extra, comparison_extra):
    rng = np.random.default_rng(rows)
    base_only, comparison_only = ["only in base", "b\x00"], ["only in comparison", "b\x00\x00"]
    def column(own, extra):
        pool = TEXTS[:-3] + own + [f"t{i}" for i in range(rows // 4)] + extra
        return list(rng.choice(np.array(pool, dtype=object), rows))
    base = column(base_only + TEXTS[-3:-1], base_extra)
    comparison = copies(column(comparison_only + TEXTS[-2:], comparison_extra))
    b, c = pd.DataFrame({"f": base}), pd.DataFrame({"f": comparison})
    norm = lambda values: [key(v) for v in values]
    assert norm(utils.categorical_feature_missing(b, c, "f")) == norm(python_difference(base, comparison))
    assert norm(utils.categorical_feature_unrecognized(b, c, "f")) == norm(python_difference(comparison, base))
    records = get_data_issues(b, c, categorical_features=["f"])
    assert keys(records) == ([("Missing Value", "f", key(v), "all") for v in python_difference(base, comparison)] +
                             [("Unrecognized Value", "f", key(v), "all") for v in python_difference(comparison, base)])


@pytest.mark.parametrize("change", [None, ("a\x00b", "a\x00c"), ("中中中中中", "中中中中丰"), ("a", None)])
def test_identical_text_columns_by_python_equality(change):
    rng = np.random.default_rng(3)
    base = list(rng.choice(np.array(TEXTS + [f"t{i}" for i in range(3000)], dtype=object), 30000))
    comparison = copies(base)
    if change:
        at = base.index(change[0])
        comparison[at] = change[1]
    b, c = pd.DataFrame({"f": base}), pd.DataFrame({"f": comparison})
    assert utils.identical_values(b, c, "f") == (change is None)
    assert utils.identical_values(c, b, "f") == (change is None)


@pytest.mark.parametrize("with_nul", [False, True])
def test_text_dataset_comparison_by_python_equality(with_nul):
    """Read directly, the datasets' text columns compare as Python compares texts; without NUL
    characters, as the dataset operations answer too (get_feature_categories goes through pandas,
    whose text hash stops at a NUL)."""
    rng = np.random.default_rng(11)
    texts = [t for t in TEXTS if with_nul or "\x00" not in t]
    def frame(own):
        pool = np.array(texts + own + [f"t{i}" for i in range(50)], dtype=object)
        return pd.DataFrame({"word": rng.choice(pool, 500), "level": rng.integers(0, 3, 500),
                             "real": rng.normal(0, 1, 500), "label": rng.integers(0, 2, 500)})
    base, comparison = frame(["base\x00" if with_nul else "base"]), frame(["comparison"])
    base = base[base["word"] != texts[0]]  # a text on one side only
    comparison["word"] = copies(comparison["word"])
    fast = get_abstractdataset_issues(dataset(base), dataset(comparison))
    words = [r.value for r in fast if r.feature == "word" and r.name in ("Missing Value", "Unrecognized Value")]
    assert words == python_difference(base["word"], comparison["word"]) + python_difference(comparison["word"], base["word"])
    if not with_nul:
        slow = get_abstractdataset_issues(dataset(base, cls=through_operations(SimplePandasDataset)),
                                          dataset(comparison, cls=through_operations(SimplePandasDataset)))
        assert keys(fast) == keys(slow)


def test_short_texts_are_told_apart_by_their_codes():
    """Every text of two one-byte characters (NULs among them) is a category of its own, and one
    row moved from the comparison is the one category it lacks."""
    texts = [chr(a) + chr(b) for a in range(256) for b in range(256)] + ["", "\x00", "ÿ"]
    comparison = copies(texts[::-1])
    lacking = comparison.pop(1000)
    b, c = pd.DataFrame({"f": texts}), pd.DataFrame({"f": comparison})
    assert utils.categorical_feature_missing(b, c, "f") == [lacking]
    assert utils.categorical_feature_unrecognized(b, c, "f") == []
    assert not utils.identical_values(b, pd.DataFrame({"f": texts[:-1] + ["\x00\x00"]}), "f")


# ---------------------------------------------------------------- nullable columns without values
@pytest.mark.parametrize("dtype", ["Float64", "Int64"])
@pytest.mark.parametrize("base_values, comparison_values", [
    ([], []), ([], [1, 5]), ([1, 5], []), ([None, None], [1, 5]), ([2, None], [None, None]), ([None], [])])
def test_nullable_continuous_column_without_values_gives_the_float64_result(dtype, base_values, comparison_values):
    """A nullable column with no value on one side has no smallest or largest value, as its
    float64 form with NaN has none: the range check finds nothing beyond, as there."""
    base, comparison = (pd.DataFrame({"f": pd.Series(v, dtype=dtype)}) for v in (base_values, comparison_values))
    want = get_data_issues(base.astype("float64"), comparison.astype("float64"), continuous_features=["f"])
    assert keys(get_data_issues(base, comparison, continuous_features=["f"])) == keys(want)


# ---------------------------------------------------------------- numbers beside texts
MIXED_TABLES = [
    # (base values, comparison values, roles): the range check orders a column given as continuous
    ([1, "a", 3], [2, 5, 1], dict(continuous_features=["z"]), "the range check compares its smallest and largest"),
    ([1, 2, 3], ["a", "b", "c"], {}, "the range check compares its smallest and largest"),  # int64 guessed continuous
    ([1.5, 2.5], ["a", "b"], dict(continuous_features=["z"]), "the range check compares its smallest and largest"),
    # the values one table lacks are reported sorted
    ([1, "a", 3], [2, "b", "c"], {}, "the values one table lacks are reported sorted"),
    ([1, "a", 3], [2, "b", "c"], dict(categorical_features=["z"]), "the values one table lacks are reported sorted"),
    ([1, "a", 3], [2, 5, 1], {}, "the values one table lacks are reported sorted"),
]


@pytest.mark.parametrize("base_values, comparison_values, roles, why", MIXED_TABLES)
def test_column_mixing_numbers_and_texts_is_named(base_values, comparison_values, roles, why):
    base, comparison = pd.DataFrame({"z": base_values}), pd.DataFrame({"z": comparison_values})
    with pytest.raises(ValueError, match=rf"[Tt]he column 'z' mixes numbers and texts, which have no common order, and "
                                         rf"{why}.*table\['z'\]\.astype\(str\)"):
        get_data_issues(base, comparison, **roles)
