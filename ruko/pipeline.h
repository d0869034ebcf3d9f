// ruko.pipeline: the frame of every scan. `Pipeline` runs its steps and child pipelines in order
// over one store and collects their findings; `Step` is the abstract unit of work.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipeline {
void publish(py::module_ m);

// The base classes, for the pipelines and steps that other modules derive from them.
inline py::object pipeline_class() { return support::cached_attr("ruko.pipeline", "Pipeline"); }
inline py::object step_class() { return support::cached_attr("ruko.pipeline", "Step"); }

// Whether `key` names a keyword of the Pipeline constructor that a subclass passes on to it
// (everything but steps, store and parent_pipeline, which subclasses set themselves).
bool base_keyword(py::handle key);

// Adds segments to a pipeline one after another exactly as its add_segment does (a segment whose
// business rule a kept segment has merges its tags into that one), with the kept segments' rules
// looked up in an index instead of compared one by one: adding many segments would otherwise take
// time in the square of their number. A pipeline class with its own add_segment, segments kept
// other than in a list, or a business rule other than text leave every add to add_segment.
class SegmentAdder {
  public:
    explicit SegmentAdder(py::object pipeline);
    // add_segment's result: the name of the kept segment.
    py::object add(py::object segment);

  private:
    py::object pipeline_, segments_;
    py::dict kept_;  // business rule -> the first kept segment with it
    bool indexed_ = false;
};

// Adds issues to a pipeline as its add_issue does (kept while fewer than its issue_storage_limit
// are kept), without a call per issue where the pipeline keeps add_issue as Pipeline's own.
class IssueKeeper {
  public:
    explicit IssueKeeper(py::object pipeline);
    void add(py::handle issue) const;

  private:
    py::object pipeline_;
    bool direct_ = false;
};
}  // namespace ruko::pipeline
