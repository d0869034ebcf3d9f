/*
 * Publishes the concept drift variant of the root-cause step and pipeline by handing one kind
 * record and two flags to the builders the feature and target drift scans use.
 */
#include "ruko/pipelines/identify_rca_concept_drift_pipeline.h"

#include "ruko/pipelines/identify_rca_drift_pipeline.h"

namespace ruko::pipelines::identify_rca_concept_drift_pipeline {
namespace rd = ruko::pipelines::identify_rca_drift_pipeline;

namespace {
// Needs static storage: the published step's execute method keeps a pointer to this record long
// after publish has returned.
const rd::DriftStepKind kConcept{"RCAConceptDriftSegmentsStep",
                                 "RCAConceptDriftSegmentsStep - find measures below or below a threshold",
                                 "concept_drift_RCA", rd::Scope::concept_drift};
}

void publish(py::module_ m) {
    rd::publish_step(m, kConcept);
    rd::publish_pipeline(m, "IdentifyConceptDriftIssuesRCA", "identify-concept-drift",
                         "Pipeline automatically finds segments in the data where there is concept drift",
                         "RCAConceptDriftSegmentsStep", true, false);
}
}  // namespace ruko::pipelines::identify_rca_concept_drift_pipeline
