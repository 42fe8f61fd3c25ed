// The zone module in process, against the C library's localtime_r on the
// same zone files and TZ strings: every zone file of the machine's tzdata
// at each of its own transitions (one second before, and at it) and at
// instants past 2037, where the footer's rules hold. No root, no process:
// the whole of tzdata in well under a second. The black-box tables
// (time_zone_test.cpp) remain the end-to-end proof.
#include "../zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
const fs::path zoneinfo = "/usr/share/zoneinfo";

// What the C library shows at `second` with TZ set to `tz`, in the
// module's terms; empty where localtime_r gives nothing.
std::optional<zone::CivilTime> c_library_time(zone::Seconds second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return zone::CivilTime{
        std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

void use_tz(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

std::string text(const std::optional<zone::CivilTime>& t) {
    if (!t) return "(none)";
    char out[64];
    std::snprintf(out, sizeof out, "%lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(t->year), t->month, t->day, t->hour,
                  t->minute, t->second);
    return out;
}

// Instants past the 64-bit data of any file: the footer's rules.
std::vector<zone::Seconds> far_instants() {
    std::vector<zone::Seconds> at;
    for (const std::int64_t year_start : {2'177'452'800LL /* 2039 */, 2'208'988'800LL /* 2040 */, 4'102'444'800LL /* 2100 */})
        for (int day = 0; day < 366; day += 7)
            for (const int hour : {0, 1, 2, 3, 5, 12, 23}) at.push_back(year_start + day * 86'400LL + hour * 3'600LL);
    return at;
}

// Where the module deliberately differs from this C library on the files of
// tzdata: none is known; a file listed here is left out, with why.
const std::set<std::string> known_differences{};

std::uint64_t big_endian(const unsigned char* p, std::uint32_t width) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) value = value << 8 | p[i];
    return value;
}

zone::Seconds transition(const zone::FileView& file, std::uint32_t i) {
    const std::uint64_t raw = big_endian(file.transitions + std::size_t{i} * file.width, file.width);
    return file.width == 4 ? static_cast<std::int32_t>(raw) : static_cast<zone::Seconds>(raw);
}

}  // namespace

TEST(ZoneModule, EveryZoneFileAtItsTransitionsAndBeyondLikeTheCLibrary) {
    if (!fs::exists(zoneinfo / "America/New_York")) GTEST_SKIP() << "no tzdata on this machine";
    std::size_t files = 0, compared = 0;
    const std::vector<zone::Seconds> far = far_instants();
    for (const auto& entry : fs::recursive_directory_iterator(zoneinfo)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const std::string name = fs::relative(entry.path(), zoneinfo).string();
        if (known_differences.contains(name)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::optional<zone::Zone> parsed = zone::from_tzif(bytes.data(), bytes.size());
        if (!parsed) {
            EXPECT_TRUE(bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 4) != "TZif")
                << name << ": a zone file that the module refuses";
            continue;
        }
        ++files;
        use_tz(":" + entry.path().string());
        std::vector<zone::Seconds> instants = far;
        for (std::uint32_t i = 0; i < parsed->file.count; ++i) {
            const zone::Seconds t = transition(parsed->file, i);
            instants.insert(instants.end(), {t - 1, t});
        }
        for (const zone::Seconds second : instants) {
            const auto mine = zone::local_time(*parsed, second), theirs = c_library_time(second);
            ++compared;
            if (text(mine) != text(theirs)) {
                ADD_FAILURE() << name << " at " << second << ": " << text(mine) << ", the C library " << text(theirs);
                break;  // one line per file
            }
        }
    }
    EXPECT_GT(files, 300u) << "too few zone files: is tzdata installed whole?";
    RecordProperty("instants", static_cast<int>(compared));
}

// POSIX TZ strings, with no file behind them, every three hours over two
// years (a leap year among them) and at far instants: the C library gives
// the same. Strings whose daylight time names no rules are left out: the
// C library takes those rules from a rule file (the black-box tests).
TEST(ZoneModule, PosixStringsLikeTheCLibrary) {
    const std::vector<std::string> strings{
        "UTC0", "IST-5:30", "LMT-0:53:28", "<+0545>-5:45", "XST5XDT,M3.2.0,M11.1.0", "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "EST+5EDT+4,M3.2.0/2:30:15,M11.1.0/1:00", "XST3XDT,J60/2,J300/2", "XST3XDT,0/0,365/25",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "IST-2IDT,M3.4.4/26,M10.5.0", "<-03>3<-02>,0/0,J365/25", "XST-1XDT,M2.5.0,M10.5.6/23",
        "XST5XDT,M3.2.0", "EST5xx", "EST5EDT,Q", "XST-24XDT-23,M1.1.1/-167,M12.5.6/167", "XST+24XDT,J59/0,J61/0",
        "XST0XDT,M3.1.3,M10.2.5",
        // Offsets and names at their limits, rule times and numbers past 16 bits.
        "XXX24", "XXX-24", "XXX24:59:59", "XXX25", "<AB>3", "<ABC>3", "<A1+>-3", "ABC3DEF,M3.2.0,M11.1.0",
        "XST5XDT,M3.2.0/70000,M11.1.0/-70000", "XST5XDT,M65539.1.0,M11.1.0", "XST5XDT,J365/24,J1/0", "XST5XDT,0/0,366/0",
        "XST5XDT,M2.5.4,M2.1.6", "XST5XDT,M12.5.1/25,M1.1.2/-1",
        // Rules that fail part way.
        "EST5EDT,M0.1.0,M11.1.0", "EST5EDT,M3.2.0,M", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.9.9,M11.1.0", "EST5EDT,M3",
        "EST5EDT,J,J300",
        // Julian days at their limits (J0 and J366 refused), minutes and
        // seconds at 59 and at 60, change times that are equal on both sides
        // of the equator, a month past the table in a leap year.
        "XST5XDT,J0,J300", "XST5XDT,J366,J300", "XST5XDT,J1/0,J365/0", "XXX3:59:59", "XXX3:60", "XXX3:00:60",
        "XXX-3:60:60XDT-4:59:60,M3.2.0,M11.1.0", "XST5XDT,M3.2.0,M3.2.0", "XST-10XDT,M10.1.0/2,M10.1.0/2",
        "XST5XDT,J100/5,J100/5", "EST5EDT,M14.1.0,M11.1.0",
        // A weekday of 7, refused part way; a month past the table whose
        // day comes out as 0 in a leap year; two changes at one instant.
        "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,M14.1.6,M11.1.0", "XST5XDT,J100/2,J100/3"};
    std::vector<zone::Seconds> instants = far_instants();
    for (zone::Seconds t = 1'703'980'800 /* 2023-12-31 */; t < 1'767'225'600 /* 2026-01-01 */; t += 3 * 3'600)
        instants.push_back(t);
    // The years 2000 (leap), 2100 (not leap) and 1900, around February's end
    // and the year's turn; before year 1; the last second the calendar
    // holds, and one past it.
    for (const zone::Seconds day : {951'696'000LL /* 2000-02-28 */, 4'107'456'000LL /* 2100-02-28 */,
                                    -2'203'977'600LL /* 1900-02-28 */, 946'598'400LL /* 1999-12-31 */})
        for (zone::Seconds t = day - 86'400; t < day + 3 * 86'400; t += 3'600) instants.push_back(t);
    // The calendar's 400-year eras before year 0: each side of their first
    // day (1 March of -400, -800, -2000) and of the leap day before it.
    for (const zone::Seconds era_start : {-74'784'816'000LL, -87'407'596'800LL, -125'275'939'200LL})
        for (const zone::Seconds t : {era_start - 86'401, era_start - 86'400, era_start - 1, era_start, era_start + 1})
            instants.push_back(t);
    instants.insert(instants.end(),
                    {-62'167'219'200LL /* 0000-01-01 */, -62'198'755'200LL /* -0001-01-01 */, 67'768'036'191'676'799LL,
                     67'768'036'191'676'800LL, -67'768'040'609'740'801LL, -67'768'040'609'740'800LL});
    for (const std::string& tz : strings) {
        const zone::PosixZone posix = zone::from_posix(tz.c_str());
        ASSERT_FALSE(posix.daylight_without_rules) << tz;
        use_tz(tz);
        for (const zone::Seconds second : instants) {
            // The one known difference: past the year 5,881,580 the C
            // library's change times overflow its int ((year - 1970) * 365)
            // and wrap; the module's do not. Only strings with rules differ.
            constexpr zone::Seconds c_library_rules_overflow = 185'539'000'000'000LL;
            if (second > c_library_rules_overflow && std::string(tz).find(',') != std::string::npos) continue;
            const auto mine = zone::local_time(posix.zone, second), theirs = c_library_time(second);
            if (text(mine) != text(theirs)) {
                ADD_FAILURE() << tz << " at " << second << ": " << text(mine) << ", the C library " << text(theirs);
                break;
            }
        }
    }
}

// What `date` shows at each of `seconds` with TZ set to `tz`, one run for
// them all.
std::vector<std::string> date_shows(const std::string& tz, const std::vector<zone::Seconds>& seconds) {
    const fs::path list = fs::temp_directory_path() / ("okaygate-instants-" + std::to_string(getpid()));
    {
        std::ofstream out(list);
        for (const zone::Seconds second : seconds) out << "@" << second << "\n";
    }
    const std::string command = "TZ='" + tz + "' date -f " + list.string() + " '+%Y/%m/%d %H:%M:%S'";
    std::vector<std::string> lines;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 64> line{};
        while (std::fgets(line.data(), line.size(), pipe) != nullptr)
            lines.emplace_back(line.data(), std::strcspn(line.data(), "\n"));
        pclose(pipe);
    }
    fs::remove(list);
    return lines;
}

// Daylight time named without rules takes a rule file's transitions, moved
// to the string's own offsets, as the C library does with posixrules. The
// C library moves the transitions of the file in place, once per process,
// so it is asked through `date`, a process of its own for each string.
TEST(ZoneModule, DaylightWithoutRulesTakesTheRuleFile) {
    const fs::path rules_path = zoneinfo / "posixrules";
    if (!fs::exists(rules_path)) GTEST_SKIP() << "no posixrules on this machine";
    std::ifstream in(rules_path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto rules = zone::from_tzif(bytes.data(), bytes.size());
    ASSERT_TRUE(rules);
    for (const std::string tz : {"CET-1CEST", "GMT0BST", "XST3XDT5", "AAA0BBB,"}) {
        const zone::PosixZone posix = zone::from_posix(tz.c_str());
        ASSERT_TRUE(posix.daylight_without_rules) << tz;
        const auto ruled = zone::with_rules_of(posix.zone, *rules);
        ASSERT_TRUE(ruled) << tz;
        std::vector<zone::Seconds> instants;
        for (std::uint32_t i = 0; i < ruled->file.count; ++i)
            instants.insert(instants.end(), {transition(ruled->file, i) - 3 * 3'600, transition(ruled->file, i) + 3 * 3'600});
        const std::vector<std::string> shown = date_shows(tz, instants);
        ASSERT_EQ(shown.size(), instants.size()) << tz;
        for (std::size_t i = 0; i < instants.size(); ++i)
            ASSERT_EQ(text(zone::local_time(*ruled, instants[i])), shown[i]) << tz << " at " << instants[i];
    }
}

// What is not a zone file is refused whole, never read past its end.
TEST(ZoneModule, MalformedBytesAreRefused) {
    const std::string valid = [] {
        std::ifstream in(zoneinfo / "Europe/Berlin", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    if (valid.empty()) GTEST_SKIP() << "no tzdata on this machine";
    const auto parses = [](const std::string& b) {
        return zone::from_tzif(reinterpret_cast<const unsigned char*>(b.data()), b.size()).has_value();
    };
    EXPECT_TRUE(parses(valid));
    for (std::size_t cut : {0ul, 4ul, 43ul, 44ul, valid.size() / 2}) EXPECT_FALSE(parses(valid.substr(0, cut))) << cut;
    std::string bad_version = valid;
    bad_version[4] = '5';
    EXPECT_FALSE(parses(bad_version));
    std::string no_magic = valid;
    no_magic[0] = 'X';
    EXPECT_FALSE(parses(no_magic));
}

// The default rules of daylight time named without rules, where no rule
// file can be found (TZDIR names an empty folder): the United States'.
TEST(ZoneModule, DaylightWithoutRulesAndNoRuleFileTakesTheDefaultRules) {
    const fs::path empty = fs::temp_directory_path() / ("okaygate-no-zones-" + std::to_string(getpid()));
    fs::create_directories(empty);
    setenv("TZDIR", empty.c_str(), 1);
    struct Removed {
        const fs::path& folder;
        ~Removed() {
            unsetenv("TZDIR");
            std::error_code ignored;
            fs::remove(folder, ignored);
        }
    } removed{empty};
    std::vector<zone::Seconds> instants;
    for (zone::Seconds t = 1'703'980'800 /* 2023-12-31 */; t < 1'767'225'600 /* 2026-01-01 */; t += 3'600) instants.push_back(t);
    for (const std::string tz : {"CET-1CEST", "XST3XDT5", "GMT0BST"}) {
        const zone::PosixZone posix = zone::from_posix(tz.c_str());
        const std::vector<std::string> shown = date_shows(tz, instants);
        ASSERT_EQ(shown.size(), instants.size()) << tz;
        for (std::size_t i = 0; i < instants.size(); ++i)
            ASSERT_EQ(text(zone::local_time(posix.zone, instants[i])), shown[i]) << tz << " at " << instants[i];
    }
}

namespace {

// A zone file made to order (version `version`, 64-bit data after an empty
// version 1 block): transitions at `times` into `types` of the type table
// `table` ({offset, daylight}), with a footer.
struct TypeSpec {
    std::int32_t offset;
    bool daylight;
};
std::string tzif(char version, const std::vector<std::int64_t>& times, const std::vector<unsigned char>& types,
                 const std::vector<TypeSpec>& table, const std::string& footer) {
    const auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    const auto header = [&](std::string& out, std::uint32_t count, std::uint32_t type_count, std::uint32_t chars) {
        out += "TZif";
        out += version;
        out.append(15, '\0');
        for (const std::uint32_t n : {0u, 0u, 0u, count, type_count, chars}) be(out, n, 4);
    };
    std::string out;
    if (version == '\0') {
        header(out, static_cast<std::uint32_t>(times.size()), static_cast<std::uint32_t>(table.size()), 4);
        for (const std::int64_t t : times) be(out, static_cast<std::uint32_t>(t), 4);
    } else {
        header(out, 0, 1, 4);
        be(out, 0, 4);
        out += std::string("\0\0", 2);
        out += std::string("UTC\0", 4);
        header(out, static_cast<std::uint32_t>(times.size()), static_cast<std::uint32_t>(table.size()), 4);
        for (const std::int64_t t : times) be(out, static_cast<std::uint64_t>(t), 8);
    }
    for (const unsigned char type : types) out += static_cast<char>(type);
    for (const TypeSpec& type : table) {
        be(out, static_cast<std::uint32_t>(type.offset), 4);
        out += static_cast<char>(type.daylight);
        out += '\0';
    }
    out += std::string("ABC\0", 4);
    if (version != '\0') out += "\n" + footer + "\n";
    return out;
}

std::optional<zone::Zone> parse(const std::string& bytes) {
    return zone::from_tzif(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

// A file or folder removed however the test leaves its scope, a failed
// assertion too.
struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Zone files made to order: every version byte the format allows (and no
// other), transitions that are equal, unsorted or of a type out of range
// (refused, so UTC: never a crash), a first type that is daylight time,
// and each instant at and around the last transition, against the C
// library reading the same bytes.
TEST(ZoneModule, ZoneFilesMadeToOrder) {
    const std::vector<TypeSpec> table{{3'600, true}, {0, false}, {7'200, false}};
    const std::vector<std::int64_t> times{-1'000'000'000, 0, 1'000'000'000, 2'000'000'000};
    const std::vector<unsigned char> types{1, 0, 2, 1};
    for (const char version : {'\0', '2', '3', '4'})
        EXPECT_TRUE(parse(tzif(version, times, types, table, "XST0"))) << "version byte " << int(version);
    for (const char version : {'1', '5', 'A'})
        EXPECT_FALSE(parse(tzif(version, times, types, table, "XST0"))) << "version byte " << int(version);
    EXPECT_FALSE(parse(tzif('2', {0, 0}, {0, 1}, table, "XST0"))) << "equal transition times";
    EXPECT_FALSE(parse(tzif('2', {10, 5}, {0, 1}, table, "XST0"))) << "unsorted transition times";
    EXPECT_FALSE(parse(tzif('2', {10}, {3}, table, "XST0"))) << "a type out of range";

    for (const char version : {'\0', '2'}) {
        // A file of its own each: the C library reads a file again only when
        // its inode or modification time (in seconds) has changed.
        const fs::path file =
            fs::temp_directory_path() / ("okaygate-made-zone-" + std::to_string(getpid()) + "-" + std::to_string(int(version)));
        const std::string bytes = tzif(version, times, types, table, "XST-2");
        const RemovedAtEnd made_file{file};
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const auto made = parse(bytes);
        ASSERT_TRUE(made);
        std::vector<zone::Seconds> instants{-2'000'000'000, 2'100'000'000, 4'000'000'000};
        for (const std::int64_t t : times) instants.insert(instants.end(), {t - 1, t, t + 1});
        // Through `date`: the C library keeps some of a file's state across
        // tzset() calls in one process.
        const std::vector<std::string> shown = date_shows(":" + file.string(), instants);
        EXPECT_EQ(shown.size(), instants.size());
        for (std::size_t i = 0; i < std::min(shown.size(), instants.size()); ++i)
            EXPECT_EQ(text(zone::local_time(*made, instants[i])), shown[i])
                << "version " << int(version) << " at " << instants[i];
    }
}

// The format's limits: a file needs one type of local time and takes 256 at
// the most, each with a daylight flag of 0 or 1; no header may count more
// standard/wall or UT/local indicators than types (the version 1 header of
// a version 2 file included, whose data is skipped), as the C library
// refuses such files.
TEST(ZoneModule, ZoneFilesAtTheFormatsLimits) {
    EXPECT_FALSE(parse(tzif('2', {}, {}, {}, "XST0"))) << "no type of local time";
    const std::vector<TypeSpec> one{{3'600, false}};
    std::string daylight_two = tzif('2', {}, {}, one, "XST0");
    constexpr std::size_t version_1_block = 44 + 6 + 4, daylight_flag = version_1_block + 44 + 4;
    ASSERT_EQ(daylight_two[daylight_flag], '\0');
    EXPECT_TRUE(parse(daylight_two));
    daylight_two[daylight_flag] = 2;
    EXPECT_FALSE(parse(daylight_two)) << "a daylight flag of 2";
    EXPECT_TRUE(parse(tzif('2', {}, {}, std::vector<TypeSpec>(256, {0, false}), "XST0"))) << "256 types";
    EXPECT_FALSE(parse(tzif('2', {}, {}, std::vector<TypeSpec>(257, {0, false}), "XST0"))) << "257 types";

    // One more indicator than types, counted in the header that starts at
    // `header` and present in its data, which ends at `data_end`.
    const auto extra_indicator = [](std::string bytes, std::size_t header, std::size_t data_end, std::size_t field) {
        bytes[header + field + 3] = 2;  // one type in each header made here
        bytes.insert(data_end, 2, '\0');
        return bytes;
    };
    constexpr std::size_t universal_count = 20, standard_count = 24;
    const std::string v2 = tzif('2', {}, {}, one, "XST0");
    const std::size_t v2_data_end = v2.size() - std::string("\nXST0\n").size();
    const std::string v1 = tzif('\0', {}, {}, one, "");
    for (const std::size_t field : {universal_count, standard_count}) {
        EXPECT_FALSE(parse(extra_indicator(v2, version_1_block, v2_data_end, field))) << "version 2 header, field " << field;
        EXPECT_FALSE(parse(extra_indicator(v2, 0, version_1_block, field))) << "version 1 header, field " << field;
        EXPECT_FALSE(parse(extra_indicator(v1, 0, v1.size(), field))) << "version 1 file, field " << field;
    }
}

// A rule file (posixrules) for daylight time named without rules, at its
// edges, against `date` with the same TZDIR: one with a single type, fewer
// than daylight rules need (the string's own default rules hold), and one
// whose standard offset changed over time.
TEST(ZoneModule, RuleFilesAtTheirEdgesLikeDate) {
    const fs::path folder = fs::temp_directory_path() / ("okaygate-rules-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const RemovedAtEnd removed{folder};
    struct Unset {
        ~Unset() { unsetenv("TZDIR"); }
    } unset;
    setenv("TZDIR", folder.c_str(), 1);
    const std::vector<std::int64_t> times{100'000'000, 1'000'000'000, 1'100'000'000, 1'200'000'000, 1'300'000'000};
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"one_type", tzif('2', {}, {}, {{-18'000, false}}, "EST5")},
        {"standard_offset_changed",
         tzif('2', times, {1, 0, 2, 0, 2}, {{-18'000, false}, {-14'400, true}, {-21'600, false}}, "CST6CDT,M3.2.0,M11.1.0")},
    };
    std::vector<zone::Seconds> instants;
    for (zone::Seconds t = 50'000'000; t < 1'400'000'000; t += 5'000'000) instants.push_back(t);
    // Around each transition, every half hour for ten hours each way: the
    // string's own offsets move the file's transitions by hours, and which
    // of the file's standard offsets they are moved from (the last, as the
    // C library takes it, not the first) shows only there.
    for (const std::int64_t t : times)
        for (std::int64_t half_hours = -20; half_hours <= 20; ++half_hours) instants.push_back(t + half_hours * 1'800);
    for (const auto& file : files) {
        { std::ofstream(folder / "posixrules", std::ios::binary | std::ios::trunc) << file.bytes; }
        const auto rules = parse(file.bytes);
        ASSERT_TRUE(rules) << file.name;
        for (const std::string tz : {"CET-1CEST", "XST3XDT5"}) {
            const zone::PosixZone posix = zone::from_posix(tz.c_str());
            const auto ruled = zone::with_rules_of(posix.zone, *rules);
            const zone::Zone used = ruled ? *ruled : posix.zone;
            const std::vector<std::string> shown = date_shows(tz, instants);
            ASSERT_EQ(shown.size(), instants.size()) << file.name << " " << tz;
            for (std::size_t i = 0; i < instants.size(); ++i)
                ASSERT_EQ(text(zone::local_time(used, instants[i])), shown[i]) << file.name << " " << tz << " at " << instants[i];
        }
    }
}
