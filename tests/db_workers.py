"""Work that the concurrency tests run in processes of their own (multiprocessing, spawn start).

The package is imported only once every process has started (`RUKO_DSN` comes from the parent's
environment), so the first database use of all of them, which creates and migrates a new
database, happens at the same moment. Then every process and thread stores, round after round
and all at the same moment, rows keyed by their content that used to be duplicated: the default
user, the data rows and summaries of that round's datasets, the model and the scan kind.
"""
import threading

_start = None


def wait_for_start(barrier):
    """Pool initializer: keeps the barrier that releases the workers together."""
    global _start
    _start = barrier


def _datasets(round):
    import numpy as np
    import pandas as pd

    import ruko

    rng = np.random.default_rng(round)
    rows = 200
    frame = pd.DataFrame({"x": rng.normal(size=rows), "kind": rng.choice(["p", "q", "r"], rows),
                          "y": rng.integers(0, 2, rows)})
    later = frame.assign(x=frame["x"] + 0.5)
    build = ruko.SimpleDatasetBuilder.dataset
    return (build(frame, label="y", cat_col=["kind"], name=f"base {round}"),
            build(later, label="y", cat_col=["kind"], name=f"later {round}"))


def _rounds(rounds, together):
    import types

    from sklearn.tree import DecisionTreeClassifier

    import ruko
    from ruko.db.handlers import store_created_project
    from ruko.snapshots import SnapshotManager

    project = types.SimpleNamespace(id=None, name="shared", _selection_criteria=None)
    store_created_project(project)
    manager = SnapshotManager(project)
    model = ruko.Model(DecisionTreeClassifier(max_depth=2), model_label="shared")
    for round in range(rounds):
        base, later = _datasets(round)
        together.wait()
        snapshot = manager.create(name=f"round {round}", dataset=base, comparison_dataset=later, model=model)
        snapshot.scan_drift_metrics()


def scan_rounds(rounds, threads):
    """Waits for the other workers, imports the package, waits again, then runs `rounds` rounds
    (a snapshot and a drift scan each) on each of `threads` threads, every round started together
    with the other processes or threads; the first error of a thread is raised."""
    _start.wait()
    import ruko  # noqa: F401  (the first database use: creation and migration)

    _start.wait()
    together = _start if threads == 1 else threading.Barrier(threads)
    errors = []

    def work():
        try:
            _rounds(rounds, together)
        except BaseException as error:  # reported to the parent below
            errors.append(error)
            together.abort()  # the others stop waiting for this thread

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    # A broken barrier only tells that another worker failed: that worker reports its own error.
    for error in errors:
        if not isinstance(error, threading.BrokenBarrierError):
            raise error
    return 0 if errors else threads * rounds
