// The probe's readers of /proc records, in process: records cut short or
// built to mislead are refused (or, for maps, never handed on), where an
// earlier reader took a part of them. The fuzz targets of tests/fuzz/
// check the same properties on records of every shape.
#include "records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string status_head = "Name:\tokaygate\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t7\nPPid:\t1\n";

// A status record's tail with `count` supplementary groups, 4 and 24 first.
std::string tail_with_groups(std::size_t count) {
    std::string groups = "4 24 ";
    for (std::size_t i = 2; i < count; ++i) groups += std::to_string(1000 + i) + " ";
    return "FDSize:\t64\nGroups:\t" + groups + "\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n";
}
const std::string status_tail = tail_with_groups(2);
constexpr std::size_t most_groups = 256;  // that the probe takes on, as its rights for the opens it asks about

struct StatusCase {
    const char* name;
    std::string record;
    bool taken;
    std::size_t group_count = 2;
};

class StatusRecord : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusRecord, IsTakenOnlyWhole) {
    const StatusCase& c = GetParam();
    const auto rights = probe::rights_from(c.record);
    ASSERT_EQ(rights.has_value(), c.taken);
    if (rights) {
        EXPECT_EQ(rights->uid, 1000u);
        EXPECT_EQ(rights->gid, 1001u);
        ASSERT_EQ(rights->group_count, c.group_count);
        EXPECT_EQ(rights->groups[1], 24u);
        EXPECT_EQ(rights->groups[c.group_count - 1], c.group_count == 2 ? 24u : 1000 + c.group_count - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatusRecord,
    testing::Values(
        StatusCase{"whole", status_head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\n" + status_tail, true},
        // Its file-system id, the fourth, missing: it was taken as 0, root.
        StatusCase{"uid_line_of_three_ids", status_head + "Uid:\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\n" + status_tail,
                   false},
        StatusCase{"gid_line_of_five_ids",
                   status_head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\t7\n" + status_tail, false},
        StatusCase{"a_word_among_the_ids",
                   status_head + "Uid:\t1000\t1000\tx\t1000\nGid:\t1001\t1001\t1001\t1001\n" + status_tail, false},
        // Cut inside the groups: a part of a group id is another group.
        StatusCase{"cut_inside_the_groups",
                   status_head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\nGroups:\t4 2", false},
        // As many groups as can be taken on, and one more: refused, never cut.
        StatusCase{"groups_as_many_as_taken",
                   status_head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\n" + tail_with_groups(most_groups),
                   true, most_groups},
        StatusCase{
            "groups_one_more_than_taken",
            status_head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\n" + tail_with_groups(most_groups + 1),
            false},
        StatusCase{"an_id_past_32_bits",
                   status_head + "Uid:\t1000\t1000\t1000\t4294968296\nGid:\t1001\t1001\t1001\t1001\n" + status_tail, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatRecord, IsTakenOnlyThroughItsStartTime) {
    std::string record = "42 (a) b\nc) S 7";
    for (int field = 5; field <= 21; ++field) record += " 0";
    record += " 123456 4096 0\n";
    const auto whole = probe::stat_from(record);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->state, 'S');
    EXPECT_EQ(whole->parent, 7);
    EXPECT_EQ(whole->started, 123456u);
    // Cut inside the start time, or right after it: a part of it would
    // tell a reused pid from the process followed.
    for (const std::size_t cut : {record.find(" 123456") + 4, record.find(" 4096")})
        EXPECT_FALSE(probe::stat_from(std::string_view(record).substr(0, cut))) << cut;
    EXPECT_FALSE(probe::stat_from("42 (a) S 7 0 0\n"));
}

TEST(FdinfoRecord, FlagsAreTheKernelsLineOnly) {
    EXPECT_EQ(probe::flags_from("pos:\t0\nflags:\t0100002\nmnt_id:\t17\n"), 0100002);
    // A descriptor of fanotify lists "flags:" of its own, after the
    // kernel's; without the kernel's line, there are no flags.
    EXPECT_FALSE(probe::flags_from("pos:\t0\nfanotify flags:0 event-flags:8000\n"));
    EXPECT_FALSE(probe::flags_from("pos:\t0\nflags:\t01000"));  // cut before its line feed
}

TEST(MapsLines, ALineLongerThanTheBufferIsSkippedWhole) {
    // The tail of a path too long for the buffer reads like a mapping of
    // its own: it is never handed on as a line.
    const std::string forged = "00400000-00401000 r-xp 00000000 08:01 4242 /forged";
    const std::string text = "00400000-00401000 r-xp 00000000 08:01 17 /" + std::string(100, 'a') + forged + "\n" +
                             "00500000-00501000 r-xp 00000000 08:01 18 /real\n" + "00600000-00601000 r-xp 00000000 08:01 19 /cut";
    std::size_t at = 0;
    std::vector<std::string> lines;
    probe::each_line<80>(
        [&](char* into, std::size_t room) {
            const std::size_t count = std::min({room, text.size() - at, std::size_t{7}});
            std::copy_n(text.data() + at, count, into);
            at += count;
            return static_cast<long>(count);
        },
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
    ASSERT_EQ(lines.size(), 1u);
    const auto mapping = probe::mapping_from(lines[0]);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->inode, 18u);
    EXPECT_EQ(mapping->path, "/real");
}

// /proc/PID/limits as the kernel writes it: the soft limit of open files,
// whole, or none.
std::string limits_with(const std::string& open_files) {
    return "Limit                     Soft Limit           Hard Limit           Units     \n"
           "Max processes             96333                96333                processes \n"
           "Max open files            " +
           open_files + "Max locked memory         8388608              8388608              bytes     \n";
}

TEST(LimitsRecord, OpenFilesAreTheSoftLimitWhole) {
    EXPECT_EQ(probe::open_files_limit_from(limits_with("1024                 524288               files     \n")), 1024u);
    EXPECT_FALSE(probe::open_files_limit_from(limits_with("unlimited            unlimited            files     \n")));
    // Cut inside the soft limit, or anywhere before the line feed after
    // the row: a part of the limit would be another limit.
    const std::string whole = limits_with("1024                 524288               files     \n");
    for (const std::size_t cut : {whole.find("1024") + 2, whole.find("524288"), whole.find("files") + 5})
        EXPECT_FALSE(probe::open_files_limit_from(std::string_view(whole).substr(0, cut))) << cut;
    // Only the kernel's row, at the start of a line.
    EXPECT_FALSE(probe::open_files_limit_from("Limit  Max open files 7 7 files\n"));
}

// /proc/devices as the kernel writes it: a list of character devices, an
// empty line, a list of block devices.
const std::string devices =
    "Character devices:\n  1 mem\n  4 /dev/vc/0\n 10 misc\n254 gpiochip\n\n"
    "Block devices:\n  7 loop\n  8 sd\n259 blkext\n";

struct DevicesCase {
    const char* name;
    std::string record;
    bool character;
    unsigned major;
    std::optional<bool> served;
};
void PrintTo(const DevicesCase& c, std::ostream* out) { *out << c.name; }

class DevicesRecord : public testing::TestWithParam<DevicesCase> {};

TEST_P(DevicesRecord, ADriverIsAWholeLineOfItsList) {
    const DevicesCase& c = GetParam();
    EXPECT_EQ(probe::serves_major(c.record, c.character, c.major), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DevicesRecord,
    testing::Values(DevicesCase{"character_served", devices, true, 10, true},
                    DevicesCase{"character_of_three_digits", devices, true, 254, true},
                    DevicesCase{"block_served", devices, false, 259, true},
                    // A major of the other list, or one only the start of
                    // a listed one, or a digit of a name: not served.
                    DevicesCase{"character_only_in_the_block_list", devices, true, 7, false},
                    DevicesCase{"block_only_in_the_character_list", devices, false, 1, false},
                    DevicesCase{"the_start_of_a_major", devices, true, 25, false},
                    DevicesCase{"a_number_in_a_name", devices, true, 0, false},
                    // Cut inside a major: its start is no major; cut before
                    // the character devices' list ends: no answer.
                    DevicesCase{"cut_inside_a_major", devices.substr(0, devices.find("254") + 2), true, 25, std::nullopt},
                    DevicesCase{"cut_inside_the_character_list", devices.substr(0, devices.find(" 10")), true, 10, std::nullopt},
                    DevicesCase{"cut_before_the_block_list", devices.substr(0, devices.find("Block")), false, 7, std::nullopt},
                    DevicesCase{"no_heading", "  1 mem\n", true, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
