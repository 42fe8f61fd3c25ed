// okaygate as the entrypoint of a real container, run by podman with runc:
// checked from outside, as its users see it.
#include "gate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// podman with all of its state in a temporary folder, so that nothing is
// left behind; with runc (crun fails on this machine's cgroup setup), no
// systemd, and limits that this machine's hard limits allow.
class Podman : public ::testing::Test {
protected:
    // A suite whose set-up failed must fail each of its tests, not skip them.
    void SetUp() override { ASSERT_TRUE(ready_) << "the suite's set-up failed: see above"; }

    static void open_state() {
        ready_ = false;
        std::string pattern = (fs::temp_directory_path() / "okaygate-podman-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        podman_ = "podman --root " + (state_ / "root").string() + " --runroot " + (state_ / "run").string() +
                  " --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file";
    }

    static void TearDownTestSuite() {
        if (!podman_.empty()) {
            run(podman_ + " rm -a -f -t 0");
            run(podman_ + " pod rm -a -f -t 0");
            run(podman_ + " volume rm -a -f");
            run(podman_ + " rmi -a -f");
        }
        std::error_code ignored;
        fs::remove_all(state_, ignored);
    }

    static Result podman(const std::string& arguments) { return run(podman_ + " " + arguments); }

    static std::string start(const std::string& name, const std::string& image = "okaygate-test",
                             const std::string& options = "") {
        const Result started = podman("run -d --name " + name + " " + options +
                                      " --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 " + image);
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

    // Marks the waiting gate okay through podman cp: the announcements
    // follow within one retry interval; podman stop then returns at once,
    // with exit status 2 (SIGTERM as PID 1).
    static void mark_okay_then_stop(const std::string& gate) {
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

    static inline fs::path state_;
    static inline std::string podman_;
    static inline bool ready_ = false;
};

// The image of this machine's own executable, from the Containerfile.
class Container : public Podman {
protected:
    static void SetUpTestSuite() {
        open_state();
        const Result context = run(SOURCE_DIR "/cmake/image-context.sh " + (state_ / "context").string() +
                                   " " OKAYGATE_PATH " " OKAYGATE_READY_PATH " 0 " VERSION " " SOURCE_DIR);
        ASSERT_EQ(context.status, 0) << context.output;
        const Result built =
            run(podman_ + " build -q -t okaygate-test -f " CONTAINERFILE_PATH " " + (state_ / "context").string());
        ASSERT_EQ(built.status, 0) << built.output;
        // Also by the name the documentation's commands use.
        const Result tagged = run(podman_ + " tag okaygate-test okaygate:" VERSION);
        ASSERT_EQ(tagged.status, 0) << tagged.output;
        ready_ = true;
    }
};

// Every architecture's image and their manifest list, as the image target
// builds them, from a copy of the executables in the test's own folder
// (where the list's archive is written).
void build_image_list(const std::string& podman, const std::string& name, const fs::path& state, const std::string& platforms) {
    fs::create_directories(state / "dist");
    std::istringstream words(platforms);
    for (std::string platform; words >> platform;)
        for (const std::string program : {"okaygate-linux-", "okaygate-ready-linux-"})
            fs::copy_file(DIST_DIR "/" + program + platform, state / "dist" / (program + platform),
                          fs::copy_options::overwrite_existing);
    const Result built = run("PODMAN='" + podman + "' " SOURCE_DIR "/cmake/image.sh " + name + " " VERSION " " SOURCE_DIR " " +
                             (state / "dist").string() + " " + platforms);
    ASSERT_EQ(built.status, 0) << built.output;
}

// The manifest list in the image target's OCI archive.
std::string manifest_list(const fs::path& archive) {
    const Result index = run("tar -xOf " + archive.string() + " index.json");
    std::smatch digest;
    const std::regex list_digest(R"re("digest":"sha256:([0-9a-f]{64})")re");
    if (index.status != 0 || !std::regex_search(index.output, digest, list_digest)) return "no index: " + index.output;
    return run("tar -xOf " + archive.string() + " blobs/sha256/" + digest[1].str()).output;
}

class MultiArchImage : public Podman {
protected:
    static void SetUpTestSuite() {
        open_state();
        build_image_list(podman_, "okaygate-test", state_, PLATFORMS);
        ready_ = !::testing::Test::HasFailure();
    }
};

TEST_F(Container, WaitsUntilMarkedOkayRunsUnprivilegedAndStopsAtOnce) {
    const std::string gate = start("gate");
    ASSERT_TRUE(log_shows(gate, wait_line, 3s)) << logs(gate);

    // Unprivileged: real, effective, saved and file-system ids all 65532.
    const std::string ids = process_ids(gate);
    EXPECT_NE(ids.find(std::string("Uid:\t") + image_user + "\t" + image_user + "\t" + image_user), std::string::npos) << ids;
    EXPECT_NE(ids.find(std::string("Gid:\t") + image_user), std::string::npos) << ids;

    mark_okay_then_stop(gate);
}

// The health check with okaygate-ready, as docs/podman.md gives it to podman
// (whose OCI images keep no HEALTHCHECK): failing while the gate waits,
// with why, passing once it has passed; the same with podman's --init
// (catatonit as PID 1, okaygate its child).
class HealthCheck : public Container, public ::testing::WithParamInterface<bool> {};

TEST_P(HealthCheck, PassesOnceTheGateHasPassed) {
    const bool init = GetParam();
    const std::string gate =
        start(init ? "healthy-init" : "healthy", "okaygate-test",
              std::string(init ? "--init " : "") + "--health-cmd '[\"/okaygate-ready\", \"--pid\", \"1\"]' --health-interval 5s");
    ASSERT_TRUE(log_shows(gate, wait_line, 3s)) << logs(gate);
    const Result waiting = podman("healthcheck run " + gate);
    EXPECT_NE(waiting.status, 0) << "healthy while waiting: " << waiting.output;
    // The probe itself answered "waiting" (1), not a command that could not run.
    EXPECT_EQ(trimmed(podman("inspect --format '{{(index .State.Health.Log 0).ExitCode}}' " + gate).output), "1");
    const std::string said = podman("inspect --format '{{(index .State.Health.Log 0).Output}}' " + gate).output;
    EXPECT_NE(said.find(init ? ") is waiting: " : "okaygate-ready: pid 1 is waiting: "), std::string::npos) << said;
    EXPECT_EQ(said.find("(okaygate below pid 1)") != std::string::npos, init) << said;
    EXPECT_NE(said.find("/etc/i_am_okay is a symbolic link to /marker/i_am_okay, which is missing"), std::string::npos) << said;
    std::ofstream(state_ / "i_am_okay") << "";
    ASSERT_EQ(podman("cp " + (state_ / "i_am_okay").string() + " " + gate + ":/etc/i_am_okay").status, 0);
    ASSERT_TRUE(log_shows(gate, "Application started!!", retry_interval + 1s)) << logs(gate);
    const Result passed = podman("healthcheck run " + gate);
    EXPECT_EQ(passed.status, 0) << passed.output;
    EXPECT_EQ(trimmed(podman("inspect --format '{{.State.Health.Status}}' " + gate).output), "healthy");
}

INSTANTIATE_TEST_SUITE_P(Container, HealthCheck, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "with_init" : "okaygate_as_pid_1"); });

// With a read-only root, a folder of its own mounted at /marker flips the
// gate: the image's /etc/i_am_okay links there.
TEST_F(Container, ReadOnlyRootWithTheMarkerInAVolumeOfItsOwn) {
    const fs::path folder = state_ / "marker";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const Result started = podman("run -d --name readonly --read-only -v " + folder.string() +
                                  ":/marker --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 okaygate-test");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(log_shows("readonly", wait_line, 3s)) << logs("readonly");
    std::ofstream(folder / "i_am_okay") << "";
    fs::permissions(folder / "i_am_okay", fs::perms(0644));
    EXPECT_TRUE(log_shows("readonly", "Application started!!", retry_interval + 1s)) << logs("readonly");
}

// podman run --sdnotify=container, as a Type=notify unit runs it: with the
// probe in front of okaygate (--notify), podman passes READY=1 on to the
// service manager's socket (here a datagram socket of the test's own, as
// podman's NOTIFY_SOCKET) once the gate has passed, and not before.
TEST_F(Container, SdnotifyContainerPassesReadyOnOnlyAfterTheGate) {
    const fs::path folder = state_ / "notified-marker";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path socket_path = state_ / "notify.sock";
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un address{AF_UNIX, {}};
    socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    // What the manager has heard within `span`, one message a line.
    const auto heard = [&](Millis span) {
        std::string messages;
        for (const auto deadline = Clock::now() + span; Clock::now() < deadline;) {
            pollfd ready{manager, POLLIN, 0};
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (poll(&ready, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
            std::array<char, 4096> message{};
            const ssize_t n = recv(manager, message.data(), message.size(), 0);
            if (n > 0) messages.append(message.data(), static_cast<std::size_t>(n)) += "\n";
        }
        return messages;
    };

    // The podman page's command as printed, with this test's podman, marker
    // folder and the limits that this machine needs (its settings block).
    // It is read by the engine tests' reader of documentation blocks.
    const Result block = run(". " SOURCE_DIR "/tests/readme.sh && readme_block " SOURCE_DIR
                             "/docs/podman.md 'mkdir -p -m 755 /run/okaygate-marker\n"
                             "podman run -d --rm --replace --name okaygate-notify' | tail -n +2");
    ASSERT_TRUE(block.status == 0 && block.output.starts_with("podman run")) << "no --sdnotify block in docs/podman.md";
    const fs::path settings = state_ / "notify-containers.conf";
    std::ofstream(settings) << "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n";
    const std::string command =
        replaced(replaced(trimmed(block.output), "/run/okaygate-marker", folder.string()), "podman ", podman_ + " ");
    const Result started = run("NOTIFY_SOCKET=" + socket_path.string() + " CONTAINERS_CONF=" + settings.string() + " " + command);
    ASSERT_EQ(started.status, 0) << command << "\n" << started.output;
    const std::string notified = "okaygate-notify";
    ASSERT_TRUE(log_shows(notified, wait_line, 3s)) << logs(notified);
    const std::string before = heard(1s);
    EXPECT_EQ(before.find("READY=1"), std::string::npos) << before;

    std::ofstream(folder / "i_am_okay") << "";
    fs::permissions(folder / "i_am_okay", fs::perms(0644));
    ASSERT_TRUE(log_shows(notified, second_line, retry_interval + 1s)) << logs(notified);
    const std::string after = heard(3s);
    EXPECT_NE(after.find("READY=1\n"), std::string::npos) << before << after;
    // okaygate is the container's first process, as without the probe.
    const Result probed = podman("exec " + notified + " /okaygate-ready");
    EXPECT_EQ(trimmed(probed.output), "");
    EXPECT_EQ(probed.status, 0);
    close(manager);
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

TEST_F(MultiArchImage, ListsEveryPlatformWithItsVariantAndLabels) {
    const std::string list = manifest_list(state_ / "dist" / "okaygate-" VERSION ".oci.tar");
    // Every OCI platform of the platform table, each once, with its variant.
    std::vector<std::string> expected;
    std::istringstream platforms{OCI_PLATFORMS};
    for (std::string image; platforms >> image;) {
        const std::size_t slash = image.find('/');
        std::string entry = R"("architecture":")" + image.substr(0, slash) + R"(","os":"linux")";
        if (slash != std::string::npos) entry += R"(,"variant":")" + image.substr(slash + 1) + '"';
        expected.push_back(entry + "}");
    }
    ASSERT_FALSE(expected.empty());
    for (const std::string& platform : expected) {
        const std::size_t at = list.find(platform);
        EXPECT_NE(at, std::string::npos) << platform << " missing:\n" << list;
        if (at != std::string::npos) {
            EXPECT_EQ(list.find(platform, at + 1), std::string::npos) << platform << " twice";
        }
    }
    // Nothing else: each entry is two objects (itself and its platform).
    EXPECT_EQ(std::count(list.begin(), list.end(), '{') - 1, 2 * static_cast<long>(expected.size())) << list;

    // The store holds the images alone, and everything that lists it works.
    for (const char* command : {"images", "image prune -f", "system df"}) {
        const Result listed = podman(command);
        EXPECT_EQ(listed.status, 0) << "podman " << command << ": " << listed.output;
    }
    const Result native = podman("image inspect --format '{{.Architecture}}' localhost/okaygate-test:" VERSION);
    EXPECT_EQ(trimmed(native.output), trimmed(podman("info --format '{{.Host.Arch}}'").output));

    const Result labels = podman("image inspect --format '{{json .Labels}}' localhost/okaygate-test:" VERSION "-arm64");
    ASSERT_EQ(labels.status, 0) << labels.output;
    for (const std::string label :
         {"\"org.opencontainers.image.title\":\"okaygate\"", "\"org.opencontainers.image.version\":\"" VERSION "\"",
          "\"org.opencontainers.image.licenses\":\"Apache-2.0 AND MIT\"", "\"org.opencontainers.image.revision\":",
          "\"org.opencontainers.image.created\":", "\"org.opencontainers.image.description\":"})
        EXPECT_NE(labels.output.find(label), std::string::npos) << label << " missing: " << labels.output;
    const Result platform =
        podman("image inspect --format '{{.Os}}/{{.Architecture}}' localhost/okaygate-test:" VERSION "-arm64");
    EXPECT_EQ(trimmed(platform.output), "linux/arm64");
}

// arm64's image alone, as the image target builds it.
class Arm64Image : public Podman {
protected:
    static void SetUpTestSuite() {
        open_state();
        build_image_list(podman_, "okaygate-test", state_, "arm64");
        ready_ = !::testing::Test::HasFailure();
    }
};

// Under emulation: the kernel hands the arm64 executable to qemu-user
// (registered with binfmt_misc by the test set-up).
TEST_F(Arm64Image, RunsUnderEmulationGatesAndStopsAtOnce) {
    const std::string gate = start("foreign", "localhost/okaygate-test:" VERSION "-arm64");
    ASSERT_TRUE(log_shows(gate, wait_line, 10s)) << logs(gate);
    const std::string pid = trimmed(podman("inspect --format '{{.State.Pid}}' " + gate).output);
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), "/usr/bin/qemu-aarch64-static");
    mark_okay_then_stop(gate);
}

// The Kubernetes example, played by podman against the locally built image
// list, with its volume claim pointed at a folder of the test's (podman's
// volume annotations); podman's own settings come from a containers.conf of
// the test's, as kube play takes no limits on its command line.
class KubePod : public Podman {
protected:
    static void SetUpTestSuite() {
        open_state();
        std::ofstream(state_ / "containers.conf") << "[containers]\n"
                                                     "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n";
        setenv("CONTAINERS_CONF", (state_ / "containers.conf").c_str(), 1);
        build_image_list(podman_, "okaygate", state_, NATIVE_PLATFORM);  // the list of this machine's image

        marker_folder_ = state_ / "marker";
        fs::create_directory(marker_folder_);
        fs::permissions(marker_folder_, fs::perms(0755));
        std::ifstream example(SOURCE_DIR "/examples/kubernetes/okaygate-pod.yaml");
        std::ofstream played(state_ / "pod.yaml");
        for (std::string line; std::getline(example, line);) {
            played << line << "\n";
            if (line == "  name: gate-marker")
                played << "  annotations:\n"
                          "    volume.podman.io/type: none\n"
                          "    volume.podman.io/mount-options: bind\n"
                          "    volume.podman.io/device: "
                       << marker_folder_.string() << "\n";
        }
        ready_ = !::testing::Test::HasFailure();
    }

    static inline fs::path marker_folder_;
};

std::string status_line(const std::string& status, const std::string& field) {
    const auto at = status.find("\n" + field + ":");
    return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST_F(KubePod, RunsRestrictedGatesOnTheVolumeAndGoesDownAtOnce) {
    const std::string manifest = (state_ / "pod.yaml").string();
    const Result played = podman("kube play --network none " + manifest);
    ASSERT_EQ(played.status, 0) << played.output;
    const std::string gate = "okaygate-gate";
    ASSERT_TRUE(log_shows(gate, wait_line, 5s)) << logs(gate);

    // The restricted profile, as the kernel sees the process.
    const std::string pid = trimmed(podman("inspect --format '{{.State.Pid}}' " + gate).output);
    std::ifstream status_file("/proc/" + pid + "/status");
    const std::string status{std::istreambuf_iterator<char>(status_file), {}};
    EXPECT_EQ(status_line(status, "Uid"), "Uid:\t65532\t65532\t65532\t65532");
    EXPECT_EQ(status_line(status, "Gid"), "Gid:\t65532\t65532\t65532\t65532");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status_line(status, set), std::string(set) + ":\t0000000000000000");
    EXPECT_EQ(status_line(status, "NoNewPrivs"), "NoNewPrivs:\t1");
    EXPECT_EQ(status_line(status, "Seccomp"), "Seccomp:\t2") << "no seccomp filter";
    std::ifstream mounts("/proc/" + pid + "/mountinfo");
    std::string root_options;
    for (std::string id, parent, device, source, target, options;
         mounts >> id >> parent >> device >> source >> target >> options;) {
        if (target == "/") root_options = options;
        mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    EXPECT_TRUE(root_options.starts_with("ro")) << "root mounted " << root_options;

    // The readiness probe, run as the kubelet runs it: okaygate-ready in
    // the container, 1 while the gate waits. (podman 4.3 plays no
    // readiness probe: it makes no health check of it.)
    const Result no_check = podman("healthcheck run " + gate);
    EXPECT_NE(no_check.output.find("has no defined healthcheck"), std::string::npos) << no_check.output;
    EXPECT_EQ(podman("exec " + gate + " /okaygate-ready").status, 1) << "ready while waiting";

    // The marker, written into the volume from outside; a read-only root.
    std::ofstream(marker_folder_ / "i_am_okay") << "okay\n";
    fs::permissions(marker_folder_ / "i_am_okay", fs::perms(0644));
    EXPECT_TRUE(log_shows(gate, second_line, retry_interval + 1s)) << logs(gate);
    const Result ready = podman("exec " + gate + " /okaygate-ready");
    EXPECT_EQ(ready.status, 0) << ready.output;

    // kube down: the process is gone within 2 seconds (podman's own
    // clean-up of the pod may take longer).
    const auto down_sent = Clock::now();
    run("(" + podman_ + " kube down " + manifest + " > /dev/null 2>&1 &)");
    while (fs::exists("/proc/" + pid) && Clock::now() - down_sent < 10s) std::this_thread::sleep_for(10ms);
    EXPECT_LT(Clock::now() - down_sent, 2s) << "kube down did not end okaygate at once";
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
        if (podman("pod exists okaygate").status != 0) break;
    EXPECT_NE(podman("pod exists okaygate").status, 0) << "the pod is still there";
}
