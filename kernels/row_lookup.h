// Finding rows by their key: a hash index over the rows of a table whose key columns arrive as
// integer codes (one code per distinct value of a column), answering for each asked row the
// last stored row with the same codes in every key column.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

class RowLookup {
  public:
    // `columns[k][i]` is the code of stored row i in key column k (every code >= 0); the codes are
    // copied.
    RowLookup(std::vector<const int64_t *> columns, size_t rows);
    // For each asked row, the last stored row with equal codes, or -1. A negative asked code
    // (a value that no stored row holds) matches nothing.
    void find(const std::vector<const int64_t *> &asked, size_t rows, int64_t *out) const;

  private:
    uint64_t hash_stored(size_t row) const;
    size_t width_ = 0;          // key columns
    std::vector<int64_t> keys_;  // the stored codes, row by row
    std::vector<int64_t> slots_;  // stored row + 1 per slot, 0 for an empty slot
    uint64_t mask_ = 0;
};

}  // namespace ruko::kernels
