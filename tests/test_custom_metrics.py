"""Metric wrappers: name-keyed results and keyword mapping onto the user's parameters."""
import functools
import importlib
import inspect
import typing
from typing import Any, Callable, List

import numpy as np
import pytest

import ruko
from ruko import custom_metrics as cm

STANDARD = dict(pred=None, label=None, protected=None, data=None, positive_outcome_label=None,
                negative_outcome_label=None, privileged=None, unprivileged=None)


def gini_index(predictions):
    """Gini impurity of the predictions."""
    values, counts = np.unique(predictions, return_counts=True)
    return 1 - np.sum((counts / counts.sum()) ** 2)


def test_package_root_reexports():
    for name in ["custom_metric", "prediction_values", "actual_values", "data_values", "positive_outcome",
                 "negative_outcome", "privileged_class", "unprivileged_class"]:
        assert getattr(ruko, name) is getattr(cm, name)
    assert not hasattr(ruko, "protected_values")


def test_custom_metric_keys_result_by_name():
    def half():
        return 0.5

    def nested():
        return {"a": 1}

    assert cm.custom_metric(half)() == {"half": 0.5}
    assert cm.custom_metric(nested)() == {"nested": {"a": 1}}


def test_wrappers_keep_metadata_and_signature():
    wrapped = cm.custom_metric(cm.prediction_values("predictions")(gini_index))
    assert wrapped.__name__ == "gini_index"
    assert wrapped.__doc__ == gini_index.__doc__
    assert wrapped.__module__ == gini_index.__module__
    assert wrapped.__qualname__ == gini_index.__qualname__
    assert inspect.signature(wrapped) == inspect.signature(gini_index)
    assert inspect.unwrap(wrapped) is gini_index


@pytest.mark.parametrize("module, name, expected", [
    ("ruko.measures", "pearsons", {"x": List[float], "y": List[float], "return": float}),
    ("ruko.measures", "rankbiserial", {"x": List[Any], "y": List[float], "return": float}),
    ("ruko.metrics", "accuracy", {"return": dict}),
    ("ruko.drift_measures", "psi", {"expected_dist": List[float], "new_dist": List[float], "return": float}),
    ("ruko.drift_measures", "kl_divergence", {"expected_dist": List[float], "new_dist": List[float], "return": float}),
    ("ruko.metrics", "reset_metric_lists", {"return": None}),
    ("ruko.calculation_handlers", "register_histogram_handler", {"atype": Any, "handler": Callable}),
])
def test_builtins_and_their_wrappers_carry_annotations(module, name, expected):
    # wraps copies the annotations of the built-in function onto its registered wrapper
    f = getattr(importlib.import_module(module), name)
    assert f.__annotations__ == expected
    assert typing.get_type_hints(f) == {k: type(None) if v is None else v for k, v in expected.items()}


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_stacked_wrappers_bear_the_function_name(depth):
    f = gini_index
    for factory in [cm.prediction_values, cm.actual_values, cm.data_values][:depth]:
        f = factory("predictions")(f)
    assert f.__name__ == "gini_index"


def test_gini_example():
    metric = cm.custom_metric(cm.prediction_values("predictions")(gini_index))
    assert metric(**dict(STANDARD, pred=[1, 1, 1, 1, 0, 0, 0, 0])) == {"gini_index": 0.5}


def test_accuracy_and_true_positive_rate_examples():
    received = {}

    @cm.custom_metric
    @cm.actual_values("actual")
    @cm.prediction_values("predictions")
    def accuracy_custom(predictions=None, actual=None):
        received.update(predictions=predictions, actual=actual)
        return float(np.mean(np.asarray(predictions) == np.asarray(actual)))

    assert accuracy_custom(**dict(STANDARD, pred=[1, 1, 1, 0, 0, 1], label=[1, 0, 1, 0, 1, 0])) == {"accuracy_custom": 0.5}
    assert set(received) == {"predictions", "actual"}

    @cm.custom_metric
    @cm.positive_outcome("positive_label")
    @cm.actual_values("actual")
    @cm.prediction_values("predictions")
    def true_pos_rate_custom(predictions=None, actual=None, positive_label=None):
        p, a = np.asarray(predictions), np.asarray(actual)
        return float(((p == positive_label) & (a == positive_label)).sum() / (a == positive_label).sum())

    result = true_pos_rate_custom(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1)
    assert result == {"true_pos_rate_custom": 0.75}


def only_predictions(predictions):
    return predictions


@pytest.mark.parametrize("kwargs, expected", [
    ({"pred": 1}, 1),
    ({"pred": 1, "predictions": 2}, 1),
    ({"pred": 1, "label": 5, "data": "x"}, 1),
])
def test_mapping_moves_source_keyword_and_drops_unknown(kwargs, expected):
    assert cm.prediction_values("predictions")(only_predictions)(**kwargs) == expected


def test_missing_source_leaves_required_parameter_unfilled():
    with pytest.raises(TypeError):
        cm.prediction_values("predictions")(only_predictions)()


def test_catch_all_keywords_receive_everything():
    def everything(**kwargs):
        return kwargs

    out = cm.prediction_values("predictions")(everything)(pred=1, label=2, other=3)
    assert out == {"predictions": 1, "label": 2, "other": 3}


def test_keyword_only_parameter_is_not_a_target():
    def f(predictions, *, actual=0):
        return predictions, actual

    assert cm.prediction_values("predictions")(f)(pred=1, actual=9) == (1, 0)


def test_positional_arguments_pass_in_order():
    def f(a, b, c=None):
        return a, b, c

    assert cm.actual_values("c")(f)(1, 2, label=3, other=4) == (1, 2, 3)


def test_order_of_independent_mappings_does_not_matter():
    def f(predictions=None, actual=None):
        return predictions, actual

    one = cm.actual_values("actual")(cm.prediction_values("predictions")(f))
    two = cm.prediction_values("predictions")(cm.actual_values("actual")(f))
    assert one(pred=1, label=2) == two(pred=1, label=2) == (1, 2)


def test_target_equal_to_a_source_is_moved_again_inside():
    def f(actual=None):
        return actual

    chained = cm.prediction_values("label")(cm.actual_values("actual")(f))
    assert chained(pred="predictions", label="labels") == "predictions"


def test_outer_mapping_over_a_wrapper_removes_nothing():
    def f(**kwargs):
        return kwargs

    inner = cm.custom_metric(f)
    outer = cm.data_values("features")(inner)
    assert outer(data=1, zzz=2) == {"f": {"features": 1, "zzz": 2}}


def test_callers_mapping_is_not_changed():
    kwargs = {"pred": 1, "label": 2}
    cm.prediction_values("predictions")(only_predictions)(**kwargs)
    assert kwargs == {"pred": 1, "label": 2}


def test_keyword_map_decorator_factory_order_is_target_then_source():
    f = cm.keyword_map_decorator_factory("predictions", "pred")(only_predictions)
    assert f(pred=3) == 3


def test_functools_wraps_on_top_of_our_wrapper():
    metric = cm.custom_metric(cm.prediction_values("predictions")(gini_index))

    def logging_decorator(func):
        @functools.wraps(func)
        def inner(*args, **kwargs):
            return func(*args, **kwargs)
        return inner

    decorated = logging_decorator(metric)
    assert decorated.__name__ == "gini_index"
    assert decorated(pred=[0, 1]) == {"gini_index": 0.5}
    assert inspect.signature(decorated) == inspect.signature(gini_index)


def test_nameless_callable_fails_at_call_time():
    metric = cm.custom_metric(functools.partial(lambda x: x, 1))
    with pytest.raises(AttributeError):
        metric()


def test_errors_of_the_function_pass_through():
    def broken(**kwargs):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        cm.custom_metric(broken)()
