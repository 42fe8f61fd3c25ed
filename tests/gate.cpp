/*
 * Starts the program under test in a child process with its own mount namespace and a chosen /etc,
 * then lets a test signal it, wait for it and read what it writes. The Gate constructor prepares
 * arguments, environment and pipes, clones, and reads an error pipe until the exec closes it or a
 * failed step has written to it; the child works through its setup in a fixed order in run_child.
 * After that, the Gate's methods share the child's pid, the read ends of its output and the flag
 * that it has been reaped. Around this stand helpers that choose an emulator from an ELF header,
 * collect sanitizer reports, write zone files and compare log lines.
 */
#include "gate.hpp"

#include "platform_table.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gate {

namespace {

// Upper bound of the loop in run_child that resets every signal to its default action.
constexpr int last_signal = 64;

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one. Where other calls must come between, the Gate constructor saves errno and puts it back
// first.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// After clone the child only makes system calls: it reports the step that
// failed on `error_fd` and ends; the parent turns that into a test failure.
[[noreturn]] void child_fails(int error_fd, const char* step) {
    // Taken before the writes, which may change errno. The parent receives the parts as one text,
    // such as "setrlimit: Operation not permitted".
    const char* reason = std::strerror(errno);
    for (const char* part : {step, ": ", reason})
        if (write(error_fd, part, std::strlen(part)) < 0) break;
    // Not exit(): that would run the test process's exit handlers and flush its copied stdio
    // buffers a second time. The parent goes by the text in the pipe, not by the 127.
    _exit(127);
}

// A child that has exited and is a zombie when okaygate starts, and with
// running_and_exited one that still runs for a while (okaygate must never
// wait for it).
void make_children(int error_fd, ChildAtStart which) {
    // This case goes on to the loop below, which adds one zombie to the running child.
    if (which == ChildAtStart::running_and_exited) {
        const pid_t running = fork();
        if (running < 0) child_fails(error_fd, "fork");
        if (running == 0) {
            // The copy of the error pipe matters most: the Gate constructor reads that pipe to its
            // end, and would wait out the whole three seconds if this child kept a write end.
            close_range(0, ~0U, 0);  // holds none of the test's pipes open
            const timespec span{3, 0};
            nanosleep(&span, nullptr);
            _exit(0);
        }
    }
    if (which == ChildAtStart::cloned_without_exit_signal) {
        // Flags of 0 name no exit signal, so the parent gets no SIGCHLD when this child ends. With
        // a null stack it goes on with its copy of the parent's, as after fork.
        const long cloned = syscall(SYS_clone, 0, nullptr, nullptr, nullptr, nullptr);
        if (cloned < 0) child_fails(error_fd, "clone");
        if (cloned == 0) _exit(0);
        siginfo_t info{};
        // Without __WALL, waitid passes over a child whose exit signal is not SIGCHLD. WNOWAIT
        // waits for its end but leaves it unreaped, so that it is still a zombie at the exec.
        if (waitid(P_PID, static_cast<id_t>(cloned), &info, WEXITED | WNOWAIT | __WALL) != 0) child_fails(error_fd, "waitid");
        return;
    }
    // Two zombies for ChildAtStart::exited, one beside the running child.
    for (int zombies = which == ChildAtStart::exited ? 2 : 1; zombies > 0; --zombies) {
        const pid_t exited = fork();
        if (exited < 0) child_fails(error_fd, "fork");
        if (exited == 0) _exit(0);
        siginfo_t info{};
        // Waiting here makes sure that the child has already ended when the exec comes; WNOWAIT
        // keeps it as a zombie.
        if (waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT) != 0) child_fails(error_fd, "waitid");
    }
}

// Keeps exactly these capabilities through the exec, as ambient ones (the
// process holds them in its permitted set, kept across its setuid).
bool keep_ambient(const std::vector<int>& capabilities) {
    // Version 3 of the interface holds 64 capabilities in two 32-bit words. Capability 38, for
    // example, is word 38 / 32 = 1, bit 38 % 32 = 6.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    for (const int capability : capabilities) {
        auto& word = data[static_cast<std::size_t>(capability / 32)];
        const std::uint32_t bit = 1U << (capability % 32);
        word.effective |= bit;
        word.permitted |= bit;
        word.inheritable |= bit;
    }
    // This must come before the ambient ones are raised: the kernel raises a capability only if it
    // is both permitted and inheritable. Every capability not listed is dropped here. On failure
    // errno is left for child_fails.
    if (syscall(SYS_capset, &header, data.data()) != 0) return false;
    for (const int capability : capabilities)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) return false;
    return true;
}

// What the child binds into a root of its own (etc_through_link): each
// folder of this machine's root but /etc, and its symbolic links made again.
struct RootEntry {
    std::string name, link;  // link: the target of a symbolic link, else empty
};

// All that the child needs, gathered before the clone. The pointers borrow from locals of the Gate
// constructor, and the child reads its own copy of that memory. The constructor fills the fields
// by position, so their order here and there must agree.
struct ChildPlan {
    const Options* options;
    const char* etc_dir;
    int error_fd, stdin_fd, stdout_fd, stderr_fd;
    int program_fd;
    char* const* argv;
    char* const* envp;
    // user_namespace: the child says that it has one on `unshared_fd`, and
    // goes on once `mapped_fd` says that its ids are mapped.
    int unshared_fd, mapped_fd;
    const char* root_dir;  // etc_through_link
    const std::vector<RootEntry>* root_entries;
};

// The root of etc_through_link: a tmpfs with this machine's folders bound
// in, /private/etc the test's folder and /etc a symbolic link to it.
void enter_root_with_etc_link(const ChildPlan& plan) {
    // Mounted in the child's own mount namespace only: on the parent's side the folder stays
    // empty, and a plain rmdir can remove it later.
    if (mount("tmpfs", plan.root_dir, "tmpfs", 0, "mode=0755") != 0) child_fails(plan.error_fd, "cannot mount the root");
    // Opened after the mount, so that the descriptor stands for the tmpfs and not for the folder
    // beneath it.
    const int root = open(plan.root_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) child_fails(plan.error_fd, "cannot open the root");
    for (const RootEntry& entry : *plan.root_entries) {
        // A link is made again with the same target, which leads to the bound folder of the new
        // root once the chroot is done.
        if (!entry.link.empty()) {
            if (symlinkat(entry.link.c_str(), root, entry.name.c_str()) != 0) child_fails(plan.error_fd, "symlink");
            continue;
        }
        // MS_REC brings along what is mounted below each folder, including what run_child has
        // already changed under /dev.
        const std::string source = "/" + entry.name, target = std::string(plan.root_dir) + source;
        if (mkdirat(root, entry.name.c_str(), 0755) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            child_fails(plan.error_fd, "cannot bind a folder into the root");
    }
    // At this point /etc is already the test's folder, because run_child bound it earlier; this
    // binds it a second time under the new root. The link's target is absolute and leads there
    // only after the chroot.
    const std::string etc = std::string(plan.root_dir) + "/private/etc";
    if (mkdirat(root, "private", 0755) != 0 || mkdirat(root, "private/etc", 0755) != 0 ||
        mount("/etc", etc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || symlinkat("/private/etc", root, "etc") != 0)
        child_fails(plan.error_fd, "cannot put /etc behind a link");
    // The working directory is moved into the new root first, so that "." names it; the last chdir
    // then starts the program at the new root's top.
    if (fchdir(root) != 0 || chroot(".") != 0 || chdir("/") != 0) child_fails(plan.error_fd, "chroot");
    close(root);
}

// Root of a user namespace of its own, once the parent has mapped its ids.
void become_root_of_a_user_namespace(const ChildPlan& plan) {
    // A handshake over two pipes: one byte tells the parent that the namespace exists, then the
    // read blocks until the parent has written the id maps and answers with a byte.
    char byte = 'u';
    if (unshare(CLONE_NEWUSER) != 0 || write(plan.unshared_fd, &byte, 1) != 1 || read(plan.mapped_fd, &byte, 1) != 1)
        child_fails(plan.error_fd, "cannot make a user namespace");
    // The outer root's ids have no place in the map, so the process has to take id 0 explicitly.
    // The kernel allows setgroups here only once the gid map is written. Groups and gid come
    // before the uid, while the right to change them is certain.
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
        child_fails(plan.error_fd, "cannot become root of the user namespace");
}

// The order of the steps is part of the contract: mounts come while the process is still root of
// the machine, descriptors before the limit on open files, identity after both, and the exec last.
// Any failing step ends the child through child_fails, and a successful exec is the only other way
// out.
[[noreturn]] void run_child(const ChildPlan& plan) {
    const Options& o = *plan.options;
    // Its own process group, so that stop signals from the terminal group
    // table (SIGTSTP and the like) are not dropped as for an orphaned group.
    if (o.new_session ? setsid() < 0 : setpgid(0, 0) != 0) child_fails(plan.error_fd, "setpgid");
    if (o.data_limit) {
        const rlimit limit{*o.data_limit, *o.data_limit};
        if (setrlimit(RLIMIT_DATA, &limit) != 0) child_fails(plan.error_fd, "setrlimit");
    }
    if (o.children != ChildAtStart::none) make_children(plan.error_fd, o.children);
    // Where the machine's root mount is shared, the binds below would otherwise spread back to it
    // and change /etc for everyone.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fails(plan.error_fd, "cannot make a private mount namespace (tests need root)");
    if (mount(plan.etc_dir, "/etc", nullptr, MS_BIND, nullptr) != 0)
        child_fails(plan.error_fd, "cannot bind the test's folder on /etc");
    // A first bind mount ignores flags such as MS_NODEV, so they need this second call, which
    // remounts the bind.
    if (o.etc_nodev && mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV, nullptr) != 0)
        child_fails(plan.error_fd, "cannot mount /etc nodev");
    // The empty tmpfs hides all of /dev. Standard input and /dev/full were opened by the parent
    // beforehand and go on working. The next option needs an existing /dev/null to bind on, so it
    // cannot be combined with this one.
    if (o.dev_null_missing && mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)
        child_fails(plan.error_fd, "cannot hide /dev/null");
    if (o.dev_null_from && mount(o.dev_null_from->c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
        child_fails(plan.error_fd, "cannot bind on /dev/null");
    // Follows the mounts above, since a process in a new user namespace has no right to mount in a
    // mount namespace that the old one owns.
    if (o.user_namespace) become_root_of_a_user_namespace(plan);
    if (o.etc_through_link) enter_root_with_etc_link(plan);

    // The copies on 0, 1 and 2 lose the close-on-exec flag, while the originals keep it and vanish
    // at the exec.
    if (dup2(plan.stdin_fd, 0) < 0 || dup2(plan.stdout_fd, 1) < 0 || dup2(plan.stderr_fd, 2) < 0)
        child_fails(plan.error_fd, "dup2");
    // Closed after the dup2 calls, so that a test can also have the program start without one of
    // 0, 1 or 2.
    for (const int fd : o.closed_descriptors) close(fd);
    // Nothing the test runner left open reaches okaygate.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (o.inherited_descriptor) {
        // dup2 onto 3 gives a copy without close-on-exec, but does nothing when open has already
        // returned 3; fcntl clears the flag in that case too. An original under another number
        // closes at the exec.
        const int fd = open(o.inherited_descriptor->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || dup2(fd, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) child_fails(plan.error_fd, "cannot pass descriptor 3");
    }

    // Ignored signals stay ignored through an exec, so what the test runner ignores would
    // otherwise reach the program. SIGKILL and SIGSTOP refuse any change, which is why the result
    // is not checked.
    for (int signo = 1; signo <= last_signal; ++signo) std::signal(signo, SIG_DFL);
    for (const int signo : o.ignored_signals) std::signal(signo, SIG_IGN);
    sigset_t mask;
    // The mask also survives the exec. The kernel leaves SIGKILL and SIGSTOP out of a full set, so
    // the destructor can still end the process.
    if (o.all_signals_blocked)
        sigfillset(&mask);
    else
        sigemptyset(&mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    // From here on the child's own remaining calls run under the filter as well, so refusing one
    // that the steps below use makes the start fail.
    if (!o.refused_syscalls.empty() && !refuse_syscalls(o.refused_syscalls))
        child_fails(plan.error_fd, "cannot install the seccomp filter");
    // Set only now because a low limit would make the open and dup2 calls above fail.
    if (o.open_files) {
        const rlimit limit{*o.open_files, *o.open_files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fails(plan.error_fd, "setrlimit");
    }
    // Leaving uid 0 clears the permitted capabilities unless this flag is set beforehand;
    // keep_ambient takes them up after setresuid. The exec clears the flag.
    if (!o.ambient_capabilities.empty() && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) child_fails(plan.error_fd, "keepcaps");
    // With real_ids_root the real ids stay 0 while the effective and saved ones change, as in a
    // set-user-ID program started by root. With a uid of 1000 and no gid, the group is 1000 too.
    const uid_t real = o.real_ids_root ? 0 : o.uid;
    const gid_t group = o.gid.value_or(o.uid), real_group = o.real_ids_root ? 0 : group;
    // Supplementary groups first, then gid, then uid: once the uid is given up, the right to
    // change the others is gone. Nothing is called for uid 0 without a gid, which keeps root's own
    // groups.
    if ((o.uid != 0 || o.gid) && (setgroups(o.groups.size(), o.groups.data()) != 0 || setresgid(real_group, group, group) != 0 ||
                                  setresuid(real, o.uid, o.uid) != 0))
        child_fails(plan.error_fd, "cannot drop privileges");
    if (!o.ambient_capabilities.empty() && !keep_ambient(o.ambient_capabilities))
        child_fails(plan.error_fd, "cannot keep the ambient capabilities");
    // A root process gains capabilities anew at an exec, limited by its bounding set. Emptying
    // that set is therefore what makes a program run as uid 0 start without them. Each drop needs
    // CAP_SETPCAP.
    if (o.no_capabilities)
        for (int capability = 0; capability <= CAP_LAST_CAP; ++capability)
            if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) child_fails(plan.error_fd, "cannot drop capabilities");
    // Makes the test process the tracer. The program then stops with SIGTRAP at its exec, and the
    // test has to let it go on.
    if (o.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) child_fails(plan.error_fd, "ptrace");
    // Run from a descriptor opened as root: an unprivileged user may not be
    // able to reach the build folder by its path.
    fexecve(plan.program_fd, plan.argv, plan.envp);
    // Reached only when fexecve has failed. After a successful exec the error pipe is closed by
    // its flag, and the parent reads an empty end of file, which means success.
    child_fails(plan.error_fd, "cannot run okaygate");
}

}  // namespace

// A seccomp filter that answers each listed system call with its error and
// lets every other one through. Made before the exec: okaygate runs under it
// from its first instruction.
bool refuse_syscalls(const std::vector<RefusedSyscall>& refused) {
    const auto load = [](std::uint32_t offset) -> sock_filter { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
    // Goes on to the next instruction where the loaded value is equal, else jumps over `skip` of
    // them.
    const auto skip_unless = [](std::uint32_t value, std::uint8_t skip) -> sock_filter {
        return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
    };
    // The low half of an argument, on a little-endian machine.
    const auto argument = [&](unsigned index) { return load(offsetof(seccomp_data, args) + 8 * index); };
    std::vector<sock_filter> program;
    for (const RefusedSyscall& r : refused) {
        // Number of instructions that the optional tests take: a load and a jump, or a load, a
        // mask and a jump. With both it is 5, so a wrong call number skips 6 (these and the
        // return), and a wrong first argument skips 5 - 2 + 1 = 4. Each skip lands just after this
        // entry's return. A change in the instructions below must change these numbers.
        const std::uint8_t conditions = (r.first_argument ? 2 : 0) + (r.masked_argument ? 3 : 0);
        // Loaded again for every entry, since a test of an argument overwrites the accumulator.
        // The first entry that matches decides.
        program.push_back(load(offsetof(seccomp_data, nr)));
        program.push_back(skip_unless(static_cast<std::uint32_t>(r.number), conditions + 1));
        if (r.first_argument) {
            program.push_back(argument(0));
            program.push_back(skip_unless(*r.first_argument, conditions - 2 + 1));
        }
        if (r.masked_argument) {
            program.push_back(argument(r.masked_argument->index));
            program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.masked_argument->mask));
            program.push_back(skip_unless(r.masked_argument->value, 1));
        }
        // The kernel takes the error from the low 16 bits of the result. `trapped` is told apart
        // from an error number and raises SIGSYS instead.
        program.push_back(BPF_STMT(BPF_RET | BPF_K, r.error == trapped
                                                        ? SECCOMP_RET_TRAP
                                                        : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(r.error) & 0xffff)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // A process without CAP_SYS_ADMIN may install a filter only with no_new_privs set. Both
    // settings last through the exec and cannot be undone.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Matches an open by its flags, not by its path: of the bits in the mask, only O_CLOEXEC may be
// set. An open that adds O_NONBLOCK or O_CREAT, or that writes, goes through; flags outside the
// mask make no difference.
std::vector<RefusedSyscall> refused_marker_open(int error) {
    constexpr std::uint32_t mask = O_ACCMODE | O_CLOEXEC | O_NONBLOCK | O_CREAT;
    constexpr std::uint32_t marker = O_RDONLY | O_CLOEXEC;
    // The flags are the third argument of openat but the second of open, hence index 2 here and 1
    // below. Some architectures have no open call at all.
    std::vector<RefusedSyscall> refused{{SYS_openat, error, std::nullopt, RefusedSyscall::Masked{2, mask, marker}}};
#ifdef SYS_open
    refused.push_back({SYS_open, error, std::nullopt, RefusedSyscall::Masked{1, mask, marker}});
#endif
    return refused;
}

std::string emulator() { return emulator_of(program_path()); }

namespace {

struct ElfMachine {
    unsigned machine = 0;
    bool soft_float_arm = false;
};

// Gives nothing for a file that is missing, shorter than the 52 bytes or not ELF, such as a
// script; platform_of then has it run directly.
std::optional<ElfMachine> elf_machine(const std::string& path) {
    std::ifstream elf(path, std::ios::binary);
    std::array<unsigned char, 52> header{};  // through e_flags in both classes' layout
    elf.read(reinterpret_cast<char*>(header.data()), header.size());
    if (!elf || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return std::nullopt;
    const bool big_endian = header[EI_DATA] == ELFDATA2MSB;
    // Puts bytes together in the file's own order, whatever this machine's is. For two bytes 0x00
    // 0x28 in a big-endian file the shifts are 8 and 0, giving 40; a little-endian file holds 0x28
    // 0x00 with shifts 0 and 8, giving 40 again.
    const auto field = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value |= std::uint32_t{header[at + i]} << (8 * (big_endian ? bytes - 1 - i : i));
        return value;
    };
    ElfMachine m{field(18, 2)};
    // e_flags, after the entry point, program and section header offsets.
    const std::size_t flags_at = header[EI_CLASS] == ELFCLASS64 ? 48 : 36;
    // The meaning of e_flags depends on the machine, so the bit is looked at for ARM alone.
    m.soft_float_arm = m.machine == EM_ARM && (field(flags_at, 4) & EF_ARM_ABI_FLOAT_SOFT) != 0;
    return m;
}

// The platform table's row of an executable: none where it is this
// machine's own (the suite's ELF machine), which runs it natively.
const Platform* platform_of(const std::optional<ElfMachine>& elf) {
    // The running test's own header, read once. No emulator is chosen either when one of the two
    // headers could not be read or when the table has no matching row.
    static const std::optional<ElfMachine> own = elf_machine("/proc/self/exe");
    if (!elf || !own || elf->machine == own->machine) return nullptr;
    for (const Platform& platform : platforms)
        if (platform.machine == elf->machine && platform.soft_float_arm == elf->soft_float_arm) return &platform;
    return nullptr;
}

// The emulator's words: its program in /usr/bin, then its options.
std::vector<std::string> emulator_words(const Platform& platform) {
    // An entry "prog -x 1" becomes "/usr/bin/prog", "-x", "1". The table's text must hold at least
    // one word, since front() is used unchecked.
    std::vector<std::string> words;
    std::istringstream split{std::string(platform.emulator)};
    for (std::string word; split >> word;) words.push_back(word);
    words.front() = "/usr/bin/" + words.front();
    return words;
}

}  // namespace

// Gives the emulator's path without its options; an empty string means that the program runs
// without one.
std::string emulator_of(const std::string& path) {
    const Platform* platform = platform_of(elf_machine(path));
    return platform == nullptr ? std::string{} : emulator_words(*platform).front();
}

// The start of an argument list: the emulator and its options where one is needed, then the
// program. The first word is always what has to be executed.
std::vector<std::string> run_words(const std::string& path) {
    const Platform* platform = platform_of(elf_machine(path));
    if (platform == nullptr) return {path};
    std::vector<std::string> words = emulator_words(*platform);
    words.push_back(path);
    return words;
}

namespace {

// The sanitizers' reports of every program that this test ran: any at all
// fails it, with what they say.
class SanitizerReports : public testing::Environment {
public:
    // Made at the first request, so a run without sanitized programs creates no folder and
    // TearDown has nothing to look at.
    const std::string& folder() {
        if (folder_.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "okaygate-sanitizer-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
            // Written by the unprivileged probes of some tests too.
            std::filesystem::permissions(pattern, std::filesystem::perms(01777));
            folder_ = pattern;
        }
        return folder_;
    }
    // Those of this process too, for the programs that tests run through a
    // shell (popen).
    void SetUp() override {
        for (const std::string& path : {program_path(), ready_path()})
            for (const std::string& variable : sanitizer_environment(path)) {
                // Split at the first "=" only, as the value holds more of them:
                // "ASAN_OPTIONS=log_path=..." gives the name ASAN_OPTIONS and the value from
                // log_path on.
                const std::size_t equals = variable.find('=');
                setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
            }
    }
    void TearDown() override {
        if (folder_.empty()) return;
        // The sanitizers create a file here only when they have something to report, so each file
        // found counts as a failure. The folder is removed after all have been shown.
        for (const auto& report : std::filesystem::directory_iterator(folder_)) {
            std::ifstream in(report.path());
            ADD_FAILURE() << "a sanitizer's report, " << report.path().filename().string() << ":\n" << in.rdbuf();
        }
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
};

// googletest owns the object and deletes it; this pointer only borrows it, for
// sanitizer_environment. Registration happens during static initialization, ahead of the test run.
SanitizerReports* const sanitizer_reports =
    static_cast<SanitizerReports*>(testing::AddGlobalTestEnvironment(new SanitizerReports));

}  // namespace

std::vector<std::string> sanitizer_environment(const std::string& path) {
    // Finding the symbol means reading the whole executable, so the answer is kept for each path
    // during the run.
    static std::map<std::string, bool> sanitized;
    if (!sanitized.contains(path)) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        sanitized[path] = bytes.find("__asan_init") != std::string::npos;
    }
    if (!sanitized[path]) return {};
    const std::string reports = sanitizer_reports->folder();
    // No leak check: it would stop the world with ptrace, which some tests
    // hold for their own.
    return {"ASAN_OPTIONS=log_path=" + reports + "/asan:detect_leaks=0",
            "UBSAN_OPTIONS=log_path=" + reports + "/ubsan:print_stacktrace=1:halt_on_error=1"};
}

// The variable is read at each call, and an empty one counts as unset, leaving the path built in.
std::string program_path() {
    const char* chosen = std::getenv("OKAYGATE");
    return chosen != nullptr && *chosen != '\0' ? chosen : OKAYGATE_PATH;
}

std::string ready_path() {
    const char* chosen = std::getenv("OKAYGATE_READY");
    return chosen != nullptr && *chosen != '\0' ? chosen : OKAYGATE_READY_PATH;
}

Etc::Etc() {
    std::string pattern = (std::filesystem::temp_directory_path() / "okaygate-etc-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
    dir_ = pattern;
    // Traversable by the unprivileged user of some tests.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
}

Etc::~Etc() {
    // The form with an error code does not throw, as a destructor must not; a leftover folder does
    // not fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The temporary stream is closed at the end of the statement, so the content is in the file on
// return. An existing marker is overwritten.
void Etc::create_marker(const std::string& content) const { std::ofstream(marker()) << content; }

// A report of a continued process fits none of the three cases and is shown as its number, "wait
// status 65535".
std::string describe(const Status& status) {
    if (WIFEXITED(status.raw)) return "exit status " + std::to_string(WEXITSTATUS(status.raw));
    if (WIFSIGNALED(status.raw)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status.raw));
    if (WIFSTOPPED(status.raw)) return std::string("stopped by ") + sigabbrev_np(WSTOPSIG(status.raw));
    return "wait status " + std::to_string(status.raw);
}

// Returns only once the program has been executed, and throws when any step before that failed. A
// throwing constructor runs no destructor, so the failure path below cleans up the child and the
// root folder itself.
Gate::Gate(const Etc& etc, Options options) {
    // Everything the child uses is made here, before the clone.
    const std::string program = options.program.value_or(program_path());
    // A program named in the options is run directly, while the default one gets its emulator's
    // words. A wrapper goes before all of these, and its first word is then the file opened, so
    // that word must be a path.
    std::vector<std::string> words = options.program ? std::vector{program} : run_words(program);
    words.insert(words.begin(), options.wrapper.begin(), options.wrapper.end());
    const std::string runner = words.front();
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, which must not change from here to the
    // clone. The same holds for the strings behind envp.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string tz = options.tz ? "TZ=" + *options.tz : std::string();
    std::string tzdir = options.tzdir ? "TZDIR=" + *options.tzdir : std::string();
    // Built from nothing: the test's own environment is not passed on. A time zone that is set but
    // empty gives "TZ=", which differs from no TZ at all.
    std::vector<char*> envp;
    if (options.tz) envp.push_back(tz.data());
    if (options.tzdir) envp.push_back(tzdir.data());
    for (std::string& variable : options.environment) envp.push_back(variable.data());
    std::vector<std::string> sanitizers = sanitizer_environment(program);
    for (std::string& variable : sanitizers) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string etc_dir = etc.dir().string();

    std::array<int, 2> errors{}, out{}, err{};
    if (pipe2(errors.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe"));
    // Opened for reading and writing, a FIFO does not make the open wait for its other end.
    const int stdin_fd =
        options.stdin_from ? open(options.stdin_from->c_str(), O_RDWR | O_CLOEXEC) : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) throw std::runtime_error(errno_text("cannot open standard input"));
    const int program_fd = open(runner.c_str(), O_RDONLY | O_CLOEXEC);
    if (program_fd < 0) throw std::runtime_error(errno_text("cannot open " + runner));
    switch (options.stderr_kind) {
    case Stderr::pipe:
    case Stderr::stallable:
    case Stderr::reader_gone:
        if (pipe2(err.data(), O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe"));
        // Closed before the clone, so the child gets no copy of the read end either, and its very
        // first write meets a broken pipe.
        if (options.stderr_kind == Stderr::reader_gone) {
            close(err[0]);
            err[0] = -1;
        }
        break;
    case Stderr::dev_full: err = {-1, open("/dev/full", O_WRONLY | O_CLOEXEC)}; break;
    }

    std::array<int, 2> unshared{-1, -1}, mapped{-1, -1};
    if (options.user_namespace && (pipe2(unshared.data(), O_CLOEXEC) != 0 || pipe2(mapped.data(), O_CLOEXEC) != 0))
        throw std::runtime_error(errno_text("pipe"));
    std::vector<RootEntry> root_entries;
    if (options.etc_through_link) {
        std::string pattern = (std::filesystem::temp_directory_path() / "okaygate-root-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
        root_dir_ = pattern;
        for (const auto& entry : std::filesystem::directory_iterator("/")) {
            const std::string name = entry.path().filename();
            if (name == "etc") continue;
            // Asked before is_directory, which follows links and would take a link to a folder for
            // a folder. Plain files in the root are left out.
            if (entry.is_symlink())
                root_entries.push_back({name, std::filesystem::read_symlink(entry.path())});
            else if (entry.is_directory())
                root_entries.push_back({name, {}});
        }
    }
    const ChildPlan plan{&options,  etc_dir.c_str(),   errors[1],    stdin_fd,    out[1],
                         err[1],    program_fd,        argv.data(),  envp.data(), unshared[1],
                         mapped[0], root_dir_.c_str(), &root_entries};
    const unsigned long flags = CLONE_NEWNS | (options.pid_namespace ? CLONE_NEWPID : 0);
    if (options.pid) {
        // Innermost namespace first: PID 1 of its own, where it has one.
        std::array<pid_t, 2> wanted{1, *options.pid};
        clone_args args{};
        args.flags = flags;
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uintptr_t>(options.pid_namespace ? &wanted[0] : &wanted[1]);
        args.set_tid_size = options.pid_namespace ? 2 : 1;
        // Used like fork: 0 in the child, the pid here. It fails if the wanted pid is taken, and
        // pid_ is then -1.
        pid_ = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
    } else {
        pid_ = static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    }
    if (pid_ == 0) run_child(plan);
    // Saved at once, because the calls before the check of pid_ may overwrite errno.
    const int clone_errno = errno;
    // A second write end for stall_stderr. As long as it is held, reading standard error meets no
    // end of file, even after the program has ended.
    if (options.stderr_kind == Stderr::stallable) stderr_writer_ = fcntl(err[1], F_DUPFD_CLOEXEC, 3);
    // The loop below reads the error pipe to its end, which comes only when no write end is left,
    // this process's own included. The same goes for the program's output and for the handshake of
    // the user namespace.
    for (const int fd : {errors[1], out[1], err[1], stdin_fd, program_fd, unshared[1], mapped[0]})
        if (fd >= 0) close(fd);
    if (options.user_namespace) {
        // Its ids are mapped from here, this machine's side: once it has a
        // user namespace (nothing comes where it failed before).
        char byte = 0;
        if (pid_ > 0 && read(unshared[0], &byte, 1) == 1) {
            // Id 0 inside is mapped_root outside, and so on for 65536 ids. The kernel takes a map
            // in one write only; each temporary stream makes it as it closes, before the byte that
            // lets the child go on.
            const std::string map = "0 " + std::to_string(mapped_root) + " 65536\n";
            for (const char* file : {"uid_map", "gid_map"}) std::ofstream("/proc/" + std::to_string(pid_) + "/" + file) << map;
            if (write(mapped[1], &byte, 1) != 1) throw std::runtime_error(errno_text("write"));
        }
        close(unshared[0]);
        close(mapped[1]);
    }
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    if (pid_ < 0) {
        close(errors[0]);
        errno = clone_errno;
        throw std::runtime_error(errno_text("cannot create a mount or PID namespace (tests need root)"));
    }

    std::string failure;
    std::array<char, 256> chunk{};
    // Blocks until the exec or the child's end closes the pipe, and tries again when a signal
    // interrupts the read.
    for (ssize_t n; (n = read(errors[0], chunk.data(), chunk.size())) != 0;)
        if (n > 0)
            failure.append(chunk.data(), static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    close(errors[0]);
    if (!failure.empty()) {
        // The child has reported and is ending: this reaps it, so that no zombie is left behind
        // for the test process.
        wait();
        if (!root_dir_.empty()) rmdir(root_dir_.c_str());
        throw std::runtime_error("could not start okaygate: " + failure);
    }
    // The flag belongs to the read end alone: the program's writes to the other end of the pipe
    // still block as usual.
    if (stderr_fd_ >= 0) fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
}

Gate::~Gate() {
    // signal_child makes sure that the pid is still this process's child before the kill. SIGKILL
    // also ends a stopped process, so the waitpid that follows does not hang on one.
    if (!reaped_ && signal_child(pid_, SIGKILL)) {
        int ignored = 0;
        waitpid(pid_, &ignored, 0);
    }
    for (const int fd : {stderr_fd_, stdout_fd_, stderr_writer_})
        if (fd >= 0) close(fd);
    if (!root_dir_.empty()) rmdir(root_dir_.c_str());  // its mounts ended with its mount namespace
}

// Fills the pipe to its capacity with blocking writes: its write end is
// okaygate's very standard error, so no flag may be changed on it.
void Gate::stall_stderr() {
    ASSERT_GE(stderr_writer_, 0) << "standard error is not stallable";
    int queued = 0;
    ASSERT_EQ(ioctl(stderr_fd_, FIONREAD, &queued), 0);
    const int capacity = fcntl(stderr_writer_, F_GETPIPE_SZ);
    ASSERT_GT(capacity, queued);
    // With a capacity of 65536 and 100 bytes waiting, 65436 dots are written: just enough to fill
    // the pipe without blocking here. The dots later turn up in the text read from standard error.
    const std::string filler(static_cast<std::size_t>(capacity - queued), '.');
    ASSERT_EQ(write(stderr_writer_, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
}

// For "State" and a line "State:", tab, "S (sleeping)" it gives "S (sleeping)". The colon keeps a
// name from matching a longer one that begins alike. It is empty where no line matches, as when
// the process is gone.
std::string Gate::status_field(const std::string& name) const {
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

// True only when text was added. On false, stderr_fd_ tells the callers why: below zero there is
// nothing more to come, else it was the deadline or a failed read.
bool Gate::read_some(Clock::time_point deadline) {
    if (stderr_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd p{stderr_fd_, POLLIN, 0};
    // A deadline already past becomes a wait of zero, which still picks up what is there; a
    // negative timeout would make poll wait forever.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
    std::array<char, 4096> chunk{};
    const ssize_t n = read(stderr_fd_, chunk.data(), chunk.size());
    if (n <= 0) {
        if (n == 0) {  // every writer has gone: nothing more will come
            close(stderr_fd_);
            stderr_fd_ = -1;
        }
        return false;
    }
    stderr_text_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
}

// Counts lines from the very start, not only new ones, and returns all text so far. A test that
// has read two lines and wants one more asks for three. It returns early at end of file.
const std::string& Gate::read_lines(std::size_t lines, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (static_cast<std::size_t>(std::count(stderr_text_.begin(), stderr_text_.end(), '\n')) < lines &&
           Clock::now() < deadline)
        if (!read_some(deadline) && stderr_fd_ < 0) break;
    return stderr_text_;
}

const std::string& Gate::read_for(Millis span) {
    const auto deadline = Clock::now() + span;
    // Unlike read_lines, it spends the whole span even when the stream has ended, so a test can
    // also rely on the time having passed.
    while (Clock::now() < deadline)
        if (!read_some(deadline) && stderr_fd_ < 0) std::this_thread::sleep_until(deadline);
    return stderr_text_;
}

// Does not wait: the descriptor is non-blocking, so the loop ends at an empty pipe as at end of
// file. What it returns is consumed.
std::string Gate::stdout_text() {
    std::string text;
    std::array<char, 256> chunk{};
    for (ssize_t n; (n = read(stdout_fd_, chunk.data(), chunk.size())) > 0;)
        text.append(chunk.data(), static_cast<std::size_t>(n));
    return text;
}

void Gate::close_stderr_reader() {
    // This is the last read end once the program runs, so its next write to standard error fails
    // with EPIPE or raises SIGPIPE.
    close(stderr_fd_);
    stderr_fd_ = -1;
}

void Gate::signal(int signo) const {
    if (const auto sent = signal_child(pid_, signo); !sent) throw std::runtime_error(sent.message());
}

::testing::AssertionResult signal_child(pid_t pid, int signo) {
    // kill takes 0 for the caller's whole process group and -1 for every process it may signal, so
    // a failed start must not get that far.
    if (pid <= 0) return ::testing::AssertionFailure() << "no process was started (pid " << pid << ")";
    siginfo_t info{};
    // Only asks whether the pid is a child. WNOHANG keeps it from blocking, and WNOWAIT leaves any
    // status for a later wait. A pid that has been reaped and given to another process is refused
    // here.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0)
        return ::testing::AssertionFailure() << "pid " << pid << " is not a child of this test: " << std::strerror(errno);
    if (kill(pid, signo) != 0) return ::testing::AssertionFailure() << errno_text("kill");
    return ::testing::AssertionSuccess();
}

// Asks at least once, even with a timeout of zero. Nothing is returned at the deadline, and also
// when there is no child left to wait for.
std::optional<Status> Gate::wait(Millis timeout, bool stops) {
    const auto deadline = Clock::now() + timeout;
    const int flags = WNOHANG | (stops ? WUNTRACED | WCONTINUED : 0);
    for (;;) {
        Status status;
        const pid_t got = waitpid(pid_, &status.raw, flags);
        if (got == pid_) {
            // A stop or a continue leaves the process there to be waited for again; only its end
            // sets the flag, which keeps the destructor from signalling a pid no longer its own.
            reaped_ = reaped_ || WIFEXITED(status.raw) || WIFSIGNALED(status.raw);
            return status;
        }
        if (got < 0 || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

::testing::AssertionResult Gate::stop_and_continue(int times) {
    for (int i = 0; i < times; ++i) {
        signal(SIGSTOP);
        std::optional<Status> status;
        // If the process ends instead of stopping, its exit status is passed over as well; the
        // next wait then finds no child, and the failure below is returned.
        do status = wait(5s, true);  // past the report of the last continue
        while (status && !status->stopped(SIGSTOP));
        if (!status) return ::testing::AssertionFailure() << "it did not stop";
        signal(SIGCONT);
        // Gives the process time to run before the next stop.
        std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
}

bool Gate::alive() {
    if (reaped_) return false;
    Status status;
    // 0 means a child with no end to report, stopped ones included. If it has ended, this call
    // reaps it and drops its status, so a later wait() returns nothing.
    if (waitpid(pid_, &status.raw, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
}

bool Gate::wait_until_asleep(Millis timeout) const { return wait_until_in(SYS_clock_nanosleep, timeout); }

bool Gate::wait_until_in(long syscall_number, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    // The file begins with the number of the call that the process is blocked in. The space after
    // it keeps 23 from matching 230.
    const std::string in = std::to_string(syscall_number) + " ";
    while (Clock::now() < deadline) {
        if (read_file("/proc/" + std::to_string(pid_) + "/syscall").starts_with(in)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

long Gate::context_switches() const {
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

std::string Gate::descriptor_target(int fd) const {
    std::array<char, 4096> target{};
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    // readlink writes no NUL at the end, so the string is made from the length it returns. Any
    // failure, not just a closed descriptor, gives "(closed)".
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    return n < 0 ? std::string("(closed)") : std::string(target.data(), static_cast<std::size_t>(n));
}

std::string Gate::descriptor_flags(int fd) const {
    std::istringstream info(read_file("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(fd)));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:")) return line.substr(line.find_first_not_of(" \t", 6));
    return {};
}

// The offset is added before a conversion in UTC, so the test process's own time zone plays no
// part. Second 0 with an offset of 3600 gives "1970/01/01 01:00:00".
std::string header_at(std::time_t second, long utc_offset) {
    const std::time_t shifted = second + utc_offset;
    std::tm t{};
    gmtime_r(&shifted, &t);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return text.data();
}

::testing::AssertionResult is_log(const std::string& text, const std::vector<std::string_view>& messages) {
    static const std::regex header(R"(\d{4,}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string_view rest = text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos)
            return ::testing::AssertionFailure() << "line " << i + 1 << " missing or unterminated in:\n" << text;
        const std::string line(rest.substr(0, end));
        std::smatch m;
        // match_continuous ties the header to the start of the line; what follows it must equal
        // the message to the last character.
        if (!std::regex_search(line, m, header, std::regex_constants::match_continuous) ||
            line.substr(static_cast<std::size_t>(m.length())) != messages[i])
            return ::testing::AssertionFailure()
                   << "line " << i + 1 << " is \"" << line << "\", expected a header and \"" << messages[i] << "\"";
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty()) return ::testing::AssertionFailure() << "unexpected output after the log lines: \"" << rest << "\"";
    return ::testing::AssertionSuccess();
}

// A minimal zone file as zic writes it (TZif version 2): one zone type, no
// transitions, in the 32-bit block and again in the 64-bit block, then the
// POSIX rule for the times after the last transition.
void write_zone_file(const std::filesystem::path& path, std::int32_t utc_offset, const std::string& abbreviation) {
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    std::string block = "TZif2";
    block.append(15, '\0');  // reserved
    // With these six counts the header is 44 bytes long: 5 for magic and version, 15 reserved, 24
    // here. The last count includes the NUL after the abbreviation.
    for (const std::uint32_t count : {0u, 0u, 0u, 0u, 1u, static_cast<std::uint32_t>(abbreviation.size() + 1)})
        be32(block, count);  // isut, isstd, leap, time, type, char counts
    be32(block, static_cast<std::uint32_t>(utc_offset));
    block += '\0';  // not daylight saving time
    block += '\0';  // abbreviation index
    block += abbreviation + '\0';
    // POSIX counts offsets west of UTC, hence the changed sign. For 19800 seconds the hours are -5
    // and the minutes 330 % 60 = 30, so "IST" gives the rule "IST-5:30".
    const long hours = -utc_offset / 3600, minutes = std::abs(utc_offset) / 60 % 60;
    const std::string rule = abbreviation + std::to_string(hours) + (minutes != 0 ? ":" + std::to_string(minutes) : "");
    // The same bytes serve for both blocks because only transition and leap times differ in width
    // between them, and there are none.
    std::ofstream(path, std::ios::binary) << block << block << "\n" << rule << "\n";
}

// The second that each line's header shows must lie between the moments
// before the start and after the lines arrived.
::testing::AssertionResult headers_within(const std::string& output, std::time_t from, std::time_t to, long offset) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string header = line.substr(0, 19);
        bool found = false;
        // A header is 19 characters long and shows no fraction, so every whole second from `from`
        // to `to` is tried, both ends included. Output without lines passes.
        for (std::time_t s = from; s <= to && !found; ++s) found = header == header_at(s, offset);
        if (!found)
            return ::testing::AssertionFailure() << "header \"" << header << "\" is not the local time between "
                                                 << header_at(from, offset) << " and " << header_at(to, offset);
    }
    return ::testing::AssertionSuccess();
}

// The real-time clock's second, as okaygate reads it (time() may lag behind
// it by a clock tick).
std::vector<int> signals_without_effect() {
    std::vector<int> signals{SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM,  SIGCHLD, SIGURG, SIGXCPU,
                             SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR, SIGCONT};
    // Written as numbers because SIGRTMIN begins above those that the C library keeps for itself.
    // With the 14 named ones this makes 47 signals.
    for (int signo = 32; signo <= 64; ++signo) signals.push_back(signo);
    return signals;
}

std::time_t wall_clock_second() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// A file that cannot be opened gives an empty string, so callers that look into /proc take a
// vanished process for one without the line they seek.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();  // a failed read sets a flag here, not an exception
    return text.str();
}

}  // namespace gate
