import dataclasses
import inspect
import json
import pathlib
import uuid

import pandas as pd
import pytest

import ruko
from ruko import config
from ruko.biasparams import BiasParams
from ruko.config import (
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    _build_actual_config,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    ruko_config,
    ruko_pipeline_details,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)


@pytest.fixture(autouse=True)
def empty_stack():
    clear_config()
    yield
    clear_config()


@pytest.fixture
def write_config(tmp_path):
    def write(content, name="config.json"):
        path = tmp_path / name
        path.write_text(json.dumps(content))
        return path

    return write


def test_nothing_active():
    assert get_config() is None
    assert get_function_config() is None
    assert get_pipeline_details() is None


def test_ruko_config_block_and_load_config(write_config):
    path = write_config({"success": "ok"})
    with ruko_config(str(path)) as target:
        assert target is None
        assert get_config() == {"success": "ok"}
    assert get_config() is None
    with ruko_config(pathlib.Path(path)):
        assert get_config() == {"success": "ok"}
    loaded = load_config(path)
    assert loaded == {"success": "ok"} and get_config() is loaded


def test_nested_blocks_and_exceptions(write_config):
    outer, inner = write_config({"n": 1}, "a.json"), write_config({"n": 2}, "b.json")
    with ruko_config(outer):
        with ruko_config(inner):
            assert get_config() == {"n": 2}
        assert get_config() == {"n": 1}
        with pytest.raises(KeyError):
            with ruko_config(inner):
                raise KeyError("inner")
        assert get_config() == {"n": 1}
    assert get_config() is None


def test_block_restores_depth_after_load_or_clear_inside(write_config):
    base, block, extra = (write_config({"n": i}, f"{i}.json") for i in range(3))
    load_config(base)
    with ruko_config(block):
        load_config(extra)
    assert get_config() == {"n": 0}
    with pytest.raises(ValueError, match="original"):
        with ruko_config(block):
            clear_config()
            raise ValueError("original")
    assert get_config() is None


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError), (b"{not json", ValueError)])
def test_unreadable_file_leaves_stack_unchanged(tmp_path, content, error):
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        with ruko_config(path):
            pytest.fail("block must not run")
    with pytest.raises(error):
        load_config(path)
    assert get_config() is None


def test_utf16_file(tmp_path):
    path = tmp_path / "wide.json"
    path.write_bytes(json.dumps({"a": [1, float("nan")]}).encode("utf-16"))
    assert load_config(path)["a"][0] == 1


def test_clear_config_leaves_other_state(write_config):
    clear_config()
    path = write_config({"x": 1})
    load_config(path)
    load_config(path)
    with ruko_pipeline_details("p"):
        clear_config()
        assert get_config() is None
        assert get_pipeline_details().name == "p"


def test_pipeline_details():
    with ruko_pipeline_details("Data issues") as first:
        assert first.name == "Data issues"
        assert str(uuid.UUID(first.run_id)) == first.run_id and len(first.run_id) == 36
        with ruko_pipeline_details("inner", "run-7") as inner:
            assert inner == PipelineDetails("inner", "run-7")
            assert get_pipeline_details() == inner
        assert get_pipeline_details() is first
    with ruko_pipeline_details("Data issues") as second:
        assert second.run_id != first.run_id
    assert get_pipeline_details() is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.name = "x"
    assert repr(PipelineDetails("a", "b")) == "PipelineDetails(name='a', run_id='b')"
    assert hash(PipelineDetails("a", "b")) == hash(PipelineDetails("a", "b"))


def test_encoder():
    params = BiasParams("gender", "M", "F", 1, 0)
    assert json.dumps(params, cls=DataclassEnhancedJSONEncoder) == (
        '{"protected": "gender", "privileged": "M", "unprivileged": "F", '
        '"positive_outcome_label": 1, "negative_outcome_label": 0}'
    )
    assert json.loads(json.dumps([params], cls=DataclassEnhancedJSONEncoder))[0]["protected"] == "gender"
    for bad in (BiasParams, {1, 2}, pd.DataFrame({"a": [1]})):
        with pytest.raises(TypeError):
            json.dumps(bad, cls=DataclassEnhancedJSONEncoder)


def test_bias_params_record():
    params = BiasParams(protected="gender", privileged=["M"], unprivileged="F", positive_outcome_label=1,
                        negative_outcome_label=0)
    assert params.protected == "gender" and params.privileged == ["M"]
    assert BiasParams(None, None, None, None, None) == BiasParams(None, None, None, None, None)
    other = dataclasses.replace(params, negative_outcome_label=2)
    assert other != params
    with pytest.raises(TypeError):
        {params}
    with pytest.raises(TypeError):
        BiasParams("a", "b", "c", "d")
    round_trip = BiasParams(**json.loads(json.dumps(params, cls=DataclassEnhancedJSONEncoder)))
    assert round_trip == params
    assert repr(BiasParams("a", 1, None, [1], 0)) == (
        "BiasParams(protected='a', privileged=1, unprivileged=None, positive_outcome_label=[1], "
        "negative_outcome_label=0)"
    )


# ---------------------------------------------------------------- decorators

def test_decorated_function_keeps_its_identity():
    def example(a, b=2):
        """Adds."""
        return a + b

    wrapped = use_config_for_missing_args(example)
    assert wrapped.__name__ == "example" and wrapped.__doc__ == "Adds."
    assert wrapped.__wrapped__ is example
    assert inspect.signature(wrapped) == inspect.signature(example)


def test_values_from_section_and_record(write_config):
    records = []

    @use_config_for_missing_args
    def example(a, b):
        records.append(get_function_config())
        return a + b

    assert example(9, 10) == 19
    assert records[-1] == {"example": {"a": 9, "b": 10}}
    with ruko_config(write_config({"example": {"a": 99, "b": 100}})):
        assert example() == 199
        assert example(1) == 101
    assert get_function_config() is None
    assert config._current_overriden_config["example"] == {"a": 1, "b": 100}


def test_none_argument_is_not_replaced(write_config):
    @use_config_for_missing_args
    def example(a, b=5):
        return a, b

    with ruko_config(write_config({"example": {"a": 1, "b": 2}})):
        assert example(None) == (None, 2)


def test_missing_required_argument_keeps_name_stack(write_config):
    @use_config_for_missing_args
    def example(a, c):
        return a

    depth = len(config._current_scan_names)
    with ruko_config(write_config({"example": {"a": 1}})):
        with pytest.raises(TypeError):
            example()
    assert len(config._current_scan_names) == depth


def test_bias_params_section(write_config):
    section = {
        "bias_params": {"protected": "sex", "privileged": "Male", "unprivileged": "Female",
                        "positive_outcome_label": ">50K", "negative_outcome_label": "<=50K"},
        "name": "adult",
        "splits": [0.8, 0.1, 0.1],
    }

    @use_config_for_missing_args
    def example(bias_params, name, splits):
        return bias_params, name, splits, get_function_config()["example"]

    with ruko_config(write_config({"example": section})):
        params, name, splits, record = example()
    assert params == BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    assert (name, splits) == ("adult", [0.8, 0.1, 0.1])
    assert record["bias_params"] is params

    with ruko_config(write_config({"example": {"bias_params": None}})):
        with pytest.raises(TypeError):
            example(name="n", splits=[])


def test_keyword_wins_over_positional_and_surplus_is_dropped():
    @use_config_for_missing_args
    def example(a, b):
        return a, b

    assert example(1, 2, 3) == (1, 2)
    assert example(1, 2, a=5) == (5, 2)


def test_extras_fill_var_keyword_parameter(write_config):
    @use_config_for_missing_args
    def example(a, b=2, **kwargs):
        return kwargs, get_function_config()["example"]

    with ruko_config(write_config({"example": {"extras": {"c": 3}}})):
        kwargs, record = example(1)
        assert kwargs == {"c": 3}
        assert record == {"a": 1, "b": 2, "extras": {"c": 3}}
        assert example(1, 5)[0] == {"c": 3}


def test_section_not_read_when_nothing_missing(write_config):
    @use_config_for_missing_args
    def example(a, b):
        return get_function_config()["example"]

    with ruko_config(write_config({"example": {"a": 1, "extras": {"z": 1}}})):
        assert example(None, 2) == {"a": None, "b": 2}


def test_parameter_named_extras_receives_section_value(write_config):
    @use_config_for_missing_args
    def example(a, extras=None):
        return extras

    with ruko_config(write_config({"example": {"extras": {"c": 3}}})):
        assert example(1) == {"c": 3}


def test_section_decorator(write_config):
    def dataset(cls, name, extras=None, **kwargs):
        return name, extras, kwargs, get_function_config()

    wrapped = use_config_section_for_missing_args("dataset")(dataset)
    with ruko_config(write_config({"dataset": {"name": "n", "extras": {"c": 1}}})):
        name, extras, kwargs, record = wrapped(object)
    assert (name, extras, kwargs) == ("n", {"c": 1}, {})
    assert list(record) == ["dataset"] and "cls" not in record["dataset"]


def test_record_contents():
    @use_config_for_missing_args
    def example(self, table, params, default=7, unset=None):
        return get_function_config()["example"]

    record = example("me", pd.DataFrame({"x": [1]}), BiasParams(1, 2, 3, 4, 5))
    assert "self" not in record and "table" not in record
    assert record["default"] == 7 and record["unset"] is None
    assert record["params"] == BiasParams(1, 2, 3, 4, 5)


def test_undeclared_keyword_goes_under_extras():
    @use_config_for_missing_args
    def example(a, **kw):
        return get_function_config()["example"]

    assert example(1, number_of_bins=20) == {"a": 1, "extras": {"number_of_bins": 20}}
    assert example(1, extras=0, other=2) == {"a": 1, "extras": 0, "other": 2}


def test_null_values_with_a_section(write_config):
    @use_config_for_missing_args
    def example(a, b=None, c=None, d=None):
        return get_function_config()["example"]

    with ruko_config(write_config({"example": {"c": None, "a": 1}})):
        assert example() == {"a": 1, "c": None}


def test_nested_calls_keep_one_record_per_call():
    seen = []

    @use_config_for_missing_args
    def inner(x):
        seen.append(("inner", get_function_config()))

    @use_config_for_missing_args
    def outer(depth):
        seen.append(("outer-before", get_function_config()))
        if depth:
            outer(depth - 1)
            inner(5)
        seen.append(("outer-after", get_function_config()))

    outer(1)
    assert seen[0] == ("outer-before", {"outer": {"depth": 1}})
    assert seen[1] == ("outer-before", {"outer": {"depth": 0}})
    assert seen[3] == ("inner", {"inner": {"x": 5}})
    assert seen[4] == ("outer-after", {"outer": {"depth": 1}})
    assert get_function_config() is None


def test_build_actual_config_directly():
    def f(self, a, b=3, *args, **kwargs):
        pass

    sig = inspect.signature(f)
    record = _build_actual_config(function_sig=sig, arg_names=list(sig.parameters),
                                  current_wrapped_args={"self": 1, "a": {1, 2}, "z": 4}, default_params=None)
    assert record == {"b": 3, "extras": {"z": 4}}


def test_public_names_are_the_same_objects():
    assert ruko.load_config is config.load_config
    assert ruko.ruko_pipeline_details is config.ruko_pipeline_details
