"""Drift and concept-drift measures: registration wrappers and the built-ins against SciPy."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, kstwo, wasserstein_distance

import ruko
from ruko import calculation_handlers as ch
from ruko import drift_measures as dm

X = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
Y = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]


# ---------------------------------------------------------------- registration

def test_registries_after_import():
    assert [f.__name__ for f in dm.DRIFT_MEASURES] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [f.__name__ for f in dm.CONCEPT_DRIFT_MEASURES] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES[0] is dm.psi and dm.CONCEPT_DRIFT_MEASURES[2] is dm.kl_divergence
    assert ruko.drift_measure is dm.drift_measure and ruko.concept_drift_measure is dm.concept_drift_measure


def test_drift_measure_record():
    record = dm.DriftMeasure("a", 1)
    name, value = record
    assert (name, value) == ("a", 1) and record == ("a", 1) and record.name == "a" and record[1] == 1


@pytest.mark.parametrize("args, kwargs, value", [
    ((5, 3), {}, 2),
    ((5,), {"b": 3}, 2),
    ((), {"b": 3, "a": 5}, 2),
    ((5, 3, 7), {}, 2),
    ((5, 3), {"c": 1}, 2),
    ((1, 2), {"a": 10}, 8),
])
def test_name_mapping(restore_registries, args, kwargs, value):
    @dm.drift_measure
    def minus(a, b):
        return a - b

    assert minus(*args, **kwargs) == ("minus", value)
    assert dm.DRIFT_MEASURES[-1] is minus


def test_star_parameters(restore_registries):
    @dm.drift_measure
    def count(*args):
        return len(args)

    assert count(1, 2, 3).value == 3
    with pytest.raises(TypeError):
        count(1, zzz=2)

    @dm.drift_measure
    def keywords(a, **kw):
        return len(kw)

    assert keywords(1, z=2).value == 0
    assert keywords(1, kw=5).value == 1


def test_options_only_forms(restore_registries):
    def f(expected_dist, new_dist):
        return (expected_dist, new_dist)

    plain = dm.drift_measure()(f)
    assert plain([1, 2], [3]).value == ([1, 2], [3])
    assert dm.drift_measure(autobin=False)(f)([1], [2]).value == ([1], [2])
    binned = dm.drift_measure(autobin=1)(f)
    assert binned([1, 2], [1], is_categorical=True).value == ([0.5, 0.5], [1.0, 0.0])
    twice_before = len(dm.DRIFT_MEASURES)
    dm.drift_measure(f)
    dm.drift_measure(f)
    assert len(dm.DRIFT_MEASURES) == twice_before + 2


def test_binning_wrapper_forms_with_a_registered_binner(restore_registries):
    class Sample(list):
        pass

    ch.register_histogram_handler(Sample, lambda e, n, **kw: ([len(e)], [len(n)]))

    @dm.drift_measure(autobin=True)
    def seen(expected_dist, new_dist):
        return expected_dist, new_dist

    x, y = Sample([1, 2, 3]), Sample([1, 2, 3, 4, 5])
    assert seen(x, y).value == ([3], [5])
    assert seen(x, new_dist=y).value == ([3], [5])
    assert seen(expected_dist=x, new_dist=y).value == ([3], [5])
    ch.register_histogram_handler(Sample, lambda e, n, **kw: ([1.0], [2.0]))
    assert seen(x, y).value == ([1.0], [2.0])
    assert seen(expected_dist=x, new_dist=y).value == ([2.0], [1.0])  # keyword-only form bins the last first


def test_binning_wrapper_edge_forms(restore_registries):
    @dm.drift_measure(autobin=True)
    def g(expected_dist=None, new_dist=None):
        return new_dist

    with pytest.raises(KeyError):
        g([1, 2])
    assert g(new_dist=[1, 2]).value == [1, 2]
    kwargs = {"is_categorical": True, "new_dist": [1, 2]}
    g([1], **kwargs)
    assert kwargs == {"is_categorical": True, "new_dist": [1, 2]}


def test_binner_result_must_be_a_pair(restore_registries):
    class Odd(list):
        pass

    ch.register_histogram_handler(Odd, lambda e, n, **kw: (1, 2, 3))
    with pytest.raises(ValueError):
        dm.psi(Odd([1]), Odd([2]))


def test_user_kl_divergence_with_autobin(restore_registries):
    @dm.drift_measure(autobin=True)
    def kl_divergence(expected_dist, new_dist):
        return entropy(expected_dist, new_dist)

    result = kl_divergence(X, Y, is_categorical=True)
    assert result.name == "kl_divergence" and kl_divergence.__name__ == "kl_divergence"
    assert result.value == pytest.approx(math.log(5 / 3), rel=1e-6)


def test_concept_drift_registration(restore_registries):
    @dm.concept_drift_measure
    def diff(a, b):
        return a - b

    assert diff(3, 1) == ("diff", 2) and dm.CONCEPT_DRIFT_MEASURES[-1] is diff
    with pytest.raises(TypeError):
        diff(3, 1, extra=1)


# ---------------------------------------------------------------- built-in drift measures

def test_builtin_examples():
    assert dm.psi(X, Y, is_categorical=True).value == pytest.approx(3.29552463, abs=1e-8)
    assert dm.psi(X, Y).value == pytest.approx(3.29552463, abs=1e-8)
    assert dm.jensen_shannon(X, Y, is_categorical=True).value == pytest.approx(0.404841438, abs=1e-9)
    assert dm.jensen_shannon(X, Y).value == pytest.approx(0.404841438, abs=1e-9)
    assert dm.psi([], X) == ("psi", None) and dm.psi([], X, is_categorical=True).value is None
    assert dm.jensen_shannon([], X).value is None
    assert dm.sub_psi(0, 0) == 0 and dm.sub_psi(0.5, 0.3) == pytest.approx(0.2 * math.log(5 / 3))
    assert dm.kolmogorov_smirnov(X, X).value == 1.0
    assert dm.kolmogorov_smirnov(X, Y, is_categorical=True, breakpoints=None).name == "kolmogorov_smirnov"


def test_created_expected_new_histogram_examples():
    assert dm.created_expected_new_histogram(X, Y, is_categorical=True) == ([0.5, 0.5, 0.0, 0.0], [0.3, 0.3, 0.3, 0.1])
    e, n = dm.created_expected_new_histogram(X, Y, number_of_bins=10)
    assert len(e) == len(n) == 10 and e.sum() == pytest.approx(1) and n.sum() == pytest.approx(1)
    e, n = dm.created_expected_new_histogram(X, Y, breakpoints=[0.0, 2, 4, 6, 8, 10])
    np.testing.assert_allclose(e, [0.5, 0.5, 0, 0, 0])
    np.testing.assert_allclose(n, [0.3, 0.6, 0.1, 0, 0])


def test_ks_handler_by_type_of_the_base_sample():
    ch.proxy_calculation_for_type("ks_2samp", list)(lambda e, n: (0.0, 0.75))
    try:
        assert dm.kolmogorov_smirnov(X, Y).value == 0.75
        assert dm.kolmogorov_smirnov(np.array(X), np.array(Y)).value == ks_2samp(X, Y)[1]
    finally:
        ch.GENERIC_CALCULATION_HANDLERS["ks_2samp"].clear()


def psi_reference(e, n):
    e = np.where(np.asarray(e) == 0, 0.0001, e)
    n = np.where(np.asarray(n) == 0, 0.0001, n)
    return np.sum((e - n) * np.log(e / n))


def random_pair(kind, n1, n2, rng):
    if kind == "continuous":
        return rng.normal(0, 1, n1), rng.normal(0.2, 1.1, n2)
    if kind == "ties":
        return np.round(rng.normal(0, 1, n1), 1), np.round(rng.normal(0.1, 1, n2), 1)
    if kind == "integers":
        return rng.integers(0, 6, n1), rng.integers(1, 7, n2)
    if kind == "nan":
        a, b = rng.normal(0, 1, n1), rng.normal(0, 1, n2)
        a[3] = np.nan
        return a, b
    if kind == "float32":
        return rng.normal(0, 1, n1).astype(np.float32), rng.normal(0.2, 1, n2)
    raise AssertionError(kind)


KINDS = ["continuous", "ties", "integers", "nan"]
SIZES = [(50, 50), (37, 91), (3000, 2000), (12000, 9000)]


def close(got, want):
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    return got == pytest.approx(want, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sizes", SIZES)
def test_kolmogorov_smirnov_agrees_with_scipy(kind, sizes):
    rng = np.random.default_rng(sum(sizes))
    a, b = random_pair(kind, *sizes, rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert close(dm.kolmogorov_smirnov(a, b).value, float(ks_2samp(a, b).pvalue))
        assert close(dm.kolmogorov_smirnov(pd.Series(b), list(a)).value, float(ks_2samp(b, a).pvalue))


@pytest.mark.parametrize("n1, n2", [(5, 5), (10, 1), (1, 1), (3, 7), (100, 100), (250, 40), (10000, 1)])
def test_kolmogorov_smirnov_exact_small_samples(n1, n2):
    rng = np.random.default_rng(n1 * 31 + n2)
    for _ in range(5):
        a, b = rng.integers(0, 5, n1), rng.integers(0, 6, n2)
        assert close(dm.kolmogorov_smirnov(a, b).value, float(ks_2samp(a, b).pvalue))


# Unequal sizes for the exact p-value's band recurrence, which computes several rows at once:
# fewer rows than run together, a multiple of them, odd remainders, a band as wide as the
# smaller sample and p-values far below 1e-12 (compared relatively).
@pytest.mark.parametrize("n1, n2, shift", [(7, 3, 1), (31, 29, 1), (64, 8, 1), (37, 91, 0), (96, 95, 0), (1000, 17, 1),
                                           (2003, 301, 0), (2003, 301, 2), (333, 1001, 3), (10000, 3, 1)])
def test_kolmogorov_smirnov_exact_p_values_to_the_last_digits(n1, n2, shift):
    rng = np.random.default_rng(n1 + n2 + shift)
    a, b = rng.integers(0, 4, n1), rng.integers(shift, 4 + shift, n2)
    want = ks_2samp(a, b, method="exact").pvalue
    assert dm.kolmogorov_smirnov(a, b).value == pytest.approx(float(want), rel=1e-12, abs=0)


# Two-valued samples whose shares of zeros nearly agree: statistics so small beside the larger
# sample that some rows of the band hold no column, or just one.
@pytest.mark.parametrize("zeros1, n1, zeros2, n2", [(4500, 9001, 1, 2), (4501, 9001, 1, 2), (3, 7, 3858, 9001),
                                                     (2000, 6000, 1, 3), (1, 3, 2001, 6000), (5, 10, 4999, 10000)])
def test_kolmogorov_smirnov_exact_p_values_of_tiny_statistics(zeros1, n1, zeros2, n2):
    a, b = (np.r_[np.zeros(z), np.ones(n - z)] for z, n in ((zeros1, n1), (zeros2, n2)))
    want = ks_2samp(a, b, method="exact").pvalue
    assert dm.kolmogorov_smirnov(a, b).value == pytest.approx(float(want), rel=1e-12, abs=0)


# Sample sizes around every switch between methods (140, 100000, a million) and up to 10^7.
KOLMOGOROV_SIZES = [1, 2, 3, 7, 40, 139, 140, 141, 500, 5000, 40000, 99999, 100000, 100001, 500000,
                    1000000, 1000001, 10**7]


def kolmogorov_grid(n):
    """Statistics that reach every region: both ends of the support, the scaled sqrt(n) * d
    from 0.02 to 4, the switch points in n * d^2 (0.754693, 2.2, 4) and a spread over (0, 1).
    SciPy's one-sided sum takes about a second per value near n = 10^6, so past 10^4 the upper
    tail (n * d^2 >= 2.2) gets three values."""
    upper = np.sqrt(2.2)
    scaled = np.linspace(0.02, 4.0, 80)
    if 10000 < n <= 1000000:
        scaled = np.concatenate([scaled[scaled < upper], [2.0, 2.7]])
    scaled = np.concatenate([scaled, np.sqrt([0.754693, 2.2, 4.0])])
    ends = [0.4 / n, 0.5 / n, 0.75 / n, 1.0 / n, 1.5 / n, 1 - 1.5 / n, 1 - 1.0 / n, 1 - 0.5 / n]
    grid = np.concatenate([scaled / np.sqrt(n), ends, np.linspace(0.001, 0.999, 41), [0.0, 1.0, 0.5]])
    return grid[(grid >= 0) & (grid <= 1)]


@pytest.mark.parametrize("n", KOLMOGOROV_SIZES)
def test_kolmogorov_survival_function_agrees_with_scipy(n):
    for d in kolmogorov_grid(n):
        want, got = float(kstwo.sf(d, n)), dm._kolmogorov_sf(d, n)
        assert got == pytest.approx(want, rel=1e-9, abs=1e-15), (n, d)


@pytest.mark.parametrize("n", [141, 500, 5000, 40000, 99999, 100001, 500000])
def test_kolmogorov_survival_function_bounds_hold_the_value(n):
    """The tree search skips candidates by cheap bounds where the value takes a long sum or a
    matrix power: the bounds are given there and hold the computed value, up to n d^2 = 370."""
    d_values = np.concatenate([kolmogorov_grid(n), np.sqrt(np.linspace(0.01, 369.9, 60) / n)])
    bounded = 0
    for d in d_values[(d_values > 0) & (d_values < 0.5)]:
        bounds = dm._kolmogorov_sf_bounds(d, n)
        if bounds is not None:
            bounded += 1
            assert bounds[0] <= dm._kolmogorov_sf(d, n) <= bounds[1], (n, d)
    assert bounded > 20


def test_kolmogorov_survival_function_arguments():
    assert math.isnan(dm._kolmogorov_sf(float("nan"), 10))
    assert dm._kolmogorov_sf(-0.5, 10) == 1.0 and dm._kolmogorov_sf(2.0, 10) == 0.0
    with pytest.raises(ValueError):
        dm._kolmogorov_sf(0.1, 0)


# Pairs past the exact test's 10000 values, one per region of the asymptotic distribution:
# unequal sizes down to n = 1, no drift (the Pelz-Good and matrix regions), a small shift
# (the one-sided sum) and a large one (a p-value that underflows to 0).
@pytest.mark.parametrize("n1, n2, shift", [
    (20000, 1, 0.0), (10001, 150, 0.3), (30000, 20000, 0.0), (15000, 12000, 0.05),
    (300000, 250000, 0.0), (300000, 300000, 0.01), (200000, 200000, 0.5),
])
def test_kolmogorov_smirnov_large_samples_agree_with_scipy(n1, n2, shift):
    rng = np.random.default_rng(n1 + n2)
    a, b = rng.normal(0, 1, n1), rng.normal(shift, 1, n2)
    assert close(dm.kolmogorov_smirnov(a, b).value, float(ks_2samp(a, b).pvalue))


WORDS = np.array(["apple", "Banana", "b", "cherry", "z10", "z9", "\u00e4", ""])


@pytest.mark.parametrize("form", ["str array", "object array", "series", "category series", "list"])
@pytest.mark.parametrize("n1, n2", [(40, 25), (3000, 2000), (30000, 20000)])
def test_kolmogorov_smirnov_of_text_agrees_with_scipy(form, n1, n2):
    rng = np.random.default_rng(n1)
    a, b = WORDS[rng.integers(0, 8, n1)], WORDS[rng.integers(1, 7, n2)]
    convert = {"str array": lambda v: v, "object array": lambda v: v.astype(object), "series": pd.Series,
               "category series": lambda v: pd.Series(v, dtype="category"), "list": list}[form]
    assert close(dm.kolmogorov_smirnov(convert(a), convert(b)).value, float(ks_2samp(a, b).pvalue))


def test_kolmogorov_smirnov_of_other_objects_is_scipys():
    # numpy reads [1, "a"] as text, as SciPy does; a missing value among text makes the p-value
    # NaN, as SciPy gives the texts' integer codes with NaN where a value is missing.
    mixed, words = [1, "a", "b"], ["a", "c"]
    assert close(dm.kolmogorov_smirnov(mixed, words).value, float(ks_2samp(mixed, words).pvalue))
    assert np.isnan(dm.kolmogorov_smirnov(np.array(["a", None, "b"], dtype=object), np.array(words, dtype=object)).value)
    assert np.isnan(ks_2samp([0.0, np.nan, 1.0], [0.0, 2.0]).pvalue)
    with pytest.raises(TypeError):  # numbers and texts have no common order
        dm.kolmogorov_smirnov(np.array([1, "a", None], dtype=object), np.array(words, dtype=object))


@pytest.mark.parametrize("a, b", [([1.0, 2.5, 4.0, 7], [0.5, 3, 2.0]), ([1.0, np.nan, 4.0], [0.5, 3.0]), ([], [0.5, 3.0])])
def test_kolmogorov_smirnov_of_numbers_held_as_objects(a, b):
    """A table with a text column hands its number columns over as arrays of general objects: they
    are measured as numbers (SciPy fails on such arrays holding NaN or nothing)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = dm.kolmogorov_smirnov(np.array(a, dtype=object), np.array(b, dtype=object)).value
        assert close(got, float(ks_2samp(np.array(a, float), np.array(b, float)).pvalue))


def test_kolmogorov_smirnov_empty_sample_is_nan():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert math.isnan(dm.kolmogorov_smirnov([], [1.0, 2.0]).value)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("options", [{}, {"is_categorical": True}, {"bucket_type": "quantiles"}])
def test_binned_measures_agree_with_numpy_and_scipy(kind, options):
    rng = np.random.default_rng(11)
    a, b = random_pair(kind, 800, 600, rng)
    e, n = ch.default_histogram_handler(a, b, **options)
    assert close(dm.psi(a, b, **options).value, float(psi_reference(e, n)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert close(dm.jensen_shannon(a, b, **options).value, float(jensenshannon(e, n)))


@pytest.mark.parametrize("kind", KINDS + ["float32"])
@pytest.mark.parametrize("sizes", [(10, 10), (33, 70), (5000, 4000)])
def test_concept_drift_measures_agree_with_scipy(kind, sizes):
    rng = np.random.default_rng(5)
    a, b = random_pair(kind, *sizes, rng)
    assert close(dm.earth_mover_distance(a, b).value, float(wasserstein_distance(a, b)))
    p, q = np.abs(a[: min(sizes)]), np.abs(b[: min(sizes)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert close(dm.jensen_shannon_distance(p, q).value, float(jensenshannon(p, q)))
        assert close(dm.kl_divergence(p, q).value, float(entropy(p, q)))


def test_concept_drift_examples():
    p, q = [0.5, 0.5, 0, 0], [0.3, 0.3, 0.3, 0.1]
    assert dm.kl_divergence(p, q) == ("kl_divergence", pytest.approx(math.log(5 / 3)))
    assert math.isinf(dm.kl_divergence(q, p).value)
    assert dm.jensen_shannon_distance(p, q).value == pytest.approx(0.404841438)
    assert dm.jensen_shannon_distance(q, p).value == pytest.approx(0.404841438)
    assert dm.jensen_shannon_distance(q, q).value == 0
    assert dm.kl_divergence([1, 1, 0, 0], [3, 3, 3, 1]).value == pytest.approx(math.log(5 / 3))
    assert dm.earth_mover_distance([0.2, 0.8], [0.8, 0.2]).value == 0
    assert dm.earth_mover_distance([0.0, 1.0], [0.5, 0.5]).value == 0.5


def test_scipy_errors_reach_the_caller():
    with pytest.raises(ValueError):
        dm.kl_divergence([1, 2], [1, 2, 3])
    with pytest.raises(ValueError):
        dm.earth_mover_distance([], [1.0])
    with pytest.raises(IndexError):
        dm.psi.__wrapped__.__wrapped__([0.5, 0.5], [1.0])


def test_name_mapping_reads_the_signature_at_every_call(restore_registries):
    import inspect

    def f(a, b):
        return a, b

    measure = dm.drift_measure(f)
    assert measure(1, 2).value == (1, 2)
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    f.__signature__ = inspect.Signature([inspect.Parameter("b", kind), inspect.Parameter("a", kind)])
    assert measure(1, 2).value == (2, 1)  # the positions are now named b, a


@pytest.mark.parametrize("n1, n2", [(3, 8), (41, 2), (900, 1300), (4000, 2500), (9000, 10000), (150, 10001), (12000, 30000)])
def test_kolmogorov_smirnov_p_value_by_limit(n1, n2):
    """A p-value computed only as far as a comparison with a limit needs: where it is cut short it
    is certainly beyond the limit (SciPy's p-value is), elsewhere it is SciPy's, bit for bit with
    the full computation. Limits just either side of the p-value, and far from it."""
    rng = np.random.default_rng(n1 * 7 + n2)
    cut = 0
    for shift in (0.0, 0.04, 0.08, 0.15, 0.3):
        a, b = rng.normal(0, 1, n1), rng.normal(shift, 1, n2)
        test = ks_2samp(a, b)
        full = dm.kolmogorov_smirnov(a, b).value
        assert close(full, float(test.pvalue))
        for limit in (full * 0.5, full * (1 - 1e-6), full * (1 + 1e-6), full * 2, 1e-12, 0.999):
            for maximize in (False, True):
                got = dm._ks_pvalue_by_limit(float(test.statistic), n1, n2, limit, maximize)
                if math.isinf(got):
                    cut += 1
                    assert (got < 0 and maximize and full < limit) or (got > 0 and not maximize and full > limit)
                else:
                    assert got == full
    assert cut > 0


TEXTS = np.array(["p", "q", "p", "q", "q"], dtype=object)
NO_VALUES = {  # a text sample beside a sample of one dataset holding no value of the column
    "all NaN floats": np.full(4, np.nan),
    "nothing": [],
    "empty float array": np.array([], dtype=float),
    "all None objects, series": pd.Series([None] * 4, dtype=object).astype(float),
}


@pytest.mark.parametrize("side", list(NO_VALUES))
@pytest.mark.parametrize("texts_first", [False, True])
def test_kolmogorov_smirnov_of_text_beside_a_side_without_values_is_nan(side, texts_first):
    """A text column missing throughout one dataset reaches the measure as floats holding NaN only,
    or as nothing: NaN, as SciPy gives it for the texts' codes beside the same side."""
    empty = NO_VALUES[side]
    pair = (TEXTS, empty) if texts_first else (empty, TEXTS)
    codes = np.array([0.0, 1.0, 0.0, 1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = ks_2samp(*((codes, np.asarray(empty, float)) if texts_first else (np.asarray(empty, float), codes))).pvalue
        assert math.isnan(want)
        assert math.isnan(dm.kolmogorov_smirnov(*pair).value)
