// The signal table of docs/signals.md, the manual's SIGNALS section and the
// README's summary say what okaygate's own table does (okaygate.hpp): each
// group of signals that the table treats alike is named together, in one
// entry that says what they do, and no entry names another group. A failure
// names the file, the entry and the signals to add or take out.
#include "okaygate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <string.h>

namespace {

using Names = std::set<std::string>;

// One entry of a page: the signals that it names, and what it says of them.
struct Entry {
    Names names;
    std::string text;
};

// A group of signals that the program's table treats alike, with the words
// that each page's entry for it must hold (empty: the page has none).
struct Group {
    std::string what;
    Names names;
    std::string in_signals_page, in_manual, in_readme;
};

// The name that the pages use: SIGIO, which the C library calls SIGPOLL.
std::string name_of(int signo) { return signo == SIGIO ? "SIGIO" : std::string("SIG") + sigabbrev_np(signo); }

std::string realtime_range() {
    return std::to_string(okaygate::first_realtime_signal) + " to " + std::to_string(okaygate::last_realtime_signal);
}

Names with_action(okaygate::Action action) {
    Names names;
    for (const okaygate::SignalRule& rule : okaygate::signal_table)
        if (rule.action == action) names.insert(name_of(rule.signo));
    return names;
}

Names joined(Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
}

std::vector<Group> groups() {
    using okaygate::Action;
    const Names end = with_action(Action::end), unless = with_action(Action::end_unless_ignored);
    return {
        {"signals that end it also when ignored at start", end, "also when it was ignored at start",
         "also when it was ignored at start", "docker stop"},
        {"signals that end it unless ignored at start", unless, "ignored at start stays ignored",
         "ignored at start stays ignored", "unless ignored at start"},
        {"signals that end it as PID 1", joined(end, unless), "as PID 1", "as PID 1", ""},
        {"signals that make a report", with_action(Action::report), "a report on standard error", "a report on standard error",
         "write a short report"},
        {"signals with no effect", joined(with_action(Action::ignore), {realtime_range()}), "no effect", "no effect", ""},
        {"signals with their default action", joined(with_action(Action::keep), {"SIGSTOP", "SIGKILL"}), "default action",
         "their default action", ""},
    };
}

std::string read_page(const std::string& name) {
    std::ifstream in(std::string(SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Names names_in(const std::string& text) {
    static const std::regex name("SIG[A-Z0-9]+|[0-9]+ to [0-9]+");
    Names names;
    for (auto at = std::sregex_iterator(text.begin(), text.end(), name); at != std::sregex_iterator(); ++at)
        names.insert(at->str());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The rows of the table headed "| Signal | Effect |": the signals that its
// first column names.
std::vector<Entry> signals_page_entries(const std::string& page) {
    std::vector<Entry> entries;
    bool in_table = false;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with("| Signal | Effect |")) {
            in_table = true;
        } else if (in_table && line.starts_with("|---")) {
            continue;
        } else if (in_table && line.starts_with("| ")) {
            const std::size_t second = line.find(" | ", 2);
            entries.push_back({names_in(line.substr(0, second)), line});
        } else if (in_table) {
            break;
        }
    }
    return entries;
}

// Each tagged paragraph of the SIGNALS section: the signals of its tag line.
std::vector<Entry> manual_entries(const std::string& page) {
    std::vector<Entry> entries;
    bool in_section = false, tag_next = false;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with(".SH")) {
            in_section = line == ".SH SIGNALS";
            tag_next = false;
        } else if (!in_section) {
            continue;
        } else if (line == ".TP") {
            tag_next = true;
        } else if (tag_next) {
            entries.push_back({names_in(line), line});
            tag_next = false;
        } else if (line == ".PP") {
            in_section = false;  // the paragraphs after the list name no group
        } else if (!entries.empty()) {
            entries.back().text += " " + line;
        }
    }
    return entries;
}

// The summary under "## Exit statuses": the stop that its table is about,
// then each clause of the paragraph that names the other signals.
std::vector<Entry> readme_entries(const std::string& page) {
    std::vector<Entry> entries;
    bool in_section = false;
    std::string paragraph;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with("## ")) {
            in_section = line == "## Exit statuses";
        } else if (in_section && line.starts_with("| run as |")) {
            // "| run as | on SIGTERM (`docker stop`, ...) | shown as |"
            const std::size_t from = line.find(" | ") + 3;
            const std::string cell = line.substr(from, line.find(" | ", from) - from);
            entries.push_back({names_in(cell.substr(0, cell.find('('))), cell});
        } else if (in_section && !line.empty() && !line.starts_with("|")) {
            paragraph += line + " ";
        }
    }
    std::istringstream clauses(paragraph);
    for (std::string clause; std::getline(clauses, clause, ';');)
        for (std::size_t from = 0; from < clause.size();) {
            const std::size_t stop = std::min(clause.find(". ", from), clause.size());
            const std::string sentence = clause.substr(from, stop - from);
            if (Names names = names_in(sentence); !names.empty()) entries.push_back({names, sentence});
            from = stop + 2;
        }
    return entries;
}

std::string listed(const Names& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list.empty() ? "none" : list;
}

std::string difference(const Names& a, const Names& b) {
    Names left;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(left, left.begin()));
    return listed(left);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Every group that the page speaks of has one entry that names exactly its
// signals and says the group's words, and every entry is such a one.
void check_page(const std::string& page, const std::vector<Entry>& entries, std::string Group::*words) {
    ASSERT_FALSE(entries.empty()) << page << ": no signal entries found where this test looks for them";
    std::vector<bool> matched(entries.size(), false);
    for (const Group& group : groups()) {
        const std::string& says = group.*words;
        if (says.empty()) continue;
        const auto exact = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.names == group.names; });
        if (exact != entries.end()) {
            matched[static_cast<std::size_t>(exact - entries.begin())] = true;
            EXPECT_NE(lower(exact->text).find(lower(says)), std::string::npos)
                << page << ": the entry that names the " << group.what << " (" << listed(group.names) << ") must say \"" << says
                << "\": " << exact->text;
            continue;
        }
        // The entry to mend: of those that say the group's words, the one
        // that names the most of its signals.
        auto near = entries.end();
        std::size_t most = 0;
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            if (lower(e->text).find(lower(says)) == std::string::npos) continue;
            Names shared;
            std::set_intersection(e->names.begin(), e->names.end(), group.names.begin(), group.names.end(),
                                  std::inserter(shared, shared.begin()));
            if (near == entries.end() || shared.size() > most) near = e, most = shared.size();
        }
        if (near == entries.end()) {
            ADD_FAILURE() << page << ": no entry names the " << group.what << ": " << listed(group.names);
            continue;
        }
        matched[static_cast<std::size_t>(near - entries.begin())] = true;
        ADD_FAILURE() << page << ": the entry for the " << group.what << " must name exactly " << listed(group.names)
                      << " as okaygate.hpp's signal_table does: add " << difference(group.names, near->names) << "; take out "
                      << difference(near->names, group.names) << "\n  the entry: " << near->text;
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(matched[i]) << page << ": this entry names " << listed(entries[i].names)
                                << ", which okaygate.hpp's signal_table does not treat alike: " << entries[i].text;
}

}  // namespace

TEST(SignalDocumentation, SignalsPageSaysWhatTheTableDoes) {
    check_page("docs/signals.md", signals_page_entries(read_page("docs/signals.md")), &Group::in_signals_page);
}

TEST(SignalDocumentation, ManualSaysWhatTheTableDoes) {
    check_page("okaygate.8.in", manual_entries(read_page("okaygate.8.in")), &Group::in_manual);
}

TEST(SignalDocumentation, ReadmeSaysWhatTheTableDoes) {
    check_page("README.md", readme_entries(read_page("README.md")), &Group::in_readme);
}

// A signal with two rows would be set up twice, the second row winning.
TEST(SignalDocumentation, EverySignalHasOneRow) {
    Names rows;
    for (const okaygate::SignalRule& rule : okaygate::signal_table)
        EXPECT_TRUE(rows.insert(name_of(rule.signo)).second)
            << name_of(rule.signo) << " has two rows in okaygate.hpp's signal_table";
}
