#pragma once
// The grammar: an XML declaration (a UTF-8 byte order mark may come before
// it), then one osm element holding nodes, ways, relations and other
// elements, self-closing or holding a text. Comments may stand between tags
// after the declaration. A keyword is a plain attribute name wherever the
// grammar does not look for it (lat on a way, type on a tag). Overpass's
// geometry is read and left out: lat and lon on a member, a member's nd
// children and an nd's attributes other than ref (out geom); its center and
// bounds children of objects are other children (out center, out bb). Each
// element is handed to the handler as soon as its last '>' is read, before
// the next token is asked for.
// The plain grammar reads token by token and defines the language; the fast
// one adds steps that take several tokens at once and must deliver the same
// events, records and failure.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "reader/osm_lexer.hpp"
#include "support/input_place.hpp"
#include "support/osm_records.hpp"
#include "reader/record_list.hpp"

namespace reader {

// The records and handler forms the parser gives, which the writers share.
using support::Attribute;
using support::ElementHandler;
using support::EmptyElement;
using support::HandlerBase;
using support::MemberAttribute;
using support::ObjectAttribute;
using support::ObjectAttributes;
using support::ObjectKind;
using support::RelationChild;
using support::SkippingHandler;
using support::WayChild;

enum class Grammar : std::uint8_t { Plain, Fast };

// Writes "Parse error: syntax error" to standard output, then fails with
// what was found at `at` (only fails while failures go unreported).
[[noreturn, gnu::cold]] void syntax_error(const char* at, std::string_view found);
// The syntax errors the grammar meets, their messages made out of its way.
// A token is its kind and text; at the end of input its place is `end`.
// `expected` is what the grammar looked for.
[[noreturn, gnu::cold]] void unexpected_token(reader::Token token, const char* end, const char* expected);
// The root element `name` where osm belongs.
[[noreturn, gnu::cold]] void unexpected_root(reader::Token name, const char* end);
[[noreturn, gnu::cold]] void unexpected_kind(reader::Token token, const char* end, reader::TokenKind expected);
// A closing tag named `name` where the one of `element` belongs.
[[noreturn, gnu::cold]] void wrong_closing_tag(reader::Token name, const char* end, std::string_view element);
// A child `name` that `holder` cannot hold.
[[noreturn, gnu::cold]] void unexpected_child(reader::Token name, const char* end, const char* holder);
// What ends the text element `element` before its closing tag: a comment
// at `at` (null token), or the element whose name is `name`.
[[noreturn, gnu::cold]] void unclosed_text_element(std::string_view element, const reader::Token* name,
                                                   const char* at);
// An object marked visible="false" is one that was deleted: a history or
// change file, whose objects must not be written as the data.
void refuse_deleted_object(std::string_view raw_visible);
inline bool names_visibility(std::string_view name) { return name == "visible"; }

// A handler that learns where each construct inside osm starts, as
// read_constructs_before reaches it: on_construct(start).
template <class Handler>
concept ConstructStartHook = requires(Handler& handler, const char* start) { handler.on_construct(start); };

template <ElementHandler Handler, Grammar grammar = Grammar::Plain>
class Parser {
public:
    Parser(Handler& handler, reader::Tokenizer& tokenizer) : handler_(handler), lexer_(tokenizer) {}
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void parse() {
        read_head();
        read_rest();
    }

    // The XML declaration and the osm start tag.
    void read_head() {
        const support::ReadingFrom places(lexer_);
        xml_declaration();
        osm_start();
    }

    // The next construct inside osm, delivered; false once it was the end
    // of osm, after on_osm_end.
    bool read_construct() {
        const support::ReadingFrom places(lexer_);
        return construct();
    }

    // The constructs from here to the end of osm, each delivered.
    void read_rest() {
        const support::ReadingFrom places(lexer_);
        while (construct()) {
        }
    }

    // The constructs inside osm from here on, each delivered, up to the
    // first '<' at or past `limit` or the first not followed by a name at
    // once (the end of osm, however spaced: `< /osm>` too): returns where
    // that '<' stands, the comments before it read. A ConstructStartHook
    // handler learns where each construct starts.
    const char* read_constructs_before(const char* limit) {
        const support::ReadingFrom places(lexer_);
        for (;;) {
            skip_comments();
            const char* const at = lexer_.position();
            if (at >= limit || (at[0] == '<' && !reader::chars::is(at[1], reader::chars::NAME_START))) return at;
            if constexpr (ConstructStartHook<Handler>) handler_.on_construct(at);
            construct();
        }
    }

    // Where the next construct's '<' stands, the comments before it read.
    const char* next_construct() {
        const support::ReadingFrom places(lexer_);
        skip_comments();
        return lexer_.position();
    }

private:
    using K = reader::TokenKind;
    using Token = reader::Token;

    template <class Kind>
    using LearnedPrefixes = reader::LearnedPrefixes<Kind>;
    static constexpr bool FAST = grammar == Grammar::Fast;

    bool construct() {
        start_construct();
        const Token name = element_name();
        switch (name.kind) {
            case K::Lnode:
                if (!skipped(ObjectKind::Node)) node();
                break;
            case K::Lway:
                if (!skipped(ObjectKind::Way)) way();
                break;
            case K::Lrelation:
                if (!skipped(ObjectKind::Relation)) relation();
                break;
            case K::Lident:
                element_name_ = name.text;
                other_element();
                break;
            case K::Lslash:
                closing_tag_name(K::Losm, "osm");
                closing_bracket();
                lexer_.unpin();
                handler_.on_osm_end();
                return false;
            default: unexpected_token(name, lexer_.position(), "an element name");
        }
        lexer_.unpin();
        return true;
    }

    // What was found where the grammar looked for `expected`.
    [[noreturn]] void unexpected(const Token& token, const char* expected) {
        unexpected_token(token, lexer_.position(), expected);
    }
    // The name after the '/' of a closing tag, which must be `kind`, the
    // closing tag of `element`.
    void closing_tag_name(K kind, const char* element) {
        const Token name = next();
        if (name.kind != kind) [[unlikely]] wrong_closing_tag(name, lexer_.position(), element);
    }
    [[gnu::always_inline]] Token next() { return lexer_.next_token(); }
    // Keywords and other names alike: what may name an attribute.
    static bool is_name(K kind) { return kind >= K::Losm && kind <= K::Lident; }
    [[gnu::always_inline]] Token expect(K kind) {
        const Token token = next();
        if (token.kind != kind) [[unlikely]] unexpected_kind(token, lexer_.position(), kind);
        return token;
    }
    // '<' of a top-level construct after the comments before it; its texts
    // stay readable until it is delivered. Its records start empty.
    void start_construct() {
        skip_comments();
        const char* const open = open_bracket();
        lexer_.between_constructs();
        pin_construct(open);
    }
    void pin_construct(const char* open) {
        clear_element();
        lexer_.pin(open);
    }
    void skip_comments() {
        if (!lexer_.skip_comments()) syntax_error(lexer_.position(), "the input ends inside a comment");
    }
    // The scan steps the grammar is written in; in the fast grammar each
    // takes its common case without a full token scan first. Measured on one
    // core together: a run takes about 10% (simple) and 4% (complete) longer
    // without them.
    [[gnu::always_inline]] const char* open_bracket() {
        const char* at;
        if constexpr (FAST)
            if (lexer_.punctuation_is('<', at)) return at;
        return expect(K::Llbracket).text.data();
    }
    [[gnu::always_inline]] void closing_bracket() {
        const char* at;
        if constexpr (FAST)
            if (lexer_.punctuation_is('>', at)) return;
        expect(K::Lrbracket);
    }
    // The name after a top-level '<'.
    [[gnu::always_inline]] Token element_name() {
        std::string_view text;
        if constexpr (FAST) {
            if (lexer_.word_is("node", text)) return Token{K::Lnode, text};
            if (lexer_.word_is("way", text)) return Token{K::Lway, text};
            if (lexer_.word_is("relation", text)) return Token{K::Lrelation, text};
        }
        return next();
    }
    // The token after a list of attributes.
    [[gnu::always_inline]] Token list_end() {
        const char* at;
        if constexpr (FAST) {
            if (lexer_.punctuation_is('/', at)) return Token{K::Lslash, std::string_view(at, 1)};
            if (lexer_.punctuation_is('>', at)) return Token{K::Lrbracket, std::string_view(at, 1)};
        }
        return next();
    }
    // `= value` after an attribute name.
    [[gnu::always_inline]] std::string_view equals_value() {
        std::string_view text;
        if constexpr (FAST)
            if (lexer_.equals_and_value(text)) return text;
        expect(K::Leq);
        return expect(K::Lstring).text;
    }

    // `name = value` pairs into attributes_ while names come; returns the
    // first token that is not a name.
    Token attribute_list(LearnedPrefixes<bool>& learned) {
        for (std::size_t place = 0;; ++place) {
            if constexpr (FAST) {
                auto classify = [](std::string_view) { return true; };
                auto make = [](bool, std::string_view name, std::string_view text) { return Attribute{name, text}; };
                common_pairs(learned, attributes_, place, classify, make);
            }
            const Token token = list_end();
            if (!is_name(token.kind)) return token;
            attributes_.push_back(Attribute{token.text, equals_value()});
        }
    }

    void xml_declaration() {
        lexer_.skip_byte_order_mark();
        pin_construct(open_bracket());
        expect(K::Lquestion);
        expect(K::Lident);
        if (const Token end = attribute_list(other_prefixes_); end.kind != K::Lquestion) unexpected(end, "\"?>\"");
        closing_bracket();
        handler_.on_xml_declaration(std::span<const Attribute>(attributes_));
        lexer_.unpin();
    }

    void osm_start() {
        start_construct();
        if (const Token root = next(); root.kind != K::Losm) unexpected_root(root, lexer_.position());
        if (const Token end = attribute_list(other_prefixes_); end.kind != K::Lrbracket) unexpected(end, "\">\"");
        handler_.on_osm_start(std::span<const Attribute>(attributes_));
        lexer_.unpin();
    }

    void clear_element() {
        attributes_.clear();
        object_attributes_.clear();
        member_attributes_.clear();
        tags_.clear();
        way_children_.clear();
        relation_children_.clear();
        ranges_.clear();
        element_name_ = {};
    }

    // After the name of an element other than the objects: its attributes,
    // then "/>", or ">", a text without '<' or comments and the closing tag
    // of the same name. Its attribute list is attached once no more
    // attributes can be added.
    void other_element() {
        const Token end = attribute_list(other_prefixes_);
        const EmptyElement element{element_name_, std::span<const Attribute>(attributes_)};
        if (end.kind == K::Lslash) {
            closing_bracket();
            handler_.on_other_element(element);
            return;
        }
        if (end.kind != K::Lrbracket) unexpected(end, "\"/>\" or \">\"");
        const std::string_view text = lexer_.text_before_bracket();
        if (lexer_.comment_opens()) unclosed_text_element(element_name_, nullptr, lexer_.position());
        open_bracket();
        if (const Token slash = next(); slash.kind != K::Lslash) {
            if (!is_name(slash.kind)) unexpected(slash, "\"/\"");
            unclosed_text_element(element_name_, &slash, lexer_.position());
        }
        if (const Token name = next(); name.kind != K::Lident || name.text != element_name_) {
            if (!is_name(name.kind)) unexpected(name, "a name");
            wrong_closing_tag(name, lexer_.position(), element_name_);
        }
        closing_bracket();
        handler_.on_text_element(element, text);
    }
    void child_element() {
        const std::size_t first = attributes_.size();
        if (const Token end = attribute_list(tag_prefixes_); end.kind != K::Lslash) unexpected(end, "\"/>\"");
        closing_bracket();
        ranges_.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(attributes_.size())});
    }
    std::span<const Attribute> child_attributes(std::size_t child) const {
        const auto [first, last] = ranges_[child];
        return std::span<const Attribute>(attributes_.data() + first, last - first);
    }

    // The attributes of node, way or relation; `with_position` admits lat and lon.
    // Returns the first token after them.
    Token object_attributes(bool with_position, LearnedPrefixes<ObjectAttribute::Kind>& learned) {
        for (std::size_t place = 0;; ++place) {
            if constexpr (FAST) {
                auto classify = [with_position](std::string_view word) {
                    return object_attribute_kind(reader::Tokenizer::keyword_or_name(word), with_position);
                };
                auto make = [](ObjectAttribute::Kind kind, std::string_view name, std::string_view text) {
                    return ObjectAttribute{kind, name, text};
                };
                common_pairs(learned, object_attributes_, place, classify, make);
            }
            const Token token = list_end();
            if (!is_name(token.kind)) {
                if (object_attributes_.empty()) unexpected(token, "an attribute");
                return token;
            }
            const std::string_view value = equals_value();
            if (token.kind == K::Lident && names_visibility(token.text)) refuse_deleted_object(value);
            object_attributes_.push_back(ObjectAttribute{object_attribute_kind(token.kind, with_position), token.text, value});
        }
    }
    static ObjectAttribute::Kind object_attribute_kind(K kind, bool with_position) {
        switch (kind) {
            case K::Lid: return ObjectAttribute::Kind::Id;
            case K::Llat:
                if (with_position) return ObjectAttribute::Kind::Lat;
                break;
            case K::Llon:
                if (with_position) return ObjectAttribute::Kind::Lon;
                break;
            default: break;
        }
        return ObjectAttribute::Kind::Other;
    }

    // The attributes after an element's name, then "/>" (false) or ">"
    // (true: children follow).
    bool element_start(bool with_position, LearnedPrefixes<ObjectAttribute::Kind>& learned) {
        const Token end = object_attributes(with_position, learned);
        if (end.kind == K::Lrbracket) return true;
        if (end.kind != K::Lslash) unexpected(end, "\"/>\" or \">\"");
        closing_bracket();
        return false;
    }

    // The first token of the next child after its '<' in `name`; false, the
    // closing tag of `element` (whose rest is `closing`) read instead, when
    // the children end.
    template <std::size_t N>
    bool next_child(K element, const char (&closing)[N], Token& name) {
        skip_comments();
        open_bracket();
        std::string_view text;
        if constexpr (FAST) {
            if (lexer_.word_is("tag", text)) {
                name = Token{K::Lident, text};
                return true;
            }
            if (lexer_.word_is("member", text)) {
                name = Token{K::Lmember, text};
                return true;
            }
            if (lexer_.closing_rest_is(closing)) return false;
        }
        name = next();
        if (name.kind != K::Lslash) return true;
        closing_tag_name(element, element == K::Lnode ? "a node" : element == K::Lway ? "a way" : "a relation");
        closing_bracket();
        return false;
    }
    // A child that `holder` cannot hold, found in `name`.
    [[noreturn]] void misplaced_child(const Token& name, const char* holder) {
        unexpected_child(name, lexer_.position(), holder);
    }

    void node() {
        if (element_start(true, node_prefixes_)) {
            Token name;
            while (next_child(K::Lnode, "/node>", name)) {
                if (name.kind != K::Lident) misplaced_child(name, "a node");
                tags_.push_back(EmptyElement{name.text, {}});
                child_element();
            }
            for (std::size_t i = 0; i < tags_.size(); ++i) tags_[i].attributes = child_attributes(i);
        }
        handler_.on_node(ObjectAttributes(object_attributes_), std::span<const EmptyElement>(tags_));
    }

    void way() {
        if (element_start(false, way_prefixes_)) {
            Token name;
            for (;;) {
                if constexpr (FAST) {
                    if (nd_children()) continue;
                }
                if (!next_child(K::Lway, "/way>", name)) break;
                if (name.kind == K::Lnd) {
                    std::string_view ref;
                    if (unkept_attributes(ref) != 1) syntax_error(name.text.data(), "<nd> without exactly one ref");
                    way_children_.push_back(WayChild{WayChild::Kind::Nd, ref, {}});
                    ranges_.push_back({0, 0});
                } else if (name.kind == K::Lident) {
                    way_children_.push_back(WayChild{WayChild::Kind::Other, {}, EmptyElement{name.text, {}}});
                    child_element();
                } else {
                    misplaced_child(name, "a way");
                }
            }
            for (std::size_t i = 0; i < way_children_.size(); ++i)
                if (way_children_[i].kind == WayChild::Kind::Other) way_children_[i].element.attributes = child_attributes(i);
        }
        std::reverse(object_attributes_.begin(), object_attributes_.end());
        handler_.on_way(ObjectAttributes(object_attributes_), std::span<const WayChild>(way_children_));
    }

    void relation() {
        if (element_start(false, relation_prefixes_)) {
            Token name;
            while (next_child(K::Lrelation, "/relation>", name)) {
                if (name.kind == K::Lmember) {
                    member();
                    relation_children_.push_back(RelationChild{RelationChild::Kind::Member, {}, {}});
                } else if (name.kind == K::Lident) {
                    relation_children_.push_back(RelationChild{RelationChild::Kind::Other, {}, EmptyElement{name.text, {}}});
                    child_element();
                } else {
                    misplaced_child(name, "a relation");
                }
            }
            for (std::size_t i = 0; i < relation_children_.size(); ++i) {
                RelationChild& child = relation_children_[i];
                const auto [first, last] = ranges_[i];
                if (child.kind == RelationChild::Kind::Member)
                    child.member = std::span<const MemberAttribute>(member_attributes_.data() + first, last - first);
                else
                    child.element.attributes = child_attributes(i);
            }
        }
        std::reverse(object_attributes_.begin(), object_attributes_.end());
        handler_.on_relation(ObjectAttributes(object_attributes_), std::span<const RelationChild>(relation_children_));
    }

    void member() {
        const std::size_t first = member_attributes_.size();
        Token token;
        for (std::size_t place = 0;; ++place) {
            if constexpr (FAST) {
                auto classify = [](std::string_view word) {
                    return member_attribute_kind(reader::Tokenizer::keyword_or_name(word));
                };
                auto make = [](MemberAttribute::Kind kind, std::string_view name, std::string_view text) {
                    return MemberAttribute{kind, name, text};
                };
                common_pairs(member_prefixes_, member_attributes_, place, classify, make);
            }
            token = list_end();
            if (!is_name(token.kind)) break;
            member_attributes_.push_back(MemberAttribute{member_attribute_kind(token.kind), token.text, equals_value()});
        }
        if (member_attributes_.size() == first) unexpected(token, "an attribute");
        if (token.kind == K::Lrbracket) {
            member_children();
        } else {
            if (token.kind != K::Lslash) unexpected(token, "\"/>\" or \">\"");
            closing_bracket();
        }
        ranges_.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(member_attributes_.size())});
    }
    static MemberAttribute::Kind member_attribute_kind(K kind) {
        switch (kind) {
            case K::Lref: return MemberAttribute::Kind::Ref;
            case K::Ltype: return MemberAttribute::Kind::Type;
            case K::Llat:
            case K::Llon: return MemberAttribute::Kind::Geometry;
            default: return MemberAttribute::Kind::Other;
        }
    }
    // The self-closing children of a member, up to its closing tag: the
    // points of Overpass's out geom, which the output leaves out.
    void member_children() {
        for (;;) {
            skip_comments();
            open_bracket();
            const Token name = next();
            if (name.kind == K::Lslash) break;
            if (name.kind != K::Lnd && name.kind != K::Lident) misplaced_child(name, "a member");
            std::string_view unused;
            unkept_attributes(unused);
        }
        closing_tag_name(K::Lmember, "a member");
        closing_bracket();
    }

    // The attributes of a child that the output leaves out, read up to its
    // "/>": how many are named ref, the last of them in `ref`.
    std::size_t unkept_attributes(std::string_view& ref) {
        std::size_t refs = 0;
        for (;;) {
            const Token token = list_end();
            if (!is_name(token.kind)) {
                if (token.kind != K::Lslash) unexpected(token, "\"/>\"");
                closing_bracket();
                return refs;
            }
            const std::string_view value = equals_value();
            if (token.kind == K::Lref) {
                ref = value;
                ++refs;
            }
        }
    }

    // The fast layer.

    // An object the handler lets pass, stepped over after its name. Measured
    // on one core: a complete run takes 6-13% longer without it.
    [[gnu::always_inline]] bool skipped(ObjectKind kind) {
        if constexpr (FAST && SkippingHandler<Handler>) {
            std::string_view id;
            if (lexer_.id_value_ahead(id) && handler_.skips(kind, id)) {
                if (!lexer_.skip_element_rest()) syntax_error(lexer_.position(), "the input ends before </osm>");
                return true;
            }
        }
        return false;
    }

    // Reads the attributes of a list from `place` on while they are of the
    // common form ` name="value"`: by the prefixes learned at their places,
    // else by a scan whose prefix is then learned. Each goes to `list` as
    // make(kind, name, value); classify(name) gives a name's kind or rejects
    // it. Leaves `place` at the first attribute of another form, if any.
    // Measured on one core: without it a run takes 1.55-1.8x (simple) and
    // 1.33-1.39x (complete).
    template <class Kind, class Record, class Classify, class Make>
    [[gnu::always_inline]] void common_pairs(LearnedPrefixes<Kind>& learned, RecordList<Record>& list,
                                             std::size_t& place, Classify classify, Make make) {
        for (;;) {
            // The batch of learned pairs is written through a local count, set
            // once at its end: stored after every record, the list's size
            // would be loaded again after each, since a record's stores might
            // have changed it.
            const std::size_t places = learned.prefixes.size();
            Record* const batch = list.reserve(places - std::min(place, places));
            std::size_t taken = 0;
            place = lexer_.pairs_with_prefixes(learned.prefixes, place,
                                               [&](std::size_t at, std::string_view name, std::string_view text) {
                                                   batch[taken++] = make(learned.kinds[at], name, text);
                                               });
            list.commit(taken);
            const char* const start = lexer_.position();
            std::string_view name, text;
            if (!lexer_.name_equals_value(name, text)) return;
            // An object's visibility is looked at each time: its prefix is never learned.
            const bool visibility = std::is_same_v<Kind, ObjectAttribute::Kind> && names_visibility(name);
            if (visibility) refuse_deleted_object(text);
            const Kind kind = classify(name);
            list.push_back(make(kind, name, text));
            // The kind goes with the prefix: a name too long to learn leaves both.
            if (!visibility && place < learned.prefixes.size() && learned.prefixes[place].learn(start, name, text))
                learned.kinds[place] = kind;
            ++place;
        }
    }

    // Batches of nd children spaced as the last one read, their records written
    // through local counts (see common_pairs). True when it took a child.
    // Measured on one core: a run takes 4-6% longer without them.
    bool nd_children() {
        constexpr std::size_t BATCH = 64;
        WayChild* const children = way_children_.reserve(BATCH);
        Range* const ranges = ranges_.reserve(BATCH);
        const std::size_t taken = lexer_.nd_elements_with_prefix(nd_prefix_, BATCH, [&](std::size_t i, std::string_view ref) {
            children[i] = WayChild{WayChild::Kind::Nd, ref, {}};
            ranges[i] = {0, 0};
        });
        way_children_.commit(taken);
        ranges_.commit(taken);
        if (taken == BATCH) return true;
        const char* const start = lexer_.position();
        std::string_view ref;
        if (!lexer_.nd_element(ref)) return false;
        way_children_.push_back(WayChild{WayChild::Kind::Nd, ref, {}});
        ranges_.push_back({0, 0});
        nd_prefix_.learn(start, std::string_view(ref.data() - 4, 3), ref);
        return true;
    }

    Handler& handler_;
    reader::Tokenizer& lexer_;
    std::string_view element_name_;  // of a top-level element other than the objects
    RecordList<Attribute> attributes_;  // declaration, osm, and every child element's, one after the other
    RecordList<ObjectAttribute> object_attributes_;
    RecordList<MemberAttribute> member_attributes_;
    RecordList<EmptyElement> tags_;
    RecordList<WayChild> way_children_;
    RecordList<RelationChild> relation_children_;
    // Per child: its range in attributes_ (or in member_attributes_ for a member).
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
    };
    RecordList<Range> ranges_;
    LearnedPrefixes<ObjectAttribute::Kind> node_prefixes_, way_prefixes_, relation_prefixes_;
    LearnedPrefixes<MemberAttribute::Kind> member_prefixes_;
    LearnedPrefixes<bool> tag_prefixes_, other_prefixes_;  // child elements; declaration, osm, others
    reader::PairPrefix nd_prefix_;  // of the last nd child read by a scan: `<nd ref="` and the spaces before
};

// The reader of a run: the fast grammar, unless the plain one is asked for.
template <Grammar grammar = Grammar::Fast, ElementHandler Handler>
void parse_osm(Handler& handler, reader::Tokenizer& tokenizer) {
    Parser<Handler, grammar> parser(handler, tokenizer);
    parser.parse();
}

}  // namespace reader
