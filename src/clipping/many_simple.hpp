#pragma once
// Simple clipping of many extracts in one reading: each output gets what
// geo_simple::Simple_pass writes for its extract alone. A node is located
// in the areas whose x range holds it; a way or relation is decided once
// for all extracts where it is postponed, and for each extract that one of
// its nodes or members may be kept by.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/extract_marks.hpp"
#include "clipping/many_extracts.hpp"
#include "clipping/marks.hpp"
#include "polygon/area_index.hpp"
#include "streams/geo_base.hpp"
#include "streams/replay_postponed.hpp"
#include "support/osm_records.hpp"

namespace geo_simple {

class Many_simple_pass : public clipping::ManyFrameCopy {
public:
    // outputs[i] is the output of the area areas holds at i.
    Many_simple_pass(const polygon::AreaIndex& areas, std::span<geo_base::Output* const> outputs)
        : ManyFrameCopy(outputs), areas_(areas), marks_(outputs.size()) {}

    void on_node(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::EmptyElement> tags);
    // A node located by a worker (clipping::LocatedNodeChunks), with its text.
    static constexpr bool WRITES_NODES = true;
    void on_located_node(commons::ElementId id, std::span<const std::uint32_t> holding, std::string_view text);
    void on_way(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
        if (!way(attributes, children, clipping::Lookup::postpone)) ways_.push(attributes, children);
    }
    void on_relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children) {
        if (!relation(attributes, children)) relations_.push(attributes, children);
    }
    void on_osm_end();

private:
    using Marks = clipping::ExtractMarks<clipping::ObjectMarks>;
    std::uint32_t extracts() const { return static_cast<std::uint32_t>(outputs_.size()); }
    // False when the way was postponed: nothing was marked or written then.
    bool way(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children,
             clipping::Lookup lookup);
    bool relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children);
    // The postponed relations kept, for the extracts from `first` on, one closure each.
    void write_postponed_relations(std::uint32_t first, std::span<const clipping::RelationClosure> closures);

    const polygon::AreaIndex& areas_;
    Marks marks_;
    geo_base::PostponedWays ways_;
    geo_base::PostponedRelations relations_;
    clipping::ExtractCandidates candidates_;
    std::vector<clipping::ExtractMark> kept_;
    // Of the element being decided, by child: a node's id and shared mark,
    // a member's mark (its shared one), nothing for another child.
    std::vector<commons::ElementId> child_ids_;
    std::vector<int> child_shared_;
    std::vector<std::optional<clipping::MemberMark>> members_;
    std::vector<osm_parser::WayChild> kept_way_children_;
    std::vector<osm_parser::RelationChild> kept_relation_children_;
};

}  // namespace geo_simple
