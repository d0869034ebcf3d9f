"""Work that the concurrency tests run in processes of their own (multiprocessing, spawn start).

The package is imported only once every process has started (`RUKO_DSN` comes from the parent's
environment), so the first database use of all of them, which creates and migrates a new
database, happens at the same moment. Then every process and thread stores, round after round
and all at the same moment, rows keyed by their content that used to be duplicated: the default
user, the data rows, configurations, summaries and profiles of that round's datasets, the model,
the scan kind, one project opened by name and the numbered scans of one snapshot.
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


def open_and_scan(rank, rounds, scans):
    """Opens the project "together" at the same moment as the other workers, then each round:
    stores that round's datasets and a snapshot with data profiles (all workers together), and
    scans the snapshot that worker 0 made `scans` times, all workers at once. Returns the scans
    run; a worker that fails breaks the barrier, so the others stop waiting for it."""
    try:
        return _open_and_scan(rank, rounds, scans)
    except BaseException:
        _start.abort()
        raise


def _open_and_scan(rank, rounds, scans):
    _start.wait()
    from sklearn.tree import DecisionTreeClassifier

    import ruko

    _start.wait()
    project = ruko.projects.open("together")
    model = ruko.Model(DecisionTreeClassifier(max_depth=2), model_label="together")
    for round in range(rounds):
        _start.wait()
        base, later = _datasets(round)
        own = project.snapshots.create(name=f"own {round} {rank}", dataset=base, comparison_dataset=later,
                                       model=model, generate_data_profiles=True)
        if rank == 0:
            project.snapshots.create(name=f"shared {round}", dataset=base, comparison_dataset=later, model=model)
        _start.wait()
        shared = project.snapshots.get_by_name(f"shared {round}")
        # The stored snapshot with this worker's copy of its tables: one snapshot row, scanned by all.
        own.id = shared.id
        _start.wait()
        for _ in range(scans):
            own.scan_drift_metrics()
    return rounds * scans
