/*
 * Drives a child process through ptrace so that a test can steer its system calls. A run begins at
 * the stop of the child's exec: one function may consume that stop to hide the vDSO, and the
 * runners then resume the process from stop to stop. They share one loop, which hands entries and
 * exits to a callback and leaves the process stopped as soon as the callback returns true. While
 * it is stopped there, the register functions can change the call's arguments, result or number,
 * and the memory functions read or write its address space. The exec stop can be waited for just
 * once, so the order in which these functions are called matters.
 */
#include "trace.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace gate {

namespace {

using Word = long;

Word peek(pid_t pid, std::uintptr_t address) {
    errno = 0;
    // The C library's wrapper returns the word itself as the result, unlike the raw system call,
    // which stores it through the last argument; hence the null.
    return ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
}

// Waits for the traced process to stop at its exec, then turns the
// AT_SYSINFO_EHDR entry of its auxiliary vector into AT_IGNORE. The stack
// at the exec holds argc, the arguments, a null, the environment, a null,
// then the vector's pairs.
}  // namespace

::testing::AssertionResult stop_at_exec_without_vdso(pid_t pid) {
    int status = 0;
    // At this stop the new program has not run an instruction yet, so its C library has not read
    // the vector and will see the changed one.
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
        return ::testing::AssertionFailure() << "not stopped at the exec";
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 28; ++i) stat >> field;  // the 28th: startstack
    std::uintptr_t at = std::stoull(field);
    const auto argc = static_cast<std::uintptr_t>(peek(pid, at));
    // Steps over argc, the arguments and their null. With argc 2 and words of 8 bytes that is (1 +
    // 2 + 1) * 8 = 32 bytes, which lands on the first environment pointer.
    at += (1 + argc + 1) * sizeof(Word);
    while (peek(pid, at) != 0) at += sizeof(Word);
    at += sizeof(Word);
    // The vector is made of pairs of a type and a value, hence the step of two words. Just the
    // type is overwritten, so the pairs after it keep their places.
    for (Word type; (type = peek(pid, at)) != AT_NULL; at += 2 * sizeof(Word))
        if (type == AT_SYSINFO_EHDR)
            return ptrace(PTRACE_POKEDATA, pid, at, AT_IGNORE) == 0
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "POKEDATA: " << std::strerror(errno);
    return ::testing::AssertionFailure() << "no AT_SYSINFO_EHDR in the auxiliary vector";
}

namespace {

// Runs the stopped, traced process from system call to system call, giving
// `each` every entry and exit, until it returns true; the process then
// stays stopped there.
::testing::AssertionResult each_syscall(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& each) {
    // TRACESYSGOOD sets bit 0x80 in the signal of a system call stop, which tells it from a real
    // SIGTRAP. EXITKILL kills the process if the test ends first. The call replaces options set
    // earlier, such as the fork tracing that a child inherits from run_to_fork.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return ::testing::AssertionFailure() << "SETOPTIONS: " << std::strerror(errno);
    // The limit ends the loop for a process that keeps making other calls; an entry and its exit
    // count as two stops, and signals count too. Starting with signo at 0 drops the signal of the
    // stop the process is already in, such as the SIGSTOP of a new child.
    for (int stops = 0, signo = 0; stops < 100000; ++stops) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signo) != 0)
            return ::testing::AssertionFailure() << "SYSCALL: " << std::strerror(errno);
        // Cleared once handed over, or the same signal would be delivered again at the next
        // resume.
        signo = 0;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            return ::testing::AssertionFailure() << "the process ended while traced";
        // A signal on its way to the process is handed on, as if untraced.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A plain SIGTRAP comes from tracing, so it is swallowed; delivered, it would by
            // default kill the process.
            if (WSTOPSIG(status) != SIGTRAP) signo = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return ::testing::AssertionFailure() << "GET_SYSCALL_INFO: " << std::strerror(errno);
        if (each(info)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the system call never came";
}

}  // namespace

// Runs the traced process up to its write of the log line that reads the
// clock for the last of `seconds`, answering its k-th
// clock_gettime(CLOCK_REALTIME) with the k-th second; then lets it go.
::testing::AssertionResult run_with_wall_clock(pid_t pid, const std::vector<std::int64_t>& seconds) {
    // Address of the timespec of a clock read in progress, or 0 when there is none. It is kept
    // from the entry because the exit's information holds the result but not the arguments.
    std::uintptr_t clock_result = 0;
    std::size_t answered = 0;
    auto traced = each_syscall(pid, [&](const __ptrace_syscall_info& info) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            const bool realtime = info.entry.nr == SYS_clock_gettime && info.entry.args[0] == CLOCK_REALTIME;
            clock_result = realtime ? info.entry.args[1] : 0;
            // The last line's write, or one with no clock read at all.
            return info.entry.nr == SYS_write && info.entry.args[0] == STDERR_FILENO &&
                   (answered == 0 || answered >= seconds.size());
        }
        if (info.op == PTRACE_SYSCALL_INFO_EXIT && clock_result != 0) {
            // Done at the exit, since the kernel has filled in the real time by then and would
            // overwrite anything stored earlier. Only the seconds are replaced. With seconds {10,
            // 20} the first read gets 10, the second 20, and further reads before the final write
            // get 20 again.
            ptrace(PTRACE_POKEDATA, pid, clock_result, seconds[std::min(answered, seconds.size() - 1)]);  // tv_sec
            clock_result = 0;
            ++answered;
        }
        return false;
    });
    if (!traced) return traced << " (no log line was written)";
    // The loop also stops at a write to stderr that comes before any answered read, which means
    // that the clock was not read through a system call.
    if (answered == 0) return ::testing::AssertionFailure() << "the clock was read through the vDSO";
    // The process is still at the entry of its write, so the line is written after the detach.
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult run_to_syscall(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& at_entry) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return ::testing::AssertionFailure() << "not stopped at the exec";
    return each_syscall(
        pid, [&](const __ptrace_syscall_info& info) { return info.op == PTRACE_SYSCALL_INFO_ENTRY && at_entry(info); });
}

::testing::AssertionResult run_on_to_syscall(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& at_entry) {
    // There is no waitpid first: the stop has already been collected, and waiting for it again
    // would block.
    return each_syscall(
        pid, [&](const __ptrace_syscall_info& info) { return info.op == PTRACE_SYSCALL_INFO_ENTRY && at_entry(info); });
}

// Follows fork alone: a vfork or a thread raises other events, which are not asked for here. A
// signal that arrives before the fork is passed on to the process.
pid_t run_to_fork(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL) != 0) return -1;
    for (int signo = 0;;) {
        if (ptrace(PTRACE_CONT, pid, nullptr, signo) != 0) return -1;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
        signo = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        // A ptrace event sits above the signal in the status: with SIGTRAP 5 and PTRACE_EVENT_FORK
        // 1, the shifted status must be 0x105. An ordinary stop has nothing above the signal.
        if (status >> 8 != (SIGTRAP | PTRACE_EVENT_FORK << 8)) continue;
        unsigned long child = 0;
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) != 0) return -1;
        const auto forked = static_cast<pid_t>(child);
        // The child is attached automatically but may not have reached its first stop when the
        // parent reports the fork, so it is waited for before it is returned.
        if (waitpid(forked, &status, __WALL) != forked || !WIFSTOPPED(status)) return -1;
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return forked;
    }
}

// Reads the registers, lets `change` change them, writes them back.
#if defined(__x86_64__)
template <typename Change>
bool change_registers(pid_t pid, Change change) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    change(regs);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
bool registers_known() { return true; }
bool set_third_argument(pid_t pid, unsigned long long value) {
    return change_registers(pid, [&](user_regs_struct& regs) { regs.rdx = value; });
}
bool set_return_value(pid_t pid, long value) {
    return change_registers(pid, [&](user_regs_struct& regs) { regs.rax = static_cast<unsigned long long>(value); });
}
bool redirect(pid_t pid, std::uintptr_t ip, std::uintptr_t sp) {
    return change_registers(pid, [&](user_regs_struct& regs) {
        regs.rip = ip;
        regs.rsp = sp;
        // With a call number of -1 the kernel sees no interrupted call to restart. Otherwise it
        // could move the instruction pointer back by the length of the syscall instruction, and
        // the process would resume just before `ip`.
        regs.orig_rax = static_cast<unsigned long long>(-1);
    });
}
static std::uintptr_t stack_pointer(pid_t pid) {
    user_regs_struct regs{};
    return ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 ? regs.rsp : 0;
}
static bool set_system_call(pid_t pid, long number, std::uintptr_t first, std::uintptr_t second, std::uintptr_t third) {
    return change_registers(pid, [&](user_regs_struct& regs) {
        // At an entry stop the kernel takes the number from orig_rax; rax already holds a
        // provisional result, so changing that would not select another call.
        regs.orig_rax = static_cast<unsigned long long>(number);
        regs.rdi = first;
        regs.rsi = second;
        regs.rdx = third;
    });
}
#elif defined(__aarch64__)
template <typename Change>
bool change_registers(pid_t pid, Change change) {
    user_regs_struct regs{};
    iovec registers{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &registers) != 0) return false;
    change(regs);
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &registers) == 0;
}
bool registers_known() { return true; }
bool set_third_argument(pid_t pid, unsigned long long value) {
    return change_registers(pid, [&](user_regs_struct& regs) { regs.regs[2] = value; });
}
bool set_return_value(pid_t pid, long value) {
    // Register 0 carries both the first argument and the result, so this has to happen at the
    // exit; at the entry it would change the argument.
    return change_registers(pid, [&](user_regs_struct& regs) { regs.regs[0] = static_cast<unsigned long long>(value); });
}
bool redirect(pid_t pid, std::uintptr_t ip, std::uintptr_t sp) {
    int no_system_call = -1;
    iovec system_call{&no_system_call, sizeof no_system_call};
    return change_registers(pid,
                            [&](user_regs_struct& regs) {
                                regs.pc = ip;
                                regs.sp = sp;
                            }) &&
           ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &system_call) == 0;
}
static std::uintptr_t stack_pointer(pid_t pid) {
    user_regs_struct regs{};
    iovec registers{&regs, sizeof regs};
    return ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &registers) == 0 ? regs.sp : 0;
}
static bool set_system_call(pid_t pid, long number, std::uintptr_t first, std::uintptr_t second, std::uintptr_t third) {
    // The kernel has already taken the number out of its register at the entry stop, so it is
    // changed through a register set of its own, which holds an int.
    int system_call = static_cast<int>(number);
    iovec changed{&system_call, sizeof system_call};
    return change_registers(pid,
                            [&](user_regs_struct& regs) {
                                regs.regs[0] = first;
                                regs.regs[1] = second;
                                regs.regs[2] = third;
                            }) &&
           ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &changed) == 0;
}
#else
// Lets a caller tell an architecture without register support from a ptrace request that failed,
// since the functions below return false in both cases.
bool registers_known() { return false; }
bool set_third_argument(pid_t, unsigned long long) { return false; }
bool set_return_value(pid_t, long) { return false; }
bool redirect(pid_t, std::uintptr_t, std::uintptr_t) { return false; }
static std::uintptr_t stack_pointer(pid_t) { return 0; }
static bool set_system_call(pid_t, long, std::uintptr_t, std::uintptr_t, std::uintptr_t) { return false; }
#endif

bool turn_into_execve(pid_t pid, const std::vector<std::string>& argv) {
    const std::uintptr_t sp = stack_pointer(pid);
    // A stack pointer of 0 means that the registers could not be read, as on an architecture
    // without support.
    if (sp == 0 || argv.empty()) return false;
    // Well below the stack pointer (and its red zone): the words, then the
    // array of pointers to them.
    const std::uintptr_t base = (sp - 16384) & ~std::uintptr_t{15};
    std::string words;
    std::vector<std::uintptr_t> pointers;
    for (const std::string& word : argv) {
        // The address is taken before the word is appended, so it is the word's start. For {"sh",
        // "-c"} the pointers are base, base + 3 and the closing 0; the words take 6 bytes, and the
        // array starts at base + 16. Words and array grow up towards the stack pointer and must
        // fit in the space left below it.
        pointers.push_back(base + words.size());
        words += word + '\0';
    }
    pointers.push_back(0);
    const std::uintptr_t array = (base + words.size() + 15) & ~std::uintptr_t{15};
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (memory < 0) return false;
    const std::size_t array_size = pointers.size() * sizeof(std::uintptr_t);
    // Offsets in the mem file are addresses in the process. Both writes must be complete before
    // the registers change, so on a failure the process still makes its own call.
    const bool written =
        pwrite(memory, words.data(), words.size(), static_cast<off_t>(base)) == static_cast<ssize_t>(words.size()) &&
        pwrite(memory, pointers.data(), array_size, static_cast<off_t>(array)) == static_cast<ssize_t>(array_size);
    close(memory);
    return written && set_system_call(pid, SYS_execve, base, array, 0);
}

std::string string_at(pid_t pid, std::uintptr_t address, std::size_t size) {
    std::string text(size, '\0');
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return {};
    const ssize_t n = pread(memory, text.data(), size, static_cast<off_t>(address));
    close(memory);
    // A read may come back short where mapped memory ends, and what was read is kept. The text
    // then ends at its first null, or takes all the bytes read if there is none. A failed read
    // gives an empty string, the same as an empty text in the process.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.substr(0, text.find('\0'));
}

}  // namespace gate
