#include "ruko/pipelines.h"

#include <algorithm>

namespace ruko::pipelines {
namespace sp = ruko::support;

void publish(py::module_ m) {
    // Every published name with the module of ruko.pipelines that defines it. A name whose module
    // does not define it yet stays out of the package; `__all__` is sorted by lower-case name.
    const std::pair<const char *, const char *> names[] = {
        {"AccuracyMetricsScanPipeline", "identify_metric_issues_pipeline"},
        {"BiasEDAPipeline", "eda_pipeline"},
        {"BiasMetricsScanPipeline", "identify_metric_issues_pipeline"},
        {"BinningStep", "steps"},
        {"CalculateMetricsStep", "steps"},
        {"CalculatePipelineChangeStatsStep", "steps"},
        {"CalculateRepairedMetricsStep", "steps"},
        {"DataPipeline", "data_pipeline"},
        {"DataPipelineKPIsStep", "steps"},
        {"DebiasPipeline", "debias_pipeline"},
        {"DebiasPipelineKPIsStep", "steps"},
        {"DemographicLeakageStep", "steps"},
        {"EvaluateDebiasPipeline", "evaluate_debias_pipeline"},
        {"EvaluateSourcesBiasStep", "debias_pipeline"},
        {"FitModelStep", "steps"},
        {"FitRepairedModelStep", "steps"},
        {"FitSegmentStep", "steps"},
        {"GEPipeline", "ge_pipeline"},
        {"GetGroupLabelStep", "steps"},
        {"IdentifyAccuracyMetricIssuesRCA", "identify_metric_issues_rca_pipeline"},
        {"IdentifyBiasMetricIssuesRCA", "identify_metric_issues_rca_pipeline"},
        {"IdentifyBiasSources", "identify_pipeline"},
        {"IdentifyBiasSourcesAuto", "identify_pipeline_auto"},
        {"IdentifyConceptDriftIssuesRCA", "identify_rca_concept_drift_pipeline"},
        {"IdentifyConceptDriftPipeline", "identify_concept_drift_pipeline"},
        {"IdentifyDataIssuesPipeline", "data_issues_pipeline"},
        {"IdentifyDemographicLeakagePipeline", "identify_pipeline"},
        {"IdentifyFeatureDriftIssuesRCA", "identify_rca_drift_pipeline"},
        {"IdentifyFeatureDriftPipeline", "identify_drift_pipeline"},
        {"IdentifyFeatureLeakPipelineAuto", "identify_pipeline_auto"},
        {"IdentifyLeakagePipeline", "identify_pipeline"},
        {"IdentifySoloDatasetIssuesPipeline", "data_issues_pipeline"},
        {"IdentifyTargetDriftIssuesRCA", "identify_rca_drift_pipeline"},
        {"IdentifyTargetDriftPipeline", "identify_drift_pipeline"},
        {"IdentifyTargetLeakagePipeline", "identify_pipeline"},
        {"InferProtectedDataPipeline", "infer_protected_pipeline"},
        {"make_binned_dataset", "steps"},
        {"make_repaired_dataset", "steps"},
        {"NearestNeighborsStep", "steps"},
        {"ProfilerStep", "steps"},
        {"ProtectedStatsStep", "steps"},
        {"RankBiasedSegmentsStep", "steps"},
        {"RepairResamplePipeline", "repair_pipeline"},
        {"resample_group", "steps"},
        {"ResampleBiasedSegmentsStep", "steps"},
        {"ResampleCustomSegmentsStep", "steps"},
        {"ResampleUnbiasedSegmentsStep", "steps"},
        {"TargetLeakageStep", "steps"},
    };
    std::vector<std::string> published;
    for (const auto &[name, module] : names) {
        py::module_ source = sp::import((std::string("ruko.pipelines.") + module).c_str());
        if (!py::hasattr(source, name)) continue;
        m.attr(name) = source.attr(name);
        published.emplace_back(name);
    }
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        return s;
    };
    std::stable_sort(published.begin(), published.end(),
                     [&](const std::string &a, const std::string &b) { return lower(a) < lower(b); });
    sp::set_all(m, published);
}
}  // namespace ruko::pipelines
