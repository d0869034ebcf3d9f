// ruko.decisiontree: the bias-issue trees (proxy, correlation, skew) that segment training data.
// A tree is its root node; nodes are Python objects of the tree's class. When a tree's scoring
// operations are the package's own and its measure is a built-in one, the whole tree is grown
// without the interpreter, each node split by the one split search (kernels/split_search.h) over a
// table prepared once; otherwise it grows node by node through the instance's operations, so
// overrides written in Python take part.
#pragma once
#include "ruko/support/support.h"

namespace ruko::decisiontree {
void publish(py::module_ m);

// The prepared columns (category codes, value orders) of one table: trees made with `make_tree`
// over that table (the same object) share them instead of preparing them again per tree, and
// what they derive alike from the same inputs (a column's codes, the groups' rows, the distinct
// values of y) is found by the first of them.
class TableColumns {
  public:
    explicit TableColumns(py::object table) : table_(std::move(table)) {}
    py::handle table() const { return table_; }
    const py::dict &columns() const { return columns_; }
    py::dict &derived() { return derived_; }
    // Lets go of what was derived from the column `name` alone (its trees are grown).
    void forget(py::handle name);

  private:
    py::object table_;
    py::dict columns_;  // the converted columns, as a tree's native state holds them
    py::dict derived_;  // per inputs: (the inputs, held so their addresses name them, the value)
};

// The issue tree `kind` ("ProxyIssueDecisionTree", ...) made with the keyword `arguments` of its
// constructor; a tree grown natively over the table of `columns` takes its columns from there.
py::object make_tree(const char *kind, TableColumns &columns, const py::dict &arguments);
}
