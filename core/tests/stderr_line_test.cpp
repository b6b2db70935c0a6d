// The one whole-line writer of the always-on standard-error lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/src/stderr_line.hpp"

namespace varnel::core {
namespace {

TEST(StderrLine, ControlCharactersOtherThanLineFeedAndTabAreEscaped) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\nb\tc", "a\nb\tc"},                                // kept as they are
        {"\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"cr\rdel\x7f", "cr\\u000ddel\\u007f"},
        {"csi \xC2\x9b" "31m", "csi \\u009b31m"},              // the 8-bit CSI
        {"\xC2\xA0\xC3\x9f \xE2\x80\x94 \xF0\x9F\x98\x80", "\xC2\xA0\xC3\x9f \xE2\x80\x94 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
}

TEST(StderrLine, LinesFromManyThreadsStayWhole) {
    std::string captured;
    // Capture is set before any thread starts and cleared only after all have joined, so every
    // line lands in captured.
    detail::set_stderr_capture_for_testing(&captured);
    const std::string body(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // There are 4 threads of 50 lines each, 200 lines in all. Each line is the 5-byte
            // "[JS] " prefix, one thread digit and 3000 x's, so any interleaving would show as a
            // wrong length.
            for (int i = 0; i < 50; ++i) stderr_line("[JS] " + std::to_string(t) + body);
        });
    for (auto& th : threads) th.join();
    // write_stderr_whole writes its text unescaped, so the ESC byte reaches the capture as it is.
    write_stderr_whole("as is \x1b\n");
    detail::set_stderr_capture_for_testing(nullptr);

    std::size_t lines = 0, pos = 0;
    while (pos < captured.size()) {
        const auto nl = captured.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = captured.substr(pos, nl - pos);
        if (lines < 200) {
            ASSERT_EQ(line.size(), 5 + 1 + body.size()) << lines;
            EXPECT_EQ(line.compare(6, std::string::npos, body), 0);
        } else {
            EXPECT_EQ(line, "as is \x1b");
        }
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 201u);
}

}  // namespace
}  // namespace varnel::core
