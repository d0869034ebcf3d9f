"""Calculation handler registries and the default two-sample binning."""
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko import calculation_handlers as ch


# ---------------------------------------------------------------- registries

class Base:
    pass


class Derived(Base):
    pass


def test_public_names_are_reexported():
    assert ruko.register_histogram_handler is ch.register_histogram_handler
    assert ruko.get_histogram_calculator is ch.get_histogram_calculator
    assert ruko.proxy_calculation_for_type is ch.proxy_calculation_for_type
    assert ch.__doc__ == "Abstract away calculation details"


def test_histogram_binner_lookup_is_by_exact_type():
    class Own:
        pass

    first, second = (lambda e, n, **kw: ("first",)), (lambda e, n, **kw: ("second",))
    assert ch.get_histogram_calculator(Own) is ch.default_histogram_handler
    assert Own not in ch.HISTOGRAM_CALCULATION_HANDLERS
    ch.register_histogram_handler(Own, first)
    ch.register_histogram_handler(Own, second)
    assert ch.get_histogram_calculator(Own) is second

    class Sub(Own):
        pass

    before = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    assert ch.get_histogram_calculator(Sub) is ch.default_histogram_handler
    assert ch.HISTOGRAM_CALCULATION_HANDLERS == before


def test_calculation_handler_registration_and_lookup():
    name = "test-calculation-registry"
    assert ch.get_calculation_handler(name, Base) is None
    assert ch.GENERIC_CALCULATION_HANDLERS[name] == {}

    def handler(**kwargs):
        return 1

    wrapper = ch.proxy_calculation_for_type(name, Base)
    assert ch.GENERIC_CALCULATION_HANDLERS[name] == {}  # nothing until applied
    assert wrapper(handler) is handler
    assert ch.get_calculation_handler(name, Base) is handler
    assert ch.get_calculation_handler(name, Derived) is None

    @ch.proxy_calculation_for_type(name, Derived)
    def other(**kwargs):
        return 2

    assert other() == 2  # the decorated name stays the plain function
    replacement = ch.proxy_calculation_for_type(name, Base)(lambda **kw: 3)
    assert ch.GENERIC_CALCULATION_HANDLERS[name] == {Base: replacement, Derived: other}


def test_unhashable_type_key_raises_type_error():
    with pytest.raises(TypeError):
        ch.get_calculation_handler("x", [])
    with pytest.raises(TypeError):
        ch.register_histogram_handler([], print)


# ---------------------------------------------------------------- reference binning

def reference_binning(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False, breakpoints=None):
    """The binning written out with numpy and collections, step by step."""
    combined = np.concatenate([expected, new])
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    if is_categorical:
        e, a, c = Counter(expected), Counter(new), Counter(combined)
        for key in c:
            e.setdefault(key, 0)
            a.setdefault(key, 0)
        ed = [e[k] / len(expected) for k in c] if len(expected) else []
        nd = [a[k] / len(new) for k in c] if len(new) else []
        return ed, nd
    if breakpoints is None:
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            breakpoints = ch.scale_range(grid, np.min(combined), np.max(combined))
        elif bucket_type == "quantiles":
            breakpoints = np.stack([np.percentile(combined, g) for g in grid])
        else:
            breakpoints = grid
    ed = np.histogram(expected, breakpoints)[0] / len(expected) if len(expected) else []
    nd = np.histogram(new, breakpoints)[0] / len(new) if len(new) else []
    return ed, nd


def assert_same_pair(result, expected):
    assert isinstance(result, tuple) and len(result) == 2
    for got, want in zip(result, expected):
        if isinstance(want, list):
            assert isinstance(got, list)
            assert got == want
        else:
            assert isinstance(got, np.ndarray) and got.dtype == np.float64
            np.testing.assert_array_equal(got, want)


RNG = np.random.default_rng(7)


def samples(kind, n1, n2):
    if kind == "continuous":
        return RNG.normal(0, 1, n1), RNG.normal(0.3, 1.2, n2)
    if kind == "ties":
        return np.round(RNG.normal(0, 1, n1), 1), np.round(RNG.normal(0, 1, n2), 1)
    if kind == "integers":
        return RNG.integers(-5, 6, n1), RNG.integers(-3, 9, n2)
    if kind == "int_and_float":
        return RNG.integers(0, 4, n1), RNG.integers(0, 4, n2).astype(float) + 0.5
    if kind == "float32":
        return RNG.normal(0, 1, n1).astype(np.float32), RNG.normal(0, 1, n2).astype(np.float32)
    if kind == "nan":
        a, b = RNG.normal(0, 1, n1), RNG.normal(0, 1, n2)
        a[::7] = np.nan
        return a, b
    if kind == "constant":
        return np.full(n1, 2.5), np.full(n2, 2.5)
    if kind == "large_int_and_float":
        # joined into floats, integers beyond 2**53 no longer equal their own values
        return RNG.integers(2**60, 2**60 + 4, n1), RNG.integers(0, 4, n2).astype(float)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["continuous", "ties", "integers", "int_and_float", "float32", "nan", "constant",
                                  "large_int_and_float"])
@pytest.mark.parametrize("options", [
    {},
    {"number_of_bins": 7},
    {"bucket_type": "quantiles"},
    {"bucket_type": "quantiles", "number_of_bins": 13},
    {"bucket_type": "other", "number_of_bins": 10},
    {"breakpoints": [-1.0, -0.25, 0.0, 0.5, 2.0]},
    {"is_categorical": True},
])
@pytest.mark.parametrize("sizes", [(723, 0), (500, 224), (40, 61), (0, 30)])
def test_default_binning_matches_numpy_composition(kind, options, sizes):
    expected, new = samples(kind, *sizes)
    result = ch.default_histogram_handler(expected, new, **options)
    assert_same_pair(result, reference_binning(expected, new, **options))


def test_lists_and_series_bin_like_arrays():
    x = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
    y = pd.Series([1, 1, 1, 1, 1, 2, 2, 2, 2, 2], index=range(100, 110))
    assert_same_pair(ch.default_histogram_handler(x, y), reference_binning(x, y))
    assert_same_pair(ch.default_histogram_handler(x, y, is_categorical=True),
                     reference_binning(x, y, is_categorical=True))


EXPECTED = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
NEW = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]


def test_categorical_example():
    e, n = ch.default_histogram_handler(EXPECTED, NEW, is_categorical=True)
    assert e == [0.3, 0.3, 0.3, 0.1] and n == [0.5, 0.5, 0.0, 0.0]


def test_ten_bins_example():
    e, n = ch.default_histogram_handler(EXPECTED, NEW, number_of_bins=10)
    np.testing.assert_allclose(e, [0.3, 0, 0, 0.3, 0, 0, 0.3, 0, 0, 0.1])
    np.testing.assert_allclose(n, [0.5, 0, 0, 0.5, 0, 0, 0, 0, 0, 0])


def test_given_breakpoints_example_and_values_beyond_the_last_edge():
    e, n = ch.default_histogram_handler(EXPECTED, NEW, breakpoints=[0, 2, 4, 6, 8, 10])
    np.testing.assert_allclose(e, [0.3, 0.6, 0.1, 0, 0])
    np.testing.assert_allclose(n, [0.5, 0.5, 0, 0, 0])
    e, _ = ch.default_histogram_handler([1, 2, 30], [1], breakpoints=[0, 5, 10])
    assert e.sum() == pytest.approx(2 / 3)


@pytest.mark.parametrize("n, bins", [(723, 10), (724, 11), (1448, 12), (2896, 13)])
def test_sturges_bin_count_with_floor_of_ten(n, bins):
    e, n_ = ch.default_histogram_handler(np.arange(n - 1, dtype=float), np.array([0.0]))
    assert len(e) == bins and len(n_) == bins


def test_constant_data_falls_into_the_last_bin():
    e, n = ch.default_histogram_handler([3.0, 3.0], [3.0])
    assert list(e) == [0.0] * 9 + [1.0] and list(n) == [0.0] * 9 + [1.0]


def test_nan_forms_categories_of_its_own():
    e, n = ch.default_histogram_handler(np.array([1.0, np.nan]), np.array([1.0, np.nan]), is_categorical=True)
    assert e == [0.5, 0.0, 0.0] and n == [0.5, 0.0, 0.0]


def test_numbers_joined_with_text_change_type():
    e, n = ch.default_histogram_handler([1, 2], ["a", "b"], is_categorical=True)
    assert e == [0.0, 0.0, 0.0, 0.0] and n == [0.0, 0.0, 0.5, 0.5]


def test_extra_keywords_are_ignored():
    plain = ch.default_histogram_handler(EXPECTED, NEW)
    extra = ch.default_histogram_handler(EXPECTED, NEW, foo=1, bar="x")
    np.testing.assert_array_equal(plain[0], extra[0])


def test_two_empty_samples_give_empty_distributions():
    assert ch.default_histogram_handler([], []) == ([], [])
    assert ch.default_histogram_handler([], [], is_categorical=True) == ([], [])


def test_bad_bin_count_and_decreasing_breakpoints_raise_value_error():
    with pytest.raises(ValueError):
        ch.default_histogram_handler([1, 2], [3], number_of_bins=0)
    with pytest.raises(ValueError):
        ch.default_histogram_handler([1, 2], [3], breakpoints=[3, 2, 1])


def test_scale_range_changes_the_array_in_place():
    grid = np.array([0.0, 50.0, 100.0])
    out = ch.scale_range(grid, 1, 4)
    assert out is grid
    np.testing.assert_array_equal(grid, [1.0, 2.5, 4.0])


TEXT_CASES = {
    "text arrays": (np.array(list("abcabcd")), np.array(list("aaxbb"))),
    "object series": (pd.Series(["red", "blue", "red"], dtype=object), pd.Series(["blue", "green"], dtype=object)),
    "text and object": (np.array(["a", "b"]), np.array(["b", "c"], dtype=object)),
    "with None": (np.array(["a", None, "a"], dtype=object), np.array([None, "b"], dtype=object)),
    "numbers as objects": (np.array([1, 1.0, True, "x"], dtype=object), np.array([2, "x"], dtype=object)),
    "empty side": (np.array([], dtype=object), np.array(["q", "r", "q"], dtype=object)),
    # numpy turns these lists into text, so the numbers in them match no pooled category
    "lists of numbers and text": ([1, 1.0, "a", 2], [1, "a"]),
    "list of text and a list with a number": (["1", "a"], ["1", 1]),
    "lists of text": (["x", "y", "x"], ["y", "z"]),
}


@pytest.mark.parametrize("case", list(TEXT_CASES))
def test_categorical_text_matches_counting(case):
    expected, new = TEXT_CASES[case]
    result = ch.default_histogram_handler(expected, new, is_categorical=True)
    assert_same_pair(result, reference_binning(expected, new, is_categorical=True))


def test_categorical_text_on_many_values():
    rng = np.random.default_rng(2)
    expected = rng.choice(["north", "south", "east", "west"], 5000)
    new = pd.Series(rng.choice(["north", "south", "up"], 3000)).astype(object)
    result = ch.default_histogram_handler(expected, new, is_categorical=True)
    assert_same_pair(result, reference_binning(expected, new, is_categorical=True))


@pytest.mark.parametrize("bins", [np.int64(7), 7, 7.0])
def test_bin_count_may_be_a_numpy_integer_or_a_float(bins):
    expected, new = samples("continuous", 100, 80)
    assert_same_pair(ch.default_histogram_handler(expected, new, number_of_bins=bins),
                     reference_binning(expected, new, number_of_bins=bins))


def test_numbers_held_as_objects_bin_like_floats():
    # a column of a mixed table reaches the binning as an object array: missing and out-of-range
    # values count only in the sample's length, as for the same values as floats
    from ruko.calculation_handlers import default_histogram_handler
    values = [0.1, np.nan, 5.9, 6.0, 9.0, -5.0, 2]
    edges = np.linspace(-4, 6, 21)
    as_objects = default_histogram_handler(np.array(values + [None], dtype=object), np.array(values, dtype=object),
                                           breakpoints=edges)
    as_floats = default_histogram_handler(np.array(values + [np.nan]), np.array(values, dtype=float), breakpoints=edges)
    for got, expected in zip(as_objects, as_floats):
        np.testing.assert_array_equal(got, expected)
    assert as_floats[1].sum() == pytest.approx(4 / 7)
