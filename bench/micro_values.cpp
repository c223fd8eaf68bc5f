// Value conversions and id table lookups, as the handlers use them once per
// coordinate, nd and member.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/commons.hpp"
#include "support/mem.hpp"

namespace {

void parse_coordinate_real_values(benchmark::State& state) {
    const std::vector<std::string> values{"\"47.2158291\"", "\"9.5205559\"", "\"-0.0012345\"", "\"46.9688169\"",
                                          "\"179.9999999\"", "\"9.47\""};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(commons::parse_coordinate(values[i]));
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(parse_coordinate_real_values);

void parse_id_real_values(benchmark::State& state) {
    const std::vector<std::string> values{"\"1\"", "\"65733\"", "\"12884901888\"", "\"-42\"", "\"4000000000\""};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(commons::parse_id(values[i]));
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(parse_id_real_values);

// A way's nds name nodes read shortly before: dense ids, mostly in order.
void find_mark_dense_ids(benchmark::State& state) {
    auto table = mem::create_id_table(3859 * 256);
    const std::int64_t first = 12000000000;
    for (std::int64_t id = first; id < first + 1000000; ++id) table.set_mark(id, static_cast<int>(id & 1));
    std::int64_t id = first;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find_mark(id));
        id = id + 1 == first + 1000000 ? first : id + 1;
    }
}
BENCHMARK(find_mark_dense_ids);

// Nodes of a way spread over the whole table: every lookup a new page.
void find_mark_scattered_ids(benchmark::State& state) {
    auto table = mem::create_id_table(3859 * 256);
    for (std::int64_t id = 0; id < 1000000; ++id) table.set_mark(id, 1);
    std::int64_t id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find_mark(id));
        id = (id + 7919 * 257) % 1000000;
    }
}
BENCHMARK(find_mark_scattered_ids);

}  // namespace
