#include "driver/run_modes.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "clipping/geo_complete.hpp"
#include "clipping/geo_simple.hpp"
#include "clipping/located_node_chunks.hpp"
#include "clipping/many_complete.hpp"
#include "clipping/many_simple.hpp"
#include "clipping/parallel_reading.hpp"
#include "polygon/area_index.hpp"
#include "polygon/bounding_box.hpp"
#include "polygon/poly.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/compressed_input.hpp"
#include "streams/geo_base.hpp"
#include "support/fatal_error.hpp"

namespace driver {
namespace {

// Returns how many of the file's first bytes were found to hold no CR and no 0x1A.
template <class Handler>
std::size_t read_pass(const std::string& input_path, const char* pass_name, const streams::RunCommand& command,
                      Handler& handler, std::size_t known_plain = 0) {
    streams::InputSource input = streams::set_input(input_path, pass_name, command);
    input.stream->assume_plain_prefix(known_plain);
    reader::Tokenizer tokenizer(input);
    reader::parse_osm(handler, tokenizer);
    input.stream->decode_rest();
    const std::size_t plain = input.stream->delivered_in_place();
    input.stream->close();
    return plain;
}

// How a pass reads the input: with how many threads, and whether in the
// chunks of the file mapped, or else of its stream (decompressed, a pipe).
struct Reading {
    clipping::Parallelism parallelism;
    bool mapped = false;
};

// Reads the input with `pass` in chunks, each read ahead by the Work that
// make_work(the mapped input or null, the input's name) gives.
template <class Pass, class MakeWork>
void read_pass_in_chunks(const std::string& input_path, const char* pass_name, const streams::RunCommand& command,
                         Pass& pass, const Reading& reading, MakeWork make_work) {
    streams::InputSource input = streams::set_input(input_path, pass_name, command, false);
    std::optional<support::MappedFile> mapped;
    if (reading.mapped) mapped.emplace(input.stream->fd(), input_path);
    auto work = make_work(mapped ? &*mapped : nullptr, std::string_view(input.stream->path()));
    clipping::read_in_chunks(pass, work, input, mapped ? &*mapped : nullptr, reading.parallelism);
    if (!reading.mapped) input.stream->decode_rest();
    input.stream->close();
}

// A regular file of OSM XML is read in its mapping; a compressed file, a
// pipe or a device as the stream of its bytes, whose length is not known:
// every thread then.
// Only a regular file is looked into: opening a FIFO to look would hand its
// writer's first bytes to nobody.
Reading choose_reading(const std::string& input_path, const clipping::Parallelism* asked) {
    struct stat input;
    const bool regular = ::stat(input_path.c_str(), &input) == 0 && S_ISREG(input.st_mode);
    const bool mapped = regular && !streams::readable_compressed_file(input_path);
    if (asked != nullptr) return {*asked, mapped};
    return {clipping::parallelism_for(mapped ? static_cast<std::size_t>(input.st_size) : SIZE_MAX), mapped};
}

// Compares device and inode rather than paths, so that another spelling, a symbolic link or a hard
// link to the same file is recognised. A path that cannot be examined counts as a different file.
bool same_regular_file(const struct stat& a, const std::string& path) {
    struct stat b;
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The second pass reads the bytes the first one read, as far as the file
// system can tell: the same file, not written since.
bool unchanged_regular_file(const struct stat& before, const std::string& path) {
    struct stat now;
    // Size alone would miss a write that replaces bytes in place, hence the times, to the
    // nanosecond. The change time also shows a write after which the modification time was set
    // back. A `before` left all zero is no regular file and gives false.
    return S_ISREG(before.st_mode) && ::stat(path.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
           now.st_ino == before.st_ino && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Writing the output would empty the file it names before it is read.
void refuse_output_over_input(const std::string& input_path, const ClipArea& area, const std::string& output_path) {
    struct stat output;
    if (::stat(output_path.c_str(), &output) != 0 || !S_ISREG(output.st_mode)) return;
    for (const std::string* source : {&input_path, &area.polygon_path})
        if (!source->empty() && same_regular_file(output, *source))
            support::fail("output file " + output_path + " is the same file as " + *source);
}

polygon::BandIndex load_area(const ClipArea& area) {
    return area.box ? polygon::load_box(*area.box) : polygon::load_polygon(area.polygon_path);
}

// The second pass needs the bytes of the first again, which a pipe, a
// terminal or a device does not give. A path that names nothing, or a
// folder, fails when it is opened, as in simple clipping.
void refuse_input_read_once(const struct stat& input, bool described, const std::string& input_path) {
    if (described && !S_ISREG(input.st_mode) && !S_ISDIR(input.st_mode))
        support::fail("complete mode reads the input twice: " + input_path + " is not a regular file");
}

}  // namespace

void say(const char* line, std::FILE* stream) {
    std::fputs(line, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

namespace {

// A clip of the input to `polygon`, named in messages as `shown_as`;
// whether it wrote standard output.
bool clip_simple(const std::string& input_path, const polygon::BandIndex& polygon, const std::string& shown_as,
                 const std::string& output_path, const clipping::Parallelism* asked) {
    const Reading reading = choose_reading(input_path, asked);
    const clipping::Parallelism& parallelism = reading.parallelism;
    streams::Output output = streams::set_output(output_path);
    clipping::Simple_pass pass(polygon, output);
    const streams::RunCommand command{shown_as, output_path, false};
    if (parallelism.background_writer) output.write_in_background();
    if (parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "simple", command, pass, reading, [&](const support::MappedFile* mapped, std::string_view name) {
            return clipping::LoggedChunks<clipping::Simple_pass>(pass, polygon, mapped, name, parallelism);
        });
    } else {
        read_pass(input_path, "simple", command, pass);
    }
    output.finish_output();
    return output.is_standard_output();
}

bool clip_complete(const std::string& input_path, const polygon::BandIndex& polygon, const std::string& shown_as,
                   const std::string& output_path, const clipping::Parallelism* asked) {
    struct stat input_before = {};
    const bool described = ::stat(input_path.c_str(), &input_before) == 0;
    refuse_input_read_once(input_before, described, input_path);
    const streams::RunCommand command{shown_as, output_path, true};
    clipping::Marks marks;
    const Reading reading = choose_reading(input_path, asked);
    const clipping::Parallelism& parallelism = reading.parallelism;
    clipping::First_pass first(marks, polygon);
    std::size_t plain = 0;
    if (parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "pass 1 of 2", command, first, reading, [&](const support::MappedFile* mapped, std::string_view name) {
            return clipping::LoggedChunks<clipping::First_pass>(first, polygon, mapped, name, parallelism);
        });
    } else {
        plain = read_pass(input_path, "pass 1 of 2", command, first);
    }
    marks.publish();
    streams::Output output = streams::set_output(output_path);
    const bool unchanged = described && unchanged_regular_file(input_before, input_path);
    const bool skipping = unchanged && first.ids_first_and_only();
    auto make_second_pass = [&marks, skipping](streams::Output& pass_output) {
        clipping::Second_pass pass(marks, pass_output);
        if (skipping) pass.skip_unwanted();
        return pass;
    };
    clipping::Second_pass second = make_second_pass(output);
    if (parallelism.background_writer) output.write_in_background();
    if (parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "pass 2 of 2", command, second, reading, [&](const support::MappedFile*, std::string_view name) {
            return clipping::WrittenChunks<clipping::Second_pass, decltype(make_second_pass)>(output, make_second_pass,
                                                                                                 name);
        });
    } else {
        read_pass(input_path, "pass 2 of 2", command, second, unchanged ? plain : 0);
    }
    output.finish_output();
    return output.is_standard_output();
}

// Where standard output carries an extract, the line goes beside it.
void say_done(bool wrote_standard_output, const char* line) {
    say(line, wrote_standard_output ? stderr : stdout);
}

// Many outputs fill their buffers in turn: in smaller pieces than a single
// run's they stay fewer pages, each written by a thread of its own (100
// boxes, against 2 MiB: 0.74 of the time complete), yet each piece handed
// over wakes its writer on the ordering thread (1 MiB against 256 KiB: 0.89
// simple, 0.98 complete; 318 MiB at peak simple against 177).
constexpr std::size_t MANY_OUTPUTS_FLUSH_LIMIT = std::size_t{1} << 20;

// The outputs of many extracts, each opened as a single run opens its one.
class ManyOutputs {
public:
    explicit ManyOutputs(std::span<const ExtractTarget> extracts) {
        for (const ExtractTarget& extract : extracts) {
            owned_.emplace_back(new streams::Output(streams::set_output(extract.output_path)));
            owned_.back()->flush_past(MANY_OUTPUTS_FLUSH_LIMIT);
            outputs_.push_back(owned_.back().get());
        }
    }
    std::span<streams::Output* const> outputs() const { return outputs_; }
    void write_in_background() {
        for (streams::Output* output : outputs_) output->write_in_background();
    }

    // Every output written before any is put in place: a failure on the way
    // replaces none.
    void finish(const char* line) {
        bool on_standard_output = false;
        for (streams::Output* output : outputs_) {
            output->finish_writing();
            on_standard_output |= output->is_standard_output();
        }
        for (streams::Output* output : outputs_) output->put_in_place();
        say_done(on_standard_output, line);
    }

private:
    std::vector<std::unique_ptr<streams::Output>> owned_;
    std::vector<streams::Output*> outputs_;
};

std::vector<const polygon::BandIndex*> areas_of(std::span<const ExtractTarget> extracts) {
    std::vector<const polygon::BandIndex*> areas;
    for (const ExtractTarget& extract : extracts) areas.push_back(&extract.area);
    return areas;
}

// Workers locate the nodes in the areas; the pass decides the rest.
template <class Pass>
void read_many_pass(const std::string& input_path, const char* pass_name, const streams::RunCommand& command,
                    Pass& pass, const polygon::AreaIndex& areas, const Reading& reading) {
    if (reading.parallelism.threads <= 1) {
        read_pass(input_path, pass_name, command, pass);
        return;
    }
    read_pass_in_chunks(input_path, pass_name, command, pass, reading, [&](const support::MappedFile*, std::string_view name) {
        return clipping::LocatedNodeChunks<Pass>(pass, areas, name);
    });
}

}  // namespace

void run_simple(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                const clipping::Parallelism* asked) {
    const polygon::BandIndex polygon = load_area(area);
    refuse_output_over_input(input_path, area, output_path);
    say_done(clip_simple(input_path, polygon, area.as_typed(), output_path, asked), "Simple clipping done.");
}

void run_complete(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                  const clipping::Parallelism* asked) {
    const polygon::BandIndex polygon = load_area(area);
    refuse_output_over_input(input_path, area, output_path);
    say_done(clip_complete(input_path, polygon, area.as_typed(), output_path, asked),
             "Clipping with complete objects done.");
}

void run_simple_many(const std::string& input_path, std::span<const ExtractTarget> extracts,
                     const std::string& shown_as, const clipping::Parallelism* asked) {
    if (extracts.size() == 1)
        return say_done(clip_simple(input_path, extracts[0].area, shown_as, extracts[0].output_path, asked),
                        "Simple clipping done.");
    const streams::RunCommand command{shown_as, "", false};
    const Reading reading = choose_reading(input_path, asked);
    ManyOutputs outputs(extracts);
    if (reading.parallelism.background_writer) outputs.write_in_background();
    const polygon::AreaIndex areas(areas_of(extracts));
    clipping::Many_simple_pass pass(areas, outputs.outputs(), reading.parallelism.threads);
    read_many_pass(input_path, "simple", command, pass, areas, reading);
    outputs.finish("Simple clipping done.");
}

void run_complete_many(const std::string& input_path, std::span<const ExtractTarget> extracts,
                       const std::string& shown_as, const clipping::Parallelism* asked) {
    if (extracts.size() == 1)
        return say_done(clip_complete(input_path, extracts[0].area, shown_as, extracts[0].output_path, asked),
                        "Clipping with complete objects done.");
    const streams::RunCommand command{shown_as, "", true};
    struct stat input_before = {};
    const bool described = ::stat(input_path.c_str(), &input_before) == 0;
    refuse_input_read_once(input_before, described, input_path);
    const polygon::AreaIndex areas(areas_of(extracts));
    clipping::ManyMarks marks(extracts.size(), clipping::OwnedMarks::in_own_table);
    const Reading reading = choose_reading(input_path, asked);
    clipping::Many_first_pass first(marks, areas, static_cast<std::uint32_t>(extracts.size()),
                                    reading.parallelism.threads);
    std::size_t plain = 0;
    if (reading.parallelism.threads > 1) read_many_pass(input_path, "pass 1 of 2", command, first, areas, reading);
    else plain = read_pass(input_path, "pass 1 of 2", command, first);
    marks.publish();
    ManyOutputs outputs(extracts);
    if (reading.parallelism.background_writer) outputs.write_in_background();
    const bool unchanged = described && unchanged_regular_file(input_before, input_path);
    const bool skipping = unchanged && first.ids_first_and_only();
    clipping::Many_second_pass second(marks, outputs.outputs());
    if (skipping) second.skip_unwanted();
    if (reading.parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "pass 2 of 2", command, second, reading, [&](const support::MappedFile*, std::string_view name) {
            return clipping::Many_second_chunks(marks, outputs.outputs(), skipping, name);
        });
    } else {
        read_pass(input_path, "pass 2 of 2", command, second, unchanged ? plain : 0);
    }
    outputs.finish("Clipping with complete objects done.");
}

}  // namespace driver
