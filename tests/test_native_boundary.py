"""Bad input at the native boundary ends in a Python exception, never in a dead interpreter."""
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from ruko.calculation_handlers import default_histogram_handler
from ruko.datasets.pandas.base_pandas_dataset import query_eval
from ruko.datasets.pandas.conditions import condition_columns, evaluate_condition
from ruko.measures import association

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: association("x"), TypeError, "expected an array of float64"),
        (lambda: association(np.array(["a", "b"], dtype=object)), TypeError, "dtype object"),
        (lambda: default_histogram_handler([1.0, 2.0], [1.0, 2.0], number_of_bins=np.array([1, 2])), TypeError, None),
        (lambda: default_histogram_handler([1.0, 2.0], [1.0, 2.0], number_of_bins=2**70), OverflowError,
         "number_of_bins"),
    ],
)
def test_wrong_kinds_at_kernel_entry_raise(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.fixture
def frame():
    return pd.DataFrame({"x": [1, 2, 3]})


@pytest.mark.parametrize("text", ["(" * 200_000 + "`x` > 1" + ")" * 200_000, "not " * 200_000 + "`x` > 1",
                                  "~" * 200_000 + "(`x` > 1)", "(" * 201 + "`x` > 1" + ")" * 201])
def test_deep_nesting_is_refused(frame, text):
    for call in (lambda: query_eval(frame, text), lambda: condition_columns(text)):
        with pytest.raises(ValueError, match="nested too deeply"):
            call()


def test_nesting_below_the_cap_and_long_flat_conditions_work(frame):
    assert list(query_eval(frame, "(" * 199 + "`x` > 1" + ")" * 199)) == [False, True, True]
    assert list(query_eval(frame, "not " * 198 + "`x` > 1")) == [False, True, True]
    flat = " or ".join(f"`x` == {i}" for i in range(100_000))
    assert list(evaluate_condition(frame, flat)) == [True, True, True]
    assert condition_columns(" and ".join(f"`c{i}` > 0" for i in range(100_000)))[-1] == "c99999"


def test_integers_beyond_the_double_range_compare_as_python_compares_them():
    values = [10**400, 1, -(10**400)]
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    for text, check in [("`x` > 5", lambda v: v > 5), ("`x` == 1", lambda v: v == 1), ("`x` < 0", lambda v: v < 0)]:
        assert list(evaluate_condition(frame, text)) == [check(v) for v in values]


def run_lint(root):
    return subprocess.run([sys.executable, str(ROOT / "tools" / "check_native_boundary.py"), str(root)],
                          capture_output=True, text=True)


def test_lint_passes_on_the_package():
    run = run_lint(ROOT)
    assert run.returncode == 0, run.stdout


@pytest.mark.parametrize(
    "path, line",
    [
        ("ruko/a.cpp", "py::object x = py::reinterpret_steal<py::object>(PyNumber_Index(o));"),
        ("ruko/a.cpp", "auto a = py::array_t<double, py::array::c_style>::ensure(o);"),
        ("ruko/a.cpp", "py::array a = py::array::ensure(o, py::array::c_style);"),
        ("ruko/a.cpp", "if (found) PyDict_DelItem(d.ptr(), k.ptr());"),
        ("ruko/a.cpp", "PyObject *s = PyObject_Str(o);\n    use(s);"),
        ("ruko/x/b.h", "return py::str(PyObject_Repr(o));"),
        ("ruko/a.cpp", "return static_cast<int>(PyLong_AsLong(o));"),
    ],
)
def test_lint_finds_unchecked_results(tmp_path, path, line):
    source = tmp_path / path
    source.parent.mkdir(parents=True)
    source.write_text(f"// a comment naming PyNumber_Index(o) is fine\nvoid f() {{\n    {line}\n}}\n")
    run = run_lint(tmp_path)
    assert run.returncode == 1 and f"{path}:3:" in run.stdout
    source.write_text(source.read_text().replace(line, line + "  // unchecked-ok: test"))
    if "\n" not in line:
        assert run_lint(tmp_path).returncode == 0


@pytest.mark.parametrize(
    "line",
    [
        "py::object x = sp::checked(PyNumber_Index(o));",
        "PyObject *s = PyObject_Str(o);\n    if (!s) throw py::error_already_set();",
        "if (PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr())) return v;",
        "if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();",
        "sp::checked(PyDict_DelItem(d.ptr(), k.ptr()));",
        'auto text = "PyNumber_Index(x) in a string";',
        "long v = PyLong_AsLong(o);\n    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();",
    ],
)
def test_lint_accepts_checked_results(tmp_path, line):
    (tmp_path / "ruko").mkdir()
    (tmp_path / "ruko" / "a.cpp").write_text(f"void f() {{\n    {line}\n}}\n")
    run = run_lint(tmp_path)
    assert run.returncode == 0, run.stdout


@pytest.mark.parametrize("value, error", [(2**70, OverflowError), ("x", TypeError)])
def test_cast_errors_left_in_module_code_name_the_cpp_type(monkeypatch, value, error):
    import ruko.metrics as metrics

    counts = getattr(metrics, "__final_metric_counts")
    monkeypatch.setitem(counts, "BIAS_METRICS", value)
    with pytest.raises(error, match="to C\\+\\+ type 'unsigned long'"):
        metrics.reset_metric_lists()
