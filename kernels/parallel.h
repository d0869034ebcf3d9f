// Splitting a loop over rows across threads: each worker handles one contiguous range and
// writes only its own result slot, so no locking is needed.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace ruko::kernels {

// Rows a thread is worth starting for.
inline constexpr std::size_t kRowsPerThread = 250000;

// Number of ranges to use for n rows: one per kRowsPerThread rows, at most the hardware threads (8 max).
inline std::size_t range_count(std::size_t n) {
    std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(n / kRowsPerThread, 1, std::min<std::size_t>(hw, 8));
}

// Set on the threads of for_tasks while they run tasks side by side: the tasks already fill the
// machine, so a loop split inside one runs its ranges one after another instead of starting
// more threads.
inline thread_local bool inside_task = false;

// Calls body(range_index, begin, end) for `ranges` contiguous ranges covering [0, n), the
// first on the calling thread and the others on worker threads; returns when all are done.
// Inside a task of for_tasks the ranges run in turn on the calling thread (the same ranges, so
// results that are combined per range come out the same).
template <typename Body> void for_ranges(std::size_t n, std::size_t ranges, Body &&body) {
    if (ranges <= 1) {
        body(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    const std::size_t step = (n + ranges - 1) / ranges;
    if (inside_task) {
        for (std::size_t r = 0; r < ranges; ++r) body(r, std::min(n, r * step), std::min(n, r * step + step));
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(ranges - 1);
    for (std::size_t r = 1; r < ranges; ++r) {
        std::size_t begin = std::min(n, r * step), end = std::min(n, begin + step);
        workers.emplace_back([&body, r, begin, end] { body(r, begin, end); });
    }
    body(std::size_t{0}, std::size_t{0}, std::min(n, step));
    for (auto &w : workers) w.join();
}

// Calls body(i) once for every task i in [0, count), spread over up to `threads` threads (the
// calling thread among them) that each take the next free task; returns when all are done.
// The first exception a task throws is rethrown here after every thread has stopped.
template <typename Body> void for_tasks(std::size_t count, std::size_t threads, Body &&body) {
    threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&] {
        const bool was_inside = inside_task;
        inside_task = was_inside || threads > 1;
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                body(i);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
                next.store(count);
            }
        }
        inside_task = was_inside;
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (auto &w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

// The hardware threads, at most 8.
inline std::size_t worker_count() {
    return std::min<std::size_t>(std::max<std::size_t>(1, std::thread::hardware_concurrency()), 8);
}

// Threads for for_tasks when its tasks visit `work` rows in all (rows times columns): the calling
// thread alone below kRowsPerThread, where starting threads costs more than it saves and each
// thread that allocates would get a malloc arena of its own (more than a small table's memory);
// else the hardware threads (at most 8).
inline std::size_t threads_for(std::size_t work) { return work < kRowsPerThread ? 1 : worker_count(); }

}  // namespace ruko::kernels
