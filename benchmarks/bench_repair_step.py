"""The segment resampling step (ResampleCustomSegmentsStep.execute) against a pandas transcription
of it: per segment the drawn row positions of resample_group's rule, then the training rows taken
by position from the tables (DataFrame.take), each column in its own dtype, and the repaired
dataset built from them. Both give equal repaired training parts.

- The main case: 1,000,000 training rows x 20 columns (int64, float64 and bool), 4 segments.
- Cases that favour the reference: all float columns (a table that is one float array already),
  and 200 small segments of 500 rows (fixed costs per segment).

Prints the best time of a few runs and the peak growth of the process RSS (native allocations
included) of the first run of each, and the load average (the machine may be busy).

    python benchmarks/bench_repair_step.py
"""

import numpy as np
import pandas as pd

import process_memory
from timing import load_average
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.pipeline import Pipeline
from ruko.pipelines.steps import ResampleCustomSegmentsStep, make_repaired_dataset
from ruko.store import Store

MIB = 1 << 20
PARAMS = BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)

measured = process_memory.measured_trimmed


def dataset(rows, columns, mixed, seed=0):
    rng = np.random.default_rng(seed)
    table = {}
    for j in range(columns):
        kind = j % 3 if mixed else 1
        table[f"c{j}"] = (rng.integers(0, 100, rows) if kind == 0 else rng.normal(size=rows) if kind == 1
                          else rng.random(rows) < 0.5)
    x = pd.DataFrame(table)
    y = pd.Series(rng.integers(0, 2, rows), name="y")
    g = pd.Series((rng.random(rows) < 0.3 + 0.2 * y).astype(np.int64), name="g")
    cut = rows - 1000
    cat = [c for c in x.columns if x[c].dtype != np.float64]
    return BiasPandasDataset(x_train=x.iloc[:cut], y_train=y.iloc[:cut], protected_train=g.iloc[:cut],
                             x_valid=x.iloc[cut:], y_valid=y.iloc[cut:], protected_valid=g.iloc[cut:],
                             col=dict(features_col=list(x.columns), cat_col=cat,
                                      cont_col=[c for c in x.columns if c not in cat]),
                             target_name="y", protected_name="g")


def segments(rows, count):
    return {k: np.arange(rows) % count == k for k in range(count)}


class Host(Pipeline):
    TYPE = "host"

    def __init__(self, data):
        self.random_seed = 4
        store = Store()
        store.dataset, store.bias_params = data, PARAMS
        super().__init__(store=store)


def ours(data, masks):
    host = Host(data)
    ResampleCustomSegmentsStep(segment_masks=masks).execute(host.log, host)
    return host.store.repaired_datasets[-1]


def transcription(data, masks):
    """The step's rule with numpy and pandas: drawn positions per segment, rows taken by position."""
    y, p = data.target_training.to_numpy(), data.protected_training.to_numpy()
    drawn = []
    for mask in masks.values():
        rows = np.nonzero(mask)[0]
        label, group = y[rows], p[rows]
        cells = [rows[(group == 0) & (label == 1)], rows[(group == 1) & (label == 1)],
                 rows[(group == 0) & (label == 0)], rows[(group == 1) & (label == 0)]]
        rng = np.random.default_rng(seed=4)
        for first in (0, 2):
            a, b = len(cells[first]), len(cells[first + 1])
            size = max(a, b)
            if size > 0 and a > 0 and b > 0:
                for c in (first, first + 1):
                    cells[c] = rng.choice(cells[c], size=size, replace=True)
        drawn.extend(cells)
    drawn = np.concatenate(drawn)

    def take(t):
        return t.take(drawn).reset_index(drop=True)

    return make_repaired_dataset(
        parent_dataset=data, x_train_r=take(data.features_training), y_train_r=take(data.target_training),
        protected_train_r=take(data.protected_training), x_valid_r=data.features_validation,
        y_valid_r=data.target_validation, protected_valid_r=data.protected_validation,
        x_test_r=data.features_testing, protected_test_r=data.protected_testing, y_test_r=data.target_testing,
        col=data.col, name="ResampleCustomSegmentsStep")


def run(title, data, count, repeat=3):
    masks = segments(data.number_of_training_samples, count)
    made, t_ours, m_ours = measured(lambda: ours(data, masks), repeat)
    ref, t_ref, m_ref = measured(lambda: transcription(data, masks), repeat)
    pd.testing.assert_frame_equal(made.features_training, ref.features_training)
    print(f"{title:<48}{t_ours:>8.3f}{t_ref:>9.3f}{t_ref / t_ours:>8.1f}x{m_ours / MIB:>10.1f}{m_ref / MIB:>10.1f}")


def main():
    print(f"load average: {load_average()}")
    print(f"{'case':<48}{'ruko s':>8}{'ref s':>9}{'ratio':>9}{'ruko MiB':>10}{'ref MiB':>10}")
    run("1,000,000 x 20 mixed columns, 4 segments", dataset(1_000_000, 20, mixed=True), 4)
    run("1,000,000 x 20 floats, 4 segments", dataset(1_000_000, 20, mixed=False), 4)
    run("100,000 x 20 mixed columns, 200 segments", dataset(100_000, 20, mixed=True), 200)


if __name__ == "__main__":
    main()
