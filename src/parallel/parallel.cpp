#include "parallel/parallel.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

namespace kestrune {

namespace detail {

void run_parallel_region(std::size_t threads, std::size_t n, TaskRef task) {
    // A nested region would either serialise silently or oversubscribe the
    // machine, depending on the runtime's settings; neither is wanted.
    assert(!omp_in_parallel() && "parallel regions must not nest");
    const int team = static_cast<int>(std::min({threads, n, static_cast<std::size_t>(INT_MAX)}));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (std::size_t i = 0; i < n; ++i) {
        task(i);
    }
}

}  // namespace detail

namespace {

// The CPUs in this process's affinity mask, or nothing when the mask cannot be
// read. The set grows until it is large enough for the kernel's CPU count.
std::optional<std::vector<std::size_t>> affinity_cpus() {
    for (std::size_t capacity = 1024; capacity <= (std::size_t{1} << 20); capacity *= 2) {
        const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
        std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(capacity), free_set);
        if (!set) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) {
            std::vector<std::size_t> cpus;
            for (std::size_t cpu = 0; cpu < capacity; ++cpu) {
                if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(cpu);
            }
            return cpus;
        }
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<long long> read_topology_value(std::size_t cpu, const char* name) {
    std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
    long long value = 0;
    if (!(file >> value)) return std::nullopt;
    return value;
}

// Distinct (package id, core id) pairs over the given CPUs; nothing when any
// CPU's topology is unreadable, since a partial count would undercount.
std::optional<std::size_t> count_cores(const std::vector<std::size_t>& cpus) {
    std::vector<std::pair<long long, long long>> cores;
    cores.reserve(cpus.size());
    for (std::size_t cpu : cpus) {
        const auto package = read_topology_value(cpu, "physical_package_id");
        const auto core = read_topology_value(cpu, "core_id");
        if (!package || !core) return std::nullopt;
        cores.emplace_back(*package, *core);
    }
    std::sort(cores.begin(), cores.end());
    return static_cast<std::size_t>(std::unique(cores.begin(), cores.end()) - cores.begin());
}

}  // namespace

std::size_t physical_core_count() {
    std::size_t count = 0;
    if (const auto cpus = affinity_cpus()) {
        count = count_cores(*cpus).value_or(0);
    }
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::max<std::size_t>(count, 1);
}

}  // namespace kestrune
