#pragma once
// The ways and relations a pass cannot decide yet, because they name an id
// without a mark, and their one retry at the end of the document: ways
// first, then relations, each in document order; an id still without a mark
// then names an object missing from the input.

#include <span>

#include "clipping/element_reading.hpp"
#include "support/osm_records.hpp"
#include "streams/replay_postponed.hpp"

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

    void retry(Pass& pass) {
        replay_postponed(
            [&pass](osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
                pass.way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        replay_postponed(
            [&pass](osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children) {
                pass.relation(attributes, children, Lookup::missing_is_absent);
            },
            relations_);
    }

private:
    geo_base::PostponedWays ways_;
    geo_base::PostponedRelations relations_;
};

}  // namespace clipping
