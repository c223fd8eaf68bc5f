/*
 * Turns a JSON config into loaded clip areas with their output paths, and stops with an error that
 * tells the place and the extract. One ConfigReader serves one call: its constructor reads the
 * document, then the top object is walked to find the list of extracts, and only then is each
 * extract read. Values are passed around as pointers into the document's text, so the document
 * must outlive them. The list of files read grows as polygon files are met, which is why the
 * outputs are compared with it last, after every extract.
 */
#include "driver/extract_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "polygon/bounding_box.hpp"
#include "polygon/geojson.hpp"
#include "support/fatal_error.hpp"
#include "support/json_document.hpp"

namespace driver {
namespace {

// Read by osmium, of no use here: the format comes from the output's name
// and the header is the input's.
constexpr std::array<std::string_view, 4> IGNORED_KEYS{"description", "output_format", "output_header", "format"};
constexpr std::array<std::string_view, 3> AREA_KEYS{"polygon", "multipolygon", "bbox"};
// The order matters: a side's position here is its position in the box text that box_at puts
// together, left,bottom,right,top.
constexpr std::array<const char*, 4> BOX_SIDES{"left", "bottom", "right", "top"};

// Serves the fixed key tables and also the growing vector of ignored keys.
template <typename Names>
bool is_one_of(const Names& names, std::string_view key) {
    return std::ranges::find(names, key) != std::ranges::end(names);
}

// "cfg/a.json" gives "cfg", "/a.json" gives "/", and "a.json" gives ".", which resolved then
// leaves out.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A relative name is taken from `folder`; the config's own folder, ".", is
// left out so that messages show the names as written.
std::string resolved(const std::string& folder, const std::string& name) {
    // With folder "cfg", "a.osm" becomes "cfg/a.osm"; with "/" no second slash is added, so it
    // becomes "/a.osm". An absolute name ignores the folder.
    if (name.starts_with('/') || folder == ".") return name;
    return folder + (folder.ends_with('/') ? "" : "/") + name;
}

// What tells two names of one file: the file itself where it is there, else
// its folder and its name in it (so "a.osm" and "./a.osm" are one), else
// the name made absolute and normal.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    // Whether a regular file is there now. It is left out of the comparison and only decides if
    // check_outputs looks at the files read.
    bool regular = false;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && name == other.name;
    }
};

FileIdentity identity_of(const std::string& path) {
    struct stat status;
    // The name stays empty for a file that is there, so only device and inode count, and a link
    // equals the file it leads to.
    if (::stat(path.c_str(), &status) == 0) return {status.st_dev, status.st_ino, "", S_ISREG(status.st_mode)};
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (::stat(folder_of(path).c_str(), &status) == 0) return {status.st_dev, status.st_ino, name, false};
    // This overload reports a failure in the error code instead of throwing, so finding an
    // identity does not end the run.
    std::error_code ignored;
    return {0, 0, std::filesystem::absolute(path, ignored).lexically_normal().string(), false};
}

// The failure, its message led by `prefix`.
[[noreturn]] void fail_within(const support::FatalError& error, const std::string& prefix) {
    const std::string& report = error.report();
    // The prefix goes just inside the quoted message: Failure("bad ring") becomes
    // Failure("PREFIXbad ring"). A report with no (" in it is thrown on unchanged.
    const std::size_t open = report.find("(\"");
    if (open == std::string::npos) throw error;
    throw support::FatalError(report.substr(0, open + 2) + prefix + report.substr(open + 2));
}

// A file another extract or the run reads, which no output may be.
struct ReadFile {
    FileIdentity identity;
    std::string what;  // as messages name it
};

// The whole file is checked as JSON first, as the top object's values are
// stepped over; the extracts are then read at the places found.
class ConfigReader {
public:
    ConfigReader(const std::string& config_path, const std::string& input_path)
        : json_(polygon::geojson::read_document(config_path)), folder_(folder_of(config_path)) {
        // These two are known from the start; polygon_file_at adds the others as it meets them.
        for (const auto& [path, what] : {std::pair{config_path, std::string("the config file")},
                                         std::pair{input_path, "the input file " + input_path}})
            read_files_.push_back({identity_of(path), what});
    }

    ExtractConfig read();

private:
    struct Extract {
        const char* object = nullptr;
        const char* output = nullptr;
        std::string output_name;
        // All area keys in the order met, repeated ones too, so that read_extracts can refuse a
        // second one and name both.
        std::vector<std::pair<std::string, const char*>> areas;  // key, value
        const char* end = nullptr;
    };

    void read_extracts(const char* p, ExtractConfig& config);
    Extract members_of(const char* object, std::size_t index, ExtractConfig& config);
    polygon::BandIndex area_of(const std::string& key, const char* value);
    polygon::BandIndex box_at(const char* value);
    polygon::BandIndex polygon_file_at(const char* value);
    void check_outputs(const std::vector<const char*>& places, const ExtractConfig& config);
    void set_context(std::string context);

    support::json::Document json_;
    const std::string folder_;
    std::string directory_;
    std::string context_;  // the extract being read, for messages
    std::vector<ReadFile> read_files_;
    // The names as the config writes them, for messages. Entry k belongs to config.extracts[k],
    // which holds the resolved path.
    std::vector<std::string> output_names_;
};

ExtractConfig ConfigReader::read() {
    ExtractConfig config;
    const char* const top = json_.skip_space(json_.start());
    // Only the place is kept in this walk, because "directory" may follow "extracts" and every
    // output path depends on it.
    const char* extracts = nullptr;
    const char* const end = json_.for_each_member(top, "expected an object", [&](const std::string& key, const char* value) {
        // Stepping over the value before looking at the key means that broken JSON is reported
        // ahead of an unknown key.
        const char* const after = json_.skip_value(value);
        if (key == "extracts") {
            extracts = value;
        } else if (key == "directory") {
            if (*value != '"') json_.fail_at(value, "\"directory\" is not a string");
            json_.string_at(value, directory_);
        } else {
            json_.fail_at(value, "unknown key \"" + key + "\"");
        }
        return after;
    });
    json_.expect_end(end);
    if (extracts == nullptr) json_.fail_at(top, "no \"extracts\"");
    // For a config cfg/x.json, "directory": "out" gives cfg/out, so output a.osm becomes
    // cfg/out/a.osm. An absent or empty directory means the config's folder.
    directory_ = directory_.empty() ? folder_ : resolved(folder_, directory_);
    read_extracts(extracts, config);
    return config;
}

void ConfigReader::read_extracts(const char* p, ExtractConfig& config) {
    const char* const start = p;
    std::vector<const char*> output_places;
    const std::size_t count = json_.for_each_element(p, "an array of extracts", [&](const char* object) {
        // Counted from 1 for messages; the extract is added to the config only further down, so
        // the size is still that of the earlier ones.
        const std::size_t index = config.extracts.size() + 1;
        const Extract extract = members_of(object, index, config);
        if (extract.areas.empty()) json_.fail_at(extract.object, "no \"polygon\", \"multipolygon\" or \"bbox\"");
        if (extract.areas.size() > 1)
            json_.fail_at(extract.areas[1].second, "\"" + extract.areas[0].first + "\" and \"" + extract.areas[1].first +
                                                       "\": an extract has one area");
        // The area is loaded here, so a bad polygon file ends the run at its own extract, before
        // later ones are looked at.
        config.extracts.push_back({area_of(extract.areas[0].first, extract.areas[0].second),
                                   resolved(directory_, extract.output_name)});
        output_names_.push_back(extract.output_name);
        output_places.push_back(extract.output);
        return extract.end;
    });
    set_context("");
    if (count == 0) json_.fail_at(json_.skip_space(start), "no extracts");
    // This has to wait for the whole list: the output of the first extract may be the polygon file
    // of the last.
    check_outputs(output_places, config);
}

// The extract's members, checked: every key known, "output" a string.
ConfigReader::Extract ConfigReader::members_of(const char* object, std::size_t index, ExtractConfig& config) {
    // The output's name is not known yet, so messages carry the number alone until the members
    // have been walked.
    set_context("extract " + std::to_string(index) + ": ");
    Extract extract;
    extract.object = json_.skip_space(object);
    // The first unknown key is held back until the walk is over, so that its message can name the
    // extract's output as well.
    const char* unknown = nullptr;
    std::string unknown_key;
    extract.end = json_.for_each_member(object, "expected an extract: an object", [&](const std::string& key, const char* value) {
        if (key == "output") {
            if (*value != '"') json_.fail_at(value, "\"output\" is not a string");
            json_.string_at(value, extract.output_name);
            extract.output = value;
        } else if (is_one_of(AREA_KEYS, key)) {
            extract.areas.emplace_back(key, value);
        } else if (is_one_of(IGNORED_KEYS, key)) {
            // The list is shared by all extracts, so a "description" in each of a hundred is noted
            // once.
            if (!is_one_of(config.ignored_keys, key)) config.ignored_keys.push_back(key);
        } else if (unknown == nullptr) {
            unknown = value;
            unknown_key = key;
        }
        return json_.skip_value(value);
    });
    if (extract.output == nullptr) json_.fail_at(extract.object, "no \"output\"");
    if (extract.output_name.empty()) json_.fail_at(extract.output, "\"output\" is empty");
    set_context("extract " + std::to_string(index) + " (" + extract.output_name + "): ");
    if (unknown != nullptr) json_.fail_at(unknown, "unknown key \"" + unknown_key + "\"");
    return extract;
}

polygon::BandIndex ConfigReader::area_of(const std::string& key, const char* value) {
    if (key == "bbox") return box_at(value);
    // An object names a file under either remaining key; the key itself matters only for
    // coordinates written in place, where it tells how they are nested.
    if (*value == '{') return polygon_file_at(value);
    if (*value != '[') json_.fail_at(value, "\"" + key + "\": expected coordinates or a file");
    return polygon::build_index(polygon::geojson::coordinate_rings(json_, value, key == "multipolygon"));
}

// [left, bottom, right, top] or {"left": ..., ...}: the numbers as written,
// read as --bbox reads them.
polygon::BandIndex ConfigReader::box_at(const char* value) {
    std::array<std::string, 4> sides;
    const auto number_at = [&](const char* number, const std::string& what) {
        // The first character is enough to turn away strings, null, true and nested values before
        // the end of the number is sought.
        if (*number != '-' && (*number < '0' || *number > '9')) json_.fail_at(number, what);
        const char* const after = json_.number_end(number);
        return std::string(number, after);
    };
    if (*value == '[') {
        const char* p = value;
        std::size_t taken = 0;
        const std::size_t count = json_.for_each_element(p, "a box", [&](const char* number) {
            const std::string side = number_at(number, "\"bbox\": expected a number");
            // Numbers past the fourth are counted but not stored: [0, 0, 1, 1, 5] stays within the
            // array and is refused by its count of 5.
            if (taken < sides.size()) sides[taken] = side;
            ++taken;
            // The text is an exact copy of the number's bytes, so its length leads to the first
            // byte after it.
            return number + side.size();
        });
        if (count != sides.size()) json_.fail_at(value, "\"bbox\": four numbers [left, bottom, right, top] expected");
    } else {
        json_.for_each_member(value, "\"bbox\": expected [left, bottom, right, top] or an object",
                              [&](const std::string& key, const char* number) {
                                  const auto side = std::ranges::find(BOX_SIDES, key);
                                  if (side == BOX_SIDES.end()) json_.fail_at(number, "\"bbox\": unknown key \"" + key + "\"");
                                  std::string& text = sides[static_cast<std::size_t>(side - BOX_SIDES.begin())];
                                  text = number_at(number, "\"bbox\": \"" + key + "\" is not a number");
                                  return number + text.size();
                              });
        // A side that was not given has left its text empty. The sides may come in any order.
        for (std::size_t side = 0; side < sides.size(); ++side)
            if (sides[side].empty()) json_.fail_at(value, "\"bbox\": no \"" + std::string(BOX_SIDES[side]) + "\"");
    }
    // The digits are joined unconverted: [0, 0, 1, 1.50] becomes "0,0,1,1.50".
    const std::string box = sides[0] + "," + sides[1] + "," + sides[2] + "," + sides[3];
    return polygon::load_box(box, json_.place(value) + ": " + context_ + "bbox " + box);
}

// {"file_name": ..., "file_type": "poly" | "geojson"}; without a type, the
// file's name tells it, as on the command line.
polygon::BandIndex ConfigReader::polygon_file_at(const char* value) {
    std::string file_name, file_type;
    const char* name_at = nullptr;
    const char* type_at = nullptr;
    json_.for_each_member(value, "", [&](const std::string& key, const char* text) {
        // Points at the string this key fills, and null marks a key that is neither of the two.
        std::string* const taken = key == "file_name" ? &file_name : key == "file_type" ? &file_type : nullptr;
        if (taken == nullptr) json_.fail_at(text, "unknown key \"" + key + "\" in a polygon file");
        if (*text != '"') json_.fail_at(text, "\"" + key + "\" is not a string");
        (taken == &file_name ? name_at : type_at) = text;
        return json_.string_at(text, *taken);
    });
    if (name_at == nullptr) json_.fail_at(value, "no \"file_name\" for the polygon file");
    if (type_at != nullptr && file_type != "poly" && file_type != "geojson")
        json_.fail_at(type_at, "file_type \"" + file_type + "\": vantrel reads \"poly\" and \"geojson\"");
    // Taken from the config's folder and not from "directory", which moves outputs only.
    const std::string path = resolved(folder_, file_name);
    // Recorded so that check_outputs can refuse an output that would replace this file.
    read_files_.push_back({identity_of(path), "the polygon file " + path});
    try {
        if (type_at == nullptr) return polygon::load_polygon(path);
        return polygon::build_index(file_type == "poly" ? polygon::read_filter_rings(path)
                                                        : polygon::geojson::read_rings(path));
    } catch (const support::FatalError& error) {
        // The loader's message does not know the config, so the place of "file_name" and the
        // extract are put in front of it.
        fail_within(error, json_.place(name_at) + ": " + context_);
    }
}

// Each output once, and none a file that the run reads.
void ConfigReader::check_outputs(const std::vector<const char*>& places, const ExtractConfig& config) {
    std::vector<FileIdentity> outputs;
    for (std::size_t k = 0; k < config.extracts.size(); ++k) {
        set_context("extract " + std::to_string(k + 1) + " (" + output_names_[k] + "): ");
        const FileIdentity output = identity_of(config.extracts[k].output_path);
        // The earlier outputs are searched by identity, so "a.osm" and "./a.osm" clash even when
        // neither exists yet.
        const auto earlier = std::ranges::find(outputs, output);
        if (earlier != outputs.end()) {
            const auto first = static_cast<std::size_t>(earlier - outputs.begin());
            json_.fail_at(places[k], "the same output as extract " + std::to_string(first + 1) + " (" +
                                         output_names_[first] + ")");
        }
        // An output that does not exist yet cannot be a file already read, and a device is not
        // replaced as a file is, so only regular files are compared.
        if (output.regular)
            for (const ReadFile& file : read_files_)
                if (file.identity == output) json_.fail_at(places[k], "the output is " + file.what);
        outputs.push_back(output);
    }
}

// Keeps both copies in step: the document's, and the one that box_at and polygon_file_at put into
// messages themselves.
void ConfigReader::set_context(std::string context) {
    context_ = std::move(context);
    json_.set_context(context_);
}

}  // namespace

ExtractConfig read_extract_config(const std::string& config_path, const std::string& input_path) {
    return ConfigReader(config_path, input_path).read();
}

std::string ignored_keys_line(const std::string& config_path, const std::vector<std::string>& keys) {
    std::string line = config_path + ": ignored keys, of no use to vantrel:";
    // Comparing addresses finds the first key, which follows a space and the others a comma:
    // "description, format". With no keys the loop does not run, so front() is not called on an
    // empty vector.
    for (const std::string& key : keys) line += (&key == &keys.front() ? " " : ", ") + key;
    return line;
}

}  // namespace driver
