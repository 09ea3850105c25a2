// The one place where work is spread over threads, so that no other file
// carries OpenMP pragmas or thread-count logic.
//
//   1. parallel_for(threads, n, fn) calls fn(i) exactly once for every i in
//      [0, n). With threads <= 1 (or fewer than two tasks) it is a plain loop on
//      the calling thread and no OpenMP region is entered, so single-threaded
//      training never touches a pool. Otherwise one region of min(threads, n)
//      threads hands out indices one at a time (dynamic schedule): tasks are
//      coarse and uneven (a feature's histogram, a whole tree), and a thread
//      that finishes early takes the next index instead of idling, the way a
//      work-stealing pool would.
//   2. parallel_map(threads, n, fn) runs the same loop and stores fn(i) in slot
//      i of a vector sized up front. Results are placed by task, never by
//      thread, so a reduction that walks the slots in order sees the same
//      sequence of values whatever the thread count or scheduling.
//      parallel_map_rethrowing does the same for tasks that may throw.
//   3. physical_core_count() counts distinct (package, core) pairs among the
//      CPUs this process may run on, so hyper-threads are not counted twice.
//
// Rules for callers:
//   - Never nest: a task running under parallel_for with threads > 1 must call
//     these helpers only with threads <= 1 (ensemble members train with one
//     thread while the ensemble spreads over members). Debug builds assert it.
//   - fn is invoked concurrently from several threads and must only write state
//     owned by its own index.
//   - fn must not throw. An exception cannot leave an OpenMP region and would
//     terminate the process; library code reports failures as values instead
//     (a parallel_map of std::expected, inspected in slot order afterwards).
//
// The helpers hold no state and are safe to call from several threads at once;
// each calling thread gets its own team.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune {

namespace detail {

// A non-owning reference to a callable taking the task index. The parallel
// region is compiled once, in parallel.cpp, behind this one indirect call per
// task; tasks are coarse, so the call costs nothing measurable.
class TaskRef {
public:
    template <class Fn>
        requires(!std::is_same_v<std::remove_cvref_t<Fn>, TaskRef>)
    explicit TaskRef(Fn& fn)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))), call_(&call<Fn>) {}

    void operator()(std::size_t index) const { call_(object_, index); }

private:
    template <class Fn>
    static void call(void* object, std::size_t index) {
        (*static_cast<Fn*>(object))(index);
    }

    void* object_;
    void (*call_)(void*, std::size_t);
};

// Runs task(i) for i in [0, n) on a team of min(threads, n) threads.
void run_parallel_region(std::size_t threads, std::size_t n, TaskRef task);

}  // namespace detail

template <class Fn>
void parallel_for(std::size_t threads, std::size_t n, Fn&& fn) {
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    detail::run_parallel_region(threads, n, detail::TaskRef(fn));
}

template <class Fn>
auto parallel_map(std::size_t threads, std::size_t n, Fn&& fn)
    -> std::vector<std::remove_cvref_t<std::invoke_result_t<Fn&, std::size_t>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<Fn&, std::size_t>>;
    // std::vector<bool> packs slots into shared bytes, so two tasks writing
    // neighbouring slots would race; return a wider type instead.
    static_assert(!std::is_same_v<R, bool>, "parallel_map cannot store bool results in separate slots");

    if constexpr (std::is_default_constructible_v<R>) {
        std::vector<R> slots(n);
        parallel_for(threads, n, [&](std::size_t i) { slots[i] = fn(i); });
        return slots;
    } else {
        // Results without an empty state (a std::expected of a model, say) are
        // built in place and moved out in slot order.
        std::vector<std::optional<R>> slots(n);
        parallel_for(threads, n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
        std::vector<R> results;
        results.reserve(n);
        for (auto& slot : slots) results.push_back(std::move(*slot));
        return results;
    }
}

// parallel_map for tasks that may throw (an allocation failing while a table
// is built, say): each task's exception is caught in its own slot, and once
// every task has run, the exception of the lowest index is rethrown.
template <class Fn>
auto parallel_map_rethrowing(std::size_t threads, std::size_t n, Fn&& fn)
    -> std::vector<std::remove_cvref_t<std::invoke_result_t<Fn&, std::size_t>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<Fn&, std::size_t>>;
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::optional<R>> slots = parallel_map(threads, n, [&](std::size_t i) -> std::optional<R> {
        try {
            return std::optional<R>(fn(i));
        } catch (...) {
            errors[i] = std::current_exception();
            return std::nullopt;
        }
    });
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    std::vector<R> results;
    results.reserve(n);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
}

// Waking a team costs microseconds, and far more on a busy machine where a
// worker may not be scheduled at once; work smaller than this many
// elementary steps (row x feature updates, say) runs on the calling thread.
// Results never depend on the choice.
inline constexpr std::size_t kMinParallelWork = std::size_t{1} << 15;

// The thread count to use for `work` elementary steps.
inline std::size_t threads_for_work(std::size_t threads, std::size_t work) {
    return work < kMinParallelWork ? 1 : threads;
}

// At least 1. Falls back to std::thread::hardware_concurrency() where the
// CPU topology cannot be read.
std::size_t physical_core_count();

}  // namespace kestrune
