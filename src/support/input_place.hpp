#pragma once
// Where in the input a failure was found, for its message: the reader a
// thread reads with tells the file and the line of a byte it holds.

#include <string>
#include <string_view>

namespace support {

class InputPlaces {
public:
    // "in.osm:17" for the byte at `at`, or for null the first byte of the
    // element being read; a line longer than LONG_LINE bytes adds the byte
    // of the line, counted from 1: "in.osm:1:48213". Empty when it knows
    // neither.
    virtual std::string place_of(const char* at) const = 0;
    static constexpr std::size_t LONG_LINE = 1000;

protected:
    ~InputPlaces() = default;
};

// While one lives, failures on this thread are placed by `places`.
class ReadingFrom {
public:
    explicit ReadingFrom(const InputPlaces& places);
    ~ReadingFrom();
    ReadingFrom(const ReadingFrom&) = delete;
    ReadingFrom& operator=(const ReadingFrom&) = delete;

private:
    const InputPlaces* outer_;
};

// While one lives, failures on this thread name no place: the elements
// retried at the end of the document, which one thread holds only as
// records, copied out of the input.
class PlacesUnknown {
public:
    PlacesUnknown();
    ~PlacesUnknown();
    PlacesUnknown(const PlacesUnknown&) = delete;
    PlacesUnknown& operator=(const PlacesUnknown&) = delete;

private:
    bool outer_;
};

// While one lives, a failure on this thread is not reported: a piece of the
// input read ahead of its turn fails silently, and the run reports the
// failure when it reaches that piece in order. No place is looked for.
class UnreportedFailures {
public:
    UnreportedFailures();
    ~UnreportedFailures();
    UnreportedFailures(const UnreportedFailures&) = delete;
    UnreportedFailures& operator=(const UnreportedFailures&) = delete;
};
bool failures_unreported();

// `message` after the place of `at` and ": ", or alone where no place is known.
std::string placed_message(const char* at, std::string_view message);

// Up to a few dozen bytes of an input text, for a message that shows what
// was found: longer ones are cut, "..." after them.
std::string shown_text(std::string_view text);

}  // namespace support
