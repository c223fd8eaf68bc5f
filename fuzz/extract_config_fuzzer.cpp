// The config reader on arbitrary bytes, through a real config file beside a
// polygon-filter file (a.poly) and a GeoJSON file (b.geojson) that it may
// name. A config that fails must name itself in the failure; one that is
// read must hold at least one extract, each with its own output, and list
// each ignored key once.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "driver/extract_config.hpp"
#include "support/fatal_error.hpp"
#include "scratch_files.hpp"

namespace {

using fuzz_scratch::scratch_dir;
using fuzz_scratch::write_file;

[[noreturn]] void broken(const char* promise, const std::string& detail) {
    std::fprintf(stderr, "broken: %s: %s\n", promise, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string config_path = [] {
        const std::string poly = "a\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";
        const std::string geojson = R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})";
        write_file(scratch_dir() + "/a.poly", poly.data(), poly.size());
        write_file(scratch_dir() + "/b.geojson", geojson.data(), geojson.size());
        return scratch_dir() + "/extracts.json";
    }();
    static const std::string input_path = scratch_dir() + "/in.osm";
    write_file(config_path, data, size);
    driver::ExtractConfig config;
    try {
        config = driver::read_extract_config(config_path, input_path);
    } catch (const support::FatalError& error) {
        if (error.report().find(config_path) == std::string::npos) broken("the failure names the config", error.report());
        return 0;
    }
    if (config.extracts.empty()) broken("a config holds an extract", "none");
    std::set<std::string> outputs;
    for (const driver::ExtractTarget& extract : config.extracts)
        if (extract.output_path.empty() || !outputs.insert(extract.output_path).second)
            broken("each extract has an output of its own", extract.output_path);
    const std::set<std::string> ignored(config.ignored_keys.begin(), config.ignored_keys.end());
    if (ignored.size() != config.ignored_keys.size()) broken("each ignored key is listed once", "");
    return 0;
}
