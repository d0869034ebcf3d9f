"""The JSON column serialiser: special floats as texts, numpy scalars as plain values."""
import dataclasses
import json
import math

import numpy as np
import pytest

from ruko.db.serializer import _walk_object_for_floats, json_serializer, substitute_named_floats

nan, inf = math.nan, math.inf


@pytest.mark.parametrize(
    "value, walked",
    [
        (12, 12),
        (nan, "nan"),
        ([1, 2, 3, nan, -inf, inf], [1, 2, 3, "nan", "-inf", "inf"]),
        ([1, 2, 3, [nan, nan, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
        ({1: "a", 2: nan, 3: "b"}, {1: "a", 2: "nan", 3: "b"}),
        ({"results": [1, nan, nan, 9]}, {"results": [1, "nan", "nan", 9]}),
        ((1, 2, 3, nan), [1, 2, 3, "nan"]),
        ([np.float64(nan), np.float32(nan), np.float32(-inf), np.bool_(True)], ["nan", "nan", "-inf", True]),
    ],
)
def test_walk(value, walked):
    assert _walk_object_for_floats(value) == walked
    assert substitute_named_floats(value) == walked


def test_substitution_leaves_the_argument_unchanged():
    value = {"a": (1, nan)}
    substitute_named_floats(value)
    assert isinstance(value["a"], tuple) and math.isnan(value["a"][1])


@dataclasses.dataclass
class Point:
    x: int
    y: float


@pytest.mark.parametrize(
    "value, text",
    [
        ([np.int64(3), np.float32(0.5), np.float64(nan)], '[3, 0.5, "nan"]'),
        ({"p": Point(1, 2.5)}, '{"p": {"x": 1, "y": 2.5}}'),
        ({"flag": np.bool_(False), "t": (1, inf)}, '{"flag": false, "t": [1, "inf"]}'),
    ],
)
def test_json_serializer(value, text):
    assert json_serializer(value) == text
    json.loads(text)


@pytest.mark.parametrize(
    "value, error",
    [({nan: 1}, ValueError), ({1, 2}, TypeError), (np.array([1]), TypeError), (Point(1, nan), ValueError)],
)
def test_values_json_cannot_hold_are_refused(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_deep_nesting_is_a_recursion_error_not_a_crash():
    value = []
    for _ in range(100000):
        value = [value]
    with pytest.raises(RecursionError):
        _walk_object_for_floats(value)
