#pragma once
// The ways and relations a pass cannot decide yet, because they name an id
// without a mark, and their one retry at the end of the document: ways
// first, then relations, each in document order; an id still without a mark
// then names an object missing from the input.

#include <cstdint>
#include <span>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_reading.hpp"
#include "clipping/relation_retry.hpp"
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
    // are postponed by their place in it and read again there, with the
    // threads of `parallelism`.
    void read_places_in(const support::MappedFile& input, const Parallelism& parallelism) {
        input_ = &input;
        parallelism_ = parallelism;
    }
    void postpone_relation_at(const char* start) {
        relations_.push_place(static_cast<std::uint64_t>(start - input_->data()));
    }

    void retry(Pass& pass) {
        replay_postponed(
            [&pass](osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
                pass.way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        // Relations read ahead are retried by threads that read the node and
        // way marks from here on.
        if (input_ != nullptr) pass.marks_.settle();
        const auto decide_records = [&pass](osm_parser::ObjectAttributes attributes,
                                            std::span<const osm_parser::RelationChild> children) {
            pass.relation(attributes, children, Lookup::missing_is_absent);
        };
        RelationRetry relations(pass, pass.marks_, decide_records, input_, parallelism_);
        replay_postponed(relations, relations_);
        relations.finish();
    }

private:
    const support::MappedFile* input_ = nullptr;
    Parallelism parallelism_;
    geo_base::PostponedWays ways_;
    geo_base::PostponedRelations relations_;
};

}  // namespace clipping
