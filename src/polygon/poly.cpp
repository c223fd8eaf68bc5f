#include "polygon/poly.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "polygon/geojson.hpp"
#include "polygon/point_text.hpp"
#include "support/mapped_file.hpp"
#include "support/commons.hpp"
#include "support/fatal_error.hpp"

namespace polygon {
namespace {

// Hands out the lines of a file one at a time, read in large pieces or,
// from a regular file, mapped.
class LineReader {
public:
    explicit LineReader(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            support::fail_system(path, errno);
        }
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || S_ISDIR(status.st_mode)) {
            // Some systems hand out a directory's bytes to read(): refuse it here.
            const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
            ::close(fd_);
            support::fail_system(path, error);
        }
        file_size_ = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
        // A regular file is read where the kernel keeps it, a window at a time.
        mapping_ = support::MappedFile(fd_, path);
        base_ = mapping_.data();
        if (base_ == nullptr) {
            buffer_ = std::make_unique<char[]>(capacity + PADDING);
            base_ = buffer_.get();
        }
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
            const char* start = base_ + begin_;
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
            begin_ = end_ = whole_end_ = 0;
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

    // Hands the lines that lie whole in the buffer, from the next one on, to
    // take(start, whole_end) while it accepts them: it returns where the
    // line after starts, or nullptr to leave the line at start to next(). A
    // line given to take ends with a LF before whole_end, followed by at
    // least PADDING readable bytes.
    template <typename Take>
    [[gnu::always_inline]] void take_lines(Take take) {
        if (joined_) {
            pending_.clear();
            joined_ = false;
        }
        const char* const begin = base_;
        const char* line = begin + begin_;
        const char* const whole_end = begin + whole_end_;
        while (line < whole_end) {
            const char* const after = take(line, whole_end);
            if (after == nullptr) break;
            line = after;
            ++line_number_;
        }
        begin_ = static_cast<std::size_t>(line - begin);
    }

    std::size_t line_number() const { return line_number_; }
    // Zero where the file has no size of its own, such as a pipe.
    std::size_t file_size() const { return file_size_; }

    static constexpr std::size_t PADDING = point_text::PADDING;

private:
    static constexpr std::size_t capacity = 1 << 16;
    // Of a mapped file, as much as is given back at once behind the reader.
    static constexpr std::size_t window = 1 << 20;
    static_assert(support::MappedFile::PADDING >= PADDING, "the mapping's end is padded as a line's");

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
        if (mapping_.data() != nullptr) {
            return next_window();
        }
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.get(), capacity);
            if (got > 0) {
                end_ = static_cast<std::size_t>(got);
                find_whole_end();
                return true;
            }
            if (got == 0) {
                at_end_ = true;
                return false;
            }
            if (errno != EINTR) {
                support::fail_system(path_, errno);
            }
        }
    }

    // Windows end after a LF where they can, so that lines lie whole in them.
    bool next_window() {
        const std::size_t size = mapping_.size();
        if (mapped_next_ == size) {
            at_end_ = true;
            return false;
        }
        base_ = mapping_.data() + mapped_next_;
        mapping_.release_before(base_);
        end_ = std::min(window, size - mapped_next_);
        find_whole_end();
        if (whole_end_ != 0 && mapped_next_ + end_ != size) end_ = whole_end_;
        mapped_next_ += end_;
        return true;
    }

    void find_whole_end() {
        whole_end_ = end_;
        while (whole_end_ != 0 && base_[whole_end_ - 1] != '\n') --whole_end_;
    }

    const std::string& path_;
    int fd_ = -1;
    support::MappedFile mapping_;
    std::size_t mapped_next_ = 0;  // where the next window of the mapping starts
    std::unique_ptr<char[]> buffer_;  // where the file is not mapped
    char* base_ = nullptr;  // the window or the buffer
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t whole_end_ = 0;  // after the buffer's last LF
    std::string pending_;  // a line split across reads
    bool joined_ = false;  // the last line handed out lives in pending_
    bool at_end_ = false;
    std::size_t line_number_ = 0;
    std::size_t file_size_ = 0;
};

std::string where(const std::string& path, std::size_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

bool is_finite(Point point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// Appends the points of the ring's lines up to its END; false where the file
// ends first.
bool read_ring_points(LineReader& reader, point_text::PointLayout& layout, const std::string& path,
                      std::vector<Point>& points) {
    for (;;) {
        // Lines written as the one before are read from the learned layout:
        // 20-30% of a 1,000,000-point polygon's load.
        reader.take_lines([&points, &layout](const char* start, const char* whole_end) -> const char* {
            Point point{};
            const char* next = layout.take(start, whole_end, point);
            if (next == nullptr) {
                point_text::PointShape shape{};
                const char* const rest = point_text::scan_point(start, whole_end, point, shape);
                // Only the scan reaches beyond the double range; next() fails there.
                if (rest == nullptr || !is_finite(point)) return nullptr;
                // Anything after the numbers is ignored.
                const auto left = static_cast<std::size_t>(whole_end - rest);
                const char* const lf = *rest == '\n' ? rest : static_cast<const char*>(std::memchr(rest, '\n', left));
                layout.learn(start, lf, shape);
                next = lf + 1;
            }
            points.push_back(point);
            return next;
        });
        std::string_view line;
        if (!reader.next(line)) return false;
        if (line == "END") return true;
        Point point{};
        point_text::PointShape shape{};
        if (point_text::scan_point(line.data(), line.data() + line.size(), point, shape) == nullptr) {
            support::fail(where(path, reader.line_number()) + "expected two numbers");
        }
        if (!is_finite(point)) support::fail(where(path, reader.line_number()) + "coordinate is not finite");
        points.push_back(point);
    }
}

// From here on a polygon no longer stays in the caches between lookups.
constexpr std::size_t many_points = 65536;

// The rings of one polygon, from the line after its name line through its
// final END. Where the file ends too soon, a failure names its last line.
// After another polygon's final END (as cat a.poly b.poly makes), a name
// line that the file ends after is text after that END.
void read_rings_through_end(LineReader& reader, point_text::PointLayout& layout, const std::string& path,
                            bool follows_end, Rings& rings) {
    const std::size_t name_line = reader.line_number();
    const std::size_t rings_before = rings.ends.size();
    std::string_view line;
    for (;;) {
        if (!reader.next(line)) {
            if (follows_end && rings.ends.size() == rings_before) {
                support::fail(where(path, name_line) + "text after the final END");
            }
            support::fail(where(path, reader.line_number()) + "missing the final END");
        }
        if (line == "END") break;
        const std::size_t header = reader.line_number();
        // Counted as a user counts them, across the polygons of the file.
        const auto ring = [&rings] { return "ring " + std::to_string(rings.ends.size() + 1); };
        const std::size_t first_point = rings.points.size();
        if (!read_ring_points(reader, layout, path, rings.points)) {
            support::fail(where(path, reader.line_number()) + ring() + " is not closed by END");
        }
        // Fewer points make no area: such a ring is a broken file, not a polygon.
        if (const std::size_t count = rings.points.size() - first_point; count < 3) {
            support::fail(where(path, header) + ring() + " has " + std::to_string(count) +
                          (count == 1 ? " point" : " points") + ", a ring needs at least 3");
        }
        rings.close_ring(first_point);
    }
    if (rings.ends.size() == rings_before) support::fail(where(path, reader.line_number()) + "no ring before the final END");
}

// The rings of a polygon-filter file: one polygon, or several one after the
// other, blank lines between them and after the last.
Rings read_filter_rings(const std::string& path) {
    Rings rings;
    LineReader reader(path);
    // Room for a point per 16 bytes of the file, as points are usually
    // written: pages never written to take no memory. The polygon's memory
    // stays in small pages: on a virtual machine, fresh huge pages were
    // slower to fault in, by tens of milliseconds for 1,000,000 points, than
    // the misses of the translation buffer they save its lookups.
    const std::size_t expected = std::min<std::size_t>(reader.file_size() / 16, std::size_t{1} << 24);
    rings.points.reserve(expected);
    point_text::PointLayout layout;
    std::string_view line;
    if (!reader.next(line)) support::fail(where(path, 1) + "the file is empty");
    for (bool follows_end = false;; follows_end = true) {
        read_rings_through_end(reader, layout, path, follows_end, rings);
        do {
            if (!reader.next(line)) return rings;
        } while (line.empty());
    }
}

}  // namespace

// A GeoJSON file by its name, any other a polygon-filter file.
Rings read_polygon(const std::string& path) {
    return geojson::is_geojson_name(path) ? geojson::read_rings(path) : read_filter_rings(path);
}

std::vector<Edge> sides_of(const Rings& rings) {
    std::vector<Edge> sides;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : rings.ends) {
        for (std::uint32_t start = begin; start + 1 < end; ++start) {
            const Edge side = edge_between(rings.points[start], rings.points[start + 1]);
            if (crosses_rays(side)) sides.push_back(side);
        }
        begin = end;
    }
    return sides;
}

// Inline: the build asks it four times per point.
[[gnu::always_inline]] inline std::size_t BandIndex::slice_of(double x) const {
    const Cell& cell = cells_[cell_of(x)];
    return cell.first + part_of(x, cell.lo, cell.slices_per_x, cell.last);
}

template <typename Visit>
[[gnu::always_inline]] inline void BandIndex::for_each_edge(const Slice& slice, Visit visit) const {
    for (std::uint32_t k = 0; k < slice.count; ++k) {
        const Run run = nth_run(slice, more_runs_, k);
        Point from = points_[run.start];
        for (std::uint32_t start = run.start; start != run.end; ++start) {
            const Point to = points_[start + 1];
            visit(edge_between(from, to));
            from = to;
        }
    }
}

BandIndex build_index(Rings rings) {
    BandIndex index;
    if (rings.points.empty()) return index;
    index.points_ = std::move(rings.points);
    const auto [finite_min, finite_max] = index.span_x();
    index.cut_cells(finite_min, finite_max);
    // Slices equal over the cell's own points, a slice per two points of a
    // polygon that stays in the caches, per sixteen of a larger one: its
    // lookups test a few more sides, but its runs are longer and fewer, and
    // the smaller index saves more time in faulting it in than the tests cost.
    index.cut_slices(index.points_.size() >= many_points ? 16 : 2);
    index.place_runs(rings.ends);
    return index;
}

// The bounding box spans every point, which may reach beyond the
// sides' ends: no side spans an x out there, so the answer stays false.
std::pair<double, double> BandIndex::span_x() {
    x_min_ = INFINITY;
    x_max_ = -INFINITY;
    double finite_min = INFINITY;
    double finite_max = -INFINITY;
    for (const Point& point : points_) {
        x_min_ = std::min(x_min_, point.x);
        x_max_ = std::max(x_max_, point.x);
        finite_min = std::min(finite_min, point.x == -INFINITY ? INFINITY : point.x);
        finite_max = std::max(finite_max, point.x == INFINITY ? -INFINITY : point.x);
    }
    return {finite_min, finite_max};
}

// A cell per 256 points over the finite points' range, or a single cell where
// that range cannot be cut. Few cells stay in the caches between lookups;
// their slices follow the points.
void BandIndex::cut_cells(double finite_min, double finite_max) {
    std::size_t cell_count = std::max<std::size_t>(1, points_.size() / 256);
    cell_origin_ = finite_min;
    cells_per_x_ = static_cast<double>(cell_count) / (finite_max - finite_min);
    if (!(std::isfinite(cells_per_x_) && cells_per_x_ > 0)) {
        cell_count = 1;
        cells_per_x_ = 0;
    }
    cells_.resize(cell_count);
    last_cell_ = static_cast<double>(cell_count - 1);
}

void BandIndex::cut_slices(std::size_t points_per_slice) {
    struct Tally {
        std::size_t points = 0;
        double lo = INFINITY;
        double hi = -INFINITY;
    };
    std::vector<Tally> tallies(cells_.size());
    for (const Point& point : points_) {
        Tally& tally = tallies[cell_of(point.x)];
        ++tally.points;
        if (std::isfinite(point.x)) {
            tally.lo = std::min(tally.lo, point.x);
            tally.hi = std::max(tally.hi, point.x);
        }
    }
    std::size_t slice_count = 0;
    for (std::size_t cell = 0; cell < cells_.size(); ++cell) {
        const Tally& tally = tallies[cell];
        std::size_t slices = tally.points / points_per_slice + 1;
        double per_x = static_cast<double>(slices) / (tally.hi - tally.lo);
        if (!(std::isfinite(per_x) && per_x > 0)) {
            slices = 1;
            per_x = 0;
        }
        cells_[cell] = {tally.lo, per_x, static_cast<double>(slices - 1), slice_count};
        slice_count += slices;
    }
    slices_.resize(slice_count);
}

// Places the runs as the sides are walked: a slice's first ones inline, the
// rest in a list that, once all are counted, moves them after those of the
// slices before. While walking, a slice's more is where in that list its last
// run is.
class BandIndex::RunPlacer {
public:
    explicit RunPlacer(std::vector<Slice>& slices) : slices_(slices) {}

    // A run begins with the side at start in the slices from .. to.
    void begin(std::size_t from, std::size_t to, std::uint32_t start) {
        for (std::size_t at = from; at <= to; ++at) {
            Slice& slice = slices_[at];
            if (slice.count < INLINE_RUNS) {
                slice.runs[slice.count] = {start, start};
            } else {
                slice.more = static_cast<std::uint32_t>(more_runs_.size());
                more_runs_.push_back({at, {start, start}});
            }
            ++slice.count;
        }
    }

    // The runs of the slices from .. to end before the side at start.
    void end(std::size_t from, std::size_t to, std::uint32_t start) {
        for (std::size_t at = from; at <= to; ++at) {
            Slice& slice = slices_[at];
            (slice.count <= INLINE_RUNS ? slice.runs[slice.count - 1] : more_runs_[slice.more].run).end = start;
        }
    }

    // Moves the runs beyond the inline ones into more_runs, slice after slice.
    void finish(std::vector<Run>& more_runs) {
        if (more_runs_.size() > UINT32_MAX) support::fail("polygon has too many edges");
        std::uint32_t more = 0;
        for (Slice& slice : slices_) {
            slice.more = more;
            if (slice.count > INLINE_RUNS) {
                more += slice.count - INLINE_RUNS;
                slice.count = INLINE_RUNS;  // counts the runs moved, up to all again
            }
        }
        more_runs.resize(more);
        for (const MoreRun& more_run : more_runs_) {
            Slice& slice = slices_[more_run.slice];
            nth_run(slice, more_runs, slice.count++) = more_run.run;
        }
    }

private:
    struct MoreRun {
        std::size_t slice;
        Run run;
    };
    std::vector<Slice>& slices_;
    std::vector<MoreRun> more_runs_;
};

void BandIndex::place_runs(const std::vector<std::uint32_t>& ends) {
    RunPlacer placer(slices_);
    y_top_ = -INFINITY;
    std::uint32_t ring_begin = 0;
    for (const std::uint32_t ring_end : ends) {
        place_ring_runs(ring_begin, ring_end, placer);
        ring_begin = ring_end;
    }
    placer.finish(more_runs_);
}

// Widened by twice the tolerance, a side reaches the slice of every x that
// lies within the tolerance of one of its ends, whatever the roundings. As
// slice_of is monotonic, a side's slices run from the lower of its ends'
// first slices to the higher of their last ones: two lookups per point
// instead of per side. A run goes on while the next side meets its slice.
void BandIndex::place_ring_runs(std::uint32_t ring_begin, std::uint32_t ring_end, RunPlacer& placer) {
    constexpr double reach = 2 * tolerance;
    bool open = false;  // the last side crossed rays
    std::size_t open_from = 0;
    std::size_t open_to = 0;
    std::size_t low = slice_of(points_[ring_begin].x - reach);
    std::size_t high = slice_of(points_[ring_begin].x + reach);
    for (std::uint32_t start = ring_begin; start + 1 < ring_end; ++start) {
        const Point next = points_[start + 1];
        const std::size_t next_low = slice_of(next.x - reach);
        const std::size_t next_high = slice_of(next.x + reach);
        const Edge side = edge_between(points_[start], next);
        if (crosses_rays(side)) {
            const std::size_t from = std::min(low, next_low);
            const std::size_t to = std::max(high, next_high);
            if (!open) {
                placer.begin(from, to, start);
            } else {
                if (open_from < from) placer.end(open_from, std::min(open_to, from - 1), start);
                if (open_to > to) placer.end(std::max(open_from, to + 1), open_to, start);
                if (from < open_from) placer.begin(from, std::min(to, open_from - 1), start);
                if (to > open_to) placer.begin(std::max(from, open_to + 1), to, start);
            }
            open = true;
            open_from = from;
            open_to = to;
            raise_top(side);
        } else if (open) {
            placer.end(open_from, open_to, start);
            open = false;
        }
        low = next_low;
        high = next_high;
    }
    if (open) placer.end(open_from, open_to, ring_end - 1);
}

// Inside the side's x range the factor (x - xa) / (xb - xa) lies in [0, 1]
// and every step after it is monotonic, so the computed y lies between its
// ends, as long as no step overflows into an infinity or a NaN. A side
// without extent counts nowhere.
void BandIndex::raise_top(const Edge& side) {
    const double rise = side.yb - side.ya;
    const double far_end = side.ya + rise;
    if (side.xa < side.xb) {
        const bool bounded = std::isfinite(side.xb - side.xa) && std::isfinite(rise) && std::isfinite(far_end);
        y_top_ = bounded ? std::max({y_top_, side.ya, far_end}) : INFINITY;
    }
}

bool BandIndex::odd_above(double x, double y) const {
    const Slice& slice = slices_[slice_of(x)];
    // The runs' points usually miss the caches: asked for all at once, not
    // run after run as the loop gets to them.
    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(slice.count, INLINE_RUNS); ++k) {
        __builtin_prefetch(&points_[slice.runs[k].start]);
        __builtin_prefetch(&points_[slice.runs[k].end]);
    }
    bool inside = false;
    bool near_end = false;
    for_each_edge(slice, [&](const Edge& edge) {
        inside ^= (edge.xa <= x) & (x < edge.xb) &
                  (y <= ((x - edge.xa) / (edge.xb - edge.xa)) * (edge.yb - edge.ya) + edge.ya);
        near_end |= (std::fabs(edge.xa - x) < tolerance) | (std::fabs(edge.xb - x) < tolerance);
    });
    if (!inside || !near_end) {
        return inside;
    }
    // x lies in a band unless the endpoint x values around it are closer than
    // the tolerance; then both lie within the tolerance of x, and so the
    // slice holds their edges.
    double before = -INFINITY;
    double after = INFINITY;
    for_each_edge(slice, [&](const Edge& edge) {
        before = std::max({before, edge.xa <= x ? edge.xa : -INFINITY, edge.xb <= x ? edge.xb : -INFINITY});
        after = std::min({after, edge.xa > x ? edge.xa : INFINITY, edge.xb > x ? edge.xb : INFINITY});
    });
    return after - before >= tolerance;
}

BandIndex load_polygon(const std::string& path) {
    return build_index(read_polygon(path));
}

}  // namespace polygon
