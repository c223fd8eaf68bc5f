#pragma once
// Ways and relations put aside until the end of the document, because they
// name an object whose mark was not known yet.
//
// An extract of a large area can postpone a great many relations (every one
// with a member outside the input), so the queue keeps them serialized and,
// past a megabyte, in a temporary file: memory stays flat however long
// the input is.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/osm_records.hpp"

namespace streams {

// Serialized elements, in memory up to SPILL_SIZE, then in an unlinked
// temporary file.
class PostponedBytes {
public:
    // Small against the read and output buffers, large enough that the file
    // is written and read in few calls.
    static constexpr std::size_t SPILL_SIZE = 1 << 20;

    PostponedBytes() = default;
    PostponedBytes(PostponedBytes&& other) noexcept;
    PostponedBytes& operator=(PostponedBytes&& other) noexcept;
    ~PostponedBytes();

    void begin_element();
    void put_count(std::size_t count) {
        if (count > UINT32_MAX) [[unlikely]] fail_too_large();
        const auto value = static_cast<std::uint32_t>(count);
        put_bytes(&value, sizeof value);
    }
    void put_kind(std::uint8_t kind) { put_bytes(&kind, 1); }
    void put_text(std::string_view text) {
        put_count(text.size());
        put_bytes(text.data(), text.size());
    }
    void put_place(std::uint64_t place) { put_bytes(&place, sizeof place); }
    // Ends an element: past the limit, the bytes go to the file.
    void end_element();

    // Reads the elements back in order, from the first, each reading on its
    // own: several threads may read at once while none is put.
    class Reading {
    public:
        explicit Reading(const PostponedBytes& bytes) : bytes_(bytes) {}
        // The next element, whose bytes stay valid until the next call;
        // false after the last.
        bool next_element(std::string_view& element);

    private:
        // Each thread that reads the queue holds a piece of the file: a
        // quarter of a spill keeps the retry's readers within 4 MiB with
        // 15 threads, in a few hundred reads of a long queue.
        static constexpr std::size_t READ_PIECE_SIZE = SPILL_SIZE / 4;
        bool fill_file_piece(std::size_t wanted);
        bool next_from_file(std::string_view& element);

        const PostponedBytes& bytes_;
        std::uint64_t file_offset_ = 0;  // read so far
        bool file_done_ = false;
        std::vector<char> file_piece_;
        std::size_t file_piece_pos_ = 0;
        std::size_t read_pos_ = 0;  // in bytes_ once the file is read
    };

private:
    // Fields are appended a few bytes at a time: a size check and a copy each.
    void put_bytes(const void* bytes, std::size_t count) {
        if (count > capacity_ - size_) [[unlikely]] grow(count);
        std::memcpy(bytes_.get() + size_, bytes, count);
        size_ += count;
    }
    void grow(std::size_t count);
    [[noreturn]] static void fail_too_large();
    void spill();

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t element_start_ = 0;
    int file_ = -1;  // spilled elements, oldest first
};

// Reads fields back from one element's bytes.
class PostponedReader {
public:
    explicit PostponedReader(std::string_view bytes) : bytes_(bytes) {}
    std::size_t count() {
        std::uint32_t value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof value);
        pos_ += sizeof value;
        return value;
    }
    std::uint8_t kind() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
    std::uint64_t place() {
        std::uint64_t value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof value);
        pos_ += sizeof value;
        return value;
    }
    std::string_view text() {
        const std::size_t length = count();
        const std::string_view result = bytes_.substr(pos_, length);
        pos_ += length;
        return result;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// A handle that reads again itself the elements queued by their place in
// the input: handle(place).
template <class Handle>
concept ReadsPlacesAgain = requires(Handle& handle, std::uint64_t place) { handle(place); };

template <class Child>
class PostponedQueue {
    static constexpr bool IS_WAY = std::is_same_v<Child, support::WayChild>;

public:
    void push(support::ObjectAttributes attributes, std::span<const Child> children) {
        bytes_.begin_element();
        bytes_.put_kind(RECORDS);
        bytes_.put_count(attributes.size());
        for (const auto& a : attributes) {
            bytes_.put_kind(static_cast<std::uint8_t>(a.kind));
            bytes_.put_text(a.name);
            bytes_.put_text(a.value);
        }
        bytes_.put_count(children.size());
        for (const Child& child : children) {
            bytes_.put_kind(static_cast<std::uint8_t>(child.kind));
            if constexpr (IS_WAY) {
                if (child.kind == support::WayChild::Kind::Nd) {
                    bytes_.put_text(child.ref);
                    continue;
                }
            } else if (child.kind == support::RelationChild::Kind::Member) {
                bytes_.put_count(child.member.size());
                for (const auto& a : child.member) {
                    bytes_.put_kind(static_cast<std::uint8_t>(a.kind));
                    bytes_.put_text(a.name);
                    bytes_.put_text(a.value);
                }
                continue;
            }
            bytes_.put_text(child.element.name);
            bytes_.put_count(child.element.attributes.size());
            for (const auto& a : child.element.attributes) {
                bytes_.put_text(a.name);
                bytes_.put_text(a.value);
            }
        }
        bytes_.end_element();
        ++size_;
    }
    // An element that the replay's handler reads again itself, from where
    // it stands in the input: `place`, its handler's to tell.
    void push_place(std::uint64_t place) {
        bytes_.begin_element();
        bytes_.put_kind(PLACE);
        bytes_.put_place(place);
        bytes_.end_element();
        ++size_;
    }

    std::size_t size() const { return size_; }

    // Hands every queued element to handle(attributes, children), or a
    // place to handle(place) when it ReadsPlacesAgain, oldest first, on an emptied queue: what handle
    // postpones again lands in the queue anew.
    template <class Handle>
    friend void replay_postponed(Handle&& handle, PostponedQueue& queue) {
        replay_postponed(handle, queue, [](std::size_t) { return true; });
    }
    // As replay_postponed(handle, queue), handing out only the elements,
    // counted from 0, for which wanted(index) holds; the others are passed
    // over unread.
    template <class Handle, class Wanted>
    friend void replay_postponed(Handle&& handle, PostponedQueue& queue, Wanted&& wanted) {
        PostponedBytes items = std::move(queue.bytes_);
        queue.bytes_ = PostponedBytes();
        queue.size_ = 0;
        hand_out(handle, items, wanted);
    }
    // Hands every queued element to handle as replay_postponed does, leaving
    // the queue as it was, to be handed out again; handle postpones nothing.
    // Several threads may read the queue at once.
    template <class Handle>
    friend void read_postponed(Handle&& handle, const PostponedQueue& queue) {
        read_postponed(handle, queue, [](std::size_t) { return true; });
    }
    // As read_postponed(handle, queue), handing out only the elements for
    // which wanted(index) holds; the others are passed over undecoded.
    template <class Handle, class Wanted>
    friend void read_postponed(Handle&& handle, const PostponedQueue& queue, Wanted&& wanted) {
        hand_out(handle, queue.bytes_, wanted);
    }

private:
    struct Decoded {
        std::vector<support::ObjectAttribute> attributes;
        std::vector<Child> children;
        std::vector<support::Attribute> child_attributes;
        std::vector<support::MemberAttribute> member_attributes;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;  // each child's list, as offsets

        void read(std::string_view bytes) {
            attributes.clear();
            children.clear();
            child_attributes.clear();
            member_attributes.clear();
            ranges.clear();
            PostponedReader in(bytes);
            for (std::size_t n = in.count(); n > 0; --n) {
                const auto kind = static_cast<support::ObjectAttribute::Kind>(in.kind());
                const std::string_view name = in.text();
                attributes.push_back({kind, name, in.text()});
            }
            // Lists are attached once they can no longer grow: first the
            // ranges, then the spans.
            for (std::size_t n = in.count(); n > 0; --n) {
                Child child{};
                child.kind = static_cast<decltype(child.kind)>(in.kind());
                if constexpr (IS_WAY) {
                    if (child.kind == support::WayChild::Kind::Nd) {
                        child.ref = in.text();
                        children.push_back(child);
                        ranges.emplace_back(0, 0);
                        continue;
                    }
                } else if (child.kind == support::RelationChild::Kind::Member) {
                    const std::size_t first = member_attributes.size();
                    for (std::size_t m = in.count(); m > 0; --m) {
                        const auto kind = static_cast<support::MemberAttribute::Kind>(in.kind());
                        const std::string_view name = in.text();
                        member_attributes.push_back({kind, name, in.text()});
                    }
                    children.push_back(child);
                    ranges.emplace_back(first, member_attributes.size());
                    continue;
                }
                child.element.name = in.text();
                const std::size_t first = child_attributes.size();
                for (std::size_t m = in.count(); m > 0; --m) {
                    const std::string_view name = in.text();
                    child_attributes.push_back({name, in.text()});
                }
                children.push_back(child);
                ranges.emplace_back(first, child_attributes.size());
            }
            for (std::size_t i = 0; i < children.size(); ++i) {
                const auto [first, last] = ranges[i];
                if constexpr (!IS_WAY) {
                    if (children[i].kind == support::RelationChild::Kind::Member) {
                        children[i].member = {member_attributes.data() + first, last - first};
                        continue;
                    }
                }
                children[i].element.attributes = {child_attributes.data() + first, last - first};
            }
        }
    };

public:
    // Hands the queued elements out as read_postponed does, a stretch at a
    // time, leaving the queue as it was: a thread may read its share of each
    // stretch, the others passed over undecoded, while others read theirs.
    class Stretches {
    public:
        explicit Stretches(const PostponedQueue& queue) : Stretches(queue.bytes_) {}
        // The elements from `from` (counted from 0) up to `to`, or the last,
        // for which wanted(index) holds; `from` is not before the `to` of the
        // stretch handed out before.
        template <class Handle, class Wanted>
        void hand_out(Handle& handle, std::size_t from, std::size_t to, const Wanted& wanted) {
            std::string_view element;
            for (; next_ < to && reading_.next_element(element); ++next_) {
                if (next_ < from || !wanted(next_)) continue;
                PostponedReader in(element);
                if (in.kind() == PLACE) {
                    if constexpr (ReadsPlacesAgain<Handle>) handle(in.place());
                    continue;
                }
                decoded_.read(element.substr(1));
                handle(support::ObjectAttributes(decoded_.attributes), std::span<const Child>(decoded_.children));
            }
        }

    private:
        friend class PostponedQueue;
        explicit Stretches(const PostponedBytes& items) : reading_(items) {}

        PostponedBytes::Reading reading_;
        Decoded decoded_;
        std::size_t next_ = 0;  // the index of the element reading_ gives next
    };

private:
    template <class Handle, class Wanted>
    static void hand_out(Handle& handle, const PostponedBytes& items, const Wanted& wanted) {
        Stretches(items).hand_out(handle, 0, SIZE_MAX, wanted);
    }

    static constexpr std::uint8_t RECORDS = 0;
    static constexpr std::uint8_t PLACE = 1;

    PostponedBytes bytes_;
    std::size_t size_ = 0;
};

using PostponedWays = PostponedQueue<support::WayChild>;
using PostponedRelations = PostponedQueue<support::RelationChild>;

}  // namespace streams
