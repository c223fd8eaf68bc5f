#include "reader/osm_lexer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "support/block_scan.hpp"
#include "support/fatal_error.hpp"

namespace reader {

namespace {

// Room for two whole input areas: one read lands behind the unread rest of
// the last one, so kept bytes move only every second read. The extra page
// lets moved bytes keep their place within a page (see make_room).
constexpr std::size_t FIRST_CAPACITY = 2 * streams::INPUT_AREA_SIZE + Tokenizer::PAGE;
// The first read brings the document's head, which is all that a pass read
// in chunks takes from it: reading, copying and looking through 4 MiB there
// kept the workers waiting 2.5 ms (real ids, border, every core: simple
// 0.964, complete 0.969 of the time with 64 KiB).
constexpr std::size_t FIRST_READ = 65536;

static_assert(support::MappedFile::PADDING > Tokenizer::PADDING, "probes past the mapped file's end stay in it");

// Page-aligned, so that a read can be placed at a page offset (see make_room).
char* allocate_buffer(std::size_t capacity) {
    const std::size_t bytes = (capacity + 1 + Tokenizer::PADDING + Tokenizer::PAGE - 1) / Tokenizer::PAGE * Tokenizer::PAGE;
    char* const data = static_cast<char*>(std::aligned_alloc(Tokenizer::PAGE, bytes));
    if (data == nullptr) throw std::bad_alloc();
    return data;
}

}  // namespace

Tokenizer::Tokenizer(streams::ByteSource source) : source_(source) { start_buffer(); }

Tokenizer::Tokenizer(const streams::InputSource& input, std::size_t window)
    : name_(input.stream->path()), source_(input.tokenizer_source), window_(window) {
    if (char* const mapped = input.stream->in_place()) {
        in_place_ = input.stream;
        mapped_end_ = mapped + input.stream->in_place_size();
        pos_ = end_ = mapped;
        region_ = mapped;
        under_end_ = *end_;
        *end_ = '\0';
    } else {
        start_buffer();
    }
}

Tokenizer::Tokenizer(const support::MappedFile& input)
    : name_(input.path()), source_(streams::ByteSource::Function{nullptr}), fixed_range_(true), pos_(input.data()),
      end_(input.data() + input.size()), region_(input.data()) {}

void Tokenizer::start_buffer() {
    buffer_ = Buffer{allocate_buffer(FIRST_CAPACITY), FIRST_CAPACITY};
    pos_ = end_ = buffer_.data;
    region_ = buffer_.data;
    std::memset(end_, 0, 1 + PADDING);
}

Tokenizer::~Tokenizer() {
    std::free(buffer_.data);
    std::free(spare_.data);
    for (const Buffer& retired : retired_) std::free(retired.data);
}

void Tokenizer::empty_token(const char* at) { support::fail_at(at, "lexing: empty token"); }

bool Tokenizer::skip_space_across_reads() {
    for (;;) {
        char* keep = end_;
        if (!read_more(keep)) return false;
        while (chars::is(*pos_, chars::SPACE)) ++pos_;
        if (pos_ != end_) return true;
    }
}

bool Tokenizer::skip_comments_across_reads() {
    for (;;) {
        pos_ = skip_space_bytes(pos_);
        if (pos_ == end_ && !skip_space_across_reads()) return true;
        if (!comment_opens()) return true;
        char* const after = after_comment(pos_ + 4);
        if (after == nullptr) return false;
        pos_ = after;
    }
}

bool Tokenizer::comes_next(std::string_view bytes) {
    while (static_cast<std::size_t>(end_ - pos_) < bytes.size()) {
        char* keep = pos_;
        if (!read_more(keep)) break;
    }
    // Past the end of input the padding's NUL bytes differ.
    return std::memcmp(pos_, bytes.data(), bytes.size()) == 0;
}

char* Tokenizer::after_comment(char* from) {
    for (;;) {
        const std::string_view rest(from, static_cast<std::size_t>(end_ - from));
        if (const std::size_t at = rest.find("-->"); at != std::string_view::npos) return from + at + 3;
        // The last two bytes may begin the "-->".
        from += rest.size() - std::min<std::size_t>(rest.size(), 2);
        pos_ = from;
        if (!read_more(from)) return nullptr;
    }
}

std::string_view Tokenizer::text_before_bracket() {
    char* start = pos_;
    for (std::size_t searched = 0;;) {
        if (const char* at = find_byte(start + searched, '<')) {
            pos_ = const_cast<char*>(at);
            return std::string_view(start, static_cast<std::size_t>(at - start));
        }
        searched = static_cast<std::size_t>(end_ - start);
        if (!read_more(start)) {
            pos_ = end_;
            return std::string_view(start, searched);
        }
    }
}

bool Tokenizer::read_more(char*& keep) {
    if (fixed_range_) return false;
    if (in_place_ != nullptr) {
        if (extend_in_place(keep)) return true;
        // The rest comes through the source: the kept bytes go to a buffer.
        in_place_ = nullptr;
        make_room(keep);
    } else if (buffer_.capacity - static_cast<std::size_t>(end_ - buffer_.data) < streams::INPUT_AREA_SIZE) {
        make_room(keep);
    }
    const std::size_t room = buffer_.capacity - static_cast<std::size_t>(end_ - buffer_.data);
    const std::size_t got = source_(end_, std::min(room, delivered_ == 0 ? FIRST_READ : streams::INPUT_AREA_SIZE));
    end_ += got;
    delivered_ += got;
    std::memset(end_, 0, 1 + PADDING);
    return got > 0;
}

bool Tokenizer::extend_in_place(const char* keep) {
    // The stream looks at the bytes after those delivered, the covered one first.
    *end_ = under_end_;
    const std::size_t got = in_place_->next_in_place(window_);
    if (got == 0) return false;
    end_ += got;
    delivered_ += got;
    under_end_ = *end_;
    *end_ = '\0';
    in_place_->release_in_place_before(first_kept(keep));
    return true;
}

void Tokenizer::make_room(char*& keep) {
    const char* const first = first_kept(keep);
    const std::size_t kept = static_cast<std::size_t>(end_ - first);
    if (pin_ != nullptr) earlier_regions_.push_back(Region{region_, end_, region_offset_});
    pass_region_before(first);
    // The kernel copies a read slowly when the destination lies just behind
    // the file position within a page (4 KiB aliasing of its loads and
    // stores), so the next read is placed at the file position's own offset
    // in a page: kept bytes go that far in front of it.
    const std::size_t in_page = (delivered_ - kept) % PAGE;
    const std::size_t needed = in_page + kept + streams::INPUT_AREA_SIZE;
    Buffer unused;  // freed once the kept bytes left it
    if (pin_ != nullptr || buffer_.capacity < needed) {
        // Moving within the buffer would overwrite pinned texts: the kept
        // bytes go to another one, and this one is kept until unpin.
        Buffer next = std::exchange(spare_, Buffer{});
        if (next.capacity < needed) {
            std::free(next.data);
            std::size_t grown = FIRST_CAPACITY;
            while (grown < needed) grown *= 2;
            next = Buffer{allocate_buffer(grown), grown};
        }
        if (pin_ != nullptr && buffer_.data != nullptr) retired_.push_back(buffer_);
        else unused = buffer_;
        buffer_ = next;
    }
    char* const target = buffer_.data + in_page;
    if (kept > 0) std::memmove(target, first, kept);
    std::free(unused.data);
    if (pin_ != nullptr) pin_ = target + (pin_ - first);
    region_ = target;
    keep = target + (keep - first);
    pos_ = target + (pos_ - first);
    end_ = target + kept;
}

void Tokenizer::pass_region_before(const char* first) {
    const auto passed = static_cast<std::size_t>(first - region_);
    if (buffer_.data == nullptr) {
        // Leaving the mapping: its bytes stay there, counted for a failure.
        unread_before_ = std::string_view(region_, passed);
    } else if (const std::size_t lines = support::block_scan::count_byte(region_, passed, '\n'); lines > 0) {
        lines_passed_ += lines;
        const void* const last = ::memrchr(region_, '\n', passed);
        passed_line_start_ = region_offset_ + static_cast<std::size_t>(static_cast<const char*>(last) - region_) + 1;
    }
    region_offset_ += passed;
}

std::size_t Tokenizer::offset_of(const char* at) const {
    if (at >= region_ && at <= end_) return region_offset_ + static_cast<std::size_t>(at - region_);
    for (const Region& region : earlier_regions_)
        if (at >= region.from && at <= region.to) return region.offset + static_cast<std::size_t>(at - region.from);
    return NO_OFFSET;
}

std::size_t Tokenizer::line_start(std::size_t offset) const {
    const std::size_t in_region = offset - region_offset_;
    if (const void* lf = ::memrchr(region_, '\n', in_region))
        return region_offset_ + static_cast<std::size_t>(static_cast<const char*>(lf) - region_) + 1;
    if (lines_passed_ > 0) return passed_line_start_;
    if (unread_before_.empty()) return 0;
    if (const void* lf = ::memrchr(unread_before_.data(), '\n', unread_before_.size()))
        return static_cast<std::size_t>(static_cast<const char*>(lf) - unread_before_.data()) + 1;
    return 0;
}

bool Tokenizer::long_line(std::size_t start) const {
    const std::size_t wanted = support::InputPlaces::LONG_LINE + 1;
    const std::size_t first = std::max(start, region_offset_);
    const char* const from = at_offset(first);
    const std::size_t have = static_cast<std::size_t>(end_ - from);
    const std::size_t length_before = first - start;
    if (length_before >= wanted) return true;
    const std::size_t look = wanted - length_before;
    if (std::memchr(from, '\n', std::min(look, have)) != nullptr) return false;
    if (have >= look) return true;
    // In place the mapping goes on after the bytes delivered, the one at end_
    // covered by the end mark.
    if (in_place_ == nullptr || end_ >= mapped_end_ || under_end_ == '\n') return false;
    const std::size_t rest = look - have - 1;
    const auto after = static_cast<std::size_t>(mapped_end_ - end_ - 1);
    return after >= rest && std::memchr(end_ + 1, '\n', rest) == nullptr;
}

std::string Tokenizer::place_of(const char* at) const {
    if (name_.empty()) return {};
    const std::size_t offset = offset_of(at != nullptr ? at : pin_);
    if (offset == NO_OFFSET || offset < region_offset_) return {};
    const std::size_t lines = support::block_scan::count_byte(unread_before_.data(), unread_before_.size(), '\n') +
                              lines_passed_ + support::block_scan::count_byte(region_, offset - region_offset_, '\n');
    std::string place(name_);
    place.append(":").append(std::to_string(lines + 1));
    const std::size_t start = line_start(offset);
    if (long_line(start)) place.append(":").append(std::to_string(offset - start + 1));
    return place;
}

// The largest retired buffer becomes the spare.
void Tokenizer::release_retired() {
    for (Buffer& retired : retired_) {
        if (retired.capacity > spare_.capacity) std::swap(spare_, retired);
        std::free(retired.data);
    }
    retired_.clear();
    earlier_regions_.clear();
}

// The element ends at its start tag's '>' when a '/' comes before it, else at
// the closing tag that matches it. A tag is told by the byte before its '>':
// '/' closes itself, a quote ends the attributes of a start tag whose
// children follow (every tag that has children has attributes: objects and
// members), a name ends a closing tag. Only the '>' outside quoted values and
// comments count; a '!' outside values opens a comment, as the element was
// read before.
bool Tokenizer::skip_element_rest() {
    int open_tags = 0;  // the element's own and its members'
    char quote = 0;  // of the value the scan is in
    char* p = pos_;
    // Whether the '>' at `at` ends the element; the bytes before it are kept
    // back to the element's '<'.
    auto ends_at = [&open_tags](const char* at) {
        const char* before = at - 1;
        while (chars::is(*before, chars::SPACE)) --before;
        if (*before == '/') return open_tags == 0;
        if (*before == '"' || *before == '\'') {
            ++open_tags;
            return false;
        }
        return --open_tags == 0;
    };
    for (;;) {
        // A block at a time while values are in double quotes: a '>' is in
        // one where an odd number of quotes comes up to it.
        while (quote != '\'' && end_ - p >= static_cast<std::ptrdiff_t>(support::block_scan::BLOCK)) {
            using support::block_scan::byte_bits;
            const std::uint64_t inside =
                support::block_scan::prefix_parity(byte_bits(p, '"')) ^ (quote == '"' ? ~std::uint64_t{0} : 0);
            // A single quote, or the '!' of a comment, with '#' and '%' that
            // cost only the byte loop: one compare.
            if ((byte_bits<0x06>(p, '\'') & ~inside) != 0) break;
            for (std::uint64_t ends = byte_bits(p, '>') & ~inside; ends != 0; ends &= ends - 1) {
                char* const at = p + std::countr_zero(ends);
                if (ends_at(at)) {
                    pos_ = at + 1;
                    return true;
                }
            }
            quote = inside >> 63 ? '"' : 0;
            p += support::block_scan::BLOCK;
        }
        for (char* const stop = std::min(p + 64, end_); p < stop; ++p) {
            const char c = *p;
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '!') {
                break;
            } else if (c == '>' && ends_at(p)) {
                pos_ = p + 1;
                return true;
            }
        }
        if (p != end_ && quote == 0 && *p == '!') {
            // The '!' of a "<!--": on after its "-->".
            pos_ = p;
            while (end_ - p < 3)
                if (!read_more(p)) return false;
            p = after_comment(p + 3);
            if (p == nullptr) return false;
        }
        if (p == end_) {
            pos_ = p;
            if (!read_more(p)) return false;
        }
    }
}

}  // namespace reader
