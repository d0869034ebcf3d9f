#include "kernels/row_lookup.h"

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
    for (const int64_t *c : columns_) h = mix(h, static_cast<uint64_t>(c[row]));
    return h;
}

RowLookup::RowLookup(std::vector<const int64_t *> columns, size_t rows) : columns_(std::move(columns)) {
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
            bool same = true;
            for (const int64_t *c : columns_)
                if (c[other] != c[row]) { same = false; break; }
            if (same) break;
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = static_cast<int64_t>(row) + 1;
    }
}

void RowLookup::find(const std::vector<const int64_t *> &asked, size_t rows, int64_t *out) const {
    const size_t k = columns_.size();
    for (size_t row = 0; row < rows; ++row) {
        uint64_t h = 0;
        bool absent = false;
        for (size_t j = 0; j < k; ++j) {
            int64_t code = asked[j][row];
            if (code < 0) { absent = true; break; }
            h = mix(h, static_cast<uint64_t>(code));
        }
        out[row] = -1;
        if (absent) continue;
        for (uint64_t slot = h & mask_;; slot = (slot + 1) & mask_) {
            int64_t held = slots_[slot];
            if (held == 0) break;
            size_t stored = static_cast<size_t>(held - 1);
            bool same = true;
            for (size_t j = 0; j < k && same; ++j) same = columns_[j][stored] == asked[j][row];
            if (same) { out[row] = held - 1; break; }
        }
    }
}

}  // namespace ruko::kernels
