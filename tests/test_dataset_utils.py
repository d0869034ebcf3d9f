"""Dataset helpers: table hashes against a row-by-row hashlib reference, bin labels, the bounded
cache, the timestamp JSON encoder and the conditional probability tables."""
import hashlib
import json
import typing
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from ruko.datasets.utils import (
    Cache, PdEncoder, calculate_conditional_probs, calculate_conditionals_from_counter, hash_columns,
    hash_pandas_df, str_index,
)

MASK = 2**128 - 1


def md5_number(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def reference_row_hash(row):
    return md5_number("|".join(str(v) for v in row.to_list()))


def reference_hash(df):
    """The plain definition: pandas hands each row to a function that hashes its texts."""
    if len(df) == 0:
        return 0
    return sum(df.apply(reference_row_hash, axis=1).tolist()) & MASK


def dates(values, unit="ns"):
    return pd.to_datetime(values, format="ISO8601").as_unit(unit)


# ---------------------------------------------------------------- table hash

FRAMES = {
    "ints": lambda: pd.DataFrame({"a": [1, -2, 3], "b": np.array([4, 5, 6], dtype=np.int8)}),
    "ints and floats": lambda: pd.DataFrame({"a": [1, 2, 3], "b": [2.5, np.nan, 1e-05]}),
    "with text": lambda: pd.DataFrame({"a": [1, 2, 3], "b": [2.5, np.nan, 1e16], "s": ["x", None, "zürich"]}),
    "bools beside ints": lambda: pd.DataFrame({"b": [True, False, True], "i": [1, 2, 3]}),
    "bools only": lambda: pd.DataFrame({"b": [True, False, True]}),
    "floats only": lambda: pd.DataFrame({"f": [-0.0, 0.1, 123456789012345678.0, 1e-4, -np.inf]}),
    "float32 beside ints": lambda: pd.DataFrame({"f": np.array([0.1, 2, np.nan], dtype=np.float32), "i": [1, 2, 3]}),
    "float32 beside text": lambda: pd.DataFrame({"f": np.array([0.1, 2, np.nan], dtype=np.float32),
                                                 "s": ["a", "b", "c"]}),
    "unsigned": lambda: pd.DataFrame({"u": np.array([1, 2, 2**64 - 1], dtype=np.uint64)}),
    "unsigned beside signed": lambda: pd.DataFrame({"u": np.array([1, 2, 3], dtype=np.uint64), "i": [1, 2, 3]}),
    "timestamps beside ints": lambda: pd.DataFrame({
        "t": dates(["2021-03-04", None, "2021-03-04 01:02:03.000001"]), "x": [1, 2, 3]}),
    "timestamps only": lambda: pd.DataFrame({"t": dates(["1969-12-31 23:59:59.5", None,
                                                         "2021-03-04 01:02:03.000000001"])}),
    "timestamps of other units": lambda: pd.DataFrame({
        "s": dates(["2021-03-04", None, "2021-03-04 01:02:03"], "s"),
        "ms": dates(["2021-03-04", None, "2021-03-04 01:02:03.5"], "ms")}),
    "far timestamps": lambda: pd.DataFrame({
        "t": np.array(["0500-01-01", "2000-01-01T00:00:01", "NaT", "9999-12-31T23:59:59"], dtype="datetime64[s]"),
        "i": [1, 2, 3, 4]}),
    "timestamps beyond year 9999": lambda: pd.DataFrame({
        "t": np.array(["0500-01-01", "12000-01-01"], dtype="datetime64[s]")}),
    "zoned timestamps": lambda: pd.DataFrame({"t": dates(["2021-03-04", None, "2022-01-01"]).tz_localize("UTC"),
                                              "x": [1, 2, 3]}),
    "zoned timestamps only": lambda: pd.DataFrame({"t": dates(["2021-03-04", None, "2022-01-01"]).tz_localize("UTC")}),
    "categorical alone": lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None])}),
    "categorical dates alone": lambda: pd.DataFrame({"c": pd.Categorical(dates(["2021-03-04", None, "2021-03-04"]))}),
    "categorical beside text": lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None]), "x": ["a", "b", "c"]}),
    "two equal categoricals": lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None]),
                                                    "d": pd.Categorical([1, 2, None])}),
    "categoricals sharing a type": lambda: pd.DataFrame({
        "c": pd.Categorical([1, 2, None, 3], categories=[1, 2, 3]),
        "d": pd.Categorical([None, 2, 1, 3], categories=[1, 2, 3]),
        "e": pd.Categorical([1, 1, 1, 1], categories=[1, 2, 3])}),
    "bool categoricals sharing a type": lambda: pd.DataFrame({
        "c": pd.Categorical([True, None, False]), "d": pd.Categorical([False, True, None])}),
    "date categoricals sharing a type": lambda: pd.DataFrame({
        "c": pd.Categorical(dates(["2021-03-04", None])), "d": pd.Categorical(dates([None, "2021-03-04"]))}),
    "float categorical beside text": lambda: pd.DataFrame({"c": pd.Categorical([1.5, None, 2.0]), "s": list("abc")}),
    "date categorical beside ints": lambda: pd.DataFrame({"c": pd.Categorical(dates(["2021-03-04", None, "2021-03-05"])),
                                                          "i": [1, 2, 3]}),
    "two different categoricals": lambda: pd.DataFrame({"c": pd.Categorical(["a", None, "b"]),
                                                        "d": pd.Categorical([1, 2, 5])}),
    "nullable ints beside floats": lambda: pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64"),
                                                         "f": [1.5, 2.0, np.nan]}),
    "nullable ints alone": lambda: pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64")}),
    "string dtype": lambda: pd.DataFrame({"s": pd.array(["a", None, "c"], dtype="string"), "i": [1, 2, 3]}),
    "timedeltas": lambda: pd.DataFrame({"d": pd.to_timedelta([1, 2, None], unit="D"), "s": ["a", "b", "c"]}),
    "complex": lambda: pd.DataFrame({"c": [1 + 2j, 3, 4]}),
    "python objects": lambda: pd.DataFrame({"o": [2**70, 2.5, "x"], "p": [None, True, (1, 2)]}),
    "objects mixing missing values and numpy scalars": lambda: pd.DataFrame({"o": np.array(
        [pd.NaT, np.nan, pd.NA, np.float64(1e-05), np.int64(-3), np.bool_(True), -0.0, b"b", 1.5e300], dtype=object)}),
    "negative zero beside ints": lambda: pd.DataFrame({"f": [-0.0, 5e-324, 1.7976931348623157e308], "i": [1, 2, 3]}),
    "astral unicode": lambda: pd.DataFrame({"s": ["😀", "日本語", "a\u0000b"], "c": pd.Categorical(["😀", None, "ł"])}),
    "nullable bools and floats": lambda: pd.DataFrame({"b": pd.array([True, None, False], dtype="boolean"),
                                                       "f": pd.array([1.5, None, -0.0], dtype="Float64")}),
    "sparse, period and interval": lambda: pd.DataFrame({
        "s": pd.arrays.SparseArray([0.0, np.nan, 2.0]), "p": pd.period_range("2020-01", periods=3, freq="M"),
        "v": pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3])}),
    "duplicate column names": lambda: pd.DataFrame([[1, 2.5, "x"], [3, np.nan, "y"]], columns=["a", "a", "a"]),
    # nullable columns beside text (each cell keeps its own type) and among themselves (one common type)
    "nullable columns all missing beside text": lambda: pd.DataFrame({
        "i": pd.array([None] * 3, dtype="Int64"), "f": pd.array([None] * 3, dtype="Float64"),
        "b": pd.array([None] * 3, dtype="boolean"), "s": pd.array([None] * 3, dtype="string")}),
    "nullable widths beside text": lambda: pd.DataFrame({
        "i8": pd.array([-128, None, 127], dtype="Int8"), "u64": pd.array([2**64 - 1, None, 0], dtype="UInt64"),
        "f32": pd.array([0.1, None, -0.0], dtype="Float32"), "s": ["a", None, np.nan]}),
    "Float64 holding NaN beside text": lambda: pd.DataFrame({
        "f": pd.arrays.FloatingArray(np.array([np.nan, 1e-05, 7.0]), np.array([False, False, True])),
        "s": pd.array(["x", "y", None], dtype="string")}),
    "nullable ints and floats only": lambda: pd.DataFrame({
        "i": pd.array([1, None, -3], dtype="Int64"), "f": pd.array([0.5, 2.0, None], dtype="Float64")}),
    "nullable bools and ints only": lambda: pd.DataFrame({
        "b": pd.array([True, None, False], dtype="boolean"), "i": pd.array([None, 2, 3], dtype="Int16")}),
    "string with NaN for missing": lambda: pd.DataFrame({
        "s": pd.array(["x", None, "y"], dtype=pd.StringDtype("python", na_value=np.nan)), "i": [1, 2, 3]}),
    "objects mixing None and NaN beside nullable": lambda: pd.DataFrame({
        "o": np.array([None, np.nan, "a"], dtype=object), "i": pd.array([None, 1, 2], dtype="Int64")}),
}


@pytest.mark.parametrize("name", FRAMES)
def test_hash_matches_row_by_row_reference(name):
    df = FRAMES[name]()
    assert hash_pandas_df(df) == reference_hash(df)


@pytest.mark.parametrize("seed", [0, 1])
def test_hash_matches_reference_on_random_mixed_table(seed):
    rng = np.random.default_rng(seed)
    n = 3000
    floats = rng.standard_normal(n) * 10.0 ** rng.integers(-30, 30, n)
    floats[rng.random(n) < 0.1] = np.nan
    df = pd.DataFrame({
        "f": floats,
        "bits": rng.integers(0, 2**62, n, dtype=np.int64).view(np.float64),
        "i": rng.integers(-10**12, 10**12, n),
        "s": rng.choice(["Poland", "New York", "x|y", "", None, "ñ"], n),
        "c": pd.Categorical(rng.choice(["a", "b", None], n)),
        "b": rng.random(n) < 0.5,
        "t": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**15, n), unit="ns"),
    })
    assert hash_pandas_df(df) == reference_hash(df)
    numeric = df[["f", "bits", "i"]]
    assert hash_pandas_df(numeric) == reference_hash(numeric)


def test_hash_matches_reference_on_a_converted_table_hashed_on_several_threads():
    # convert_dtypes' forms of a mixed table with gaps: "string", "Int64", "Float64", "boolean";
    # enough rows for more than one worker.
    rng = np.random.default_rng(5)
    n = 25_000
    floats = rng.normal(0, 1e3, n)
    floats[rng.random(n) < 0.05] = np.nan
    texts = rng.choice(np.array(["Oslo", "x|y", "", "ñ", None], dtype=object), n)
    texts[rng.random(n) < 0.02] = np.nan
    plain = pd.DataFrame({"f": floats, "whole": np.where(rng.random(n) < 0.05, np.nan, rng.integers(-9, 9, n)),
                          "i": rng.integers(-10**15, 10**15, n), "b": rng.random(n) < 0.5, "s": texts})
    converted = plain.convert_dtypes()
    assert [str(t) for t in converted.dtypes] == ["Float64", "Int64", "Int64", "boolean", "string"]
    converted["b"] = converted["b"].mask(rng.random(n) < 0.05)
    assert hash_pandas_df(converted) == reference_hash(converted)
    numbers = converted[["f", "whole", "i"]]  # one common type, Float64
    assert hash_pandas_df(numbers) == reference_hash(numbers)


def test_hash_of_rows_of_every_length_across_block_boundaries():
    # Row texts of 0 to 200 bytes in shuffled order, so rows hashed side by side end in
    # different 64-byte blocks (55, 56, 63, 64, 119, 120 bytes among them).
    lengths = np.random.default_rng(4).permutation(np.repeat(np.arange(201), 3))
    df = pd.DataFrame({"s": ["é" * (k // 2) + "x" * (k % 2) for k in lengths]})
    assert hash_pandas_df(df) == reference_hash(df)
    assert hash_pandas_df(df.iloc[:13]) == reference_hash(df.iloc[:13])


@pytest.mark.parametrize("decimals", range(9))
def test_hash_of_values_with_few_decimals(decimals):
    # Values rounded to 0..8 decimals, at every magnitude where tables hold such values, and the
    # edges of that range (1e-4, 2^32) with their neighbours.
    rng = np.random.default_rng(decimals)
    values = (rng.standard_normal(4000) * 10.0 ** rng.integers(-5, 11, 4000)).round(decimals)
    edges = np.array([1e-4, 2.0**32, 0.1 + 0.2, 1 / 3, 4294967295.5, 9.999999e-05, 123456.000001])
    values = np.concatenate([values, edges, np.nextafter(edges, 0), np.nextafter(edges, np.inf), -edges])
    df = pd.DataFrame({"f": values})
    assert hash_pandas_df(df) == reference_hash(df)


def test_hash_of_empty_table_is_zero():
    assert hash_pandas_df(pd.DataFrame({"a": [], "b": []})) == 0
    assert hash_pandas_df(pd.DataFrame()) == 0
    # Rows without columns: each row's text is empty.
    assert hash_pandas_df(pd.DataFrame(index=range(3))) == (3 * md5_number("")) & MASK


def test_hash_is_a_sum_over_rows():
    df = pd.DataFrame({"a": [1, 2, 3], "b": [2.5, 3.5, 4.5]})
    shuffled = df.iloc[[2, 0, 1]].set_axis([10, 20, 30])
    assert hash_pandas_df(shuffled) == hash_pandas_df(df)
    assert hash_pandas_df(df.rename(columns={"a": "x"})) == hash_pandas_df(df)
    assert hash_pandas_df(df[["b", "a"]]) != hash_pandas_df(df)
    one = df.iloc[[0]]
    assert hash_pandas_df(one) == md5_number("1.0|2.5") == hash_columns(one.iloc[0])
    assert hash_pandas_df(pd.concat([one, one])) == (2 * md5_number("1.0|2.5")) & MASK


def test_hash_reduces_the_sum_once_modulo_2_128():
    # Enough rows that the plain sum exceeds 2^128.
    df = pd.DataFrame({"a": np.arange(1000)})
    plain = sum(md5_number(str(i)) for i in range(1000))
    assert plain > MASK and hash_pandas_df(df) == plain & MASK


def test_row_texts_follow_the_common_type():
    assert hash_pandas_df(pd.DataFrame({"i": [1], "f": [2.5]})) == md5_number("1.0|2.5")
    assert hash_pandas_df(pd.DataFrame({"i": [1], "f": [2.5], "s": ["x"]})) == md5_number("1|2.5|x")
    assert hash_pandas_df(pd.DataFrame({"t": dates(["2021-03-04"])})) == md5_number("2021-03-04 00:00:00")


def test_hash_columns_of_a_row_and_its_errors():
    assert hash_columns(pd.Series([1, "a", None, 1e-05], dtype=object)) == md5_number("1|a|None|1e-05")
    assert hash_columns(pd.Series([], dtype=float)) == md5_number("")
    with pytest.raises(UnicodeEncodeError):
        hash_pandas_df(pd.DataFrame({"s": ["\ud800"]}))


def test_hash_of_large_table_uses_all_rows():
    df = pd.DataFrame({"a": np.arange(100_000) % 7, "b": np.arange(100_000) * 0.5})
    moved = df.copy()
    moved.loc[99_999, "a"] = 8
    assert hash_pandas_df(df) != hash_pandas_df(moved)
    assert hash_pandas_df(df) == reference_hash(df.iloc[:50_000]) + reference_hash(df.iloc[50_000:]) & MASK


# ---------------------------------------------------------------- bin labels

@pytest.mark.parametrize("index, use_int_bins, label", [
    (pd.Interval(1.3333, 2.0), True, "2"),
    (pd.Interval(-0.002, 0.6667), True, "0"),
    (pd.Interval(0.5, 2.5), True, "2"),  # midpoint 1.5 rounds to even
    (pd.Interval(0.6667, 1.3333), False, "0.67"),
    (pd.Interval(12.0, 13.0), False, "12.0"),
    (pd.Interval(-0.001, 1.0), False, "-0.0"),
    (pd.Interval(12, 13), False, "12.0"),
    (pd.Interval(np.float64(0.5), np.float64(2.5)), True, "2"),
    (pd.Interval(np.float64(0.125), np.float64(1.0)), False, "0.12"),
    (3, True, "3"),
    (3, False, "3"),
    (True, True, "True"),
    ("text", False, "text"),
])
def test_str_index(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label


# ---------------------------------------------------------------- bounded cache

def test_cache_evicts_least_recently_used():
    cache = Cache(2)
    cache["a"], cache["b"] = 1, 2
    assert cache["a"] == 1
    cache["c"] = 3
    assert list(cache) == ["a", "c"] and "b" not in cache


def test_cache_reassignment_and_membership_count_as_use():
    cache = Cache(2)
    cache["a"], cache["b"] = 1, 2
    cache["a"] = 5
    assert list(cache) == ["b", "a"] and cache["a"] == 5
    assert "b" in cache  # a hit protects "b" from the next eviction
    cache["c"] = 3
    assert list(cache) == ["b", "c"]


def test_cache_construction_and_mapping_operations():
    cache = Cache(2, [(1, "x"), (2, "y"), (3, "z")])
    assert list(cache) == [2, 3] and cache.maxlen == 2 and len(cache) == 2
    assert Cache().maxlen == 32
    assert cache.get(9) is None and list(cache) == [2, 3]
    assert cache.get(2) == "y" and list(cache) == [3, 2]
    assert cache.pop(3) == "z" and list(cache) == [2]
    del cache[2]
    assert len(cache) == 0
    with pytest.raises(KeyError):
        cache["missing"]
    with pytest.raises(KeyError):
        del cache["missing"]
    with pytest.raises(KeyError):
        cache.popitem()
    cache.update({"a": 1, "b": 2, "c": 3})
    assert list(cache) == ["b", "c"] and cache.popitem() == ("b", 2)


def test_cache_views_and_equality_read_every_entry():
    # The views read each entry while iterating, and every read moves the entry.
    cache = Cache(3)
    cache["a"], cache["b"] = 1, 2
    assert list(cache.items()) == [("a", 1), ("b", 2)]
    assert list(cache.values()) == [1, 2]
    assert cache == {"a": 1, "b": 2}
    assert list(cache) == ["a", "b"]


def test_cache_bad_pairs_raise_unpacking_error_after_earlier_pairs():
    with pytest.raises(ValueError):
        Cache(4, [(1, 2), (1, 2, 3)])
    assert isinstance(Cache(), __import__("collections").abc.MutableMapping)


def test_cache_never_exceeds_capacity():
    cache = Cache(32)
    for i in range(100):
        cache[f"`x` > {i}"] = np.zeros(3, dtype=bool)
        assert len(cache) <= 32
    assert list(cache) == [f"`x` > {i}" for i in range(68, 100)]


# ---------------------------------------------------------------- JSON encoder

def test_pd_encoder():
    text = json.dumps({"t": pd.Timestamp("2021-03-04"), "n": pd.NaT, "x": 1}, cls=PdEncoder)
    assert json.loads(text) == {"t": "2021-03-04 00:00:00", "n": "NaT", "x": 1}
    assert json.dumps(pd.Timestamp("2021-03-04 01:02:03.5", tz="UTC"), cls=PdEncoder) == '"2021-03-04 01:02:03.500000+00:00"'
    with pytest.raises(TypeError):
        json.dumps(object(), cls=PdEncoder)


# ---------------------------------------------------------------- conditional probability tables

class TableDataset:
    """The part of the dataset interface that the conditional tables read."""

    def __init__(self, target, features, categorical=(), target_categorical=True):
        self.target = pd.Series(target)
        self._features = {name: pd.Series(values) for name, values in features.items()}
        self.feature_names = tuple(features)
        self.categorical_features = tuple(categorical)
        self._target_categorical = target_categorical

    def feature(self, name, mask=""):
        if name not in self._features:
            raise ValueError("Unknown feature " + name)
        return self._features[name]

    def is_target_categorical(self):
        return self._target_categorical


def oracle_classes(values, pooled, categorical, bins):
    """Class keys (over the pooled values) and class of every row, written from the definition."""
    if categorical:
        return sorted(set(pooled.tolist())), list(values)
    edges = np.quantile(np.asarray(pooled, dtype=float), np.arange(bins) / bins)
    pooled_bins = np.digitize(np.asarray(pooled, dtype=float), edges)
    return sorted(set(pooled_bins.tolist())), np.digitize(np.asarray(values, dtype=float), edges).tolist()


def oracle_table(target_keys, feature_keys, target_classes, feature_classes):
    table = np.zeros((len(target_keys), len(feature_keys)))
    for t, f in zip(target_classes, feature_classes):
        table[target_keys.index(t), feature_keys.index(f)] += 1
    counts = table.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (table / len(target_classes)) / (counts / len(feature_classes))


def oracle(base, comparison, bins=10):
    pooled_target = np.concatenate([base.target.to_numpy(), comparison.target.to_numpy()])
    result = {}
    for name in base.feature_names:
        b, c = base.feature(name), comparison.feature(name)
        pooled = np.concatenate([b.to_numpy(), c.to_numpy()])
        categorical = name in base.categorical_features
        tables = []
        for ds, values in ((base, b), (comparison, c)):
            tk, tc = oracle_classes(ds.target, pooled_target, ds.is_target_categorical(), bins)
            fk, fc = oracle_classes(values, pooled, categorical, bins)
            tables.append(oracle_table(tk, fk, tc, fc))
        result[name] = tuple(tables)
    return result


def assert_tables_equal(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        for g, e in zip(got[name], expected[name]):
            np.testing.assert_allclose(g, e, rtol=0, atol=1e-12)


def test_helpers_declare_their_types():
    assert typing.get_type_hints(str_index) == {"use_int_bins": bool, "return": str}
    hints = typing.get_type_hints(calculate_conditional_probs)
    assert hints == {"number_of_bins": int, "return": typing.Dict[str, typing.Tuple[np.ndarray, np.ndarray]]}
    hints = typing.get_type_hints(calculate_conditionals_from_counter)
    assert hints["target_counter"] == hints["feature_counter"] == typing.Dict[typing.Any, int]
    assert hints["target_values"] == hints["feature_values"] == typing.List[typing.Any]
    assert hints["return"] is np.ndarray


def test_worked_example_categorical():
    base = TableDataset([0, 1, 1, 0], {"f": ["a", "a", "b", "b"]}, categorical=["f"])
    comparison = TableDataset([1, 1], {"f": ["a", "c"]}, categorical=["f"])
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    np.testing.assert_array_equal(base_table, [[0.5, 0.5, np.nan], [0.5, 0.5, np.nan]])
    np.testing.assert_array_equal(comparison_table, [[0.0, np.nan, 0.0], [1.0, np.nan, 1.0]])


def test_continuous_tables_share_the_pooled_bins():
    # Edges 1 and 5.5: base rows all fall in bin 1, comparison rows in bin 2. Both tables are
    # indexed by both bins, so column j means the same bin on either side.
    base = TableDataset([0, 1, 1, 0, 1], {"f": [1, 2, 3, 4, 5]})
    comparison = TableDataset([1, 1, 0, 0, 1], {"f": [6, 7, 8, 9, 10]})
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=2)["f"]
    np.testing.assert_array_equal(base_table, [[0.4, np.nan], [0.6, np.nan]])
    np.testing.assert_array_equal(comparison_table, [[np.nan, 0.4], [np.nan, 0.6]])


@pytest.mark.parametrize("seed", range(4))
def test_tables_match_oracle_on_random_data(seed):
    rng = np.random.default_rng(seed)
    nb, nc = rng.integers(5, 200, 2)
    make = lambda n: TableDataset(
        rng.integers(0, 3, n),
        {"cont": rng.normal(size=n).round(1), "cat": rng.choice(["x", "y", "z"], n), "codes": rng.integers(0, 4, n)},
        categorical=["cat", "codes"])
    base, comparison = make(nb), make(nc)
    assert_tables_equal(calculate_conditional_probs(base, comparison, number_of_bins=5), oracle(base, comparison, 5))
    comparison._target_categorical = base._target_categorical = False
    assert_tables_equal(calculate_conditional_probs(base, comparison), oracle(base, comparison))


def test_bins_edges_and_ties():
    # A value on an edge falls in the bin above it; the pooled maximum in the last bin.
    base = TableDataset([0] * 4, {"f": [0.0, 1.0, 2.0, 3.0]})
    comparison = TableDataset([0] * 4, {"f": [0.0, 1.0, 2.0, 3.0]})
    base_table, _ = calculate_conditional_probs(base, comparison, number_of_bins=4)["f"]
    assert base_table.shape == (1, 4)
    # A single distinct value: every row in the last bin, one column.
    flat = TableDataset([0, 1], {"f": [7.0, 7.0]})
    assert calculate_conditional_probs(flat, flat)["f"][0].shape == (2, 1)


def test_classes_present_on_one_side_only():
    base = TableDataset([0, 0], {"f": ["a", "b"]}, categorical=["f"])
    comparison = TableDataset([1, 1], {"f": ["a", "b"]}, categorical=["f"])
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    # The target class 1 occurs only in the comparison: a row of zeros in the base table.
    np.testing.assert_array_equal(base_table, [[1.0, 1.0], [0.0, 0.0]])
    np.testing.assert_array_equal(comparison_table, [[0.0, 0.0], [1.0, 1.0]])


def test_columns_of_present_classes_sum_to_one():
    rng = np.random.default_rng(7)
    base = TableDataset(rng.integers(0, 4, 300), {"f": rng.normal(size=300)})
    comparison = TableDataset(rng.integers(0, 4, 100), {"f": rng.normal(1, 1, 100)})
    for table in calculate_conditional_probs(base, comparison)["f"]:
        present = ~np.isnan(table).any(axis=0)
        np.testing.assert_allclose(table[:, present].sum(axis=0), 1.0)


def test_empty_dataset_gives_nan_not_an_error():
    empty = TableDataset([], {"f": [], "g": []}, categorical=["f"])
    other = TableDataset([0, 1], {"f": ["a", "b"], "g": [1.0, 2.0]}, categorical=["f"])
    result = calculate_conditional_probs(empty, other)
    for name in ("f", "g"):
        base_table, comparison_table = result[name]
        assert base_table.shape == comparison_table.shape and np.isnan(base_table).all()
        assert not np.isnan(comparison_table).any()


def test_missing_values_form_their_own_last_class():
    base = TableDataset([0, 1, 1], {"f": ["a", None, "b"], "g": [1.0, np.nan, 2.0]}, categorical=["f"])
    result = calculate_conditional_probs(base, base, number_of_bins=2)
    np.testing.assert_array_equal(result["f"][0], [[1.0, 0.0, 0.0], [0.0, 1.0, 1.0]])
    np.testing.assert_array_equal(result["g"][0], [[1.0, 0.0, 0.0], [0.0, 1.0, 1.0]])


def test_features_come_from_the_base_dataset_only():
    base = TableDataset([0, 1], {"f": [1, 2], "h": ["a", "b"]}, categorical=["h"])
    assert list(calculate_conditional_probs(base, TableDataset([0], {"f": [1], "h": ["a"], "extra": [1]}))) == ["f", "h"]
    assert calculate_conditional_probs(TableDataset([0, 1], {}), base) == {}
    with pytest.raises(ValueError, match="Unknown feature h"):
        calculate_conditional_probs(base, TableDataset([0], {"f": [1]}))
    with pytest.raises(TypeError):
        calculate_conditional_probs(TableDataset([0, 1], {"h": ["a", 1]}, ["h"]), TableDataset([0], {"h": ["b"]}))


def test_conditionals_from_counter():
    table = calculate_conditionals_from_counter(Counter({0: 2, 1: 2}), Counter({"a": 2, "b": 2, "c": 0}),
                                                [0, 1, 1, 0], ["a", "a", "b", "b"])
    np.testing.assert_array_equal(table, [[0.5, 0.5, np.nan], [0.5, 0.5, np.nan]])
