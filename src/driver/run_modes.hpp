#pragma once
// The two run modes, step by step. Each prints its completion line.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "clipping/chunk_pipeline.hpp"
#include "polygon/poly.hpp"

namespace driver {

// What a run clips to: the polygon file at polygon_path, or the box
// "LEFT,BOTTOM,RIGHT,TOP" given with --bbox.
struct ClipArea {
    ClipArea(std::string polygon_file) : polygon_path(std::move(polygon_file)) {}
    ClipArea(const char* polygon_file) : polygon_path(polygon_file) {}
    static ClipArea of_box(std::string box) {
        ClipArea area("");
        area.box = std::move(box);
        return area;
    }
    // How the command line gave it, for a message that shows a command.
    std::string as_typed() const { return box ? "--bbox " + *box : polygon_path; }

    std::string polygon_path;
    std::optional<std::string> box;
};

// Each reads with as many threads as `parallelism` says, or as suit the
// input and the processors when it says nothing.
void run_simple(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                const clipping::Parallelism* parallelism = nullptr);
void run_complete(const std::string& input_path, const ClipArea& area, const std::string& output_path,
                  const clipping::Parallelism* parallelism = nullptr);
// One extract of many written in one reading of the input.
struct ExtractTarget {
    polygon::BandIndex area;     // loaded and checked
    std::string output_path;     // as it is to be opened (resolved against the config's directory)
};
// `shown_as` is how the command line named the extracts ("--config extracts.json"), for messages that
// show a command. Each output holds what run_simple or run_complete writes for its extract alone; a
// failure leaves every output as a failed run leaves its one. One extract is cut as those do it.
void run_simple_many(const std::string& input_path, std::span<const ExtractTarget> extracts,
                     const std::string& shown_as, const clipping::Parallelism* parallelism = nullptr);
void run_complete_many(const std::string& input_path, std::span<const ExtractTarget> extracts,
                       const std::string& shown_as, const clipping::Parallelism* parallelism = nullptr);
// Writes a line to the stream, standard output unless told, and flushes it.
void say(const char* line, std::FILE* stream = stdout);

}  // namespace driver
