// ptrace helpers for tests that run okaygate traced from its exec (Options
// traced): hide its vDSO, answer its clock, change its registers. Only
// ptrace's architecture-neutral requests, but for the registers, which are
// written for the architectures that tests run on natively.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/types.h>

namespace gate {

// Waits for the traced process to stop at its exec, then hides its vDSO
// (its auxiliary vector entry turned into AT_IGNORE), so that it reads the
// clock through the clock_gettime system call.
::testing::AssertionResult stop_at_exec_without_vdso(pid_t pid);

// Runs the traced process up to its write of the log line that reads the
// clock for the last of `seconds`, answering its k-th
// clock_gettime(CLOCK_REALTIME) with the k-th second; then lets it go.
::testing::AssertionResult run_with_wall_clock(pid_t pid, const std::vector<std::int64_t>& seconds);

// Waits for the traced process to stop at its exec, then runs it from
// system call to system call, calling `at_entry` at each one's entry until
// it returns true: the process then stays stopped there (detach, or go on
// tracing it).
::testing::AssertionResult run_to_syscall(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& at_entry);

// Waits for the traced process to stop at its exec, runs it to its first
// fork and lets it go on untraced: returns the new child, traced and
// stopped at its start (-1 where no fork came).
pid_t run_to_fork(pid_t pid);
// As run_to_syscall, for a process that is already stopped (such a child).
::testing::AssertionResult run_on_to_syscall(pid_t pid, const std::function<bool(const __ptrace_syscall_info&)>& at_entry);

// Whether the register changes below are written for this architecture.
bool registers_known();
// At the entry of a system call: lowers its third argument (write's byte
// count), so that the kernel writes only part of the buffer.
bool set_third_argument(pid_t pid, unsigned long long value);
// At the exit of a system call: makes it return `value` (a negated errno
// for a failure).
bool set_return_value(pid_t pid, long value);
// Points the stopped process at `ip` with the stack pointer `sp`, and keeps
// the kernel from restarting the system call that it was sleeping in.
bool redirect(pid_t pid, std::uintptr_t ip, std::uintptr_t sp);
// At the entry of a system call: makes it execve(argv[0], argv, no
// environment), the words written below the process's stack pointer, as
// if its program had run another.
bool turn_into_execve(pid_t pid, const std::vector<std::string>& argv);

// A string of the stopped process's memory, up to `size` bytes.
std::string string_at(pid_t pid, std::uintptr_t address, std::size_t size = 256);

}  // namespace gate
