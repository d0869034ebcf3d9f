"""Table-backed simple and bias datasets: checksums (against hashlib), history, filtering, feature
comparison, protected views, ordering check and the prediction caches."""
import hashlib

import numpy as np
import pandas as pd
import pytest

from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.bias_dataset import BiasDataset
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache
from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache
from ruko.dataprofile import FeatureType

ALL, TRAINING, VALIDATION, TESTING = DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING
MASK = (1 << 128) - 1


def reference_hash(frame):
    """Row-wise pandas + hashlib: each row's cells as text joined by "|", MD5 read as a number."""
    if len(frame) == 0:
        return 0
    texts = frame.apply(lambda row: "|".join(str(v) for v in row), axis=1)
    return sum(int(hashlib.md5(t.encode()).hexdigest(), 16) for t in texts) & MASK


def people(rows=20, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "ID": np.arange(rows),
        "age": rng.integers(18, 70, rows),
        "city": rng.choice(["Oslo", "Lima", "New York"], rows),
        "weight": rng.normal(70, 10, rows).round(1),
    })
    y = pd.Series(rng.integers(0, 2, rows), name="income")
    gender = pd.Series(rng.choice([1, 2], rows), name="gender")
    return x, y, gender


def splits(obj, cuts=(12, 16)):
    a, b = cuts
    return obj.iloc[:a], obj.iloc[a:b], obj.iloc[b:]


ROLES = dict(feature_names=["ID", "age", "city", "weight"], categorical_features=["city"],
             continuous_features=["age", "weight"], id_features=["ID"])
COL = dict(features_col=["ID", "age", "city", "weight"], cat_col=["city"], cont_col=["age", "weight"])


def simple(x, y, predictions=None, **kwargs):
    parts = dict(zip(["x_train", "x_valid", "x_test"], splits(x)))
    parts.update(zip(["y_train", "y_valid", "y_test"], splits(y)))
    if predictions is not None:
        parts.update(zip(["prediction_train", "prediction_valid", "prediction_test"], splits(predictions)))
        parts["prediction_name"] = predictions.name
    return SimplePandasDataset(**parts, **ROLES, target_name=y.name, **kwargs)


def bias(x, y, protected, predictions=None, col=None, **kwargs):
    parts = dict(zip(["x_train", "x_valid", "x_test"], splits(x)))
    parts.update(zip(["y_train", "y_valid", "y_test"], splits(y)))
    parts.update(zip(["protected_train", "protected_valid", "protected_test"], splits(protected)))
    if predictions is not None:
        parts.update(zip(["prediction_train", "prediction_valid", "prediction_test"], splits(predictions)))
        parts["prediction_name"] = predictions.name
    return BiasPandasDataset(**parts, col=dict(col or COL), id_features=["ID"], target_name=y.name,
                             protected_name=protected.name, **kwargs)


@pytest.fixture
def data():
    return people()


# ---------------------------------------------------------------- checksums and history

def test_simple_checksums_agree_with_hashlib(data):
    x, y, _ = data
    predictions = pd.Series(np.r_[np.zeros(10), np.ones(10)], name="pred")
    ds = simple(x, y, predictions)
    parts = {"x_train": splits(x)[0], "x_valid": splits(x)[1], "x_test": splits(x)[2],
             "y_train": splits(y)[0].to_frame(), "y_valid": splits(y)[1].to_frame(), "y_test": splits(y)[2].to_frame(),
             "prediction_train": splits(predictions)[0].to_frame(), "prediction_valid": splits(predictions)[1].to_frame(),
             "prediction_test": splits(predictions)[2].to_frame()}
    expected = {k: format(reference_hash(v), "x") for k, v in parts.items()}
    assert ds.checksum == expected and list(ds.checksum) == list(expected)
    assert ds.get_dataset_checksum() is ds.checksum
    total = sum(int(v, 16) for v in expected.values()) & MASK
    assert ds.overall_checksum == format(total, "x")


def test_simple_checksum_properties(data):
    x, y, _ = data
    a, b = simple(x, y), simple(x, y)
    assert a.id != b.id and a.checksum == b.checksum and a.overall_checksum == b.overall_checksum
    # Without a prediction name, given predictions enter no checksum.
    keyless = SimplePandasDataset(x_train=x, y_train=y, prediction_train=y.rename("p"), **ROLES, target_name="income")
    assert list(keyless.checksum) == ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
    assert keyless.checksum["x_valid"] == "0"
    # Same rows divided differently: other part checksums, the same overall checksum.
    whole = SimplePandasDataset(x_train=x, y_train=y, **ROLES, target_name="income")
    assert whole.overall_checksum == a.overall_checksum and whole.checksum != a.checksum
    # Row order does not matter; column order does.
    shuffled = SimplePandasDataset(x_train=x.iloc[::-1], y_train=y.iloc[::-1], **ROLES, target_name="income")
    assert shuffled.checksum == whole.checksum
    swapped = x[["age", "ID", "city", "weight"]]
    roles = dict(ROLES, feature_names=list(swapped.columns))
    assert SimplePandasDataset(x_train=swapped, y_train=y, **roles, target_name="income").checksum["x_train"] != whole.checksum["x_train"]
    # A prediction name without series: empty parts hash to "0".
    named = SimplePandasDataset(x_train=x, y_train=y, **ROLES, target_name="income", prediction_name="p")
    assert [named.checksum[k] for k in ("prediction_train", "prediction_valid", "prediction_test")] == ["0"] * 3


def test_simple_checksum_of_single_value_is_its_md5():
    ds = SimplePandasDataset(x_train=pd.DataFrame({"a": [5]}), y_train=pd.Series([1]), feature_names=["a"],
                             continuous_features=["a"])
    assert ds.checksum["y_train"] == format(int(hashlib.md5(b"1").hexdigest(), 16), "x")


def test_algorithmic_and_history(data):
    x, y, gender = data
    ds = simple(x, y, is_algorithmic=True)
    assert set(ds.checksum.values()) == {"0"} and len(ds.checksum) == 6 and ds.overall_checksum == "0"
    history = [("a", "b", {})]
    ds = simple(x, y, history=history)
    assert ds.history is history and ds.get_dataset_history() is history and history == [("a", "b", {})]
    assert simple(x, y).history == []
    b = bias(x, y, gender, history=history, name="duckduck")
    assert b.history[:1] == history and len(history) == 1
    assert b.history[1] == (b.id, "duckduck", b.checksum)
    assert bias(x, y, gender).history[0][1] == ""
    algorithmic = bias(x, y, gender, is_algorithmic=True)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"} and algorithmic.overall_checksum == "0"


def test_bias_checksums_agree_with_hashlib(data):
    x, y, gender = data
    predictions = pd.Series(np.arange(20) % 2, name="pred")
    ds = bias(x, y, gender, predictions)
    keys = ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid", "y_test",
            "protected_test", "prediction_train", "prediction_valid", "prediction_test"]
    assert list(ds.checksum) == keys
    sources = {"x": splits(x), "y": splits(y), "protected": splits(gender), "prediction": splits(predictions)}
    for key in keys:
        kind, part = key.rsplit("_", 1)
        frame = sources[kind][["train", "valid", "test"].index(part)]
        frame = frame.to_frame() if isinstance(frame, pd.Series) else frame
        assert ds.checksum[key] == format(reference_hash(frame), "x"), key
    assert ds.overall_checksum == format(sum(int(v, 16) for v in ds.checksum.values()) & MASK, "x")


# ---------------------------------------------------------------- bias construction

def test_bias_construction_protected_parts(data):
    x, y, gender = data
    parts = dict(x_train=x.iloc[:3], y_train=y.iloc[:3], protected_train=pd.Series([2, 1, 2], index=[10, 11, 12], name="own"))
    ds = BiasPandasDataset(**parts, col=dict(COL), id_features=["ID"], target_name="income", protected_name="gender")
    assert list(ds.protected_training) == [2, 1, 2] and list(ds.protected_training.index) == [0, 1, 2]
    assert ds.protected_training.name == "own" and "gender" in ds._all_training.columns
    assert list(ds._all_training["gender"]) == [2, 1, 2]
    # The part table keeps its own copy: rewriting the stored series in place does not reach it.
    ds._protected_train.iloc[0] = 7
    assert ds._all_training["gender"].iloc[0] == 2 and ds.protected.iloc[0] == 7
    # Absent protected parts: empty int64 series named after the attribute, missing in the tables.
    empty = BiasPandasDataset(x_train=x, y_train=y, col=dict(COL), id_features=["ID"])
    assert empty.protected_name == "protected" and empty.protected_training.dtype == "int64"
    assert len(empty.protected_training) == 0 and empty._all_training["protected"].isna().all()
    assert empty.checksum["protected_train"] == "0"
    assert BiasPandasDataset(x_train=x, y_train=y, col=dict(COL), id_features=["ID"], protected_name="").protected_name == ""
    assert ds.col is not None and isinstance(ds, BiasDataset)


@pytest.mark.parametrize("index", [pd.RangeIndex(3), pd.RangeIndex(3, name="row"), pd.RangeIndex(1, 4),
                                   pd.RangeIndex(0, 6, 2), pd.Index([0, 1, 2])])
def test_bias_protected_parts_are_renumbered_copies(data, index):
    x, y, _ = data
    given = pd.Series([2.5, 1.0, 2.5], index=index, name="own")
    given.attrs["source"] = "survey"
    ds = BiasPandasDataset(x_train=x.iloc[:3], y_train=y.iloc[:3], protected_train=given, col=dict(COL), id_features=["ID"])
    expected = given.reset_index(drop=True)
    pd.testing.assert_series_equal(ds.protected_training, expected, check_index_type=True)
    assert ds.protected_training.attrs == expected.attrs
    assert not np.shares_memory(ds.protected_training.to_numpy(), given.to_numpy())


@pytest.mark.parametrize("make", ["simple", "bias"])
@pytest.mark.parametrize("given", [("train",), ("valid",), ("test",), ("train", "valid", "test")])
def test_callers_edits_of_its_tables_never_reach_the_dataset(data, make, given):
    """Every part and protected series handed in is the dataset's own copy: editing the caller's
    tables and series in place afterwards changes neither the dataset's content nor what its
    checksums describe (hashlib on the untouched copies)."""
    x, y, gender = data
    predictions = pd.Series(np.arange(20) % 2, name="pred")
    pieces = {"x": x, "y": y, "prediction": predictions, "protected": gender}
    if make == "simple":
        del pieces["protected"]
    handed = {f"{kind}_{part}": obj.copy() for kind, whole in pieces.items()
              for part, obj in zip(["train", "valid", "test"], splits(whole)) if part in given}
    untouched = {key: obj.copy() for key, obj in handed.items()}
    if make == "simple":
        ds = SimplePandasDataset(**handed, **ROLES, target_name="income", prediction_name="pred")
    else:
        ds = BiasPandasDataset(**handed, col=dict(COL), id_features=["ID"], target_name="income",
                               protected_name="gender", prediction_name="pred")
    before = ds.to_dataframe()
    for key, obj in handed.items():
        if isinstance(obj, pd.DataFrame):
            obj.loc[:, "city"] = "Rome"
            obj.iloc[0, obj.columns.get_loc("weight")] = -1.0
        else:
            obj.iloc[:] = 7
    pd.testing.assert_frame_equal(ds.to_dataframe(), before)
    for key, obj in untouched.items():
        assert ds.checksum[key] == format(reference_hash(obj if isinstance(obj, pd.DataFrame) else obj.to_frame()), "x"), key
    cities = pd.concat([untouched[f"x_{part}"] for part in given], ignore_index=True)["city"]
    pd.testing.assert_series_equal(ds.feature("city"), cities, check_names=False)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(col=None), ValueError, "col must not be None"),
    (dict(col={"features_col": None, "cat_col": [], "cont_col": []}), ValueError, "No feature names specified."),
    (dict(col={"features_col": ["ID"], "cat_col": []}), KeyError, "cont_col"),
    (dict(protected_train=pd.Series([1, 2])), ValueError, "Expecting 20 protected values in training data but you provided 2."),
])
def test_bias_construction_errors(data, kwargs, error, text):
    x, y, _ = data
    arguments = dict(x_train=x, y_train=y, col=dict(COL), id_features=["ID"])
    arguments.update(kwargs)
    with pytest.raises(error, match=text):
        BiasPandasDataset(**arguments)


def test_retained_protected_feature(data):
    x, y, gender = data
    x = x.assign(gender=gender)
    col = dict(features_col=list(x.columns), cat_col=["city", "gender"], cont_col=["age", "weight"])
    ds = bias(x, y, gender, col=col)
    assert list(ds._all_training.columns).count("gender") == 1
    profile = ds.generate_data_profile()
    assert [p.feature for p in profile.feature_profiles].count("gender") == 1
    frame = ds.to_dataframe()
    assert list(frame.columns).count("gender") == 1 and list(frame.columns).index("gender") == 4


@pytest.mark.parametrize("make, group_by", [("simple", "unknown"), ("bias", "unknown"), ("bias", "gender")])
def test_profile_grouped_by_a_missing_column_names_it_and_the_columns(data, make, group_by):
    """The protected attribute is no column of the profiled table unless it is also a feature."""
    x, y, gender = data
    ds = simple(x, y) if make == "simple" else bias(x, y, gender)
    with pytest.raises(KeyError) as raised:
        ds.generate_data_profile(group_by=group_by)
    assert repr(group_by) in str(raised.value)
    assert repr(["ID", "age", "city", "weight", "income"]) in str(raised.value)


# ---------------------------------------------------------------- protected views and queries

def test_protected_views_and_profile(data):
    x, y, gender = data
    ds = bias(x, y, gender)
    assert ds.protected.tolist() == gender.tolist() and list(ds.protected.index) == list(range(20))
    assert ds.get_segment_data("gender", TRAINING) is ds.protected_training
    assert ds.get_segment_data("gender", TRAINING) is ds.get_segment_data("gender", TRAINING)
    masked = ds.get_segment_data("gender", ALL, "`age` > 40")
    assert masked.tolist() == gender[x["age"] > 40].tolist() and list(masked.index) == list(np.flatnonzero(x["age"] > 40))
    assert ds.get_segment_data("age", VALIDATION).tolist() == splits(x)[1]["age"].tolist()
    assert ds.mean("gender") == pytest.approx(gender.mean())
    frame = ds.to_dataframe()
    assert sorted(frame.columns) == ["ID", "age", "city", "gender", "income", "weight"]
    profile = ds.generate_data_profile()
    assert [p.feature for p in profile.feature_profiles] == ["ID", "age", "city", "weight", "income", "gender"]
    last = profile.feature_profiles[-1]
    assert last.type == FeatureType.Categorical and last.distinct_values == 2 and last.missing_values == 0
    assert np.isnan(last.minimum) and np.isnan(last.maximum)
    grouped = ds.generate_data_profile(group_by="city")
    assert [p.condition is None for p in grouped.feature_profiles].count(True) == 1
    assert grouped.feature_profiles[-1].feature == "gender"


def test_protected_metric_calculation_params(data):
    x, y, gender = data
    ds = bias(x, y, gender)
    valid = splits(gender)[1]
    assert ds.get_protected_metric_calculation_params().tolist() == valid.tolist()
    assert list(ds.get_protected_metric_calculation_params().index) == [0, 1, 2, 3]
    chosen = ds.get_protected_metric_calculation_params('`city` == "Oslo"')
    assert chosen.tolist() == valid[splits(x)[1]["city"] == "Oslo"].tolist()
    assert len(ds.get_protected_metric_calculation_params("`age` > 1000")) == 0


def test_compare_feature(data):
    x, y, gender = data
    a, b = bias(x, y, gender), bias(x, y, gender)
    assert all(a.compare_feature(b, f) for f in ["age", "city", "income", "gender"])
    assert not a.compare_feature(bias(x, y, (3 - gender).rename("gender")), "gender")
    assert not a.compare_feature(simple(x, y), "gender")
    assert simple(x, y).compare_feature(a, "age")
    smaller = SimplePandasDataset(x_train=x.iloc[:5], y_train=y.iloc[:5], **ROLES, target_name="income")
    assert not smaller.compare_feature(simple(x, y), "no such column")
    with pytest.raises(ValueError, match="Unknown feature nope"):
        simple(x, y).compare_feature(simple(x, y), "nope")
    # Missing values at the same places are equal; elsewhere they are not.
    holes = x.assign(weight=x["weight"].where(x["age"] > 30))
    assert simple(holes, y).compare_feature(simple(holes, y), "weight")
    assert not simple(holes, y).compare_feature(simple(x, y), "weight")
    assert not simple(x, y).compare_feature(simple(x.iloc[::-1].reset_index(drop=True), y), "age")
    none = SimplePandasDataset(**ROLES, target_name="income")
    assert none.compare_feature(SimplePandasDataset(**ROLES, target_name="income"), "age")


# ---------------------------------------------------------------- ordering check

def test_ordering_violations(data):
    x, y, gender = data
    x = x.assign(low=x["age"] - 1, high=x["age"])
    x.loc[[2, 13, 17], "low"] = 100
    x.loc[5, "low"] = np.nan
    col = dict(features_col=list(x.columns), cat_col=["city"], cont_col=["age", "weight", "low", "high"])
    ds = bias(x, y, gender, col=col)
    pairs = list(ds.check_column_ordering_violations("high", "low"))
    assert [label for label, _ in pairs] == [2, 13, 17]
    assert list(pairs[0][1].index) == ["low", "high", "order_violation_id"]
    assert [row["order_violation_id"] for _, row in pairs] == ["2", "13", "17"]
    assert [row["order_violation_id"] for _, row in ds.check_column_ordering_violations("high", "low", ids=[])] == [2, 13, 17]
    assert list(ds.check_column_ordering_violations("low", "low")) == []
    # The protected column and the target may stand for a feature.
    assert len(list(ds.check_column_ordering_violations("gender", "income"))) == 0
    with pytest.raises(ValueError, match="Feature or target nope does not exist."):
        ds.check_column_ordering_violations("nope", "low")
    with pytest.raises(ValueError, match="age is not a valid id feature."):
        ds.check_column_ordering_violations("high", "low", ids=["ID", "age"])


def test_ordering_identifier_joins_id_values():
    x = pd.DataFrame({"id": [7, 8], "sex": ["M", "F"], "a": [1, 5], "b": [2, 3]})
    col = dict(features_col=["id", "sex", "a", "b"], cat_col=[], cont_col=["a", "b"])
    ds = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1]), col=col, id_features=["id", "sex"])
    assert [r["order_violation_id"] for _, r in ds.check_column_ordering_violations("a", "b")] == ["7-M"]
    assert [r["order_violation_id"] for _, r in ds.check_column_ordering_violations("a", "b", ids=["sex", "id"])] == ["M-7"]


# ---------------------------------------------------------------- filtering

@pytest.mark.parametrize("make", ["simple", "bias"])
def test_filter(data, make):
    x, y, gender = data
    predictions = pd.Series(np.arange(20) % 2, name="pred")
    ds = simple(x, y, predictions, name="adult") if make == "simple" else bias(x, y, gender, predictions, name="adult")
    kept = ds.filter("`age` > 40")
    dropped = ds.filter("not `age` > 40")
    assert kept.number_of_samples + dropped.number_of_samples == 20
    assert (kept.feature("age") > 40).all() and kept.name == "adult|`age` > 40"
    assert kept.overall_checksum == "0" and not kept.has_predictions and kept.get_predictions_cache() is None
    assert kept.filter("`age` < 60").name == "adult|`age` > 40|`age` < 60"
    # The trees' quoting and the prediction column are understood.
    assert set(ds.filter("`city` == 'Oslo'").feature("city")) == {"Oslo"}
    assert ds.filter("`pred` == 1").number_of_samples == 10
    assert set(ds.filter("`income` == 1").target) == {1}
    assert ds.filter("`age` > 1000").number_of_samples == 0
    # One segment: the other parts are kept whole.
    one = ds.filter("`age` > 40", TRAINING)
    assert one.number_of_validation_samples == 4 and one.number_of_testing_samples == 4
    assert one.number_of_training_samples == int((splits(x)[0]["age"] > 40).sum())
    assert ds.filter("`age` > 40", "not a segment").number_of_samples == 20
    with pytest.raises(NameError):
        ds.filter("`nope` > 1")
    with pytest.raises(ValueError):
        ds.filter("`age` > 1 ad `age` < 3")


def test_filter_history_and_protected(data):
    x, y, gender = data
    s = simple(x, y)
    s.filter("`age` > 40").history.append("entry")
    assert s.history == ["entry"]
    b = bias(x, y, gender)
    f = b.filter("`gender` == 1")
    assert set(f.protected) == {1} and len(f.history) == 2 and len(b.history) == 1
    assert f.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert set(b.filter("not `gender` == 1").protected) == {2}
    assert f.col["features_col"] == ["ID", "age", "city", "weight"] and f.col["cat_col"] == ["city"]
    assert f.protected_name == "gender" and list(f.id_feature_names) == ["ID"]


# ---------------------------------------------------------------- prediction caches

def validation_table(ds, predictions, with_protected):
    table = ds._x_valid.copy()
    table[ds.target_name] = ds.target_validation.to_numpy()
    table["prediction_x"] = predictions
    if with_protected:
        table[ds.protected_name] = ds.protected_validation.to_numpy()
    return table


@pytest.mark.parametrize("make", ["simple", "bias"])
def test_prediction_cache_answers_like_query(make):
    x, y, gender = people(200, seed=3)
    cuts = (60, 160)
    def parts(o):
        return o.iloc[:cuts[0]], o.iloc[cuts[0]:cuts[1]], o.iloc[cuts[1]:]
    kwargs = dict(zip(["x_train", "x_valid", "x_test"], parts(x)))
    kwargs.update(zip(["y_train", "y_valid", "y_test"], parts(y)))
    if make == "simple":
        ds = SimplePandasDataset(**kwargs, **ROLES, target_name="income")
    else:
        kwargs.update(zip(["protected_train", "protected_valid", "protected_test"], parts(gender)))
        ds = BiasPandasDataset(**kwargs, col=dict(COL), id_features=["ID"], target_name="income", protected_name="gender")
    table = validation_table(ds, np.arange(100) % 2, make == "bias")
    table.index = table.index + 1000  # the cache renumbers
    ds.cache_predictions(table, "prediction_x", "")
    cache = ds.get_predictions_cache()
    assert isinstance(cache, SimplePandasPredictionCache if make == "simple" else BiasPandasPredictionCache)
    assert cache.get_data() is cache.get_data() and list(cache.get_data().index) == list(range(100))
    assert list(table.index)[0] == 1000
    reference = table.reset_index(drop=True)
    conditions = ["`age` > 40", "`age` > 40 and not `city` == 'Oslo'", "`income` == 1", "`prediction_x` == 0",
                  "`weight` <= 70.5 and `age` < 30", "`age` > 1000"]
    for c in conditions:
        expected = reference.query(c.replace("'", '"'))
        rows = cache.get_data(condition=c)
        pd.testing.assert_frame_equal(rows, expected)
        assert cache.get_data(c) is rows  # memoised
        assert cache.get_target(c).tolist() == expected["income"].tolist()
        assert cache.get_predicted(c).tolist() == expected["prediction_x"].tolist()
        if make == "bias":
            assert cache.get_protected(c).tolist() == expected["gender"].tolist()
            assert list(cache.get_protected(c).index) == list(expected.index)
        else:
            assert cache.get_protected(c) is None
    # A mask the dataset computed on its validation rows serves the cache, even in a form the
    # evaluator cannot read (a column name with a blank is no problem for a mask).
    ds.get_eval(VALIDATION, "`age` > 50")
    ds._eval_cache[VALIDATION]["unreadable ( text"] = ds._eval_cache[VALIDATION]["`age` > 50"]
    pd.testing.assert_frame_equal(cache.get_data("unreadable ( text"), reference.query("`age` > 50"))
    # A refresh keeps the object, replaces the table and forgets old answers.
    before = cache.get_data("`age` > 40")
    ds.cache_predictions(table.assign(prediction_y=1), "prediction_y", "")
    assert ds.get_predictions_cache() is cache
    assert cache.get_data("`age` > 40") is not before and set(cache.get_predicted("`age` > 40")) == {1}


@pytest.mark.parametrize("make", ["simple", "bias"])
def test_cache_predictions_under_a_condition(data, make):
    x, y, gender = data
    ds = simple(x, y) if make == "simple" else bias(x, y, gender)
    table = validation_table(ds, [0, 1, 0, 1], make == "bias")
    ds.get_eval(VALIDATION, "`age` > 0")  # every validation row: the cache must not mix its mask in
    ds.cache_predictions(table, "prediction_x", "`prediction_x` == 1")
    cache = ds.get_predictions_cache()
    assert list(cache.get_data().index) == [0, 1] and set(cache.get_predicted()) == {1}
    assert len(cache.get_data("`age` > 0")) == 2
    with pytest.raises(NameError):
        ds.cache_predictions(table, "prediction_x", "`nope` == 1")
    assert ds.get_predictions_cache() is cache and len(cache.get_data()) == 2


def test_bias_cache_predictions_default_condition(data):
    x, y, gender = data
    ds = bias(x, y, gender)
    ds.cache_predictions(validation_table(ds, [0, 1, 0, 1], True), "prediction_x")
    assert len(ds.get_predictions_cache().get_data()) == 4
    assert ds.get_predictions_cache().get_protected().tolist() == splits(gender)[1].tolist()


def test_cache_memo_is_bounded_per_cache():
    frame = pd.DataFrame({"a": np.arange(300), "t": 0, "p": 1})
    cache = SimplePandasPredictionCache(frame, "t", "p")
    first = cache.get_data("`a` == 0")
    for k in range(1, 200):
        cache.get_data(f"`a` == {k}")
    assert len(cache._memo) == 128 and cache.get_data("`a` == 0") is not first
    other = SimplePandasPredictionCache(frame, "t", "p")
    assert other.get_data("`a` == 199") is not cache.get_data("`a` == 199")
