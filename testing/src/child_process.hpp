#pragma once
// A program under test run as a child: its own process group, extra environment entries, standard
// input from us, standard output and error merged into lines we read with a deadline. The destructor
// kills the group, so no child outlives its test.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && !exited_; }
    // The child's process id, which is also its process group's (-1 when the start failed).
    pid_t pid() const { return pid_; }
    // Writes `line` and a newline to the child's standard input.
    bool write_line(const std::string& line);
    // The next line of output, or none when the wait ran out or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Closes the child's standard input.
    void close_input();
    // Waits for the exit; kills the group at the limit. The exit code, or -1 when killed or signalled.
    int wait(std::chrono::milliseconds limit);
    // Everything read so far.
    const std::string& output() const { return all_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string pending_;
    std::string all_;
};

}  // namespace varnel::testing
