#include "polygon/poly.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ascii_words.hpp"
#include "support/commons.hpp"
#include "support/fatal_error.hpp"
#include "support/huge_pages.hpp"

namespace poly {
namespace {

// Coordinates closer than this count as equal.
constexpr double tolerance = 1e-10;

// Hands out the lines of a file one at a time, read in large pieces.
class LineReader {
public:
    explicit LineReader(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            commons::fail_system(path, errno);
        }
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || S_ISDIR(status.st_mode)) {
            // Some systems hand out a directory's bytes to read(): refuse it here.
            const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
            ::close(fd_);
            commons::fail_system(path, error);
        }
        file_size_ = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
    }
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its LF and a CR right before it, valid until the
    // next call; false once the file is exhausted. The line is followed by
    // at least PADDING readable bytes, the first of them a LF, CR or NUL:
    // a byte that ends every token, so scanners stop there unchecked.
    bool next(std::string_view& line) {
        if (joined_) {
            pending_.clear();
            joined_ = false;
        }
        for (;;) {
            const char* start = buffer_.get() + begin_;
            const std::size_t available = end_ - begin_;
            if (const void* lf = std::memchr(start, '\n', available)) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
                begin_ += length + 1;
                if (pending_.empty()) {
                    line = std::string_view(start, length);
                } else {
                    pending_.append(start, length);
                    line = pending_line();
                }
                if (!line.empty() && line.back() == '\r') {
                    line.remove_suffix(1);
                }
                ++line_number_;
                return true;
            }
            pending_.append(start, available);
            begin_ = end_ = 0;
            if (!fill()) {
                if (pending_.empty()) {
                    return false;
                }
                line = pending_line();  // a last line without LF, its CR kept
                ++line_number_;
                return true;
            }
        }
    }

    std::size_t line_number() const { return line_number_; }
    // Zero where the file has no size of its own, such as a pipe.
    std::size_t file_size() const { return file_size_; }

    static constexpr std::size_t PADDING = 8;

private:
    static constexpr std::size_t capacity = 1 << 16;

    std::string_view pending_line() {
        const std::size_t length = pending_.size();
        pending_.append(PADDING, '\0');
        joined_ = true;
        return std::string_view(pending_.data(), length);
    }

    bool fill() {
        if (at_end_) {
            return false;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.get(), capacity);
            if (got > 0) {
                end_ = static_cast<std::size_t>(got);
                return true;
            }
            if (got == 0) {
                at_end_ = true;
                return false;
            }
            if (errno != EINTR) {
                commons::fail_system(path_, errno);
            }
        }
    }

    const std::string& path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(capacity + PADDING);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string pending_;  // a line split across reads
    bool joined_ = false;  // the last line handed out lives in pending_
    bool at_end_ = false;
    std::size_t line_number_ = 0;
    std::size_t file_size_ = 0;
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Spaces eight at a time, then other white space byte by byte; a CR right
// after the line is white space too, so that loop stops at end.
[[gnu::always_inline]] inline const char* skip_white(const char* p, const char* end) {
    for (;;) {
        const int spaces = ascii_words::leading_count_of(ascii_words::load8(p), ' ');
        p += spaces;
        if (spaces < 8) {
            break;
        }
    }
    while (p != end && is_white(*p)) {
        ++p;
    }
    return p;
}

// Appends the digit run at p to mantissa (which wraps beyond 19 digits) and
// adds its length to count; the position after it. Reads eight bytes at a
// time, up to 7 beyond the run.
[[gnu::always_inline]] inline const char* take_digits(const char* p, std::uint64_t& mantissa, int& count) {
    static constexpr std::uint64_t SCALES[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    for (;;) {
        const std::uint64_t values = ascii_words::load8(p) ^ ascii_words::ASCII_ZEROS;
        const int run = ascii_words::leading_digit_count(values);
        if (run == 0) {
            return p;
        }
        mantissa = mantissa * SCALES[run] + ascii_words::leading_digits_value(values, run);
        count += run;
        p += run;
        if (run < 8) {
            return p;
        }
    }
}

// The exponent's digits at p, as a power capped at 10000 (far beyond the
// double range); the position after them.
[[gnu::always_inline]] inline const char* take_power(const char* p, int& power) {
    power = 0;
    for (; is_digit(*p); ++p) {
        if (power < 10000) power = power * 10 + (*p - '0');
    }
    return p;
}

// The forms the scan does not convert itself: more than 15 digits, or a
// scale beyond one exact rounding.
[[gnu::noinline]] double convert_rare(const char* digits, const char* end) {
    double value = 0;
    if (std::from_chars(digits, end, value).ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as strtod rounds it.
        value = std::strtod(std::string(digits, end).c_str(), nullptr);
    }
    return value;
}

// Reads [+-]digits[.[digits]][(e|E)[+-]digits] after optional white space;
// the position after it, or nullptr when no number starts there. The text is
// followed as LineReader::next promises.
[[gnu::always_inline]] inline const char* scan_number(const char* p, const char* end, double& value) {
    p = skip_white(p, end);
    const bool negative = *p == '-';
    p += negative | (*p == '+');
    // The usual short forms are converted while they are scanned: up to 15
    // digits, scaled by a power of ten with one rounding.
    std::uint64_t mantissa = 0;
    int digit_count = 0;
    const char* const digits = p;
    // The whole part has a few digits: stepped over byte by byte, which finds
    // the point sooner than a word would.
    for (; is_digit(*p); ++p, ++digit_count) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p == digits) {
        return nullptr;
    }
    int scale = 0;
    if (*p == '.') {
        const int whole_digits = digit_count;
        p = take_digits(p + 1, mantissa, digit_count);
        scale = whole_digits - digit_count;
    }
    if (*p == 'e' || *p == 'E') {
        const char* exponent = p + 1;
        const bool below_one = *exponent == '-';
        exponent += below_one | (*exponent == '+');
        int power = 0;
        const char* const after = take_power(exponent, power);
        if (after != exponent) {
            p = after;  // an "e" without digits is text after the number
            scale += below_one ? -power : power;
        }
    }
    double magnitude = 0;
    if (digit_count > 15 || !commons::scale_exactly(mantissa, scale, magnitude)) {
        magnitude = convert_rare(digits, p);
    }
    value = negative ? -magnitude : magnitude;
    return p;
}

// Two numbers at the start of the line; anything after them is ignored.
bool scan_point(std::string_view line, Point& point) {
    const char* const end = line.data() + line.size();
    double x = 0;
    double y = 0;
    const char* const rest = scan_number(line.data(), end, x);
    if (rest == nullptr || scan_number(rest, end, y) == nullptr) {
        return false;
    }
    point = {x, y};
    return true;
}

bool same_point(Point p, Point q) {
    return std::fabs(p.x - q.x) < tolerance && std::fabs(p.y - q.y) < tolerance;
}

Edge edge_between(Point p, Point q) {
    return p.x < q.x ? Edge{p.x, p.y, q.x, q.y} : Edge{q.x, q.y, p.x, p.y};
}

// Vertical sides never cross a northward ray: they are left out.
bool crosses_rays(const Edge& edge) { return edge.xb - edge.xa > tolerance; }

std::string where(const std::string& path, std::size_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

// The points of the file's rings in file order, ring k's ending before
// ends[k], where ring k + 1's begin; the sides that cross rays join
// neighbouring points of a ring. Positions are held in 32 bits: a polygon of
// more points could not be held in memory anyway.
struct Rings {
    std::vector<Point> points;
    std::vector<std::uint32_t> ends;
    // Per ring: whether its last side is the one that closes a ring the file
    // left open.
    std::vector<bool> closed_here;

    void check_size() const {
        if (points.size() > UINT32_MAX) commons::fail("polygon has too many edges");
    }
};

// The file's rings; an open ring's first point is repeated after its last, so
// that its closing side comes last.
Rings read_rings(const std::string& path) {
    Rings rings;
    LineReader reader(path);
    // Room for a point per 16 bytes of the file, as points are usually
    // written: pages never written to take no memory.
    const std::size_t expected = std::min<std::size_t>(reader.file_size() / 16, std::size_t{1} << 24);
    rings.points.reserve(expected);
    huge_pages::advise(rings.points.data(), expected * sizeof(Point));
    std::string_view line;
    if (!reader.next(line)) {
        return rings;  // no name line
    }
    while (reader.next(line) && line != "END") {
        const std::size_t header = reader.line_number();
        const std::size_t first_point = rings.points.size();
        while (reader.next(line) && line != "END") {
            Point point{};
            if (!scan_point(line, point)) {
                commons::fail(where(path, reader.line_number()) + "expected two numbers");
            }
            rings.points.push_back(point);
        }
        if (rings.points.size() == first_point) {
            commons::fail(where(path, header) + "ring without points");
        }
        const Point first = rings.points[first_point];
        const Point last = rings.points.back();
        const bool closing = !same_point(first, last) && crosses_rays(edge_between(last, first));
        if (closing) {
            rings.points.push_back(first);
        }
        rings.check_size();
        rings.ends.push_back(static_cast<std::uint32_t>(rings.points.size()));
        rings.closed_here.push_back(closing);
    }
    return rings;
}

// Calls visit(start) for the start of every side of the ring of points
// begin .. end - 1 that crosses rays, in order.
template <typename Visit>
[[gnu::always_inline]] inline void for_each_side(const std::vector<Point>& points, std::uint32_t begin, std::uint32_t end,
                                                 Visit visit) {
    for (std::uint32_t start = begin; start + 1 < end; ++start) {
        if (crosses_rays(edge_between(points[start], points[start + 1]))) {
            visit(start);
        }
    }
}

// Where x falls among the parts 0 .. last of a stretch cut from origin on,
// per_x parts per unit of x; a NaN, which only a stretch of one part can
// make, lands in the last part.
std::size_t part_of(double x, double origin, double per_x, double last) {
    const double at = std::max(0.0, std::min(last, (x - origin) * per_x));
    return static_cast<std::size_t>(static_cast<std::int64_t>(at));
}

BandIndex loaded;

}  // namespace

std::vector<Edge> read_polygon(const std::string& path) {
    const Rings rings = read_rings(path);
    std::vector<Edge> edges;
    std::uint32_t begin = 0;
    for (std::size_t ring = 0; ring < rings.ends.size(); ++ring) {
        const std::size_t first_edge = edges.size();
        for_each_side(rings.points, begin, rings.ends[ring], [&](std::uint32_t start) {
            edges.push_back(edge_between(rings.points[start], rings.points[start + 1]));
        });
        // Each ring with its closing edge first, then the whole list
        // backwards: last ring first, each ring's edges in reverse order.
        if (rings.closed_here[ring]) {
            std::rotate(edges.begin() + static_cast<std::ptrdiff_t>(first_edge), edges.end() - 1, edges.end());
        }
        begin = rings.ends[ring];
    }
    std::reverse(edges.begin(), edges.end());
    return edges;
}

[[gnu::always_inline]] inline Edge BandIndex::side(std::uint32_t start) const {
    return edge_between(points_[start], points_[start + 1]);
}

// Inline: the build asks it four times per edge.
[[gnu::always_inline]] inline std::size_t BandIndex::slice_of(double x) const {
    const Cell& cell = cells_[part_of(x, cell_origin_, cells_per_x_, last_cell_)];
    return cell.first + part_of(x, cell.lo, cell.slices_per_x, cell.last);
}

BandIndex BandIndex::from_rings(std::vector<Point> points, const std::vector<std::uint32_t>& ends) {
    BandIndex index;
    const auto each_side = [&points = std::as_const(index.points_), &ends](auto visit) {
        std::uint32_t begin = 0;
        for (const std::uint32_t end : ends) {
            for_each_side(points, begin, end, visit);
            begin = end;
        }
    };
    if (points.empty()) return index;
    index.points_ = std::move(points);
    const std::vector<Point>& all = index.points_;
    // The bounding box and the grid span every point, which may reach beyond
    // the sides' ends: no side spans an x out there, so the answer stays false.
    index.x_min_ = INFINITY;
    index.x_max_ = -INFINITY;
    double finite_min = INFINITY;
    double finite_max = -INFINITY;
    for (const Point& point : all) {
        index.x_min_ = std::min(index.x_min_, point.x);
        index.x_max_ = std::max(index.x_max_, point.x);
        finite_min = std::min(finite_min, point.x == -INFINITY ? INFINITY : point.x);
        finite_max = std::max(finite_max, point.x == INFINITY ? -INFINITY : point.x);
    }

    // The coarse grid: a cell per 16 points over the finite ones' range, or a
    // single cell where that range cannot be cut.
    std::size_t cell_count = std::max<std::size_t>(1, all.size() / 16);
    index.cell_origin_ = finite_min;
    index.cells_per_x_ = static_cast<double>(cell_count) / (finite_max - finite_min);
    if (!(std::isfinite(index.cells_per_x_) && index.cells_per_x_ > 0)) {
        cell_count = 1;
        index.cells_per_x_ = 0;
    }
    auto cell_of = [&index, last = static_cast<double>(cell_count - 1)](double x) {
        return part_of(x, index.cell_origin_, index.cells_per_x_, last);
    };
    struct Tally {
        std::size_t points = 0;
        double lo = INFINITY;
        double hi = -INFINITY;
    };
    std::vector<Tally> tallies(cell_count);
    for (const Point& point : all) {
        Tally& tally = tallies[cell_of(point.x)];
        ++tally.points;
        if (std::isfinite(point.x)) {
            tally.lo = std::min(tally.lo, point.x);
            tally.hi = std::max(tally.hi, point.x);
        }
    }
    // A slice per two points of the cell, equal over the cell's own points.
    // The lists hold every side once, plus once more for each slice border it
    // crosses: fewer slices take less memory, which on a large polygon costs
    // more time to fault in than a lookup's extra side or two.
    index.cells_.resize(cell_count);
    index.last_cell_ = static_cast<double>(cell_count - 1);
    std::size_t slice_count = 0;
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
        const Tally& tally = tallies[cell];
        std::size_t slices = tally.points / 2 + 1;
        double per_x = static_cast<double>(slices) / (tally.hi - tally.lo);
        if (!(std::isfinite(per_x) && per_x > 0)) {
            slices = 1;
            per_x = 0;
        }
        index.cells_[cell] = {tally.lo, per_x, static_cast<double>(slices - 1), slice_count};
        slice_count += slices;
    }
    tallies = {};

    // Widened by twice the tolerance, an edge reaches the slice of every x that
    // lies within the tolerance of one of its ends, whatever the roundings.
    constexpr double reach = 2 * tolerance;
    auto slices_of = [&index](const Edge& edge) {
        return std::pair{index.slice_of(edge.xa - reach), index.slice_of(edge.xb + reach)};
    };
    // Counted as differences between neighbouring slices (wrapping, as sums of
    // them never go below zero), summed into the end of each slice's members;
    // filling from the ends leaves each slice's start.
    std::vector<std::size_t>& first = index.first_;
    first.reserve(slice_count + 1);
    huge_pages::advise(first.data(), first.capacity() * sizeof(std::size_t));
    first.assign(slice_count + 1, 0);
    index.y_top_ = -INFINITY;
    each_side([&](std::uint32_t start) {
        const Edge edge = index.side(start);
        const auto [from, to] = slices_of(edge);
        ++first[from];
        --first[to + 1];
        // Inside the edge's x range the factor (x - xa) / (xb - xa) lies in
        // [0, 1] and every step after it is monotonic, so the computed y lies
        // between its ends, as long as no step overflows into an infinity or a
        // NaN. An edge without extent counts nowhere.
        const double rise = edge.yb - edge.ya;
        const double far_end = edge.ya + rise;
        if (edge.xa < edge.xb) {
            const bool bounded = std::isfinite(edge.xb - edge.xa) && std::isfinite(rise) && std::isfinite(far_end);
            index.y_top_ = bounded ? std::max({index.y_top_, edge.ya, far_end}) : INFINITY;
        }
    });
    std::size_t spanning = 0;
    std::size_t total = 0;
    for (std::size_t slice = 0; slice < slice_count; ++slice) {
        spanning += first[slice];
        total += spanning;
        first[slice] = total;
    }
    first[slice_count] = total;
    index.members_.reserve(total);
    huge_pages::advise(index.members_.data(), total * sizeof(std::uint32_t));
    index.members_.resize(total);
    each_side([&](std::uint32_t start) {
        const auto [from, to] = slices_of(index.side(start));
        for (std::size_t slice = from; slice <= to; ++slice) {
            index.members_[--first[slice]] = start;
        }
    });
    return index;
}

BandIndex build_index(std::vector<Edge> edges) {
    // Each edge as a ring of two points of its own.
    Rings rings;
    rings.points.reserve(2 * edges.size());
    rings.ends.reserve(edges.size());
    for (const Edge& edge : edges) {
        rings.points.push_back({edge.xa, edge.ya});
        rings.points.push_back({edge.xb, edge.yb});
        rings.check_size();
        rings.ends.push_back(static_cast<std::uint32_t>(rings.points.size()));
    }
    edges = {};
    return BandIndex::from_rings(std::move(rings.points), rings.ends);
}

bool BandIndex::odd_above(double x, double y) const {
    const std::size_t slice = slice_of(x);
    const std::uint32_t* const begin = members_.data() + first_[slice];
    const std::uint32_t* const end = members_.data() + first_[slice + 1];
    bool inside = false;
    bool near_end = false;
    for (const std::uint32_t* member = begin; member != end; ++member) {
        const Edge edge = side(*member);
        inside ^= (edge.xa <= x) & (x < edge.xb) &
                  (y <= ((x - edge.xa) / (edge.xb - edge.xa)) * (edge.yb - edge.ya) + edge.ya);
        near_end |= (std::fabs(edge.xa - x) < tolerance) | (std::fabs(edge.xb - x) < tolerance);
    }
    if (!inside || !near_end) {
        return inside;
    }
    // x lies in a band unless the endpoint x values around it are closer than
    // the tolerance; then both lie within the tolerance of x, and so the
    // slice holds their edges.
    double before = -INFINITY;
    double after = INFINITY;
    for (const std::uint32_t* member = begin; member != end; ++member) {
        const Edge edge = side(*member);
        before = std::max({before, edge.xa <= x ? edge.xa : -INFINITY, edge.xb <= x ? edge.xb : -INFINITY});
        after = std::min({after, edge.xa > x ? edge.xa : INFINITY, edge.xb > x ? edge.xb : INFINITY});
    }
    return after - before >= tolerance;
}

void load_polygon(const std::string& path) {
    Rings rings = read_rings(path);
    loaded = BandIndex::from_rings(std::move(rings.points), rings.ends);
}

const BandIndex& current_polygon() { return loaded; }

}  // namespace poly
