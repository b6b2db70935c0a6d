#pragma once
// A fresh home for tests that start the real program: a temporary HOME with its XDG folders, the
// artifacts folder ($VARNEL_ARTIFACTS, or one inside the home), and the broker login in the session's
// credential store cleared before and after, so no run sees another's.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

class ProgramHome {
public:
    // Creates /tmp/varnel2-<name>.XXXXXX; home() is empty if that failed.
    explicit ProgramHome(std::string_view name);
    ~ProgramHome();
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& artifacts() const { return artifacts_; }
    // The environment of one start: the folders, no accessibility bus, no colour, and the window's
    // self-test mode (VARNEL_SHELL_SELFTEST, empty for none).
    std::vector<std::string> env(std::string_view selftest) const;

    // Removes the stored broker login (when a D-Bus session is there to hold one).
    static void clear_login();

private:
    std::filesystem::path home_;
    std::filesystem::path artifacts_;
};

}  // namespace varnel::testing
