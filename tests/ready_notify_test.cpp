// okaygate-ready --notify -- okaygate, as systemd's Type=notify and podman's
// --sdnotify=container run it: okaygate keeps the pid that was started, and
// the service manager's socket (a datagram socket of the test's own, by
// path and abstract) hears okaygate's status while it waits and READY=1
// only once the gate has passed.
#include "fuse.hpp"
#include "gate.hpp"
#include "ready.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace gate;

namespace {

// The service manager's end: a datagram socket bound where NOTIFY_SOCKET
// says.
class Manager {
public:
    explicit Manager(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{AF_UNIX, {}};
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        if (name.starts_with('@')) address.sun_path[0] = '\0';
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.starts_with('@') ? 0 : 1));
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~Manager() {
        close(fd_);
        if (!name_.starts_with('@')) std::filesystem::remove(name_);
    }
    bool bound() const { return bound_; }
    // The next message, or "" after the timeout. A descriptor sent with it
    // is closed, as a manager closes BARRIER=1's, unless `held` keeps it.
    std::string next(Millis timeout, std::vector<int>* held = nullptr) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return "";
        std::array<char, 4096> message{};
        iovec part{message.data(), message.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        const ssize_t got = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (held != nullptr)
                held->push_back(fd);
            else
                close(fd);
        }
        return got > 0 ? std::string(message.data(), static_cast<std::size_t>(got)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.push_back(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path()).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class ReadyNotify : public ::testing::TestWithParam<bool> {};

TEST_P(ReadyNotify, ReadyOnlyOnceTheGateHasPassed) {
    Etc etc;
    const std::string name = GetParam() ? "@okaygate-notify-" + std::to_string(getpid()) : (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    // A named pipe as the marker: the gate passes when the test opens it.
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    const std::string status = manager.next(5s);
    EXPECT_EQ(status,
              "STATUS=okaygate waits: /etc/i_am_okay is a named pipe: okaygate's check waits until a process "
              "opens it for writing");
    EXPECT_EQ(manager.next(500ms), "") << "more than the status while it waits";
    // okaygate runs in the process that was started, with none of the
    // probe's descriptors.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(g.pid()) + "/exe"),
              std::filesystem::canonical(program_path()));
    for (const std::string& fd : descriptors_of(g.pid())) EXPECT_EQ(fd.find("socket:"), std::string::npos) << fd;

    const int writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    EXPECT_EQ(manager.next(2s), "READY=1\nSTATUS=The gate has passed: okaygate runs");
    EXPECT_EQ(ask_about(g).status, passed);
    close(writer);
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyNotify, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "abstract_socket" : "path_socket"); });

// Without NOTIFY_SOCKET, --notify only runs okaygate: the same lines, and
// no process beside it, while the gate waits or after.
TEST(Ready, NotifyWithoutASocketOnlyRunsOkaygate) {
    Etc etc;
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep());
    std::this_thread::sleep_for(300ms);  // a watcher would be looking by now
    EXPECT_TRUE(children_of(g.pid()).empty());
    etc.create_marker();
    ASSERT_TRUE(is_log(g.read_lines(3, 12s), {wait_message, first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_TRUE(children_of(g.pid()).empty());
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(g.pid()) + "/exe"),
              std::filesystem::canonical(program_path()));
}

// A manager whose queue is full when the gate passes (the kernel keeps ten
// datagrams by default, and a busy manager may not have read them yet)
// still gets READY=1 once it reads again: the message is sent again until
// it is taken, never dropped.
TEST(Ready, NotifyReadyIsNotLostToAFullQueue) {
    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{AF_UNIX, {}};
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    int queued = 0;
    while (queued < 10000 && sendto(filler, "X=1", 3, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 3)
        ++queued;
    close(filler);
    ASSERT_GT(queued, 0);
    ASSERT_LT(queued, 10000) << "the queue never filled";
    etc.create_marker();
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    std::this_thread::sleep_for(1s);  // the gate has passed while the queue is full
    for (int i = 0; i < queued; ++i) ASSERT_EQ(manager.next(1s), "X=1");
    EXPECT_EQ(manager.next(3s), "READY=1\nSTATUS=The gate has passed: okaygate runs");
}

// Once READY=1 is sent, the probe's watcher waits until the manager has
// taken it in (BARRIER=1, whose descriptor the manager closes) and no
// longer: it ends at once when the manager takes the messages, and only
// after its 5 seconds when the manager holds on to the descriptor.
TEST(Ready, NotifyBarrierEndsOnceTheManagerHasTakenTheMessages) {
    for (const bool holds : {false, true}) {
        Etc etc;
        const std::string name = (etc.dir() / "notify.sock").string();
        const Manager manager(name);
        ASSERT_TRUE(manager.bound());
        etc.create_marker();
        Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
        const std::vector<pid_t> watcher = wait_for_children(g.pid(), 1);
        ASSERT_EQ(watcher.size(), 1u);
        // The status of a look made before okaygate's first check may come first.
        std::string ready = manager.next(5s);
        while (ready.starts_with("STATUS=okaygate waits")) ready = manager.next(5s);
        EXPECT_EQ(ready, "READY=1\nSTATUS=The gate has passed: okaygate runs");
        std::vector<int> held;
        ASSERT_EQ(manager.next(5s, holds ? &held : nullptr), "BARRIER=1");
        const auto taken = Clock::now();
        const auto ended = [&] {
            const std::string stat = read_file("/proc/" + std::to_string(watcher[0]) + "/stat");
            return stat.empty() || stat[stat.rfind(") ") + 2] == 'Z';
        };
        while (!ended() && Clock::now() - taken < 8s) std::this_thread::sleep_for(10ms);
        const auto waited = Clock::now() - taken;
        for (const int fd : held) close(fd);
        EXPECT_TRUE(ended()) << "the watcher never ended";
        if (holds) {
            EXPECT_EQ(held.size(), 1u);
            EXPECT_GT(waited, 4s) << "the watcher did not wait for the manager";
        } else {
            EXPECT_LT(waited, 1s) << "the watcher waited on after the manager had taken the messages";
        }
    }
}

// The status quotes names of okaygate's files escaped: a link target with
// line feeds puts no line READY=1 into STATUS=, which a manager would read
// as readiness while the gate waits.
TEST(Ready, NotifyStatusIsOneLineWhateverTheNames) {
    Etc etc;
    const std::string name = "@okaygate-notify-" + std::to_string(getpid());
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    std::filesystem::create_symlink("/x\nREADY=1\n", etc.marker());
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    EXPECT_EQ(manager.next(5s),
              "STATUS=okaygate waits: /etc/i_am_okay is a symbolic link to /x\\x0aREADY=1\\x0a, which "
              "is missing");
}

namespace {

// Whether a process still runs (neither gone nor a zombie).
bool runs(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat[stat.rfind(") ") + 2] != 'Z';
}

}  // namespace

// A signal that has no effect on okaygate, sent to every process of the
// service as `systemctl kill -s SIGUSR1` sends it, has none on the watcher
// either: it lives on, and READY=1 comes once the gate passes.
TEST(Ready, NotifyWatcherSurvivesWhatOkaygateSurvives) {
    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    ASSERT_TRUE(manager.next(5s).starts_with("STATUS=okaygate waits"));
    const std::vector<pid_t> watcher = wait_for_children(g.pid(), 1);
    ASSERT_EQ(watcher.size(), 1u);
    ASSERT_GT(watcher[0], 1);
    for (const int signo : signals_without_effect()) {
        ASSERT_EQ(kill(watcher[0], signo), 0);
        g.signal(signo);
        std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(runs(watcher[0])) << "signal " << signo << " ended the watcher";
        if (!runs(watcher[0])) break;
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(runs(watcher[0]));
    ASSERT_TRUE(g.alive());
    const int writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    std::string ready = manager.next(2s);
    while (ready.starts_with("STATUS=okaygate waits")) ready = manager.next(2s);
    EXPECT_EQ(ready, "READY=1\nSTATUS=The gate has passed: okaygate runs");
    close(writer);
}

// --notify -- PROGRAM finds PROGRAM on the PATH as execvp does (the
// shipped unit may name it so): folders in order, one where it is missing
// or not executable passed over. One that is nowhere on it: status 127,
// as a shell says.
TEST(Ready, NotifyFindsTheProgramOnThePath) {
    Etc etc;
    etc.create_marker();
    const std::filesystem::path missing = etc.dir() / "missing", unusable = etc.dir() / "unusable", found = etc.dir() / "bin";
    std::filesystem::create_directories(unusable);
    std::filesystem::create_directories(found);
    std::ofstream(unusable / "okaygate") << "not a program\n";
    std::filesystem::permissions(unusable / "okaygate", std::filesystem::perms(0644));
    std::filesystem::copy_file(program_path(), found / "okaygate");
    const std::string path = missing.string() + ":" + unusable.string() + ":" + found.string();
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"PATH=" + path}, .program = "okaygate"});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(g.pid()) + "/exe"), found / "okaygate");

    const Answer nowhere = ask({.arguments = {"--notify", "--", "okaygate-nowhere"}, .path = path});
    EXPECT_EQ(nowhere.status, 127);
    EXPECT_EQ(nowhere.error, line("cannot run okaygate-nowhere: No such file or directory"));
}

namespace {

// okaygate under --notify, with a manager of the test's own at a path, and
// the marker a named pipe: the gate passes when the test opens it.
struct Notified {
    explicit Notified(Options more = {}) {
        EXPECT_TRUE(manager.bound());
        EXPECT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
        more.wrapper = {ready_path(), "--notify", "--"};
        more.environment.push_back("NOTIFY_SOCKET=" + name);
        gate.emplace(etc, more);
    }
    ~Notified() {
        if (writer >= 0) close(writer);
    }
    // The gate passes: the test opens the pipe for writing.
    ::testing::AssertionResult pass() {
        writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
        if (writer < 0) return ::testing::AssertionFailure() << "cannot open the pipe";
        return is_log(gate->read_lines(2), {first_announcement, second_announcement});
    }
    // The watcher, once it has told the status of its first look.
    pid_t watcher() {
        if (!manager.next(5s).starts_with("STATUS=okaygate waits")) return -1;
        const std::vector<pid_t> children = wait_for_children(gate->pid(), 1);
        return children.size() == 1 && children[0] > 1 ? children[0] : -1;
    }

    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager{name};
    std::optional<Gate> gate;
    int writer = -1;
};

// Whether `pid` ends within the span.
bool ends_within(pid_t pid, Millis span) {
    for (const auto deadline = Clock::now() + span; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
        if (!runs(pid)) return true;
    return !runs(pid);
}

}  // namespace

// BARRIER=1 that meets a full queue is sent again until the manager takes
// it; one refused for another reason is not, and the watcher ends.
TEST(Ready, NotifyBarrierMeetsAFullQueueOrARefusal) {
    {
        Notified n;
        const pid_t watcher = n.watcher();
        ASSERT_GT(watcher, 1);
        // The queue full but for one: READY=1 takes it, BARRIER=1 finds none.
        const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{AF_UNIX, {}};
        n.name.copy(address.sun_path, sizeof address.sun_path - 1);
        int queued = 0;
        while (queued < 10000 && sendto(filler, "X=1", 3, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 3)
            ++queued;
        close(filler);
        ASSERT_LT(queued, 10000) << "the queue never filled";
        ASSERT_EQ(n.manager.next(1s), "X=1");
        ASSERT_TRUE(n.pass());
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(runs(watcher)) << "the watcher gave up on BARRIER=1";
        for (int i = 1; i < queued; ++i) ASSERT_EQ(n.manager.next(1s), "X=1");
        EXPECT_EQ(n.manager.next(1s), "READY=1\nSTATUS=The gate has passed: okaygate runs");
        EXPECT_EQ(n.manager.next(1s), "BARRIER=1");
        EXPECT_TRUE(ends_within(watcher, 1s));
    }
    {
        Notified n({.refused_syscalls = {{SYS_sendmsg, EPERM}}});
        const pid_t watcher = n.watcher();
        ASSERT_GT(watcher, 1);
        ASSERT_TRUE(n.pass());
        EXPECT_EQ(n.manager.next(2s), "READY=1\nSTATUS=The gate has passed: okaygate runs");
        EXPECT_TRUE(ends_within(watcher, 1s)) << "a refused BARRIER=1 is sent again and again";
        EXPECT_EQ(n.manager.next(200ms), "");
    }
}

// While it waits on the barrier (the manager holds BARRIER=1's descriptor),
// the watcher ends at once when okaygate ends.
TEST(Ready, NotifyWatcherEndsWithOkaygateWhileItWaitsOnTheBarrier) {
    Notified n;
    const pid_t watcher = n.watcher();
    ASSERT_GT(watcher, 1);
    ASSERT_TRUE(n.pass());
    EXPECT_EQ(n.manager.next(2s), "READY=1\nSTATUS=The gate has passed: okaygate runs");
    std::vector<int> held;
    ASSERT_EQ(n.manager.next(2s, &held), "BARRIER=1");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(runs(watcher)) << "the watcher did not wait on the barrier";
    n.gate->signal(SIGTERM);
    ASSERT_TRUE(n.gate->wait());
    EXPECT_TRUE(ends_within(watcher, 1s)) << "the watcher outlived okaygate";
    for (const int fd : held) close(fd);
}

// The status is looked at once per interval, okaygate's own (10 seconds),
// and sent only where it has changed: nothing between, nothing at an
// interval where it has not changed.
TEST(Ready, NotifyStatusOnlyWhenItChangesAtTheInterval) {
    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    EXPECT_EQ(manager.next(5s), "STATUS=okaygate waits: /etc/i_am_okay is missing");
    const auto first = Clock::now();
    EXPECT_EQ(manager.next(12s), "") << "sent again, unchanged";
    std::filesystem::create_symlink("/nowhere-okaygate-test", etc.marker());
    EXPECT_EQ(manager.next(7s), "") << "sent before the interval";
    EXPECT_EQ(manager.next(3s),
              "STATUS=okaygate waits: /etc/i_am_okay is a symbolic link to /nowhere-okaygate-test, which is missing");
    const auto second = Clock::now() - first;
    EXPECT_GT(second, 19s);
    EXPECT_LT(second, 22s);
}

// The watcher's own lines never reach okaygate's standard error: where it
// cannot even open /dev/null (no descriptor free), it ends, saying nothing.
TEST(Ready, NotifyWatcherWritesNothingIntoOkaygatesLines) {
    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    for (const rlim_t files : {4, 5, 6}) {
        Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .open_files = files, .environment = {"NOTIFY_SOCKET=" + name}});
        EXPECT_TRUE(is_log(g.read_for(1500ms), {wait_message})) << files << " descriptors";
        while (!manager.next(10ms).empty()) {}
    }
}

// While the look of an earlier status is still stuck (its child killed,
// but held by the kernel until the file system answers), the reason says
// so again, and no second child is started beside it. Like every case on a
// stalled file system it runs beside no other test (tests/CMakeLists.txt).
TEST(ReadyStalledNotify, NoSecondLookWhileTheFirstIsStuck) {
    HeldFlush held;
    ASSERT_TRUE(held.mounted()) << "no FUSE file system of the test's own";
    Etc etc;
    const std::string name = (etc.dir() / "notify.sock").string();
    const Manager manager(name);
    ASSERT_TRUE(manager.bound());
    std::filesystem::create_symlink(held.root() / "hung", etc.marker());
    Gate g(etc, {.wrapper = {ready_path(), "--notify", "--"}, .environment = {"NOTIFY_SOCKET=" + name}});
    const EndFirst<HeldFlush> end_first{held};
    EXPECT_EQ(manager.next(5s),
              "STATUS=okaygate waits: the kernel gave no answer within 500 ms on where /etc/i_am_okay leads (a file "
              "system that has stopped answering?)");
    const std::vector<pid_t> watcher = wait_for_children(g.pid(), 1);
    ASSERT_EQ(watcher.size(), 1u);
    const std::vector<pid_t> stuck = children_of(watcher[0]);
    ASSERT_EQ(stuck.size(), 1u) << "no look of the watcher's is stuck";
    // The next status, 10 seconds on: the same reason, so not sent again,
    // and the same child.
    for (const auto until = Clock::now() + 11s; Clock::now() < until; std::this_thread::sleep_for(100ms))
        ASSERT_EQ(children_of(watcher[0]), stuck) << "a second look beside the stuck one";
    EXPECT_EQ(manager.next(10ms), "");
}
