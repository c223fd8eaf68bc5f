// vantrel in.osm in.poly out.osm [complete]: cuts an OSM XML file down to the
// area of a polygon. Three arguments clip simply, four keep complete objects.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "driver/run_modes.hpp"
#include "support/fatal_error.hpp"
#include "support/temporary_output.hpp"

namespace {

[[noreturn]] void fatal(const std::string& report) {
    support::remove_temporary_output();
    std::fflush(stdout);
    const std::string line = commons::fatal_error_line(report);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe, and a file size limit, are reported as a failed
    // write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    support::remove_temporary_output_on_signals();
    try {
        if (argc == 4) {
            driver::run_simple(argv[1], argv[2], argv[3]);
        } else if (argc == 5) {
            driver::run_complete(argv[1], argv[2], argv[3]);
        } else {
            driver::say("Usage: vantrel in.osm in.poly out.osm [complete]");
        }
    } catch (const commons::FatalError& error) {
        fatal(error.report());
    } catch (const std::bad_alloc&) {
        fatal("Out_of_memory");
    } catch (const std::exception& error) {
        fatal("Failure(\"" + std::string(error.what()) + "\")");
    }
    return 0;
}
