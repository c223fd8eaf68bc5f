#pragma once
// The input and output of a run, which the driver makes and hands down: each
// pass's input read in large pieces, the output gathered and written in large
// pieces.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "streams/background_writer.hpp"
#include "streams/compressing_writer.hpp"
#include "streams/compressed_bytes.hpp"
#include "streams/foreign_input.hpp"
#include "streams/output_buffer.hpp"
#include "support/mapped_file.hpp"
#include "support/pipe_input.hpp"
#include "support/progress_line.hpp"

namespace streams {

inline constexpr std::size_t INPUT_AREA_SIZE = 4194304;
// The bytes of a mapped input delivered in place at once; each window's
// pages count as memory of the process until they are passed. Against a
// window of 4 MiB, on one core: 1.2 to 2.4 MiB less, time even or better.
inline constexpr std::size_t IN_PLACE_WINDOW = std::size_t{1} << 20;

// An open input file, read in text mode: CR LF is delivered as LF, a lone CR
// unchanged, and the first 0x1A ends the input. A compressed file that the
// build reads is read decompressed, text mode applied to the decompressed
// bytes; a file of another format fails at its first bytes. `pass` names the
// pass on the progress line.
class InputStream {
public:
    InputStream(int fd, std::string path, const char* pass = "reading", RunCommand command = {});
    std::size_t read(char* destination, std::size_t max);
    void close();

    // A regular file can be delivered in place, in its mapping, while text
    // mode leaves its bytes as they are. A reader takes either way first.
    // A compressed file is not: its mapping holds the compressed bytes.
    void map_whole_file();
    // The file's bytes in memory when they can be delivered in place, else null.
    char* in_place() const { return mapping_.data(); }
    std::size_t in_place_size() const { return mapping_.size(); }
    const std::string& path() const { return path_; }
    // How many bytes of the mapping after those delivered so far, at most max,
    // are delivered in place. 0 once no more are: from then on read() goes on
    // with the first byte not delivered.
    std::size_t next_in_place(std::size_t max);
    // The bytes in place before `before` are not needed again.
    void release_in_place_before(const char* before) { mapping_.release_before(before); }
    // The bytes delivered in place so far: they hold no CR and no 0x1A.
    std::size_t delivered_in_place() const { return delivered_in_place_; }
    // The file's first `bytes` are known to hold no CR and no 0x1A (the same
    // file, unchanged, was read before): they are delivered without a look.
    void assume_plain_prefix(std::size_t bytes) { checked_ = std::max(checked_, bytes); }
    // Looks at a few more bytes ahead of those delivered for CR and 0x1A.
    // Called between the reader's steps, the look overlaps its work instead
    // of waiting alone for the bytes to come from memory when delivered (one
    // core, real ids: simple 0.97 of the time on the border, 0.94 on the band).
    void check_ahead() {
        if (checked_ + CHECK_STEP <= check_until_) [[unlikely]] check_step();
    }

    // Whether every byte read() delivered so far is the file's own, text
    // mode having changed none and held none back.
    bool delivered_as_in_file() const { return !altered_ && !holding_cr_; }
    // read() goes on at the file's byte `offset`, which starts a line of
    // text that others have read so far (the first bytes are checked).
    void continue_at(std::size_t offset);
    // The progress line shows `done` bytes of the file read.
    void show_progress(std::size_t done) { progress_.advance(done); }
    // A compressed input is decoded to its end when its pass is over, the
    // bytes past the document dropped: a file cut short or damaged there
    // fails as well, and every check of the format is made.
    void decode_rest();
    // read() delivers `bytes` first, which it delivered before to a reader
    // that did not take them, then fails with `failure` when there is one.
    void read_again(std::string bytes, std::exception_ptr failure);
    int fd() const { return fd_; }

private:
    static constexpr std::size_t CHECK_STEP = 512;  // more than most elements have
    // How far beyond the bytes delivered the look goes: to the end of the
    // next window, so that delivering it finds all of it looked at, and no
    // further: the pages looked at count as memory of the process (a look
    // of 4 MiB ahead held 2.6 MiB more on one core, in the same time).
    static constexpr std::size_t CHECK_AHEAD = IN_PLACE_WINDOW;
    void check_step();
    std::size_t read_some(char* destination, std::size_t max);
    std::size_t read_on_at_start(char* destination, std::size_t got, std::size_t max);
    std::size_t read_signature(char* destination, std::size_t got, std::size_t max);
    void end_in_place();
    std::size_t read_held_back(char* destination, std::size_t max);

    int fd_ = -1;
    std::string path_;
    RunCommand command_;
    support::ProgressLine progress_;
    bool start_checked_ = false;  // the first bytes were looked at for another format
    std::size_t taken_ = 0;       // bytes of the file read or delivered in place
    bool holding_cr_ = false;  // a CR ended the last read; its LF may come next
    bool ended_ = false;       // 0x1A seen
    bool altered_ = false;     // text mode changed what read() delivered
    std::unique_ptr<DecodedInput> decoded_;  // a compressed file's bytes, decompressed
    std::unique_ptr<support::PipeInput> pipe_;  // for a pipe, its bytes moved through one of the process's own
    support::MappedFile mapping_;
    std::size_t delivered_in_place_ = 0;
    std::size_t checked_ = 0;      // the file's first bytes known to hold no CR and no 0x1A
    std::size_t check_until_ = 0;  // where looking ahead stops for now
    bool in_place_ended_ = false;
    std::string held_back_;  // read again first, from held_back_at_ on
    std::size_t held_back_at_ = 0;
    std::exception_ptr failure_;  // after them
};

// A source of input bytes: fills up to max bytes of destination and returns
// how many; 0 means the end of the input. A pass's input stream, read at most
// INPUT_AREA_SIZE bytes at a time, or a plain function (bytes that a test or
// a harness holds).
class ByteSource {
public:
    using Function = std::size_t (*)(char* destination, std::size_t max);
    ByteSource(Function function) : function_(function) {}
    explicit ByteSource(InputStream& stream) : stream_(&stream) {}
    std::size_t operator()(char* destination, std::size_t max) const {
        return stream_ != nullptr ? stream_->read(destination, std::min(max, INPUT_AREA_SIZE))
                                  : function_(destination, max);
    }

private:
    Function function_ = nullptr;
    InputStream* stream_ = nullptr;
};

// One pass's input, made by set_input: the file open in text mode, and the
// reader that the pass's tokenizer is created over. It stays where it was
// made, since both fields refer to the stream it holds, and closes that
// stream when it goes.
class InputSource {
    InputStream opened_;

public:
    InputSource(int fd, std::string path, const char* pass, RunCommand command, bool in_place = true)
        : opened_(fd, std::move(path), pass, std::move(command)) {
        if (in_place) opened_.map_whole_file();
    }
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;
    ~InputSource() { opened_.close(); }

    ByteSource tokenizer_source{opened_};
    InputStream* stream = &opened_;
};

// How set_output writes the file that an output names.
enum class OutputPlace {
    temporary,        // a regular file: beside it, put in its place by finish_output
    in_place,         // a pipe, a device: as the bytes come
    standard_output,  // the file of descriptor 1: in place, through it
};

// The output of a run, made by set_output: the file, and the buffer that
// gathers its text. The buffer is written out only past its flush limit
// (OUTPUT_FLUSH_LIMIT unless told otherwise),
// at an element's end, and by finish_output; an output that goes without
// finish_output (a failed run) drops what it still holds, once a write under
// way is done, and closes the file, removing a temporary.
class Output {
public:
    // A temporary is the one open_temporary_output made in `temporary_slot`.
    Output(int fd, std::string path, OutputPlace place, OutputCompression compression = OutputCompression::none,
           std::size_t temporary_slot = 0);
    // Output gathered in memory, piece by piece, for another output to take.
    Output() : gathering_(true), buffer_(OutputBuffer::Small{}) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    // One call per element, header line or closing tag.
    void output(std::string_view text) {
        buffer_.append(text);
        end_output_piece();
    }
    // The writer appends an element straight into the buffer, then ends the
    // piece, which is where the buffer may be written out.
    OutputBuffer& buffer() { return buffer_; }
    void end_output_piece() {
        if (gathering_) piece_ends_.push_back(buffer_.size());
        else if (buffer_.size() > flush_limit_) write_out();
    }
    // Writes what the buffer holds and closes the file; a temporary then
    // takes the place of the file it was made for.
    void finish_output() {
        finish_writing();
        put_in_place();
    }
    // The two steps of finish_output, for a run that puts several outputs
    // in place only once every one of them is written.
    void finish_writing();
    void put_in_place();
    // Whether the output goes where standard output does, which then is
    // no place for messages.
    bool is_standard_output() const { return place_ == OutputPlace::standard_output; }
    // From now on the buffer is written by a thread of its own, while the
    // next one fills (BackgroundWriter).
    void write_in_background();
    // The buffer is written out past `bytes` rather than OUTPUT_FLUSH_LIMIT;
    // a compressed output keeps its pieces as they are.
    void flush_past(std::size_t bytes) {
        if (!compressor_) flush_limit_ = bytes;
    }

    // The pieces of a gathered output, each output here in turn, so that the
    // file is written where it would have been had they come one by one.
    void take_pieces(const Output& gathered);
    // Two gathered outputs trade what they hold.
    void swap_gathered(Output& other) noexcept;
    // A gathered output, emptied.
    void clear_gathered();
    const char* gathered_bytes() const { return buffer_.data(); }
    // Where each piece gathered so far ends.
    std::span<const std::size_t> gathered_piece_ends() const { return piece_ends_; }

private:
    void write_out();

    int fd_ = -1;
    std::string path_;
    OutputPlace place_ = OutputPlace::in_place;
    std::size_t temporary_slot_ = 0;
    std::unique_ptr<BackgroundWriter> writer_;
    std::unique_ptr<CompressingWriter> compressor_;  // for a compressed output, in place of writer_
    bool gathering_ = false;
    std::size_t flush_limit_ = OUTPUT_FLUSH_LIMIT;
    OutputBuffer buffer_;
    std::vector<std::size_t> piece_ends_;  // gathered: where each piece ends in the buffer
};

// The file at path. A regular file, or none yet, is written under a
// temporary name and replaced only by finish_output; the file of standard
// output, or one that is not regular, is written as the bytes come.
Output set_output(const std::string& path);
// The file at path, opened for reading by the pass that the progress line
// names; `command` is the run's, for a failure that shows how to run it.
// In place when it can, unless `in_place` is false: then always through read().
InputSource set_input(const std::string& path, const char* pass = "reading", RunCommand command = {},
                      bool in_place = true);

}  // namespace streams
