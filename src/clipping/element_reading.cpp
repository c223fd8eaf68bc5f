#include "clipping/element_reading.hpp"

#include <string>

#include "support/fatal_error.hpp"

namespace clipping {

int member_mark(std::span<const osm_parser::MemberAttribute> member, commons::ElementId own_relation,
                const MarkTables& marks) {
    using Kind = osm_parser::MemberAttribute::Kind;
    std::string_view ref, type;
    for (const auto& attribute : member) {
        if (attribute.kind == Kind::Ref) ref = attribute.value;
        else if (attribute.kind == Kind::Type) type = attribute.value;
    }
    const commons::ElementId id = commons::parse_id(ref);
    const std::string_view content = type.size() >= 2 ? type.substr(1, type.size() - 2) : std::string_view{};
    if (type.size() >= 2) {
        if (content == "node") return marks.nodes.find_mark(id);
        if (content == "relation") return id == own_relation ? 0 : marks.relations.find_mark(id);
        if (content == "way") return marks.ways.find_mark(id);
    }
    commons::fail("bad member type: " + std::string(type));
}

}  // namespace clipping
