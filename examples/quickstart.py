"""ruko end to end on the bundled census-like sample data: open a project, build base and
comparison datasets, take a snapshot of a classifier over them and run a drift scan, printing
its three result tables (segments, issues, issue aggregates).

    python examples/quickstart.py                                  # local only, no network traffic
    python examples/quickstart.py --dashboard URL --token TOKEN    # also pushed to a dashboard
    python examples/quickstart.py --dashboard standin              # to our own loopback stand-in
"""
import argparse
import logging
import os
import sys
import tempfile
from pathlib import Path

import pandas as pd
from sklearn.ensemble import RandomForestClassifier

parser = argparse.ArgumentParser(description="ruko quickstart")
parser.add_argument("--dashboard", help="dashboard address, or 'standin' for a loopback stand-in")
parser.add_argument("--token", default="demo-token")
args = parser.parse_args()

# A throw-away local database unless the caller chose one, so the demo leaves nothing behind.
os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="ruko-demo-"), "demo.db"))

import ruko  # noqa: E402
from ruko import SimpleDatasetBuilder  # noqa: E402

# The pipelines log every measure at INFO; the demo shows only its results.
logging.getLogger("ruko").setLevel(logging.WARNING)
print(f"ruko {ruko.__version__}")
standin = None
if args.dashboard:
    url = args.dashboard
    if url == "standin":
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
        from dashboard_standin import Standin

        standin = Standin().start()
        url = standin.url
    print(ruko.login(url, args.token))

project = ruko.projects.open("Quickstart: census income")
print(f"project {project!r}")

# ---- base and comparison data: two samples of the same population
base = ruko.load_sample("adultdata")
comparison = ruko.load_sample("adultdataset")
target = "income"
categorical = [c for c in base.columns if c != target and not pd.api.types.is_numeric_dtype(base[c])]
features = [c for c in base.columns if c != target]
print(f"base: {len(base)} rows, comparison: {len(comparison)} rows, {len(features)} features")


def dataset(frame):
    return SimpleDatasetBuilder.from_dataframe(frame, (0.7, 0.3, 0.0), target_feature=target, random_seed=7,
                                               cat_features=categorical).build()


base_ds, comparison_ds = dataset(base), dataset(comparison)

# ---- a classifier over the numeric features, wrapped for the snapshot
numeric = [c for c in features if c not in categorical]
classifier = RandomForestClassifier(n_estimators=30, max_depth=6, random_state=0)
classifier.fit(base[numeric], base[target])
model = ruko.Model(model_fitted=classifier, model_label="random forest")

snapshot = project.snapshots.create(name="income model, first look", dataset=base_ds,
                                    comparison_dataset=comparison_ds, model=model)
print(f"snapshot {snapshot.id} of project {project.id}")

# ---- the drift scan
segments, issues, aggregates = snapshot.scan_drift_metrics()
with pd.option_context("display.width", 160, "display.max_columns", 12, "display.max_colwidth", 40):
    for title, table in [("segments", segments), ("issues", issues), ("issue aggregates", aggregates)]:
        print(f"\n{title}: {len(table)} rows")
        if "measure" in table:  # the measure is a function: show its name
            table = table.assign(measure=table["measure"].map(lambda m: getattr(m, "__name__", m)))
        print(table.head(10).to_string() if len(table) else "  (none)")

stored = ruko.projects.open(project.name, create_if_missing=False)
print(f"\nprojects now: {sorted(p.name for p in ruko.projects.get_all_projects())}; reopened {stored.id}")
if standin is not None:
    tables = sorted({table for body in standin.bodies("/api/submit") for table in body["record"]})
    print(f"the stand-in received {len(standin.bodies('/api/submit'))} records; tables: {tables}")
    ruko.logout()
    standin.stop()
