#include "reader/osm_lexer.hpp"

#include <algorithm>

#include "support/fatal_error.hpp"

namespace osm_lexer {

// Room for two whole input areas: one read lands behind the unread rest of
// the last one, so kept bytes move only every second read.
Tokenizer::Tokenizer(geo_base::Reader reader)
    : reader_(reader),
      buffer_(new char[2 * geo_base::INPUT_AREA_SIZE + 1 + PADDING]),
      capacity_(2 * geo_base::INPUT_AREA_SIZE),
      pos_(buffer_),
      end_(buffer_) {
    std::memset(end_, 0, 1 + PADDING);
}

Tokenizer::~Tokenizer() { delete[] buffer_; }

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
        char* target = buffer_;
        char* old_buffer = nullptr;
        if (capacity_ - kept < geo_base::INPUT_AREA_SIZE) {
            // A token or element longer than the buffer can hold: double it.
            std::size_t grown = capacity_ * 2;
            while (grown - kept < geo_base::INPUT_AREA_SIZE) grown *= 2;
            old_buffer = buffer_;
            target = new char[grown + 1 + PADDING];
            capacity_ = grown;
        }
        if (kept > 0) std::memmove(target, first_kept, kept);
        if (pin_ != nullptr && listener_ != nullptr) listener_(listener_context_, pin_, target + (pin_ - first_kept));
        if (pin_ != nullptr) pin_ = target + (pin_ - first_kept);
        keep = target + (keep - first_kept);
        pos_ = target + (pos_ - first_kept);
        end_ = target + kept;
        if (old_buffer != nullptr) {
            delete[] old_buffer;
            buffer_ = target;
        }
        room = capacity_ - kept;
    }
    const std::size_t got = reader_(end_, std::min(room, geo_base::INPUT_AREA_SIZE));
    end_ += got;
    std::memset(end_, 0, 1 + PADDING);
    return got > 0;
}

}  // namespace osm_lexer
