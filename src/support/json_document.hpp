#pragma once
// A JSON file read whole, and the steps of reading its values in place: each
// takes where a value or token starts and returns where it ends. Failures
// name the file, line and column ("in.json:3:18: message"). Nothing is built
// of the values it does not ask for: skip_value checks one as well-formed
// JSON and steps past it, with no depth of nesting that can overflow.

#include <cstddef>
#include <string>
#include <utility>

namespace support::json {

class Document {
public:
    // The text is followed by `padding` NUL bytes, at least the one that the
    // scans here may read past the last byte, more for scans that read ahead.
    explicit Document(const std::string& path, std::size_t padding = 1);
    // The places handed out point into the text.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const std::string& path() const { return path_; }
    // The first byte, after a byte order mark some editors write.
    const char* start() const;
    // The padding's start.
    const char* end() const { return end_; }

    // "path:line:column" of the byte at `at`.
    std::string place(const char* at) const;
    // Fails with the place of `at`, the context, then the message.
    [[noreturn]] void fail_at(const char* at, const std::string& message) const;
    // What is being read, put before the messages from here on, such as
    // "extract 2 (b.osm): ".
    void set_context(std::string context) { context_ = std::move(context); }

    const char* skip_space(const char* p) const {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        return p;
    }
    // The string whose opening quote is at p, escapes decoded.
    const char* string_at(const char* p, std::string& value) const;
    // A member's name at p, then its colon; where its value may start.
    const char* member_name_at(const char* p, std::string& name) const;
    const char* number_end(const char* p) const;
    // A number, true, false or null.
    const char* scalar_end(const char* p) const;
    const char* skip_value(const char* p) const;
    // Fails unless only space follows p up to the end of the file.
    void expect_end(const char* p) const;

    // Calls member(name, value start) for each member of the object at p,
    // which returns where the value ends; where the object ends. Fails with
    // `not_object` when p holds no object.
    template <typename Member>
    const char* for_each_member(const char* p, const char* not_object, Member member) const {
        p = skip_space(p);
        if (*p != '{') fail_at(p, not_object);
        p = skip_space(p + 1);
        if (*p == '}') return p + 1;
        std::string name;
        for (;;) {
            p = skip_space(member(name, skip_space(member_name_at(p, name))));
            if (*p == '}') return p + 1;
            if (*p != ',') fail_at(p, "malformed JSON: expected ',' or '}'");
            p = skip_space(p + 1);
        }
    }

    // Calls element(start) for each element of the array at p, which returns
    // where the element ends; the number of elements, and p after the array.
    // The array must be known to be well formed (skip_value checks it).
    template <typename Element>
    std::size_t for_each_element(const char*& p, const char* what, Element element) const {
        p = skip_space(p);
        if (*p != '[') fail_at(p, std::string("expected ") + what);
        p = skip_space(p + 1);
        std::size_t count = 0;
        if (*p == ']') {
            ++p;
            return count;
        }
        for (;;) {
            p = skip_space(element(skip_space(p)));
            ++count;
            if (*p++ == ']') return count;  // else a comma
        }
    }

private:
    const char* escape_at(const char* p, std::string& value) const;

    std::string path_;
    std::string context_;
    std::string text_;
    const char* begin_;
    const char* end_;
};

}  // namespace support::json
