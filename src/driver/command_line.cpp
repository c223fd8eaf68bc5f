#include "driver/command_line.hpp"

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
    for (const std::string_view word : words) {
        if (word == "-h" || word == "--help") {
            line.action = Action::usage;
            return line;
        }
        if (word == "--version") {
            line.action = Action::version;
            return line;
        }
        // Options start with "--": such a word is never a file, and an
        // unknown one is a mistyped option.
        if (word.starts_with("--")) return line;
        files.push_back(word);
    }
    // Any fourth word selects complete objects, but not one that looks
    // like an option: that is a mistake, not a mode.
    if (files.size() == 4 && !files[3].starts_with("-")) {
        line.action = Action::complete;
    } else if (files.size() == 3) {
        line.action = Action::simple;
    } else {
        return line;
    }
    line.input = input_path(files[0]);
    line.polygon = std::string(files[1]);
    line.output = output_path(files[2]);
    return line;
}

}  // namespace driver
