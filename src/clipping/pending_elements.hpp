#pragma once
// The ways and relations a pass cannot decide yet, because they name an id
// without a mark, and their one retry at the end of the document: ways
// first, then relations, each in document order; an id still without a mark
// then names an object missing from the input.

#include <cstdint>
#include <optional>
#include <span>

#include "clipping/element_reading.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/replay_postponed.hpp"
#include "support/mapped_file.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// Pass decides an element with way() or relation(), which return false
// when they postpone it.
template <class Pass>
class PendingElements {
public:
    void way(Pass& pass, osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
        if (!pass.way(attributes, children, Lookup::postpone)) ways_.push(attributes, children);
    }

    void relation(Pass& pass, osm_parser::ObjectAttributes attributes,
                  std::span<const osm_parser::RelationChild> children) {
        if (!pass.relation(attributes, children, Lookup::postpone)) relations_.push(attributes, children);
    }

    // Relations read ahead from `input`, which stays mapped until the retry,
    // are postponed by their place in it and read again there.
    void read_places_in(const support::MappedFile& input) { input_ = &input; }
    void postpone_relation_at(const char* start) {
        relations_.push_place(static_cast<std::uint64_t>(start - input_->data()));
    }

    void retry(Pass& pass) {
        replay_postponed(
            [&pass](osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
                pass.way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        RelationRetry relations(pass, input_);
        replay_postponed(relations, relations_);
    }

private:
    struct RetriedRelations : osm_parser::HandlerBase {
        Pass& pass;
        void on_relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children) {
            pass.relation(attributes, children, Lookup::missing_is_absent);
        }
    };

    // Decides the postponed relations, reading those postponed by place again.
    class RelationRetry {
    public:
        RelationRetry(Pass& pass, const support::MappedFile* input) : relations_{{}, pass}, input_(input) {}
        void operator()(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children) {
            relations_.on_relation(attributes, children);
        }
        // Places come in document order: the pages read again are given
        // back as the retry passes them, as the first reading gave them back.
        void operator()(std::uint64_t place) {
            if (!parser_) {
                tokenizer_.emplace(input_->data(), input_->data() + input_->size());
                parser_.emplace(relations_, *tokenizer_);
                released_ = input_->data() + place;
            }
            const char* const start = input_->data() + place;
            if (start - released_ >= static_cast<std::ptrdiff_t>(support::MappedFile::RELEASE_STEP)) {
                input_->release_range(released_, start);
                released_ = start;
            }
            tokenizer_->move_to(start);
            parser_->read_construct();
        }

    private:
        RetriedRelations relations_;
        const support::MappedFile* input_;
        const char* released_ = nullptr;
        std::optional<osm_lexer::Tokenizer> tokenizer_;
        std::optional<osm_parser::Parser<RetriedRelations, osm_parser::Grammar::Fast>> parser_;
    };

    const support::MappedFile* input_ = nullptr;
    geo_base::PostponedWays ways_;
    geo_base::PostponedRelations relations_;
};

}  // namespace clipping
