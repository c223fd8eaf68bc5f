#pragma once
// Ways and relations put aside until the end of the document, because they
// name an object whose mark was not known yet.

#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reader/osm_records.hpp"

namespace geo_base {

// A deep copy of a way or relation as the grammar delivered it: the records
// it was given live only for the call.
template <class Child>
class PostponedElement {
public:
    PostponedElement(osm_parser::ObjectAttributes attributes, std::span<const Child> children) {
        std::size_t bytes = 0, child_attributes = 0, member_attributes = 0;
        for (const auto& a : attributes) bytes += a.name.size() + a.value.size();
        for (const Child& child : children) {
            bytes += child.element.name.size();
            for (const auto& a : child.element.attributes) bytes += a.name.size() + a.value.size();
            child_attributes += child.element.attributes.size();
            if constexpr (std::is_same_v<Child, osm_parser::WayChild>) {
                bytes += child.ref.size();
            } else {
                for (const auto& a : child.member) bytes += a.name.size() + a.value.size();
                member_attributes += child.member.size();
            }
        }
        text_ = std::make_unique<char[]>(bytes);
        char* cursor = text_.get();
        auto keep = [&cursor](std::string_view text) {
            if (text.empty()) return text;
            std::copy(text.begin(), text.end(), cursor);
            const std::string_view kept(cursor, text.size());
            cursor += text.size();
            return kept;
        };
        attributes_.reserve(attributes.size());
        for (const auto& a : attributes) attributes_.push_back({a.kind, keep(a.name), keep(a.value)});
        child_attributes_.reserve(child_attributes);
        member_attributes_.reserve(member_attributes);
        children_.reserve(children.size());
        for (const Child& child : children) {
            Child copy = child;
            copy.element.name = keep(child.element.name);
            const std::size_t first = child_attributes_.size();
            for (const auto& a : child.element.attributes) child_attributes_.push_back({keep(a.name), keep(a.value)});
            copy.element.attributes = {child_attributes_.data() + first, child.element.attributes.size()};
            if constexpr (std::is_same_v<Child, osm_parser::WayChild>) {
                copy.ref = keep(child.ref);
            } else {
                const std::size_t first_member = member_attributes_.size();
                for (const auto& a : child.member) member_attributes_.push_back({a.kind, keep(a.name), keep(a.value)});
                copy.member = {member_attributes_.data() + first_member, child.member.size()};
            }
            children_.push_back(copy);
        }
    }

    osm_parser::ObjectAttributes attributes() const { return attributes_; }
    std::span<const Child> children() const { return children_; }

private:
    std::unique_ptr<char[]> text_;
    std::vector<osm_parser::ObjectAttribute> attributes_;
    std::vector<osm_parser::Attribute> child_attributes_;
    std::vector<osm_parser::MemberAttribute> member_attributes_;
    std::vector<Child> children_;
};

using PostponedWay = PostponedElement<osm_parser::WayChild>;
using PostponedRelation = PostponedElement<osm_parser::RelationChild>;

// Hands every queued element to `handle`, oldest first, on an emptied queue:
// whatever `handle` postpones again lands in the queue anew.
template <class Element, class Handle>
void replay_postponed(Handle&& handle, std::vector<Element>& queue) {
    std::vector<Element> items = std::move(queue);
    queue.clear();
    for (const Element& item : items) handle(item);
}

}  // namespace geo_base
