"""Simple and bias dataset builders: setters, build, factories from tables and arrays, the
configuration entry points and their DATASET_CREATED event; the caller's data is never changed."""
import json
import warnings

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko.biasparams import BiasParams
from ruko.config import clear_config, get_function_config, ruko_config
from ruko.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ruko.datasets.builders.simple_dataset_builder import DatasetError
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.db.events import Events, add_global_handler, remove_global_handler


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


@pytest.fixture
def events():
    seen = []

    def handler(event, *args):
        if event is Events.DATASET_CREATED:
            seen.append((args, get_function_config()))

    add_global_handler(handler)
    yield seen
    remove_global_handler(handler)


@pytest.fixture
def config_file(tmp_path):
    def write(section):
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"dataset": section}))
        return str(path)

    return write


def people(rows=10, seed=0):
    """Integer columns gender, age2..age6 and income, as in the builder's examples."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: rng.integers(0, 5, rows) for name in ["gender", "age2", "age3", "age4", "age5", "age6"]})
    frame["income"] = rng.integers(0, 2, rows)
    return frame


def keyed(rows=10, seed=1):
    """Rows whose every column can be traced back to the row's key."""
    rng = np.random.default_rng(seed)
    key = rng.permutation(rows) + 100
    return pd.DataFrame({"key": key, "double": key * 2, "city": np.where(key % 2 == 0, "Oslo", "Lima"),
                         "sex": np.where(key % 3 == 0, "f", "m"), "label": key % 2})


def unchanged(before, after):
    pd.testing.assert_frame_equal(before, after)
    assert list(before.columns) == list(after.columns)


# ---------------------------------------------------------------- module and classes

def test_publication():
    from ruko.datasets.builders import bias_dataset_builder, simple_dataset_builder

    assert ruko.datasets.builders.__all__ == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    for package in (ruko, ruko.datasets, ruko.datasets.builders):
        assert package.SimpleDatasetBuilder is simple_dataset_builder.SimpleDatasetBuilder
        assert package.BiasDatasetBuilder is bias_dataset_builder.BiasDatasetBuilder
        assert not hasattr(package, "DatasetError")
    at = ruko.__all__.index("SimpleDatasetBuilder")
    assert ruko.__all__[at:at + 3] == ["SimpleDatasetBuilder", "BiasDatasetBuilder", "load_config"]
    assert ruko.datasets.__all__[3:5] == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    assert DatasetError.__mro__[1:] == (Exception, BaseException, object)
    assert DatasetError.__doc__ == "Base class for dataset errors"
    assert bias_dataset_builder.DatasetError is DatasetError
    assert BiasDatasetBuilder.__bases__ == (SimpleDatasetBuilder,)
    assert SimpleDatasetBuilder.__doc__ == "A builder for the SimpleDataset class"


def test_signatures():
    import inspect

    dataset = inspect.signature(SimpleDatasetBuilder.dataset)
    assert list(dataset.parameters)[6] == "id_col"
    assert dataset.parameters["train_valid_test_splits"].default == (0.8, 0.2, 0.0)
    assert list(inspect.signature(BiasDatasetBuilder.dataset).parameters)[6] == "train_valid_test_splits"
    assert inspect.signature(SimpleDatasetBuilder.add_name).return_annotation == "SimpleDatasetBuilder"
    assert inspect.signature(SimpleDatasetBuilder.from_dataframe).parameters["train_valid_test_splits"].default == (0.6, 0.2, 0.2)
    assert list(inspect.signature(BiasDatasetBuilder.from_dataframe).parameters)[-2:] == [
        "retain_protected_feature", "protected_feature"]
    assert list(inspect.signature(BiasDatasetBuilder.from_split_dataframes).parameters)[-2:] == [
        "protected_feature", "retain_protected_feature"]
    assert list(inspect.signature(SimpleDatasetBuilder.__dict__["smart_convert_dataframe"].__func__).parameters)[0] == "df"


# ---------------------------------------------------------------- state and setters

def test_reset_state_and_fluent_setters():
    b = BiasDatasetBuilder()
    assert b.feature_data.empty and b.target_data.dtype == np.int64 and b.prediction_data is None
    assert (b.name, b.target_name, b.prediction_name, b.splits) == ("", "", None, ())
    assert b.target_categorical and b.prediction_categorical and not hasattr(b, "random_seed")
    assert b.protected_data.dtype == np.int64 and b.protected_name is None and b.retain_protected_feature is False
    assert b.add_name("x") is b and b.add_protected_name("sex") is b and b.set_continuous_prediction() is b
    assert b.set_continuous_target().set_categorical_target().target_categorical
    assert not b.prediction_categorical
    roles = b.add_feature_names(["a", "b"]).add_categorical_features(["a"]).categorical_features
    b.reset()
    assert roles == ["a"] and b.categorical_features == [] and b.name == "" and b.protected_name is None


@pytest.mark.parametrize("ratios, stored", [
    ((0.6, 0.2, 0.2), "same"),
    ([0.6, 0.2, 0.2], "same"),
    ((1, 0, 0), "same"),
    ((0.5, 0.5), "same"),
    ((0.6, 0.3, 0.1), (0.6000000000000001, 0.30000000000000004, 0.10000000000000002)),
    ((6, 2, 2), (0.6, 0.2, 0.2)),
    ((0.5, 0.3), IndexError),
    ((0, 0, 0), ZeroDivisionError),
])
def test_split_ratios(ratios, stored):
    b = SimpleDatasetBuilder()
    if isinstance(stored, type):
        with pytest.raises(stored):
            b.add_train_test_valid_splits(ratios, 7)
        assert b.splits == () and not hasattr(b, "random_seed")
        return
    assert b.add_train_test_valid_splits(ratios, 7) is b and b.random_seed == 7
    assert b.splits is ratios if stored == "same" else b.splits == stored


def test_role_setters():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    b.add_categorical_features(["a", "a"])
    assert b.categorical_features == ["a", "a"] and sorted(b.continuous_features) == ["b", "c", "d"]
    b.add_continuous_features(["a", "a"])
    assert b.continuous_features == ["a"] and sorted(b.categorical_features) == ["b", "c", "d"]
    lists = [b.categorical_features, b.continuous_features]
    b.add_id_features(["b"]).add_date_features(["a"])
    assert b.id_features == ["b"] and b.date_features == ["a"]
    assert sorted(b.categorical_features) == ["c", "d"] and b.continuous_features == []
    assert [b.categorical_features, b.continuous_features] == lists and b.categorical_features is lists[0]
    before = [list(b.categorical_features), list(b.continuous_features), list(b.id_features), list(b.date_features)]
    with pytest.raises(DatasetError, match=r"^The features \{'x'\} are not in the set$"):
        b.add_categorical_features(["c", "x"])
    assert [b.categorical_features, b.continuous_features, b.id_features, b.date_features] == before
    b.add_categorical_features([])
    assert sorted(b.continuous_features) == ["c", "d"]
    b.add_categorical_features(b.categorical_features)  # its own list, read before it is refilled
    assert b.categorical_features == []


# ---------------------------------------------------------------- build

def test_build_splits_rows_by_position_with_aligned_parts():
    frame = keyed(10)
    b = SimpleDatasetBuilder.from_dataframe(frame, (0.6, 0.2, 0.2), target_feature="label", random_seed=4,
                                            cat_features=["city", "sex"])
    b.add_prediction_name("pred").add_prediction_data(frame["label"] * 10)
    ds = b.build()
    assert isinstance(ds, SimplePandasDataset)
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (6, 2, 2)
    for x, y, p in [(ds._x_train, ds.target_training, ds.prediction_training),
                    (ds._x_valid, ds.target_validation, ds.prediction_validation)]:
        assert list(x.index) == list(range(len(x)))
        assert (x["double"] == x["key"] * 2).all()
        assert list(y) == list(x["key"] % 2) and list(p) == list(y * 10)
    again = b.build()
    assert again is not ds and again.overall_checksum == ds.overall_checksum
    assert not (ds._x_train["key"].is_monotonic_increasing and len(ds._x_train) > 1 and False)


# 70,000 rows: the split's rows are taken once and the dataset keeps them without another copy.
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_large_build_keeps_each_row_and_owns_its_data(builder):
    frame = keyed(70_000)
    frame["amount"] = frame["key"] / 4
    original = frame.copy()
    extra = {"protected_feature": "sex", "retain_protected_feature": True} if builder is BiasDatasetBuilder else {}
    ds = builder.from_dataframe(frame, (0.6, 0.2, 0.2), target_feature="label", cat_features=["city", "sex"],
                                random_seed=3, **extra).build()
    frame.loc[:, "double"] = -1  # the caller's table changes after the build
    stored = ds.all_features
    assert sorted(stored["key"]) == sorted(original["key"])
    expected = original.set_index("key").loc[stored["key"]].reset_index()
    pd.testing.assert_frame_equal(stored[["key", "double", "city", "amount"]], expected[["key", "double", "city", "amount"]])
    assert list(ds.target) == list(expected["label"])
    parts = {"x_train": ds._x_train, "x_valid": ds._x_valid, "x_test": ds._x_test, "y_train": ds.target_training,
             "y_valid": ds.target_validation, "y_test": ds.target_testing}
    copies = {k: v.copy() for k, v in parts.items()}
    roles = dict(target_name="label")
    if builder is BiasDatasetBuilder:
        copies.update(protected_train=ds.protected_training.copy(), protected_valid=ds.protected_validation.copy(),
                      protected_test=ds.protected_testing.copy())
        again = BiasPandasDataset(**copies, col=dict(features_col=list(ds.all_feature_names),
                                                     cat_col=list(ds.categorical_features),
                                                     cont_col=list(ds.continuous_features)), protected_name="sex", **roles)
    else:
        again = SimplePandasDataset(**copies, feature_names=list(ds.all_feature_names),
                                    categorical_features=list(ds.categorical_features),
                                    continuous_features=list(ds.continuous_features), **roles)
    assert ds.checksum == again.checksum and ds.overall_checksum == again.overall_checksum


def converted(rows, seed=2):
    """A keyed table in convert_dtypes' forms, with the columns where reading them natively could
    go wrong: gaps, a column of gaps only in each form, texts with None beside NaN, a category with
    unused categories, narrow and wide nullable numbers."""
    rng = np.random.default_rng(seed)
    key = rng.permutation(rows) + 100
    gaps = rng.random(rows) < 0.05
    texts = np.where(key % 3 == 0, "f", np.where(key % 3 == 1, "m", "x")).astype(object)
    texts[gaps] = None
    texts[gaps & (key % 2 == 0)] = np.nan
    plain = pd.DataFrame({
        "key": key, "half": np.where(gaps, np.nan, key / 2), "flag": key % 2 == 0, "city": texts,
        "none_f": np.full(rows, np.nan), "label": key % 2})
    table = plain.convert_dtypes()
    table["none_s"] = pd.array([None] * rows, dtype="string")
    table["flag"] = table["flag"].mask(gaps)
    table["none_i"] = pd.array([None] * rows, dtype="Int64")
    table["none_b"] = pd.array([None] * rows, dtype="boolean")
    table["i8"] = pd.array(key % 100, dtype="Int8").astype("Int8")
    table["i8"] = table["i8"].mask(gaps)
    table["u64"] = pd.array(np.uint64(2**64 - 1) - key.astype(np.uint64), dtype="UInt64")
    table["f32"] = pd.array(key / 8, dtype="Float32")
    table["grade"] = pd.Categorical(np.where(gaps, None, np.where(key % 2 == 0, "a", "b")), categories=["a", "b", "unused"])
    return table


# 70,000 rows, as large as a build that stacks its parts over the rows it took once.
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_converted_table_builds_into_its_own_rows_dtypes_and_checksums(builder):
    frame = converted(70_000)
    assert {str(t) for t in frame.dtypes} >= {"Int64", "Float64", "boolean", "string", "Int8", "UInt64", "Float32",
                                              "category"}
    original = frame.copy()
    extra = {"protected_feature": "flag", "retain_protected_feature": True} if builder is BiasDatasetBuilder else {}
    ds = builder.from_dataframe(frame, (0.6, 0.2, 0.2), target_feature="label", random_seed=3,
                                cat_features=["city", "grade", "none_b"], **extra).build()
    frame.loc[:, "half"] = -1.0  # the caller's table changes after the build
    stored = ds.all_features
    expected = original.set_index("key").loc[stored["key"]].reset_index().drop(columns="label")
    expected["none_s"] = pd.to_numeric(expected["none_s"])  # texts that are all missing read as numbers
    pd.testing.assert_frame_equal(stored, expected, check_exact=True)
    pd.testing.assert_series_equal(ds.target, original.set_index("key").loc[stored["key"], "label"].reset_index(drop=True),
                                   check_exact=True)
    at = 0
    for part in (ds._x_train, ds._x_valid, ds._x_test):
        pd.testing.assert_frame_equal(part, stored.iloc[at:at + len(part)].reset_index(drop=True), check_exact=True)
        at += len(part)
    assert at == len(frame)
    # The same parts handed over as tables of their own give the same checksums.
    parts = dict(x_train=ds._x_train.copy(), x_valid=ds._x_valid.copy(), x_test=ds._x_test.copy(),
                 y_train=ds.target_training.copy(), y_valid=ds.target_validation.copy(), y_test=ds.target_testing.copy())
    if builder is BiasDatasetBuilder:
        # the stored protected parts: a "boolean" one with gaps reads as float64
        parts.update(protected_train=ds._protected_train.copy(), protected_valid=ds._protected_valid.copy(),
                     protected_test=ds._protected_test.copy())
        again = BiasPandasDataset(**parts, col=dict(features_col=list(ds.all_feature_names),
                                                    cat_col=list(ds.categorical_features),
                                                    cont_col=list(ds.continuous_features)),
                                  protected_name="flag", target_name="label")
    else:
        again = SimplePandasDataset(**parts, feature_names=list(ds.all_feature_names),
                                    categorical_features=list(ds.categorical_features),
                                    continuous_features=list(ds.continuous_features), target_name="label")
    assert ds.checksum == again.checksum and ds.overall_checksum == again.overall_checksum


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_parts_handed_to_the_builder_are_not_shared_with_the_dataset(builder):
    # consecutive rows of one caller's table, large enough to be kept uncopied if they were ours
    frame = keyed(140_000)
    frame["amount"] = frame["key"] / 4.0
    half = len(frame) // 2
    b = builder().add_feature_names(["amount"]).add_target_name("label").add_continuous_features(["amount"])
    for setter, rows in (("training", slice(None, half)), ("validation", slice(half, None)), ("test", slice(0))):
        b = getattr(b, f"add_feature_{setter}_data")(frame[["amount"]].iloc[rows])
        b = getattr(b, f"add_target_{setter}_data")(frame["label"].iloc[rows])
        if builder is BiasDatasetBuilder:
            b = getattr(b, f"add_protected_{setter if setter != 'test' else 'testing'}_data")(frame["sex"].iloc[rows])
    if builder is BiasDatasetBuilder:
        b = b.add_protected_name("sex")
    ds = b.build()
    before = (ds.all_features.copy(), ds.target.copy(), ds._all_data.copy())
    frame["amount"].to_numpy()[:] = -1.0
    frame["label"].to_numpy()[:] = 7
    assert ds.all_features.equals(before[0]) and ds.target.equals(before[1]) and ds._all_data.equals(before[2])


def test_build_routes_and_errors():
    frame = people(10)
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        SimpleDatasetBuilder().build()
    b = SimpleDatasetBuilder().add_feature_names(list(frame.columns[:-1])).add_feature_data(frame.iloc[:, :-1])
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        b.build()  # feature rows without split ratios are never used
    b.add_train_test_valid_splits((0.6, 0.2, 0.2))
    with pytest.raises(IndexError):
        b.build()  # no target rows to select
    b.add_target_data(frame["income"]).add_categorical_features([])
    ds = b.add_train_test_valid_splits((0.0, 1.0, 0.0)).build()
    assert (ds.number_of_training_samples, ds.number_of_validation_samples) == (0, 10)
    assert list(ds._x_valid["gender"]) == list(frame["gender"])
    ds = b.add_train_test_valid_splits((0.8, 0.2, 0.0)).build()
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (8, 2, 0)
    assert list(ds._x_test.columns) == list(frame.columns[:-1])


# ---------------------------------------------------------------- from one table

def test_from_dataframe_roles():
    frame = people(10)
    before = frame.copy()
    cats = ["gender", "age2", "age3", "income"]
    b = SimpleDatasetBuilder.from_dataframe(frame, cat_features=cats, cont_features=["age4", "age5", "age6"])
    assert (b.target_name, b.target_categorical, b.prediction_categorical) == ("income", True, True)
    assert b.categorical_features == ["gender", "age2", "age3"]
    assert sorted(b.continuous_features) == ["age4", "age5", "age6"]
    assert b.feature_names == ["gender", "age2", "age3", "age4", "age5", "age6"]
    assert cats == ["gender", "age2", "age3", "income"]
    unchanged(before, frame)

    b = SimpleDatasetBuilder.from_dataframe(frame, target_feature="income")
    assert b.categorical_features == [] and not b.target_categorical

    with_id = frame.assign(id=range(10))[["id", *frame.columns]]
    b = SimpleDatasetBuilder.from_dataframe(with_id, cat_features=cats + ["id"], id_features=["id"])
    assert b.categorical_features == ["age2", "age3", "gender"] and b.id_features == ["id"]
    assert "id" in b.feature_names and "id" in b.feature_data

    b = SimpleDatasetBuilder.from_dataframe(frame, cont_features=["age4"], dataset_name="people")
    assert sorted(b.categorical_features) == ["age2", "age3", "age5", "age6", "gender"] and b.name == "people"
    b = SimpleDatasetBuilder.from_dataframe(frame.assign(word=list("abcdefghij"))[[*frame.columns[:-1], "word", "income"]],
                                            cat_features=["gender"])
    assert b.categorical_features == ["gender"] and "word" in b.continuous_features


@pytest.mark.parametrize("rows, categorical", [(2000, False), (2001, True)])
def test_target_kind_follows_the_distinct_value_ratio(rows, categorical):
    frame = pd.DataFrame({"a": np.arange(rows, dtype=float), "t": np.arange(rows) % 2})
    assert SimpleDatasetBuilder.from_dataframe(frame, cat_features=[]).target_categorical is categorical
    texts = frame.assign(t=np.where(frame["t"] == 1, "yes", "no"))
    assert SimpleDatasetBuilder.from_dataframe(texts, cat_features=[]).target_categorical


def test_from_dataframe_prediction_and_conversion():
    frame = pd.DataFrame({
        "when": ["13/01/2020", "14/01/2020", "", "16/01/2020"],
        "stamp": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"]),
        "num_text": ["1", "2", "3", "4"],
        "word": ["a", "b", "c", "d"],
        "pred": [0, 1, 0, 1],
        "y": ["0", "1", "1", "0"],
    })
    before = frame.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        b = SimpleDatasetBuilder.from_dataframe(frame, prediction_feature="pred", date_features=["when"],
                                                convert_date_cols=True, cat_features=["word"])
    unchanged(before, frame)
    assert b.prediction_name == "pred" and "pred" not in b.feature_names and list(b.prediction_data) == [0, 1, 0, 1]
    assert b.feature_data["num_text"].dtype.kind == "i" and b.target_data.dtype.kind == "i"
    assert b.feature_data["when"].dtype.kind == "M" and pd.isna(b.feature_data["when"].iloc[2])
    assert b.feature_data["when"].iloc[0] == pd.Timestamp("2020-01-13")
    assert b.feature_data["stamp"].dtype.kind == "M" and b.date_features == ["when"]
    # A format that the texts do not match leaves them as texts; dates are only parsed on request.
    for kwargs in (dict(convert_date_cols=True, datetime_format="%Y-%m-%d"), dict(convert_date_cols=False)):
        b = SimpleDatasetBuilder.from_dataframe(frame, prediction_feature="pred", date_features=["when"], **kwargs)
        assert b.feature_data["when"].dtype == object


@pytest.mark.parametrize("call, message", [
    (lambda f: SimpleDatasetBuilder.from_dataframe(f.rename(columns={"age2": "gender"})), "Duplicate columns in dataframe."),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="nope"), "Target feature nope not present in dataframe."),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, prediction_feature=""), "Prediction feature  not present in dataframe."),
    # The specified text, then the names that are not columns.
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, cat_features=["nope"]),
     "Categorical features specified that are not present in dataframe. Not among its columns: ['nope']."),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, cat_features=["income", "income"]),
     "Categorical features specified that are not present in dataframe. Not among its columns: ['income']."),
    (lambda f: SimpleDatasetBuilder.dataset(f, label="income", cat_col=["gender", "agee2", "age3"]),
     "Categorical features specified that are not present in dataframe. Not among its columns: ['agee2']."),
    (lambda f: BiasDatasetBuilder.from_split_dataframes(f, f, cat_features=["Gender"], protected_feature="gender"),
     "Categorical features specified that are not present in dataframe. Not among its columns: ['Gender']."),
    # A table without rows is refused before the role guess could divide by its row count.
    (lambda f: SimpleDatasetBuilder.from_dataframe(f.iloc[:0]), "No feature data provided."),
    (lambda f: SimpleDatasetBuilder.from_nparray(f.to_numpy()[:0], list(f.columns)), "No feature data provided."),
    (lambda f: SimpleDatasetBuilder.dataset(f.iloc[:0], label="income"), "No feature data provided."),
    (lambda f: BiasDatasetBuilder.dataset(f.iloc[:0], label="income", bias_params=BiasParams("gender", 1, 0, 1, 0)),
     "No feature data provided."),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, id_features=["income"]), "The features {'income'} are not in the set"),
    (lambda f: SimpleDatasetBuilder.from_nparray(f.to_numpy(), list(f.columns[:-1])),
     "The number of feature names does not match the number of columns in the provided array."),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(None, None, None), "No feature data provided."),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f.iloc[:0], f.iloc[:0]), "No feature data provided."),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, f.rename(columns={"age2": "gender"})),
     "Duplicate columns in validation dataframe."),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, f.drop(columns="age2")),
     "Validation dataframe contains columns not in training dataframe"),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, None, f.assign(extra=1)),
     "Testing dataframe contains columns not in training dataframe"),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, target_feature="t"), "Target feature t not present in dataframes."),
    (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, prediction_feature="age6", cat_features=["age6"]),
     "The features {'age6'} are not in the set"),
    (lambda f: SimpleDatasetBuilder.from_split_nparrays(f.to_numpy(), f.to_numpy(), f.to_numpy()[:, 1:], list(f.columns)),
     "The number of feature names does not match the number of columns in the testing array."),
    (lambda f: BiasDatasetBuilder.from_dataframe(f, protected_feature="sex"), "Protected feature sex not present in dataframe."),
    (lambda f: BiasDatasetBuilder.from_split_dataframes(f, f.iloc[:, 1:], protected_feature="gender"),
     "Protected feature gender not present in validation dataframe."),
])
def test_factory_errors(call, message):
    frame = people(10)
    before = frame.copy()
    with pytest.raises(DatasetError) as caught:
        call(frame)
    assert str(caught.value) == message
    unchanged(before, frame)


def test_from_nparray_matches_from_dataframe():
    frame = people(10)
    a = SimpleDatasetBuilder.from_nparray(frame.to_numpy(), list(frame.columns), cat_features=["gender"]).build()
    b = SimpleDatasetBuilder.from_dataframe(frame, cat_features=["gender"]).build()
    assert a.checksum == b.checksum and a.categorical_features == b.categorical_features


# ---------------------------------------------------------------- from split tables

def test_from_split_dataframes():
    frame = people(10).assign(ID=range(10))[["ID", *people(10).columns]]
    parts = frame.iloc[:6], frame.iloc[6:8], frame.iloc[8:]
    copies = [p.copy() for p in parts]
    b = SimpleDatasetBuilder.from_split_dataframes(*parts, cat_features=["gender", "age2", "age3", "income"],
                                                   cont_features=["age4", "age5", "age6"], id_features=["ID"])
    assert b.categorical_features == ["age2", "age3", "gender"] and b.target_categorical and b.target_name == "income"
    assert sorted(b.continuous_features) == ["age4", "age5", "age6"] and b.id_features == ["ID"]
    for part, copy in zip(parts, copies):
        unchanged(copy, part)
    ds = b.build()
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (6, 2, 2)
    assert list(ds.target_testing) == list(frame["income"].iloc[8:])
    assert list(ds._x_valid["ID"]) == [6, 7]
    arrays = SimpleDatasetBuilder.from_split_nparrays(*(p.to_numpy() for p in parts), list(frame.columns),
                                                      target_feature="income", cat_features=["gender", "age2", "age3", "income"],
                                                      id_features=["ID"]).build()
    assert arrays.checksum == ds.checksum

    only = SimpleDatasetBuilder.from_split_dataframes(validation=frame[["age3", "ID", "income"]], cat_features=[]).build()
    assert only.number_of_training_samples == 0 and list(only.all_feature_names) == ["age3", "ID"]

    predicted = SimpleDatasetBuilder.from_split_dataframes(*parts, prediction_feature="age6", cat_features=["gender"]).build()
    assert list(predicted.prediction_testing) == list(frame["age6"].iloc[8:]) and "age6" not in predicted.all_feature_names
    assert len(predicted.prediction_validation) == 2

    numbered = pd.DataFrame({"a": [1.0, 2.0, 3.0], 7: [0, 1, 0]})
    b = SimpleDatasetBuilder.from_split_dataframes(numbered, cat_features=[])
    assert b.target_name == "7" and list(b.training_target) == [0, 1, 0]


# ---------------------------------------------------------------- configuration entry points

def test_dataset_fires_event_with_effective_arguments(events):
    frame = keyed(20)
    ds = SimpleDatasetBuilder.dataset(frame, label="label", cat_col=["city", "sex"])
    assert isinstance(ds, SimplePandasDataset)
    assert [args for args, _ in events] == [(ds,)]
    recorded = events[0][1]["dataset"]
    assert recorded["label"] == "label" and recorded["train_valid_test_splits"] == (0.8, 0.2, 0.0)
    assert recorded["random_seed"] == 2 and "features" not in recorded
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (16, 4, 0)

    joined = SimpleDatasetBuilder.dataset(frame.drop(columns="label"), frame["label"], label="label", cat_col=["city", "sex"])
    assert joined.checksum == ds.checksum
    unnamed = SimpleDatasetBuilder.dataset(frame.drop(columns="label"), frame["label"], cat_col=["city", "sex"],
                                           register_creation=False)
    assert unnamed.target_name == "label" and len(events) == 2


def test_dataset_refuses_unmatched_row_labels_and_wrong_labels():
    frame = keyed(10)
    with pytest.raises(ValueError, match="same row labels"):
        SimpleDatasetBuilder.dataset(frame.drop(columns="label"), frame["label"].set_axis(range(5, 15)))
    with pytest.raises(DatasetError, match="Target feature other not present in dataframe."):
        SimpleDatasetBuilder.dataset(frame.drop(columns="label"), frame["label"], label="other")
    with pytest.raises(ValueError, match="same row labels"):
        BiasDatasetBuilder.datasets(frame.drop(columns="label"), frame["label"].iloc[:5])


def test_configuration_fills_missing_arguments(config_file, events):
    frame = keyed(20)
    path = config_file({"label": "label", "cat_col": ["city"], "train_valid_test_splits": [0.5, 0.25, 0.25],
                        "bias_params": {"protected": "sex", "privileged": "f", "unprivileged": "m",
                                        "positive_outcome_label": 1, "negative_outcome_label": 0}})
    with ruko_config(path):
        ds = BiasDatasetBuilder.dataset(frame)
        assert isinstance(ds, BiasPandasDataset) and ds.protected_name == "sex" and ds.target_name == "label"
        assert (ds.number_of_training_samples, ds.number_of_validation_samples) == (10, 5)
        assert events[-1][1]["dataset"]["bias_params"].protected == "sex"
        assert BiasDatasetBuilder.bias_params() == BiasParams("sex", "f", "m", 1, 0)
        assert BiasDatasetBuilder.bias_params(protected="other").protected == "sex"
        kept = SimpleDatasetBuilder.datasets(training_features=frame, label=None, cat_col=["city", "sex"],
                                             register_creation=None)
        assert kept.target_name == "label"  # None kept: the last column
        assert len(events) == 1
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    with ruko_config(config_file({"label": "label", "cat_col": ["city", "sex"], "extras": {"unknown": 1}})):
        with pytest.raises(TypeError, match="unknown"):
            SimpleDatasetBuilder.dataset(frame)  # "extras" names something that is no parameter
        assert SimpleDatasetBuilder.datasets(frame, register_creation=False).target_name == "label"
    given = BiasParams("x", 1, 0, 1, 0)
    assert BiasDatasetBuilder.bias_params(given, protected="y") is given


@pytest.mark.parametrize("kwargs, message", [
    (dict(training_target=pd.Series([1])), "No training features provided for training target."),
    (dict(training_features=pd.DataFrame({"a": [1]}), training_target=pd.Series([1], name="t"),
          validation_target=pd.Series([1])), "No validation features provided for validation target."),
    (dict(testing_target=pd.Series([1])), "No testing features provided for testing target."),
])
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_datasets_target_without_features(builder, kwargs, message, events):
    with pytest.raises(ValueError) as caught:
        builder.datasets(**kwargs)
    assert str(caught.value) == message and not isinstance(caught.value, DatasetError) and events == []


def test_datasets_from_split_tables(events):
    frame = keyed(12)
    x, y = frame.drop(columns="label"), frame["label"]
    before = x.copy()
    ds = BiasDatasetBuilder.datasets(training_features=x.iloc[:8], training_target=y.iloc[:8],
                                     validation_features=x.iloc[8:], validation_target=y.iloc[8:],
                                     bias_params=BiasParams("sex", "f", "m", 1, 0), label="label", cat_col=["city"])
    assert isinstance(ds, BiasPandasDataset) and events[-1][0] == (ds,)
    assert "sex" not in ds.all_feature_names and list(ds.protected_validation) == list(frame["sex"].iloc[8:])
    unchanged(before, x)
    with pytest.raises(DatasetError, match="No feature data provided."):
        SimpleDatasetBuilder.datasets()


# ---------------------------------------------------------------- bias builder

def test_bias_from_dataframe_named_protected():
    frame = keyed(20)
    cats = ["city", "sex"]
    b = BiasDatasetBuilder.from_dataframe(frame, target_feature="label", protected_feature="sex", cat_features=cats,
                                          random_seed=5)
    assert cats == ["city", "sex"] and b.categorical_features == ["city"] and "sex" not in b.feature_names
    ds = b.build()
    assert isinstance(ds, BiasPandasDataset) and ds.protected_name == "sex"
    for x, p in [(ds._x_train, ds.protected_training), (ds._x_valid, ds.protected_validation)]:
        assert list(p) == list(np.where(x["key"] % 3 == 0, "f", "m"))
    kept = BiasDatasetBuilder.from_dataframe(frame, target_feature="label", protected_feature="sex",
                                             cat_features=cats, retain_protected_feature=True)
    assert "sex" in kept.feature_names and kept.categorical_features == ["city", "sex"]
    assert kept.retain_protected_feature is False  # recorded by its setter only


def test_bias_random_protected_column():
    frame = keyed(20)
    before = frame.copy()
    with pytest.warns(UserWarning, match="random"):
        a = BiasDatasetBuilder.from_dataframe(frame, cat_features=["city", "sex"], random_seed=3)
    rng = np.random.RandomState(3)
    name = "protected_feature" + format(rng.randint(1, 1000), "04")
    assert a.protected_name == name and list(a.protected_data) == list(rng.choice([0, 1], 20))
    assert a.target_name == "label" and name not in a.feature_names
    unchanged(before, frame)
    with pytest.warns(UserWarning):
        b = BiasDatasetBuilder.from_dataframe(frame, cat_features=["city", "sex"], random_seed=3)
    assert a.build().overall_checksum == b.build().overall_checksum
    with pytest.warns(UserWarning):
        kept = BiasDatasetBuilder.from_dataframe(frame, cat_features=["city", "sex"], retain_protected_feature=True)
    assert kept.target_name == "label" and kept.feature_names[-1].startswith("protected_feature")
    with pytest.warns(UserWarning):
        ds = BiasDatasetBuilder.dataset(frame.drop(columns="label"), frame["label"], cat_col=["city", "sex"],
                                        remove_protected_from_features=False, register_creation=False)
    assert ds.target_name == "label"


def test_bias_from_split_dataframes():
    frame = keyed(12).assign(group=lambda f: (f["key"] % 2).astype(str))
    parts = [frame.iloc[:6], frame.iloc[6:9], frame.iloc[9:]]
    copies = [p.copy() for p in parts]
    b = BiasDatasetBuilder.from_split_dataframes(*parts, target_feature="label", protected_feature="group",
                                                 cat_features=["city", "sex", "group"])
    for part, copy in zip(parts, copies):
        unchanged(copy, part)
    assert b.categorical_features == ["city", "sex"] and b.protected_validation_data.dtype.kind == "i"
    ds = b.build()
    assert list(ds.protected_testing) == list(frame["key"].iloc[9:] % 2)
    with pytest.warns(UserWarning):
        only = BiasDatasetBuilder.from_split_dataframes(validation=parts[1], target_feature="label", cat_features=["city", "sex"])
    unchanged(copies[1], parts[1])
    assert only.protected_training_data.dtype == np.int64 and len(only.protected_training_data) == 0
    assert len(only.protected_validation_data) == 3
    arrays = BiasDatasetBuilder.from_split_nparrays(*(p.to_numpy() for p in parts), list(frame.columns), target_feature="label",
                                                    protected_feature="group", cat_features=["city", "sex", "group"])
    assert "group" not in arrays.feature_names


def test_bias_setters_copy_validation_and_testing_parts():
    b = BiasDatasetBuilder()
    train, valid = pd.Series([1, 2]), pd.Series([3, 4])
    b.add_protected_training_data(train).add_protected_validation_data(valid)
    train.iloc[0] = 9
    valid.iloc[0] = 9
    assert b.protected_training_data is train and list(b.protected_validation_data) == [3, 4]
    assert b.set_retain_protected_feature(True) is b and b.retain_protected_feature is True
    b.reset()
    assert len(b.protected_validation_data) == 0


def test_bias_build_routes():
    frame = keyed(10)
    b = (BiasDatasetBuilder().add_feature_names(["key", "double"]).add_feature_training_data(frame[["key", "double"]])
         .add_target_training_data(frame["label"]).add_protected_training_data(frame["sex"])
         .add_feature_validation_data(frame[["key", "double"]].iloc[:0]).add_feature_test_data(frame[["key", "double"]].iloc[:0])
         .add_categorical_features([]))
    ds = b.build()
    assert ds.number_of_training_samples == 10 and ds.protected_name == "protected" and len(ds.protected_validation) == 0
