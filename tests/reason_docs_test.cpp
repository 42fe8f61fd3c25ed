// The reasons that docs/probe.md ("Why it waits") and the manual (exit
// status 1) give for a waiting okaygate are the probe's own lines
// (reason_lines.hpp, which the table of reasons holds to what the probe
// says): each line that they show is one of them, and each of them is
// shown. A failure names the page, the line, and what to write.
#include "reason_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace gate;

std::vector<std::string> lines_of(const std::string& name) {
    std::ifstream in(std::string(SOURCE_DIR) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of the list under "## Why it waits": every `…` span of its
// items, "…" standing for the marker's path.
std::vector<std::string> page_reasons() {
    std::vector<std::string> reasons;
    bool in_list = false;
    static const std::regex span("`([^`]*)`");
    for (const std::string& line : lines_of("docs/probe.md")) {
        if (line == "## Why it waits") in_list = true;
        if (!in_list) continue;
        if (line.starts_with("How it is asked")) break;
        if (!line.starts_with("- ") && !line.starts_with("  ")) continue;
        for (auto at = std::sregex_iterator(line.begin(), line.end(), span); at != std::sregex_iterator(); ++at) {
            std::string reason = (*at)[1];
            if (reason.starts_with("…")) reason = "/etc/i_am_okay" + reason.substr(std::string("…").size());
            reasons.push_back(reason);
        }
    }
    return reasons;
}

// The example lines of the manual's exit status 1, without "\-" and the
// line's start ("okaygate-ready: pid 1 is waiting: ").
std::vector<std::string> manual_reasons() {
    std::vector<std::string> reasons;
    bool in_status = false, in_example = false;
    static const std::regex start("^okaygate-ready: pid [0-9]+ is waiting: ");
    for (const std::string& line : lines_of("okaygate-ready.8.in")) {
        if (line.starts_with(".SH")) in_status = false;
        if (line == ".SH EXIT STATUS") continue;
        if (line == ".B 1") in_status = true;
        if (in_status && line == ".TP") break;
        if (!in_status) continue;
        if (line == ".EX" || line == ".EE") {
            in_example = line == ".EX";
        } else if (in_example) {
            reasons.push_back(std::regex_replace(std::regex_replace(line, std::regex(R"(\\-)"), "-"), start, ""));
        }
    }
    return reasons;
}

struct Page {
    const char* name;
    std::vector<std::string> (*reasons)();
};

class ReasonDocs : public testing::TestWithParam<Page> {};

TEST_P(ReasonDocs, ShowEveryLineOfTheProbesAndNoOther) {
    const Page& page = GetParam();
    const std::vector<std::string> shown = page.reasons();
    ASSERT_FALSE(shown.empty()) << page.name << " shows no reason line where this test looks for them";
    for (const std::string& line : shown)
        EXPECT_EQ(lines_matched(line), 1u) << page.name << " shows \"" << line
                                           << "\", which is none of the probe's reason lines (tests/reason_lines.hpp): "
                                              "write it as the probe writes it";
    for (const ReasonLine& reason : reason_lines) {
        bool found = false;
        for (const std::string& line : shown) found = found || is_of(reason.pattern, line);
        EXPECT_TRUE(found) << page.name << " shows no line of the probe's reason " << reason.name << " (\"" << reason.pattern
                           << "\", tests/reason_lines.hpp): add one";
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ReasonDocs,
                         testing::Values(Page{"docs/probe.md", page_reasons}, Page{"okaygate-ready.8.in", manual_reasons}),
                         [](const auto& info) {
                             return std::string(info.param.name) == "docs/probe.md" ? std::string("probe_page")
                                                                                    : std::string("manual");
                         });

}  // namespace
