#include "polygon/poly.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string border_path = VANTREL_SHARED_DATA "/liechtenstein.poly";

struct Box {
    double x0;
    double y0;
    double x1;
    double y1;
};

Box bounds_of(const std::vector<polygon::Edge>& edges) {
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const polygon::Edge& e : edges) {
        box = {std::fmin(box.x0, e.xa), std::fmin(box.y0, std::fmin(e.ya, e.yb)), std::fmax(box.x1, e.xb),
               std::fmax(box.y1, std::fmax(e.ya, e.yb))};
    }
    return box;
}

// Where the probed points lie, given the border's bounding box.
using Spread = Box (*)(Box border);

Box same_box(Box border) { return border; }
Box whole_world(Box) { return {-180, -90, 180, 90}; }
Box north_of(Box border) { return {border.x0, border.y1 + 1, border.x1, border.y1 + 10}; }

// Times contains on count random points of box (a power of two of them, for
// the wrap), asked in turn.
void time_lookups(benchmark::State& state, const polygon::BandIndex& index, Box box, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> across(box.x0, box.x1);
    std::uniform_real_distribution<double> up(box.y0, box.y1);
    std::vector<polygon::Point> points(count);
    for (polygon::Point& p : points) {
        p = {across(random), up(random)};
    }
    std::size_t next = 0;
    std::size_t inside = 0;
    for (auto _ : state) {
        const polygon::Point p = points[next++ & (count - 1)];
        inside += polygon::contains(index, p.x, p.y) ? 1 : 0;
    }
    benchmark::DoNotOptimize(inside);
    state.counters["inside"] = static_cast<double>(inside) / static_cast<double>(state.iterations());
}

void contains_on_border(benchmark::State& state, Spread spread) {
    if (!std::filesystem::exists(border_path)) {
        state.SkipWithError(("absent: " + border_path).c_str());
        return;
    }
    const polygon::Rings rings = polygon::read_polygon(border_path);
    const polygon::BandIndex index = polygon::build_index(rings);
    time_lookups(state, index, spread(bounds_of(polygon::sides_of(rings))), 4096, 3);
}
BENCHMARK_CAPTURE(contains_on_border, bounding_box, same_box);
BENCHMARK_CAPTURE(contains_on_border, whole_world, whole_world);
BENCHMARK_CAPTURE(contains_on_border, north_of_border, north_of);

// A wavy ring of the given number of points on the 1e-7 grid, written once per
// size. Its waves are steep: a meridian crosses it about 16 times, so the
// index holds about 16 edges per band, many more than a land border.
const std::string& ring_file(int points) {
    static std::map<int, std::string> written;
    auto [entry, fresh] = written.try_emplace(points);
    if (fresh) {
        entry->second = (std::filesystem::temp_directory_path() /
                         ("vantrel_ring_" + std::to_string(points) + ".poly")).string();
        std::ofstream out(entry->second, std::ios::binary);
        out << "ring\n1\n";
        char line[64];
        for (int i = 0; i < points; ++i) {
            const double angle = 2 * std::numbers::pi * i / points;
            const double radius = 1 + 0.2 * std::sin(41 * angle) + 0.01 * std::sin(997 * angle);
            std::snprintf(line, sizeof line, "%.7f %.7f\n", 9.5 + radius * std::cos(angle),
                          47.1 + radius * std::sin(angle));
            out << line;
        }
        out << "END\nEND\n";
    }
    return entry->second;
}

void build_index(benchmark::State& state) {
    const polygon::Rings rings = polygon::read_polygon(ring_file(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(polygon::build_index(rings));
    }
}
BENCHMARK(build_index)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void load_polygon(benchmark::State& state) {
    const std::string& path = ring_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(polygon::load_polygon(path));
    }
}
BENCHMARK(load_polygon)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Lookups in a large index, as the nodes of a file come: in no order, so
// that most of them miss the caches. Enough probes that they cannot all stay
// cached either.
void contains_on_large_ring(benchmark::State& state) {
    const polygon::BandIndex index = polygon::load_polygon(ring_file(static_cast<int>(state.range(0))));
    time_lookups(state, index, {8.3, 45.9, 10.7, 48.3}, std::size_t{1} << 20, 5);
}
BENCHMARK(contains_on_large_ring)->Arg(1000)->Arg(1000000);

}  // namespace
