// Codes for a column of object references (a table's column of Python objects, read as plain
// pointers): the distinct references in order of first appearance, found on several threads,
// then each row's code from a reference -> code table. Two passes over the rows without the
// interpreter: the caller resolves only the distinct references (few, for a column of repeated
// texts) to codes between them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ruko::kernels {

// The distinct references of `cells[0..n)` in order of first appearance.
std::vector<const void *> distinct_references(const void *const *cells, std::size_t n);
// The same while there are at most `limit` of them; nothing (found early) where there are more.
std::optional<std::vector<const void *>> distinct_references_up_to(const void *const *cells, std::size_t n,
                                                                   std::size_t limit);

// codes[i] = the code of cells[i] in `codes_of` (every reference of the column must be there;
// every code must fit the output type).
void reference_codes(const void *const *cells, std::size_t n, const std::unordered_map<const void *, int32_t> &codes_of,
                     int8_t *codes);
void reference_codes(const void *const *cells, std::size_t n, const std::unordered_map<const void *, int32_t> &codes_of,
                     int32_t *codes);

}  // namespace ruko::kernels
