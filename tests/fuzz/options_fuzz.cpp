// libFuzzer target: okaygate-ready's command line (probe::parse_options),
// its arguments the fuzzer's bytes split at NULs. Never a read outside
// argv. Whatever it asks for is consistent: a pid within the kernel's
// range, a timeout only with --wait and within its bound, the program of
// --notify inside argv after "--notify --", a usage error that names
// what is wrong and quotes only an argument it was given.
#include "options.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool inside(std::string_view part, const std::vector<std::string>& arguments) {
    if (part.empty()) return true;
    for (const std::string& argument : arguments)
        if (part.data() >= argument.data() && part.data() + part.size() <= argument.data() + argument.size()) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments{"okaygate-ready"};
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t from = 0; from < bytes.size() && arguments.size() < 32;) {
        const std::size_t end = std::min(bytes.size(), bytes.find('\0', from));
        arguments.emplace_back(bytes.substr(from, end - from));
        from = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    using Kind = probe::Command::Kind;
    const probe::Command command = probe::parse_options(argc, argv.data());
    const probe::Options& options = command.options;
    switch (command.kind) {
    case Kind::usage:
        if (command.problem.empty() || !inside(command.argument, arguments)) abort();
        break;
    case Kind::notify:
        if (argc < 4 || arguments[1] != "--notify" || arguments[2] != "--" || options.program != argv.data() + 3) abort();
        break;
    case Kind::answer:
        if (options.pid < 1 || options.pid > probe::max_pid || (!options.pid_given && options.pid != probe::default_pid) ||
            (options.timeout &&
             (!options.wait || *options.timeout < 0 || *options.timeout > probe::max_timeout_seconds * 1000)) ||
            options.program != nullptr)
            abort();
        break;
    case Kind::help:
    case Kind::version: break;
    }
    if (command.kind != Kind::usage && !command.problem.empty()) abort();
    return 0;
}
