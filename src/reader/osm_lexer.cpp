#include "reader/osm_lexer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "support/fatal_error.hpp"
#include "support/huge_pages.hpp"

namespace osm_lexer {

namespace {

// Room for two whole input areas: one read lands behind the unread rest of
// the last one, so kept bytes move only every second read. The extra page
// lets moved bytes keep their place within a page (see make_room).
constexpr std::size_t FIRST_CAPACITY = 2 * geo_base::INPUT_AREA_SIZE + Tokenizer::PAGE;

static_assert(support::MappedFile::PADDING > Tokenizer::PADDING, "probes past the mapped file's end stay in it");

#if defined(__SSE2__)
// Bit i is the parity of the bits 0..i.
std::uint64_t prefix_parity(std::uint64_t bits) {
    for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    return bits;
}
#endif

char* allocate_buffer(std::size_t capacity) {
    return static_cast<char*>(huge_pages::allocate(capacity + 1 + Tokenizer::PADDING));
}

void free_buffer(char* buffer) {
    if (buffer != nullptr) huge_pages::release(buffer);
}

}  // namespace

Tokenizer::Tokenizer(geo_base::Reader reader) : reader_(reader) { start_buffer(); }

Tokenizer::Tokenizer(const geo_base::InputSource& input, std::size_t window)
    : reader_(input.tokenizer_source), window_(window) {
    if (char* const mapped = input.stream->in_place()) {
        in_place_ = input.stream;
        pos_ = end_ = mapped;
        under_end_ = *end_;
        *end_ = '\0';
    } else {
        start_buffer();
    }
}

void Tokenizer::start_buffer() {
    buffer_ = allocate_buffer(FIRST_CAPACITY);
    capacity_ = FIRST_CAPACITY;
    pos_ = end_ = buffer_;
    std::memset(end_, 0, 1 + PADDING);
}

Tokenizer::~Tokenizer() { free_buffer(buffer_); }

void Tokenizer::empty_token() { commons::fail("lexing: empty token"); }

bool Tokenizer::skip_space_across_reads() {
    for (;;) {
        char* keep = end_;
        if (!read_more(keep)) return false;
        while (chars::is(*pos_, chars::SPACE)) ++pos_;
        if (pos_ != end_) return true;
    }
}

bool Tokenizer::read_more(char*& keep) {
    if (in_place_ != nullptr) {
        if (extend_in_place(keep)) return true;
        // The rest comes through the reader: the kept bytes go to a buffer.
        in_place_ = nullptr;
        make_room(keep);
    } else if (capacity_ - static_cast<std::size_t>(end_ - buffer_) < geo_base::INPUT_AREA_SIZE) {
        make_room(keep);
    }
    const std::size_t room = capacity_ - static_cast<std::size_t>(end_ - buffer_);
    const std::size_t got = reader_(end_, std::min(room, geo_base::INPUT_AREA_SIZE));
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
    // The kernel copies a read slowly when the destination lies just behind
    // the file position within a page (4 KiB aliasing of its loads and
    // stores), so the next read is placed at the file position's own offset
    // in a page: kept bytes go that far in front of it.
    const std::size_t in_page = (delivered_ - kept) % PAGE;
    char* old_buffer = nullptr;
    const std::size_t needed = in_page + kept + geo_base::INPUT_AREA_SIZE;
    if (buffer_ == nullptr || capacity_ < needed) {
        // No buffer yet, or a token or element longer than it can hold.
        std::size_t grown = std::max(capacity_ * 2, FIRST_CAPACITY);
        while (grown < needed) grown *= 2;
        old_buffer = buffer_;
        buffer_ = allocate_buffer(grown);
        capacity_ = grown;
    }
    char* const target = buffer_ + in_page;
    if (kept > 0) std::memmove(target, first, kept);
    if (pin_ != nullptr && listener_ != nullptr) listener_(listener_context_, pin_, target + (pin_ - first));
    if (pin_ != nullptr) pin_ = target + (pin_ - first);
    keep = target + (keep - first);
    pos_ = target + (pos_ - first);
    end_ = target + kept;
    free_buffer(old_buffer);
}

// Children close themselves, so the element ends at its start tag's '>' when
// a '/' comes before it, else at the first later '>' without one: the end of
// the closing tag. Only the '>' outside quoted values count.
bool Tokenizer::skip_element_rest() {
    bool in_children = false;
    char quote = 0;  // of the value the scan is in
    char* p = pos_;
    // Whether the '>' at `at` ends the element; the bytes before it are kept
    // back to the element's '<'.
    auto ends_at = [&in_children](const char* at) {
        const char* before = at - 1;
        while (chars::is(*before, chars::SPACE)) --before;
        if ((*before == '/') != in_children) return true;
        in_children = true;
        return false;
    };
    for (;;) {
#if defined(__SSE2__)
        // 64 bytes at a time while values are in double quotes: a '>' is in
        // one where an odd number of quotes comes up to it.
        while (quote != '\'' && end_ - p >= 64) {
            const std::uint64_t inside = prefix_parity(byte_bits(p, '"')) ^ (quote == '"' ? ~std::uint64_t{0} : 0);
            if ((byte_bits(p, '\'') & ~inside) != 0) break;
            for (std::uint64_t ends = byte_bits(p, '>') & ~inside; ends != 0; ends &= ends - 1) {
                char* const at = p + std::countr_zero(ends);
                if (ends_at(at)) {
                    pos_ = at + 1;
                    return true;
                }
            }
            quote = inside >> 63 ? '"' : 0;
            p += 64;
        }
#endif
        for (char* const stop = std::min(p + 64, end_); p < stop; ++p) {
            const char c = *p;
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>' && ends_at(p)) {
                pos_ = p + 1;
                return true;
            }
        }
        if (p == end_) {
            pos_ = p;
            if (!read_more(p)) return false;
        }
    }
}

}  // namespace osm_lexer
