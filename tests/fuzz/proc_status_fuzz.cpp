// libFuzzer target: /proc/PID/status (probe::rights_from). Any bytes:
// never a read outside them. A record as the kernel writes it: its ids,
// groups and effective capabilities read back exactly; cut short anywhere,
// either refused or read the same, never read in part.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string ids(FuzzedDataProvider& input, std::uint32_t& fs_id) {
    std::string line;
    for (int i = 0; i < 4; ++i) {
        const auto id = input.ConsumeIntegral<std::uint32_t>();
        line += "\t" + std::to_string(id);
        fs_id = id;
    }
    return line + "\n";
}

bool same(const probe::Rights& a, const probe::Rights& b) {
    return a.uid == b.uid && a.gid == b.gid && a.capabilities == b.capabilities && a.group_count == b.group_count &&
           std::equal(a.groups.begin(), a.groups.begin() + static_cast<std::ptrdiff_t>(a.group_count), b.groups.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(probe::rights_from(std::string_view(reinterpret_cast<const char*>(data), size)));

    FuzzedDataProvider input(data, size);
    // The kernel shows a name's line feeds and backslashes escaped.
    std::string name;
    for (const char c : input.ConsumeRandomLengthString(15)) name += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    std::uint32_t uid = 0, gid = 0;
    std::string record = "Name:\t" + name +
                         "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nNgid:\t0\nPid:\t7\nPPid:\t1\n"
                         "TracerPid:\t0\nUid:" +
                         ids(input, uid) + "Gid:" + ids(input, gid) + "FDSize:\t64\nGroups:\t";
    std::vector<std::uint32_t> groups(input.ConsumeIntegralInRange<std::size_t>(0, probe::max_groups + 2));
    for (auto& group : groups) record += std::to_string(group = input.ConsumeIntegral<std::uint32_t>()) + " ";
    const auto capabilities = input.ConsumeIntegral<std::uint64_t>();
    char effective[17];
    std::snprintf(effective, sizeof effective, "%016llx", static_cast<unsigned long long>(capabilities));
    record += "\nNStgid:\t7\nNSpid:\t7\nCapInh:\t0000000000000000\nCapPrm:\t" + std::string(effective) + "\nCapEff:\t" +
              effective + "\nCapBnd:\t000001ffffffffff\nSeccomp:\t0\n";

    const auto rights = probe::rights_from(record);
    if (groups.size() > probe::max_groups) {
        if (rights) abort();  // too many to take on: refused
        return 0;
    }
    if (!rights || rights->uid != uid || rights->gid != gid || rights->capabilities != capabilities ||
        rights->group_count != groups.size() || !std::equal(groups.begin(), groups.end(), rights->groups.begin()))
        abort();
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        const auto part = probe::rights_from(std::string_view(record).substr(0, cut));
        if (part && !same(*part, *rights)) abort();
        if (part && cut < record.find("\nCapEff:") + 26) abort();  // before CapEff's line feed
    }
    return 0;
}
