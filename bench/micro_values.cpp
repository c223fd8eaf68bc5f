// Value conversions, as the handlers use them once per coordinate, nd and
// member.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/commons.hpp"

namespace {

// Each benchmark builds its quoted inputs before the timed loop and converts one per iteration,
// cycling through the list, so the reported time averages over values of different length and
// sign.
void parse_coordinate_real_values(benchmark::State& state) {
    const std::vector<std::string> values{"\"47.2158291\"", "\"9.5205559\"", "\"-0.0012345\"", "\"46.9688169\"",
                                          "\"179.9999999\"", "\"9.47\""};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(support::parse_coordinate(values[i], support::NODE_LAT));
        // Wraps by comparison, 5 back to 0 for six values, which spares the timed loop a division.
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(parse_coordinate_real_values);

void parse_id_real_values(benchmark::State& state) {
    const std::vector<std::string> values{"\"1\"", "\"65733\"", "\"12884901888\"", "\"-42\"", "\"4000000000\""};
    std::size_t i = 0;
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a conversion whose result nobody reads.
        benchmark::DoNotOptimize(support::parse_id(values[i], support::NODE_ID));
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(parse_id_real_values);

}  // namespace
