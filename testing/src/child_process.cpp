/*
 * Starts a program under test with fork and execv, joined to the test by two pipes: one feeds its
 * standard input, and the other carries its standard output and error together. read_line buffers
 * raw output in pending_ and hands out whole lines, while all_ keeps every byte read for output().
 * wait polls for the exit while it drains that pipe, and at its limit kills the child's whole
 * process group. The destructor calls wait with a zero limit, so a child still running then is
 * killed at once.
 */
#include "testing/src/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace varnel::testing {

namespace {
using Clock = std::chrono::steady_clock;
// Gives poll the milliseconds left until the deadline, clamped at zero: a deadline 30 ms in the
// past gives 0, so poll only checks readiness and does not block.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    int to_child[2], from_child[2];
    // All pipe ends carry O_CLOEXEC, but in the child dup2 copies them onto 0, 1 and 2 without
    // that flag, so only the standard streams survive execv. If a pipe fails, every descriptor and
    // pid_ stay -1 and running() is false.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    // A child that dies must not end the test with SIGPIPE on our next write.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group lets wait kill the child together with anything it starts, through
        // kill(-pid_).
        setpgid(0, 0);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(from_child[1], 2);
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // This is reached only when execv fails, and wait then reports 127.
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    pid_ = pid;
    // If fork failed, pid_ keeps the negative value, so running() and wait treat the child as
    // never started.
    if (pid < 0) {
        close(in_);
        close(out_);
        in_ = out_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    // With a zero limit, wait kills the group straight away unless the child has already exited.
    if (running()) (void)wait(std::chrono::milliseconds(0));
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

bool ChildProcess::write_line(const std::string& line) {
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        // A write error, such as the child having closed its input, returns false; because SIGPIPE
        // is ignored, this returns instead of ending the test.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, left_ms(deadline));
        if (ready <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        // At end of output the pipe is closed, and a buffered partial last line gets a newline so
        // the loop returns it; the next call then finds out_ closed and returns none.
        if (n <= 0) {
            close(out_);
            out_ = -1;
            if (pending_.empty()) return std::nullopt;
            pending_ += '\n';
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        all_.append(buf, static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (exited_) return code_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Keep draining the output so the child never blocks on a full pipe.
        while (out_ >= 0 && read_line(std::chrono::milliseconds(0))) {
        }
        int status = 0;
        // WNOHANG keeps this a check, so the loop can keep draining output and watching the
        // deadline.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // After the exit, this collects what is still in the pipe, allowing up to 50 ms for
            // each line.
            while (out_ >= 0 && read_line(std::chrono::milliseconds(50))) {
            }
            return code_;
        }
        if (Clock::now() >= deadline) {
            // The negative pid signals the whole group, and the blocking waitpid then reaps the
            // child.
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exited_ = true;
            code_ = -1;
            all_ += "\n[killed at the time limit]\n";
            return code_;
        }
        pollfd p{out_, POLLIN, 0};
        // Sleeps at most 50 ms and wakes early when output arrives; once the pipe is closed, nfds
        // is 0 and this is only a pause.
        poll(&p, out_ >= 0 ? 1 : 0, std::min(left_ms(deadline), 50));
    }
}

}  // namespace varnel::testing
