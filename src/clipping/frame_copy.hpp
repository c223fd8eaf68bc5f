#pragma once
// What both writing passes copy alike: the document's frame and the elements
// directly inside osm that are not objects.

#include <span>
#include <string_view>

#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/osm_records.hpp"

namespace clipping {

class FrameCopy : public support::HandlerBase {
public:
    explicit FrameCopy(streams::Output& output) : output_(output) {}

    void on_xml_declaration(std::span<const support::Attribute> attributes) {
        streams::write_xml_declaration(output_, attributes);
    }
    void on_osm_start(std::span<const support::Attribute> attributes) {
        streams::write_osm_start(output_, attributes);
    }
    void on_other_element(const support::EmptyElement& element) { streams::write_empty_element(output_, element); }
    void on_text_element(const support::EmptyElement& element, std::string_view text) {
        streams::write_text_element(output_, element, text);
    }

protected:
    streams::Output& output_;
};

}  // namespace clipping
