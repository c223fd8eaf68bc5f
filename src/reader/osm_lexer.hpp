#pragma once
// Tokens of the restricted OSM XML: five punctuation characters, eleven
// keywords, names and quoted values (quotes included, nothing decoded).
// Names are XML's ASCII names: a letter, '_' or ':', then also digits, '-'
// and '.', so namespaced ones such as xmlns:xsi are one name.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reader/pair_prefix.hpp"
#include "streams/geo_base.hpp"
#include "support/block_scan.hpp"
#include "support/input_place.hpp"
#include "support/mapped_file.hpp"

namespace reader {

enum class TokenKind : std::uint8_t {
    Leof, Llbracket, Lrbracket, Lslash, Leq, Lquestion,
    Losm, Lnode, Lway, Lrelation, Lid, Lnd, Lmember, Lref, Ltype, Llat, Llon,
    Lident, Lstring,
};

struct Token {
    TokenKind kind;
    std::string_view text;  // the matched bytes; valid until the next call, or until unpin when pinned
};

namespace chars {
inline constexpr std::uint8_t SPACE = 1;       // skipped between tokens
inline constexpr std::uint8_t PUNCTUATION = 2; // a token of its own
inline constexpr std::uint8_t QUOTE = 4;       // opens a value
inline constexpr std::uint8_t NAME_START = 8;  // may begin a name
inline constexpr std::uint8_t NAME = 16;       // may continue a name

inline constexpr std::uint8_t S = SPACE, P = PUNCTUATION, Q = QUOTE, L = NAME_START | NAME, D = NAME;

// Every byte not marked here begins no token ("lexing: empty token"), CR,
// the other control bytes and all bytes from 0x80 included. NUL is unmarked,
// which also makes it the end-of-buffer sentinel of the scan loops.
inline constexpr std::uint8_t TABLE[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, S, S, 0, 0, 0, 0, 0,  // 0x00: TAB and LF are spaces
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    S, 0, Q, 0, 0, 0, 0, Q, 0, 0, 0, 0, 0, D, D, P,  // 0x20: space " ' - . /
    D, D, D, D, D, D, D, D, D, D, L, 0, P, P, P, P,  // 0x30: digits : < = > ?
    0, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,  // 0x40: A-O
    L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, L,  // 0x50: P-Z _
    0, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,  // 0x60: a-o
    L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, 0,  // 0x70: p-z
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80-0xFF: nothing
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

inline bool is(char c, std::uint8_t kind) { return (TABLE[static_cast<unsigned char>(c)] & kind) != 0; }
}  // namespace chars

// The bytes at hand are [pos_, end_). Every scan relies on one promise,
// whichever of the three ways below the bytes come: *end_ is NUL, and the
// PADDING bytes after it can be read. Scans stop at the NUL, since it is no
// space, name byte or quote; a fixed word compared at or before end_ cannot
// match across it; what a wide load finds past end_ is dropped (compared with
// end_). So nothing past end_ is taken as input, though probes read it. Only
// read_more brings bytes past end_, and only next_token, skip_comments,
// comes_next (comment_opens, skip_byte_order_mark), text_before_bracket and
// skip_element_rest reach it; a fast step that would need more consumes
// nothing and leaves its tokens to next_token.
//
// - Buffered (a source function, or a stream that cannot be read in place):
//   bytes are read into buffer_, and 1 + PADDING NUL bytes are written after
//   each read. read_more keeps the bytes from `keep` or the pin on, moving
//   them to the buffer's start, or to another buffer while texts are pinned
//   (make_room): a text stays where it is until the next read, or until
//   unpin when pinned.
// - In place (a stream whose file is mapped whole): the bytes are the
//   mapping's, delivered `window_` bytes at a time by the stream, which
//   hands them over only while text mode leaves them unchanged. The NUL at
//   end_ is written over the file's next byte, kept in under_end_ and put
//   back before the stream delivers more; the padding is the file's next
//   bytes or the mapping's zero bytes after its end. Texts never move. When
//   the stream stops delivering in place, the kept bytes go to a buffer and
//   reading goes on buffered.
// - Fixed range (a mapped file, several tokenizers reading it at once): all
//   of it is at hand from the start, end_ is its end and the NUL and padding
//   are the mapping's own zero bytes, so nothing is written. read_more is
//   always false; move_to sets where reading goes on, and where a chunk of
//   it ends is the grammar's affair (read_constructs_before).
//
// The widest probe reads 64 bytes from a byte up to end_ (ValueEnds), within
// the padding; find_byte reads 32 from a byte before end_, the others 16.
//
// It tells the place of a byte it read for a failure: the line is counted
// then, from the start of a mapped input, or from the line feeds of the
// bytes it let go, counted as it let them go.
class Tokenizer final : public support::InputPlaces {
    struct Buffer {
        char* data = nullptr;
        std::size_t capacity = 0;
    };

public:
    static constexpr std::size_t PADDING = 64;  // NUL bytes past end_ that probes may read
    static constexpr std::size_t PAGE = 4096;
    explicit Tokenizer(streams::ByteSource source);
    // Reads the input in place, `window` bytes at a time, while its stream
    // delivers it so; then, or when it cannot, through its byte source.
    explicit Tokenizer(const streams::InputSource& input, std::size_t window = streams::IN_PLACE_WINDOW);
    // Reads the mapped file where it lies and writes none of its bytes, so
    // that several tokenizers can read it at once.
    explicit Tokenizer(const support::MappedFile& input);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    [[gnu::always_inline]] Token next_token() {
        pos_ = skip_space_bytes(pos_);
        if (pos_ == end_) [[unlikely]] {
            if (!skip_space_across_reads()) return Token{TokenKind::Leof, {}};
        }
        char* start = pos_;
        const std::uint8_t kind = chars::TABLE[static_cast<unsigned char>(*start)];
        if (kind & chars::QUOTE) return quoted_value(start);
        if (kind & chars::NAME_START) return word(start);
        if (kind & chars::PUNCTUATION) {
            ++pos_;
            return Token{punctuation(*start), std::string_view(start, 1)};
        }
        empty_token(start);
    }

    // Keeps the bytes from `from` on (a construct's first byte) in the buffer
    // across reads. Until unpin, every text taken since then stays where it
    // is: a buffer whose bytes move to another is kept until then.
    void pin(const char* from) { pin_ = from; }
    void unpin() {
        pin_ = nullptr;
        if (!retired_.empty()) [[unlikely]] release_retired();
    }

    // The fast layer: steps of the plain grammar's tokens taken several at
    // a time, within the bytes read so far. Each gives the tokens next_token
    // would give, or consumes nothing. The fast grammar takes every one of
    // them; fuzz/plain_fast_fuzzer.cpp and the GrammarAgreement test
    // (checks in fuzz/osm_recording.hpp) hold it to the plain grammar's
    // events and failure in each of the three ways of reading. Skipping
    // (id_value_ahead, skip_element_rest) is checked on accepted documents
    // only: it is meant for a document read before without failure.

    // The common ` name="value"` (spaces, a name, '=', a quoted value) taken
    // in one step: the same tokens next_token would give. False, consuming
    // nothing, when anything else comes or it runs past the bytes read so far.
    [[gnu::always_inline]] bool name_equals_value(std::string_view& name, std::string_view& value) {
        char* p = skip_space_bytes(pos_);
        if (!chars::is(*p, chars::NAME_START)) return false;
        char* const equals = skip_name_bytes(p + 1);
        if (*equals != '=') return false;
        const char quote = equals[1];
        if (quote != '"' && quote != '\'') return false;
        const char* close = find_byte(equals + 2, quote);
        if (close == nullptr) return false;
        name = std::string_view(p, static_cast<std::size_t>(equals - p));
        value = std::string_view(equals + 1, static_cast<std::size_t>(close - equals));
        pos_ = const_cast<char*>(close) + 1;
        return true;
    }

    // The ` name="value"` pairs from place `place` on whose bytes up to the
    // opening quote are the prefix learned at their place, each handed to
    // take(place, name, value): the same tokens next_token would give, since
    // each prefix was such a pair's. Stops at the first place whose prefix
    // does not match or whose value runs past the bytes read so far; returns it.
    template <class Take>
    [[gnu::always_inline]] std::size_t pairs_with_prefixes(std::span<const PairPrefix> prefixes, std::size_t place,
                                                           Take&& take) {
        const char* p = pos_;
        ValueEnds ends(p);
        for (; place < prefixes.size(); ++place) {
            const PairPrefix& prefix = prefixes[place];
            if (!prefix_at(p, prefix)) break;
            const char* const open = p + prefix.length - 1;
            const char* const close = ends.closing_quote(open, end_);
            if (close == nullptr) break;
            take(place, std::string_view(p + prefix.name_offset, prefix.name_length),
                 std::string_view(open, static_cast<std::size_t>(close + 1 - open)));
            p = close + 1;
        }
        pos_ = const_cast<char*>(p);
        return place;
    }

    // At most `most` `<nd ref="value"/>` elements from here on whose bytes up
    // to the opening quote, spaces before them included, are the prefix
    // learned from such an element: the same tokens nd_element would give.
    // Each ref goes to take(i, ref), i counting from 0; stops at other bytes
    // or at a value that runs past the bytes read so far. Returns the count.
    template <class Take>
    [[gnu::always_inline]] std::size_t nd_elements_with_prefix(const PairPrefix& learned, std::size_t most,
                                                               Take&& take) {
        const char* p = pos_;
        ValueEnds ends(p);
        std::size_t taken = 0;
        for (; taken < most && prefix_at(p, learned); ++taken) {
            const char* const open = p + learned.length - 1;
            const char* const close = ends.closing_quote(open, end_);
            if (close == nullptr || close[1] != '/' || close[2] != '>') break;
            take(taken, std::string_view(open, static_cast<std::size_t>(close + 1 - open)));
            p = close + 3;
        }
        pos_ = const_cast<char*>(p);
        return taken;
    }

    const char* position() const { return pos_; }

    // The bytes read come after `before`, the input's first bytes, which
    // stay mapped while this reads: their lines count for a failure's place.
    void follows(std::string_view before) {
        unread_before_ = before;
        region_offset_ += before.size();
    }
    std::string place_of(const char* at) const override;

    // Between constructs: lets the stream look ahead of the bytes read in place.
    [[gnu::always_inline]] void between_constructs() {
        if (in_place_ != nullptr) in_place_->check_ahead();
    }

    // How many bytes the source had delivered before `at`, a byte it delivered.
    std::size_t delivered_before(const char* at) const {
        return delivered_ - static_cast<std::size_t>(end_ - at);
    }
    // Reading goes on at `at`, a later byte of a range read in place.
    void move_to(const char* at) { pos_ = const_cast<char*>(at); }

    // The comments, and the spaces around them, before a tag's '<': stepped
    // over. Anything but a comment ("<!--" up to the first "-->") is left for
    // the next token. False at a comment the input ends in.
    [[gnu::always_inline]] bool skip_comments() {
        char* const p = skip_space_bytes(pos_);
        pos_ = p;
        // A name or '/' right after the '<' decides it; the NUL at end_ does not.
        if (p[0] == '<' && p[1] != '!' && p[1] != '\0') [[likely]] return true;
        return skip_comments_across_reads();
    }

    // The bytes from here up to the next '<', which is left unread, or up to
    // the end of input: the text of an element, as read.
    std::string_view text_before_bracket();

    // Whether "<!--" comes next, the bytes needed read.
    bool comment_opens() { return comes_next("<!--"); }

    // At the start of the input: steps over a UTF-8 byte order mark, which
    // editors on Windows put before the declaration.
    void skip_byte_order_mark() {
        if (comes_next("\xEF\xBB\xBF")) pos_ += 3;
    }

    // The common `="value"` right after a name, taken in one step: the same
    // two tokens next_token would give. False when anything else follows or
    // the value runs past the bytes read so far; then nothing was consumed.
    [[gnu::always_inline]] bool equals_and_value(std::string_view& value) {
        if (pos_[0] != '=') return false;
        const char quote = pos_[1];
        if (quote != '"' && quote != '\'') return false;
        const char* close = find_byte(pos_ + 2, quote);
        if (close == nullptr) return false;
        value = std::string_view(pos_ + 1, static_cast<std::size_t>(close + 1 - (pos_ + 1)));
        pos_ = const_cast<char*>(close) + 1;
        return true;
    }

    // The one-byte token c next, after any spaces, at `at`: the token
    // next_token would give. False, consuming nothing, otherwise.
    [[gnu::always_inline]] bool punctuation_is(char c, const char*& at) {
        char* const p = skip_space_bytes(pos_);
        if (*p != c) return false;
        at = p;
        pos_ = p + 1;
        return true;
    }

    // The name `word` right after the last token, followed by a byte read that
    // cannot continue a name: the word token next_token would give. False,
    // consuming nothing, otherwise.
    template <std::size_t N>
    [[gnu::always_inline]] bool word_is(const char (&word)[N], std::string_view& text) {
        constexpr std::size_t length = N - 1;
        if (std::memcmp(pos_, word, length) != 0) return false;
        char* const after = pos_ + length;
        if (after >= end_ || chars::is(*after, chars::NAME)) return false;
        text = std::string_view(pos_, length);
        pos_ = after;
        return true;
    }

    // The rest of a closing tag, such as `/node>`, right after its '<': the
    // same tokens next_token would give. False, consuming nothing, otherwise.
    template <std::size_t N>
    [[gnu::always_inline]] bool closing_rest_is(const char (&rest)[N]) {
        constexpr std::size_t length = N - 1;
        if (std::memcmp(pos_, rest, length) != 0) return false;
        pos_ += length;
        return true;
    }

    // A whole `<nd ref="value"/>` after any spaces, taken in one step: the
    // same tokens next_token would give. False, consuming nothing, otherwise.
    [[gnu::always_inline]] bool nd_element(std::string_view& ref) {
        const char* const p = skip_space_bytes(pos_);
        if (std::memcmp(p, "<nd ref=", 8) != 0) return false;
        const char* const open = p + 8;
        if (*open != '"' && *open != '\'') return false;
        const char* const close = closing_quote(open, end_);
        if (close == nullptr || close[1] != '/' || close[2] != '>') return false;
        ref = std::string_view(open, static_cast<std::size_t>(close + 1 - open));
        pos_ = const_cast<char*>(close) + 3;
        return true;
    }

    // The value of an ` id="value"` right after the last token, nothing
    // consumed. False when anything else comes or it runs past the bytes read.
    [[gnu::always_inline]] bool id_value_ahead(std::string_view& value) const {
        const char* const p = skip_space_bytes(pos_);
        if (p == pos_ || p[0] != 'i' || p[1] != 'd' || p[2] != '=') return false;
        const char* const open = p + 3;
        if (*open != '"' && *open != '\'') return false;
        const char* const close = closing_quote(open, end_);
        if (close == nullptr) return false;
        value = std::string_view(open, static_cast<std::size_t>(close + 1 - open));
        return true;
    }

    // Steps over the rest of an element, from after its name, that has been
    // read before without failure. False at the end of input.
    bool skip_element_rest();

    // Keywords by length, then by their bytes read as one integer.
    [[gnu::always_inline]] static TokenKind keyword_or_name(std::string_view word) {
        auto bytes = [&word](auto width) {
            decltype(width) value;
            std::memcpy(&value, word.data(), sizeof value);
            return value;
        };
        auto as = [](const char* keyword, auto width) {
            decltype(width) value;
            std::memcpy(&value, keyword, sizeof value);
            return value;
        };
        switch (word.size()) {
            case 2: {
                const auto w = bytes(std::uint16_t{});
                if (w == as("nd", std::uint16_t{})) return TokenKind::Lnd;
                if (w == as("id", std::uint16_t{})) return TokenKind::Lid;
                break;
            }
            case 3: {
                const std::uint32_t w = bytes(std::uint16_t{}) | std::uint32_t{static_cast<unsigned char>(word[2])} << 16;
                auto three = [&as](const char* k) {
                    return as(k, std::uint16_t{}) | std::uint32_t{static_cast<unsigned char>(k[2])} << 16;
                };
                if (w == three("ref")) return TokenKind::Lref;
                if (w == three("lat")) return TokenKind::Llat;
                if (w == three("lon")) return TokenKind::Llon;
                if (w == three("way")) return TokenKind::Lway;
                if (w == three("osm")) return TokenKind::Losm;
                break;
            }
            case 4: {
                const auto w = bytes(std::uint32_t{});
                if (w == as("node", std::uint32_t{})) return TokenKind::Lnode;
                if (w == as("type", std::uint32_t{})) return TokenKind::Ltype;
                break;
            }
            case 6:
                if (std::memcmp(word.data(), "member", 6) == 0) return TokenKind::Lmember;
                break;
            case 8:
                if (bytes(std::uint64_t{}) == as("relation", std::uint64_t{})) return TokenKind::Lrelation;
                break;
            default: break;
        }
        return TokenKind::Lident;
    }

private:
    static TokenKind punctuation(char c) {
        switch (c) {
            case '<': return TokenKind::Llbracket;
            case '>': return TokenKind::Lrbracket;
            case '=': return TokenKind::Leq;
            case '/': return TokenKind::Lslash;
            default: return TokenKind::Lquestion;
        }
    }

    // The first `byte` in [from, end_), or nullptr. Values are short, so a
    // 32-byte probe inline beats a call: most end within the first one. The
    // buffer is padded for it.
    const char* find_byte(const char* from, char byte) const { return find_byte(from, byte, end_); }
    [[gnu::always_inline]] static const char* find_byte(const char* from, char byte, const char* end) {
#if defined(__SSE2__)
        const __m128i wanted = _mm_set1_epi8(byte);
        for (; from < end; from += 32) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, wanted))) |
                                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, wanted))) << 16;
            if (hits != 0) {
                const char* found = from + __builtin_ctz(hits);
                return found < end ? found : nullptr;
            }
        }
        return nullptr;
#else
        return static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
#endif
    }

    // Whether the bytes at p begin with the prefix; the buffer is padded for
    // a 16-byte comparison.
    [[gnu::always_inline]] static bool prefix_at(const char* p, const PairPrefix& prefix) {
#if defined(__SSE2__)
        const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix.bytes.data()));
        const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want)));
        return (equal & prefix.mask) == prefix.mask;
#else
        return prefix.length != 0 && std::memcmp(p, prefix.bytes.data(), prefix.length) == 0;
#endif
    }

    // The ends of values that follow one another closely. The double quotes
    // of 64 bytes at a time are found ahead as bits: each value's end is then
    // a shift and a count away from its start, not a probe that waits for the
    // value before (one core, real ids, border: simple 0.94 of the time).
    class ValueEnds {
    public:
        explicit ValueEnds(const char* from) : window_(from), quotes_(support::block_scan::byte_bits(from, '"')) {}
        // The quote that closes the value opened at `open`, or null when it
        // is not among the bytes before end. Values come in order.
        [[gnu::always_inline]] const char* closing_quote(const char* open, const char* end) {
            if (*open != '"') return Tokenizer::closing_quote(open, end);
            auto from = static_cast<std::size_t>(open + 1 - window_);
            if (from >= support::block_scan::BLOCK) {
                window_ = open + 1;
                quotes_ = support::block_scan::byte_bits(window_, '"');
                from = 0;
            }
            const std::uint64_t after = quotes_ >> from;
            if (after == 0) return find_byte(window_ + support::block_scan::BLOCK, '"', end);
            const char* const close = open + 1 + std::countr_zero(after);
            return close < end ? close : nullptr;
        }

    private:
        const char* window_;
        std::uint64_t quotes_;
    };

    // The quote that closes the value opened at `open`, or nullptr when it is
    // not among the bytes read. Values are mostly short and in double quotes:
    // one 16-byte probe for a constant comes before the longer search.
    [[gnu::always_inline]] static const char* closing_quote(const char* open, const char* end) {
#if defined(__SSE2__)
        if (*open == '"') {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(open + 1));
            const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8('"'))));
            if (quotes == 0) return find_byte(open + 17, '"', end);
            const char* const close = open + 1 + __builtin_ctz(quotes);
            return close < end ? close : nullptr;
        }
#endif
        return find_byte(open + 1, *open, end);
    }

    // The first byte from `from` on that is not a space. Lines start with
    // runs of indentation, which are skipped 16 bytes at a time. The NUL at
    // end_ is not a space, so the search never passes it.
    [[gnu::always_inline]] static char* skip_space_bytes(char* from) {
        if (!chars::is(*from, chars::SPACE)) return from;
#if defined(__SSE2__)
        for (;; from += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                               _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
            const int spaces = _mm_movemask_epi8(space);
            if (spaces != 0xFFFF) return from + __builtin_ctz(~static_cast<unsigned>(spaces));
        }
#else
        while (chars::is(*from, chars::SPACE)) ++from;
        return from;
#endif
    }

    // The first byte from `from` on that cannot continue a name. The NUL at
    // end_ is such a byte, so the search never passes it.
    static char* skip_name_bytes(char* from) {
#if defined(__SSE2__)
        for (;; from += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
            const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                                 _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
            // '-' '.' '/' digits ':' lie together; '/' is cut out of them.
            const __m128i punctuated_digit =
                _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                                 _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('-' - 1)),
                                               _mm_cmplt_epi8(bytes, _mm_set1_epi8(':' + 1))));
            const __m128i underscore = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_'));
            const int name = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, punctuated_digit), underscore));
            if (name != 0xFFFF) return from + __builtin_ctz(~static_cast<unsigned>(name));
        }
#else
        while (chars::is(*from, chars::NAME)) ++from;
        return from;
#endif
    }

    Token quoted_value(char* start) {
        const char quote = *start;
        std::size_t searched = 1;
        for (;;) {
            const char* from = start + searched;
            if (const char* close = find_byte(from, quote)) {
                pos_ = const_cast<char*>(close) + 1;
                return Token{TokenKind::Lstring, std::string_view(start, static_cast<std::size_t>(pos_ - start))};
            }
            searched = static_cast<std::size_t>(end_ - start);
            if (!read_more(start)) empty_token(start);
        }
    }

    Token word(char* start) {
        pos_ = start + 1;
        for (;;) {
            pos_ = skip_name_bytes(pos_);
            if (pos_ != end_ || !read_more(start)) break;
        }
        const std::string_view text(start, static_cast<std::size_t>(pos_ - start));
        return Token{keyword_or_name(text), text};
    }

    // Whether `bytes` come next, as many bytes read as they need.
    bool comes_next(std::string_view bytes);
    bool skip_space_across_reads();
    bool skip_comments_across_reads();
    // The byte after the first "-->" from `from` on, reading on as needed;
    // null when the input ends first.
    char* after_comment(char* from);
    // Reads more input after end_, keeping the bytes from `keep` (and the pin)
    // on; moves `keep`, pos_ and end_ with them. False at the end of input.
    bool read_more(char*& keep);
    const char* first_kept(const char* keep) const { return pin_ != nullptr && pin_ < keep ? pin_ : keep; }
    bool extend_in_place(const char* keep);
    // Moves the kept bytes to the buffer's start, or to another buffer when
    // texts are pinned or a whole input area would not fit after them.
    void make_room(char*& keep);
    void release_retired();
    // The buffer reading starts with, empty.
    void start_buffer();
    // No token begins at `at`, or its value never closes.
    [[noreturn]] void empty_token(const char* at);

    // Where a byte read stands: its offset in the input, or NO_OFFSET when
    // this does not hold it.
    static constexpr std::size_t NO_OFFSET = static_cast<std::size_t>(-1);
    std::size_t offset_of(const char* at) const;
    // The offset of the first byte of the line that holds the byte at offset.
    std::size_t line_start(std::size_t offset) const;
    // Whether the line from offset `start` on is longer than LONG_LINE
    // bytes, as far as the bytes at hand tell.
    bool long_line(std::size_t start) const;
    const char* at_offset(std::size_t offset) const { return region_ + (offset - region_offset_); }
    // The bytes from region_ up to `first`, no longer kept, counted.
    void pass_region_before(const char* first);

    std::string_view name_;  // the input's path, as given
    streams::ByteSource source_;
    streams::InputStream* in_place_ = nullptr;  // while the input is read where it is mapped
    const char* mapped_end_ = nullptr;  // of the input read in place: lines may be looked at up to it
    bool fixed_range_ = false;  // a range read in place: nothing more to read
    std::size_t window_ = streams::IN_PLACE_WINDOW;
    char under_end_ = 0;  // the input byte that the NUL at end_ covers, in place
    Buffer buffer_;
    char* pos_;
    char* end_;  // *end_ is always NUL
    std::size_t delivered_ = 0;  // bytes the source has given so far
    const char* pin_ = nullptr;
    Buffer spare_;  // holds no text in use
    std::vector<Buffer> retired_;  // hold texts of the pinned construct

    // The bytes at hand from region_ on have their offsets from
    // region_offset_ on; the line feeds before them are those of
    // unread_before_ (counted for a failure) and lines_passed_.
    const char* region_ = nullptr;
    std::size_t region_offset_ = 0;
    std::size_t lines_passed_ = 0;
    std::size_t passed_line_start_ = 0;  // after the last line feed passed, if lines_passed_
    std::string_view unread_before_;
    // Bytes let go that texts of the pinned construct still lie in: the
    // retired buffers, or the mapping once reading left it.
    struct Region {
        const char* from;
        const char* to;
        std::size_t offset;
    };
    std::vector<Region> earlier_regions_;

};

}  // namespace reader
