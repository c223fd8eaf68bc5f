// Runs the engine behind a config of many extracts, for the benchmark
// before the command line reads configs:
//   vantrel_many_extracts INPUT LIST [complete]
// LIST holds a line per extract: a polygon file (or "bbox LEFT,BOTTOM,RIGHT,TOP")
// and the output's path, separated by a space.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_modes.hpp"
#include "polygon/bounding_box.hpp"
#include "support/fatal_error.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s INPUT LIST [complete]\n", argv[0]);
        return 2;
    }
    try {
        std::vector<driver::ExtractTarget> extracts;
        std::ifstream list(argv[2]);
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream words(line);
            std::string area, output;
            words >> area;
            if (area.empty()) continue;
            if (area == "bbox") {
                std::string box;
                words >> box >> output;
                extracts.push_back({polygon::load_box(box), output});
            } else {
                words >> output;
                extracts.push_back({polygon::load_polygon(area), output});
            }
        }
        const std::string shown_as = std::string("--config ") + argv[2];
        if (argc == 4) driver::run_complete_many(argv[1], extracts, shown_as);
        else driver::run_simple_many(argv[1], extracts, shown_as);
    } catch (const support::FatalError& error) {
        const std::string line = support::fatal_error_line(error.report());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    return 0;
}
