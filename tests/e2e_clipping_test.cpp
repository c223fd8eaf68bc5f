// Golden files: every folder under tests/fixtures/clipping holds an input, a
// polygon and the outputs of both modes, worked out by hand from the clipping
// rules. The binary runs on copies, so a fault can never overwrite a fixture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clipping_fixtures.hpp"
#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Mode {
    std::vector<std::string> extra_args;
    std::string expected_file;
    std::string done_line;
};

const Mode simple_mode{{}, "expected_simple.osm", "Simple clipping done.\n"};
const Mode complete_mode{{"complete"}, "expected_complete.osm", "Clipping with complete objects done.\n"};

class E2eClipping : public testing::TestWithParam<std::string> {
protected:
    void check(const Mode& mode) {
        const fs::path folder = clipping_fixture_root / GetParam();
        TempDir dir;
        const std::string in = dir.write("in.osm", TempDir::read((folder / "in.osm").string()));
        const std::string poly = dir.write("in.poly", TempDir::read((folder / "poly").string()));
        const std::string out = dir.file("out.osm");
        std::vector<std::string> args{in, poly, out};
        args.insert(args.end(), mode.extra_args.begin(), mode.extra_args.end());

        const RunResult run = run_vantrel(args);

        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, mode.done_line);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(TempDir::read(out), TempDir::read((folder / mode.expected_file).string()));
    }
};

TEST_P(E2eClipping, Simple) { check(simple_mode); }

TEST_P(E2eClipping, Complete) { check(complete_mode); }

INSTANTIATE_TEST_SUITE_P(, E2eClipping, testing::ValuesIn(clipping_fixture_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
