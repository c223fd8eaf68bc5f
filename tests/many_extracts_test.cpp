// Many extracts in one reading: every output holds the bytes a run of its
// extract alone writes, in both modes, for nested, overlapping and empty
// extracts over every golden fixture and over the real extract.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "clipping/extract_marks.hpp"
#include "clipping/relation_closure.hpp"
#include "clipping_fixtures.hpp"
#include "driver/run_modes.hpp"
#include "polygon/bounding_box.hpp"
#include "run_binary.hpp"
#include "support/fatal_error.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// An extract as a single run is asked for it.
struct Area {
    std::optional<std::string> box;  // or the polygon file
    std::string polygon_path;
    driver::ClipArea clip_area() const { return box ? driver::ClipArea::of_box(*box) : driver::ClipArea(polygon_path); }
    polygon::BandIndex load() const { return box ? polygon::load_box(*box) : polygon::load_polygon(polygon_path); }
};

std::string number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

Area box(double left, double bottom, double right, double top) {
    return {number(left) + "," + number(bottom) + "," + number(right) + "," + number(top), ""};
}

// Boxes about the input's nodes: one holding them all, its left half, the
// lower quarter of that half (nested twice), a middle band overlapping both
// halves, and one holding none of them.
std::vector<Area> boxes_about(const std::string& input) {
    double low[2] = {180, 90}, high[2] = {-180, -90};
    for (const int axis : {0, 1}) {
        const std::string name = axis == 0 ? " lon=" : " lat=";
        for (std::size_t at = input.find(name); at != std::string::npos; at = input.find(name, at + 1)) {
            const std::size_t value = at + name.size() + 1;
            if (value > input.size() || (input[value - 1] != '"' && input[value - 1] != '\'')) continue;
            char* end = nullptr;
            const double number = std::strtod(input.c_str() + value, &end);
            if (end == input.c_str() + value || number < -180 || number > 180) continue;
            low[axis] = std::min(low[axis], number);
            high[axis] = std::max(high[axis], number);
        }
    }
    const double left = std::max(-180.0, std::min(low[0], high[0]) - 1), right = std::min(180.0, std::max(low[0], high[0]) + 1);
    const double bottom = std::max(-90.0, std::min(low[1], high[1]) - 1), top = std::min(90.0, std::max(low[1], high[1]) + 1);
    const double middle_x = (left + right) / 2, middle_y = (bottom + top) / 2;
    return {box(left, bottom, right, top), box(left, bottom, middle_x, top), box(left, bottom, middle_x, middle_y),
            box((left + middle_x) / 2, bottom, (middle_x + right) / 2, top), box(-179.5, -89.5, -179, -89)};
}

// What a run leaves: the output, or the failure's message.
std::string outcome_of(const std::string& output_path, const std::optional<std::string>& failure) {
    if (failure) return "failed: " + *failure + (fs::exists(output_path) ? " (an output written)" : "");
    return TempDir::read(output_path);
}

template <class Run>
std::optional<std::string> failure_of(Run&& run) {
    try {
        run();
    } catch (const support::FatalError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// Where two outputs part, shown briefly: the outputs may be megabytes.
std::string first_difference(const std::string& many, const std::string& alone) {
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(many.begin(), many.end(), alone.begin(), alone.end()).first - many.begin());
    return "at byte " + std::to_string(at) + " of " + std::to_string(many.size()) + " and " +
           std::to_string(alone.size()) + ": \"" + many.substr(at, 80) + "\" against \"" + alone.substr(at, 80) + "\"";
}

// Runs the areas one by one and all at once, and compares each output.
void expect_many_as_one_by_one(const std::string& input, const std::vector<Area>& areas, bool complete,
                               const std::string& what) {
    TempDir dir;
    std::vector<std::string> alone;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const std::string out = dir.file("alone-" + std::to_string(i) + ".osm");
        const auto failure = failure_of([&] {
            if (complete) driver::run_complete(input, areas[i].clip_area(), out);
            else driver::run_simple(input, areas[i].clip_area(), out);
        });
        alone.push_back(outcome_of(out, failure));
    }
    // One thread, and workers reading small chunks ahead with a thread
    // writing each output.
    const clipping::Parallelism one_thread{}, every_core{4, 4096, true};
    for (const clipping::Parallelism* parallelism : {&one_thread, &every_core}) {
        std::vector<driver::ExtractTarget> targets;
        for (std::size_t i = 0; i < areas.size(); ++i)
            targets.push_back({areas[i].load(), dir.file("many-" + std::to_string(i) + ".osm")});
        const auto failure = failure_of([&] {
            if (complete) driver::run_complete_many(input, targets, "--config extracts.json", parallelism);
            else driver::run_simple_many(input, targets, "--config extracts.json", parallelism);
        });
        for (std::size_t i = 0; i < areas.size(); ++i) {
            // A failure of the input fails every extract alike.
            const std::string many = outcome_of(targets[i].output_path, failure);
            EXPECT_TRUE(many == alone[i]) << what << (complete ? ", complete" : ", simple") << ", extract " << i
                                          << ", threads " << parallelism->threads << ": "
                                          << first_difference(many, alone[i]);
            fs::remove(targets[i].output_path);
        }
    }
}

class ManyExtracts : public testing::TestWithParam<std::string> {};

TEST_P(ManyExtracts, EveryOutputIsItsRunAlone) {
    const fs::path folder = clipping_fixture_root / GetParam();
    const std::string input = (folder / "in.osm").string();
    std::vector<Area> areas = boxes_about(TempDir::read(input));
    areas.insert(areas.begin() + 2, Area{std::nullopt, (folder / "poly").string()});
    for (const bool complete : {false, true}) expect_many_as_one_by_one(input, areas, complete, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ManyExtracts, testing::ValuesIn(clipping_fixture_names()));

// Past the extracts the shared marks can name one by one, an extract's
// objects are found through its own table alone.
TEST(ManyExtractsMany, AnExtractPastTheSingleOwnersIsItsRunAlone) {
    const fs::path folder = clipping_fixture_root / "relation_chain";
    const std::string input = (folder / "in.osm").string();
    for (const bool complete : {false, true}) {
        TempDir dir;
        std::vector<driver::ExtractTarget> targets;
        for (int i = 0; i < 254; ++i)
            targets.push_back({polygon::load_box("-179.5,-89.5,-179,-89"), dir.file(std::to_string(i) + ".osm")});
        targets.back().area = polygon::load_polygon((folder / "poly").string());
        const std::string alone = dir.file("alone.osm");
        if (complete) {
            driver::run_complete_many(input, targets, "--config x.json");
            driver::run_complete(input, (folder / "poly").string(), alone);
        } else {
            driver::run_simple_many(input, targets, "--config x.json");
            driver::run_simple(input, (folder / "poly").string(), alone);
        }
        EXPECT_EQ(TempDir::read(targets.back().output_path), TempDir::read(alone)) << (complete ? "complete" : "simple");
    }
}

// A relation that one extract keeps where it stands and another retries at
// the end of the document: each keeps it as its run alone does.
TEST(ManyExtractsRelations, ARelationDecidedForOneAndRetriedForAnotherIsTheirRunsAlone) {
    TempDir dir;
    const std::string input = dir.write(
        "in.osm",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm>\n<node id=\"1\" lat=\"1\" lon=\"1\"/>\n"
        "<node id=\"2\" lat=\"1\" lon=\"3\"/>\n"
        "<relation id=\"1\">\n<member type=\"node\" ref=\"1\" role=\"\"/>\n"
        "<member type=\"node\" ref=\"9\" role=\"\"/>\n<member type=\"node\" ref=\"2\" role=\"\"/>\n"
        "</relation>\n</osm>\n");
    const std::vector<Area> areas{box(0, 0, 2, 2), box(2, 0, 4, 2)};
    for (const bool complete : {false, true}) expect_many_as_one_by_one(input, areas, complete, "decided and retried");
}

// An id one extract alone keeps is held in the shared table alone; its mark
// stays when another extract marks it too, and goes when the id is marked
// again without it.
TEST(ExtractKindMarks, AnIdOneExtractKeepsKeepsItsMarkAsOthersMarkIt) {
    clipping::ExtractKindMarks<support::CompactIdTable<4>> marks(3);
    const auto marks_of = [&marks](support::ElementId id) {
        return std::vector<int>{marks.find_mark(0, id), marks.find_mark(1, id), marks.find_mark(2, id)};
    };
    const std::vector<clipping::ExtractMark> kept_by_1{{1, 1}}, kept_by_0{{0, 1}};
    marks.set_marks(10, kept_by_1);
    EXPECT_EQ(marks_of(10), (std::vector<int>{0, 1, 0}));
    marks.set_mark(2, 10, 2);
    EXPECT_EQ(marks_of(10), (std::vector<int>{0, 1, 2}));
    marks.set_marks(10, kept_by_0);
    EXPECT_EQ(marks_of(10), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(marks.find_mark(0, 11), support::NO_MARK);
}

// The relations of a queue added in two parts, on two threads, then joined:
// a relation names one of the later part, which is kept by a member.
TEST(RelationClosure, PartsJoinedDecideAsOneClosure) {
    using support::ObjectKind;
    clipping::RelationClosure whole, later;
    whole.begin_relation(1);
    whole.add_unmarked_member(ObjectKind::Relation, 2);
    whole.end_relation(false);
    later.begin_relation(2);
    later.add_unmarked_member(ObjectKind::Relation, 3);
    later.end_relation(false);
    later.begin_relation(3);
    later.end_relation(true);
    later.begin_relation(4);
    later.add_unmarked_member(ObjectKind::Relation, 5);
    later.end_relation(false);
    whole.append(later);
    whole.close();
    ASSERT_EQ(whole.size(), 4u);
    for (std::size_t relation = 0; relation < 4; ++relation)
        EXPECT_EQ(whole.kept(relation), relation < 3) << "relation " << whole.id(relation);
}

// Leaves every output as it was, with no temporary beside it.
TEST(ManyExtractsFailing, AFailureOfTheInputReplacesNoOutput) {
    TempDir dir;
    const std::string input = dir.write("in.osm", "<osm>\n<node id=\"1\" lat=\"1\" lon=\"1\"/>\n"
                                                 "<node id=\"2\" lat=\"1\" lon=\"x\"/>\n</osm>\n");
    for (const bool complete : {false, true}) {
        std::vector<driver::ExtractTarget> targets;
        for (const char* name : {"a.osm", "b.osm", "c.osm"})
            targets.push_back({polygon::load_box("0,0,2,2"), dir.write(name, "before")});
        const auto failure = failure_of([&] {
            if (complete) driver::run_complete_many(input, targets, "--config x.json");
            else driver::run_simple_many(input, targets, "--config x.json");
        });
        ASSERT_TRUE(failure);
        for (const driver::ExtractTarget& target : targets) EXPECT_EQ(TempDir::read(target.output_path), "before");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"a.osm", "b.osm", "c.osm", "in.osm"}));
    }
}

// The real extract cut into its border and boxes across it.
TEST(ManyExtractsReal, BorderAndBoxesAreEachTheirRunAlone) {
    const std::string shared_data = VANTREL_SHARED_DATA;
    const std::string archive = shared_data + "/liechtenstein.osm.bz2", border = shared_data + "/liechtenstein.poly";
    if (!fs::exists(archive) || !fs::exists(border))
        GTEST_SKIP() << "../shared/data is absent (" << shared_data << "): no real extract to clip";
    TempDir dir;
    const RunResult unpacked = run_program("bzcat", {archive});
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
    const std::string input = dir.write("liechtenstein.osm", unpacked.out);
    const std::vector<Area> areas{Area{std::nullopt, border}, box(9.4, 47.0, 9.55, 47.3), box(9.5, 47.0, 9.7, 47.3),
                                  box(9.45, 47.1, 9.6, 47.2), box(9.0, 46.0, 10.0, 48.0)};
    for (const bool complete : {false, true}) expect_many_as_one_by_one(input, areas, complete, "liechtenstein");
}

}  // namespace
