/*
 * Wraps the streaming decoder of each compression library as a DecodedInput whose read hands out
 * decoded bytes as they come. RawInput pulls the file in by pieces; a decoder points its library
 * at what is left, makes one call and reports back how far the library got. The loop repeats until
 * a call yields output, because a return of 0 means that the file has ended at a proper boundary.
 * Failures leave as exceptions or through RawInput's fail functions, which name a file offset, so
 * taken bytes must be counted before a corruption is reported.
 */
#include "streams/stream_decoders.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#if defined(VANTREL_WITH_BZIP2)
#include <bzlib.h>
#endif
#if defined(VANTREL_WITH_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(VANTREL_WITH_ZLIB)
#include <zlib.h>
#endif
#if defined(VANTREL_WITH_ZSTD)
#include <zstd.h>
#include <zstd_errors.h>
#endif
#if defined(VANTREL_WITH_LZMA)
#include <lzma.h>
#endif

#if defined(VANTREL_WITH_BZIP2) || defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB) || \
    defined(VANTREL_WITH_ZSTD) || defined(VANTREL_WITH_LZMA)
namespace streams {
namespace {

constexpr std::size_t RAW_PIECE = std::size_t{1} << 20;

// The compressed bytes that a library call is handed, a piece at a time.
class RawInput {
public:
    explicit RawInput(CompressedBytes bytes) : bytes_(std::move(bytes)), buffer_(RAW_PIECE) {}
    // Whether bytes wait, read when none do; false at the end of the file.
    bool has_bytes() {
        // Reads only once everything has been taken, so a pointer from next stays good until then.
        // With 1,500,000 bytes read so far the request is for 597,152, which brings the total to
        // 2,097,152, two whole pieces.
        if (left_ == 0 && !ended_) {
            // Up to a multiple of the piece in the file, so that a file's
            // bytes come in the same pieces wherever its reading starts.
            left_ = bytes_.read(buffer_.data(), buffer_.size() - bytes_.bytes_read() % buffer_.size());
            next_ = buffer_.data();
            // A read of nothing marks the end for good: later calls answer false without reading
            // again.
            ended_ = left_ == 0;
        }
        return left_ != 0;
    }
    const unsigned char* next() const { return next_; }
    std::size_t left() const { return left_; }
    // The library took the bytes before `next`.
    void taken_up_to(const unsigned char* next) {
        // next must lie between next_ and next_ + left_; past that, left_ is unsigned and would
        // wrap to a huge count.
        left_ -= static_cast<std::size_t>(next - next_);
        next_ = next;
    }
    // The offset of the first byte not taken.
    std::size_t offset() const { return bytes_.bytes_read() - left_; }
    // Names the first byte not taken: with 1,048,576 bytes read and 48,576 of them left, that is
    // offset 1,000,000.
    [[noreturn]] void fail_corrupt(const char* format) const { bytes_.fail_corrupt(format, offset()); }
    [[noreturn]] void fail_truncated(const char* format) const { bytes_.fail_truncated(format, bytes_.bytes_read()); }

private:
    CompressedBytes bytes_;
    std::vector<unsigned char> buffer_;
    const unsigned char* next_ = nullptr;
    std::size_t left_ = 0;
    bool ended_ = false;
};

#if defined(VANTREL_WITH_BZIP2) || defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB)
// These libraries count in unsigned int.
unsigned int at_most_uint(std::size_t count) { return static_cast<unsigned int>(std::min<std::size_t>(count, UINT_MAX)); }
#endif

#if defined(VANTREL_WITH_BZIP2)
// Opens a new libbz2 state for each stream. in_stream_ is set only after a successful init and
// cleared with the matching end, so the destructor releases a state exactly when one is open.
class Bzip2StreamDecoder final : public DecodedInput {
public:
    explicit Bzip2StreamDecoder(CompressedBytes bytes) : input_(std::move(bytes)) {}
    ~Bzip2StreamDecoder() override {
        if (in_stream_) BZ2_bzDecompressEnd(&stream_);
    }

    // max must be above 0: without room a call yields nothing, and the loop stops only on output,
    // the file's end or a failure.
    std::size_t read(char* destination, std::size_t max) override {
        for (;;) {
            // Inside a stream, having no bytes left is not yet the end: libbz2 may still hold
            // decoded output, so it is called with empty input until it yields none.
            const bool more = input_.has_bytes();
            if (!in_stream_) {
                if (!more) return 0;  // the file ends after a stream
                stream_ = bz_stream{};
                if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
                in_stream_ = true;
            }
            stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input_.next()));
            stream_.avail_in = at_most_uint(input_.left());
            stream_.next_out = destination;
            // A max beyond unsigned int is cut down, which only makes this read shorter.
            stream_.avail_out = at_most_uint(max);
            const int result = BZ2_bzDecompress(&stream_);
            input_.taken_up_to(reinterpret_cast<const unsigned char*>(stream_.next_in));
            const std::size_t produced = static_cast<std::size_t>(stream_.next_out - destination);
            // If the stream's last call gave output, that is returned and the next read opens the
            // following stream; an empty stream goes round to it at once.
            if (result == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&stream_);
                in_stream_ = false;
            } else if (result == BZ_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (result != BZ_OK) {
                input_.fail_corrupt("bzip2");
            } else if (produced == 0 && !more) {
                input_.fail_truncated("bzip2");
            }
            if (produced > 0) return produced;
        }
    }
    // Leaves out bytes that are buffered but not yet taken, so it can trail the file position by
    // up to a piece.
    std::size_t compressed_taken() const override { return input_.offset(); }

private:
    RawInput input_;
    // libbz2's state points back at this struct, so the decoder must stay at one address while a
    // stream is open.
    bz_stream stream_{};
    bool in_stream_ = false;
};
#endif

#if defined(VANTREL_WITH_ISAL)
class GzipStreamDecoder final : public DecodedInput {
public:
    // The state comes uninitialised from new; isal_inflate_init fills it at the start of each
    // member, before its first use.
    explicit GzipStreamDecoder(CompressedBytes bytes) : input_(std::move(bytes)), state_(new inflate_state) {}

    std::size_t read(char* destination, std::size_t max) override {
        for (;;) {
            const bool more = input_.has_bytes();
            if (!in_member_) {
                if (!more) return 0;  // the file ends after a member
                isal_inflate_init(state_.get());
                // Must follow the init, which clears it. ISAL_GZIP has ISA-L parse the gzip header
                // and check the trailer itself.
                state_->crc_flag = ISAL_GZIP;
                in_member_ = true;
            }
            state_->next_in = const_cast<std::uint8_t*>(input_.next());
            state_->avail_in = at_most_uint(input_.left());
            state_->next_out = reinterpret_cast<std::uint8_t*>(destination);
            state_->avail_out = at_most_uint(max);
            const int result = isal_inflate(state_.get());
            input_.taken_up_to(state_->next_in);
            const std::size_t produced = static_cast<std::size_t>(state_->next_out - reinterpret_cast<std::uint8_t*>(destination));
            // Running out of input or of output room is a normal stop, not an error.
            if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT && result != ISAL_OUT_OVERFLOW)
                input_.fail_corrupt("gzip");
            // The member's end shows in the state rather than in the result code.
            if (state_->block_state == ISAL_BLOCK_FINISH) in_member_ = false;
            else if (produced == 0 && !more) input_.fail_truncated("gzip");
            if (produced > 0) return produced;
        }
    }
    std::size_t compressed_taken() const override { return input_.offset(); }

private:
    RawInput input_;
    std::unique_ptr<inflate_state> state_;  // some 40 kB
    bool in_member_ = false;
};
#elif defined(VANTREL_WITH_ZLIB)
// One zlib state serves the whole file: it is allocated in the constructor and reset for each
// member, so its memory is kept from one to the next.
class GzipStreamDecoder final : public DecodedInput {
public:
    explicit GzipStreamDecoder(CompressedBytes bytes) : input_(std::move(bytes)) {
        // 16 + 15: a gzip wrapper, the largest window.
        if (inflateInit2(&stream_, 16 + 15) != Z_OK) throw std::bad_alloc();
    }
    ~GzipStreamDecoder() override { inflateEnd(&stream_); }

    std::size_t read(char* destination, std::size_t max) override {
        for (;;) {
            const bool more = input_.has_bytes();
            if (!in_member_) {
                if (!more) return 0;  // the file ends after a member
                inflateReset(&stream_);
                in_member_ = true;
            }
            stream_.next_in = const_cast<Bytef*>(input_.next());
            stream_.avail_in = at_most_uint(input_.left());
            stream_.next_out = reinterpret_cast<Bytef*>(destination);
            stream_.avail_out = at_most_uint(max);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            input_.taken_up_to(stream_.next_in);
            const std::size_t produced = static_cast<std::size_t>(stream_.next_out - reinterpret_cast<Bytef*>(destination));
            // zlib answers Z_BUF_ERROR when it could make no progress, which is a truncation only
            // if the file has no more bytes. Codes such as Z_DATA_ERROR and Z_NEED_DICT fall
            // through to corruption.
            if (result == Z_STREAM_END) in_member_ = false;
            else if (result == Z_MEM_ERROR) throw std::bad_alloc();
            else if (result == Z_BUF_ERROR && !more) input_.fail_truncated("gzip");
            else if (result != Z_OK && result != Z_BUF_ERROR) input_.fail_corrupt("gzip");
            else if (produced == 0 && !more) input_.fail_truncated("gzip");
            if (produced > 0) return produced;
        }
    }
    std::size_t compressed_taken() const override { return input_.offset(); }

private:
    RawInput input_;
    z_stream stream_{};
    bool in_member_ = false;
};
#endif

#if defined(VANTREL_WITH_ZSTD)
constexpr std::size_t ZSTD_STEP = std::size_t{16} << 10;

// Keeps one DStream for the whole file: after a whole frame libzstd starts on the next by itself,
// so nothing is reset between them.
class ZstdStreamDecoder final : public DecodedInput {
public:
    explicit ZstdStreamDecoder(CompressedBytes bytes) : input_(std::move(bytes)), stream_(ZSTD_createDStream()) {
        if (stream_ == nullptr) throw std::bad_alloc();
    }
    ~ZstdStreamDecoder() override { ZSTD_freeDStream(stream_); }

    std::size_t read(char* destination, std::size_t max) override {
        for (;;) {
            const bool more = input_.has_bytes();
            // frame_whole_ starts false, so an empty file does not end here but is reported as
            // truncated below.
            if (!more && frame_whole_) return 0;
            // In steps, so that a failure names where the data went wrong;
            // they end at multiples of the step in the file, so that a frame
            // fails at the same byte when it is decoded on its own.
            const std::size_t step = ZSTD_STEP - input_.offset() % ZSTD_STEP;
            ZSTD_inBuffer in{input_.next(), std::min(input_.left(), step), 0};
            ZSTD_outBuffer out{destination, max, 0};
            const std::size_t result = ZSTD_decompressStream(stream_, &out, &in);
            if (ZSTD_isError(result)) {
                if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
                // The step's bytes count as taken: a failure leaves in.pos behind.
                input_.taken_up_to(input_.next() + in.size);
                input_.fail_corrupt("zstd");
            }
            input_.taken_up_to(input_.next() + in.pos);
            // 0: a frame is whole and all of it handed out.
            frame_whole_ = result == 0;
            // Output goes out even after the input has ended; only a call that yields none then
            // shows that the frame is incomplete.
            if (out.pos > 0) return out.pos;
            if (!more) input_.fail_truncated("zstd");
        }
    }
    std::size_t compressed_taken() const override { return input_.offset(); }

private:
    RawInput input_;
    ZSTD_DStream* stream_;
    bool frame_whole_ = false;
};
#endif

#if defined(VANTREL_WITH_LZMA)
class XzStreamDecoder final : public DecodedInput {
public:
    XzStreamDecoder(CompressedBytes bytes, unsigned threads) : input_(std::move(bytes)) {
        lzma_mt options{};
        options.flags = LZMA_CONCATENATED;
        // liblzma refuses a thread count of 0, so that becomes 1.
        options.threads = std::max(threads, 1u);
        // As xz -T0 decompresses: threads while a quarter of the memory holds them.
        options.memlimit_threading = lzma_physmem() / 4;
        // No hard limit: a file that needs more than the threading limit is decoded with fewer
        // threads rather than refused.
        options.memlimit_stop = UINT64_MAX;
        if (lzma_stream_decoder_mt(&stream_, &options) != LZMA_OK) throw std::bad_alloc();
    }
    ~XzStreamDecoder() override { lzma_end(&stream_); }

    std::size_t read(char* destination, std::size_t max) override {
        while (!ended_) {
            // Once false this stays false, as liblzma requires: going back to LZMA_RUN after
            // LZMA_FINISH is an error.
            const bool more = input_.has_bytes();
            stream_.next_in = input_.next();
            stream_.avail_in = input_.left();
            stream_.next_out = reinterpret_cast<std::uint8_t*>(destination);
            stream_.avail_out = max;
            // With concatenated streams the end is known only once told so.
            const lzma_ret result = lzma_code(&stream_, more ? LZMA_RUN : LZMA_FINISH);
            input_.taken_up_to(stream_.next_in);
            const std::size_t produced = static_cast<std::size_t>(stream_.next_out - reinterpret_cast<std::uint8_t*>(destination));
            // With LZMA_CONCATENATED this comes only after LZMA_FINISH, when the whole file has
            // been read. Output of this last call is still returned, and the next read gives 0.
            if (result == LZMA_STREAM_END) ended_ = true;
            else if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
            else if (result == LZMA_BUF_ERROR && !more) input_.fail_truncated("xz");
            else if (result != LZMA_OK) input_.fail_corrupt("xz");
            if (produced > 0) return produced;
        }
        return 0;
    }
    std::size_t compressed_taken() const override { return input_.offset(); }

private:
    RawInput input_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ended_ = false;
};
#endif

}  // namespace

#if defined(VANTREL_WITH_BZIP2)
std::unique_ptr<DecodedInput> bzip2_stream_decoder(CompressedBytes bytes) {
    return std::make_unique<Bzip2StreamDecoder>(std::move(bytes));
}
#endif
#if defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB)
// Both builds call their class GzipStreamDecoder, so one body serves whichever was compiled.
std::unique_ptr<DecodedInput> gzip_stream_decoder(CompressedBytes bytes) {
    return std::make_unique<GzipStreamDecoder>(std::move(bytes));
}
#endif
#if defined(VANTREL_WITH_ZSTD)
std::unique_ptr<DecodedInput> zstd_stream_decoder(CompressedBytes bytes) {
    return std::make_unique<ZstdStreamDecoder>(std::move(bytes));
}
#endif
#if defined(VANTREL_WITH_LZMA)
std::unique_ptr<DecodedInput> xz_stream_decoder(CompressedBytes bytes, unsigned threads) {
    return std::make_unique<XzStreamDecoder>(std::move(bytes), threads);
}
#endif

}  // namespace streams
#endif
