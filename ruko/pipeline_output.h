// ruko.pipeline_output: the finding records of every scan (Issue, IssueAggregate, Segment), their
// fluent builders and the parent lookup of segments.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipeline_output {
void publish(py::module_ m);
// A published name of the module (Issue, SegmentBuilder, ...), looked up once per process.
inline py::object output(const char *name) { return support::cached_attr("ruko.pipeline_output", name); }

// Counts on one IssueAggregate as its add_issue_found and add_issue_tested count, without a call
// per count where the aggregate keeps those methods as IssueAggregate's own (a scan of many
// segments counts thousands of tests); any other aggregate is asked through its methods.
class AggregateCounter {
  public:
    explicit AggregateCounter(py::object aggregate);
    void found(py::handle issue) const;
    void tested() const;
    const py::object &aggregate() const { return aggregate_; }

  private:
    py::object aggregate_;
    bool direct_ = false;
};
}
