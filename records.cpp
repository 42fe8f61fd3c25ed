// The kernel's records about a process, and the text helpers that they
// are read with (records.hpp).

#include "records.hpp"

#include <algorithm>

namespace probe {

std::string_view part_of(std::string_view text, std::size_t from, std::size_t count) {
    from = std::min(from, text.size());
    return {text.data() + from, std::min(count, text.size() - from)};
}

std::optional<Number> leading_number(std::string_view text, unsigned base) {
    Number number{0, 0};
    for (; number.length < text.size(); ++number.length) {
        const char c = text[number.length];
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                               : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                      : base;
        if (digit >= base) break;
        if (number.value > (UINT64_MAX - digit) / base) return std::nullopt;
        number.value = number.value * base + digit;
    }
    if (number.length == 0) return std::nullopt;
    return number;
}

std::optional<std::uint64_t> whole_number(std::string_view text, unsigned base) {
    const auto number = leading_number(text, base);
    if (!number || number->length != text.size()) return std::nullopt;
    return number->value;
}

std::optional<pid_t> pid_of(std::string_view name) {
    constexpr std::uint64_t pid_max = 4'194'304;  // the kernel's PID_MAX_LIMIT
    const auto pid = whole_number(name);
    if (!pid || *pid == 0 || *pid > pid_max) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

namespace {

// The value of the line that starts with `key` ("\nUid:"), up to its line
// feed, which must be there; nullopt where the line is missing or cut off.
std::optional<std::string_view> line_value(std::string_view record, std::string_view key) {
    const std::size_t at = record.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = part_of(record, at + key.size());
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    return part_of(rest, 0, end);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Each number of a line's value, in `base`, separated by blanks; false
// where anything else stands there, or where `each` refuses one.
template <typename Each>
bool each_number(std::string_view value, unsigned base, const Each& each) {
    for (std::size_t index = 0;; ++index) {
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        if (value.empty()) return true;
        const auto number = leading_number(value, base);
        if (!number || (number->length < value.size() && !blank(value[number->length])) || !each(index, number->value))
            return false;
        value.remove_prefix(number->length);
    }
}

}  // namespace

std::optional<Stat> stat_from(std::string_view record) {
    const std::size_t name_end = record.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = part_of(record, name_end + 1);
    constexpr int state = 3, parent = 4, started = 22;
    Stat stat{};
    for (int field = state; field <= started; ++field) {
        // Each field after a single space, and the last one taken followed
        // by the next: a record cut inside it is no record.
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of(" \n");
        if (end == 0 || end == std::string_view::npos) return std::nullopt;
        const std::string_view text = part_of(rest, 0, end);
        rest.remove_prefix(end);
        if (field == state) {
            if (text.size() != 1) return std::nullopt;
            stat.state = text[0];
        } else if (field == parent || field == started) {
            const auto value = whole_number(text);
            if (!value || (field == parent && *value > 0x3fffffff)) return std::nullopt;
            if (field == parent) stat.parent = static_cast<pid_t>(*value);
            if (field == started) stat.started = *value;
        }
    }
    return stat;
}

std::optional<Rights> rights_from(std::string_view record) {
    Rights rights;
    // Real, effective, saved and file-system ids, all four.
    const auto ids = [&](std::string_view key, std::uint64_t& fs_id) {
        constexpr std::size_t count = 4, fs = 3;
        std::size_t seen = 0;
        const auto value = line_value(record, key);
        return value &&
               each_number(*value, 10,
                           [&](std::size_t index, std::uint64_t id) {
                               if (index == fs) fs_id = id;
                               seen = index + 1;
                               return index < count && id <= 0xffffffff;
                           }) &&
               seen == count;
    };
    const auto capabilities = line_value(record, "\nCapEff:");
    const auto groups = line_value(record, "\nGroups:");
    if (!ids("\nUid:", rights.uid) || !ids("\nGid:", rights.gid) || !capabilities || !groups) return std::nullopt;
    bool one = false;
    if (!each_number(*capabilities, 16,
                     [&](std::size_t index, std::uint64_t value) {
                         rights.capabilities = value;
                         one = true;
                         return index == 0;
                     }) ||
        !one)
        return std::nullopt;
    if (!each_number(*groups, 10, [&](std::size_t, std::uint64_t gid) {
            if (rights.group_count == rights.groups.size() || gid > 0xffffffff) return false;
            rights.groups[rights.group_count++] = static_cast<gid_t>(gid);
            return true;
        }))
        return std::nullopt;
    return rights;
}

std::optional<Mapping> mapping_from(std::string_view line) {
    std::array<std::string_view, 5> fields{};
    for (std::string_view& field : fields) {
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
        // NOLINTNEXTLINE(performance-faster-string-find): its one-character overload adds 3 KiB on mips64le
        field = part_of(line, 0, line.find(" "));
        line.remove_prefix(field.size());
    }
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    Mapping mapping;
    mapping.range = fields[0];
    const std::size_t colon = fields[3].find(':');
    const auto offset = whole_number(fields[2], 16), major = whole_number(part_of(fields[3], 0, colon), 16),
               minor = whole_number(part_of(fields[3], colon + 1), 16), inode = whole_number(fields[4]);
    if (!offset || *offset != 0 || colon == std::string_view::npos || !major || *major > 0xfff || !minor || *minor > 0xfffff ||
        !inode || *inode == 0 || !line.starts_with('/'))
        return std::nullopt;
    mapping.major = static_cast<unsigned>(*major);
    mapping.minor = static_cast<unsigned>(*minor);
    mapping.inode = *inode;
    mapping.path = line;
    return mapping;
}

std::optional<int> flags_from(std::string_view record) {
    // Its key at the start of a line: the lines of some kinds of
    // descriptor (fanotify's) hold a "flags:" of their own.
    const auto value = line_value(record, record.starts_with("flags:") ? "flags:" : "\nflags:");
    std::optional<int> flags;
    if (value && each_number(*value, 8, [&](std::size_t index, std::uint64_t number) {
            flags = static_cast<int>(number);
            return index == 0 && number <= 0x7fffffff;
        }))
        return flags;
    return std::nullopt;
}

std::optional<std::uint64_t> open_files_limit_from(std::string_view record) {
    // Its line whole, up to its line feed: a limit cut short is none.
    // "unlimited" is no number.
    const auto value = line_value(record, "\nMax open files");
    const auto soft = value ? leading_number(part_of(*value, value->find_first_not_of(' '))) : std::nullopt;
    if (!soft) return std::nullopt;
    return soft->value;
}

std::optional<bool> serves_major(std::string_view record, bool character, std::uint64_t major) {
    using namespace std::string_view_literals;
    const std::string_view heading = character ? "Character devices:\n"sv : "\nBlock devices:\n"sv;
    const std::size_t at = record.find(heading);
    if (at == std::string_view::npos) return std::nullopt;
    // Each line after the heading, the number whole and the driver's name
    // after it, up to the empty line that ends the list; the block
    // devices', the last, may end with the record. Anything else is a
    // record cut short.
    for (std::string_view list = part_of(record, at + heading.size());;) {
        const std::size_t from = list.find_first_not_of(' ');
        const auto number = leading_number(part_of(list, from));
        if (!number) return list.starts_with('\n') || (list.empty() && !character) ? std::optional<bool>(false) : std::nullopt;
        if (number->value == major && part_of(list, from + number->length).starts_with(' ')) return true;
        const std::size_t end = list.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        list.remove_prefix(end + 1);
    }
}

}  // namespace probe
