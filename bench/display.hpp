#pragma once
// Window benchmarks need an X display: without one, the program runs itself again inside a private
// X server (xvfb-run) and D-Bus session. Returns only when no re-run happened (a display is set, this
// is already the re-run, or the tools are missing).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace varnel::bench
