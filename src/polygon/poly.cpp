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

#include "support/commons.hpp"
#include "support/fatal_error.hpp"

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
    }
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its LF and a CR right before it, valid until the
    // next call; false once the file is exhausted.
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
                    line = pending_;
                    joined_ = true;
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
                line = pending_;  // a last line without LF, its CR kept
                joined_ = true;
                ++line_number_;
                return true;
            }
        }
    }

    std::size_t line_number() const { return line_number_; }

private:
    static constexpr std::size_t capacity = 1 << 16;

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
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(capacity);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string pending_;  // a line split across reads
    bool joined_ = false;  // the last line handed out lives in pending_
    bool at_end_ = false;
    std::size_t line_number_ = 0;
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_digits(const char* p, const char* end) {
    while (p != end && is_digit(*p)) {
        ++p;
    }
    return p;
}

// Reads [+-]digits[.[digits]][(e|E)[+-]digits] after optional white space;
// the position after it, or nullptr when no number starts there.
const char* scan_number(const char* p, const char* end, double& value) {
    while (p != end && is_white(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The usual short forms are converted while they are scanned: up to 15
    // digits, scaled by a power of ten with one rounding.
    std::uint64_t mantissa = 0;
    int digit_count = 0;
    int scale = 0;
    auto take_digits = [&](bool after_point) {
        for (; p != end && is_digit(*p); ++p, ++digit_count) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
            scale -= after_point;
        }
    };
    const char* const digits = p;
    take_digits(false);
    if (p == digits) {
        return nullptr;
    }
    if (p != end && *p == '.') {
        ++p;
        take_digits(true);
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        const char* exponent = p + 1;
        const bool below_one = exponent != end && *exponent == '-';
        if (exponent != end && (*exponent == '+' || *exponent == '-')) {
            ++exponent;
        }
        const char* const after = skip_digits(exponent, end);
        if (after != exponent) {
            p = after;  // an "e" without digits is text after the number
            int power = 0;
            for (const char* d = exponent; d != after && power < 10000; ++d) power = power * 10 + (*d - '0');
            scale += below_one ? -power : power;
        }
    }
    if ((digit_count > 15 || !commons::scale_exactly(mantissa, scale, value)) &&
        std::from_chars(digits, p, value).ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as strtod rounds it.
        value = std::strtod(std::string(digits, p).c_str(), nullptr);
    }
    if (negative) {
        value = -value;
    }
    return p;
}

// Two numbers at the start of the line; anything after them is ignored.
bool scan_point(std::string_view line, Point& point) {
    const char* const end = line.data() + line.size();
    const char* const rest = scan_number(line.data(), end, point.x);
    return rest != nullptr && scan_number(rest, end, point.y) != nullptr;
}

bool same_point(Point p, Point q) {
    return std::fabs(p.x - q.x) < tolerance && std::fabs(p.y - q.y) < tolerance;
}

void add_edge(Point p, Point q, std::vector<Edge>& edges) {
    const Edge edge = p.x < q.x ? Edge{p.x, p.y, q.x, q.y} : Edge{q.x, q.y, p.x, p.y};
    // Vertical sides never cross a northward ray.
    if (edge.xb - edge.xa > tolerance) {
        edges.push_back(edge);
    }
}

// Appends the ring's edges, closing edge first when the file leaves the ring open.
void add_ring(const std::vector<Point>& ring, std::vector<Edge>& edges) {
    if (!same_point(ring.front(), ring.back())) {
        add_edge(ring.back(), ring.front(), edges);
    }
    for (std::size_t i = 1; i < ring.size(); ++i) {
        add_edge(ring[i - 1], ring[i], edges);
    }
}

std::string where(const std::string& path, std::size_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

// One endpoint x of an edge, and whether the edge starts or ends there.
struct Endpoint {
    static constexpr std::uint64_t no_edge = UINT64_MAX;
    double x;
    std::uint64_t edge;  // edge index << 1, low bit set where the edge starts; or no_edge
};

// Ascending x by a bucket sort: the endpoints spread over as many equal
// slices of the x range as there are endpoints, then each slice sorted on its
// own. Neighbouring points of a ring lie close together, so the spreading
// touches memory almost in order and a slice holds a few endpoints. Without a
// finite range to cut (an infinite x, or too few distinct ones) it sorts by
// comparisons alone.
void sort_by_x(std::vector<Endpoint>& endpoints) {
    auto by_x = [](const Endpoint& a, const Endpoint& b) { return a.x < b.x; };
    const auto [lowest, highest] = std::minmax_element(endpoints.begin(), endpoints.end(), by_x);
    const std::size_t count = endpoints.size();
    const double per_x = count < 2 ? 0 : static_cast<double>(count) / (highest->x - lowest->x);
    if (!std::isfinite(per_x) || per_x <= 0) {
        std::sort(endpoints.begin(), endpoints.end(), by_x);
        return;
    }
    const double x_min = lowest->x;
    // Non-decreasing in x: each step of the rounding keeps the order.
    auto slice_of = [&](double x) { return std::min(static_cast<std::size_t>((x - x_min) * per_x), count - 1); };
    std::vector<std::size_t> start(count + 1, 0);
    for (const Endpoint& end : endpoints) ++start[slice_of(end.x) + 1];
    for (std::size_t slice = 0; slice < count; ++slice) start[slice + 1] += start[slice];
    std::vector<Endpoint> sorted(count);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Endpoint& end : endpoints) sorted[next[slice_of(end.x)]++] = end;
    for (std::size_t slice = 0; slice < count; ++slice) {
        if (start[slice + 1] - start[slice] > 1)
            std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[slice]),
                      sorted.begin() + static_cast<std::ptrdiff_t>(start[slice + 1]), by_x);
    }
    endpoints.swap(sorted);
}

// Walks the endpoints in ascending x, keeping the edges that span the current
// x, and hands visit each band (neighbouring endpoint x values at least the
// tolerance apart) with the indices of the edges spanning it.
template <typename Visit>
void sweep(std::size_t edge_count, const std::vector<Endpoint>& endpoints, Visit&& visit) {
    std::vector<std::uint32_t> spanning;
    std::vector<std::uint32_t> position(edge_count);  // of each spanning edge in spanning
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& end = endpoints[i];
        if (end.edge != Endpoint::no_edge) {
            const auto id = static_cast<std::uint32_t>(end.edge >> 1);
            if ((end.edge & 1) != 0) {
                position[id] = static_cast<std::uint32_t>(spanning.size());
                spanning.push_back(id);
            } else {
                const std::uint32_t at = position[id];
                spanning[at] = spanning.back();
                position[spanning[at]] = at;
                spanning.pop_back();
            }
        }
        // Every endpoint at or left of end.x has been applied, none right of it.
        if (i + 1 < endpoints.size() && endpoints[i + 1].x - end.x >= tolerance) {
            visit(end.x, endpoints[i + 1].x, spanning);
        }
    }
}

BandIndex loaded;

}  // namespace

std::vector<Edge> read_polygon(const std::string& path) {
    std::vector<Edge> edges;
    {
        LineReader reader(path);
        std::vector<Point> ring;
        std::string_view line;
        if (!reader.next(line)) {
            return edges;  // no name line
        }
        while (reader.next(line) && line != "END") {
            const std::size_t header = reader.line_number();
            ring.clear();
            while (reader.next(line) && line != "END") {
                Point point{};
                if (!scan_point(line, point)) {
                    commons::fail(where(path, reader.line_number()) + "expected two numbers");
                }
                ring.push_back(point);
            }
            if (ring.empty()) {
                commons::fail(where(path, header) + "ring without points");
            }
            add_ring(ring, edges);
        }
    }
    // Gathered first to last; the result runs last ring first, each ring backwards.
    std::reverse(edges.begin(), edges.end());
    return edges;
}

BandIndex build_index(std::vector<Edge> edges) {
    // Edge indices are held in 32 bits: a polygon of more edges could not be
    // held in memory anyway.
    if (edges.size() > UINT32_MAX) commons::fail("polygon has too many edges");
    BandIndex index;
    index.y_top_ = -INFINITY;
    index.y_floor_ = INFINITY;
    bool y_bounds_hold = true;
    std::vector<Endpoint> endpoints;
    endpoints.reserve(2 * edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Edge& edge = edges[i];
        // An edge without extent spans no band; its endpoints still cut bands.
        const bool spans = edge.xa < edge.xb;
        endpoints.push_back({edge.xa, spans ? i << 1 | 1 : Endpoint::no_edge});
        endpoints.push_back({edge.xb, spans ? i << 1 : Endpoint::no_edge});
        if (spans) {
            // Inside a band the factor (x - xa) / (xb - xa) lies in [0, 1] and every
            // step after it is monotonic, so the computed y lies between its ends,
            // as long as no step overflows into an infinity or a NaN.
            const double rise = edge.yb - edge.ya;
            const double far_end = edge.ya + rise;
            if (std::isfinite(edge.xb - edge.xa) && std::isfinite(rise) && std::isfinite(far_end)) {
                index.y_top_ = std::max({index.y_top_, edge.ya, far_end});
                index.y_floor_ = std::min({index.y_floor_, edge.ya, far_end});
            } else {
                y_bounds_hold = false;
            }
        }
    }
    if (!y_bounds_hold) {
        index.y_top_ = INFINITY;
        index.y_floor_ = NAN;
    }
    sort_by_x(endpoints);

    // Fewer bands than endpoints; untouched room costs no memory.
    index.lo_.reserve(endpoints.size());
    index.hi_.reserve(endpoints.size());
    index.first_.reserve(endpoints.size() + 1);
    index.first_.push_back(0);
    sweep(edges.size(), endpoints, [&index](double lo, double hi, const std::vector<std::uint32_t>& spanning) {
        index.lo_.push_back(lo);
        index.hi_.push_back(hi);
        index.members_.insert(index.members_.end(), spanning.begin(), spanning.end());
        index.first_.push_back(index.members_.size());
        if (spanning.size() % 2 != 0) {
            index.y_floor_ = NAN;
        }
    });
    index.edges_ = std::move(edges);
    const std::size_t bands = index.lo_.size();
    if (bands == 0) {
        return index;
    }
    index.x_min_ = index.lo_.front();
    index.x_max_ = index.hi_.back();
    index.slices_per_x_ = static_cast<double>(bands) / (index.x_max_ - index.x_min_);
    index.slice_start_.assign(bands + 1, 0);
    for (const double lo : index.lo_) {
        ++index.slice_start_[index.slice_of(lo) + 1];
    }
    for (std::size_t slice = 0; slice < bands; ++slice) {
        index.slice_start_[slice + 1] += index.slice_start_[slice];
    }
    return index;
}

std::size_t BandIndex::slice_of(double x) const {
    // Clamped as a double: a NaN, from an infinite x_min_, lands in the last
    // slice, which keeps the order.
    const double slice = (x - x_min_) * slices_per_x_;
    const std::size_t last = lo_.size() - 1;
    return slice < static_cast<double>(last) ? static_cast<std::size_t>(slice) : last;
}

bool BandIndex::odd_above(double x, double y) const {
    // x's band is the last with lo <= x. Bands of earlier slices have lo < x,
    // bands of later slices lo > x: that leaves the bands of x's slice and the
    // one before them, searched without branches as x is unpredictable.
    const std::size_t slice = slice_of(x);
    const std::size_t from = slice_start_[slice] == 0 ? 0 : slice_start_[slice] - 1;
    const double* band = lo_.data() + from;
    for (std::size_t count = slice_start_[slice + 1] - from; count > 1; count -= count / 2) {
        band = band[count / 2] <= x ? band + count / 2 : band;
    }
    const auto at = static_cast<std::size_t>(band - lo_.data());
    if (!(x < hi_[at])) {
        return false;  // a gap narrower than the tolerance between two bands
    }
    bool inside = false;
    for (std::size_t member = first_[at]; member != first_[at + 1]; ++member) {
        const Edge& edge = edges_[members_[member]];
        inside ^= (edge.xa <= x) & (x < edge.xb) &
                  (y <= ((x - edge.xa) / (edge.xb - edge.xa)) * (edge.yb - edge.ya) + edge.ya);
    }
    return inside;
}

void load_polygon(const std::string& path) { loaded = build_index(read_polygon(path)); }

const BandIndex& current_polygon() { return loaded; }

}  // namespace poly
