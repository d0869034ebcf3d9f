"""Wall time of `import ruko` in a fresh interpreter (best of 5), and the heaviest imports that
`python -X importtime` reports for it. Target: under 0.8 s; scikit-learn, SciPy and Great
Expectations are not loaded by the import.
"""
import os
import subprocess
import sys
import tempfile
import time

TIMED = "import time; s = time.perf_counter(); import ruko; print(time.perf_counter() - s)"
LOADED = "import sys, ruko; print(sorted({m.split('.')[0] for m in sys.modules} & {'sklearn', 'scipy', 'great_expectations', 'xgboost'}))"


def main():
    with tempfile.TemporaryDirectory() as home:
        # A database of its own, migrated by the first run as every start-up migrates it.
        env = dict(os.environ, RUKO_DSN=f"sqlite:///{home}/ruko.db")
        run = lambda *args: subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, check=True)
        run("-c", "import ruko")
        times = [float(run("-c", TIMED).stdout) for _ in range(5)]
        print(f"import ruko: best of 5 {min(times):.3f} s (all: {', '.join(f'{t:.3f}' for t in times)}); target 0.8 s")
        print("heavy libraries loaded by the import:", run("-c", LOADED).stdout.strip())
        rows = []
        for line in run("-X", "importtime", "-c", "import ruko").stderr.splitlines()[1:]:
            own, cumulative, name = line.split(":", 1)[1].split("|")
            rows.append((int(cumulative), int(own), name.strip()))
        print("python -X importtime, largest cumulative (us):")
        for cumulative, own, name in sorted(rows, reverse=True)[:12]:
            print(f"  {cumulative:>9} {own:>9}  {name}")


if __name__ == "__main__":
    main()
