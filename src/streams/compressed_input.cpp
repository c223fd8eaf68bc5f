#include "streams/compressed_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "streams/parallel_bzip2.hpp"
#include "streams/parallel_zstd.hpp"
#include "streams/stream_decoders.hpp"
#include "support/fatal_error.hpp"
#include "support/processors.hpp"

namespace streams {
namespace {

// Runs a decoder on a thread of its own, a few pieces ahead of the reader,
// so that decoding and reading overlap. Each piece goes round:
//
//   state  | held by | becomes         | when
//   -------|---------|-----------------|--------------------------------------
//   free   | decoder | ready           | filled, or the data ended or failed
//   ready  | reader  | free            | the reader took all its bytes
//
// `ready_` counts the ready pieces, the one being read included; the decoder
// waits while all are ready, the reader while none is. A piece marked last
// ends the data: after its bytes the reader meets the end, or the failure
// that stopped the decoder, in the place one thread would have met it.
class DecodingAhead final : public DecodedInput {
public:
    // `staged`: the decoder writes into a buffer that stays in its core's
    // cache, copied into the pieces from there. ISA-L's inflate writing
    // straight into pieces that another core reads took a fifth longer;
    // staged, gzip, border, 15 processors: 0.92 of the time. zstd and xz
    // gain nothing from it.
    DecodingAhead(std::unique_ptr<DecodedInput> decoder, bool staged)
        : decoder_(std::move(decoder)),
          staging_(staged ? std::make_unique_for_overwrite<char[]>(STAGING_BYTES) : nullptr) {
        thread_ = std::thread([this] { decode(); });
    }
    ~DecodingAhead() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::size_t read(char* destination, std::size_t max) override {
        for (;;) {
            if (reading_ != nullptr) {
                if (read_at_ < reading_->size) {
                    const std::size_t count = std::min(max, reading_->size - read_at_);
                    std::memcpy(destination, reading_->bytes.get() + read_at_, count);
                    read_at_ += count;
                    return count;
                }
                if (reading_->last) {
                    if (failure_) {
                        support::settle_before_failing();
                        std::rethrow_exception(failure_);
                    }
                    return 0;
                }
                {
                    std::lock_guard lock(mutex_);
                    --ready_;
                }
                changed_.notify_all();
                next_read_ = (next_read_ + 1) % PIECES;
            }
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return ready_ > 0; });
            reading_ = &pieces_[next_read_];
            read_at_ = 0;
            taken_ = reading_->compressed_taken;
        }
    }
    std::size_t compressed_taken() const override { return taken_; }

private:
    // As the input stream reads, at most: one piece fills one read.
    static constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
    static constexpr std::size_t PIECES = 4;
    static constexpr std::size_t STAGING_BYTES = std::size_t{128} << 10;
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::size_t compressed_taken = 0;  // after its bytes
        bool last = false;
    };

    void decode() {
        for (std::size_t index = 0;; index = (index + 1) % PIECES) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || ready_ < PIECES; });
                if (stopping_) return;
            }
            Piece& piece = pieces_[index];
            piece.size = 0;
            try {
                if (!piece.bytes) piece.bytes.reset(new char[PIECE_BYTES]);
                while (piece.size < PIECE_BYTES) {
                    char* const end = piece.bytes.get() + piece.size;
                    const std::size_t room = PIECE_BYTES - piece.size;
                    const std::size_t got = staging_ ? decoder_->read(staging_.get(), std::min(STAGING_BYTES, room))
                                                     : decoder_->read(end, room);
                    if (got == 0) {
                        piece.last = true;
                        break;
                    }
                    if (staging_) std::memcpy(end, staging_.get(), got);
                    piece.size += got;
                }
            } catch (...) {
                failure_ = std::current_exception();
                piece.last = true;
            }
            piece.compressed_taken = decoder_->compressed_taken();
            {
                std::lock_guard lock(mutex_);
                ++ready_;
            }
            changed_.notify_all();
            if (piece.last) return;
        }
    }

    std::unique_ptr<DecodedInput> decoder_;
    std::array<Piece, PIECES> pieces_;
    const std::unique_ptr<char[]> staging_;  // the decoder's, or null
    std::exception_ptr failure_;  // set before the last piece is ready
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;
    bool stopping_ = false;
    // The reader's own.
    Piece* reading_ = nullptr;
    std::size_t read_at_ = 0;
    std::size_t next_read_ = 0;
    std::size_t taken_ = 0;
    std::thread thread_;  // last: starts once all the rest is made
};

std::unique_ptr<DecodedInput> stream_decoder(Compression compression, [[maybe_unused]] CompressedBytes bytes,
                                             [[maybe_unused]] unsigned processors) {
    switch (compression) {
#if defined(VANTREL_WITH_BZIP2)
        case Compression::bzip2: return bzip2_stream_decoder(std::move(bytes));
#endif
#if defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB)
        case Compression::gzip: return gzip_stream_decoder(std::move(bytes));
#endif
#if defined(VANTREL_WITH_ZSTD)
        case Compression::zstd: return zstd_stream_decoder(std::move(bytes));
#endif
#if defined(VANTREL_WITH_LZMA)
        case Compression::xz: return xz_stream_decoder(std::move(bytes), processors);
#endif
        default: break;
    }
    support::fail_invalid_argument("no decoder for this compression in this build");
}

}  // namespace

bool build_reads(Compression compression) {
    switch (compression) {
        case Compression::none: return false;
#if defined(VANTREL_WITH_BZIP2)
        case Compression::bzip2: return true;
#endif
#if defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB)
        case Compression::gzip: return true;
#endif
#if defined(VANTREL_WITH_ZSTD)
        case Compression::zstd: return true;
#endif
#if defined(VANTREL_WITH_LZMA)
        case Compression::xz: return true;
#endif
        default: return false;
    }
}

bool readable_compressed_file(const std::string& path) {
    // Opening a FIFO would take its writer's bytes or break its pipe.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char first[SIGNATURE_BYTES];
    const ssize_t got = ::pread(fd, first, sizeof first, 0);
    ::close(fd);
    return got > 0 && build_reads(compression_of({first, static_cast<std::size_t>(got)}));
}

std::unique_ptr<DecodedInput> open_decoded_input(Compression compression, int fd, const std::string& path,
                                                 std::string_view first_bytes) {
    const unsigned processors = support::usable_processors();
#if defined(VANTREL_WITH_BZIP2)
    // The reader keeps a processor of its own: against a worker on every
    // one, border, 15 processors, 0.96 of the time.
    if (compression == Compression::bzip2 && processors > 1)
        return std::make_unique<ParallelBzip2>(CompressedBytes(fd, path, first_bytes), processors - 1);
#endif
#if defined(VANTREL_WITH_ZSTD)
    if (compression == Compression::zstd && processors > 1) {
        CompressedBytes bytes(fd, path, first_bytes);
        if (std::unique_ptr<DecodedInput> parallel = ParallelZstd::open(bytes, fd, processors - 1)) return parallel;
        return std::make_unique<DecodingAhead>(zstd_stream_decoder(std::move(bytes)), false);
    }
#endif
    std::unique_ptr<DecodedInput> decoder = stream_decoder(compression, CompressedBytes(fd, path, first_bytes), processors);
    // On one processor the reader decodes, with no pieces held ahead.
    if (processors <= 1) return decoder;
    return std::make_unique<DecodingAhead>(std::move(decoder), compression == Compression::gzip);
}

}  // namespace streams
