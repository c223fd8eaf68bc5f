#include "driver/command_line.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace driver {
namespace {

std::string input_path(std::string_view word) { return word == "-" ? "/dev/stdin" : std::string(word); }
std::string output_path(std::string_view word) { return word == "-" ? "/dev/stdout" : std::string(word); }

}  // namespace

CommandLine read_command_line(std::span<const char* const> words) {
    using Action = CommandLine::Action;
    CommandLine line;
    if (words.empty()) {
        line.action = Action::usage;
        return line;
    }
    std::vector<std::string_view> files;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "-h" || word == "--help") {
            line.action = Action::usage;
            return line;
        }
        if (word == "--version") {
            line.action = Action::version;
            return line;
        }
        // --bbox and --config take a value, as the next word or after "=";
        // each is given once, and not both.
        std::optional<std::string>* const valued = word == "--bbox" || word.starts_with("--bbox=")       ? &line.box
                                                   : word == "--config" || word.starts_with("--config=") ? &line.config
                                                                                                         : nullptr;
        if (valued != nullptr) {
            if (line.box || line.config) return line;
            if (word.find('=') != std::string_view::npos) {
                *valued = std::string(word.substr(word.find('=') + 1));
            } else if (i + 1 < words.size()) {
                *valued = words[++i];
            } else {
                return line;
            }
            continue;
        }
        // Options start with "--": such a word is never a file, and an
        // unknown one is a mistyped option.
        if (word.starts_with("--")) return line;
        files.push_back(word);
    }
    // The input, then the polygon file and the output, unless a box stands
    // in the polygon's place or a config in both.
    const std::size_t clipped = line.config ? 1 : line.box ? 2 : 3;
    // Any word after the files selects complete objects, but not one that
    // looks like an option: that is a mistake, not a mode.
    if (files.size() == clipped + 1 && !files.back().starts_with("-")) {
        line.action = Action::complete;
    } else if (files.size() == clipped) {
        line.action = Action::simple;
    } else {
        return line;
    }
    line.input = input_path(files[0]);
    if (line.config) return line;
    if (!line.box) line.polygon = std::string(files[1]);
    line.output = output_path(files[clipped - 1]);
    return line;
}

}  // namespace driver
