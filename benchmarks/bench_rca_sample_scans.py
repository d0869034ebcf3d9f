"""The concept-drift and bias-metric root-cause scans with their defaults on the bundled sample.

Ours: a snapshot of the two bundled census samples (base and comparison, text columns as integer
codes, sex as the protected attribute) and a logistic regression, then
scan_concept_drift_metrics_rca() and scan_bias_metrics_rca() with every default (target: at most
0.5 s each). Reference, the case where ours is slowest against it: scikit-learn's exact
DecisionTreeClassifier fitted on the same rows and features, as a yardstick of what one tree
costs on this data. Each case runs in a fresh process; prints the best wall time of a few runs,
the CPU time and the peak growth of the process RSS of the first run (native allocations
included), with the load average.

    python benchmarks/bench_rca_sample_scans.py
"""
import logging
import os
import sys
import tempfile

import timing

CASES = ["scan_concept_drift_metrics_rca", "scan_bias_metrics_rca", "exact tree (reference)"]
COLUMNS = ["age", "workclass", "education-num", "sex", "hours-per-week", "income"]
FEATURES = ["age", "workclass", "education-num", "hours-per-week"]


def tables():
    import ruko
    import ruko.transforms
    old, new = (ruko.load_sample(name)[COLUMNS] for name in ("adultdata", "adultdataset"))
    cat, cont = ["workclass", "sex", "income"], ["age", "education-num", "hours-per-week"]
    old, encoders = ruko.transforms.EncodeLabels().encode(old, cont_col=cont, cat_col=cat)
    new = new.assign(**{c: encoders[c].transform(new[c]) for c in cat})
    return old, new


def snapshot(old, new):
    import ruko
    from ruko.biasparams import BiasParams
    from sklearn.linear_model import LogisticRegression
    params = BiasParams(protected="sex", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                        negative_outcome_label=0)
    base = ruko.BiasDatasetBuilder.dataset(old, label="income", cat_col=["workclass", "sex"], bias_params=params,
                                           name="base")
    later = ruko.BiasDatasetBuilder.dataset(new, label="income", cat_col=["workclass", "sex"], bias_params=params,
                                            name="later")
    model = ruko.Model(model_fitted=LogisticRegression(max_iter=1000).fit(old[FEATURES], old["income"]),
                       model_label="logistic regression")
    project = ruko.projects.open("bench sample scans")
    return project.snapshots.create(name="bench", dataset=base, comparison_dataset=later, model=model,
                                    bias_params=params)


def run_case(case):
    os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="ruko-bench-"), "b.db"))
    logging.getLogger("ruko").setLevel(logging.WARNING)
    old, new = tables()
    if case == "exact tree (reference)":
        from sklearn.tree import DecisionTreeClassifier
        fn = lambda: DecisionTreeClassifier(max_depth=5).fit(old[FEATURES], old["income"]).tree_.node_count
    else:
        snap = snapshot(old, new)
        fn = lambda: len(getattr(snap, case)()[0])
    timing.print_measured_case(fn, repeat=3)


def main():
    print(f"load average: {timing.load_average()}")
    print(timing.CASE_COLUMNS)
    for case in CASES:
        seconds, cpu, growth, detail = timing.measured_case(__file__, case)
        target = "  (target <= 0.5 s)" if case.startswith("scan") else ""
        print(timing.case_row(case, seconds, cpu, growth, f"{detail} segments/nodes{target}"))


if __name__ == "__main__":
    timing.run_case_or_main(run_case, main)
