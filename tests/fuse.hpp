// FUSE file systems that stop answering, for the tests of what okaygate
// and its probe do then: fuse-overlayfs whose server the test stops, and a
// server of the test's own that holds back its flushes. Each is mounted in
// a mount namespace of the test process's own. While a process waits on
// one, the kernel may keep every reader of that process's stat waiting:
// tests that use them run beside no other test (tests/CMakeLists.txt).
#pragma once

#include "gate.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gate {

// A folder of the test's own for a file system, in a mount namespace of
// the test process's own: the mount goes with it, whatever becomes of the
// test. The folder is removed at the end.
class MountFolder {
public:
    MountFolder() {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        std::string name = (std::filesystem::temp_directory_path() / "okaygate-fuse-XXXXXX").string();
        if (mkdtemp(name.data()) != nullptr) dir_ = name;
    }
    ~MountFolder() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    MountFolder(const MountFolder&) = delete;
    MountFolder& operator=(const MountFolder&) = delete;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

class StallingFs {
public:
    // `fill` writes the files of the file system, before it is mounted.
    explicit StallingFs(const std::function<void(const std::filesystem::path&)>& fill) {
        if (dir_.empty()) return;
        for (const char* part : {"lower", "upper", "work", "mnt"}) std::filesystem::create_directory(dir_ / part);
        fill(dir_ / "lower");
        const std::string options = "lowerdir=" + (dir_ / "lower").string() + ",upperdir=" + (dir_ / "upper").string() +
                                    ",workdir=" + (dir_ / "work").string();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never left behind stopped
            // A session of its own: in the test's process group, stopped, it
            // would get SIGHUP and SIGCONT from the kernel when that group
            // is orphaned, as it may be when a process of the test ends.
            setsid();
            const int null_device = open("/dev/null", O_RDWR);
            dup2(null_device, STDOUT_FILENO);
            dup2(null_device, STDERR_FILENO);
            execlp("fuse-overlayfs", "fuse-overlayfs", "-f", "-o", options.c_str(), root().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat folder {
        }, mounted{};
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
            if (stat(dir_.c_str(), &folder) == 0 && stat(root().c_str(), &mounted) == 0 && folder.st_dev != mounted.st_dev) {
                mounted_ = true;
                break;
            }
    }
    ~StallingFs() { end(); }
    StallingFs(const StallingFs&) = delete;
    StallingFs& operator=(const StallingFs&) = delete;

    bool mounted() const { return mounted_; }
    pid_t server() const { return server_; }
    std::filesystem::path root() const { return dir_ / "mnt"; }
    // Stopped in full, every thread of it, before anything asks it more: a
    // request that it had read before it stopped would wait for its answer
    // whatever the signal, as on a server that hangs.
    ::testing::AssertionResult stall() const {
        if (::testing::AssertionResult sent = signal_child(server_, SIGSTOP); !sent) return sent;
        int status = 0;
        if (waitpid(server_, &status, WUNTRACED) != server_ || !WIFSTOPPED(status))
            return ::testing::AssertionFailure() << "the file system's server did not stop";
        return ::testing::AssertionSuccess();
    }
    // Its server ended: every request waiting on it fails, and nothing
    // stays stuck.
    void end() {
        if (server_ > 0 && signal_child(server_, SIGKILL)) waitpid(server_, nullptr, 0);
        server_ = -1;
        if (mounted_) umount2(root().c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    MountFolder folder_;
    const std::filesystem::path& dir_ = folder_.dir();
    pid_t server_ = -1;
    bool mounted_ = false;
};

// Ends the file system's server first, whatever the test's end: okaygate
// and the processes below it can then be ended and reaped.
template <typename FileSystem>
struct EndFirst {
    FileSystem& fs;
    ~EndFirst() { fs.end(); }
};

// A FUSE file system that a thread of the test serves itself, over
// /dev/fuse: one file, "file", answered for until the test has it hold back
// its flushes. A close of that file (an exec's close of a descriptor that
// is close-on-exec) then waits on the server, uninterruptibly, as on a
// server that has hung. fuse-overlayfs has the kernel send it no flush.
// A look up of the name "hung" is never answered: whatever walks there
// waits the same way, a fatal signal or not.
class HeldFlush {
public:
    HeldFlush() {
        if (dir_.empty()) return;
        device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
        const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("okaygate-test", dir_.c_str(), "fuse.okaygate-test", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
        mounted_ = true;
        server_ = std::thread([this] { serve(); });
    }
    ~HeldFlush() { end(); }
    HeldFlush(const HeldFlush&) = delete;
    HeldFlush& operator=(const HeldFlush&) = delete;

    bool mounted() const { return mounted_; }
    std::filesystem::path root() const { return dir_; }
    void hold_flushes() { hold_ = true; }
    bool a_flush_is_held() const { return held_; }
    // The server gone: its device closed, the kernel fails every request
    // that waits on it, and nothing stays stuck.
    void end() {
        if (server_.joinable()) {
            if (write(stop_[1], "x", 1) != 1) return;
            server_.join();
        }
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
        for (int& fd : {std::ref(device_), std::ref(stop_[0]), std::ref(stop_[1])})
            if (fd >= 0) close(std::exchange(fd, -1));
    }

private:
    static fuse_attr attributes(std::uint64_t node) {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
        attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        attr.size = node == FUSE_ROOT_ID ? 0 : 1;
        attr.blksize = 4096;
        return attr;
    }

    template <typename Body>
    void reply(std::uint64_t unique, const Body& body) const {
        answer(unique, 0, &body, sizeof body);
    }
    void answer(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) const {
        fuse_out_header header{static_cast<std::uint32_t>(sizeof header + size), error, unique};
        std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
        bytes.append(static_cast<const char*>(body), size);
        if (write(device_, bytes.data(), bytes.size()) < 0) {
            // the kernel has given up on the request
        }
    }

    void serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 128 * 1024);
        constexpr std::uint64_t the_file = 2;
        for (;;) {
            pollfd ready[2] = {{device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
            const ssize_t got = read(device_, buffer.data(), buffer.size());
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                if (got < 0 && errno != EINTR && errno != ENOENT && errno != EAGAIN) return;
                continue;
            }
            const auto& in = *reinterpret_cast<const fuse_in_header*>(buffer.data());
            const char* body = buffer.data() + sizeof in;
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out init{};
                init.major = FUSE_KERNEL_VERSION;
                init.minor = FUSE_KERNEL_MINOR_VERSION;
                init.max_write = 4096;
                reply(in.unique, init);
                break;
            }
            case FUSE_LOOKUP:
                if (std::string_view(body) == "hung") break;  // never answered
                if (in.nodeid == FUSE_ROOT_ID && std::string_view(body) == "file") {
                    fuse_entry_out entry{};
                    entry.nodeid = the_file;
                    entry.entry_valid = entry.attr_valid = 3600;
                    entry.attr = attributes(the_file);
                    reply(in.unique, entry);
                } else {
                    answer(in.unique, -ENOENT);
                }
                break;
            case FUSE_GETATTR: {
                fuse_attr_out attr{};
                attr.attr_valid = 3600;
                attr.attr = attributes(in.nodeid);
                reply(in.unique, attr);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out open{};  // no FOPEN_NOFLUSH: a close flushes
                reply(in.unique, open);
                break;
            }
            case FUSE_READ: {
                const auto& read_in = *reinterpret_cast<const fuse_read_in*>(body);
                answer(in.unique, 0, "x", read_in.offset == 0 && read_in.size > 0 ? 1 : 0);
                break;
            }
            case FUSE_FLUSH:
                if (hold_)
                    held_ = true;  // never answered
                else
                    answer(in.unique, 0);
                break;
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_ACCESS: answer(in.unique, 0); break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT: break;  // no answer is expected
            default: answer(in.unique, -ENOSYS);
            }
        }
    }

    MountFolder folder_;
    const std::filesystem::path& dir_ = folder_.dir();
    int device_ = -1;
    int stop_[2] = {-1, -1};
    bool mounted_ = false;
    std::atomic<bool> hold_ = false, held_ = false;
    std::thread server_;
};

}  // namespace gate
