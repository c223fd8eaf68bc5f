#include "reader/osm_lexer.hpp"

#include <algorithm>

#include "support/fatal_error.hpp"
#include "support/huge_pages.hpp"

namespace osm_lexer {

namespace {

char* allocate_buffer(std::size_t capacity) {
    return static_cast<char*>(huge_pages::allocate(capacity + 1 + Tokenizer::PADDING));
}

void free_buffer(char* buffer) { huge_pages::release(buffer); }

}  // namespace

// Room for two whole input areas: one read lands behind the unread rest of
// the last one, so kept bytes move only every second read. The extra page
// lets moved bytes keep their place within a page (see read_more).
Tokenizer::Tokenizer(geo_base::Reader reader)
    : reader_(reader),
      buffer_(allocate_buffer(2 * geo_base::INPUT_AREA_SIZE + PAGE)),
      capacity_(2 * geo_base::INPUT_AREA_SIZE + PAGE),
      pos_(buffer_),
      end_(buffer_) {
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
    char* first_kept = keep;
    if (pin_ != nullptr && pin_ < first_kept) first_kept = const_cast<char*>(pin_);
    const std::size_t kept = static_cast<std::size_t>(end_ - first_kept);
    std::size_t room = capacity_ - static_cast<std::size_t>(end_ - buffer_);
    if (room < geo_base::INPUT_AREA_SIZE) {
        // The kernel copies a read slowly when the destination lies just
        // behind the file position within a page (4 KiB aliasing of its loads
        // and stores), so the next read is placed at the file position's own
        // offset in a page: kept bytes go that far in front of it.
        const std::size_t in_page = (delivered_ - kept) % PAGE;
        char* target = buffer_ + in_page;
        char* old_buffer = nullptr;
        if (capacity_ - in_page - kept < geo_base::INPUT_AREA_SIZE) {
            // A token or element longer than the buffer can hold: double it.
            std::size_t grown = capacity_ * 2;
            while (grown - in_page - kept < geo_base::INPUT_AREA_SIZE) grown *= 2;
            old_buffer = buffer_;
            buffer_ = allocate_buffer(grown);
            target = buffer_ + in_page;
            capacity_ = grown;
        }
        if (kept > 0) std::memmove(target, first_kept, kept);
        if (pin_ != nullptr && listener_ != nullptr) listener_(listener_context_, pin_, target + (pin_ - first_kept));
        if (pin_ != nullptr) pin_ = target + (pin_ - first_kept);
        keep = target + (keep - first_kept);
        pos_ = target + (pos_ - first_kept);
        end_ = target + kept;
        if (old_buffer != nullptr) free_buffer(old_buffer);
        room = capacity_ - in_page - kept;
    }
    const std::size_t got = reader_(end_, std::min(room, geo_base::INPUT_AREA_SIZE));
    end_ += got;
    delivered_ += got;
    std::memset(end_, 0, 1 + PADDING);
    return got > 0;
}

}  // namespace osm_lexer
