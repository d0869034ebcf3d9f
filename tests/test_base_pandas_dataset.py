"""The table-backed dataset core: construction, views, roles, conditions, statistics, profiles,
histograms and row checks."""
import collections
import gc
import math
import weakref

import numpy as np
import pandas as pd
import pytest

from ruko.dataprofile import FeatureType
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.backend import DataBackend
from ruko.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval
from ruko.datasets.simple_dataset import SimpleDataset

ALL, TRAINING, VALIDATION, TESTING = (
    DatasetSegment.ALL,
    DatasetSegment.TRAINING,
    DatasetSegment.VALIDATION,
    DatasetSegment.TESTING,
)


class Dataset(BasePandasDatasetMixin, SimpleDataset):
    """The smallest concrete dataset: the mixin plus the four operations it leaves out."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def filter(self, *args, **kwargs):
        raise NotImplementedError

    def compare_feature(self, *args, **kwargs):
        raise NotImplementedError

    def cache_predictions(self, *args, **kwargs):
        raise NotImplementedError

    def get_predictions_cache(self, *args, **kwargs):
        raise NotImplementedError


class OtherBackend:
    data_backend = DataBackend.SPARK


def people(rows=15, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(
        {
            "ID": np.arange(rows),
            "age2": rng.integers(0, 15, rows),
            "gender": rng.choice(["male", "female"], rows),
            "weight": rng.normal(70, 10, rows).round(1),
        }
    )
    y = pd.Series(rng.integers(0, 2, rows), name="income")
    return x, y


def build(x, y, split=(9, 3), predictions=None, **kwargs):
    a, b = split
    parts = {
        "x_train": x.iloc[:a], "y_train": y.iloc[:a],
        "x_valid": x.iloc[a:a + b], "y_valid": y.iloc[a:a + b],
        "x_test": x.iloc[a + b:], "y_test": y.iloc[a + b:],
    }
    if predictions is not None:
        parts.update(prediction_train=predictions.iloc[:a], prediction_valid=predictions.iloc[a:a + b],
                     prediction_test=predictions.iloc[a + b:], prediction_name=predictions.name)
    roles = dict(feature_names=list(x.columns), categorical_features=["gender"], continuous_features=["age2", "weight"],
                 id_features=["ID"], target_name=y.name)
    roles.update(kwargs)
    return Dataset(**parts, **roles)


@pytest.fixture
def data():
    return people()


@pytest.fixture
def ds(data):
    return build(*data, name="people")


# ---------------------------------------------------------------- construction


def test_mixin_is_a_plain_class_with_an_abstract_constructor():
    assert type(BasePandasDatasetMixin) is type
    assert BasePandasDatasetMixin.__init__.__isabstractmethod__
    assert "pandas and numpy" in BasePandasDatasetMixin.__doc__


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(categorical_features=["gender", "nope"]), 'Categorical feature "nope" not present in features.'),
        (dict(continuous_features=["nope"]), 'Continuous feature "nope" not present in features.'),
        (dict(date_features=["nope"]), 'Date feature "nope" not present in features.'),
        (dict(id_features=["nope"]), 'ID feature" nope" not present in features.'),
        (dict(continuous_features=["age2", "weight", "gender"]), "Features ['gender'] are  both categorical and continuous."),
        (dict(continuous_features=["age2"]), "Category of features {'weight'}  are not specified."),
    ],
)
def test_construction_errors(data, changes, message):
    with pytest.raises(ValueError) as info:
        build(*data, **changes)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "part, message",
    [
        ("x_valid", "Expecting 4 features in validation data but you provided 5."),
        ("x_test", "Expecting 4 features in test data but you provided 5."),
    ],
)
def test_feature_count_mismatch(data, part, message):
    x, y = data
    roles = dict(feature_names=list(x.columns), categorical_features=["gender"], continuous_features=["age2", "weight"],
                 id_features=["ID"], target_name="income")
    wide = x.assign(extra=1)
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        Dataset(x_train=x, y_train=y, **{part: wide, "y_" + part[2:]: y}, **roles)
    with pytest.raises(ValueError, match="Expecting 4 feature names  but you provided 3."):
        Dataset(x_train=x, y_train=y, **dict(roles, feature_names=["ID", "age2", "gender"], continuous_features=["age2"]))


@pytest.mark.parametrize(
    "parts, message",
    [
        (dict(y_train=slice(0, 8)), "Expecting 9 target values in training data but you provided 8."),
        (dict(y_valid=None), "Expecting 3 target values in validation data but you provided 0."),
        (dict(prediction_test=slice(12, 14)), "Expecting 3 predictions in test data but you provided 2."),
    ],
)
def test_part_lengths_must_match_their_feature_rows(data, parts, message):
    x, y = data
    p = pd.Series(np.ones(len(y), dtype=int), name="pred")
    kwargs = dict(x_train=x.iloc[:9], y_train=y.iloc[:9], x_valid=x.iloc[9:12], y_valid=y.iloc[9:12],
                  x_test=x.iloc[12:], y_test=y.iloc[12:], prediction_test=p.iloc[12:], prediction_name="pred",
                  feature_names=list(x.columns), categorical_features=["gender"], continuous_features=["age2", "weight"],
                  id_features=["ID"], target_name="income")
    for key, rows in parts.items():
        source = p if key.startswith("prediction") else y
        kwargs[key] = None if rows is None else source.iloc[rows]
    with pytest.raises(ValueError) as info:
        Dataset(**kwargs)
    assert str(info.value) == message


def test_empty_prediction_parts_are_allowed_and_keep_rows_aligned(data):
    x, y = data
    p = pd.Series(np.arange(100, 115), name="pred")
    ds = Dataset(x_train=x.iloc[:9], y_train=y.iloc[:9], x_valid=x.iloc[9:12], y_valid=y.iloc[9:12],
                 x_test=x.iloc[12:], y_test=y.iloc[12:], prediction_train=p.iloc[:9], prediction_test=p.iloc[12:],
                 prediction_name="pred", feature_names=list(x.columns), categorical_features=["gender"],
                 continuous_features=["age2", "weight"], id_features=["ID"], target_name="income")
    assert len(ds.prediction_validation) == 0
    all_data = ds._all_data
    # The test predictions stay on the test rows; the validation rows have none.
    assert all_data["pred"].iloc[12:].tolist() == [112, 113, 114]
    assert all_data["pred"].iloc[9:12].isna().all()


def test_training_only_dataset(data):
    x, y = data
    ds = Dataset(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["gender"],
                 continuous_features=["age2", "weight"], id_features=["ID"])
    assert ds.target_name == "target"
    assert (ds.number_of_validation_samples, ds.number_of_testing_samples) == (0, 0)
    assert ds.number_of_samples == ds.number_of_training_samples == 15
    assert list(ds._x_valid.columns) == list(x.columns)
    assert ds._y_test.dtype == np.int64 and ds._y_test.name == "target"
    assert ds._prediction_valid.dtype == np.int64 and len(ds._prediction_valid) == 0
    assert not ds.has_predictions and ds.prediction_name is None
    assert all(len(p) == 0 for p in (ds.prediction, ds.prediction_training, ds.prediction_validation, ds.prediction_testing))
    assert list(ds._all_data.columns)[:4] == list(x.columns) and ds._all_data.shape == (15, 5)


@pytest.mark.parametrize("dtype", ["int8", "uint16", "float32", "bool", "category"])
def test_absent_predictions_are_empty_series_of_the_target_dtype(data, dtype):
    x, y = data
    target = y.astype(dtype)
    ds = Dataset(x_train=x.iloc[:9], y_train=target.iloc[:9], x_valid=x.iloc[9:12], y_valid=target.iloc[9:12],
                 x_test=x.iloc[12:], y_test=target.iloc[12:], feature_names=list(x.columns),
                 categorical_features=["gender"], continuous_features=["age2", "weight"], id_features=["ID"])
    for stored in (ds._prediction_train, ds._prediction_valid, ds._prediction_test):
        pd.testing.assert_series_equal(stored, pd.Series([], dtype=target.dtype, name=None), check_index_type=True)


def test_state_after_construction(data, ds):
    x, y = data
    assert ds.data_backend is DataBackend.PANDAS
    assert ds.name == "people" and ds.overall_checksum == "" and ds.checksum == {}
    assert len(ds.id) == 36 and ds.id != build(*data).id
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (4, 1, 0)
    assert ds._x_valid.index.tolist() == [0, 1, 2]
    assert ds._all_features.index.tolist() == list(range(15))
    pd.testing.assert_series_equal(ds.target, y.rename("income"), check_index=False)
    assert set(ds._eval_cache) == set(DatasetSegment)
    assert all(cache.maxlen == 32 for cache in ds._eval_cache.values())
    assert ds._non_date_id_indices == [1, 2, 3] and ds._id_indices == [0]


def test_parts_are_independent_of_the_callers_tables(data):
    x, y = data
    ds = build(x, y)
    x.loc[0, "age2"] = 999
    y.iloc[0] = 7
    assert ds.all_features.loc[0, "age2"] != 999
    assert ds.target.iloc[0] != 7


def test_shuffled_index_is_renumbered_and_aligned(data):
    x, y = data
    order = np.random.default_rng(3).permutation(len(x))
    ds = build(x.iloc[order], y.iloc[order])
    assert ds._x_train.index.tolist() == list(range(9))
    assert ds._all_data["ID"].tolist() == order.tolist()
    assert ds._all_data["income"].tolist() == y.iloc[order].tolist()


def test_shared_history_and_role_objects(data):
    history, ids = [], ["ID"]
    ds = build(*data, history=history, id_features=ids)
    assert ds.history is history and ds.get_dataset_history() is history
    assert ds._id_features is ids


# ---------------------------------------------------------------- views and roles


def test_views(ds, data):
    x, _ = data
    assert ds.features.columns.tolist() == ["age2", "gender", "weight"]
    assert ds.id_features.columns.tolist() == ["ID"]
    assert ds.date_features.shape == (15, 0)
    assert ds.features_validation.index.tolist() == [0, 1, 2]
    assert ds.features_validation["age2"].tolist() == x["age2"].iloc[9:12].tolist()
    assert ds.target_testing is ds._y_test and ds.target is ds._all_target
    assert ds.all_feature_names == ("ID", "age2", "gender", "weight")
    assert ds.feature_names == ("age2", "gender", "weight")
    assert ds.id_feature_names == ("ID",)
    assert ds.get_restricted_features() == ("income",)
    assert ds.prediction_categorical == ds.target_categorical is True
    assert ds.is_numerical("income") and ds.is_numerical("age2") and not ds.is_numerical("gender")
    frame = ds.to_dataframe()
    assert frame.columns.tolist() == ["ID", "age2", "gender", "weight", "income"]
    assert frame is not ds._all_data


def test_role_setter_drops_the_target_and_rebuilds_the_other_role(ds):
    ds.categorical_features = ["gender", "age2", "income"]
    assert set(ds.categorical_features) == {"gender", "age2"}
    assert ds.continuous_features == ("weight",)
    ds.continuous_features = []
    assert set(ds.categorical_features) == {"age2", "gender", "weight"}


def test_role_setter_with_unknown_names_changes_nothing(ds):
    before = (ds.categorical_features, ds.continuous_features, list(ds._id_features))
    with pytest.raises(ValueError) as info:
        ds.categorical_features = ["gender", "nope", "income"]
    assert str(info.value) == "Feature(s) {'nope'} not in dataset features."
    assert (ds.categorical_features, ds.continuous_features, list(ds._id_features)) == before
    with pytest.raises(TypeError):
        ds.continuous_features = [["unhashable"]]
    assert (ds.categorical_features, ds.continuous_features, list(ds._id_features)) == before


@pytest.mark.parametrize("id_container", [list, tuple])
def test_role_setter_moves_an_id_feature(data, id_container):
    ids = id_container(["ID"])
    ds = build(*data, id_features=ids)
    ds.categorical_features = ["gender", "ID"]
    if id_container is list:
        assert ids == []  # the caller's list loses the name in place
    assert not ds.is_id_feature("ID") and ds.is_categorical_feature("ID")
    assert ds.feature_names == ("ID", "age2", "gender", "weight")
    # The positional views follow, so `features` holds exactly the columns `feature_names` names.
    assert tuple(ds.features.columns) == ds.feature_names
    assert ds.id_feature_names == ()


# ---------------------------------------------------------------- conditions


def test_get_eval_caches_per_segment(ds):
    first = ds.get_eval(ALL, "`age2` > 8")
    assert ds.get_eval(ALL, "`age2` > 8") is first
    assert ds.get_eval(TRAINING, "`age2` > 8") is not first
    assert ds.get_eval(ALL, "`age2`>8") is not first
    pd.testing.assert_series_equal(ds.get_eval(ALL, "`age2`>8"), first)
    for k in range(32):
        ds.get_eval(ALL, f"`age2` > {k}.5")
    assert ds.get_eval(ALL, "`age2` > 8") is not first
    with pytest.raises(KeyError):
        ds.get_eval(0, "`age2` > 8")


def test_conditions_over_the_target(ds):
    assert ds.filter_count("`income` == 1") == int((ds.target == 1).sum())
    for segment in (TRAINING, VALIDATION, TESTING):
        with pytest.raises(NameError):
            ds.get_eval(segment, "`income` == 1")


def test_masks_agree_with_pandas_eval(ds):
    for text in ["`age2` > 8", "not `age2` > 8", "`gender` == 'male' and `weight` <= 70.0", "`gender` != 'female'"]:
        for segment, table in [(ALL, ds._all_data), (TRAINING, ds._x_train), (VALIDATION, ds._x_valid)]:
            pd.testing.assert_series_equal(ds.get_eval(segment, text), table.eval(text), check_names=False)


class ReadConditions:
    """A pipeline step that reads masks of conditions from the dataset it holds, or else from the
    pipeline's store."""

    def __init__(self, dataset, segment, conditions):
        self.dataset, self.segment, self.conditions, self.masks = dataset, segment, conditions, []

    def execute(self, log, pipeline):
        dataset = self.dataset if self.dataset is not None else pipeline.store.dataset
        self.masks = [dataset.get_eval(self.segment, text) for text in self.conditions]


@pytest.mark.parametrize("column, dtype, value", [
    ("age2", None, 14),            # read where it lies: only the masks of its clauses are kept
    ("age2", "Int64", 14),
    ("weight", None, 99.5),
    ("gender", None, "male"),      # texts are converted to codes
    ("gender", "category", "male"),
])
@pytest.mark.parametrize("segment, table", [(ALL, "_all_data"), (TRAINING, "_x_train")])
@pytest.mark.parametrize("held_by", ["step", "store"])
def test_an_edit_of_a_held_table_reaches_the_next_run(data, column, dtype, value, segment, table, held_by):
    from ruko.pipeline import Pipeline

    x, y = data
    if dtype:
        x = x.astype({column: dtype})
    ds = build(x, y)
    clause = {"age2": "`age2` > 8", "weight": "`weight` > 70.0", "gender": "`gender` == 'male'"}[column]
    ds.get_eval(segment, clause)  # converts the column and keeps the clause's mask
    held = getattr(ds, table)
    held.loc[:, column] = value   # in place: the same table object, and the same buffers where pandas can
    texts = [f"{clause} and `ID` >= 0", f"not ({clause}) or `ID` < 0", f"{clause} or `ID` == 99"]
    step = ReadConditions(ds if held_by == "step" else None, segment, texts)
    pipeline = Pipeline(steps=[step], record_to_db=False)
    if held_by == "store":
        pipeline.store.dataset = ds
    pipeline.run()
    for text, mask in zip(texts, step.masks):
        pd.testing.assert_series_equal(mask, held.eval(text).astype(bool), check_names=False, obj=text)


def test_feature_accessors(ds):
    column = ds.feature("age2", "`age2` > 8")
    assert column.index.tolist() == ds._all_features.index[ds._all_features["age2"] > 8].tolist()
    assert ds.feature("age2") is ds._all_features["age2"] or ds.feature("age2").equals(ds._all_features["age2"])
    testing = ds.feature_testing("age2", "`age2` > 8")
    assert testing.tolist() == ds._x_test["age2"][ds._x_test["age2"] > 8].tolist()
    assert ds.feature("ID").tolist() == list(range(15))
    for accessor in (ds.feature, ds.feature_training, ds.feature_validation, ds.feature_testing):
        with pytest.raises(ValueError, match="^Unknown feature income$"):
            accessor("income")


def test_segment_data_and_counts(ds):
    assert ds.get_segment_data("income", VALIDATION) is ds.target_validation
    masked = ds.get_segment_data("income", TRAINING, "`age2` > 8")
    assert masked.tolist() == ds._y_train[ds._x_train["age2"] > 8].tolist()
    assert ds.filter_count("", TESTING) == 3
    assert "" not in ds._eval_cache[TESTING]
    assert ds.filter_count("`age2` > 8", TRAINING) == len(masked)
    empty = build(*people(), split=(15, 0))
    assert empty.filter_count("`age2` > 8", VALIDATION) == 0
    assert len(empty.get_segment_data("age2", VALIDATION, "`age2` > 8")) == 0


def test_memos_are_per_instance_bounded_and_release_the_dataset(data):
    ds, other = build(*data), build(*data)
    first = ds.get_segment_data("age2", ALL, "`age2` > 3")
    assert ds.get_segment_data("age2", ALL, "`age2` > 3") is first
    assert other.get_segment_data("age2", ALL, "`age2` > 3") is not first
    assert ds.feature_validation("age2") is ds.feature_validation("age2")
    for k in range(130):
        ds.filter_count(f"`age2` > {k}")
    assert len(ds._memos["filter_count"]) == 128
    with pytest.raises(TypeError):
        ds.get_segment_data("age2", ALL, ["unhashable"])
    ref = weakref.ref(ds)
    del ds, first
    gc.collect()
    assert ref() is None


def test_failed_evaluation_stores_nothing(ds):
    with pytest.raises(ValueError):
        ds.filter_count("`age2` >")
    assert "`age2` >" not in ds._eval_cache[ALL]
    assert ("`age2` >", ALL) not in ds._memos["filter_count"]


def test_query_eval_selects_what_get_eval_selects(ds):
    conditions = [
        "`age2` > 8",
        "not `age2` > 8",
        "`age2` <= 8 and `weight` > 65.5",
        "not `gender` == 'male' and `age2` > 2",
        '`gender` == "male"',
        "`weight` > 1e-05",
    ]
    for text in conditions:
        expected = ds.get_eval(VALIDATION, text).to_numpy()
        got = query_eval(ds._x_valid, text)
        assert isinstance(got, np.ndarray) and got.dtype == bool
        np.testing.assert_array_equal(got, expected)


def test_query_eval_errors():
    df = pd.DataFrame({"gender": [1, 0, np.nan], "age2": [9, 3, 10]})
    np.testing.assert_array_equal(query_eval(df, "not `gender` == 1"), [False, True, True])
    with pytest.raises(ValueError, match='^Unknown operator "~"$'):
        query_eval(df, "`gender` ~ 1")
    with pytest.raises(KeyError):
        query_eval(df, "`missing` == 1")
    with pytest.raises(KeyError, match="mis`sing"):
        query_eval(df, "`mis``sing` == 1")
    with pytest.raises(ValueError):
        query_eval(df, "`gender` == abc")
    with pytest.raises(ValueError):
        query_eval(df, "")


# ---------------------------------------------------------------- statistics


@pytest.fixture
def stats():
    x = pd.DataFrame({"a": [3, 1, 3, 2, 5, 5], "b": [1.0, 2.0, np.nan, 4.0, np.nan, np.nan], "t": ["x", "b", "a", "b", "c", "c"]})
    y = pd.Series([0, 1, 1, 0, 1, 0], name="y")
    return Dataset(x_train=x.iloc[:4], y_train=y.iloc[:4], x_valid=x.iloc[4:], y_valid=y.iloc[4:],
                   feature_names=["a", "b", "t"], categorical_features=["t"], continuous_features=["a", "b"], target_name="y")


def test_statistics(stats):
    assert stats.get_feature_categories("a", TRAINING) == (1, 2, 3)
    assert stats.get_feature_categories("y") == (0, 1)
    assert stats.get_feature_categories("nope") == ()
    cats = stats.get_feature_categories("b", TRAINING)
    assert len(cats) == 4 and sum(math.isnan(c) for c in cats) == 1
    assert stats.all_identical("a", VALIDATION) and not stats.all_identical("a", TRAINING)
    assert stats.all_identical("b", VALIDATION)  # every value missing
    assert not stats.all_identical("a", TESTING)  # no values
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        stats.all_identical("nope")
    assert stats.median("a", TRAINING) == 2.5
    assert stats.mean("b", TRAINING) == pytest.approx(7 / 3)
    assert stats.quantiles("a", [0.5, 0.25], TRAINING) == [2.5, 1.75]
    assert (stats.feature_min("t"), stats.feature_max("t")) == ("a", "x")
    assert stats.feature_min("b") == 1.0
    assert math.isnan(stats.median("b", VALIDATION))
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        stats.mean("nope")


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0, np.nan, 1.0, 2.0], (1.0, 2.0, 3.0)),  # NaN beside numbers left them unsorted
        (["b", None, "a", np.nan], ("a", "b")),  # texts beside a missing value failed to sort
        (pd.array([3, None, 1], dtype="Int64"), (1, 3)),  # pandas' NA failed to sort
        (pd.Categorical(["b", None, "a"]), ("a", "b")),
    ],
)
def test_categories_sort_the_values_and_put_a_missing_value_last(values, expected):
    x = pd.DataFrame({"v": values})
    ds = Dataset(x_train=x, y_train=pd.Series([0] * len(x), name="y"), feature_names=["v"], categorical_features=["v"],
                 target_name="y")
    categories = ds.get_feature_categories("v")
    assert categories[:-1] == expected and pd.isna(categories[-1])
    assert not ds.all_identical("v")


def test_combined_std_is_the_population_deviation():
    def one(values):
        x = pd.DataFrame({"v": values})
        return Dataset(x_train=x, y_train=pd.Series([0] * len(values), name="y"), feature_names=["v"],
                       continuous_features=["v"], target_name="y")
    a, b = one([1.0, 3.0]), one([5.0, 7.0])
    assert a.feature_combined_std(b, "v") == pytest.approx(np.std([1, 3, 5, 7]))
    assert a.feature_combined_std(b, "v", ALL, "`v` > 2") == pytest.approx(np.std([3, 5, 7]))
    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        a.feature_combined_std(OtherBackend(), "v")


def test_metric_calculation_params(data):
    x, y = data
    p = pd.Series(np.arange(15) % 2, name="pred")
    ds = build(x, y, predictions=p)
    features, predictions, target, protected = ds.get_metric_calculation_params("`age2` > 4")
    rows = x.iloc[9:12].reset_index(drop=True)["age2"] > 4
    assert features.index.tolist() == list(range(int(rows.sum())))
    assert features.columns.tolist() == ["age2", "gender", "weight"]
    assert predictions.tolist() == p.iloc[9:12].reset_index(drop=True)[rows].tolist()
    assert target.tolist() == y.iloc[9:12].reset_index(drop=True)[rows].tolist()
    assert protected is None
    plain = build(x, y).get_metric_calculation_params()
    assert plain[1] is None and len(plain[0]) == 3


# ---------------------------------------------------------------- profiles


@pytest.fixture
def animals():
    x = pd.DataFrame({"Animal": ["Falcon", "Falcon", "Parrot", "Parrot"], "Weight": [1.5, 1.7, 0.5, 0.6]})
    y = pd.Series([380.0, 370.0, 24.0, 26.0], name="Max Speed")
    return Dataset(x_train=x, y_train=y, feature_names=["Animal", "Weight"], categorical_features=["Animal"],
                   continuous_features=["Weight"], target_name="Max Speed", target_categorical=False)


def test_data_profile(animals):
    profile = animals.generate_data_profile()
    assert profile.name == "" and profile.hash == ""
    animal, weight, speed = profile.feature_profiles
    assert (animal.feature, animal.type, animal.distinct_values, animal.missing_values) == ("Animal", FeatureType.Categorical, 2, 0)
    assert math.isnan(animal.minimum) and math.isnan(animal.maximum)
    assert (weight.type, weight.minimum, weight.maximum, weight.distinct_values) == (FeatureType.Continuous, 0.5, 1.7, 4)
    assert (speed.type, speed.minimum, speed.maximum) == (FeatureType.Continuous, 24, 380)


def test_grouped_data_profile(animals):
    profiles = animals.generate_data_profile(group_by="Animal").feature_profiles
    assert [p.condition for p in profiles] == ['"Animal" = "Falcon"'] * 3 + ['"Animal" = "Parrot"'] * 3
    assert [p.distinct_values for p in profiles] == [1, 4, 4, 1, 4, 4]
    assert (profiles[1].minimum, profiles[1].maximum, profiles[4].minimum, profiles[4].maximum) == (1.5, 1.7, 0.5, 0.6)


def test_profile_of_dates_and_missing_values():
    days = pd.date_range("2022-10-25", "2022-11-03")
    x = pd.DataFrame({"day": days, "c": ["a", None, "b", np.nan, "a", "a", "b", "a", "a", "a"]})
    ds = Dataset(x_train=x, y_train=pd.Series(range(10), name="y"), feature_names=["day", "c"], categorical_features=["c"], date_features=["day"],
                 target_name="y")
    day, c, _ = ds.generate_data_profile().feature_profiles
    assert day.type == FeatureType.Date
    assert day.minimum == (days[0] - pd.Timestamp("1970-01-01")).value
    assert day.maximum == (days[-1] - pd.Timestamp("1970-01-01")).value
    assert (c.distinct_values, c.missing_values, c.missing_values_percentage) == (2, 2, 0.2)


def test_profile_of_a_zoned_date_column_counts_from_the_epoch_in_utc():
    days = pd.date_range("2022-10-25", "2022-11-03", tz="Europe/Warsaw")
    x = pd.DataFrame({"day": days})
    ds = Dataset(x_train=x, y_train=pd.Series(range(10), name="y"), feature_names=["day"], date_features=["day"], target_name="y")
    day = ds.generate_data_profile().feature_profiles[0]
    utc = pd.Timestamp("1970-01-01", tz="UTC")
    assert (day.minimum, day.maximum) == ((days[0] - utc).value, (days[-1] - utc).value)


def test_profile_of_a_nullable_continuous_column():
    x = pd.DataFrame({"n": pd.array([4, None, 1, 7], dtype="Int64")})
    ds = Dataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=["n"], continuous_features=["n"],
                 target_name="y")
    n = ds.generate_data_profile().feature_profiles[0]
    assert (n.minimum, n.maximum, n.missing_values, n.distinct_values) == (1, 7, 1, 4)


def test_profile_of_an_empty_dataset_has_no_division_error():
    ds = Dataset(feature_names=["v"], continuous_features=["v"])
    profile = ds.get_feature_profile("v", [], FeatureType.Continuous)
    assert math.isnan(profile.minimum) and math.isnan(profile.missing_values_percentage)


def profile_counts_by_numpy(values):
    """(distinct, missing) of a non-continuous profile as numpy's conversion and a set count them."""
    nulls = np.asarray(pd.isnull(values), dtype=bool)
    kept = np.asarray(values)[~nulls] if len(values) else []
    return len(set(kept)), int(np.count_nonzero(nulls))


class Text(str):
    pass


def own_objects(texts):
    """The texts, each cell a str object of its own, as a table read from a file holds them."""
    return [(t + "!")[:-1] for t in texts]


PROFILED_LISTS = {
    "texts": own_objects(["b", "a", "b", "c"] * 50),
    "texts with None": ["a", None, "b", "a"],
    "texts with NaN": ["a", math.nan, "b", "a", math.nan],
    "texts with pandas' NA": ["a", pd.NA, "b"],
    "texts differing after a NUL": ["v\x001", "v\x003", "v\x001"],
    "trailing NUL, which numpy's fixed-width text drops": ["a\x00", "a", "b"],
    "trailing NUL beside None, kept in an object array": ["a\x00", "a", None],
    "one-, two- and four-byte texts": ["é", "€", "😀", "", "é", "a" * 30],
    "a str subclass": [Text("a"), "a", "b"],
    "texts and numbers": ["1", 1, "a"],
    "numpy texts": [np.str_("a"), "a"],
    "None only": [None, None],
    "empty": [],
}


@pytest.mark.parametrize("atype", [FeatureType.Categorical, FeatureType.ID])
@pytest.mark.parametrize("values", PROFILED_LISTS.values(), ids=PROFILED_LISTS.keys())
def test_profile_counts_texts_as_numpy_converts_them(values, atype):
    ds = Dataset(feature_names=["v"], categorical_features=["v"])
    profile = ds.get_feature_profile("v", values, atype)
    assert (profile.distinct_values, profile.missing_values) == profile_counts_by_numpy(values)
    assert type(profile.distinct_values) is int and type(profile.missing_values) is int
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)


# ---------------------------------------------------------------- histograms


def one_column(values, name="col"):
    x = pd.DataFrame({name: values})
    return Dataset(x_train=x, y_train=pd.Series([0] * len(values), name="y"), feature_names=[name],
                   categorical_features=[name], target_name="y")


@pytest.mark.parametrize(
    "values, labels, counts",
    [
        (["male", "male", "female", "male", "female", "male"], ["male", "female"], [4, 2]),
        (["low", "medium", "high", "low", "high", "low"], ["low", "high", "medium"], [3, 2, 1]),
        (["US", "FR", "US", "FR", "FR", "FR"], ["FR", "US"], [4, 2]),
        ([0, 0, 1, 0, 1, 0], ["0", "1"], [4, 2]),
        ([0, 1, 2, 0, 2, 0], ["0", "1", "2"], [3, 1, 2]),
        ([0, 1, 0, 1, 1, 1], ["0", "1"], [2, 4]),
    ],
)
def test_histogram_examples(values, labels, counts):
    assert one_column(values).histogram("col") == [labels, counts]


def test_histogram_bins():
    floats = np.random.default_rng(1).random(40)
    labels, counts = one_column(floats).histogram("col")
    assert len(labels) == len(counts) == 15 and sum(counts) == 40
    assert len(one_column(np.arange(100)).histogram("col")[0]) == 100
    assert len(one_column(np.arange(101)).histogram("col")[0]) == 15
    assert len(one_column([1, 2, 2.5, 3]).histogram("col", bins=4)[0]) == 4


def test_histogram_with_missing_numbers():
    labels, counts = one_column([0.0, 1.0, np.nan, 1.0, 2.0]).histogram("col")
    assert labels == ["0", "1", "2"] and counts == [1, 2, 1]
    labels, counts = one_column([0.5, np.nan, 2.25]).histogram("col", bins=3)
    assert sum(counts) == 2
    assert one_column([np.nan, np.nan]).histogram("col") == [[], []]


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")  # pandas' convert_dtypes
def test_histogram_leaves_infinities_out_like_missing_numbers():
    labels, counts = one_column([0.0, np.inf, 1.0, -np.inf, 1.0]).histogram("col")
    assert labels == ["0", "1"] and counts == [1, 2]
    assert sum(one_column([0.5, np.inf, 2.25, 1.1]).histogram("col", bins=3)[1]) == 3


def value_counts_histogram(column, bins=15):
    """The histogram as pandas' value_counts computes it on the converted column."""
    from ruko.datasets.utils import str_index
    if column.dtype == object or not pd.api.types.is_numeric_dtype(column.dtype):
        counts = column.value_counts(sort=False)
        if column.dtype == object or isinstance(column.dtype, pd.StringDtype):
            counts = counts.sort_values(ascending=False, kind="stable")
        return [[str_index(k, True) for k in counts.index], [int(c) for c in counts]]
    values = pd.Series(column.to_numpy(dtype="float64", na_value=np.nan))
    values = values.where(np.isfinite(values))
    distinct = values.dropna().unique()
    if len(distinct) == 0:
        return [[], []]
    encoded = len(distinct) <= 100 and all(abs(d) <= 9e18 and d == int(d) for d in distinct)
    counts = values.value_counts(bins=len(distinct) if encoded else bins, sort=False)
    return [[str_index(k, encoded) for k in counts.index], [int(c) for c in counts]]


HISTOGRAM_COLUMNS = {
    "floats with missing and infinite": np.where(np.arange(500) % 7 == 0, np.nan,
                                                 np.where(np.arange(500) % 11 == 0, np.inf,
                                                          np.random.default_rng(3).normal(0, 1e3, 500))),
    "values on the bin edges": np.repeat(np.linspace(-2.0, 4.0, 16), 3),
    "whole numbers, 100 distinct": np.arange(-50, 50).repeat(2),
    "whole floats, 101 distinct": np.arange(101, dtype="float64"),
    "one value": np.full(9, 7.0),
    "one negative zero and zero": np.array([-0.0, 0.0, 1.5, 0.0]),
    "booleans": np.array([True, False, True, True]),
    "nullable integers": pd.array([1, None, 3, 3, 250], dtype="Int64"),
    "texts": np.array(["b", "a", "b", None, "c"], dtype=object),
    "texts tied, each cell its own object": np.array([str(k % 7) + "x" for k in range(200)] + [np.nan, pd.NA],
                                                     dtype=object),
    "string dtype": pd.array(["q", None, "p", "q", "p", "r"], dtype="string"),
    "texts and numbers": np.array(["1", 1, 1.0, True, "a", None], dtype=object),
    "categories": pd.Categorical(["x", "y", "x", None]),
}


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")  # pandas' convert_dtypes
@pytest.mark.parametrize("values", HISTOGRAM_COLUMNS.values(), ids=HISTOGRAM_COLUMNS.keys())
def test_histogram_agrees_with_value_counts(values):
    data = one_column(values)
    assert data.histogram("col") == value_counts_histogram(data.to_dataframe()["col"])
    assert data.histogram("col", bins=4) == value_counts_histogram(data.to_dataframe()["col"], bins=4)


def test_text_histogram_tells_every_character_apart():
    texts = ["v\x001", "v\x003", "é", "€", "😀", "", "a" * 20, "v"]
    rng = np.random.default_rng(4)
    values = np.array(own_objects(texts[k] for k in rng.integers(0, len(texts), 3000)), dtype=object)
    expected = collections.Counter(values).most_common()  # ties in order of first appearance
    assert one_column(values).histogram("col") == [[t for t, _ in expected], [c for _, c in expected]]


def test_histogram_of_unknown_column(ds):
    with pytest.raises(ValueError, match="^No feature, protected feature, prediction or target nope in dataset.$"):
        ds.histogram("nope")
    assert ds.histogram("income")[1] == ds.target.value_counts().sort_index().tolist()


# ---------------------------------------------------------------- row checks


@pytest.fixture
def rows():
    x = pd.DataFrame(
        {
            "id": range(1, 11),
            "gender": [0, 1] * 5,
            "age1": [1, 2, 3, 1, 2, 3, 1, 2, 3, 1],
            "age2": [4, 5, 6, 7, 8, 9, 10, 11, 12, 13],
            "age3": [3, 6, 7, 8, 9, 10, 11, 12, 13, 14],
        }
    )
    y = pd.Series([0, 1, 0, 1, 0, 1, 0, 1, 0, 1], name="income")
    return x, y


def rows_dataset(x, y, ids=("id",)):
    return Dataset(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["gender"],
                   continuous_features=[c for c in x.columns if c.startswith("age") or (c == "id" and not ids)],
                   id_features=list(ids),
                   target_name="income")


def test_ordering_check(rows):
    x, y = rows
    ds = rows_dataset(x, y)
    assert list(ds.check_column_ordering_violations("age3", "age1")) == []
    found = list(ds.check_column_ordering_violations("age3", "age2"))
    assert [label for label, _ in found] == [0]
    row = found[0][1]
    assert row.index.tolist() == ["order_violation_id", "age2", "age3"]
    assert row["order_violation_id"] == "id=1"
    x2 = x.copy()
    x2.loc[7, "age2"] = 20
    assert [r["order_violation_id"] for _, r in rows_dataset(x2, y).check_column_ordering_violations("age3", "age2")] == ["id=1", "id=8"]
    two = [r["order_violation_id"] for _, r in ds.check_column_ordering_violations("age3", "age2", ids=["id", "id"])]
    assert two == ["id=1|id=1"]
    assert list(ds.check_column_ordering_violations("age2", "age2")) == []
    assert [label for label, _ in ds.check_column_ordering_violations("income", "gender")] == []
    assert "order_violation_id" not in ds.all_features.columns


def test_ordering_check_without_ids_and_with_missing_values(rows):
    x, y = rows
    x = x.astype({"age2": float})
    x.loc[0, "age3"] = np.nan
    x.loc[4, "age2"] = 30.0
    found = list(rows_dataset(x, y, ids=()).check_column_ordering_violations("age3", "age2"))
    assert [(label, r["order_violation_id"]) for label, r in found] == [(4, 4)]
    found = list(rows_dataset(x, y).check_column_ordering_violations("age3", "age2"))
    assert found[0][1]["order_violation_id"] == "id=5.0"  # a whole-row view of numbers reads ints as floats


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ds: ds.check_column_ordering_violations("nope", "other"), "Feature or target nope does not exist."),
        (lambda ds: ds.check_column_ordering_violations("age3", "nope"), "Feature or target nope does not exist."),
        (lambda ds: ds.check_column_ordering_violations("age3", "age2", ids=("id", "gender")), "gender is not a valid id feature."),
        (lambda ds: ds.check_duplicate_row_violations(ids=("gender",)), "gender is not a valid id feature."),
    ],
)
def test_row_check_errors(rows, call, message):
    with pytest.raises(ValueError) as info:
        call(rows_dataset(*rows))
    assert str(info.value) == message


def test_duplicate_check(rows):
    x, y = rows
    x = x.copy()
    x.loc[[2, 5, 8], ["gender", "age1", "age2", "age3"]] = [1, 3, 6, 7]
    y = y.copy()
    y.iloc[[2, 5, 8]] = 1
    ds = rows_dataset(x, y, ids=())
    assert list(ds.check_duplicate_row_violations()) == []  # the unique id column is part of the default subset
    found = list(ds.check_duplicate_row_violations(("age2", "age1")))
    assert [label for label, _ in found] == [2, 5, 8]
    assert [r["duplicate_record_id"] for _, r in found] == [0, 1, 2]
    assert found[0][1].index.tolist() == ["id", "gender", "age1", "age2", "age3", "income", "duplicate_record_id"]
    same = [label for label, _ in ds.check_duplicate_row_violations(("age1", "age2", "age1"))]
    assert same == [2, 5, 8]
    with_ids = rows_dataset(x, y)
    assert [r["duplicate_record_id"] for _, r in with_ids.check_duplicate_row_violations(("age2",))] == ["id=3", "id=6", "id=9"]


def test_duplicate_check_ignores_rows_with_missing_values():
    x = pd.DataFrame({"a": [1.0, 1.0, np.nan, np.nan], "b": [2, 2, 3, 3]})
    ds = Dataset(x_train=x, y_train=pd.Series([0, 0, 0, 0], name="y"), feature_names=["a", "b"],
                 continuous_features=["a", "b"], target_name="y")
    assert [label for label, _ in ds.check_duplicate_row_violations()] == [0, 1]


@pytest.mark.filterwarnings("error")
def test_duplicate_check_on_a_category_column_with_unused_categories():
    x = pd.DataFrame({"c": pd.Categorical(["u", "v", "u"], categories=["u", "v", "w"]), "b": [1, 2, 1]})
    ds = Dataset(x_train=x, y_train=pd.Series([0, 0, 0], name="y"), feature_names=["c", "b"],
                 categorical_features=["c"], continuous_features=["b"], target_name="y")
    assert [label for label, _ in ds.check_duplicate_row_violations()] == [0, 2]


def test_missing_ids_check():
    x = pd.DataFrame({"id": [1.0, None, 3.0, np.nan], "k1": ["a", "b", "c", "d"], "k2": [10, 20, 30, 40], "v": [0, 1, 0, 1]})
    ds = Dataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=["id", "k1", "k2", "v"],
                 continuous_features=["v"], id_features=["id", "k1", "k2"], target_name="y")
    found = list(ds.check_missing_ids("id", primary_ids=[]))
    assert [(label, r["missing_record_id"]) for label, r in found] == [(1, 1), (3, 3)]
    found = list(ds.check_missing_ids("id"))
    ids = [r["missing_record_id"] for _, r in found]
    assert sorted(ids[0].split("|")) == ["k1=b", "k2=20"]
    assert "missing_record_id" not in ds.all_features.columns
