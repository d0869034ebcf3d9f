"""No input may crash the interpreter.

Every public function and every public class of every `ruko` module in sys.modules is called
with arguments of the wrong kind, drawn under a fixed seed from a small table. The calls run in
a subprocess that logs each call before making it, so a crash (or a hang) names the function and
its arguments. A call passes when it returns or raises a Python exception. Modules added later
are covered without editing this file.
"""
import os
import subprocess
import sys

import pytest

# Left out because a call with arbitrary arguments has effects outside the process.
# "module.qualname": reason
EXCLUDED = {
    "ruko.utils.save_obj": "writes a file (a pickle) at the path it is given",
    "ruko.utils.load_obj": "unpickles the file at the path it is given",
    "ruko.telemetry.send_telemetry": "sends a usage report to the dashboard service",
    "ruko.telemetry.enable_telemetry": "sends a usage report to the dashboard service",
    "ruko.saas.login": "sends a request to the dashboard service",
    "ruko.saas.login_using_token": "sends a request to the dashboard service",
}

SEED = 15
CALLS_PER_CALLABLE = 24
TIMEOUT_SECONDS = 120


def wrong_kinds():
    """Fresh values of the wrong kind, by label (fresh so that no call sees another's mutation)."""
    import numpy as np
    import pandas as pd

    return {
        "None": None,
        "True": True,
        "False": False,
        "huge int": 2**70,
        "int64 max": 2**63 - 1,
        "int64 min": -(2**63),
        "-1": -1,
        "nan": float("nan"),
        "-inf": float("-inf"),
        "text": "x",
        "empty text": "",
        "bytes": b"\x00\xff",
        "empty array": np.array([]),
        "2-d array": np.zeros((2, 3)),
        "object array": np.array([1, "a", None], dtype=object),
        "text array": np.array(["a", "b"]),
        "empty frame": pd.DataFrame(),
        "series with missing": pd.Series([1.0, None, 3.0]),
        "text series with missing": pd.Series(["a", None, "b"]),
        "dict": {"a": 1},
        "list": [1, "a"],
        "plain object": object(),
    }


def ordinary_values():
    """A few values of the kinds functions usually take, mixed in so that calls get past their
    first argument check and reach the conversions behind it."""
    import pandas as pd

    return {
        "floats": [0.0, 1.0, 1.0, 2.5],
        "int series": pd.Series([0, 1, 1, 0]),
        "small frame": pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", None]}),
        "2": 2,
        "name": "a",
    }


def public_callables():
    """(qualified name, callable) for each public function and class the package defines."""
    import inspect

    seen, found = set(), []
    for module_name, module in sorted(
        (n, m) for n, m in list(sys.modules.items()) if n == "ruko" or n.startswith("ruko.")
    ):
        for name in sorted(vars(module)):
            obj = vars(module)[name]
            if name.startswith("_") or inspect.ismodule(obj) or not callable(obj) or id(obj) in seen:
                continue
            owner = getattr(obj, "__module__", None) or ""
            if not (owner == "ruko" or owner.startswith("ruko.")):
                continue
            seen.add(id(obj))
            found.append((f"{owner}.{getattr(obj, '__qualname__', name)}", obj))
    return found


def arities(fn):
    """(required, most) positional arguments of `fn`, guessed when it shows no signature."""
    import inspect

    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return 0, 3
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = sum(p.default is p.empty for p in positional)
    most = len(positional) + (2 if any(p.kind == p.VAR_POSITIONAL for p in params) else 0)
    return required, most


def drive(log_path):
    """Makes every call, writing each to `log_path` before it is made."""
    import random
    import socket
    import warnings

    warnings.simplefilter("ignore")

    def refuse(*args, **kwargs):
        raise OSError("network access is switched off in the fuzz run")

    socket.socket.connect = refuse  # nothing may leave the machine, excluded or not
    socket.create_connection = refuse

    import ruko  # noqa: F401  (loads every module of the package)

    wrong, ordinary = list(wrong_kinds()), list(ordinary_values())
    with open(log_path, "w", buffering=1) as log:
        for qualname, fn in public_callables():
            if qualname in EXCLUDED:
                continue
            rng = random.Random(f"{SEED}:{qualname}")
            required, most = arities(fn)
            calls = 1 if most == 0 else CALLS_PER_CALLABLE
            for _ in range(calls):
                count = rng.choice([required] * 3 + [max(required - 1, 0), min(most, required + 1)])
                chosen = [rng.choice(wrong if rng.random() < 0.5 else ordinary) for _ in range(count)]
                log.write(f"{qualname}({', '.join('<' + c + '>' for c in chosen)})\n")
                values = {**wrong_kinds(), **ordinary_values()}
                try:
                    fn(*(values[c] for c in chosen))
                except (KeyboardInterrupt, SystemExit) as error:
                    raise AssertionError(f"{qualname} raised {type(error).__name__}") from error
                except BaseException:
                    pass
        log.write("DONE\n")


def test_wrong_kinds_of_argument_never_crash_the_interpreter(tmp_path):
    log_path = tmp_path / "calls.log"
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path))
    env.setdefault("RUKO_DSN", "sqlite:///" + str(tmp_path / "ruko.db"))
    code = (
        "import sys, types, faulthandler; faulthandler.enable(); "
        "sys.modules.setdefault('ruko_web_api', types.ModuleType('ruko_web_api')); "
        f"sys.path.insert(0, {os.path.dirname(__file__)!r}); "
        f"import test_fuzz; test_fuzz.drive({str(log_path)!r})"
    )
    try:
        run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
        # The interpreter's own report of a crash comes first; the list of extension modules after it is noise.
        report = run.stderr.split("\nExtension modules:")[0][-3000:]
        failure = None if run.returncode == 0 else f"exit status {run.returncode}\n{report}"
    except subprocess.TimeoutExpired:
        failure = f"no answer within {TIMEOUT_SECONDS} s"
    lines = log_path.read_text().splitlines() if log_path.exists() else []
    if failure or not lines or lines[-1] != "DONE":
        last = lines[-1] if lines else "(before the first call)"
        pytest.fail(f"the call {last} did not end in a result or a Python exception: {failure}")
