#pragma once
// What the words after the program's name ask for.

#include <optional>
#include <span>
#include <string>

namespace driver {

inline constexpr char USAGE_LINE[] = "Usage: vantrel in.osm in.poly out.osm [complete]";
// What -h and --help print: the usage line, then the other forms.
inline constexpr char HELP_TEXT[] =
    "Usage: vantrel in.osm in.poly out.osm [complete]\n"
    "       vantrel --bbox LEFT,BOTTOM,RIGHT,TOP in.osm out.osm [complete]\n"
    "       vantrel --config extracts.json in.osm [complete]";

struct CommandLine {
    enum class Action {
        simple,
        complete,
        usage,    // asked for: no words, -h or --help
        version,  // --version
        misuse,   // another number of files, or an option not known
    };
    Action action = Action::misuse;
    // For simple and complete clipping; "-" is read as standard input, and
    // written as standard output. With --bbox, `box` holds its
    // LEFT,BOTTOM,RIGHT,TOP and `polygon` is empty. With --config, `config`
    // names the file of the extracts, and `polygon` and `output` are empty.
    std::string input, polygon, output;
    std::optional<std::string> box;
    std::optional<std::string> config;
};

CommandLine read_command_line(std::span<const char* const> words);

}  // namespace driver
