#include "kernels/row_lookup.h"

#include <algorithm>
#include <thread>

#include "kernels/parallel.h"

namespace ruko::kernels {

namespace {
inline uint64_t mix(uint64_t h, uint64_t v) {
    // splitmix64's finaliser over the running value, so nearby codes spread over the table.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}
}  // namespace

uint64_t RowLookup::hash_stored(size_t row) const {
    uint64_t h = 0;
    for (size_t j = 0; j < width_; ++j) h = mix(h, static_cast<uint64_t>(keys_[row * width_ + j]));
    return h;
}

RowLookup::RowLookup(std::vector<const int64_t *> columns, size_t rows) : width_(columns.size()) {
    // The codes of a row side by side: one cache line answers a comparison instead of one
    // line per key column.
    keys_.resize(rows * width_);
    for (size_t row = 0; row < rows; ++row)
        for (size_t j = 0; j < width_; ++j) keys_[row * width_ + j] = columns[j][row];
    size_t capacity = 16;
    while (capacity < rows * 2) capacity <<= 1;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    // Later rows overwrite earlier ones with the same key: the last occurrence answers.
    for (size_t row = 0; row < rows; ++row) {
        uint64_t slot = hash_stored(row) & mask_;
        while (true) {
            int64_t held = slots_[slot];
            if (held == 0) break;
            size_t other = static_cast<size_t>(held - 1);
            if (std::equal(&keys_[other * width_], &keys_[other * width_] + width_, &keys_[row * width_])) break;
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = static_cast<int64_t>(row) + 1;
    }
}

void RowLookup::find(const std::vector<const int64_t *> &asked, size_t rows, int64_t *out) const {
    const size_t k = width_;
    auto find_range = [&](size_t, size_t begin, size_t end) {
        std::vector<int64_t> key(k);
        for (size_t row = begin; row < end; ++row) {
            uint64_t h = 0;
            bool absent = false;
            for (size_t j = 0; j < k; ++j) {
                int64_t code = asked[j][row];
                if (code < 0) { absent = true; break; }
                key[j] = code;
                h = mix(h, static_cast<uint64_t>(code));
            }
            out[row] = -1;
            if (absent) continue;
            for (uint64_t slot = h & mask_;; slot = (slot + 1) & mask_) {
                int64_t held = slots_[slot];
                if (held == 0) break;
                const int64_t *stored = &keys_[static_cast<size_t>(held - 1) * k];
                if (std::equal(stored, stored + k, key.begin())) {
                    out[row] = held - 1;
                    break;
                }
            }
        }
    };
    // Lookups only read the table, so ranges of rows run on their own threads.
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    size_t ranges = std::clamp<size_t>(rows / 16384, 1, std::min<size_t>(hw, 8));
    for_ranges(rows, ranges, find_range);
}

}  // namespace ruko::kernels
