#pragma once
// The golden fixtures: every folder under tests/fixtures/clipping holds an
// input (in.osm), a polygon (poly) and the outputs of both modes.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

inline const std::filesystem::path clipping_fixture_root =
    std::filesystem::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "clipping";

// The fixture folders' names, sorted.
inline std::vector<std::string> clipping_fixture_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(clipping_fixture_root))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
