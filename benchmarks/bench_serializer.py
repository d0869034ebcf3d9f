"""JSON column serialiser against the same steps written in plain Python.

The serialiser runs on every JSON value the database stores (scan configurations, summary
histograms, aggregate parameters). This prints, side by side, for ruko's json_serializer and a
plain-Python reference (copy.deepcopy, a recursive walk replacing NaN/inf by texts, json.dumps
with a numpy-aware encoder):
- a summary-histogram-like value: 200 columns x 50 bins of labels and numpy counts, some NaN;
- a flat list of 1,000,000 floats with 1% NaN (the walk dominates);
- a small configuration map (where the fixed cost of the call weighs most, the reference's best case);
and the peak memory (process RSS growth) of each.

    python benchmarks/bench_serializer.py
"""
import copy
import json
import math

import numpy as np

from process_memory import measured
from ruko.db.serializer import json_serializer

MIB = 1 << 20


class Encoder(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        return super().default(o)


def walk(obj):
    if isinstance(obj, (list, tuple)):
        return [walk(v) for v in obj]
    if isinstance(obj, dict):
        return {k: walk(v) for k, v in obj.items()}
    if isinstance(obj, float) and (math.isnan(obj) or math.isinf(obj)):
        return str(obj)
    return obj


def reference(obj):
    return json.dumps(walk(copy.deepcopy(obj)), cls=Encoder, allow_nan=False)


def cases():
    rng = np.random.default_rng(0)
    summary = {
        f"column {c}": ([f"({b}, {b + 1}]" for b in range(50)],
                        [np.int64(v) for v in rng.integers(0, 1000, 50)] + [math.nan])
        for c in range(200)
    }
    floats = rng.normal(size=1_000_000)
    floats[rng.random(floats.size) < 0.01] = np.nan
    config = {"drift": {"threshold": (0.1, math.inf), "measures": ["psi", "ks"]}, "limit": 100}
    return [("summary histograms", summary, 5), ("1,000,000 floats", floats.tolist(), 3),
            ("small configuration", config, 2000)]


def main():
    print(f"{'case':<22} {'ruko s':>10} {'python s':>10} {'ratio':>7} {'ruko MiB':>9} {'python MiB':>11}")
    for name, value, repeat in cases():
        assert json.loads(json_serializer(value)) == json.loads(reference(value))

        def ours(value=value, repeat=repeat):
            for _ in range(repeat):
                json_serializer(value)

        def theirs(value=value, repeat=repeat):
            for _ in range(repeat):
                reference(value)

        _, t_ours, m_ours = measured(ours, repeat=3)
        _, t_ref, m_ref = measured(theirs, repeat=3)
        print(f"{name:<22} {t_ours / repeat:>10.6f} {t_ref / repeat:>10.6f} {t_ref / t_ours:>7.2f} "
              f"{m_ours / MIB:>9.1f} {m_ref / MIB:>11.1f}")


if __name__ == "__main__":
    main()
