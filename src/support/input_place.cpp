/*
 * Builds failure messages that start with where in the input the trouble lies. Scope objects set
 * thread-local state that placed_message reads, so code that fails needs no reader passed down to
 * it. Either flag, or having no reader, leaves the message without a place.
 */
#include "support/input_place.hpp"

namespace support {
namespace {

thread_local const InputPlaces* current_places = nullptr;
thread_local bool places_unknown = false;
thread_local bool unreported = false;

constexpr std::size_t SHOWN_BYTES = 40;

}  // namespace

ReadingFrom::ReadingFrom(const InputPlaces& places) : outer_(current_places) { current_places = &places; }
ReadingFrom::~ReadingFrom() { current_places = outer_; }

PlacesUnknown::PlacesUnknown() : outer_(places_unknown) { places_unknown = true; }
PlacesUnknown::~PlacesUnknown() { places_unknown = outer_; }

UnreportedFailures::UnreportedFailures() { unreported = true; }
UnreportedFailures::~UnreportedFailures() { unreported = false; }
bool failures_unreported() { return unreported; }

std::string placed_message(const char* at, std::string_view message) {
    std::string text;
    // The flags are tested first, so place_of is not called while one is set.
    if (!unreported && !places_unknown && current_places != nullptr) text = current_places->place_of(at);
    if (!text.empty()) text.append(": ");
    text.append(message);
    return text;
}

std::string shown_text(std::string_view text) {
    // A text of 41 bytes comes out as its first 40 and "...", 43 in all.
    if (text.size() <= SHOWN_BYTES) return std::string(text);
    std::string shown(text.substr(0, SHOWN_BYTES));
    shown.append("...");
    return shown;
}

}  // namespace support
