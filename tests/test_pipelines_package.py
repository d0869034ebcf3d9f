"""The package ruko.pipelines publishes the pipelines and steps its modules define, sorted."""
import importlib

import ruko.pipelines


def test_all_sorted_unique_and_bound():
    names = ruko.pipelines.__all__
    assert names == sorted(names, key=str.lower) and len(set(names)) == len(names)
    assert {"BinningStep", "make_binned_dataset"} <= set(names)
    namespace = {}
    exec("from ruko.pipelines import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(names)


def test_names_come_from_their_modules():
    steps = importlib.import_module("ruko.pipelines.steps")
    for name in ["BinningStep", "CalculateMetricsStep", "DataPipelineKPIsStep", "FitModelStep",
                 "make_binned_dataset"]:
        assert getattr(ruko.pipelines, name) is getattr(steps, name)
    for module, name in [("data_pipeline", "DataPipeline"), ("infer_protected_pipeline", "InferProtectedDataPipeline")]:
        assert getattr(ruko.pipelines, name) is getattr(importlib.import_module("ruko.pipelines." + module), name)


def test_bases_and_unpublished_steps_stay_out():
    for name in ["Pipeline", "Step", "ProtectedInferenceStep", "GetTreeSegmentLabelStep", "generate_cluster_labels"]:
        assert name not in ruko.pipelines.__all__
