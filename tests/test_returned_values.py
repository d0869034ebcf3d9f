"""A registered drift measure or metric that returns no real number is refused by name (the
measure or metric, the feature or segment, the type it returned) before its results are stored;
the number forms a registered function may return keep working, stored as before."""
import decimal
import fractions
import os
import sqlite3

import numpy as np
import pytest

from ruko import drift_measures as dm
from ruko import metrics as rm
from test_scan_refusals import snapshot


def stored(table):
    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    with sqlite3.connect(path) as connection:
        return connection.execute(f"select count(*) from {table}").fetchone()[0]


@pytest.fixture
def registered():
    """Registers a function returning a given value under a given kind and removes it after."""
    made = []

    def register(kind, value, name="odd"):
        if kind in ("drift", "concept"):
            def odd(expected_dist, new_dist, **kwargs):
                return value
            odd.__name__ = name
            entry = (dm.drift_measure if kind == "drift" else dm.concept_drift_measure)(odd)
            made.append((dm.DRIFT_MEASURES if kind == "drift" else dm.CONCEPT_DRIFT_MEASURES, entry))
        else:
            def odd(pred=None, label=None, **kwargs):
                return {name: value}
            odd.__name__ = name
            entry = (rm.accuracy_metric if kind == "accuracy" else rm.bias_metric)(odd)
            made.append((rm.ACCURACY_METRICS if kind == "accuracy" else rm.BIAS_METRICS, entry))
        return entry

    yield register
    for registry, entry in made:
        registry.remove(entry)


SCANS = {
    "scan_drift_metrics": ("drift", lambda s: s.scan_drift_metrics(drift_measures=["odd"])),
    "scan_target_drift_metrics": ("drift", lambda s: s.scan_target_drift_metrics(
        thresholds={"odd": (0.0, 0.2)}, drift_measures=["odd"])),
    "scan_drift_metrics_rca": ("drift", lambda s: s.scan_drift_metrics_rca(drift_measures=["odd"], features=["age"])),
    "scan_concept_drift_metrics": ("concept", lambda s: s.scan_concept_drift_metrics(
        thresholds={"odd": (0.0, 0.2)}, concept_drift_measures=["odd"])),
    "scan_accuracy_metrics": ("accuracy", lambda s: s.scan_accuracy_metrics(thresholds={"odd": (0.5, 1)},
                                                                            metric_filter=["odd"])),
    "scan_accuracy_metrics_rca": ("accuracy", lambda s: s.scan_accuracy_metrics_rca(metric_filter=["odd"])),
    "scan_bias_metrics": ("bias", lambda s: s.scan_bias_metrics(thresholds={"odd": (-0.1, 0.1)}, metric_filter=["odd"])),
    "scan_bias_metrics_rca": ("bias", lambda s: s.scan_bias_metrics_rca(metric_filter=["odd"])),
}
# Where each scan names the value: a drift measure per feature (the target's for target drift),
# a metric per segment ("all" for the plain scans, the root for the trees), a bias metric per group.
PLACE = {
    "scan_drift_metrics": r"for the feature 'age'",
    "scan_target_drift_metrics": r"for the target 'y'",
    "scan_drift_metrics_rca": r"for the feature 'age'",
    "scan_concept_drift_metrics": r"for the feature 'age'",
    "scan_accuracy_metrics": r"for the segment 'all'",
    "scan_accuracy_metrics_rca": r"for the segment 'all'",
    "scan_bias_metrics": r"for the privileged group 1",
    "scan_bias_metrics_rca": r"for the privileged group 1",
}
KIND = {"drift": "drift measure", "concept": "concept drift measure", "accuracy": "metric", "bias": "metric"}
NOT_NUMBERS = [
    ("0.5", r"a str \('0\.5'\)"),
    (np.array([0.5]), r"a numpy\.ndarray of shape \(1,\)"),
    (np.array([0.5, 0.4]), r"a numpy\.ndarray of shape \(2,\)"),
    (10**400, r"an int beyond the range of a float"),
]
REFUSED = ([(scan, value, shown) for scan in SCANS for value, shown in NOT_NUMBERS]
           + [(scan, None, r"a NoneType \(None\)")
              for scan in ("scan_accuracy_metrics", "scan_bias_metrics", "scan_bias_metrics_rca")])


@pytest.mark.parametrize("scan, value, shown", REFUSED,
                         ids=[f"{scan}-{type(value).__name__}{np.shape(value)}" for scan, value, _ in REFUSED])
def test_a_value_that_is_no_number_is_refused_by_name_before_results_are_stored(registered, scan, value, shown):
    kind, call = SCANS[scan]
    snap = snapshot()
    registered(kind, value)
    before = [stored(table) for table in ("issue", "metric", "segment")]
    message = rf"^The {KIND[kind]} 'odd' returned {shown} {PLACE[scan]}, which is not a real number"
    with pytest.raises(ValueError, match=message):
        call(snap)
    assert [stored(table) for table in ("issue", "metric", "segment")] == before


NUMBERS = [1, np.int64(1), True, np.float32(0.5), np.array(0.5), fractions.Fraction(1, 2), float("nan"),
           decimal.Decimal("0.5")]
WORKING = ([(scan, value) for scan in SCANS for value in NUMBERS
            if not (scan.startswith("scan_bias") and isinstance(value, np.bool_))]
           + [(scan, None) for scan in ("scan_drift_metrics", "scan_target_drift_metrics", "scan_drift_metrics_rca",
                                        "scan_concept_drift_metrics", "scan_accuracy_metrics_rca")])


@pytest.mark.parametrize("scan, value", WORKING, ids=[f"{scan}-{value!r}" for scan, value in WORKING])
def test_number_forms_and_none_where_it_reads_as_nan_still_run(registered, scan, value):
    kind, call = SCANS[scan]
    registered(kind, value)
    segments, issues, aggregates = call(snapshot())
    assert len(aggregates) > 0


@pytest.mark.parametrize("value, tested", [
    (1, 1), (np.int64(1), 1), (True, True), (np.array(0.5), 0.5), (fractions.Fraction(1, 2), 0.5),
    (decimal.Decimal("0.5"), 0.5), (None, None), (float("nan"), None)])
def test_the_drift_scan_stores_the_values_it_stored_before(registered, value, tested):
    """Every value above the (0, 0.2) interval is an issue per feature, stored as a float (NaN and
    None as no value)."""
    registered("drift", value)
    segments, issues, aggregates = snapshot().scan_drift_metrics(drift_measures=["odd"])
    assert list(issues.feature) == ["age", "income"]
    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    with sqlite3.connect(path) as connection:
        rows = connection.execute("select feature, measure_value from issue order by rowid desc limit 2").fetchall()
    assert sorted(rows) == [("age", tested), ("income", tested)]
