// The mark table alone: set and find, ns per operation and bytes per id, for
// dense ids, ids spread as real OSM node ids are, and fully random ones.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/mem.hpp"

namespace {

constexpr int IDS = 4'000'000;

enum Spread { dense, real, random_ids };

// Real node ids: runs of consecutive ids of mean length 8, jumps of mean
// 14,600 between them, so that 6.6 million ids span about 1.2e10.
std::vector<std::int64_t> make_ids(Spread spread) {
    std::mt19937_64 random(42);
    std::vector<std::int64_t> ids;
    ids.reserve(IDS);
    std::int64_t id = 1;
    while (ids.size() < IDS) {
        if (spread == dense) {
            ids.push_back(id++);
        } else if (spread == real) {
            id += 1 + static_cast<std::int64_t>(-14600.0 * std::log1p(-std::generate_canonical<double, 53>(random)));
            do ids.push_back(id++);
            while (ids.size() < IDS && random() % 8 != 0);
        } else {
            ids.push_back(static_cast<std::int64_t>(random()));  // negative ones and up to 2^63 - 1
        }
    }
    return ids;
}

const char* name(Spread spread) { return spread == dense ? "dense" : spread == real ? "real" : "random"; }

void set_mark(benchmark::State& state) {
    const auto spread = static_cast<Spread>(state.range(0));
    const std::vector<std::int64_t> ids = make_ids(spread);
    std::size_t bytes = 0;
    for (auto _ : state) {
        support::CompactIdTable<2> table;
        for (const std::int64_t id : ids) table.set_mark(id, static_cast<int>(id & 1));
        bytes = table.bytes_used();
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel(name(spread));
    state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(IDS) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_id"] = static_cast<double>(bytes) / IDS;
}
BENCHMARK(set_mark)->DenseRange(dense, random_ids)->Unit(benchmark::kMillisecond);

// The same ids set a run of consecutive ids at a time, as the nodes of a
// file come.
void set_marks(benchmark::State& state) {
    const auto spread = static_cast<Spread>(state.range(0));
    const std::vector<std::int64_t> ids = make_ids(spread);
    std::vector<std::pair<std::int64_t, std::uint32_t>> runs;
    for (const std::int64_t id : ids) {
        if (!runs.empty() && runs.back().first + runs.back().second == id) ++runs.back().second;
        else runs.emplace_back(id, 1);
    }
    for (auto _ : state) {
        support::CompactIdTable<2> table;
        for (const auto& [first, count] : runs)
            table.set_marks(first, count, [first](std::uint32_t i) { return static_cast<int>((first + i) & 1); });
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel(name(spread));
    state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(IDS) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(set_marks)->DenseRange(dense, real)->Unit(benchmark::kMillisecond);

// Lookups in id order, as a file's ways name their nodes mostly in runs, and
// in random order, every lookup somewhere else.
void find_mark(benchmark::State& state) {
    const auto spread = static_cast<Spread>(state.range(0));
    const bool shuffled = state.range(1) != 0;
    std::vector<std::int64_t> ids = make_ids(spread);
    support::CompactIdTable<2> table;
    for (const std::int64_t id : ids) table.set_mark(id, static_cast<int>(id & 1));
    if (shuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
    for (auto _ : state) {
        int sum = 0;
        for (const std::int64_t id : ids) sum += table.find_mark(id);
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(std::string(name(spread)) + (shuffled ? ", random order" : ", in order"));
    state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(IDS) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(find_mark)->ArgsProduct({{dense, real, random_ids}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
