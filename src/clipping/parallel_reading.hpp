#pragma once
// A pass over the input with many threads, giving what one thread gives: the
// same output bytes, and on failure the same failure, at the same point, with
// the same bytes written. The ordering thread reads the head itself, takes the
// chunks the workers read ahead, in order, and reads whatever no chunk covers
// itself, from there to the end, through the input stream as one thread would.

#include <cstddef>
#include <string>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_log.hpp"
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
    LoggedChunks(Pass& pass, const polygon::BandIndex& polygon, const support::MappedFile& input,
                 const Parallelism& parallelism)
        : pass_(pass), polygon_(polygon), input_(input), tokenizer_(input),
          parser_(pass, tokenizer_) {
        pass.expect_many_threads(input, parallelism);
    }

    class ChunkReader {
    public:
        explicit ChunkReader(LoggedChunks& chunks)
            : recorder_(chunks.polygon_, unused_, chunks.pass_),
              tokenizer_(chunks.input_), parser_(recorder_, tokenizer_) {}
        const char* read(const char* start, const char* limit, ElementLog& log) {
            log.clear();
            recorder_.log_to(log);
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

    void apply(const ElementLog& log) {
        log.replay(pass_, [this](const char* start) {
            tokenizer_.move_to(start);
            parser_.read_construct();
        });
    }

private:
    Pass& pass_;
    const polygon::BandIndex& polygon_;
    const support::MappedFile& input_;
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
    WrittenChunks(streams::Output& output, MakePass make_pass, const support::MappedFile& input)
        : output_(output), make_pass_(make_pass), input_(input) {}

    class ChunkReader {
    public:
        explicit ChunkReader(WrittenChunks& chunks)
            : pass_(chunks.make_pass_(gathered_)),
              tokenizer_(chunks.input_), parser_(pass_, tokenizer_) {}
        // The pass writes into the result's own buffer, taken for the read,
        // so that a reader holds none between reads.
        const char* read(const char* start, const char* limit, streams::Output& result) {
            gathered_.swap_gathered(result);
            gathered_.clear_gathered();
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

    void apply(const streams::Output& gathered) { output_.take_pieces(gathered); }

private:
    streams::Output& output_;
    MakePass make_pass_;
    const support::MappedFile& input_;
};

// Reads the input with `pass`: through the stream of `input`, opened not in
// place, and in chunks of `mapped`, the same file mapped, handled by `work`.
template <class Work, class Pass>
void read_in_chunks(Pass& pass, Work& work, streams::InputSource& input, support::MappedFile& mapped,
                    Parallelism parallelism) {
    streams::InputStream& stream = *input.stream;
    std::size_t offset = 0;
    {
        reader::Tokenizer tokenizer(input);
        reader::Parser<Pass, reader::Grammar::Fast> head(pass, tokenizer);
        head.read_head();
        const char* const at = head.next_construct();
        if (!stream.delivered_as_in_file() || mapped.data() == nullptr) {
            head.read_rest();
            return;
        }
        offset = tokenizer.delivered_before(at);
    }
    const char* const data = mapped.data();
    const char* at = data + offset;
    {
        ChunkPipeline<Work> pipeline(work, mapped, at, parallelism);
        const char* stop = nullptr;
        while (const auto* result = pipeline.chunk_at(at, stop)) {
            work.apply(*result);
            at = stop;
            stream.show_progress(static_cast<std::size_t>(at - data));
        }
    }
    stream.continue_at(static_cast<std::size_t>(at - data));
    reader::Tokenizer tokenizer(input);
    tokenizer.follows(std::string_view(data, static_cast<std::size_t>(at - data)));
    reader::Parser<Pass, reader::Grammar::Fast> rest(pass, tokenizer);
    rest.read_rest();
}

}  // namespace clipping
