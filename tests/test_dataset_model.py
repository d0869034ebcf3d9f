"""The dataset model: segments, backends, the abstract dataset kinds, the prediction-cache
interface, the package exports and the data-profile records."""
import abc
import dataclasses
import inspect
import math
import typing

import pandas as pd
import pytest

import ruko.datasets as datasets
from ruko.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType
from ruko.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache, S, T
from ruko.datasets.backend import DataBackend
from ruko.datasets.bias_dataset import BiasDataset
from ruko.datasets.simple_dataset import SimpleDataset

PROPERTIES = (
    "data_backend overall_checksum checksum history id name number_of_features number_of_id_features "
    "number_of_date_features number_of_samples number_of_training_samples number_of_validation_samples "
    "number_of_testing_samples all_features features id_features date_features features_training "
    "id_features_training date_features_training target_training features_validation id_features_validation "
    "date_features_validation target_validation features_testing id_features_testing date_features_testing "
    "target_testing target prediction_name has_predictions prediction prediction_training prediction_validation "
    "prediction_testing target_categorical prediction_categorical categorical_features continuous_features "
    "target_name all_feature_names feature_names id_feature_names date_feature_names"
).split()
OPERATIONS = (
    "feature feature_training feature_validation feature_testing filter filter_count is_target_categorical "
    "is_numerical is_categorical_feature is_continuous_feature is_target_continuous is_id_feature is_date_feature "
    "get_restricted_features get_feature_profile generate_data_profile histogram get_feature_categories "
    "get_segment_data all_identical median mean quantiles feature_min feature_max feature_combined_std "
    "compare_feature check_column_ordering_violations check_duplicate_row_violations check_missing_ids "
    "get_metric_calculation_params cache_predictions get_predictions_cache"
).split()
BIAS_MEMBERS = [
    "protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
    "get_protected_metric_calculation_params",
]


def concrete(base, leave_out=()):
    """A subclass of `base` that implements every abstract member except `leave_out`."""
    namespace = {}
    for name in base.__abstractmethods__:
        if name in leave_out:
            continue
        member = inspect.getattr_static(base, name)
        if isinstance(member, property):
            setter = (lambda self, value: None) if member.fset is not None else None
            namespace[name] = property(lambda self, n=name: n, setter)
        else:
            namespace[name] = lambda self, *args, **kwargs: "implemented"
    return type("Concrete" + base.__name__, (base,), namespace)


# ---------------------------------------------------------------- enumerations

def test_dataset_segment_members():
    assert [(m.name, m.value) for m in DatasetSegment] == [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]
    assert DatasetSegment.ALL != 0 and DatasetSegment(2) is DatasetSegment.VALIDATION
    assert {DatasetSegment.TRAINING: 1}[DatasetSegment.TRAINING] == 1


def test_data_backend_members():
    assert [(m.name, m.value) for m in DataBackend] == [("PANDAS", 0), ("SPARK", 1)]
    assert DataBackend(0) is DataBackend.PANDAS
    assert str(DataBackend.SPARK) == "DataBackend.SPARK"
    assert DataBackend.PANDAS != 0 and DataBackend.PANDAS != DataBackend.SPARK
    assert DataBackend.__doc__ is None


# ---------------------------------------------------------------- abstract dataset

def test_abstract_dataset_is_generic_abstract_and_ordered():
    assert type(AbstractDataset) is abc.ABCMeta
    assert AbstractDataset.__parameters__ == (T, S)
    assert typing.Generic in AbstractDataset.__mro__
    assert AbstractDataset.__doc__ == "\n    Abstract dataset class\n    "
    members = [n for n in vars(AbstractDataset) if n in PROPERTIES or n in OPERATIONS]
    assert members == PROPERTIES + OPERATIONS
    assert AbstractDataset.__abstractmethods__ == frozenset(PROPERTIES + OPERATIONS) - {"get_predictions_cache"}
    with pytest.raises(TypeError):
        AbstractDataset()


def test_only_role_lists_have_setters():
    settable = [n for n in PROPERTIES if vars(AbstractDataset)[n].fset is not None]
    assert settable == ["categorical_features", "continuous_features"]
    setter = vars(AbstractDataset)["categorical_features"].fset
    assert list(inspect.signature(setter).parameters) == ["self", "value"]
    assert inspect.signature(setter).parameters["value"].annotation == typing.Sequence[str]


@pytest.mark.parametrize("name, doc_start", [
    ("categorical_features", "Return the names of the categorical features stored in the dataset\n\n"),
    ("continuous_features", "Returns the names of the continuous features stored in the dataset\n\n"),
    ("target_name", "Return the name of the target\n\n"),
    ("id_feature_names", "Return the names of the features that store ids"),
    ("feature_names", "Return the names of the features stored in the dataset excluding the id\n        and date"),
])
def test_property_docstrings(name, doc_start):
    assert vars(AbstractDataset)[name].__doc__.startswith(doc_start)
    assert vars(AbstractDataset)["data_backend"].__doc__ is None


@pytest.mark.parametrize("name, params", [
    ("feature", [("name", inspect.Parameter.empty), ("mask", "")]),
    ("filter", [("condition", inspect.Parameter.empty), ("dataset_segment", DatasetSegment.ALL)]),
    ("quantiles", [("name", inspect.Parameter.empty), ("quantile_vals", inspect.Parameter.empty),
                   ("dataset_segment", DatasetSegment.ALL), ("mask", "")]),
    ("histogram", [("feature_name", inspect.Parameter.empty), ("bins", 15)]),
    ("generate_data_profile", [("group_by", None)]),
    ("check_duplicate_row_violations", [("duplicate_features_subset", None), ("ids", None)]),
    ("check_missing_ids", [("id_feature", inspect.Parameter.empty), ("primary_ids", None)]),
    ("get_metric_calculation_params", [("mask", "")]),
    ("cache_predictions", [("predictions", inspect.Parameter.empty), ("prediction_name", inspect.Parameter.empty),
                           ("condition", inspect.Parameter.empty)]),
])
def test_operation_signatures(name, params):
    parameters = list(inspect.signature(getattr(AbstractDataset, name)).parameters.values())
    assert parameters[0].name == "self"
    assert [(p.name, p.default) for p in parameters[1:]] == params


def test_operations_carry_their_declarations_as_annotations():
    assert typing.get_type_hints(AbstractDataset.feature) == {"name": str, "mask": str, "return": S}
    # The forward reference to the class itself resolves in the module's namespace.
    assert typing.get_type_hints(AbstractDataset.filter)["return"] == AbstractDataset[T, S]
    assert inspect.get_annotations(AbstractDataset.histogram) == {"feature_name": str, "bins": int}
    assert typing.get_type_hints(PredictionCache.get_protected)["return"] == typing.Optional[typing.Union[S, str]]


def test_column_operations_document_their_results():
    doc = AbstractDataset.feature_validation.__doc__
    assert "Returns validation data for the specified feature." in doc
    assert "name (str): The name of the feature." in doc
    assert "S: The validation data for the specified feature" in doc


def test_complete_subclass_instantiates_and_incomplete_ones_do_not():
    dataset = concrete(AbstractDataset)()
    assert dataset.get_predictions_cache() is None  # the interface's own body
    assert dataset.feature("x") == "implemented"
    dataset.categorical_features = ["a"]
    with pytest.raises(AttributeError):
        dataset.target_name = "y"
    for left_out in ("checksum", "filter", "continuous_features"):
        with pytest.raises(TypeError):
            concrete(AbstractDataset, leave_out={left_out})()


def test_dataset_kinds():
    assert SimpleDataset.__bases__ == (AbstractDataset,) or AbstractDataset in SimpleDataset.__bases__
    assert SimpleDataset.__orig_bases__ == (AbstractDataset[T, S],)
    assert BiasDataset.__orig_bases__ == (SimpleDataset[T, S],)
    assert SimpleDataset.__doc__.strip() == "Abstract simple dataset class"
    assert BiasDataset.__doc__.strip() == "Abstract bias dataset class"
    assert SimpleDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__
    assert BiasDataset.__abstractmethods__ - SimpleDataset.__abstractmethods__ == frozenset(BIAS_MEMBERS)
    assert [n for n in vars(BiasDataset) if n in BIAS_MEMBERS] == BIAS_MEMBERS
    bias, simple = concrete(BiasDataset)(), concrete(SimpleDataset)()
    assert isinstance(bias, SimpleDataset) and isinstance(bias, AbstractDataset)
    assert not isinstance(simple, BiasDataset)
    assert inspect.signature(BiasDataset.get_protected_metric_calculation_params).parameters["mask"].default == ""
    with pytest.raises(TypeError):
        concrete(BiasDataset, leave_out={"protected"})()
    with pytest.raises(TypeError):
        SimpleDataset()


def test_subclass_bound_to_tables_and_columns():
    class TableDataset(SimpleDataset[pd.DataFrame, pd.Series]):
        pass

    assert TableDataset.__orig_bases__ == (SimpleDataset[pd.DataFrame, pd.Series],)
    assert TableDataset.__parameters__ == ()
    with pytest.raises(TypeError):
        TableDataset()
    assert isinstance(concrete(TableDataset)(), AbstractDataset)


# ---------------------------------------------------------------- prediction cache

def test_prediction_cache_interface():
    assert type(PredictionCache) is abc.ABCMeta and PredictionCache.__parameters__ == (T, S)
    assert [n for n in vars(PredictionCache) if n.startswith("get_")] == [
        "get_data", "get_target", "get_protected", "get_predicted"]
    assert PredictionCache.__abstractmethods__ == {"get_data", "get_target", "get_protected", "get_predicted"}
    assert inspect.signature(PredictionCache.get_data).parameters["condition"].default is inspect.Parameter.empty
    for name in ("get_target", "get_protected", "get_predicted"):
        assert inspect.signature(getattr(PredictionCache, name)).parameters["condition"].default == ""
    with pytest.raises(TypeError):
        PredictionCache()
    with pytest.raises(TypeError):
        concrete(PredictionCache, leave_out={"get_predicted"})()
    assert concrete(PredictionCache)().get_data("x") == "implemented"


# ---------------------------------------------------------------- package exports

def test_package_exports_in_order():
    expected = ["AbstractDataset", "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
                "calculate_conditional_probs", "DataBackend", "PredictionCache", "DatasetSegment"]
    # The builders join once they are built; everything else is there now, in this order.
    assert datasets.__all__ == [n for n in expected if n in datasets.__all__]
    assert set(expected) - set(datasets.__all__) <= {"SimpleDatasetBuilder", "BiasDatasetBuilder"}
    for name in datasets.__all__:
        assert getattr(datasets, name) is not None
    assert datasets.AbstractDataset is AbstractDataset and datasets.DatasetSegment is DatasetSegment
    for helper in ("Cache", "str_index", "hash_pandas_df", "hash_columns", "PdEncoder"):
        assert helper not in datasets.__all__


# ---------------------------------------------------------------- data profiles

def test_profile_package_and_enumerations():
    import ruko.dataprofile as package
    assert sorted(package.__all__) == ["DataProfile", "DatasetType", "FeatureDataProfile", "FeatureType"]
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]
    assert FeatureType.Date.value == 4 and FeatureType.Date != 4 and DatasetType.Base != 1


def test_feature_profile_defaults_and_frozen():
    profile = FeatureDataProfile("age")
    assert (profile.type, profile.distinct_values, profile.missing_values, profile.missing_values_percentage,
            profile.condition) == (FeatureType.Continuous, 0, 0, 0.0, None)
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)
    assert dataclasses.is_dataclass(profile)
    assert [f.name for f in dataclasses.fields(profile)] == [
        "feature", "type", "distinct_values", "minimum", "maximum", "missing_values", "missing_values_percentage",
        "condition"]
    assert FeatureDataProfile.__doc__ == "A simple data class to represent a data profile for a feature"
    with pytest.raises(dataclasses.FrozenInstanceError):
        profile.feature = "other"
    assert profile.feature == "age"
    assert repr(profile).startswith("FeatureDataProfile(feature='age', type=<FeatureType.Continuous: 2>")


@pytest.mark.parametrize("feature", ["", "   ", "\t\n"])
def test_blank_feature_name_is_refused(feature):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(feature=feature)


def test_feature_name_is_kept_untrimmed_and_must_be_text():
    assert FeatureDataProfile(" age ").feature == " age "
    with pytest.raises(AttributeError):
        FeatureDataProfile(None)


def test_feature_profile_identity_is_feature_and_condition():
    a = FeatureDataProfile("age", FeatureType.Continuous, 10, 1.0, 5.0)
    b = FeatureDataProfile("age", FeatureType.Categorical, 3, missing_values=2)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    grouped = FeatureDataProfile("age", condition='"Country" = "Poland"')
    assert grouped != a and FeatureDataProfile("income") != a
    assert (a == "age") is False


def test_data_profile_adds_and_refuses_duplicates():
    profile = DataProfile(name="data", hash="abc")
    assert profile.type is DatasetType.Base and profile.feature_profiles == []
    first = FeatureDataProfile("age", minimum=1.0)
    profile.add_feature_profile(first)
    profile.add_feature_profile(afeature_profile=FeatureDataProfile("age", condition='"g" = 1'))
    profile.add_feature_profile(FeatureDataProfile("age", condition='"g" = 2'))
    with pytest.raises(ValueError, match='^A profile for "age" already exists.$'):
        profile.add_feature_profile(FeatureDataProfile("age", maximum=9.0))
    with pytest.raises(ValueError, match='^A profile for "age" already exists.$'):
        profile.add_feature_profile(first)
    assert [p.condition for p in profile.feature_profiles] == [None, '"g" = 1', '"g" = 2']
    assert profile.feature_profiles[0] is first


def test_data_profiles_do_not_share_lists_and_have_no_hash():
    one, two = DataProfile("a"), DataProfile("a")
    one.add_feature_profile(FeatureDataProfile("x"))
    assert two.feature_profiles == [] and one != two
    two.add_feature_profile(FeatureDataProfile("x", minimum=3.0))
    assert one == two  # element-wise under the feature-profile equality
    with pytest.raises(TypeError):
        hash(one)
    assert DataProfile.__doc__ == "A simple data class to represent a data profile"
    assert repr(DataProfile("n")) == "DataProfile(name='n', type=<DatasetType.Base: 1>, hash='', feature_profiles=[])"
