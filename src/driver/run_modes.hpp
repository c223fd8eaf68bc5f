#pragma once
// The two run modes, step by step. Each prints its completion line.

#include <string>

namespace driver {

void run_simple(const std::string& input_path, const std::string& polygon_path, const std::string& output_path);
void run_complete(const std::string& input_path, const std::string& polygon_path, const std::string& output_path);
// Writes a line to standard output and flushes it.
void say(const char* line);

}  // namespace driver
