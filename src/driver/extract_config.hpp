#pragma once
// A config of many extracts, in the JSON that osmium extract reads:
//   {"directory": "out", "extracts": [{"output": "a.osm", "bbox": [0, 0, 1, 1]}, ...]}
// Every extract is checked, its area loaded and its output resolved, before
// anything is written.

#include <string>
#include <vector>

#include "driver/run_modes.hpp"

namespace driver {

struct ExtractConfig {
    std::vector<ExtractTarget> extracts;
    // Keys that osmium reads and vantrel has no use for, each once, in the
    // order met.
    std::vector<std::string> ignored_keys;
};

// The config at config_path, for a run that reads input_path. Outputs are
// relative to the config's "directory", itself relative to the config's
// folder, or to that folder; polygon files to the config's folder. Throws
// support::FatalError naming the config, the place and the extract.
ExtractConfig read_extract_config(const std::string& config_path, const std::string& input_path);

// The line for standard error that lists the ignored keys.
std::string ignored_keys_line(const std::string& config_path, const std::vector<std::string>& keys);

}  // namespace driver
