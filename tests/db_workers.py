"""Work that the concurrency tests run in processes of their own (multiprocessing, spawn start).

The package is imported only once every process has started (`RUKO_DSN` comes from the parent's
environment), so the first database use of all of them, which creates and migrates a new
database, happens at the same moment. Every process and thread stores the same default user,
data, model, summary and scan kind, the rows that concurrent writers used to duplicate.
"""
import threading

_start = None


def wait_for_start(barrier):
    """Pool initializer: keeps the barrier that releases the workers together."""
    global _start
    _start = barrier


def _datasets():
    import numpy as np
    import pandas as pd

    import ruko

    rng = np.random.default_rng(7)
    rows = 300
    frame = pd.DataFrame({"x": rng.normal(size=rows), "kind": rng.choice(["p", "q", "r"], rows),
                          "y": rng.integers(0, 2, rows)})
    later = frame.assign(x=frame["x"] + 0.5)
    build = ruko.SimpleDatasetBuilder.dataset
    return (build(frame, label="y", cat_col=["kind"], name="base"),
            build(later, label="y", cat_col=["kind"], name="later"))


def _snapshot_and_scans(scans):
    import types

    from sklearn.tree import DecisionTreeClassifier

    import ruko
    from ruko.db.handlers import store_created_project
    from ruko.snapshots import SnapshotManager

    base, later = _datasets()
    project = types.SimpleNamespace(id=None, name="shared", _selection_criteria=None)
    store_created_project(project)
    model = ruko.Model(DecisionTreeClassifier(max_depth=2), model_label="shared")
    snapshot = SnapshotManager(project).create(name="s", dataset=base, comparison_dataset=later, model=model)
    for _ in range(scans):
        snapshot.scan_drift_metrics()


def scans_in_threads(scans, threads):
    """Waits for the other workers, then stores a project, a snapshot and `scans` drift scans
    on each of `threads` threads started together; the first error of a thread is raised."""
    _start.wait()
    import ruko  # noqa: F401  (the first database use: creation and migration)

    errors = []
    together = threading.Barrier(threads)

    def work():
        try:
            together.wait()
            _snapshot_and_scans(scans)
        except BaseException as error:  # reported to the parent below
            errors.append(error)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return threads * scans
