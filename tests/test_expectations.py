"""Expectation checks through Great Expectations: the optional import, validators per dataset,
JSON suites (and what they may call), suites derived from data profiles, flattened results.
Failures are checked against what pandas finds in the same rows."""
import gc
import math
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import ruko.expectations as rx
from ruko.dataprofile import FeatureDataProfile, FeatureType
from ruko.datasets.pandas import SimplePandasDataset

gx = pytest.importorskip("great_expectations") if os.environ.get("CI") != "true" else __import__("great_expectations")


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=300)


# ---------------------------------------------------------------- the optional import

def test_library_loads_and_refuses_politely_without_the_package():
    run = run_python("""
        import sys, types
        sys.modules["ruko_web_api"] = types.ModuleType("ruko_web_api")
        sys.modules["great_expectations"] = None
        import ruko, ruko.expectations as rx, ruko.pipelines.ge_pipeline
        assert rx.gx is rx.NO_GE_MODULE
        assert not hasattr(rx, "EphemeralDataContext")
        for call in (lambda: rx.get_validator(object()), lambda: rx.get_context(None)):
            try:
                call()
            except ImportError as error:
                assert str(error) == "Great Expectations module must be installed to use this functionality", error
            else:
                raise AssertionError("no ImportError")
        print("ok")
    """)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr[-3000:]


def test_package_is_imported_on_first_use_only():
    run = run_python("""
        import sys, types
        sys.modules["ruko_web_api"] = types.ModuleType("ruko_web_api")
        import ruko, ruko.expectations as rx
        assert "great_expectations" not in sys.modules
        import great_expectations
        assert rx.gx is great_expectations and rx.Context.__name__ == "AbstractDataContext"
        print("ok")
    """)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr[-3000:]


def test_unknown_module_attribute_is_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'nothing_here'"):
        rx.nothing_here  # noqa: B018


# ---------------------------------------------------------------- datasets

def people(rows=40, seed=3):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "ID": np.arange(rows),
        "age": rng.integers(18, 70, rows).astype(float),
        "city": rng.choice(["Oslo", "Lima", "O'Hare \"Town\""], rows),
        "weight": rng.normal(70, 10, rows).round(1),
    })
    x.loc[[3, 17], "age"] = np.nan
    y = pd.Series(rng.integers(0, 2, rows), name="income")
    return x, y


def dataset_of(x, y, name="people"):
    a, b = len(x) * 6 // 10, len(x) * 8 // 10
    return SimplePandasDataset(
        x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:], y_train=y.iloc[:a], y_valid=y.iloc[a:b],
        y_test=y.iloc[b:], feature_names=list(x.columns), categorical_features=["city"],
        continuous_features=["age", "weight"], id_features=["ID"], target_name=y.name, name=name)


@pytest.fixture
def frame():
    return people()


@pytest.fixture
def dataset(frame):
    return dataset_of(*frame)


def suite_names(validator):
    return [e.expectation_type for e in validator.get_expectation_suite().expectations]


# ---------------------------------------------------------------- validators

class TestValidators:
    def test_same_validator_while_it_lives_context_ignored(self, dataset):
        first = rx.get_validator(dataset)
        other = rx.get_context(dataset_of(*people(seed=9)))
        assert rx.get_validator(dataset, other) is first
        assert rx.get_context(dataset) is first.data_context is not other

    def test_equal_datasets_get_separate_validators(self, frame):
        a, b = dataset_of(*frame), dataset_of(*frame)
        va, vb = rx.get_validator(a), rx.get_validator(b)
        assert va is not vb and va.data_context is not vb.data_context

    def test_released_validator_is_rebuilt_with_an_empty_suite(self, dataset):
        validator = rx.get_validator(dataset)
        validator.expect_column_values_to_not_be_null(column="age")
        assert suite_names(validator) == ["expect_column_values_to_not_be_null"]
        del validator
        gc.collect()
        assert dataset not in rx._VALIDATORS_BY_DATASET
        assert suite_names(rx.get_validator(dataset)) == []

    def test_fresh_context_holds_datasource_asset_and_suite(self, dataset):
        context = rx.get_context(dataset)
        source = context.datasources[rx.DATASET_NAME]
        assert rx.DATA_ASSET_NAME in source.get_asset_names()
        assert rx.EXPECTATION_SUITE_NAME in context.list_expectation_suite_names()
        assert rx.get_validator(dataset).interactive_evaluation is False

    def test_validator_over_the_callers_context(self, dataset):
        context = rx.EphemeralDataContext(
            project_config=rx.DataContextConfig(store_backend_defaults=rx.InMemoryStoreBackendDefaults()))
        context.sources.add_pandas(name=rx.DATASET_NAME)
        validator = rx.get_validator(dataset, context)
        assert validator.data_context is context and rx.get_context(dataset) is context
        assert list(context.datasources) == [rx.DATASET_NAME]

    def test_batch_request_is_over_the_table_of_each_call(self, frame):
        context = rx.get_context(dataset_of(*frame))
        x, y = frame
        smaller = dataset_of(x.iloc[:10], y.iloc[:10])
        request = rx._get_batch_request(smaller, context)
        source = context.datasources[rx.DATASET_NAME]
        assert list(source.get_asset_names()) == [rx.DATA_ASSET_NAME]
        assert request.data_asset_name == rx.DATA_ASSET_NAME
        assert source.get_asset(rx.DATA_ASSET_NAME).dataframe.equals(smaller.to_dataframe())

    @pytest.mark.parametrize("wrong", [pd.DataFrame({"a": [1]}), None, "people"])
    def test_only_table_backed_datasets(self, wrong):
        before = len(rx._VALIDATORS_BY_DATASET)
        with pytest.raises(TypeError, match="We can only operate on RUKO Pandas datasets"):
            rx.get_validator(wrong)
        assert len(rx._VALIDATORS_BY_DATASET) == before


# ---------------------------------------------------------------- thresholds and results

@pytest.mark.parametrize("kwargs, expected", [
    ({"column": "age", "min_value": 0, "max_value": 120}, (0, 120)),
    ({"column": "age", "mostly": 0.9}, (math.nan, math.nan)),
    ({}, (math.nan, math.nan)),
    ({"min_value": None, "max_value": 5}, (None, 5)),
    ({"max_value": 1, "max_other": 2}, (math.nan, 2)),
])
def test_min_max_threshold(kwargs, expected):
    got = rx.get_min_max_threshold(kwargs)
    assert len(got) == 2
    for side, want in zip(got, expected):
        assert (isinstance(want, float) and math.isnan(want) and math.isnan(side)) or side == want


def fake_result(success, kind, kwargs, counts=None):
    return SimpleNamespace(success=success, expectation_config=SimpleNamespace(expectation_type=kind, kwargs=kwargs),
                           result=counts or {})


def fake_run(*validations):
    return SimpleNamespace(list_validation_results=lambda: [SimpleNamespace(results=list(v)) for v in validations])


def test_expectation_results_flatten_the_first_validation_only():
    run = fake_run(
        [fake_result(False, "expect_column_pair_values_a_to_be_greater_than_b", {"column_list": ["age", "income"]},
                     {"element_count": 9, "unexpected_count": 2}),
         fake_result(True, "expect_table_row_count_to_be_between", {"min_value": 1}),
         fake_result(True, "expect_column_values_to_not_be_null", {"column": "age"})],
        [fake_result(False, "expect_column_values_to_not_be_null", {"column": "other"})])
    got = rx.get_expectation_results(run)
    assert [(r.success, r.name, r.column, r.count, r.failed) for r in got] == [
        (False, "expect_column_pair_values_a_to_be_greater_than_b", "age, income", 9, 2),
        (True, "expect_table_row_count_to_be_between", None, None, None),
        (True, "expect_column_values_to_not_be_null", "age", None, None)]
    assert got[1].threshold[0] == 1 and math.isnan(got[2].threshold[0]) and math.isnan(got[2].threshold[1])
    assert rx.ExpectationResult.__doc__ == "Normalised expectation result"
    assert rx.get_expectation_results(fake_run()) == [] and rx.get_expectation_results(fake_run([])) == []


# ---------------------------------------------------------------- JSON suites

class TestJsonSuites:
    def test_entries_become_expectations_with_their_keywords(self, dataset):
        validator = rx.get_validator(dataset)
        rx.add_json_suite_to_validator(validator, [
            {"expect_column_values_to_not_be_null": "age"},
            {"expect_column_values_to_be_between": {"column": "weight", "min_value": 0, "max_value": 120},
             "expect_column_to_exist": "city"},
            {"expect_table_columns_to_match_set": {"column_set": ["ID", "age"], "exact_match": False}},
        ])
        got = [(e.expectation_type, dict(e.kwargs)) for e in validator.get_expectation_suite().expectations]
        assert got == [
            ("expect_column_values_to_not_be_null", {"column": "age"}),
            ("expect_column_values_to_be_between", {"column": "weight", "min_value": 0, "max_value": 120}),
            ("expect_column_to_exist", {"column": "city"}),
            ("expect_table_columns_to_match_set", {"column_set": ["ID", "age"], "exact_match": False}),
        ]
        rx.add_json_suite_to_validator(validator, [])
        assert len(suite_names(validator)) == 4

    @pytest.mark.parametrize("entry, error, text", [
        ({"save_expectation_suite": {}}, ValueError, "'save_expectation_suite'"),
        ({"__class__": "age"}, ValueError, "'__class__'"),
        ({"expect_nothing_of_the_kind": "age"}, ValueError, "'expect_nothing_of_the_kind'"),
        ({"expect_column_values_to_not_be_null": "age", "get_expectation_suite": {}}, ValueError, "'get_expectation_suite'"),
        ({5: "age"}, ValueError, "5"),
        ("expect_column_values_to_not_be_null", TypeError, "must be a map"),
        ({"expect_column_values_to_not_be_null": {1: "age"}}, TypeError, "must be texts"),
    ])
    def test_anything_but_an_expectation_is_refused_before_any_call(self, dataset, entry, error, text):
        validator = rx.get_validator(dataset)
        with pytest.raises(error, match=text):
            rx.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "weight"}, entry])
        assert suite_names(validator) == []


    # Great Expectations keeps one expectation per type and domain (the column, the columns or the
    # table, under one row condition and condition parser): of two different entries it would fold,
    # one would never be tested.
    @pytest.mark.parametrize("first, later", [
        ({"expect_column_values_to_be_between": {"column": "age", "min_value": 20, "max_value": 50}},
         {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 200}}),
        ({"expect_column_values_to_not_be_null": "age"},
         {"expect_column_values_to_not_be_null": {"column": "age", "mostly": 0.5}}),
        ({"expect_column_values_to_not_be_null": {"column": "age", "row_condition": 'city == "Oslo"'}},
         {"expect_column_values_to_not_be_null": {"column": "age", "row_condition": 'city == "Oslo"',
                                                  "condition_parser": "pandas", "mostly": 0.9}}),
        ({"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 10}},
         {"expect_table_row_count_to_be_between": {"min_value": 100, "max_value": 1000}}),
        ({"expect_column_pair_values_a_to_be_greater_than_b": {"column_A": "weight", "column_B": "age"}},
         {"expect_column_pair_values_a_to_be_greater_than_b": {"column_A": "weight", "column_B": "age",
                                                               "or_equal": True}}),
        ({"expect_compound_columns_to_be_unique": {"column_list": ["ID", "city"]}},
         {"expect_compound_columns_to_be_unique": {"column_list": ("ID", "city"), "mostly": 0.5}}),
    ])
    def test_entries_the_validator_would_fold_are_refused_naming_both(self, dataset, first, later):
        validator = rx.get_validator(dataset)
        with pytest.raises(ValueError) as error:
            rx.add_json_suite_to_validator(validator, [first, {"expect_column_to_exist": "city"}, later])
        text = str(error.value)
        assert text.startswith(f"JSON suite entries {first!r} and {later!r} ")
        assert "only one of them would be tested" in text
        assert suite_names(validator) == []

    @pytest.mark.parametrize("suite, kept", [
        ([{"expect_column_values_to_not_be_null": "age"}, {"expect_column_values_to_not_be_null": {"column": "age"}}],
         ["expect_column_values_to_not_be_null"]),
        ([{"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 10}}] * 2,
         ["expect_table_row_count_to_be_between"]),
        ([{"expect_column_values_to_not_be_null": "age"}, {"expect_column_values_to_not_be_null": "weight"},
          {"expect_column_values_to_not_be_null": {"column": "age", "row_condition": 'city == "Oslo"'}}],
         ["expect_column_values_to_not_be_null"] * 3),
    ])
    def test_identical_entries_or_other_domains_run(self, dataset, suite, kept):
        validator = rx.get_validator(dataset)
        rx.add_json_suite_to_validator(validator, suite)
        assert suite_names(validator) == kept

    # pandas' query, which Great Expectations calls with a row condition, runs code after "@".
    @pytest.mark.parametrize("row_condition", [
        '@pd.io.common.os.system("touch {marker}") == 0',
        'age > 1 or @pd.io.common.os.system("touch {marker}") == 0',
        '__import__("os").system("touch {marker}") == 0',
        'age.__class__ == 1',
        '`age` > 1 and (city == "Oslo") or [1][0] == 1',
        '`a``ge` > 1',
        5,
    ])
    @pytest.mark.parametrize("parser", ["pandas", "python", "great_expectations__experimental__", None])
    def test_row_conditions_outside_the_condition_grammar_run_nothing(self, dataset, tmp_path, row_condition, parser):
        marker = tmp_path / "ran"
        keywords = {"column": "age", "row_condition": row_condition if isinstance(row_condition, int)
                    else row_condition.format(marker=marker)}
        if parser:
            keywords["condition_parser"] = parser
        validator = rx.get_validator(dataset)
        with pytest.raises(ValueError, match="row_condition of 'expect_column_values_to_not_be_null'"):
            rx.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "weight"},
                                                       {"expect_column_values_to_not_be_null": keywords}])
        assert suite_names(validator) == []
        validator.validate()
        assert not marker.exists()

    @pytest.mark.parametrize("row_condition, rows", [
        ('`city` == "Oslo"', lambda x: x.city == "Oslo"),
        ('age > 30 and not (city in ["Lima", "Oslo"])', lambda x: (x.age > 30) & ~x.city.isin(["Lima", "Oslo"])),
        ('weight >= 70.5 or city != "O\\x27Hare \\"Town\\""', lambda x: (x.weight >= 70.5) | (x.city != "O'Hare \"Town\"")),
        (None, lambda x: pd.Series(True, index=x.index)),
    ])
    def test_row_conditions_of_the_grammar_select_their_rows(self, dataset, frame, row_condition, rows):
        validator = rx.get_validator(dataset)
        rx.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": {
            "column": "age", "row_condition": row_condition, "condition_parser": "pandas"}}])
        result = validator.validate(result_format="COMPLETE").results[0].result
        x = dataset.to_dataframe()
        assert result["element_count"] == int(rows(x).sum())
        assert result["unexpected_count"] == int((rows(x) & x.age.isna()).sum())


# ---------------------------------------------------------------- suites from profiles

def profile(**fields):
    return FeatureDataProfile(feature="f", **fields)


@pytest.mark.parametrize("distinct, margin, bounds", [
    (100, 0.8, (81, 119)), (10, 0.8, (9, 11)), (5, 0.8, (5, 5)), (0, 0.8, (0, 0)),
    (10, 0.5, (5, 15)), (3, 0.5, (2, 4)), (10, 0, (0, 20)), (10, 1, (10, 10)), (10, 1.5, (15, 15)),
])
def test_unique_count_bounds(distinct, margin, bounds):
    for kind in (FeatureType.Categorical, FeatureType.ID, FeatureType.Date):
        entry = rx.expectations_from_data_profile(profile(type=kind, distinct_values=distinct), margin)[0]
        assert entry == {"expect_column_unique_value_count_to_be_between": {
            "column": "f", "min_value": bounds[0], "max_value": bounds[1], "row_condition": None}}


@pytest.mark.parametrize("missing, mostly", [(0.0, 0.8), (0.25, 0.75), (0.02, 0.98), (1.0, 0.0)])
def test_completeness_allows_the_profiled_missing_share(missing, mostly):
    entries = rx.expectations_from_data_profile(profile(minimum=0.0, maximum=99.0, missing_values_percentage=missing))
    assert entries[1] == {"expect_column_values_to_not_be_null": {"column": "f", "mostly": pytest.approx(mostly)}}
    assert entries[0] == {"expect_column_values_to_be_between": {
        "column": "f", "min_value": 0.0, "max_value": 99.0, "mostly": 0.8, "row_condition": None}}


GROUP_CONDITIONS = [
    ('"city" = "Oslo"', '`city` == "Oslo"'),
    ('"city" = "O\'Hare "Town""', '`city` == "O\\x27Hare \\"Town\\""'),
    ('"my col" = 3', '`my col` == 3'),
    ('"g" = -2.5e3', '`g` == -2.5e3'),
    ('"flag" = True', '`flag` == True'),
    ('"d" = 2020-01-01 00:00:00', '`d` == "2020-01-01 00:00:00"'),
    ('"x" = __import__("os")', '`x` == "__import__(\\"os\\")"'),
]


@pytest.mark.parametrize("condition, row_condition", GROUP_CONDITIONS)
def test_group_condition_becomes_a_pandas_row_condition(condition, row_condition):
    entry = rx.expectations_from_data_profile(profile(minimum=1.0, maximum=2.0, condition=condition))[0]
    keywords = entry["expect_column_values_to_be_between"]
    assert keywords["row_condition"] == row_condition and keywords["condition_parser"] == "pandas"


def test_derived_row_conditions_are_accepted_in_suites(dataset):
    validator = rx.get_validator(dataset)
    for condition, _ in GROUP_CONDITIONS:
        rx.add_json_suite_to_validator(validator, rx.expectations_from_data_profile(
            profile(minimum=1.0, maximum=2.0, condition=condition)))
    assert suite_names(validator).count("expect_column_values_to_be_between") == len(GROUP_CONDITIONS)


@pytest.mark.parametrize("condition", ["city = Oslo", '"a`b" = 1', '"it\'s" = 1', ""])
def test_unreadable_group_condition(condition):
    with pytest.raises(ValueError, match="Cannot turn the profile condition"):
        rx.expectations_from_data_profile(profile(condition=condition))


def test_nan_profile_bounds_pass_unchanged():
    keywords = rx.expectations_from_data_profile(profile())[0]["expect_column_values_to_be_between"]
    assert math.isnan(keywords["min_value"]) and math.isnan(keywords["max_value"])
