"""resample_group against its NumPy transcription (np.isin, np.nonzero, default_rng(seed).choice,
fancy indexing, np.concatenate), identical arrays out.

- The main case: 1,000,000 rows x 20 float columns, binary label and protected attribute, ratio 1.
- Cases that favour the reference: a small group (2,000 rows, where fixed call costs dominate),
  and text labels and groups (our flags then come from numpy's own comparisons) over 5 columns.

Prints the best time of a few runs and the peak growth of the process RSS (native allocations
included) of the first run of each, and checks that both sides agree.

    python benchmarks/bench_resample.py
"""

import numpy as np

import process_memory
from ruko.pipelines.steps import resample_group

MIB = 1 << 20


measured = process_memory.measured_trimmed


def transcription(data, label, protected, positive, negative, privileged, unprivileged, ratio, seed):
    masks = [np.isin(protected, unprivileged) & (label == positive), np.isin(protected, privileged) & (label == positive),
             np.isin(protected, unprivileged) & (label == negative), np.isin(protected, privileged) & (label == negative)]
    cells = [np.nonzero(m)[0] for m in masks]
    rng = np.random.default_rng(seed=seed)
    for first in (0, 2):
        a, b = len(cells[first]), len(cells[first + 1])
        size = int(min(a, b) * (1 - ratio) + max(a, b) * ratio)
        if size > 0 and a > 0 and b > 0:
            for c in (first, first + 1):
                cells[c] = rng.choice(cells[c], size=size, replace=True)
    return (np.concatenate([data[c] for c in cells], axis=0), np.concatenate([label[c] for c in cells]),
            np.concatenate([protected[c] for c in cells]), tuple(cells))


def case(rows, columns, text=False, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, columns))
    label = rng.integers(0, 2, rows)
    protected = (rng.random(rows) < 0.3 + 0.2 * label).astype(np.int64)  # groups of unequal outcome rates
    if text:
        return data, np.where(label == 1, "good", "bad"), np.where(protected == 1, "m", "f"), "good", "bad", "m", "f"
    return data, label, protected, 1, 0, 1, 0


def run(title, args, repeat=3):
    args = args + (1, 4)
    ours, t_ours, m_ours = measured(lambda: resample_group(*args), repeat)
    ref, t_ref, m_ref = measured(lambda: transcription(*args), repeat)
    same = all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(ours[:3], ref[:3]))
    same = same and all(np.array_equal(a, b) for a, b in zip(ours[3], ref[3]))
    assert same, title
    print(f"{title:<44}{t_ours:>8.3f}{t_ref:>9.3f}{t_ref / t_ours:>8.1f}x{m_ours / MIB:>10.1f}{m_ref / MIB:>10.1f}")


def main():
    print(f"{'case':<44}{'ruko s':>8}{'ref s':>9}{'ratio':>9}{'ruko MiB':>10}{'ref MiB':>10}")
    run("1,000,000 x 20 floats, ratio 1", case(1_000_000, 20))
    run("2,000 x 20 floats (small group)", case(2_000, 20), repeat=20)
    run("200,000 x 5, text labels and groups", case(200_000, 5, text=True))


if __name__ == "__main__":
    main()
