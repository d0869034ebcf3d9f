/*
 * Encodes a column of pointers by identity, without reading what they point to. A first pass
 * collects the distinct references of each row range in parallel and merges them in row order;
 * once the caller has given them codes, a second pass looks up the code of each row. Every range
 * has its own cache and writes only its own list, flag or stretch of the output, and the code
 * table is only read, so neither pass locks.
 */
#include "kernels/pointer_codes.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "kernels/parallel.h"

namespace ruko::kernels {

namespace {

// A small direct-mapped memory of recent references: most rows of a low-cardinality column are
// answered here without a hash-table lookup.
template <typename Value> struct Recent {
    static constexpr std::size_t kSlots = 256;
    const void *keys[kSlots];
    Value values[kSlots] = {};
    // An address no object has (objects are aligned), so an empty slot matches no cell.
    Recent() { std::fill(std::begin(keys), std::end(keys), reinterpret_cast<const void *>(std::uintptr_t{1})); }
    // Drops the four low bits, which alignment leaves mostly equal, and keeps the next eight:
    // 0x1230 and 0x2230 both land in slot 0x23 and evict each other.
    static std::size_t slot(const void *p) { return (reinterpret_cast<std::uintptr_t>(p) >> 4) & (kSlots - 1); }
};

}  // namespace

std::optional<std::vector<const void *>> distinct_references_up_to(const void *const *cells, std::size_t n,
                                                                   std::size_t limit) {
    const std::size_t ranges = range_count(n);
    std::vector<std::vector<const void *>> found(ranges);
    // Not vector<bool>, whose packed bits would make neighbouring ranges write to the same byte.
    std::vector<char> over(ranges, 0);
    for_ranges(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        std::unordered_set<const void *> seen;
        Recent<char> recent;
        for (std::size_t i = begin; i < end; ++i) {
            const void *p = cells[i];
            std::size_t s = Recent<char>::slot(p);
            if (recent.keys[s] == p) continue;
            // An evicted reference that returns is looked up in `seen` again and refused there, so
            // collisions cost time but never add duplicates.
            recent.keys[s] = p;
            if (seen.insert(p).second) {
                found[r].push_back(p);
                // One range past the limit puts the whole column past it.
                if (found[r].size() > limit) {
                    over[r] = 1;
                    return;
                }
            }
        }
    });
    if (std::find(over.begin(), over.end(), 1) != over.end()) return std::nullopt;
    // Ranges in row order: a reference's first range decides its place.
    std::vector<const void *> order;
    std::unordered_set<const void *> placed;
    for (auto &range : found)
        for (const void *p : range)
            if (placed.insert(p).second) order.push_back(p);
    // Ranges within the limit can exceed it together: with a limit of 3, {a, b} and {c, d} make 4.
    if (order.size() > limit) return std::nullopt;
    return order;
}

std::vector<const void *> distinct_references(const void *const *cells, std::size_t n) {
    // No size exceeds SIZE_MAX, so the result is always present.
    return *distinct_references_up_to(cells, n, SIZE_MAX);
}

namespace {
template <typename Code>
void write_codes(const void *const *cells, std::size_t n, const std::unordered_map<const void *, int32_t> &codes_of,
                 Code *codes) {
    for_ranges(n, range_count(n), [&](std::size_t, std::size_t begin, std::size_t end) {
        Recent<Code> recent;
        for (std::size_t i = begin; i < end; ++i) {
            const void *p = cells[i];
            std::size_t s = Recent<Code>::slot(p);
            if (recent.keys[s] != p) {
                recent.keys[s] = p;
                // Key and value are replaced together, so a later hit on this slot yields the code
                // of its own reference.
                recent.values[s] = static_cast<Code>(codes_of.at(p));
            }
            codes[i] = recent.values[s];
        }
    });
}
}  // namespace

void reference_codes(const void *const *cells, std::size_t n, const std::unordered_map<const void *, int32_t> &codes_of,
                     int8_t *codes) {
    write_codes(cells, n, codes_of, codes);
}

void reference_codes(const void *const *cells, std::size_t n, const std::unordered_map<const void *, int32_t> &codes_of,
                     int32_t *codes) {
    write_codes(cells, n, codes_of, codes);
}

}  // namespace ruko::kernels
