import gc
import inspect
import math
import os
import subprocess
import sys
import weakref

import pytest

import ruko
from ruko import config


def run_python(code, *args):
    return subprocess.run([sys.executable, *args, "-c", code], capture_output=True, text=True, check=True)


def test_version_and_star_import():
    assert ruko.__version__ == "1.6.2a2"
    namespace = {}
    exec("from ruko import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == set(ruko.__all__)
    assert "send_telemetry" not in names and "IS_INTERACTIVE" not in names
    assert ruko.IS_INTERACTIVE is False


PUBLIC_NAMES = [
    "login", "logout", "login_using_token", "projects", "SimpleDatasetBuilder", "BiasDatasetBuilder", "load_config",
    "get_config", "ruko_config", "Model", "load_sample", "SnapshotStage", "SnapshotStatus", "custom_metric",
    "prediction_values", "actual_values", "positive_outcome", "negative_outcome", "data_values",
    "correlation_measure", "drift_measure", "concept_drift_measure", "privileged_class", "unprivileged_class",
    "get_data_issues", "DataIssue", "is_telemetry_enabled", "enable_telemetry", "disable_telemetry",
    "register_histogram_handler", "get_histogram_calculator", "ruko_pipeline_details", "get_pipeline_details",
    "proxy_calculation_for_type",
]


def test_public_names_in_order_are_the_defining_modules_objects():
    assert ruko.__all__ == PUBLIC_NAMES
    assert ruko.projects is sys.modules["ruko.projects"] and ruko.login is ruko.saas.login
    assert ruko.login_using_token is ruko.saas.login_using_token and ruko.load_config is config.load_config
    assert ruko.register_db_handlers is sys.modules["ruko.db.handlers"].register_db_handlers


def test_non_interactive_import_prints_nothing(tmp_path):
    # Also on a fresh database, which the import may create and migrate.
    env = dict(os.environ, RUKO_DSN="sqlite:///" + str(tmp_path / "fresh.db"))
    env.pop("RUKO_WEB_API", None)
    result = subprocess.run([sys.executable, "-c", "import ruko"], capture_output=True, text=True, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    result = run_python("import ruko")
    assert result.stdout == "" and result.stderr == ""


def test_an_import_that_failed_runs_again_once_the_cause_is_mended(tmp_path):
    code = ("import os\n"
            "try:\n    import ruko\nexcept ImportError as e:\n    print(type(e.__cause__).__name__)\n"
            f"os.environ['RUKO_DSN'] = {'sqlite:///' + str(tmp_path / 'good.db')!r}\n"
            "import ruko, ruko.db.events\n"
            "print(len(ruko.__all__), ruko.__version__, len(ruko.db.events.GLOBAL_HANDLERS) > 0,\n"
            "      type(ruko.datasets.pandas.conditions.ConditionEvaluator(__import__('pandas').DataFrame())).__name__)\n")
    env = dict(os.environ, RUKO_DSN="sqlite:///" + str(tmp_path / "missing" / "dir" / "x.db"))
    env.pop("RUKO_WEB_API", None)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["OperationalError", "34 1.6.2a2 True ConditionEvaluator"]


def test_handlers_are_registered_at_import():
    result = run_python("import ruko; p = ruko.projects.Project('registered'); print(p.id is not None)")
    assert result.stdout == "True\n"


@pytest.mark.parametrize("module", ["ruko.db.events", "ruko.datasets.pandas.base_pandas_dataset",
                                    "ruko.pipelines.pipeline_steps.leakage_steps", "ruko.saas.fetch"])
def test_every_module_is_importable(module):
    imported = __import__(module, fromlist=["_"])
    assert imported.__name__ == module
    parent, _, child = module.rpartition(".")
    assert getattr(sys.modules[parent], child) is imported


def test_unknown_submodule_is_a_clean_import_error():
    with pytest.raises(ModuleNotFoundError):
        __import__("ruko.db.nothing_here")


def test_native_functions_behave_like_python_functions():
    fn = config.load_config
    assert fn.__name__ == "load_config" and fn.__module__ == "ruko.config"
    assert list(inspect.signature(fn).parameters) == ["src"]
    assert weakref.ref(fn)() is fn
    with pytest.raises(TypeError):
        fn("a", src="b")
    with pytest.raises(TypeError):
        fn(path="x")

    class Holder:
        method = config.get_config  # binds like a function defined in a class

    with pytest.raises(TypeError):
        Holder().method()
    assert Holder.method is config.get_config


def test_function_weak_reference_dies_with_wrapper():
    wrapped = config.use_config_for_missing_args(lambda a: a)
    ref = weakref.ref(wrapped)
    del wrapped
    gc.collect()
    assert ref() is None


def _python_twins():
    def load_config(src):
        pass

    def handle_event(event, *args):
        pass

    def ruko_pipeline_details(pipeline_name, run_id=None):
        pass

    def _build_actual_config(function_sig, arg_names, current_wrapped_args, default_params=None):
        pass

    return {"load_config": load_config, "handle_event": handle_event,
            "ruko_pipeline_details": ruko_pipeline_details, "_build_actual_config": _build_actual_config}


@pytest.mark.parametrize("name, args, kwargs", [
    ("load_config", (), {}),
    ("load_config", (1, 2), {}),
    ("load_config", (1,), {"src": 2}),
    ("load_config", (), {"path": 1}),
    ("handle_event", (), {}),
    ("handle_event", (1, 2), {"key": 3}),
    ("ruko_pipeline_details", (1, 2, 3), {}),
    ("ruko_pipeline_details", (), {"run_id": 1}),
    ("_build_actual_config", (), {}),
    ("_build_actual_config", (1,), {"default_params": 2}),
    ("_build_actual_config", (1, 2), {}),
])
def test_argument_errors_match_a_python_function(name, args, kwargs):
    native = getattr(ruko.config, name, None) or getattr(ruko.db.events, name)
    twin = _python_twins()[name]
    with pytest.raises(TypeError) as python_error:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as native_error:
        native(*args, **kwargs)
    assert str(native_error.value) == str(python_error.value).replace("_python_twins.<locals>.", "")



def test_interactive_import_invites_once_while_reporting_is_off(tmp_path):
    env = dict(os.environ, RUKO_DSN="sqlite:///" + str(tmp_path / "interactive.db"))
    result = subprocess.run([sys.executable, "-i", "-q"], input="import ruko\nimport ruko\n", capture_output=True,
                            text=True, env=env, timeout=120)
    invitation = ("Help improve our product: Call `ruko.enable_telemetry()` to provide\n"
                  "anonymous library usage statistics.\n")
    assert result.stdout.count(invitation) == 1


# ---------------------------------------------------------------- heavy libraries load on first use

HEAVY = ("sklearn", "scipy", "great_expectations", "xgboost", "pandas", "numpy")


def test_import_loads_no_heavy_library_and_still_migrates_the_database(tmp_path):
    import sqlite3
    db = tmp_path / "lazy.db"
    env = dict(os.environ, RUKO_DSN="sqlite:///" + str(db))
    code = ("import sys, ruko\n"
            f"print(sorted({{m.split('.')[0] for m in sys.modules}} & {set(HEAVY)!r}))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert (result.stdout, result.stderr) == ("[]\n", "")
    with sqlite3.connect(db) as connection:
        tables = {row[0] for row in connection.execute("select name from sqlite_master where type = 'table'")}
    assert "projects" in {t.lower() for t in tables} or len(tables) > 3


@pytest.mark.parametrize("module, name, source, attr", [
    ("ruko.transforms", "LabelEncoder", "sklearn.preprocessing", "LabelEncoder"),
    ("ruko.metrics", "NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
    ("ruko.metrics", "StandardScaler", "sklearn.preprocessing", "StandardScaler"),
    ("ruko.measures", "stats", "scipy.stats", None),
    ("ruko.expectations", "Validator", "great_expectations.validator.validator", "Validator"),
    ("ruko.transforms", "pd", "pandas", None),
    ("ruko.transforms", "np", "numpy", None),
    ("ruko.datasets.builders.simple_dataset_builder", "is_datetime", "pandas.api.types", "is_datetime64_any_dtype"),
    ("ruko.datasets.builders.bias_dataset_builder", "RandomState", "numpy.random", "RandomState"),
    ("ruko.algorithms.bias_decision_trees", "pd", "pandas", None),
    ("ruko.algorithms.concept_drift_decision_tree", "np", "numpy", None),
    ("ruko.snapshots", "IssuesType", "pandas", "DataFrame"),
])
def test_lazy_names_resolve_to_the_very_objects(module, name, source, attr):
    # Listed before use, the library loaded by the first read only, the same object every time.
    code = (f"import sys, importlib, {module} as m\n"
            f"print({name!r} in dir(m), {source.split('.')[0]!r} in sys.modules)\n"
            f"from {module} import {name}\n"
            f"target = importlib.import_module({source!r})\n"
            f"target = target if {attr!r} is None else getattr(target, {attr!r})\n"
            f"print({name} is target is m.{name} is getattr(m, {name!r}))\n")
    assert run_python(code).stdout.split() == ["True", "False", "True"]


def test_missing_names_still_raise_attribute_errors():
    import ruko.transforms
    with pytest.raises(AttributeError, match="module 'ruko.transforms' has no attribute 'Nothing'"):
        ruko.transforms.Nothing


def test_lazy_defaults_show_in_signatures_and_are_shared():
    code = ("import inspect, sys\n"
            "from ruko.pipelines import IdentifyBiasSources\n"
            "import ruko.pipelines.eda_pipeline as eda\n"
            "print('sklearn' in sys.modules, 'scipy' in sys.modules)\n"
            "first = inspect.signature(IdentifyBiasSources.from_debias_pipeline).parameters['identify_model'].default\n"
            "again = inspect.signature(IdentifyBiasSources.from_debias_pipeline).parameters['identify_model'].default\n"
            "print(type(first).__name__, first is again)\n"
            "from scipy.stats import ks_2samp\n"
            "print(inspect.signature(eda.GetEDASegmentsStep.__init__).parameters['distance_metric'].default is ks_2samp)\n"
            "step = eda.GetEDASegmentsStep(sensitive_features=['a'])\n"
            "print(step.distance_metric is ks_2samp)\n")
    assert run_python(code).stdout.split() == ["False", "False", "DefaultRandomForestClassifier", "True", "True", "True"]


def test_lazy_default_model_is_made_by_the_first_call_that_omits_it():
    # The body's default comes from the same shared maker as the signature's.
    from ruko.pipelines import IdentifyBiasSources
    seen = []

    class Probe(IdentifyBiasSources):
        def __init__(self, **kwargs):
            seen.append(kwargs["identify_model"])

    store = type("S", (), {"repaired_datasets": [object()]})()
    debias = type("D", (), {"store": store, "data_pipeline": None})()
    try:
        Probe.from_debias_pipeline(debias)
        Probe.from_debias_pipeline(debias)
    except Exception:
        pass
    assert len(seen) == 2 and seen[0] is seen[1]
    assert seen[0] is inspect.signature(Probe.from_debias_pipeline).parameters["identify_model"].default


# Names, annotations, defaults and generic bases that name pandas or numpy are made on first use:
# each check runs in a fresh interpreter, reads the name once pandas and numpy are known to be
# unloaded, and compares what it finds with the real objects.
FIRST_READS = {
    "module names": (
        "from ruko.algorithms.segment_types import SegmentSummary, SegmentSummaryDict\n"
        "from ruko.snapshots import ScanResult\n"
        "from ruko.pipelines.eda_pipeline import _SQRT2\n"
        "import numpy as np, pandas as pd, typing\n"
        "hints = typing.get_type_hints(SegmentSummary)\n"
        "print(hints['business_rule_or_mask'] == typing.Optional[typing.Union[str, list, np.ndarray]],\n"
        "      SegmentSummaryDict == typing.Dict[str, SegmentSummary],\n"
        "      ScanResult == typing.Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame], _SQRT2 == np.sqrt(2))\n"),
    "annotations": (
        "import inspect, typing\n"
        "from ruko import SimpleDatasetBuilder, BiasDatasetBuilder\n"
        "from ruko.datasets.utils import calculate_conditional_probs\n"
        "from ruko.snapshots import output_to_dataframe\n"
        "from ruko.calculation_handlers import default_histogram_handler\n"
        "import numpy as np, pandas as pd\n"
        "sig = lambda f: inspect.signature(f)\n"
        "print(sig(SimpleDatasetBuilder.from_dataframe).parameters['x'].annotation is pd.DataFrame,\n"
        "      sig(BiasDatasetBuilder.from_nparray).parameters['x'].annotation is np.ndarray,\n"
        "      sig(BiasDatasetBuilder.dataset).parameters['target'].annotation == typing.Optional[pd.DataFrame],\n"
        "      sig(calculate_conditional_probs).return_annotation\n"
        "          == typing.Dict[str, typing.Tuple[np.ndarray, np.ndarray]],\n"
        "      sig(output_to_dataframe).return_annotation == typing.Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame],\n"
        "      default_histogram_handler.__annotations__['expected_dist'] is np.ndarray)\n"),
    "class and static methods": (
        "from ruko import SimpleDatasetBuilder\n"
        "import pandas as pd\n"
        "method = vars(SimpleDatasetBuilder)['from_dataframe']\n"
        "static = vars(SimpleDatasetBuilder)['smart_convert_dataframe']\n"
        "made = method.__func__.__annotations__\n"
        "print(made['x'] is pd.DataFrame, method.__annotations__ is made,\n"
        "      static.__annotations__ is static.__func__.__annotations__, static.__annotations__['df'] is pd.DataFrame)\n"),
    "generic bases": (
        "from ruko.datasets import SimpleDataset, BiasDataset, PredictionCache\n"
        "from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache\n"
        "from ruko.datasets.pandas import SimplePandasDataset, BiasPandasDataset\n"
        "class Early(SimplePandasDataset):\n"
        "    pass\n"
        "import pandas as pd\n"
        "tables = (pd.DataFrame, pd.Series)\n"
        "print(SimplePandasDataset.__orig_bases__[-1] == SimpleDataset[tables],\n"
        "      BiasPandasDataset.__orig_bases__[-1] == BiasDataset[tables],\n"
        "      SimplePandasDataset.__orig_bases__[:-1] == SimplePandasDataset.__bases__[:-1],\n"
        "      Early.__orig_bases__ is SimplePandasDataset.__orig_bases__,\n"
        "      SimplePandasDataset.__parameters__ == BiasPandasDataset.__parameters__ == Early.__parameters__ == (),\n"
        "      issubclass(Early, SimpleDataset),\n"
        "      SimplePandasPredictionCache.__orig_bases__ == (PredictionCache[tables],))\n"),
    "shared defaults": (
        "import inspect\n"
        "from ruko.decisiontree import BaseDecisionTree\n"
        "from ruko.eda_decisiontree import BaseEDADecisionTree\n"
        "from ruko.pipelines.steps import ProfilerStep, TargetLeakageStep\n"
        "import numpy as np\n"
        "default = lambda f, name: inspect.signature(f).parameters[name].default\n"
        "masks = [default(cls.__init__, 'mask') for cls in (BaseDecisionTree, BaseDecisionTree, BaseEDADecisionTree)]\n"
        "print(all(isinstance(m, np.ndarray) and m.size == 0 for m in masks), masks[0] is masks[1],\n"
        "      default(ProfilerStep.__init__, 'descriptive_metric') is np.mean,\n"
        "      default(TargetLeakageStep.__init__, 'issue_metric') is np.corrcoef,\n"
        "      ProfilerStep().descriptive_metric is np.mean)\n"),
}


@pytest.mark.parametrize("check", FIRST_READS.values(), ids=FIRST_READS.keys())
def test_pandas_and_numpy_names_are_made_on_first_read(check):
    unloaded = "import sys, ruko\nprint('pandas' in sys.modules or 'numpy' in sys.modules)\n"
    lines = run_python(unloaded + check).stdout.split()
    assert lines[0] == "False" and lines[1:] and set(lines[1:]) == {"True"}, lines


def test_issue_defaults_are_float_nans():
    from ruko.pipeline_output import Issue
    issue = Issue(name="n", feature=None, segment=None, threshold=(0.0, 1.0))
    assert type(issue.measure_value) is float and math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
