"""Wall time of `import ruko` in a fresh interpreter (best of 5), and the heaviest imports that
`python -X importtime` reports for it. Target: under 0.8 s; scikit-learn, SciPy, Great
Expectations, xgboost, pandas and numpy are not loaded by the import (the start-up still opens
and migrates the database).

Beside it: the same import followed by the first use of a table (`ruko.load_sample`), which now
loads pandas and numpy, against the reference `import pandas, sqlalchemy` and the same first use
with pandas directly: the import's saving is not a cost hidden in the first call. Each line gives
the child process's peak RSS.
"""
import os
import subprocess
import sys
import tempfile

from timing import load_average

TIMED = ("import resource, time; s = time.perf_counter(); {code}; "
         "print(time.perf_counter() - s, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
LOADED = ("import sys, ruko; print(sorted({m.split('.')[0] for m in sys.modules} & "
          "{'sklearn', 'scipy', 'great_expectations', 'xgboost', 'pandas', 'numpy'}))")
CASES = [
    ("import ruko", "import ruko"),
    ("reference: import pandas, sqlalchemy", "import pandas, sqlalchemy"),
    ("import ruko, then load_sample", "import ruko; ruko.load_sample('adultdata')"),
    ("reference: import pandas, sqlalchemy, then unpickle the sample",
     "import pandas, sqlalchemy, pickle, importlib.util as iu, pathlib; "
     "pickle.load(open(pathlib.Path(iu.find_spec('ruko').origin).parent / 'sample_data' / 'adultdata.pkl', 'rb'))"),
]


def main():
    print(f"load average: {load_average()}")
    with tempfile.TemporaryDirectory() as home:
        # A database of its own, migrated by the first run as every start-up migrates it.
        env = dict(os.environ, RUKO_DSN=f"sqlite:///{home}/ruko.db")
        run = lambda *args: subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, check=True)
        run("-c", "import ruko")
        for label, code in CASES:
            runs = [run("-c", TIMED.format(code=code)).stdout.split() for _ in range(5)]
            times = [float(t) for t, _ in runs]
            peak_mib = max(int(kib) for _, kib in runs) / 1024
            target = "; target 0.8 s" if code == "import ruko" else ""
            print(f"{label}: best of 5 {min(times):.3f} s (all: {', '.join(f'{t:.3f}' for t in times)}), "
                  f"peak RSS {peak_mib:.0f} MiB{target}")
        print("libraries loaded by the import:", run("-c", LOADED).stdout.strip())
        rows = []
        for line in run("-X", "importtime", "-c", "import ruko").stderr.splitlines()[1:]:
            own, cumulative, name = line.split(":", 1)[1].split("|")
            rows.append((int(cumulative), int(own), name.strip()))
        print("python -X importtime, largest cumulative (us):")
        for cumulative, own, name in sorted(rows, reverse=True)[:12]:
            print(f"  {cumulative:>9} {own:>9}  {name}")
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    main()
