#pragma once
// What both writing passes copy alike: the document's frame and the elements
// directly inside osm that are not objects.

#include <span>
#include <string_view>

#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/osm_records.hpp"

namespace clipping {

class FrameCopy : public osm_parser::HandlerBase {
public:
    explicit FrameCopy(geo_base::Output& output) : output_(output) {}

    void on_xml_declaration(std::span<const osm_parser::Attribute> attributes) {
        geo_base::write_xml_declaration(output_, attributes);
    }
    void on_osm_start(std::span<const osm_parser::Attribute> attributes) {
        geo_base::write_osm_start(output_, attributes);
    }
    void on_other_element(const osm_parser::EmptyElement& element) { geo_base::write_empty_element(output_, element); }
    void on_text_element(const osm_parser::EmptyElement& element, std::string_view text) {
        geo_base::write_text_element(output_, element, text);
    }

protected:
    geo_base::Output& output_;
};

}  // namespace clipping
