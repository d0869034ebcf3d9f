"""Messy column forms against their plain form, every call in one run.

Real tables arrive with gaps in their text columns, as pandas "string" columns with pd.NA and as
nullable "Int64" / "Float64" / "boolean" columns from `convert_dtypes()`. This script runs, one
after the other and each in its own processes, the benchmarks that time the calls on those forms
side by side with the same values in their plain form (each includes the case where the plain
form is fastest: no gaps, few categories):
- bench_messy_drift.py: ruko.get_data_issues and the three drift scans;
- bench_messy_build.py: the condition evaluator and both dataset builders (time and memory);
- bench_messy_eda.py: BiasEDAPipeline's growth with the rows on a continuous feature;
- bench_messy_segments.py: many segments in the bias-source and repair pipelines, and where the
  root-cause, bias-source, leakage and data-change scans stand on the messy forms.
Each prints its own table with ratios, peak RSS and the load average; this script prints the load
average before and after each part, so that a busy machine shows.

    python benchmarks/bench_messy_forms.py [--parts drift,build,eda,segments]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import load_average  # noqa: E402

PARTS = {"drift": "bench_messy_drift.py", "build": "bench_messy_build.py", "eda": "bench_messy_eda.py",
         "segments": "bench_messy_segments.py"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parts", default=",".join(PARTS), help="which parts to run, in this order")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    for part in args.parts.split(","):
        script = os.path.join(here, PARTS[part])
        print(f"== {part}: {PARTS[part]}  (load average {load_average()})", flush=True)
        start = time.perf_counter()
        subprocess.run([sys.executable, script], check=True)
        print(f"== {part} took {time.perf_counter() - start:.0f} s  (load average {load_average()})\n", flush=True)


if __name__ == "__main__":
    main()
