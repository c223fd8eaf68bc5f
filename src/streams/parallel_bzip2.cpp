#include "streams/parallel_bzip2.hpp"

#if defined(VANTREL_WITH_BZIP2)
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "streams/bzip2_blocks.hpp"
#include "streams/bzip2_decoder.hpp"
#include "support/fatal_error.hpp"

namespace streams {

using namespace streams::bzip2_blocks;

struct ParallelBzip2::Job {
    enum class Next { block, stream_end, file_end };  // what begins at end_bit
    enum class State { queued, decoding, decoded };

    // The bits [begin_bit, end_bit) of the file, a block from its magic on
    // as far as the scanner can tell, in raw, which starts at the file's
    // byte raw_first.
    std::size_t raw_first = 0;
    std::vector<unsigned char> raw;
    std::size_t begin_bit = 0;
    std::size_t end_bit = 0;
    char level = '9';
    Next next = Next::block;
    bool starts_stream = false;
    std::uint32_t stream_crc = 0;  // the combined CRC stored after the end magic
    // No piece: the end of the file, or `failure` met in its place.
    bool last = false;
    std::size_t file_size = 0;  // of a file_end piece or the last one
    std::exception_ptr failure;

    State state = State::queued;
    bool decoded_whole = false;  // to the end magic put after it, CRC right
    // Decompressing to more than a worker holds: the reader decodes it as it reads.
    bool oversized = false;
    std::vector<char> decoded;

    std::size_t relative(std::size_t bit) const { return bit - raw_first * 8; }
    std::uint32_t block_crc() const {
        return static_cast<std::uint32_t>(
            bits_at(raw.data(), relative(end_bit), relative(begin_bit) + MAGIC_BITS, CRC_BITS));
    }
};

namespace {

constexpr std::size_t RAW_PIECE = std::size_t{1} << 20;
// Far more than a block of 900 kB takes compressed (its symbols are at most
// 20 bits long): a piece without a magic this long is no bzip2 data.
constexpr std::size_t MOST_BLOCK_BITS = std::size_t{8} * (std::size_t{4} << 20);
constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
constexpr std::size_t TOO_LONG = static_cast<std::size_t>(-2);

struct Stopping {};

// The most a worker holds of a block decompressed. A block of 900 kB grows
// past it only through long runs of one byte (up to 46 MB), which OSM XML
// does not have; such a block is decoded by the reader as it reads instead.
constexpr std::size_t MOST_HELD_DECODED = std::size_t{2} << 20;
constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

// Starts decoding the piece's bits as a one-block stream.
void start_decoding(const ParallelBzip2::Job& job, std::vector<char>& stream, bz_stream& decoder) {
    reframe_block(job.raw.data(), job.relative(job.begin_bit), job.relative(job.end_bit), job.level, stream);
    decoder = bz_stream{};
    if (BZ2_bzDecompressInit(&decoder, 0, 0) != BZ_OK) throw std::bad_alloc();
    decoder.next_in = stream.data();
    decoder.avail_in = static_cast<unsigned>(stream.size());
}

// Whether the decoder ended its stream having taken every bit: the block
// ended exactly at the end magic put after it, its CRC right.
bool ended_whole(int result, const bz_stream& decoder) { return result == BZ_STREAM_END && decoder.avail_in == 0; }

// Decodes the piece into `decoded`, at most `most` bytes of it; whether it
// decoded whole. A piece with more is left `oversized`, nothing held of it.
bool decode_block(ParallelBzip2::Job& job, Bzip2BlockDecoder& own, std::vector<char>& stream, std::size_t most) {
    // The own decoder first. What it does not decode whole, CRC right,
    // libbz2 decodes again, so that a fault of the own decoder costs time
    // but never gives wrong bytes or a false failure.
    switch (own.decode(job.raw.data(), job.relative(job.begin_bit), job.relative(job.end_bit), job.level, most,
                       job.decoded)) {
    case Bzip2BlockDecoder::Result::whole:
        return true;
    case Bzip2BlockDecoder::Result::oversized:
        job.oversized = true;
        std::vector<char>().swap(job.decoded);
        return false;
    case Bzip2BlockDecoder::Result::failed:
        break;
    }
    bz_stream decoder;
    start_decoding(job, stream, decoder);
    job.decoded.resize(std::min(most, static_cast<std::size_t>(job.level - '0') * 100000 + 4096));
    std::size_t produced = 0;
    int result;
    for (;;) {
        decoder.next_out = job.decoded.data() + produced;
        decoder.avail_out = static_cast<unsigned>(job.decoded.size() - produced);
        result = BZ2_bzDecompress(&decoder);
        produced = job.decoded.size() - decoder.avail_out;
        if (result != BZ_OK || decoder.avail_out != 0) break;
        if (produced == most) {
            job.oversized = true;
            break;
        }
        job.decoded.resize(std::min(most, job.decoded.size() * 2));  // runs of one byte expand
    }
    BZ2_bzDecompressEnd(&decoder);
    if (result == BZ_MEM_ERROR) throw std::bad_alloc();
    if (job.oversized) std::vector<char>().swap(job.decoded);
    else job.decoded.resize(produced);
    return !job.oversized && ended_whole(result, decoder);
}

}  // namespace

// The oversized block the reader decodes as it reads.
struct ParallelBzip2::Streaming {
    std::unique_ptr<Job> job;
    std::vector<char> stream;
    bz_stream decoder{};
    ~Streaming() { BZ2_bzDecompressEnd(&decoder); }
};

namespace {

}  // namespace

ParallelBzip2::ParallelBzip2(CompressedBytes bytes, unsigned workers)
    : bytes_(std::move(bytes)), in_flight_limit_(3 * std::size_t{std::max(workers, 1u)} + 2) {
    threads_.emplace_back([this] { scan(); });
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) threads_.emplace_back([this] { work(); });
}

ParallelBzip2::~ParallelBzip2() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    queued_work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

// --- The scanner --------------------------------------------------------------

void ParallelBzip2::put(std::unique_ptr<Job> job) {
    const bool to_decode = job->state == Job::State::queued;
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return stopping_ || jobs_.size() < in_flight_limit_; });
        if (stopping_) throw Stopping{};
        if (to_decode) queued_.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    if (to_decode) queued_work_.notify_one();
    else first_decoded_.notify_one();
}

void ParallelBzip2::scan() {
    try {
        scan_streams();
    } catch (const Stopping&) {
    } catch (...) {
        auto job = std::make_unique<Job>();
        job->last = true;
        job->failure = std::current_exception();
        job->state = Job::State::decoded;
        try {
            put(std::move(job));
        } catch (const Stopping&) {
        }
    }
}

namespace {

// The scanner's window on the file: the bytes from `first` on, read as needed.
struct RawWindow {
    CompressedBytes& bytes;
    std::vector<unsigned char>& raw;
    std::size_t& first;
    bool& ended;

    std::size_t end_byte() const { return first + raw.size(); }
    std::size_t bit_count() const { return raw.size() * 8; }
    // Reads until the file's bytes before `byte` are in, or the file ends.
    bool holds(std::size_t byte) {
        while (end_byte() < byte && !ended) read_more();
        return end_byte() >= byte;
    }
    void read_more() {
        const std::size_t had = raw.size();
        raw.resize(had + RAW_PIECE);
        const std::size_t got = bytes.read(raw.data() + had, RAW_PIECE);
        raw.resize(had + got);
        ended = got == 0;
    }
    std::uint64_t bits(std::size_t bit, unsigned count) const {
        return bits_at(raw.data(), bit_count(), bit - first * 8, count);
    }
    // The bytes before `byte` are not needed again.
    void drop_before(std::size_t byte) {
        if (byte - first < RAW_PIECE) return;
        raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(byte - first));
        first = byte;
    }
    // The next magic at or after bit `from`; NOT_FOUND when the file ends
    // first, TOO_LONG when none comes before bit `limit`.
    std::size_t find(std::size_t from, std::size_t limit) {
        for (;;) {
            const std::size_t found = find_magic(raw.data(), bit_count(), from - first * 8);
            if (found < bit_count()) return found + first * 8 < limit ? found + first * 8 : TOO_LONG;
            if (ended) return NOT_FOUND;
            if (end_byte() * 8 >= limit) return TOO_LONG;
            // A magic may begin in the last 47 bits and end in the bytes to come.
            from = std::max(from, end_byte() * 8 >= MAGIC_BITS - 1 ? end_byte() * 8 - (MAGIC_BITS - 1) : 0);
            read_more();
        }
    }
};

bool is_level(unsigned char c) { return c >= '1' && c <= '9'; }

}  // namespace

void ParallelBzip2::scan_streams() {
    RawWindow window{bytes_, raw_, raw_first_, raw_ended_};
    const auto file_size = [&] { return window.end_byte(); };  // once the file ended
    // Whether a stream begins at `byte`, or the file ends there: what makes
    // an end magic found the stream's true end.
    const auto stream_or_end_at = [&](std::size_t byte) {
        window.holds(byte + 10);
        const std::size_t have = window.end_byte() > byte ? window.end_byte() - byte : 0;
        if (have == 0) return true;
        const unsigned char* head = raw_.data() + (byte - raw_first_);
        const unsigned char header[4] = {'B', 'Z', 'h', '1'};
        for (std::size_t i = 0; i < std::min<std::size_t>(have, 4); ++i)
            if (i == 3 ? !is_level(head[i]) : head[i] != header[i]) return false;
        if (have < 10) return true;  // cut short: the stream's start says so
        const std::uint64_t magic = window.bits((byte + 4) * 8, MAGIC_BITS);
        return magic == BLOCK_MAGIC || magic == END_MAGIC;
    };
    const auto emit = [&](std::size_t begin, std::size_t end, char level, bool starts_stream, Job::Next next,
                          std::uint32_t stream_crc) {
        auto job = std::make_unique<Job>();
        job->raw_first = begin / 8;
        const std::size_t end_byte = (end + 7) / 8;
        job->raw.assign(raw_.begin() + static_cast<std::ptrdiff_t>(begin / 8 - raw_first_),
                        raw_.begin() + static_cast<std::ptrdiff_t>(end_byte - raw_first_));
        job->begin_bit = begin;
        job->end_bit = end;
        job->level = level;
        job->starts_stream = starts_stream;
        job->next = next;
        job->stream_crc = stream_crc;
        if (next == Job::Next::file_end) job->file_size = file_size();
        window.drop_before(end / 8);
        put(std::move(job));
    };

    for (std::size_t stream = 0;;) {
        if (!window.holds(stream + 1)) {
            auto end = std::make_unique<Job>();
            end->last = true;
            end->file_size = file_size();
            end->state = Job::State::decoded;
            return put(std::move(end));
        }
        if (!window.holds(stream + 4 + MAGIC_BITS / 8)) {
            if (stream_or_end_at(stream)) bytes_.fail_truncated("bzip2", file_size());
            bytes_.fail_corrupt("bzip2", stream);
        }
        const unsigned char* head = raw_.data() + (stream - raw_first_);
        if (head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || !is_level(head[3])) bytes_.fail_corrupt("bzip2", stream);
        const char level = static_cast<char>(head[3]);
        std::size_t block = (stream + 4) * 8;
        const std::uint64_t first_magic = window.bits(block, MAGIC_BITS);
        if (first_magic == END_MAGIC) {  // a stream of no block
            if (!window.holds((block + MAGIC_BITS + CRC_BITS + 7) / 8)) bytes_.fail_truncated("bzip2", file_size());
            if (window.bits(block + MAGIC_BITS, CRC_BITS) != 0) bytes_.fail_corrupt("bzip2", stream + 4);
            stream = (block + MAGIC_BITS + CRC_BITS + 7) / 8;
            continue;
        }
        if (first_magic != BLOCK_MAGIC) bytes_.fail_corrupt("bzip2", stream + 4);
        bool starts_stream = true;
        for (std::size_t from = block + MAGIC_BITS;;) {
            const std::size_t found = window.find(from, block + MOST_BLOCK_BITS);
            if (found == TOO_LONG) bytes_.fail_corrupt("bzip2", block / 8);
            if (found == NOT_FOUND) return emit(block, file_size() * 8, level, starts_stream, Job::Next::file_end, 0);
            if (window.bits(found, MAGIC_BITS) == BLOCK_MAGIC) {
                emit(block, found, level, starts_stream, Job::Next::block, 0);
                starts_stream = false;
                block = found;
                from = found + MAGIC_BITS;
                continue;
            }
            const std::size_t next_stream = (found + MAGIC_BITS + CRC_BITS + 7) / 8;
            if (!window.holds(next_stream)) {
                // The end magic, cut short: the file ends in the stream.
                return emit(block, file_size() * 8, level, starts_stream, Job::Next::file_end, 0);
            }
            if (!stream_or_end_at(next_stream)) {
                from = found + 1;  // an end magic by chance, inside the data
                continue;
            }
            const auto stream_crc = static_cast<std::uint32_t>(window.bits(found + MAGIC_BITS, CRC_BITS));
            emit(block, found, level, starts_stream, Job::Next::stream_end, stream_crc);
            stream = next_stream;
            break;
        }
    }
}

// --- The workers --------------------------------------------------------------

void ParallelBzip2::work() {
    Bzip2BlockDecoder own;
    std::vector<char> stream;  // the block re-framed
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(mutex_);
            queued_work_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            job = queued_.front();
            queued_.pop_front();
            job->state = Job::State::decoding;
        }
        try {
            job->decoded_whole = decode_block(*job, own, stream, MOST_HELD_DECODED);
        } catch (...) {
            job->failure = std::current_exception();
        }
        bool first;
        {
            std::lock_guard lock(mutex_);
            job->state = Job::State::decoded;
            first = jobs_.front().get() == job;
        }
        if (first) first_decoded_.notify_one();
    }
}

// --- The reader ---------------------------------------------------------------

std::unique_ptr<ParallelBzip2::Job> ParallelBzip2::take_decoded() {
    std::unique_ptr<Job> job;
    {
        std::unique_lock lock(mutex_);
        first_decoded_.wait(lock, [this] { return !jobs_.empty() && jobs_.front()->state == Job::State::decoded; });
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    room_.notify_one();
    if (job->failure) {
        support::settle_before_failing();
        std::rethrow_exception(job->failure);
    }
    return job;
}

void ParallelBzip2::take_next_block() {
    std::unique_ptr<Job> job = take_decoded();
    if (job->last) {
        ended_ = true;
        taken_ = job->file_size;
        return;
    }
    // Its decoding gave bytes: it read the whole block, which ends at a
    // true magic, and the stream's end confirms it.
    if (job->oversized) {
        streaming_ = std::make_unique<Streaming>();
        start_decoding(*job, streaming_->stream, streaming_->decoder);
        streaming_->job = std::move(job);
        return;
    }
    // A piece that did not decode whole was cut at a magic inside its block:
    // joined with the pieces after it until they make the block.
    Bzip2BlockDecoder own;
    std::vector<char> stream;
    while (!job->decoded_whole) {
        if (job->next == Job::Next::file_end) bytes_.fail_truncated("bzip2", job->file_size);
        if (job->next == Job::Next::stream_end || job->end_bit - job->begin_bit > MOST_BLOCK_BITS)
            bytes_.fail_corrupt("bzip2", job->begin_bit / 8);
        const std::unique_ptr<Job> after = take_decoded();
        if (after->last) bytes_.fail_corrupt("bzip2", job->begin_bit / 8);
        job->raw.resize(after->raw_first - job->raw_first);
        job->raw.insert(job->raw.end(), after->raw.begin(), after->raw.end());
        job->end_bit = after->end_bit;
        job->next = after->next;
        job->stream_crc = after->stream_crc;
        job->file_size = after->file_size;
        job->decoded_whole = decode_block(*job, own, stream, NO_LIMIT);
    }
    take_block(std::move(job));
}

void ParallelBzip2::take_block(std::unique_ptr<Job> job) {
    if (job->starts_stream) combined_crc_ = 0;
    combined_crc_ = combine_crc(combined_crc_, job->block_crc());
    if (job->next == Job::Next::stream_end && combined_crc_ != job->stream_crc)
        bytes_.fail_corrupt("bzip2", job->end_bit / 8);
    taken_ = job->end_bit / 8;
    delivering_ = std::move(job);
    delivered_ = 0;
}

std::size_t ParallelBzip2::read_streaming(char* destination, std::size_t max) {
    bz_stream& decoder = streaming_->decoder;
    decoder.next_out = destination;
    decoder.avail_out = static_cast<unsigned>(std::min<std::size_t>(max, UINT_MAX));
    const int result = BZ2_bzDecompress(&decoder);
    const auto produced = static_cast<std::size_t>(decoder.next_out - destination);
    if (result == BZ_MEM_ERROR) throw std::bad_alloc();
    if (result == BZ_STREAM_END) {
        if (!ended_whole(result, decoder)) bytes_.fail_corrupt("bzip2", streaming_->job->begin_bit / 8);
        std::unique_ptr<Job> job = std::move(streaming_->job);
        streaming_.reset();
        take_block(std::move(job));
    } else if (result != BZ_OK || produced == 0) {
        bytes_.fail_corrupt("bzip2", streaming_->job->begin_bit / 8);
    }
    return produced;
}

std::size_t ParallelBzip2::read(char* destination, std::size_t max) {
    for (;;) {
        if (streaming_ != nullptr) {
            if (const std::size_t produced = read_streaming(destination, max)) return produced;
            continue;
        }
        if (delivering_ != nullptr) {
            const std::vector<char>& decoded = delivering_->decoded;
            if (delivered_ < decoded.size()) {
                const std::size_t count = std::min(max, decoded.size() - delivered_);
                std::memcpy(destination, decoded.data() + delivered_, count);
                delivered_ += count;
                return count;
            }
            // A block that the file ends in, whole but with no end magic after it.
            if (delivering_->next == Job::Next::file_end) bytes_.fail_truncated("bzip2", delivering_->file_size);
            delivering_.reset();
        }
        if (ended_) return 0;
        take_next_block();
    }
}

}  // namespace streams
#endif
