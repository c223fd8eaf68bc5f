// Builds benchmark inputs from one real extract: the extract repeated side by
// side (ids offset, longitudes shifted per copy, still nodes, ways,
// relations) and the polygons that clip them.
//
//   make_input SOURCE.osm SOURCE.poly DIR COPIES [COPIES...]
//
// Writes DIR/in-C.osm for every copy count C given, its real-id twin
// DIR/in-C-real-ids.osm for every C > 0 (see RealIds), and for the first count N:
//   DIR/border-N.poly    the source border moved onto copy N/2 (about 1% kept)
//   DIR/border1m-N.poly  the same ring with its edges subdivided to 1,000,000 points
//   DIR/band-N.poly      a zig-zag band over copies 0..N/2-1 (50% kept)
//   DIR/spread-N.poly    the border on copies q/2, q+q/2, 2q+q/2, 3q+q/2 with
//                        q = N/4: the same share is kept of the first q, 2q
//                        and N copies, so time per byte compares across sizes
// Every file is written under a temporary name and renamed when complete.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Longitudes are handled as integers in units of 1e-7 degree, the precision
// of the extract, so that shifting never changes a digit by rounding.
constexpr std::int64_t kUnitsPerDegree = 10'000'000;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "make_input: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t parse_int(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) die("bad id: " + std::string(text));
    return value;
}

std::int64_t parse_lon(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto dot = text.find('.');
    std::string digits(text.substr(0, dot));
    std::string fraction = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
    if (fraction.size() > 7) die("longitude with more than 7 decimals: " + std::string(text));
    fraction.resize(7, '0');
    const std::int64_t units = parse_int(digits + fraction);
    return negative ? -units : units;
}

void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_lon(std::string& out, std::int64_t units) {
    if (units < 0) {
        out += '-';
        units = -units;
    }
    append_int(out, units / kUnitsPerDegree);
    char frac[8];
    std::snprintf(frac, sizeof frac, "%07lld", static_cast<long long>(units % kUnitsPerDegree));
    out += '.';
    out.append(frac, 7);
}

enum class Object { Node, Way, Relation };
constexpr std::size_t kObjects = 3;
constexpr const char* kObjectNames[kObjects] = {"node", "way", "relation"};

std::optional<Object> object_named(std::string_view name) {
    for (std::size_t k = 0; k < kObjects; ++k)
        if (name == kObjectNames[k]) return static_cast<Object>(k);
    return std::nullopt;
}

// One section of the extract, cut into literal text and the numbers that
// change from copy to copy.
struct Slot {
    enum Kind { Id, Ref, Lon } kind;
    std::int64_t value;
    // Id and Ref: the kind of object named, and where its id stands among
    // the extract's ids of that kind, or among the ids the refs name that the
    // extract lacks (missing); set by rank_ids.
    Object object = Object::Node;
    bool missing = false;
    std::int64_t rank = 0;
};
struct Piece {
    std::string_view literal;  // written before the slot
    bool has_slot;
    Slot slot;
};

using Section = std::vector<Piece>;

struct Shift {
    std::int64_t id_stride;
    std::int64_t lon_width;  // in 1e-7 degree
};

// How many ids of one kind the extract holds, and how many its refs name
// that it lacks.
struct IdCounts {
    std::int64_t present = 0, missing = 0;
};

// Uniform 64-bit draws turned into the two distributions by hand: the
// standard library's distributions differ between implementations, and the
// files must be the same on every machine.
class IdSpread {
public:
    explicit IdSpread(std::uint64_t seed) : random_(seed) {}

    // Geometric, mean 8: the number of 3-bit draws up to the first zero one.
    std::int64_t run_length() {
        std::int64_t length = 1;
        for (;;) {
            std::uint64_t bits = random_();
            for (int i = 0; i < 21; ++i, bits >>= 3, ++length)
                if ((bits & 7) == 0) return length;
        }
    }

    // Exponential, rounded down. Von Neumann's method, which only compares
    // draws: an exponential is w + u, u the first draw of a falling run of
    // odd length, w the number of runs of even length before it.
    std::int64_t jump(double mean) {
        for (std::int64_t whole = 0;; ++whole) {
            const std::uint64_t first = random_();
            bool odd = true;
            for (std::uint64_t last = first, next; (next = random_()) < last; last = next) odd = !odd;
            if (odd) {
                const double fraction = static_cast<double>(first >> 11) * 0x1p-53;
                return static_cast<std::int64_t>(mean * (static_cast<double>(whole) + fraction));
            }
        }
    }

private:
    std::mt19937_64 random_;
};

// Real OSM ids are not 1..N: objects created together have consecutive ids,
// and a region's objects are spread over the whole id range. Per kind, a map
// that keeps the order, from the ids of the most copies written to runs of
// consecutive ids (geometric length, mean 8) separated by exponential jumps
// scaled so that the ids span about kSpan. A file of fewer copies is the first
// copies of the largest, ids and all. A ref to an object the extract lacks
// maps past the range, distinct ids to distinct ids.
class RealIds {
public:
    static constexpr std::array<std::int64_t, kObjects> kSpan = {12'000'000'000, 1'300'000'000, 17'000'000};
    static constexpr double kMeanRun = 8;
    static constexpr std::uint64_t kSeed = 13;

    RealIds(const std::array<IdCounts, kObjects>& counts, std::int64_t copies) {
        IdSpread spread(kSeed);
        for (std::size_t k = 0; k < kObjects; ++k) {
            Map& map = maps_[k];
            map.counts = counts[k];
            const std::int64_t total = counts[k].present * copies;
            const double runs = std::max(1.0, static_cast<double>(total) / kMeanRun);
            const double mean_jump = static_cast<double>(std::max<std::int64_t>(kSpan[k] - total, 0)) / runs;
            map.ids.reserve(static_cast<std::size_t>(total));
            std::int64_t id = 1;
            std::int64_t left_in_run = spread.run_length();
            for (std::int64_t i = 0; i < total; ++i, ++id) {
                map.ids.push_back(id);
                if (--left_in_run > 0) continue;
                id += spread.jump(mean_jump);
                left_in_run = spread.run_length();
            }
            map.past_end = id;
        }
    }

    std::int64_t map(const Slot& slot, std::int64_t copy) const {
        const Map& map = maps_[static_cast<std::size_t>(slot.object)];
        if (slot.missing) return map.past_end + copy * map.counts.missing + slot.rank;
        return map.ids[static_cast<std::size_t>(copy * map.counts.present + slot.rank)];
    }

    void print() const {
        for (std::size_t k = 0; k < kObjects; ++k)
            std::printf("make_input: real %s ids: %zu up to %lld, missing ones from %lld\n", kObjectNames[k],
                        maps_[k].ids.size(), static_cast<long long>(maps_[k].ids.empty() ? 0 : maps_[k].ids.back()),
                        static_cast<long long>(maps_[k].past_end));
    }

private:
    struct Map {
        IdCounts counts;
        std::vector<std::int64_t> ids;  // by rank: copy * counts.present + rank in the extract
        std::int64_t past_end = 1;      // the first id a missing object gets
    };
    std::array<Map, kObjects> maps_;
};

// Writes the section's text for one copy: dense ids offset by the copy, or
// mapped to real ids when `real` is given.
void emit(std::string& out, const Section& section, const Shift& shift, std::int64_t copy, const RealIds* real) {
    for (const Piece& p : section) {
        out.append(p.literal);
        if (!p.has_slot) continue;
        if (p.slot.kind == Slot::Lon) {
            append_lon(out, p.slot.value + copy * shift.lon_width);
        } else if (real) {
            append_int(out, real->map(p.slot, copy));
        } else {
            const std::int64_t offset = copy * shift.id_stride;
            append_int(out, p.slot.value < 0 ? p.slot.value - offset : p.slot.value + offset);
        }
    }
}

// The extract as the generator sees it: the lines before the first node
// (declaration, osm start tag, bounds), the three element sections and the
// rest (the closing tag).
struct Extract {
    Section head, nodes, ways, relations, tail;
    std::array<IdCounts, kObjects> ids;
    std::int64_t max_id = 0;
    std::int64_t min_lon = INT64_MAX, max_lon = INT64_MIN;
    double min_lat = 1e9, max_lat = -1e9;
};

std::string_view element_name(std::string_view line) {
    const auto lt = line.find_first_not_of(" \t");
    if (lt == std::string_view::npos || line[lt] != '<') return {};
    const auto start = lt + 1;
    // start + 1: the first byte may be the '/' of an end tag or the '?' of the declaration
    const auto end = line.find_first_of(" \t/>\n", start + 1);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Adds one line to the section, turning the values of the named attributes
// into slots. Only start tags that sit on one line are expected.
void add_line(Extract& ex, Section& section, std::string_view line, std::string_view element) {
    const bool is_node = element == "node";
    const bool has_id = is_node || element == "way" || element == "relation";
    const bool has_ref = element == "nd" || element == "member";
    const bool is_bounds = element == "bounds";
    if (!has_id && !has_ref && !is_bounds) {
        section.push_back({line, false, {}});
        return;
    }
    // A member's kind is its type attribute, which may come after its ref.
    std::optional<Object> object = element == "nd" ? Object::Node : object_named(element);
    std::optional<std::size_t> id_piece;
    std::size_t literal_start = 0;
    std::size_t pos = line.find(element) + element.size();
    for (;;) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) die("start tag across lines: " + std::string(line));
        if (line[pos] == '/' || line[pos] == '>') break;
        const auto eq = line.find('=', pos);
        if (eq == std::string_view::npos || eq + 1 >= line.size()) die("bad attribute: " + std::string(line));
        const std::string_view name = line.substr(pos, eq - pos);
        const char quote = line[eq + 1];
        const auto close = line.find(quote, eq + 2);
        if (close == std::string_view::npos) die("value across lines: " + std::string(line));
        const std::string_view value = line.substr(eq + 2, close - eq - 2);
        pos = close + 1;

        if (is_node && name == "lat") {
            const double lat = std::strtod(std::string(value).c_str(), nullptr);
            ex.min_lat = std::min(ex.min_lat, lat);
            ex.max_lat = std::max(ex.max_lat, lat);
        }
        if (element == "member" && name == "type") object = object_named(value);
        std::optional<Slot> slot;
        if ((has_id && name == "id") || (has_ref && name == "ref")) {
            const std::int64_t id = parse_int(value);
            ex.max_id = std::max(ex.max_id, id < 0 ? -id : id);
            slot = Slot{has_id ? Slot::Id : Slot::Ref, id};
            id_piece = section.size();
        } else if ((is_node && name == "lon") || (is_bounds && name == "maxlon")) {
            const std::int64_t lon = parse_lon(value);
            if (is_node) {
                ex.min_lon = std::min(ex.min_lon, lon);
                ex.max_lon = std::max(ex.max_lon, lon);
            }
            slot = Slot{Slot::Lon, lon};
        }
        if (!slot) continue;
        const std::size_t value_start = eq + 2;
        section.push_back({line.substr(literal_start, value_start - literal_start), true, *slot});
        literal_start = close;
    }
    section.push_back({line.substr(literal_start), false, {}});
    if (!id_piece) return;
    if (!object) die("member of no known type: " + std::string(line));
    section[*id_piece].slot.object = *object;
}

// Sets every id's and ref's rank (see Slot) and the extract's id counts.
void rank_ids(Extract& ex) {
    const auto each_id = [&ex](auto&& visit) {
        for (Section* section : {&ex.nodes, &ex.ways, &ex.relations})
            for (Piece& p : *section)
                if (p.has_slot && p.slot.kind != Slot::Lon) visit(p.slot, static_cast<std::size_t>(p.slot.object));
    };
    const auto sort_unique = [](std::vector<std::int64_t>& ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    };
    std::array<std::vector<std::int64_t>, kObjects> present, missing;
    each_id([&](Slot& slot, std::size_t k) {
        if (slot.kind == Slot::Id) present[k].push_back(slot.value);
    });
    for (auto& ids : present) sort_unique(ids);
    each_id([&](Slot& slot, std::size_t k) {
        slot.missing = !std::binary_search(present[k].begin(), present[k].end(), slot.value);
        if (slot.missing) missing[k].push_back(slot.value);
    });
    for (auto& ids : missing) sort_unique(ids);
    each_id([&](Slot& slot, std::size_t k) {
        const auto& ranked = slot.missing ? missing[k] : present[k];
        slot.rank = std::lower_bound(ranked.begin(), ranked.end(), slot.value) - ranked.begin();
    });
    for (std::size_t k = 0; k < kObjects; ++k)
        ex.ids[k] = {static_cast<std::int64_t>(present[k].size()), static_cast<std::int64_t>(missing[k].size())};
}

Extract parse_extract(const std::string& text) {
    Extract ex;
    // Sections in file order; a step back (a node after a way) is an error.
    Section* order[] = {&ex.head, &ex.nodes, &ex.ways, &ex.relations, &ex.tail};
    int current = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string_view line(text.data() + pos, end - pos);
        pos = end;
        const std::string_view element = element_name(line);
        int wanted = current;
        if (element == "node") wanted = 1;
        else if (element == "way") wanted = 2;
        else if (element == "relation") wanted = 3;
        else if (element == "/osm") wanted = 4;
        if (wanted < current) die("extract is not ordered nodes, ways, relations");
        current = wanted;
        add_line(ex, *order[current], line, element);
    }
    if (ex.nodes.empty()) die("extract has no nodes");
    rank_ids(ex);
    return ex;
}

class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)), temp_(path_ + ".part") {
        file_ = std::fopen(temp_.c_str(), "wb");
        if (!file_) die("cannot create " + temp_);
        buffer_.reserve(kFlushAt + (1 << 20));
    }
    std::string& buffer() { return buffer_; }
    void maybe_flush() {
        if (buffer_.size() >= kFlushAt) flush();
    }
    void close() {
        flush();
        if (std::fclose(file_) != 0 || std::rename(temp_.c_str(), path_.c_str()) != 0)
            die("cannot write " + path_);
    }

private:
    static constexpr std::size_t kFlushAt = 8 << 20;
    void flush() {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) die("cannot write " + temp_);
        buffer_.clear();
    }
    std::string path_, temp_;
    std::FILE* file_;
    std::string buffer_;
};

void write_osm(const Extract& ex, const Shift& shift, std::int64_t copies, const RealIds* real,
               const std::string& path) {
    Output out(path);
    // The bounds' maxlon is the only slot in the head: it moves to the last copy.
    emit(out.buffer(), ex.head, shift, std::max<std::int64_t>(copies - 1, 0), real);
    for (const Section* section : {&ex.nodes, &ex.ways, &ex.relations}) {
        for (std::int64_t copy = 0; copy < copies; ++copy) {
            emit(out.buffer(), *section, shift, copy, real);
            out.maybe_flush();
        }
    }
    emit(out.buffer(), ex.tail, shift, 0, real);
    out.close();
}

using Point = std::pair<double, double>;  // lon, lat
using Ring = std::vector<Point>;

Ring read_border(const std::string& path) {
    const std::string text = read_file(path);
    Ring ring;
    std::size_t pos = text.find('\n');  // skip the name line
    int ends = 0;
    while (pos != std::string::npos && pos < text.size()) {
        const auto nl = text.find('\n', pos + 1);
        const std::string line = text.substr(pos + 1, nl == std::string::npos ? std::string::npos : nl - pos - 1);
        pos = nl;
        if (line.rfind("END", 0) == 0) {
            if (++ends > 1) break;
            continue;
        }
        char* lon_end = nullptr;
        char* lat_end = nullptr;
        const double lon = std::strtod(line.c_str(), &lon_end);
        const double lat = std::strtod(lon_end, &lat_end);
        if (lat_end == lon_end) continue;  // a ring's name line
        ring.emplace_back(lon, lat);
        if (ends > 0) die(path + ": more than one ring");
    }
    if (ring.size() < 4) die(path + ": no ring");
    if (ring.front() != ring.back()) ring.push_back(ring.front());
    return ring;
}

Ring shifted(const Ring& ring, double dlon) {
    Ring out = ring;
    for (Point& p : out) p.first += dlon;
    return out;
}

// The same closed ring with points added along its edges, `total` points in all.
Ring subdivided(const Ring& ring, std::size_t total) {
    const std::size_t edges = ring.size() - 1;
    const std::size_t inner = total - 1;  // the closing point comes last
    Ring out;
    out.reserve(total);
    for (std::size_t e = 0; e < edges; ++e) {
        const std::size_t steps = inner / edges + (e < inner % edges ? 1 : 0);
        const Point a = ring[e], b = ring[e + 1];
        for (std::size_t s = 0; s < steps; ++s) {
            const double t = static_cast<double>(s) / static_cast<double>(steps);
            out.emplace_back(a.first + (b.first - a.first) * t, a.second + (b.second - a.second) * t);
        }
    }
    out.push_back(ring.back());
    return out;
}

void write_poly(const std::string& path, const std::string& name, const std::vector<Ring>& rings) {
    Output out(path);
    std::string& b = out.buffer();
    b += name + "\n";
    char line[96];
    for (std::size_t r = 0; r < rings.size(); ++r) {
        b += std::to_string(r + 1) + "\n";
        for (const Point& p : rings[r]) {
            std::snprintf(line, sizeof line, "   %.10E   %.10E\n", p.first, p.second);
            b += line;
            out.maybe_flush();
        }
        b += "END\n";
    }
    b += "END\n";
    out.close();
}

void write_polygons(const Extract& ex, const Shift& shift, std::int64_t copies, const std::string& source_poly,
                    const std::string& dir) {
    const Ring border = read_border(source_poly);
    const double width = static_cast<double>(shift.lon_width) / kUnitsPerDegree;
    const std::string n = std::to_string(copies);

    const Ring middle = shifted(border, static_cast<double>(copies / 2) * width);
    write_poly(dir + "/border-" + n + ".poly", "border", {middle});
    write_poly(dir + "/border1m-" + n + ".poly", "border1m", {subdivided(middle, 1'000'000)});

    // Copy c spans [min_lon + c*width, max_lon + c*width]; the band's sides sit
    // in the margins between copies, its zig-zags above and below all data.
    const double margin = width - static_cast<double>(ex.max_lon - ex.min_lon) / kUnitsPerDegree;
    const double west = static_cast<double>(ex.min_lon) / kUnitsPerDegree - margin / 2;
    const double east = west + static_cast<double>(copies / 2) * width;
    constexpr int kZigZag = 1500;  // points on each long side
    Ring band;
    for (int i = 0; i <= kZigZag; ++i)
        band.emplace_back(west + (east - west) * i / kZigZag, ex.max_lat + (i % 2 ? 0.05 : 0.01));
    for (int i = kZigZag; i >= 0; --i)
        band.emplace_back(west + (east - west) * i / kZigZag, ex.min_lat - (i % 2 ? 0.05 : 0.01));
    band.push_back(band.front());
    write_poly(dir + "/band-" + n + ".poly", "band", {band});

    const std::int64_t q = copies / 4;
    std::vector<Ring> spread;
    for (std::int64_t j = 0; j < 4; ++j) spread.push_back(shifted(border, static_cast<double>(j * q + q / 2) * width));
    write_poly(dir + "/spread-" + n + ".poly", "spread", spread);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) die("usage: make_input SOURCE.osm SOURCE.poly DIR COPIES [COPIES...]");
    const std::string text = read_file(argv[1]);
    const Extract ex = parse_extract(text);

    Shift shift{1, 0};
    while (shift.id_stride <= ex.max_id) shift.id_stride *= 10;
    // One copy's span plus a margin of 0.05 degree, rounded up to 0.01 degree.
    const std::int64_t hundredth = kUnitsPerDegree / 100;
    shift.lon_width = (ex.max_lon - ex.min_lon + 5 * hundredth + hundredth - 1) / hundredth * hundredth;

    const std::string dir = argv[3];
    std::vector<std::int64_t> counts;
    for (int i = 4; i < argc; ++i) counts.push_back(parse_int(argv[i]));
    if (counts.front() < 4) die("the first copy count must be at least 4");
    if (static_cast<double>(ex.max_lon) / kUnitsPerDegree +
            static_cast<double>(*std::max_element(counts.begin(), counts.end()) - 1) * shift.lon_width / kUnitsPerDegree >
        180.0)
        die("too many copies: longitudes would pass 180");

    const RealIds real(ex.ids, *std::max_element(counts.begin(), counts.end()));

    write_polygons(ex, shift, counts.front(), argv[2], dir);
    for (std::int64_t c : counts) {
        const std::string stem = dir + "/in-" + std::to_string(c);
        write_osm(ex, shift, c, nullptr, stem + ".osm");
        if (c > 0) write_osm(ex, shift, c, &real, stem + "-real-ids.osm");
    }
    std::printf("make_input: id stride %lld, copy width %.2f degrees\n", static_cast<long long>(shift.id_stride),
                static_cast<double>(shift.lon_width) / kUnitsPerDegree);
    real.print();
    return 0;
}
