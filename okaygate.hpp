// What okaygate and okaygate-ready agree on: the probe tells from outside
// whether okaygate has passed its gate by these facts alone.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace okaygate {

// The marker whose successful open passes the gate, and how often it is
// checked until then.
inline constexpr const char* marker_path = "/etc/i_am_okay";
inline constexpr int retry_seconds = 10;

// okaygate's executable carries an ELF note in the package-metadata format
// (that systemd-coredump reads and `readelf -n` shows) whose JSON names it.
inline constexpr std::uint32_t package_note_type = 0xcafe1a7e;
inline constexpr std::array<char, 4> package_note_name{'F', 'D', 'O', '\0'};
inline constexpr std::string_view program_name = "okaygate";

// The descriptor rule. okaygate opens the marker close-on-exec and blocking
// and keeps it open; every other descriptor that it holds while it runs is
// either inherited (never close-on-exec, since it survived an exec) or one
// of its own opened non-blocking (the zone file, closed before the first
// check). So the gate has passed exactly when okaygate holds a descriptor
// that is close-on-exec and not non-blocking.
// O_NOCTTY: a marker that resolves to a terminal must never become the
// controlling terminal of a session leader (a ^C typed there would end it).
inline constexpr int marker_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
constexpr bool is_marker_descriptor(int flags) { return (flags & O_CLOEXEC) != 0 && (flags & O_NONBLOCK) == 0; }
static_assert(is_marker_descriptor(marker_open_flags));

// Text built in a fixed buffer, with no allocation and no locale, so that
// it serves a signal handler too: a log line, a report, a path, a reason.
// What does not fit is dropped; the text always ends in a NUL.
template <std::size_t Capacity>
class Text {
public:
    Text& operator<<(std::string_view part) {
        for (const char c : part)
            if (size_ + 1 < bytes_.size()) bytes_[size_++] = c;
        bytes_[size_] = '\0';
        return *this;
    }

    Text& number(std::uint64_t value, int min_digits = 1, unsigned base = 10) {
        std::array<char, 24> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 || count < static_cast<std::size_t>(min_digits));
        while (count > 0) *this << std::string_view(&digits[--count], 1);
        return *this;
    }

    std::string_view view() const { return {bytes_.data(), size_}; }
    const char* c_str() const { return bytes_.data(); }
    bool empty() const { return size_ == 0; }

private:
    std::array<char, Capacity> bytes_{};
    std::size_t size_ = 0;
};

// What each signal does to okaygate: one table, which okaygate installs at
// start, and which okaygate-ready's watcher under --notify follows for
// every signal that it does not need itself, so that a signal sent to
// every process of a service (`systemctl kill -s SIGUSR1`) spares or ends
// the two alike.

// What each signal does. SIGKILL and SIGSTOP cannot be changed and keep
// their default action; so do the stop and continue signals listed here.
// Every signal listed is lifted from a blocked mask inherited at start.
// docs/signals.md, the manual and the README say the same, checked against
// this table by a quick test (tests/signal_docs_test.cpp).

enum class Action : unsigned char {
    end,                 // end the process by this very signal
    end_unless_ignored,  // the same, but one ignored at start stays ignored
    report,              // a report on standard error, then exit status 2
    ignore,              // no effect: it neither ends nor wakes the process
    keep,                // the action inherited at start (default: stop, continue)
};

// How the process's own instructions raise a signal, besides any sender: a
// fault (at an address), or a system call that a seccomp filter traps. Such
// a signal comes to the thread that raised it, whatever its mask.
enum class RaisedBy : unsigned char { senders_only, a_fault, a_trapped_call };

struct SignalRule {
    int signo;
    Action action;
    RaisedBy raised = RaisedBy::senders_only;
    std::string_view report_title = {};  // first line of the report
};

inline constexpr std::array signal_table{
    SignalRule{SIGHUP, Action::end_unless_ignored},
    SignalRule{SIGINT, Action::end_unless_ignored},
    SignalRule{SIGTERM, Action::end},
    SignalRule{SIGQUIT, Action::report, RaisedBy::senders_only, "SIGQUIT: quit"},
    SignalRule{SIGABRT, Action::report, RaisedBy::senders_only, "SIGABRT: abort"},
    SignalRule{SIGILL, Action::report, RaisedBy::a_fault, "SIGILL: illegal instruction"},
    SignalRule{SIGTRAP, Action::report, RaisedBy::a_fault, "SIGTRAP: trace trap"},
    SignalRule{SIGBUS, Action::report, RaisedBy::a_fault, "SIGBUS: bus error"},
    SignalRule{SIGFPE, Action::report, RaisedBy::a_fault, "SIGFPE: floating-point exception"},
    SignalRule{SIGSEGV, Action::report, RaisedBy::a_fault, "SIGSEGV: segmentation violation"},
#ifdef SIGSTKFLT  // MIPS has none
    SignalRule{SIGSTKFLT, Action::report, RaisedBy::senders_only, "SIGSTKFLT: stack fault"},
#endif
    SignalRule{SIGSYS, Action::report, RaisedBy::a_trapped_call, "SIGSYS: bad system call"},
    SignalRule{SIGUSR1, Action::ignore},
    SignalRule{SIGUSR2, Action::ignore},
    // Ignored when sent from outside; a write to a broken standard error
    // still ends the process by SIGPIPE (see write_log_line).
    SignalRule{SIGPIPE, Action::ignore},
    SignalRule{SIGALRM, Action::ignore},
    // Ignored so that the kernel reaps every child at once: as PID 1 of a
    // container this process adopts orphans, and they must not stay zombies.
    SignalRule{SIGCHLD, Action::ignore},
    SignalRule{SIGURG, Action::ignore},
    SignalRule{SIGXCPU, Action::ignore},
    SignalRule{SIGXFSZ, Action::ignore},
    SignalRule{SIGVTALRM, Action::ignore},
    SignalRule{SIGPROF, Action::ignore},
    SignalRule{SIGWINCH, Action::ignore},
    SignalRule{SIGIO, Action::ignore},
    SignalRule{SIGPWR, Action::ignore},
    SignalRule{SIGTSTP, Action::keep},
    SignalRule{SIGTTIN, Action::keep},
    SignalRule{SIGTTOU, Action::keep},
    SignalRule{SIGCONT, Action::keep},
};

// Every real-time signal, from 32 to the highest (64; 127 on MIPS), is
// ignored as well. The C library keeps the lowest of them for its threads
// and refuses them to sigaction() (32 and 33 under glibc, 32 to 34 under
// musl): this process has a single thread, so those are ignored through the
// kernel directly.
inline constexpr int first_realtime_signal = 32;
inline constexpr int last_realtime_signal = _NSIG - 1;

// The kernel's signal set, as its system calls take it: an array of longs,
// one bit per signal from 1, 64 signals (128 on MIPS).
class KernelSigset {
public:
    constexpr void add(int signo) {
        const auto bit = static_cast<unsigned>(signo - 1);
        words_[bit / long_bits] |= 1UL << (bit % long_bits);
    }
    constexpr bool has(int signo) const {
        const auto bit = static_cast<unsigned>(signo - 1);
        return (words_[bit / long_bits] >> (bit % long_bits) & 1) != 0;
    }

private:
    static constexpr unsigned long_bits = 8 * sizeof(unsigned long);
    static constexpr unsigned kernel_signals = (last_realtime_signal + 63) / 64 * 64;
    std::array<unsigned long, kernel_signals / long_bits> words_{};
};

// rt_sigaction's argument as the kernel reads it on each architecture that
// okaygate is built for: MIPS puts the flags (an int) first; RISC-V has no
// restorer; the others have one after the flags.
#if defined(__mips__)
struct KernelSigaction {
    unsigned int flags;
    void (*handler)(int);
    KernelSigset mask;
};
#elif defined(__riscv)
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    KernelSigset mask;
};
#else
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    KernelSigset mask;
};
#endif
// No padding inside (the mask is longs, so that it lies right after the
// pointer before it on the 32-bit architectures).
static_assert(sizeof(KernelSigaction) == offsetof(KernelSigaction, mask) + sizeof(KernelSigset));

inline int ignore_through_the_kernel(int signo) {
    KernelSigaction ignored{};
    ignored.handler = SIG_IGN;
    return static_cast<int>(syscall(SYS_rt_sigaction, signo, &ignored, nullptr, sizeof(KernelSigset)));
}

// The signals that have no effect on okaygate, as one set.
inline constexpr KernelSigset ignored_signals = [] {
    KernelSigset set;
    for (const SignalRule& rule : signal_table)
        if (rule.action == Action::ignore) set.add(rule.signo);
    for (int signo = first_realtime_signal; signo <= last_realtime_signal; ++signo) set.add(signo);
    return set;
}();

}  // namespace okaygate
