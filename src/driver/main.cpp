// vantrel in.osm in.poly out.osm [complete]: cuts an OSM XML file down to the
// area of a polygon. Three files clip simply, a fourth word keeps complete
// objects.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "driver/command_line.hpp"
#include "driver/run_modes.hpp"
#include "support/fatal_error.hpp"
#include "support/temporary_output.hpp"

namespace {

[[noreturn]] void fatal(const std::string& report) {
    support::remove_temporary_output();
    std::fflush(stdout);
    const std::string line = support::fatal_error_line(report);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

driver::ClipArea clip_area(const driver::CommandLine& line) {
    return line.box ? driver::ClipArea::of_box(*line.box) : driver::ClipArea(line.polygon);
}

void run(const driver::CommandLine& line) {
    using Action = driver::CommandLine::Action;
    switch (line.action) {
        case Action::simple:
            return driver::run_simple(line.input, clip_area(line), line.output);
        case Action::complete:
            return driver::run_complete(line.input, clip_area(line), line.output);
        case Action::usage:
            return driver::say(driver::USAGE_LINE);
        case Action::version:
            return driver::say("vantrel " VANTREL_VERSION);
        case Action::misuse:
            // Not asked for: a script must not take it for a done run.
            driver::say(driver::USAGE_LINE, stderr);
            std::_Exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe, and a file size limit, are reported as a failed
    // write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    support::remove_temporary_output_on_signals();
    try {
        run(driver::read_command_line(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))));
    } catch (const support::FatalError& error) {
        fatal(error.report());
    } catch (const std::bad_alloc&) {
        fatal("Out_of_memory");
    } catch (const std::exception& error) {
        fatal("Failure(\"" + std::string(error.what()) + "\")");
    }
    return 0;
}
