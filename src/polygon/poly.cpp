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

#include "polygon/point_text.hpp"
#include "support/mapped_file.hpp"
#include "support/commons.hpp"
#include "support/fatal_error.hpp"

namespace poly {
namespace {

// Hands out the lines of a file one at a time, read in large pieces or,
// from a regular file, mapped.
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
                commons::fail_system(path_, errno);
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

bool same_point(Point p, Point q) {
    return std::fabs(p.x - q.x) < tolerance && std::fabs(p.y - q.y) < tolerance;
}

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
    // written: pages never written to take no memory. The polygon's memory
    // stays in small pages: on a virtual machine, fresh huge pages were
    // slower to fault in, by tens of milliseconds for 1,000,000 points, than
    // the misses of the translation buffer they save its lookups.
    const std::size_t expected = std::min<std::size_t>(reader.file_size() / 16, std::size_t{1} << 24);
    rings.points.reserve(expected);
    point_text::PointLayout layout;
    std::string_view line;
    if (!reader.next(line)) {
        return rings;  // no name line
    }
    while (reader.next(line) && line != "END") {
        const std::size_t header = reader.line_number();
        const std::size_t first_point = rings.points.size();
        for (;;) {
            reader.take_lines([&rings, &layout](const char* start, const char* whole_end) -> const char* {
                Point point{};
                const char* next = layout.take(start, whole_end, point);
                if (next == nullptr) {
                    point_text::PointShape shape{};
                    const char* const rest = point_text::scan_point(start, whole_end, point, shape);
                    if (rest == nullptr) return nullptr;
                    // Anything after the numbers is ignored.
                    const auto left = static_cast<std::size_t>(whole_end - rest);
                    const char* const lf = *rest == '\n' ? rest : static_cast<const char*>(std::memchr(rest, '\n', left));
                    layout.learn(start, lf, shape);
                    next = lf + 1;
                }
                rings.points.push_back(point);
                return next;
            });
            if (!reader.next(line) || line == "END") break;
            Point point{};
            point_text::PointShape shape{};
            if (point_text::scan_point(line.data(), line.data() + line.size(), point, shape) == nullptr) {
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

// From here on a polygon no longer stays in the caches between lookups.
constexpr std::size_t many_points = 65536;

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

// Inline: the build asks it four times per point.
[[gnu::always_inline]] inline std::size_t BandIndex::slice_of(double x) const {
    const Cell& cell = cells_[part_of(x, cell_origin_, cells_per_x_, last_cell_)];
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

BandIndex BandIndex::from_rings(std::vector<Point> points, const std::vector<std::uint32_t>& ends, bool with_grid) {
    BandIndex index;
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

    // The coarse grid: a cell per 256 points over the finite ones' range, or a
    // single cell where that range cannot be cut. Few cells keep the grid in
    // the caches between lookups; their slices follow the points.
    std::size_t cell_count = std::max<std::size_t>(1, all.size() / 256);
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
    // Slices equal over the cell's own points, a slice per two points of a
    // polygon that stays in the caches, per sixteen of a larger one: its
    // lookups test a few more sides, but its runs are longer and fewer, and
    // the smaller index saves more time in faulting it in than the tests cost;
    // and most of its lookups are answered by its grid.
    const bool many = all.size() >= many_points;
    const std::size_t points_per_slice = many ? 16 : 2;
    index.cells_.resize(cell_count);
    index.last_cell_ = static_cast<double>(cell_count - 1);
    std::size_t slice_count = 0;
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
        const Tally& tally = tallies[cell];
        std::size_t slices = tally.points / points_per_slice + 1;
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
    // As slice_of is monotonic, a side's slices run from the lower of its
    // ends' first slices to the higher of their last ones: two lookups per
    // point instead of per side.
    constexpr double reach = 2 * tolerance;
    // Walks the sides in ring order and calls begin(from, to, start) for the
    // slices from .. to in which a run begins with the side at start,
    // end(from, to, start) for those in which a run ends before it, and
    // side(edge) for each side.
    auto walk = [&index, &ends](auto begin, auto end, auto side) {
        const std::vector<Point>& all = index.points_;
        std::uint32_t ring_begin = 0;
        for (const std::uint32_t ring_end : ends) {
            bool open = false;  // the last side crossed rays
            std::size_t open_from = 0;
            std::size_t open_to = 0;
            std::size_t low = index.slice_of(all[ring_begin].x - reach);
            std::size_t high = index.slice_of(all[ring_begin].x + reach);
            for (std::uint32_t start = ring_begin; start + 1 < ring_end; ++start) {
                const Point next = all[start + 1];
                const std::size_t next_low = index.slice_of(next.x - reach);
                const std::size_t next_high = index.slice_of(next.x + reach);
                const Edge edge = edge_between(all[start], next);
                if (crosses_rays(edge)) {
                    const std::size_t from = std::min(low, next_low);
                    const std::size_t to = std::max(high, next_high);
                    if (!open) {
                        begin(from, to, start);
                    } else {
                        if (open_from < from) end(open_from, std::min(open_to, from - 1), start);
                        if (open_to > to) end(std::max(open_from, to + 1), open_to, start);
                        if (from < open_from) begin(from, std::min(to, open_from - 1), start);
                        if (to > open_to) begin(std::max(from, open_to + 1), to, start);
                    }
                    open = true;
                    open_from = from;
                    open_to = to;
                    side(edge);
                } else if (open) {
                    end(open_from, open_to, start);
                    open = false;
                }
                low = next_low;
                high = next_high;
            }
            if (open) end(open_from, open_to, ring_end - 1);
            ring_begin = ring_end;
        }
    };

    // One walk places the runs: a slice's first ones inline, the rest in a
    // list that, once all are counted, moves them after those of the slices
    // before. While walking, a slice's more is where in that list its last
    // run is.
    std::vector<Slice>& slices = index.slices_;
    slices.resize(slice_count);
    struct MoreRun {
        std::size_t slice;
        Run run;
    };
    std::vector<MoreRun> more_runs;
    index.y_top_ = -INFINITY;
    walk(
        [&slices, &more_runs](std::size_t from, std::size_t to, std::uint32_t start) {
            for (std::size_t at = from; at <= to; ++at) {
                Slice& slice = slices[at];
                if (slice.count < INLINE_RUNS) {
                    slice.runs[slice.count] = {start, start};
                } else {
                    slice.more = static_cast<std::uint32_t>(more_runs.size());
                    more_runs.push_back({at, {start, start}});
                }
                ++slice.count;
            }
        },
        [&slices, &more_runs](std::size_t from, std::size_t to, std::uint32_t start) {
            for (std::size_t at = from; at <= to; ++at) {
                Slice& slice = slices[at];
                (slice.count <= INLINE_RUNS ? slice.runs[slice.count - 1] : more_runs[slice.more].run).end = start;
            }
        },
        [&index](const Edge& edge) {
            // Inside the edge's x range the factor (x - xa) / (xb - xa) lies
            // in [0, 1] and every step after it is monotonic, so the computed
            // y lies between its ends, as long as no step overflows into an
            // infinity or a NaN. An edge without extent counts nowhere.
            const double rise = edge.yb - edge.ya;
            const double far_end = edge.ya + rise;
            if (edge.xa < edge.xb) {
                const bool bounded = std::isfinite(edge.xb - edge.xa) && std::isfinite(rise) && std::isfinite(far_end);
                index.y_top_ = bounded ? std::max({index.y_top_, edge.ya, far_end}) : INFINITY;
            }
        });
    if (more_runs.size() > UINT32_MAX) commons::fail("polygon has too many edges");
    std::uint32_t more = 0;
    for (Slice& slice : slices) {
        slice.more = more;
        if (slice.count > INLINE_RUNS) {
            more += slice.count - INLINE_RUNS;
            slice.count = INLINE_RUNS;  // counts the runs moved, up to all again
        }
    }
    index.more_runs_.resize(more);
    for (const MoreRun& more_run : more_runs) {
        Slice& slice = slices[more_run.slice];
        nth_run(slice, index.more_runs_, slice.count++) = more_run.run;
    }
    if (many && with_grid) {
        // A cell's answer stands for all of its points: the plane's, never one
        // taken at the meridian's other value.
        index.grid_ = AnswerGrid(index.points_, ends, [&index](double x, double y) { return contains_in_plane(index, x, y); });
    }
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
    // Every point ends a ring of one side, so a grid would answer almost nowhere.
    return BandIndex::from_rings(std::move(rings.points), rings.ends, false);
}

bool BandIndex::odd_above(double x, double y) const {
    if (!grid_.empty()) {
        const AnswerGrid::Answer answer = grid_.answer(x, y);
        if (answer != AnswerGrid::Answer::unknown) return answer == AnswerGrid::Answer::inside;
    }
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

void load_polygon(const std::string& path) {
    Rings rings = read_rings(path);
    loaded = BandIndex::from_rings(std::move(rings.points), rings.ends, true);
}

const BandIndex& current_polygon() { return loaded; }

}  // namespace poly
