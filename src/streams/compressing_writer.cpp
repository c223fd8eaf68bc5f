#include "streams/compressing_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(VANTREL_WITH_ZLIB)
#include <zlib.h>
#endif
#if defined(VANTREL_WITH_BZIP2)
#include <bzlib.h>

#include "streams/bzip2_encoder.hpp"
#endif
#if defined(VANTREL_WITH_ZSTD)
#include <zstd.h>
#endif

#include "support/write_fully.hpp"

namespace streams {
namespace {

bool ends_with_ignoring_case(const std::string& text, std::string_view end) {
    if (text.size() < end.size()) return false;
    return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The tools' own default levels: gzip 6, bzip2 9 (blocks of 900 kB), zstd 3.
constexpr int GZIP_LEVEL = 6;
constexpr int BZIP2_BLOCKS_OF_100K = 9;
constexpr int ZSTD_LEVEL = 3;
constexpr int ZSTD_WINDOW_LOG = 17;

// One piece compressed whole into `out`; "" or what went wrong.
class PieceCompressor {
public:
    explicit PieceCompressor(OutputCompression compression) : compression_(compression) {}
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;
    ~PieceCompressor() {
#if defined(VANTREL_WITH_ZSTD)
        ZSTD_freeCCtx(zstd_);
#endif
    }

    template <class Out>
    std::string compress(const char* bytes, std::size_t size, Out& out) {
        switch (compression_) {
            case OutputCompression::gzip: return gzip(bytes, size, out);
            case OutputCompression::bzip2: return bzip2(bytes, size, out);
            case OutputCompression::zstd: return zstd(bytes, size, out);
            case OutputCompression::none: break;
        }
        std::memcpy(out.room_for(size), bytes, size);
        out.size = size;
        return "";
    }

private:
    template <class Out>
    std::string gzip([[maybe_unused]] const char* bytes, [[maybe_unused]] std::size_t size, [[maybe_unused]] Out& out) {
#if defined(VANTREL_WITH_ZLIB)
        z_stream stream{};
        // 16 more window bits: a gzip header and trailer around the data.
        // Level 6 leaving out matches of five bytes or less, which OSM XML
        // codes as well byte by byte: 4% faster on one core, no larger.
        if (deflateInit2(&stream, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_FILTERED) != Z_OK)
            return "gzip compression failed to start";
        const uLong bound = deflateBound(&stream, static_cast<uLong>(size));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = reinterpret_cast<Bytef*>(out.room_for(bound));
        stream.avail_out = static_cast<uInt>(bound);
        const int result = deflate(&stream, Z_FINISH);
        out.size = stream.total_out;
        deflateEnd(&stream);
        return result == Z_STREAM_END ? "" : "gzip compression failed";
#else
        return "";
#endif
    }

    template <class Out>
    std::string bzip2([[maybe_unused]] const char* bytes, [[maybe_unused]] std::size_t size, [[maybe_unused]] Out& out) {
#if defined(VANTREL_WITH_BZIP2)
        if (bzip2_.compress(reinterpret_cast<const unsigned char*>(bytes), size)) {
            const std::span<const unsigned char> stream = bzip2_.stream();
            std::memcpy(out.room_for(stream.size()), stream.data(), stream.size());
            out.size = stream.size();
            return "";
        }
        // The bound libbz2 gives for its output: 1% and 600 bytes more.
        auto length = static_cast<unsigned>(size + size / 100 + 600);
        const int result = BZ2_bzBuffToBuffCompress(out.room_for(length), &length, const_cast<char*>(bytes),
                                                    static_cast<unsigned>(size), BZIP2_BLOCKS_OF_100K, 0, 0);
        out.size = length;
        return result == BZ_OK ? "" : "bzip2 compression failed";
#else
        return "";
#endif
    }

    template <class Out>
    std::string zstd([[maybe_unused]] const char* bytes, [[maybe_unused]] std::size_t size, [[maybe_unused]] Out& out) {
#if defined(VANTREL_WITH_ZSTD)
        if (zstd_ == nullptr) {
            zstd_ = ZSTD_createCCtx();
            if (zstd_ == nullptr) return "zstd compression failed to start";
            ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, ZSTD_LEVEL);
            // Level 3 looking 128 KiB back rather than 2 MiB, the least window
            // that keeps its tables as they are: OSM XML finds its matches
            // near (band, 15 processors: 0.95 of the time, 1.4% smaller).
            ZSTD_CCtx_setParameter(zstd_, ZSTD_c_windowLog, ZSTD_WINDOW_LOG);
        }
        const std::size_t bound = ZSTD_compressBound(size);
        const std::size_t length = ZSTD_compress2(zstd_, out.room_for(bound), bound, bytes, size);
        if (ZSTD_isError(length)) return std::string("zstd compression failed: ") + ZSTD_getErrorName(length);
        out.size = length;
        return "";
#else
        return "";
#endif
    }

    const OutputCompression compression_;
#if defined(VANTREL_WITH_BZIP2)
    streams::bzip2_blocks::Bzip2Encoder bzip2_;
#endif
#if defined(VANTREL_WITH_ZSTD)
    ZSTD_CCtx* zstd_ = nullptr;
#endif
};

}  // namespace

OutputCompression output_compression_of(const std::string& path) {
    struct Ending {
        std::string_view ending;
        OutputCompression compression;
        bool written;
        const char* library;
    };
    const Ending endings[] = {
#if defined(VANTREL_WITH_ZLIB)
        {".gz", OutputCompression::gzip, true, "zlib"},
#else
        {".gz", OutputCompression::gzip, false, "zlib"},
#endif
#if defined(VANTREL_WITH_BZIP2)
        {".bz2", OutputCompression::bzip2, true, "libbz2"},
#else
        {".bz2", OutputCompression::bzip2, false, "libbz2"},
#endif
#if defined(VANTREL_WITH_ZSTD)
        {".zst", OutputCompression::zstd, true, "libzstd"},
#else
        {".zst", OutputCompression::zstd, false, "libzstd"},
#endif
    };
    for (const Ending& ending : endings) {
        if (!ends_with_ignoring_case(path, ending.ending)) continue;
        if (!ending.written)
            support::fail(path + ": this build writes no " + std::string(ending.ending.substr(1)) +
                          " files (it was built without " + ending.library + ")");
        return ending.compression;
    }
    return OutputCompression::none;
}

CompressingWriter::CompressingWriter(int fd, std::string path, OutputCompression compression, unsigned threads)
    : fd_(fd), path_(std::move(path)), compression_(compression) {
    // zstd compresses a piece in a quarter of the time the clipping takes to
    // make it: more threads would only take processors from the clipping
    // (band, 15 processors: 4 threads 0.67 of the time of 15).
    if (compression == OutputCompression::zstd) threads = (threads + 3) / 4;
    threads = std::max(threads, 1u);
    // Two pieces for each thread, and two more that the making thread fills
    // meanwhile: each slot holds up to a piece and its compressed bytes. A
    // piece whose thread the clipping keeps waiting holds back the writing of
    // those after it; the second round keeps the other threads busy meanwhile
    // (band, 15 processors: .gz 0.83 of the time with one round).
    slot_count_ = 2 * std::size_t{threads} + 2;
    slots_ = std::make_unique<Slot[]>(slot_count_);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this](std::stop_token stop) { compress_pieces(stop); });
}

CompressingWriter::~CompressingWriter() {
    for (std::jthread& thread : threads_) thread.request_stop();
    threads_.clear();
}

void CompressingWriter::hand_over(OutputBuffer& buffer) {
    {
        std::unique_lock lock(mutex_);
        Slot* free = nullptr;
        changed_.wait(lock, [&] {
            for (Slot& slot : slots())
                if (slot.state == State::free) free = &slot;
            return free != nullptr;
        });
        if (error_ == 0 && compression_error_.empty()) {
            free->piece.swap(buffer);
            buffer.clear();
            free->number = handed_over_++;
            free->state = State::filled;
            changed_.notify_all();
            return;
        }
    }
    settle();  // raises the failure
}

// A failure is raised with the lock released: raising settles this writer.
void CompressingWriter::settle() {
    int error = 0;
    std::string compression_error;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return written_ == handed_over_; });
        error = error_;
        compression_error = compression_error_;
    }
    if (error != 0) support::fail_system(path_, error);
    if (!compression_error.empty()) support::fail(path_ + ": " + compression_error);
}

void CompressingWriter::compress_pieces(std::stop_token stop) {
    PieceCompressor compressor(compression_);
    std::unique_lock lock(mutex_);
    for (;;) {
        Slot* next = nullptr;
        const bool found = changed_.wait(lock, stop, [&] {
            for (Slot& slot : slots())
                if (slot.state == State::filled && (next == nullptr || slot.number < next->number)) next = &slot;
            return next != nullptr;
        });
        if (!found) return;
        next->state = State::compressing;
        lock.unlock();
        std::string failure = compressor.compress(next->piece.data(), next->piece.size(), next->compressed);
        lock.lock();
        if (!failure.empty() && compression_error_.empty()) compression_error_ = std::move(failure);
        next->state = State::compressed;
        write_in_order(lock);
    }
}

void CompressingWriter::write_in_order(std::unique_lock<std::mutex>& lock) {
    if (writing_) return;  // the thread on duty sees this slot when it looks again
    writing_ = true;
    for (;;) {
        const std::span<Slot> all = slots();
        const auto next = std::find_if(all.begin(), all.end(), [this](const Slot& slot) {
            return slot.state == State::compressed && slot.number == written_;
        });
        if (next == all.end()) break;
        if (error_ == 0 && compression_error_.empty()) {
            lock.unlock();
            const int error = support::write_fully(fd_, next->compressed.bytes.get(), next->compressed.size);
            lock.lock();
            error_ = error;
        }
        next->state = State::free;
        ++written_;
        changed_.notify_all();
    }
    writing_ = false;
}

}  // namespace streams
