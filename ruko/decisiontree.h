// ruko.decisiontree: the bias-issue trees (proxy, correlation, skew) that segment training data.
// A tree is its root node; nodes are Python objects of the tree's class. When a tree's scoring
// operations are the package's own and its measure is a built-in one, the whole tree is grown by
// the native kernel (kernels/issue_tree.h) over a table prepared once; otherwise it grows node by
// node through the instance's operations, so overrides written in Python take part.
#pragma once
#include "ruko/support/support.h"

namespace ruko::decisiontree {
void publish(py::module_ m);

// While one is alive, the trees grown natively over `table` (the same object) share its prepared
// columns (category codes, value orders) instead of preparing them again per tree. Held with the
// interpreter lock, on the thread that grows the trees.
class ColumnReuse {
  public:
    explicit ColumnReuse(py::object table);
    ~ColumnReuse();
    ColumnReuse(const ColumnReuse &) = delete;
    ColumnReuse &operator=(const ColumnReuse &) = delete;

  private:
    void *store_;
    void *previous_;
};
}
