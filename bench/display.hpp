#pragma once
// Window benchmarks need an X display: without one, the program runs itself again inside a private
// X server (xvfb-run) and D-Bus session. Returns only when no re-run happened (a display is set, this
// is already the re-run, or the tools are missing).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::bench {

inline void reexec_with_display(int argc, char** argv) {
    if (std::getenv("DISPLAY") || std::getenv("VARNEL_BENCH_REEXEC")) return;
    setenv("VARNEL_BENCH_REEXEC", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                            const_cast<char*>("xvfb-run"),         const_cast<char*>("-a"),
                            const_cast<char*>("-s"),               const_cast<char*>("-screen 0 1600x1000x24 -noreset")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "no display and no xvfb-run/dbus-run-session: window measurements skipped\n");
}

// Benchmarks that run the real program: runs the program again inside a private D-Bus session with an
// unlocked keyring and an X server (Xvfb), with a temporary home (/tmp/varnel2-<name>.XXXXXX), so the
// user's own configuration and keyring are never touched. Returns only when already inside (the home
// is then in VARNEL_BENCH_SESSION) or when the tools are missing.
inline void reexec_in_session(char** argv, const char* name) {
    namespace fs = std::filesystem;
    if (std::getenv("VARNEL_BENCH_SESSION")) return;
    // The path itself: /proc/self/exe would name the shell by the time the shell runs it.
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return;
    std::string tmpl = std::string("/tmp/varnel2-") + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    const std::string home = tmpl;
    for (const char* sub : {"/config", "/data", "/cache", "/runtime"}) fs::create_directories(home + sub);
    fs::permissions(home + "/runtime", fs::perms::owner_all);
    setenv("VARNEL_BENCH_SESSION", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    const char* script =
        "echo -n bench-keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$@\"";
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                            const_cast<char*>("xvfb-run"),         const_cast<char*>("-a"),
                            const_cast<char*>("-s"),               const_cast<char*>("-screen 0 1600x1000x24 -noreset"),
                            const_cast<char*>("bash"),             const_cast<char*>("-c"),
                            const_cast<char*>(script),             const_cast<char*>("bash"),
                            const_cast<char*>(self.c_str())};
    for (int i = 1; argv[i]; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "no dbus-run-session/xvfb-run: window measurements skipped\n");
    fs::remove_all(home);
}

}  // namespace varnel::bench
