#include "driver/run_modes.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "clipping/geo_complete.hpp"
#include "clipping/geo_simple.hpp"
#include "clipping/parallel_reading.hpp"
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

// Reads the input with `pass` in chunks, each read ahead by the Work that
// make_work(mapped input) gives.
template <class Pass, class MakeWork>
void read_pass_in_chunks(const std::string& input_path, const char* pass_name, const streams::RunCommand& command,
                         Pass& pass, const clipping::Parallelism& parallelism, MakeWork make_work) {
    streams::InputSource input = streams::set_input(input_path, pass_name, command, false);
    support::MappedFile mapped(input.stream->fd(), input_path);
    auto work = make_work(mapped);
    clipping::read_in_chunks(pass, work, input, mapped, parallelism);
    input.stream->close();
}

// A compressed file is read by one thread behind its decoder: the chunks
// cut the mapped file, which holds the compressed bytes.
// Only a regular file is looked into: opening a FIFO to look would hand its
// writer's first bytes to nobody.
clipping::Parallelism choose_parallelism(const std::string& input_path, const clipping::Parallelism* asked) {
    struct stat input;
    if (::stat(input_path.c_str(), &input) != 0 || !S_ISREG(input.st_mode)) return clipping::Parallelism{};
    if (streams::readable_compressed_file(input_path)) return clipping::Parallelism{};
    if (asked != nullptr) return *asked;
    return clipping::parallelism_for(static_cast<std::size_t>(input.st_size));
}

bool same_regular_file(const struct stat& a, const std::string& path) {
    struct stat b;
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The second pass reads the bytes the first one read, as far as the file
// system can tell: the same file, not written since.
bool unchanged_regular_file(const struct stat& before, const std::string& path) {
    struct stat now;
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

// Where standard output carries the extract, the line goes beside it.
void say_done(const streams::Output& output, const char* line) {
    say(line, output.is_standard_output() ? stderr : stdout);
}

}  // namespace

void say(const char* line, std::FILE* stream) {
    std::fputs(line, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void run_simple(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                const clipping::Parallelism* asked) {
    const polygon::BandIndex polygon = load_area(area);
    refuse_output_over_input(input_path, area, output_path);
    const clipping::Parallelism parallelism = choose_parallelism(input_path, asked);
    streams::Output output = streams::set_output(output_path);
    clipping::Simple_pass pass(polygon, output);
    const streams::RunCommand command{area.as_typed(), output_path, false};
    if (parallelism.background_writer) output.write_in_background();
    if (parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "simple", command, pass, parallelism, [&](const support::MappedFile& mapped) {
            return clipping::LoggedChunks<clipping::Simple_pass>(pass, polygon, mapped, parallelism);
        });
    } else {
        read_pass(input_path, "simple", command, pass);
    }
    output.finish_output();
    say_done(output, "Simple clipping done.");
}

void run_complete(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                  const clipping::Parallelism* asked) {
    const polygon::BandIndex polygon = load_area(area);
    refuse_output_over_input(input_path, area, output_path);
    struct stat input_before = {};
    const bool described = ::stat(input_path.c_str(), &input_before) == 0;
    refuse_input_read_once(input_before, described, input_path);
    const streams::RunCommand command{area.as_typed(), output_path, true};
    clipping::Marks marks;
    const clipping::Parallelism parallelism = choose_parallelism(input_path, asked);
    clipping::First_pass first(marks, polygon);
    std::size_t plain = 0;
    if (parallelism.threads > 1) {
        read_pass_in_chunks(input_path, "pass 1 of 2", command, first, parallelism, [&](const support::MappedFile& mapped) {
            return clipping::LoggedChunks<clipping::First_pass>(first, polygon, mapped, parallelism);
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
        read_pass_in_chunks(input_path, "pass 2 of 2", command, second, parallelism, [&](const support::MappedFile& mapped) {
            return clipping::WrittenChunks<clipping::Second_pass, decltype(make_second_pass)>(output, make_second_pass,
                                                                                                 mapped);
        });
    } else {
        read_pass(input_path, "pass 2 of 2", command, second, unchanged ? plain : 0);
    }
    output.finish_output();
    say_done(output, "Clipping with complete objects done.");
}

}  // namespace driver
