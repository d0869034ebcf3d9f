import math
import pickle
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import ruko
from ruko import utils
from ruko.utils import (
    _get_sample_data_path,
    abscorrcoef,
    ensure_mutual_exclusion,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)


def as_sets(pair):
    categorical, continuous = pair
    assert categorical.dtype.kind == "U" and continuous.dtype.kind == "U"
    assert categorical.ndim == 1 and continuous.ndim == 1
    return set(categorical.tolist()), set(continuous.tolist())


# ---------------------------------------------------------------- guess_cont_cat_col


def test_guess_by_dtype_in_small_frames():
    n = 500
    frame = pd.DataFrame({
        "small_int": np.arange(n, dtype=np.int8),
        "flag": np.arange(n) % 2 == 0,
        "text": [f"t{i}" for i in range(n)],
        "two_values": (np.arange(n) % 2).astype("int64"),
        "real": np.linspace(0, 1, n),
        "cat": pd.Categorical(np.arange(n) % 3),
        "unsigned": np.arange(n, dtype=np.uint32),
    })
    cat, cont = as_sets(guess_cont_cat_col(frame, list(frame.columns)))
    assert cat == {"small_int", "flag", "text", "cat", "unsigned"}
    assert cont == {"two_values", "real"}


@pytest.mark.parametrize("distinct, expected", [(5, "categorical"), (19, "categorical"), (20, "continuous")])
def test_guess_by_ratio_of_distinct_values(distinct, expected):
    frame = pd.DataFrame({"x": np.arange(20_000) % distinct * 1.5})
    cat, cont = as_sets(guess_cont_cat_col(frame, ["x"]))
    assert ("x" in cat) == (expected == "categorical") and ("x" in cont) == (expected == "continuous")


@pytest.mark.parametrize("numbers, expected", [(9, "continuous"), (8, "categorical")])
def test_guess_counts_missing_as_one_value(numbers, expected):
    # `numbers` distinct numbers and NaN in 10,000 rows: 10 distinct values give exactly 0.001.
    values = np.where(np.arange(10_000) % 2 == 0, np.nan, np.arange(10_000) % numbers)
    cat, cont = as_sets(guess_cont_cat_col(pd.DataFrame({"x": values}), ["x"]))
    assert (cat, cont) == (({"x"}, set()) if expected == "categorical" else (set(), {"x"}))


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "int32", "int16"])
@pytest.mark.parametrize("distinct", [1, 4, 5, 6, 300])
def test_guess_agrees_with_pandas_unique(dtype, distinct):
    # 5,000 rows: five distinct values give exactly 0.001; zeros of both signs and NaN count once.
    rng = np.random.default_rng(distinct)
    values = rng.permutation(np.arange(5_000) % distinct).astype(float) - 1
    if dtype.startswith("float"):
        values[values == 0] = rng.choice([0.0, -0.0], int((values == 0).sum()))
        values[values == 1] = np.nan
    column = pd.Series(values.astype(dtype))
    expected = len(column.unique()) / len(column) < 0.001
    cat, _ = as_sets(guess_cont_cat_col(pd.DataFrame({"x": column}), ["x"]))
    assert ("x" in cat) == expected


def test_guess_with_names_not_matching_the_frame():
    frame = pd.DataFrame({"a": ["u", "v"], "b": [1.0, 2.0]})
    cat, cont = as_sets(guess_cont_cat_col(frame, ["b", "ghost"]))
    assert cat == {"a"}  # reported although not named
    assert cont == {"b", "ghost"}


def test_guess_integer_labels_come_back_as_text():
    frame = pd.DataFrame({0: [1.0, 2.0], 1: ["a", "b"], 2: [3, 4]})
    cat, cont = as_sets(guess_cont_cat_col(frame, [0, 1, 2]))
    assert cat == {"1"} and cont == {"0", "2"}


def test_guess_numeric_array_by_ratio():
    data = np.column_stack([np.arange(10_000) % 9, np.arange(10_000)]).astype(np.float64)
    cat, cont = as_sets(guess_cont_cat_col(data, ["few", "many"]))
    assert cat == {"few"} and cont == {"many"}


def test_guess_text_array_is_all_categorical():
    data = np.array([["a", 1], ["b", 2], [None, 3]], dtype=object)
    cat, cont = as_sets(guess_cont_cat_col(data, ["x", "y"]))
    assert cat == {"x", "y"} and cont == set()
    assert guess_cont_cat_col(data, ["x", "y"])[1].shape == (0,)


def test_guess_list_of_lists_examines_nothing():
    cat, cont = as_sets(guess_cont_cat_col([["a", 1]], ["x", "y"]))
    assert cat == set() and cont == {"x", "y"}


@pytest.mark.parametrize(
    "data, names, error",
    [
        (pd.DataFrame({"a": [1.0, 2.0]}), None, TypeError),
        (None, None, TypeError),
        (pd.DataFrame({"a": []}), ["a"], ZeroDivisionError),
        (np.empty((0, 2)), ["a", "b"], ZeroDivisionError),
        (np.empty((0, 2), dtype=object), ["a", "b"], ZeroDivisionError),
        (np.arange(3), ["a"], IndexError),
    ],
)
def test_guess_failures(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)


# ---------------------------------------------------------------- split_dataset


def oracle_split(n, splits, seed):
    """The splitting rule written with scikit-learn directly."""
    _, valid, test = splits
    if valid == 0:
        train, testing = train_test_split(list(range(n - 1)), test_size=test, random_state=seed)
        return tuple(train), (n - 1,), tuple(testing)
    if valid == 1:
        return (), tuple(range(n)), ()
    remaining, testing = (list(range(n)), []) if test == 0.0 else train_test_split(
        list(range(n)), test_size=test, random_state=seed)
    train, validation = train_test_split(remaining, test_size=valid / (1 - test), random_state=seed)
    return tuple(train), tuple(validation), tuple(testing)


@pytest.mark.parametrize(
    "n, splits, seed",
    [
        (6, (1 / 3, 1 / 3, 1 / 3), 4),
        (100, (0.6, 0.2, 0.2), 0),
        (1000, (0.7, 0.15, 0.15), 123),
        (57, (0.5, 0.25, 0.25), 7),
        (10, (0.7, 0.3, 0.0), 4),
        (10, (0.5, 0, 0.5), 4),
        (10, (0.0, 1, 0.5), 4),
        (33, [0.8, 0.1, 0.1], 99),
        # Draws at the seed range's ends and bounds of many bit widths.
        (2, (0.5, 0.5, 0.0), 0),
        (70_000, (0.7, 0.3, 0.0), 2**32 - 1),
        (300, (0.6, 0.2, 0.2), 2**31),
    ],
)
def test_split_matches_scikit_learn(n, splits, seed):
    result = split_dataset(pd.DataFrame({"x": range(n)}), splits, seed)
    assert result == oracle_split(n, splits, seed)
    assert sorted(result[0] + result[1] + result[2]) == list(range(n))
    assert all(type(p) is int for part in result for p in part)


@pytest.mark.parametrize(
    "n, splits, sizes",
    [
        (6, (1 / 3, 1 / 3, 1 / 3), (2, 2, 2)),
        (10, (0.7, 0.3, 0.0), (7, 3, 0)),
        (10, (0.7, 0.3, 0), (7, 3, 0)),
        (10, (0.5, 0, 0.5), (4, 1, 5)),
        (10, (0.5, 0.0, 0.5), (4, 1, 5)),
    ],
)
def test_split_sizes(n, splits, sizes):
    result = split_dataset(list(range(n)), splits, 4)
    assert tuple(len(part) for part in result) == sizes


def test_split_validation_ratio_zero_keeps_last_row_for_validation():
    train, valid, test = split_dataset(np.zeros(10), (0.5, 0, 0.5), 4)
    assert valid == (9,)
    assert sorted(train + test) == list(range(9))


@pytest.mark.parametrize("test_ratio", [0, 0.5, 1.0])
def test_split_validation_ratio_one_takes_every_row_in_order(test_ratio):
    assert split_dataset(range(6), (0, 1, test_ratio), 4) == ((), (0, 1, 2, 3, 4, 5), ())
    assert split_dataset(range(6), (0.0, 1.0, test_ratio), 4) == ((), (0, 1, 2, 3, 4, 5), ())


def test_split_positions_are_shuffled_and_seeded():
    a = split_dataset(range(200), (0.6, 0.2, 0.2), 1)
    assert a == split_dataset(range(200), (0.6, 0.2, 0.2), 1)
    assert a != split_dataset(range(200), (0.6, 0.2, 0.2), 2)
    assert list(a[0]) != sorted(a[0])


@pytest.mark.parametrize("splits", [(0.0, 0.0, 1.0), (1.0, 0, 0), (0.0, 0.3, 0.7)])
def test_split_passes_scikit_learn_refusals(splits):
    with pytest.raises(ValueError):
        split_dataset(range(10), splits, 4)


def test_split_too_few_rows_is_refused():
    with pytest.raises(ValueError):
        split_dataset(range(1), (0.6, 0.2, 0.2), 4)


def test_split_arguments_are_required_and_named():
    with pytest.raises(TypeError):
        split_dataset(range(5), (0.6, 0.2, 0.2))
    with pytest.raises(TypeError):
        split_dataset(range(5), (0.6, 0.2, 0.2), 1, 2)
    assert split_dataset(df=range(6), splits=(0, 1, 0), random_seed=None) == ((), tuple(range(6)), ())


# ---------------------------------------------------------------- ensure_mutual_exclusion


def test_mutual_exclusion_removes_first_occurrences_in_place():
    new = ["a", "b"]
    others = [["a", "c"], ["b", "b"], []]
    kept = [list(o) for o in others]
    lists = [others[0], others[1], others[2]]
    assert ensure_mutual_exclusion(new, lists) is None
    assert lists == [["c"], ["b"], []]
    assert lists[0] is others[0]
    assert new == ["a", "b"] and kept != lists


def test_mutual_exclusion_needs_removal_by_value():
    with pytest.raises(AttributeError):
        ensure_mutual_exclusion(["a"], [("a", "b")])
    ensure_mutual_exclusion(["z"], [("a", "b")])  # nothing to remove: no error


# ---------------------------------------------------------------- correlations


@pytest.mark.parametrize(
    "x, y, absolute, signed",
    [
        ((1, 2, 3, 4), (5, 6, 7, 8), 1.0, 1.0),
        ((1, 2, 3, 4), (8, 7, 6, 5), 1.0, -1.0),
        ((1, 2, 3, 4), (1.5, 1.5, 1.5, 1.5), 0.0, 0.0),
        ((1.5, 1.5, 1.5, 1.5), (1, 2, 3, 4), 0.0, 0.0),
        (3, 4, 0.0, 0.0),
        ((1, 2, np.nan), (1, 2, 3), 0.0, 0.0),
    ],
)
def test_correlation_examples(x, y, absolute, signed):
    assert abscorrcoef(x, y) == pytest.approx(absolute)
    assert safecorrcoef(x, y) == pytest.approx(signed)


def test_correlation_against_numpy():
    rng = np.random.default_rng(5)
    x = rng.normal(size=300)
    y = -0.4 * x + rng.normal(size=300)
    r = np.corrcoef(x, y)[0, 1]
    assert safecorrcoef(x, y) == r and r < 0
    assert abscorrcoef(x, y) == abs(r)
    assert isinstance(abscorrcoef((1, 1), (1, 2)), float)


def test_correlation_passes_numpy_errors():
    with pytest.raises(ValueError):
        safecorrcoef((1, 2, 3), (1, 2))


# ---------------------------------------------------------------- object files


def test_save_and_load_obj(tmp_path):
    obj = {"frame": pd.DataFrame({"a": [1, 2]}), "list": [1, "x"]}
    assert save_obj(obj, "thing", str(tmp_path) + "/") is None
    raw = (tmp_path / "thing.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"  # protocol 4
    loaded = load_obj("thing", tmp_path)
    assert loaded["list"] == [1, "x"]
    pd.testing.assert_frame_equal(loaded["frame"], obj["frame"])


def test_save_obj_concatenates_a_prefix(tmp_path):
    save_obj([1], "b", str(tmp_path / "a_"))
    assert (tmp_path / "a_b.pkl").exists()


def test_object_files_refuse_the_wrong_path_kind(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "x", tmp_path)
    with pytest.raises(TypeError):
        load_obj("x", str(tmp_path))


def test_object_file_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_obj("missing", tmp_path)
    with pytest.raises(FileNotFoundError):
        save_obj(1, "x", str(tmp_path / "no" / "dir") + "/")
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        save_obj(lambda: 0, "fn", str(tmp_path) + "/")


def test_object_file_docstrings_warn_about_untrusted_files():
    assert "trusted" in load_obj.__doc__ and "trusted" in save_obj.__doc__


# ---------------------------------------------------------------- flag_biased_groups


SCORES = {"a": 30, "b": math.nan, "c": 10, "d": -5, "e": 20}


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        (SCORES, 0.4, ["a"]),
        (SCORES, 1.0, ["a", "e", "c"]),
        (SCORES, 5.0, ["a", "e", "c"]),
        ({"x": 5, "y": 5}, 1.0, ["x", "y"]),
        ({"y": 5, "x": 5}, 1.0, ["y", "x"]),
        ({"x": 5, "y": 4}, 0.4, []),
        ({"x": 0.0, "y": 0}, 1.0, []),
        ({}, 0.4, []),
        ({1: np.float64(2.5), (2, "s"): 3.5}, 1.0, [(2, "s"), 1]),
        (SCORES, -1.0, []),
    ],
)
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert groups == before  # the same value objects: NaN compares equal to itself here


def test_flag_biased_groups_default_cutoff_of_the_ranking_step():
    groups = {f"g{i}": float(i) for i in range(10)}
    assert flag_biased_groups(groups, 0.4) == ["g9", "g8", "g7", "g6"]


def test_flag_biased_groups_rejects_non_numbers():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "x"}, 1.0)


# ---------------------------------------------------------------- package data folders


def test_sample_data_path_of_the_installed_package():
    package_dir = Path(ruko.__file__).parent
    assert Path(ruko.__file__).name.startswith("__init__.")
    assert _get_sample_data_path() == package_dir / "sample_data"
    assert _get_sample_data_path("db/migrations") == package_dir / "db" / "migrations"
    assert isinstance(_get_sample_data_path(), Path)


@pytest.mark.parametrize(
    "package_file, expected",
    [
        ("/src/ruko/__init__.py", "/src/ruko/data"),
        ("/site/ruko/__init__.cpython-311-x86_64-linux-gnu.so", "/site/ruko/data"),
        ("/site/ruko/__init__.abi3.so", "/site/ruko/data"),
        ("/site/ruko.cpython-311-x86_64-linux-gnu.so", "/site/ruko/data"),
    ],
)
def test_sample_data_path_rules(monkeypatch, package_file, expected):
    monkeypatch.setattr(sys.modules["ruko"], "__file__", package_file)
    assert _get_sample_data_path("data") == Path(expected)


# ---------------------------------------------------------------- load_sample


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    """A fake package directory whose sample folder the test fills."""
    folder = tmp_path / "ruko" / "sample_data"
    folder.mkdir(parents=True)
    monkeypatch.setattr(sys.modules["ruko"], "__file__", str(tmp_path / "ruko" / "__init__.py"))
    return folder


def test_load_sample_prefers_the_pickled_file(sample_folder):
    pd.DataFrame({"a": [1]}).to_pickle(sample_folder / "both.pkl", protocol=4)
    pd.DataFrame({"b": [2]}).to_csv(sample_folder / "both.csv", index=False)
    assert list(load_sample("both").columns) == ["a"]
    assert list(load_sample("both.csv").columns) == ["b"]


def test_load_sample_other_extension_reads_nothing(sample_folder):
    (sample_folder / "notes.txt").write_text("hello")
    assert load_sample("notes.txt") is None


def test_load_sample_missing_file(sample_folder):
    with pytest.raises(FileNotFoundError) as info:
        load_sample("absent")
    assert info.value.filename == str(sample_folder / "absent")


@pytest.mark.parametrize("name", ["../secret", "..", "a/b", "/etc/passwd", "..\\x", "sub\\file.csv", "x..pkl"])
def test_load_sample_refuses_paths(sample_folder, name):
    (sample_folder.parent / "secret.pkl").write_bytes(pickle.dumps("outside"))
    with pytest.raises(ValueError):
        load_sample(name)


def test_load_sample_wants_a_text_name():
    with pytest.raises(TypeError):
        load_sample(Path("adultdata"))


def test_shipped_pickled_sample():
    frame = load_sample("adultdata")
    assert isinstance(frame, pd.DataFrame)
    assert ruko.load_sample is load_sample
    check_census_frame(frame)


@pytest.mark.parametrize("name", ["adultdataset", "adultdataset.csv"])
def test_shipped_csv_sample(name):
    frame = load_sample(name)
    check_census_frame(frame)
    assert not (_get_sample_data_path() / "adultdataset.pkl").exists()


def check_census_frame(frame):
    assert 2000 <= len(frame) <= 10_000
    assert {"age", "sex", "race", "education", "hours-per-week", "capital-gain", "income"} <= set(frame.columns)
    assert set(frame["income"]) == {">50K", "<=50K"}
    assert set(frame["sex"]) == {"Male", "Female"}
    assert frame.isna().sum().sum() == 0
    rates = frame.groupby("sex")["income"].apply(lambda s: (s == ">50K").mean())
    assert rates["Male"] > rates["Female"] + 0.05  # bias between the groups
    cat, cont = as_sets(guess_cont_cat_col(frame, list(frame.columns)))
    assert {"sex", "race", "income", "workclass"} <= cat and {"age", "hours-per-week"} <= cont


def test_sample_files_stay_small():
    total = sum(p.stat().st_size for p in _get_sample_data_path().iterdir())
    assert total < 2 * 1024 * 1024
