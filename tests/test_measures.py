"""Correlation measures: registration and the built-ins against numpy, pandas and SciPy."""
import math
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ruko
from ruko import measures as ms

MPG = [21.0, 21.0, 22.8, 21.4, 18.7, 18.1, 14.3, 24.4, 22.8, 19.2, 17.8, 16.4, 17.3, 15.2, 10.4, 10.4, 14.7, 32.4,
       30.4, 33.9, 21.5, 15.5, 15.2, 13.3, 19.2, 27.3, 26.0, 30.4, 15.8, 19.7, 15.0, 21.4]
WT = [2.62, 2.875, 2.32, 3.215, 3.44, 3.46, 3.57, 3.19, 3.15, 3.44, 3.44, 4.07, 3.73, 3.78, 5.25, 5.424, 5.345, 2.2,
      1.615, 1.835, 2.465, 3.52, 3.435, 3.84, 3.845, 1.935, 2.14, 1.513, 3.17, 2.77, 3.57, 2.78]
AM = [1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1]


@pytest.fixture
def restore_registry():
    entries = list(ms.CORRELATION_MEASURES)
    yield
    ms.CORRELATION_MEASURES[:] = entries


# ---------------------------------------------------------------- registration

def test_registry_after_import():
    assert [f.__name__ for f in ms.CORRELATION_MEASURES] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    assert ms.CORRELATION_MEASURES[0] is ms.pearsons
    assert ruko.correlation_measure is ms.correlation_measure
    assert ms.MeasureCallback == typing.Callable[[typing.List[typing.Any], typing.List[typing.Any]], ms.Measure]


def test_user_measure_registration(restore_registry):
    def f(x, y):
        """A constant."""
        return 0.3

    wrapped = ms.correlation_measure(f)
    assert wrapped(1, 2) == ms.Measure("f", 0.3)
    assert ms.CORRELATION_MEASURES[-1] is wrapped and len(ms.CORRELATION_MEASURES) == 7
    assert wrapped.__name__ == "f" and wrapped.__doc__ == "A constant." and wrapped.__wrapped__ is f
    ms.correlation_measure(f)
    assert [m.__name__ for m in ms.CORRELATION_MEASURES[-2:]] == ["f", "f"]
    name, value = wrapped([1], [2])
    assert (name, value) == ("f", 0.3)
    assert ms.correlation_measure(lambda x, y: "text")(1, 2).value == "text"


def test_measure_without_name_fails_when_called(restore_registry):
    import functools
    wrapped = ms.correlation_measure(functools.partial(lambda x, y: 1))
    assert wrapped.__name__ == "wrapped_metric"
    with pytest.raises(AttributeError):
        wrapped(1, 2)


def test_bare_function_behind_the_wrapper():
    result = ms.pearsons(MPG, WT)
    assert result.name == "pearsons"
    assert ms.pearsons.__wrapped__(MPG, WT) == result.value
    assert ms.pearsons.__doc__


# ---------------------------------------------------------------- examples

def test_examples():
    assert ms.pearsons(MPG, WT).value == pytest.approx(-0.8676593765172279, abs=1e-15)
    assert ms.spearmans(MPG, WT).value == pytest.approx(-0.8864220332702978, abs=1e-15)
    species = ["Species1"] * 16 + ["Species2"] * 16
    colours = ["blue", "blue", "blue", "green"] * 4 + ["green", "green", "green", "blue"] * 4
    assert ms.cramersv(species, colours).value == 0.5
    x = [0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0]
    y = [10, 18, 12, 14, 10, 22, 25, 15, 19, 18, 10]
    assert ms.pointbiserial(x, y).value == pytest.approx(0.5847499475466433, abs=1e-15)
    assert ms.pearsons(x, y).value == ms.pointbiserial(x, y).value
    assert ms.epsilonSquare([1, 1, 1, 1, 1, 2, 2, 2, 2, 2], [1, 3, 5, 7, 9, 2, 4, 6, 8, 10]).value == 0.030303030303030373
    assert ms.rankbiserial(["a", "a", "b", "b", "c", "c"], [5, 6, 1, 2, 7, 8]).value == 1.0


def test_rankbiserial_sign_follows_first_appearance():
    assert ms.rankbiserial(AM, MPG).value == pytest.approx(0.6599190283400809, abs=1e-15)
    letters = ["A" if v else "B" for v in AM]
    assert ms.rankbiserial(letters, MPG).value == pytest.approx(0.6599190283400809, abs=1e-15)
    # Exchanging the labels keeps the first element's category first, so the sign stays.
    swapped = ["B" if v else "A" for v in AM]
    assert ms.rankbiserial(swapped, MPG).value == pytest.approx(0.6599190283400809, abs=1e-15)
    # Putting the other category first flips it.
    assert ms.rankbiserial(AM[3:] + AM[:3], MPG[3:] + MPG[:3]).value == pytest.approx(-0.6599190283400809, abs=1e-15)


@pytest.mark.parametrize("measure", [ms.pearsons, ms.pointbiserial, ms.cramersv, ms.rankbiserial, ms.epsilonSquare])
def test_one_element_gives_nan(measure):
    assert math.isnan(measure([1], [1]).value)


@pytest.mark.parametrize("dtype, value, rows", [
    ("float64", 1 / 3, 100_000), ("float16", 0.1, 1000), ("longdouble", 1 / 3, 100_000), ("complex128", 0.1, 7),
    ("complex64", 1 / 3, 3),
])
def test_pearsons_of_a_constant_column_is_nan_whatever_its_type(dtype, value, rows):
    constant = np.full(rows, value, dtype=dtype)
    varying = np.arange(rows).astype(dtype)
    for x, y in ((constant, varying), (varying, constant), (constant, constant)):
        result = ms.pearsons(x, y).value
        assert isinstance(result, np.float64) and math.isnan(result)
    assert ms.pearsons(varying, varying).value == pytest.approx(1.0)


def test_nan_guards():
    assert math.isnan(ms.pearsons([1, 2], [1]).value)
    assert math.isnan(ms.cramersv(["a", "b", "c"], ["x", "x", "x"]).value)
    assert math.isnan(ms.cramersv(["a", "a", "a"], ["x", "y", "z"]).value)
    assert math.isnan(ms.rankbiserial(["a", "a", "a"], [1, 2, 3]).value)
    assert math.isnan(ms.epsilonSquare([2, 2], [1, 2]).value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert math.isnan(ms.pearsons([1, 1, 1], [1, 2, 3]).value)
        assert math.isnan(ms.pearsons([1, np.nan, 3], [1, 2, 3]).value)


@pytest.mark.parametrize("n", [7, 10, 100])
@pytest.mark.parametrize("c", [0.1, 0.7, 1.0])
def test_constant_column_gives_nan(c, n):
    # numpy's corrcoef gives -1, 0 or 1 here for 0.1 and 0.7 (their mean is inexact); a column of
    # one repeated value has no correlation at all.
    constant, ramp = np.full(n, c), np.arange(n, dtype=float)
    for measure in (ms.pearsons, ms.pointbiserial):
        assert math.isnan(measure(constant, ramp).value)
        assert math.isnan(measure(ramp, constant).value)
        assert math.isnan(measure(constant, np.full(n, 0.7)).value)
        assert math.isnan(measure(list(constant), pd.Series(ramp)).value)
    # One value apart is no longer constant: numpy's coefficient again.
    almost = constant.copy()
    almost[n // 2] = c + 0.5
    assert ms.pearsons(almost, ramp).value == pytest.approx(np.corrcoef(almost, ramp)[0, 1], rel=1e-9)
    # The guarded helpers keep their 0.0 for an undefined coefficient.
    assert ruko.utils.abscorrcoef(constant, ramp) == 0.0 and ruko.utils.safecorrcoef(constant, ramp) == 0.0


def test_library_errors_reach_the_caller():
    with pytest.raises(ValueError):
        ms.pearsons([1, 2, 3], [1, 2])
    with pytest.raises(ValueError):
        ms.cramersv(["a", "b", "a"], ["x", "y"])


# ---------------------------------------------------------------- random data against the libraries

def association_reference(table):
    c = table.values
    rows, cols = c.sum(axis=1), c.sum(axis=0)
    n = cols.sum()
    chi2 = np.sum([(c[i][j] - rows[i] * cols[j] / n) ** 2 / (rows[i] * cols[j] / n)
                   for i in range(len(rows)) for j in range(len(cols))])
    return np.sqrt(chi2 / n / min(len(rows) - 1, len(cols) - 1))


def cramersv_reference(x, y):
    frame = pd.DataFrame({"x": x, "y": y})
    table = pd.crosstab(frame["x"], frame["y"])
    if table.shape[1] < 2 or table.shape[0] < 2:
        return np.nan
    return association_reference(table)


def rankbiserial_reference(x, y):
    counts = {}
    for v in x:
        counts[v] = counts.get(v, 0) + 1
    cats = list(counts)
    xa, ya = np.asarray(x), np.asarray(y)
    best = None
    for i, a in enumerate(cats):
        for b in cats[i + 1:]:
            u = stats.mannwhitneyu(ya[xa == a], ya[xa == b]).statistic
            r = 2 * u / (counts[a] * counts[b]) - 1
            if best is None or abs(r) > abs(best):
                best = r
    return best


def epsilon_reference(x, y):
    cats = list(dict.fromkeys(x))
    xa, ya = np.asarray(x), np.asarray(y)
    h = stats.kruskal(*[ya[xa == c] for c in cats]).statistic
    n = len(ya)
    return h * (n + 1) / (n ** 2 - 1)


def close(got, want):
    if want is None or (isinstance(want, float) and math.isnan(want)):
        return math.isnan(got)
    return got == pytest.approx(want, rel=1e-9, abs=1e-12)


def columns(kind, n, rng):
    if kind == "continuous":
        return rng.normal(0, 1, n), rng.normal(0, 1, n)
    if kind == "ties":
        return np.round(rng.normal(0, 1, n), 1), rng.integers(0, 5, n).astype(float)
    if kind == "nan":
        x, y = rng.normal(0, 1, n), rng.normal(0, 1, n)
        y[n // 2] = np.nan
        return x, y
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["continuous", "ties", "nan"])
@pytest.mark.parametrize("n", [2, 3, 57, 4000])
def test_pearson_and_spearman_agree_with_numpy_and_scipy(kind, n):
    rng = np.random.default_rng(n)
    x, y = columns(kind, n, rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert close(ms.pearsons(x, y).value, float(np.corrcoef(x, y)[0, 1]))
        assert close(ms.pearsons(list(x), pd.Series(y)).value, float(np.corrcoef(x, y)[0, 1]))
        assert close(ms.spearmans(x, y).value, float(stats.spearmanr(x, y).statistic))


def categorical(kind, n, rng):
    if kind == "text":
        return list(rng.choice(["red", "green", "blue", "grey"], n))
    if kind == "integers":
        return rng.integers(0, 5, n)
    if kind == "floats":
        return rng.integers(0, 3, n).astype(float)
    if kind == "binary":
        return list(rng.integers(0, 2, n))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["text", "integers", "floats", "binary"])
@pytest.mark.parametrize("n", [12, 300, 5000])
def test_rank_measures_agree_with_scipy(kind, n):
    rng = np.random.default_rng(n + len(kind))
    x = categorical(kind, n, rng)
    y = np.round(rng.normal(0, 1, n), 1) + (np.asarray(x) == np.asarray(x)[0]) * 0.3
    assert close(ms.rankbiserial(x, y).value, rankbiserial_reference(x, y))
    assert close(ms.epsilonSquare(x, y).value, epsilon_reference(x, y))
    assert close(ms.epsilonSquare(pd.Series(x), list(y)).value, epsilon_reference(x, y))


@pytest.mark.parametrize("n", [12, 300])
def test_rank_measures_with_nan_values_agree_with_scipy(n):
    rng = np.random.default_rng(n)
    x = list(rng.choice(["a", "b", "c"], n))
    y = rng.normal(0, 1, n)
    y[4] = np.nan
    assert close(ms.rankbiserial(x, y).value, rankbiserial_reference(x, y))
    assert close(ms.epsilonSquare(x, y).value, epsilon_reference(x, y))


@pytest.mark.parametrize("kx, ky", [("text", "integers"), ("integers", "floats"), ("binary", "text")])
@pytest.mark.parametrize("n", [10, 400, 6000])
def test_cramersv_agrees_with_pandas_crosstab(kx, ky, n):
    rng = np.random.default_rng(n)
    x, y = categorical(kx, n, rng), categorical(ky, n, rng)
    assert close(ms.cramersv(x, y).value, cramersv_reference(x, y))


def test_cramersv_leaves_missing_values_out_and_aligns_series_by_label():
    x = pd.Series(["a", "b", None, "a", "b", "a"])
    y = pd.Series([1, 2, 2, np.nan, 1, 1])
    assert close(ms.cramersv(x, y).value, cramersv_reference(x, y))
    shifted = pd.Series([1, 2, 2, 1, 1, 2], index=range(3, 9))
    assert close(ms.cramersv(x, shifted).value, cramersv_reference(x, shifted))
    categorical_x = pd.Series(pd.Categorical(["a", "b", "a", "b"], categories=["a", "b", "c"]))
    assert close(ms.cramersv(categorical_x, ["u", "v", "v", "v"]).value,
                 cramersv_reference(categorical_x, ["u", "v", "v", "v"]))


def test_association_of_a_table():
    table = pd.DataFrame([[12, 4], [4, 12]])
    assert ms.association(table) == 0.5
    rng = np.random.default_rng(1)
    table = pd.DataFrame(rng.integers(1, 50, (4, 6)))
    assert close(ms.association(table), association_reference(table))


def test_rank_measures_with_a_missing_category_agree_with_scipy():
    rng = np.random.default_rng(4)
    x = list(rng.choice(["a", "b", None], 60))
    y = rng.normal(0, 1, 60)
    assert close(ms.rankbiserial(x, y).value, rankbiserial_reference(x, y))
    assert close(ms.epsilonSquare(x, y).value, epsilon_reference(x, y))


@pytest.mark.parametrize("x", [[1, "a", 1, "a", 2, 2, 1], [1.5, "a", "b", "a", 1.5, "b", "a"]])
def test_rank_measures_on_a_list_that_numpy_turns_into_text(x):
    # the groups are selected on numpy's text form of x, where the numbers match no position
    y = [1.0, 3.0, 2.0, 5.0, 4.0, 0.5, 2.5]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert close(ms.rankbiserial(x, y).value, rankbiserial_reference(x, y))
        assert close(ms.epsilonSquare(x, y).value, epsilon_reference(x, y))


def test_measures_take_keywords():
    assert ms.pearsons(x=MPG, y=WT) == ms.pearsons(MPG, WT)
    assert ms.epsilonSquare(y=WT, x=AM) == ms.epsilonSquare(AM, WT)


def nan_objects(values):
    """`values` as a list in which every NaN is a float object of its own, as iterating a float
    array or a column gives them."""
    return [float("nan") if v != v else float(v) for v in values]


@pytest.mark.parametrize("first", ["values first", "missing first", "missing second"])
@pytest.mark.parametrize("form", [np.array, pd.Series, nan_objects, lambda v: np.array(nan_objects(v), dtype=object)])
def test_rank_measures_count_every_float_nan_as_one_missing_category(form, first):
    # Keyed by the interpreter, each NaN object would be a category of its own: a rank test of an
    # empty group for each of them, and for each pair of them.
    rng = np.random.default_rng(7)
    codes = rng.integers(0, 3, 200).astype(float)
    codes[rng.random(200) < 0.2] = np.nan
    codes[:3] = {"values first": [0, 1, 2], "missing first": [np.nan, 0, 1], "missing second": [0, np.nan, 1]}[first]
    y = rng.normal(0, 1, 200) + np.nan_to_num(codes) * 0.2
    singleton = [np.nan if c != c else c for c in codes]  # one NaN object, as the oracle keys it
    fewer = np.where(np.isnan(codes), np.nan, codes)
    fewer[np.flatnonzero(np.isnan(codes))[1:]] = 2  # a single missing row
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = ms.rankbiserial(form(codes), y).value, ms.epsilonSquare(form(codes), y).value
        many = len(seen)
        ms.rankbiserial(form(fewer), y), ms.epsilonSquare(form(fewer), y)
    assert close(got[0], rankbiserial_reference(singleton, y))
    assert close(got[1], epsilon_reference(singleton, y))
    # as many empty-group warnings as with one missing row
    assert many == len(seen) - many
