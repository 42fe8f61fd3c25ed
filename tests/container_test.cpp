// okaygate as the entrypoint of a real container, run by podman with runc:
// checked from outside, as its users see it.
#include "gate.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace gate;

const std::string wait_line = std::string(wait_message) + "\n";
const std::string first_line = std::string(first_announcement) + "\n";
const std::string second_line = std::string(second_announcement) + "\n";
constexpr auto retry_interval = 10s;
constexpr auto grace_period = 10s;
constexpr const char* image_user = "65532";

struct Result {
    int status;
    std::string output;
};

Result run(const std::string& command) {
    Result result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) result.output.append(chunk.data(), n);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// podman with all of its state in a temporary folder, so that nothing is
// left behind; with runc (crun fails on this machine's cgroup setup), no
// systemd, and limits that this machine's hard limits allow.
class Container : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "okaygate-podman-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        podman_ = "podman --root " + (state_ / "root").string() + " --runroot " + (state_ / "run").string() +
                  " --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file";

        // The image, from the Containerfile and the executable that this build made.
        fs::create_directory(state_ / "context");
        fs::copy_file(OKAYGATE_PATH, state_ / "context" / "okaygate");
        const Result built = run(podman_ + " build -q -t okaygate-test -f " CONTAINERFILE_PATH " " +
                                 (state_ / "context").string());
        ASSERT_EQ(built.status, 0) << built.output;
    }

    static void TearDownTestSuite() {
        if (!podman_.empty()) {
            run(podman_ + " rm -a -f -t 0");
            run(podman_ + " rmi -a -f");
        }
        std::error_code ignored;
        fs::remove_all(state_, ignored);
    }

    static Result podman(const std::string& arguments) { return run(podman_ + " " + arguments); }

    static std::string start(const std::string& name) {
        const Result started = podman("run -d --name " + name +
                                      " --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 okaygate-test");
        EXPECT_EQ(started.status, 0) << started.output;
        return name;
    }

    static std::string logs(const std::string& name) { return podman("logs " + name).output; }

    // Polls the container's log until it holds `text`, or the time is up.
    static bool log_shows(const std::string& name, std::string_view text, Millis within) {
        for (const auto deadline = Clock::now() + within; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
            if (logs(name).find(text) != std::string::npos) return true;
        return logs(name).find(text) != std::string::npos;
    }

    static std::string exit_code(const std::string& name) {
        return trimmed(podman("inspect --format '{{.State.ExitCode}}' " + name).output);
    }

    static std::string process_ids(const std::string& name) {
        const std::string pid = trimmed(podman("inspect --format '{{.State.Pid}}' " + name).output);
        std::ifstream status("/proc/" + pid + "/status");
        std::string ids;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Uid:") || line.starts_with("Gid:")) ids += line + "\n";
        return ids;
    }

    static inline fs::path state_;
    static inline std::string podman_;
};

TEST_F(Container, WaitsUntilMarkedOkayRunsUnprivilegedAndStopsAtOnce) {
    const std::string gate = start("gate");
    ASSERT_TRUE(log_shows(gate, wait_line, 3s)) << logs(gate);

    // Unprivileged: real, effective, saved and file-system ids all 65532.
    const std::string ids = process_ids(gate);
    EXPECT_NE(ids.find(std::string("Uid:\t") + image_user + "\t" + image_user + "\t" + image_user), std::string::npos)
        << ids;
    EXPECT_NE(ids.find(std::string("Gid:\t") + image_user), std::string::npos) << ids;

    const fs::path marker = state_ / "i_am_okay";
    std::ofstream(marker) << "okay\n";
    fs::permissions(marker, fs::perms(0644));
    const Result copied = podman("cp " + marker.string() + " " + gate + ":/etc/i_am_okay");
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_TRUE(log_shows(gate, second_line, retry_interval + 1s)) << logs(gate);
    const std::string log = logs(gate);
    const auto first = log.find(first_line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(second_line), first + first_line.size() + 20) << log;
    EXPECT_LT(log.find(wait_line), first) << log;

    const auto stop_sent = Clock::now();
    const Result stopped = podman("stop -t " + std::to_string(grace_period.count()) + " " + gate);
    const auto took = Clock::now() - stop_sent;
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_LT(took, 3s) << "podman stop waited for the grace period: SIGTERM was not honoured as PID 1";
    EXPECT_EQ(exit_code(gate), "2");
}

TEST_F(Container, QuitWritesTheReportAndExitsWithStatusTwo) {
    const std::string gate = start("quitter");
    ASSERT_TRUE(log_shows(gate, wait_line, 3s)) << logs(gate);

    const Result killed = podman("kill -s QUIT " + gate);
    ASSERT_EQ(killed.status, 0) << killed.output;
    const Result waited = podman("wait " + gate);
    EXPECT_EQ(trimmed(waited.output), "2");
    EXPECT_TRUE(log_shows(gate, "\nSIGQUIT: quit\n", 2s)) << logs(gate);
    EXPECT_EQ(exit_code(gate), "2");
}

}  // namespace
