#pragma once
// A pass over the input with many threads, giving what one thread gives: the
// same output bytes, and on failure the same failure, at the same point, with
// the same bytes written. The ordering thread reads the head itself, takes the
// chunks the workers read ahead, in order, and reads whatever no chunk covers
// itself, from there to the end, through the input stream as one thread would.
// A mapped file's chunks are cut in its mapping; a stream's (a decompressed
// file, a pipe) are taken from it into buffers, and the bytes not read in
// chunks go back to it.

#include <cstddef>
#include <optional>
#include <string>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_log.hpp"
#include "clipping/stream_chunks.hpp"
#include "polygon/poly.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "support/input_place.hpp"
#include "support/mapped_file.hpp"

namespace clipping {

// Workers log what they work out about a chunk's elements; the pass takes
// it, and reads the other elements again itself.
template <class Pass>
class LoggedChunks {
public:
    using Result = ElementLog;
    // `mapped`: the input mapped whole, or null for a stream named `name`.
    LoggedChunks(Pass& pass, const polygon::BandIndex& polygon, const support::MappedFile* mapped,
                 std::string_view name, const Parallelism& parallelism)
        : pass_(pass), polygon_(polygon), name_(name), tokenizer_(name), parser_(pass, tokenizer_) {
        pass.expect_many_threads(mapped, parallelism);
    }

    class ChunkReader {
    public:
        explicit ChunkReader(LoggedChunks& chunks)
            : recorder_(chunks.polygon_, unused_, chunks.pass_),
              tokenizer_(chunks.name_), parser_(recorder_, tokenizer_) {}
        const char* read(const ChunkBytes& bytes, const char* start, const char* limit, ElementLog& log) {
            log.clear();
            recorder_.log_to(log);
            tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
            tokenizer_.move_to(start);
            const support::UnreportedFailures unreported;
            [[maybe_unused]] const auto judging = recorder_.judging();
            return parser_.read_constructs_before(limit);
        }
        // The ways of a log read before the marks froze, judged once they
        // are: whether the log has such ways, and whether they were judged.
        static bool may_judge_again(const ElementLog& log) { return ElementRecorder<Pass>::may_judge_again(log); }
        bool judge_again(ElementLog& log) { return recorder_.judge_again(log); }

    private:
        ElementLog unused_;
        ElementRecorder<Pass> recorder_;
        reader::Tokenizer tokenizer_;
        reader::Parser<ElementRecorder<Pass>, reader::Grammar::Fast> parser_;
    };
    static_assert(JudgeAgainAheadHook<ChunkReader, ElementLog>);
    static_assert(reader::ConstructStartHook<ElementRecorder<Pass>>);

    void apply(const ElementLog& log, const ChunkBytes& bytes) {
        tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
        log.replay(pass_, [this](const char* start) {
            tokenizer_.move_to(start);
            parser_.read_construct();
        });
    }

private:
    Pass& pass_;
    const polygon::BandIndex& polygon_;
    const std::string_view name_;
    reader::Tokenizer tokenizer_;  // the elements the pass reads again
    reader::Parser<Pass, reader::Grammar::Fast> parser_;
};

// Workers run a writing pass of their own on a chunk, gathering its output;
// the ordering thread's output takes the pieces. Pass is made from
// `make_pass(output)`.
template <class Pass, class MakePass>
class WrittenChunks {
public:
    using Result = streams::Output;
    // `name` names the input.
    WrittenChunks(streams::Output& output, MakePass make_pass, std::string_view name)
        : output_(output), make_pass_(make_pass), name_(name) {}

    class ChunkReader {
    public:
        explicit ChunkReader(WrittenChunks& chunks)
            : pass_(chunks.make_pass_(gathered_)),
              tokenizer_(chunks.name_), parser_(pass_, tokenizer_) {}
        // The pass writes into the result's own buffer, taken for the read,
        // so that a reader holds none between reads.
        const char* read(const ChunkBytes& bytes, const char* start, const char* limit, streams::Output& result) {
            gathered_.swap_gathered(result);
            gathered_.clear_gathered();
            tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
            tokenizer_.move_to(start);
            const support::UnreportedFailures unreported;
            const char* const stop = parser_.read_constructs_before(limit);
            result.swap_gathered(gathered_);
            return stop;
        }

    private:
        streams::Output gathered_;
        Pass pass_;
        reader::Tokenizer tokenizer_;
        reader::Parser<Pass, reader::Grammar::Fast> parser_;
    };

    void apply(const streams::Output& gathered, const ChunkBytes&) { output_.take_pieces(gathered); }

private:
    streams::Output& output_;
    MakePass make_pass_;
    const std::string_view name_;
};

// Reads the input with `pass`: through the stream of `input`, opened not in
// place, and in chunks of `mapped`, the same file mapped, or when null, of
// the stream, handled by `work`.
template <class Work, class Pass>
void read_in_chunks(Pass& pass, Work& work, streams::InputSource& input, support::MappedFile* mapped,
                    Parallelism parallelism) {
    streams::InputStream& stream = *input.stream;
    reader::TextPlace place;
    std::optional<StreamChunks> stream_chunks;
    {
        reader::Tokenizer tokenizer(input);
        reader::Parser<Pass, reader::Grammar::Fast> head(pass, tokenizer);
        head.read_head();
        const char* const at = head.next_construct();
        if (mapped != nullptr) {
            if (!stream.delivered_as_in_file() || mapped->data() == nullptr) {
                head.read_rest();
                return;
            }
            place.offset = tokenizer.delivered_before(at);
        } else {
            place = tokenizer.text_place(at);
            stream_chunks.emplace(stream, tokenizer.held_from(at), place.offset, parallelism.chunk_bytes,
                                  ChunkPipeline<Work, StreamChunks>::slot_count(parallelism));
        }
    }
    if (mapped != nullptr) {
        MappedChunks chunks(*mapped, mapped->data() + place.offset, parallelism.chunk_bytes);
        ChunkPipeline<Work, MappedChunks> pipeline(work, chunks, place.offset, parallelism);
        const ChunkBytes* bytes = nullptr;
        while (const auto* result = pipeline.next_chunk(bytes)) {
            work.apply(*result, *bytes);
            stream.show_progress(pipeline.at());
        }
        place.offset = pipeline.at();
    } else {
        ChunkPipeline<Work, StreamChunks> pipeline(work, *stream_chunks, place.offset, parallelism);
        pipeline.start_place(place);
        const ChunkBytes* bytes = nullptr;
        while (const auto* result = pipeline.next_chunk(bytes)) work.apply(*result, *bytes);
        place = pipeline.place();
    }
    reader::Tokenizer tokenizer(input);
    if (mapped != nullptr) {
        stream.continue_at(place.offset);
        tokenizer.follows(std::string_view(mapped->data(), place.offset));
    } else {
        stream_chunks->hand_back_from(place.offset);
        tokenizer.follows(place);
    }
    reader::Parser<Pass, reader::Grammar::Fast> rest(pass, tokenizer);
    rest.read_rest();
}

}  // namespace clipping
