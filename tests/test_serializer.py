"""The JSON column serialiser: special floats as texts, numpy scalars as plain values."""
import copy
import dataclasses
import json
import math
import random

import numpy as np
import pytest

from ruko.db.serializer import NumpyJsonEncoder, _walk_object_for_floats, json_serializer, substitute_named_floats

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
    with pytest.raises(RecursionError):
        json_serializer(value)


def dumps_of_walked_copy(value):
    """The serialiser's text as json.dumps writes the walk of a deep copy."""
    return json.dumps(_walk_object_for_floats(copy.deepcopy(value)), cls=NumpyJsonEncoder, allow_nan=False)


def outcome(serialise, value):
    try:
        return serialise(value)
    except (TypeError, ValueError) as e:
        return type(e), str(e)


# Characters the encoder escapes (controls, DEL, quote, backslash, non-ASCII, beyond 16 bits, lone
# surrogates) beside plain ones.
CHARACTERS = ["a", "Z", " ", "~", "/", "\x7f", "\x00", "\x1f", '"', "\\", "\b", "\f", "\n", "\r", "\t", "\xe9", "\u20ac",
              "\uffff", "\ud800", "\udfff", "\U0001f600", "\U0010ffff"]
NUMBERS = [0, -1, 2**63 - 1, -2**63, 2**64, -2**100, True, False, 0.0, -0.0, 0.1, 1 / 3, 1e16, 1e22, 5e-324, 1.5e-300,
           123456789012345678.0]


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None] + NUMBERS)
    if kind in (1, 2, 3, 4):
        return "".join(rng.choice(CHARACTERS) for _ in range(rng.randrange(6)))
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 7:
        return tuple(random_value(rng, depth + 1) for _ in range(rng.randrange(3)))
    return {"".join(rng.choice(CHARACTERS) for _ in range(rng.randrange(4))): random_value(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def test_serialiser_writes_what_dumps_writes():
    rng = random.Random(7)
    values = [random_value(rng) for _ in range(3000)]
    # Values only json.dumps can write or refuse: special floats, keys that are not texts, numpy
    # scalars, dataclasses, objects JSON cannot hold.
    values += [nan, [1, -inf], {1: 2, None: 3, True: 4, 2.5: 5}, {nan: 1}, {(1, 2): 3}, [np.int64(3)], np.float32(nan),
               {"p": Point(1, 2.5)}, [{1, 2}], np.array([1.0]), [np.bool_(True)], {"a": {"b": [(), {}, []]}}]
    for value in values:
        assert outcome(json_serializer, value) == outcome(dumps_of_walked_copy, value), repr(value)


def test_serialiser_leaves_the_argument_unchanged():
    value = {"t": (1, [2.0, nan]), "p": Point(1, 2.5)}
    before = repr(value)
    assert json_serializer(value) == '{"t": [1, [2.0, "nan"]], "p": {"x": 1, "y": 2.5}}'
    assert repr(value) == before
