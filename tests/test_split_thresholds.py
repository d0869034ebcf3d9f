"""Each tree's rule for the candidate thresholds of a continuous column, checked value for value
against numpy's and pandas' own quantiles, medians, means and unique values."""
import numpy as np
import pandas as pd
import pytest

from ruko.algorithms import _split_thresholds


def fractions(min_samples, rows, percent=False):
    step = max(min_samples / rows, 0.01)
    found = [k * step for k in range(1, int(np.floor(1 / step)))]
    return [(q * 100) / 100 for q in found] if percent else found


def numpy_rule(values, min_samples, fallback):
    """The quantiles of the present values as numpy gives them, else the fallback."""
    present = values[~np.isnan(values)]
    levels = fractions(min_samples, len(values))
    found = list(np.unique(np.quantile(present, levels))) if levels else []
    return (found, "quantiles") if found else ([fallback(present)], "fallback")


def table(values, min_samples):
    present = values[~np.isnan(values)]
    if len(np.unique(present)) < 2:
        return [], "quantiles"
    return numpy_rule(values, min_samples, lambda p: np.mean(p) if np.median(p) == np.max(p) else np.median(p))


def issue(values, min_samples):
    present = values[~np.isnan(values)]
    if len(np.unique(present)) < 2:
        return [], "quantiles"
    found, source = numpy_rule(values, min_samples, np.median)
    return [t for t in found if t < present.max()], source


def exploratory(values, min_samples):
    present = values[~np.isnan(values)]
    found, source = numpy_rule(values, min_samples, np.median)
    distinct = np.unique(present)
    if len(found) == 1 and len(distinct) > 1:
        return list(distinct), "distinct"
    return found, source


def dataset(values, min_samples, percentiles):
    series = pd.Series(values)
    if series.nunique(dropna=False) < 2:
        return [], "quantiles"
    levels = fractions(min_samples, len(values)) if percentiles else []
    found = sorted(set(series.quantile(levels).tolist())) if levels else []
    if found:
        return found, "quantiles"
    median = series.median()
    return [series.mean() if median == series.max() else median], "fallback"


ORACLES = {
    "table": table,
    "issue": issue,
    "exploratory": exploratory,
    "dataset_percentiles": lambda v, m: dataset(v, m, True),
    "dataset_median": lambda v, m: dataset(v, m, False),
}

rng = np.random.default_rng(11)
COLUMNS = {
    "normal": rng.normal(size=1000),
    "few_rows": rng.normal(size=40),
    "ties": rng.integers(0, 4, 300).astype(float),
    "low_then_top": np.array([1.0, 1.0, 1.0, 5.0]),
    "median_is_max": np.array([1.0, 5.0, 5.0, 5.0]),
    "missing_median_is_max": np.array([0.3, np.nan, 5.0, 5.0, np.nan, 5.0, 0.1]),
    "one_value_with_missing": np.array([3.0, 3.0, np.nan]),
    "one_value": np.array([2.0, 2.0, 2.0]),
    "two_values": np.array([0.0, 1.0] * 40),
    "fractions_off_by_percent": np.round(rng.exponential(size=777), 3),
    "with_missing": np.where(rng.random(500) < 0.2, np.nan, rng.normal(size=500)),
}


@pytest.mark.parametrize("preset", list(ORACLES))
@pytest.mark.parametrize("column", list(COLUMNS))
@pytest.mark.parametrize("min_samples", [2, 150, 1000])
def test_preset_equals_numpy_and_pandas(preset, column, min_samples):
    values = COLUMNS[column]
    expected, source = ORACLES[preset](values, min_samples)
    found, found_source = _split_thresholds(values, preset, min_samples, len(values))
    assert found == [float(t) for t in expected]  # bit for bit
    if expected:
        assert found_source == source


@pytest.mark.parametrize("values", [np.random.default_rng(39).normal(size=600).astype(np.float32),
                                    np.float32([0.1, 0.7, 1e-8, 3.0, 0.35, 2.2]), np.float32([0.1, 0.1, np.nan])])
@pytest.mark.parametrize("min_samples", [2, 150, 1000])
def test_float32_column_of_the_exploratory_tree(values, min_samples):
    # numpy takes the difference of two float32 values in float32 before it interpolates.
    expected, source = exploratory(values, min_samples)
    assert _split_thresholds(values, "exploratory", min_samples, len(values)) == ([float(t) for t in expected], source)


def test_percent_fractions_move_a_quantile():
    # (q * 100) / 100 differs from q for some fractions, and the dataset's quantiles follow it.
    values = COLUMNS["fractions_off_by_percent"]
    assert any((q * 100) / 100 != q for q in fractions(7, len(values)))
    plain, _ = _split_thresholds(values, "table", 7, len(values))
    percent, _ = _split_thresholds(values, "dataset_percentiles", 7, len(values))
    assert plain != percent


def test_unknown_preset_is_refused():
    with pytest.raises(ValueError, match="Unknown threshold preset"):
        _split_thresholds(np.arange(5.0), "nope", 2, 5)
