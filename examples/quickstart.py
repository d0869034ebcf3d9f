"""A first tour of ruko on the bundled census-like sample data.

Shows the configuration files that fill missing arguments, the event dispatcher, native
condition masks, table checksums, drift measures and group bias metrics.
"""
import json
import tempfile
from pathlib import Path

import numpy as np

import ruko
from ruko.config import get_function_config, use_config_for_missing_args
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.datasets.utils import hash_pandas_df
from ruko.db.events import Events, add_global_handler, handle_event, remove_global_handler
from ruko.drift_measures import DRIFT_MEASURES
from ruko.metrics import BIAS_METRICS, metric_diff

print(f"ruko {ruko.__version__}\n")

# ---- data: two samples of the same population
base = ruko.load_sample("adultdata")
comparison = ruko.load_sample("adultdataset")
print(f"base: {len(base)} rows, comparison: {len(comparison)} rows; checksum of base {hash_pandas_df(base):x}")

# ---- segments are condition texts, evaluated natively into row masks
condition = "`age` > 40 and `sex` == 'Female' and `hours-per-week` >= 40"
mask = evaluate_condition(base, condition)
print(f"{condition!r} selects {int(mask.sum())} rows\n")

# ---- drift of every continuous feature, with every registered drift measure
print("feature drift, base vs comparison:")
for feature in ["age", "hours-per-week", "capital-gain"]:
    values = {m.__name__: m(base[feature], comparison[feature]).value for m in DRIFT_MEASURES}
    print(f"  {feature:15s} " + "  ".join(f"{name}={value:.4f}" for name, value in values.items()))

# ---- group bias of a noisy classifier: privileged minus unprivileged
label = (base["income"] == ">50K").astype(int).to_numpy()
rng = np.random.default_rng(7)
prediction = np.where(rng.random(len(label)) < 0.85, label, 1 - label)
print("\nbias metrics (Male minus Female):")
for metric in BIAS_METRICS[:4]:
    result = metric_diff(metric, pred=prediction, label=label, protected=base["sex"].to_numpy(),
                         privileged="Male", unprivileged="Female", positive_outcome_label=1,
                         negative_outcome_label=0)
    print(f"  {metric.__name__:20s} {float(result[metric.__name__]):+.4f}")

# ---- a configuration file fills the arguments a caller leaves out of a decorated entry point
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "config.json"
    path.write_text(json.dumps({"train": {"learning_rate": 0.1, "depth": 4}}))

    @use_config_for_missing_args
    def train(learning_rate, depth=2):
        print("  effective arguments:", get_function_config())
        return learning_rate * depth

    print("\nconfiguration:")
    with ruko.ruko_config(path):
        train()
    train(0.5)

# ---- events reach every global handler
seen = []
observer = lambda event, *args: seen.append(event.value)  # noqa: E731
add_global_handler(observer)
handle_event(Events._TEST, "hello")
remove_global_handler(observer)
print("\nevents seen:", seen)
