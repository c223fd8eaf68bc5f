#pragma once
// The two run modes, step by step. Each prints its completion line.

#include <cstdio>
#include <string>

#include "clipping/chunk_pipeline.hpp"

namespace driver {

// Each reads with as many threads as `parallelism` says, or as suit the
// input and the processors when it says nothing.
void run_simple(const std::string& input_path, const std::string& polygon_path, const std::string& output_path,
                const clipping::Parallelism* parallelism = nullptr);
void run_complete(const std::string& input_path, const std::string& polygon_path, const std::string& output_path,
                  const clipping::Parallelism* parallelism = nullptr);
// Writes a line to the stream, standard output unless told, and flushes it.
void say(const char* line, std::FILE* stream = stdout);

}  // namespace driver
