#pragma once
// Tokens of the restricted OSM XML: five punctuation characters, eleven
// keywords, names and quoted values (quotes included, nothing decoded).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "streams/geo_base.hpp"

namespace osm_lexer {

enum class TokenKind : std::uint8_t {
    Leof, Llbracket, Lrbracket, Lslash, Leq, Lquestion,
    Losm, Lnode, Lway, Lrelation, Lid, Lnd, Lmember, Lref, Ltype, Llat, Llon,
    Lident, Lstring,
};

struct Token {
    TokenKind kind;
    std::string_view text;  // the matched bytes; valid until the next call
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
    S, 0, Q, 0, 0, 0, 0, Q, 0, 0, 0, 0, 0, 0, 0, P,  // 0x20: space " ' /
    D, D, D, D, D, D, D, D, D, D, 0, 0, P, P, P, P,  // 0x30: digits < = > ?
    0, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,  // 0x40: A-O
    L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, D,  // 0x50: P-Z _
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

class Tokenizer {
public:
    explicit Tokenizer(geo_base::Reader reader);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    Token next_token() {
        while (chars::is(*pos_, chars::SPACE)) ++pos_;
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
        empty_token();
    }

    // Keeps the bytes from `from` on (a construct's first byte) in the buffer
    // across reads, so that texts taken since then stay readable. When those
    // bytes move, the listener is told where they went.
    void pin(const char* from) { pin_ = from; }
    void unpin() { pin_ = nullptr; }
    using MoveListener = void (*)(void* context, const char* old_start, const char* new_start);
    void set_move_listener(MoveListener listener, void* context) {
        listener_ = listener;
        listener_context_ = context;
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

    static TokenKind keyword_or_name(std::string_view word) {
        auto is = [&](const char* keyword) { return std::memcmp(word.data(), keyword, word.size()) == 0; };
        switch (word.size()) {
            case 2:
                if (is("nd")) return TokenKind::Lnd;
                if (is("id")) return TokenKind::Lid;
                break;
            case 3:
                if (is("osm")) return TokenKind::Losm;
                if (is("way")) return TokenKind::Lway;
                if (is("ref")) return TokenKind::Lref;
                if (is("lat")) return TokenKind::Llat;
                if (is("lon")) return TokenKind::Llon;
                break;
            case 4:
                if (is("node")) return TokenKind::Lnode;
                if (is("type")) return TokenKind::Ltype;
                break;
            case 6:
                if (is("member")) return TokenKind::Lmember;
                break;
            case 8:
                if (is("relation")) return TokenKind::Lrelation;
                break;
            default: break;
        }
        return TokenKind::Lident;
    }

    Token quoted_value(char* start) {
        const char quote = *start;
        std::size_t searched = 1;
        for (;;) {
            const char* from = start + searched;
            if (const void* close = std::memchr(from, quote, static_cast<std::size_t>(end_ - from))) {
                pos_ = static_cast<char*>(const_cast<void*>(close)) + 1;
                return Token{TokenKind::Lstring, std::string_view(start, static_cast<std::size_t>(pos_ - start))};
            }
            searched = static_cast<std::size_t>(end_ - start);
            if (!read_more(start)) empty_token();
        }
    }

    Token word(char* start) {
        pos_ = start + 1;
        for (;;) {
            while (chars::is(*pos_, chars::NAME)) ++pos_;
            if (pos_ != end_ || !read_more(start)) break;
        }
        const std::string_view text(start, static_cast<std::size_t>(pos_ - start));
        return Token{keyword_or_name(text), text};
    }

    bool skip_space_across_reads();
    // Reads more input after end_, keeping the bytes from `keep` (and the pin)
    // on; moves `keep`, pos_ and end_ with them. False at the end of input.
    bool read_more(char*& keep);
    [[noreturn]] void empty_token();

    geo_base::Reader reader_;
    char* buffer_;
    std::size_t capacity_;
    char* pos_;
    char* end_;  // *end_ is always NUL
    const char* pin_ = nullptr;
    MoveListener listener_ = nullptr;
    void* listener_context_ = nullptr;
};

inline Token next_token(Tokenizer& tokenizer) { return tokenizer.next_token(); }

}  // namespace osm_lexer
