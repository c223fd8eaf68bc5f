#pragma once
// Complete-object clipping of many extracts in one reading of each pass:
// each output gets what geo_complete's passes write for its extract alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/extract_marks.hpp"
#include "clipping/geo_complete.hpp"
#include "clipping/many_extracts.hpp"
#include "clipping/marks.hpp"
#include "polygon/area_index.hpp"
#include "streams/geo_base.hpp"
#include "streams/replay_postponed.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace geo_complete {

// Made by the first pass, read by the second; nodes carry INSIDE and NEEDED.
using ManyMarks = clipping::ExtractMarks<mem::CompactIdTable<4>>;

class Many_first_pass : public osm_parser::HandlerBase {
public:
    Many_first_pass(ManyMarks& marks, const polygon::AreaIndex& areas, std::uint32_t extracts)
        : marks_(marks), areas_(areas), extracts_(extracts) {}

    void on_node(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::EmptyElement>);
    // A node located by a worker (clipping::LocatedNodeChunks).
    static constexpr bool WRITES_NODES = false;
    void on_located_node(commons::ElementId id, std::span<const std::uint32_t> holding, std::string_view) {
        kept_.clear();
        for (const std::uint32_t extract : holding) kept_.push_back({extract, INSIDE});
        marks_.node_marks.set_marks(id, kept_);
    }
    void on_node_id_order(bool id_first_and_only) { ids_first_and_only_ &= id_first_and_only; }
    void on_way(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        if (!way(attributes, children, clipping::Lookup::postpone)) ways_.push(attributes, children);
    }
    void on_relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        relation(attributes, children);
    }
    void on_osm_end();
    bool ids_first_and_only() const { return ids_first_and_only_; }

private:
    // False when the way was postponed: no mark was changed then.
    bool way(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children,
             clipping::Lookup lookup);
    // Decided for each extract, or postponed for some: queued then, with
    // the extracts that decided it.
    void relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children);

    ManyMarks& marks_;
    const polygon::AreaIndex& areas_;
    const std::uint32_t extracts_;
    bool ids_first_and_only_ = true;
    geo_base::PostponedWays ways_;
    geo_base::PostponedRelations relations_;
    // For each queued relation, where its extracts that decided it begin in
    // deciding_extracts_; and the end.
    std::vector<std::size_t> first_deciding_{0};
    std::vector<std::uint32_t> deciding_extracts_;
    clipping::ExtractCandidates candidates_;
    std::vector<clipping::ExtractMark> kept_;
    std::vector<commons::ElementId> way_nodes_;
    std::vector<int> node_shared_;
    std::vector<std::optional<clipping::MemberMark>> members_;
};

class Many_second_pass : public clipping::ManyFrameCopy {
public:
    // The marks are published.
    Many_second_pass(ManyMarks& marks, std::span<geo_base::Output* const> outputs)
        : ManyFrameCopy(outputs), marks_(marks) {}

    void on_node(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::EmptyElement> tags);
    void on_way(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::WayChild> children);
    void on_relation(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::RelationChild> children);
    void on_osm_end() { write_osm_end(); }

    // As geo_complete::Second_pass: the objects no extract wants are
    // stepped over unread.
    void skip_unwanted() { skipping_ = true; }
    bool skips(osm_parser::ObjectKind kind, std::string_view id) {
        return skipping_ && !find_wanting(kind, commons::parse_id(id, clipping::id_name(kind)));
    }

private:
    // The extracts that want the object into wanting_; whether there is one.
    bool find_wanting(osm_parser::ObjectKind kind, commons::ElementId id);

    ManyMarks& marks_;
    bool skipping_ = false;
    std::vector<std::uint32_t> wanting_;
    std::vector<osm_parser::RelationChild> kept_children_;
};

static_assert(osm_parser::SkippingHandler<Many_second_pass>);

}  // namespace geo_complete
