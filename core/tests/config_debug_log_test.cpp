// The debug log: line form, the switch, the file, and whole lines from many threads.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "core/src/debug_log.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel::core;
using varnel::testing_support::read_file;
using varnel::testing_support::TempHome;

namespace {

// Pattern for one finished log line: a bracketed timestamp with three millisecond digits, one
// space, then the body as group 1.
const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*))");

// Splits on '\n' with getline, so a final newline adds no empty entry and N whole lines give
// exactly N entries; a line torn by another thread's write changes that count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(DebugLog, LineForm) {
    // Server text cannot end the line early and forge another one, nor send terminal escapes.
    const std::string line = format_debug_line("[connect] hello\n[2026-01-01 00:00:00.000] forged\r\x1b[31m\tend");
    ASSERT_EQ(line.back(), '\n');
    // Drop the single terminator; what remains must then hold no raw line break, carriage return
    // or escape byte.
    const std::string body = line.substr(0, line.size() - 1);
    EXPECT_EQ(body.find_first_of("\n\r\x1b"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*))"))) << line;
    EXPECT_EQ(m[1].str(), "[connect] hello\\n[2026-01-01 00:00:00.000] forged\\r\\u001b[31m\tend");
}

// The log path is first a symlink to another file and then a FIFO; each write must still reach
// standard error, the link's target must keep "keep\n", and the link must stay a link.
TEST(DebugLog, NeverWritesThroughASymlinkOrIntoAnythingButAFile) {
    TempHome home;
    const auto target = home.root() / "victim.txt";
    { std::ofstream(target) << "keep\n"; }
    const auto link = home.root() / "debug.log";
    std::filesystem::create_symlink(target, link);
    const auto fifo = home.root() / "fifo.log";
    // No reader ever opens this FIFO, so a logger that opened it for writing and waited would hang
    // the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {link, fifo}) {
        set_debug_log(path.string(), true);
        ::testing::internal::CaptureStderr();
        write_debug_log_line("[ws] secret-ish line");  // returns: a FIFO without a reader never blocks it
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("secret-ish line"), std::string::npos);
    }
    // The path and switch persist between calls, so each test resets them to an empty path and
    // off.
    set_debug_log(std::string(), false);
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// log_debug_line writes only while the switch is on; write_debug_log_line writes whatever the
// switch says, to standard error and to the file.
TEST(DebugLog, SwitchGatesOnlyTheRoutineWriter) {
    TempHome home;
    const auto file = home.root() / "logs" / "deep" / "debug.log";
    set_debug_log(file.string(), false);
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));  // folders made at once
    EXPECT_EQ(debug_log_path(), file.string());
    EXPECT_FALSE(debug_log_enabled());

    ::testing::internal::CaptureStderr();
    log_debug_line("[order] gated");
    write_debug_log_line("[sls] always");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("gated"), std::string::npos);
    // The leading "] " shows the timestamp bracket sits right before the text, and the trailing
    // "\n" that the line ends there.
    EXPECT_NE(err.find("] [sls] always\n"), std::string::npos);
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("gated"), std::string::npos);
    EXPECT_NE(text.find("] [sls] always\n"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must be owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Flip on: the old value comes back and the gated writer writes.
    EXPECT_FALSE(toggle_debug_log_enabled());
    EXPECT_TRUE(debug_log_enabled());
    ::testing::internal::CaptureStderr();
    log_debug_line("[order] now on");
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(read_file(file).find("[order] now on"), std::string::npos);
    EXPECT_TRUE(toggle_debug_log_enabled());
    EXPECT_FALSE(debug_log_enabled());

    // The folder disappears: lines are lost silently, standard error still gets them.
    std::filesystem::remove_all(file.parent_path());
    ::testing::internal::CaptureStderr();
    // Once the folder is gone the write must not make it again, unlike set_debug_log, which made
    // the folders at once.
    write_debug_log_line("[ws] lost");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ws] lost"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));

    // An empty path or a folder as the path: nothing reaches a file, nothing fails.
    for (const std::string& p : {std::string(), home.root().string()}) {
        // Both an empty path and a path that names a folder are accepted, and writes then go to
        // standard error only.
        set_debug_log(p, true);
        ::testing::internal::CaptureStderr();
        log_debug_line("[ws] stderr only");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ws] stderr only"), std::string::npos);
    }
    // The path is kept as given, even when it names a folder.
    EXPECT_EQ(debug_log_path(), home.root().string());
    set_debug_log(std::string(), false);
}

// A relative path is looked up at each write, not when set_debug_log is called, so the working
// folder in effect at each write picks the file.
TEST(DebugLog, RelativePathResolvesAgainstTheCurrentFolderAtEachWrite) {
    TempHome home;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::create_directories(home.root() / "a");
    std::filesystem::create_directories(home.root() / "b");
    set_debug_log("./varnel2-debug.log", true);
    ::testing::internal::CaptureStderr();
    std::filesystem::current_path(home.root() / "a");
    log_debug_line("[x] in a");
    std::filesystem::current_path(home.root() / "b");
    log_debug_line("[x] in b");
    // The working folder is restored before the checks, so later tests run in the folder they
    // started in.
    std::filesystem::current_path(old_cwd);
    ::testing::internal::GetCapturedStderr();
    set_debug_log(std::string(), false);
    EXPECT_NE(read_file(home.root() / "a" / "varnel2-debug.log").find("[x] in a"), std::string::npos);
    EXPECT_NE(read_file(home.root() / "b" / "varnel2-debug.log").find("[x] in b"), std::string::npos);
}

// Eight threads write 100 lines each with the switch on, half through each writer. Lines where i %
// 25 == 0 (i = 0, 25, 50, 75) carry 100000 characters; the others carry 10 + i.
TEST(DebugLog, ManyThreadsWriteWholeLines) {
    TempHome home;
    const auto file = home.root() / "debug.log";
    set_debug_log(file.string(), true);
    constexpr int kThreads = 8, kLines = 100;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Some lines are far longer than a pipe's atomic write size.
                const size_t len = (i % 25 == 0) ? 100000 : 10 + static_cast<size_t>(i);
                // Each thread fills its payload with its own letter (thread 2 uses 'c'), so a line
                // holding two letters shows an interleaved write.
                const std::string payload(len, static_cast<char>('a' + t));
                if (i % 2) {
                    log_debug_line("[t" + std::to_string(t) + "] " + payload);
                } else {
                    write_debug_log_line("[t" + std::to_string(t) + "] " + payload);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // A toggle racing with itself never loses a flip.
    std::vector<std::thread> togglers;
    // Four threads flip 1000 times each, 4000 flips in all, an even number, so the switch must end
    // on; losing an odd number of flips would leave it off.
    for (int t = 0; t < 4; ++t) togglers.emplace_back([] { for (int i = 0; i < 1000; ++i) toggle_debug_log_enabled(); });
    for (auto& th : togglers) th.join();
    EXPECT_TRUE(debug_log_enabled());
    const std::string err = ::testing::internal::GetCapturedStderr();
    set_debug_log(std::string(), false);

    // The first pass checks the captured standard error; the null pointer makes the second pass
    // read the file.
    for (const std::string* text : std::vector<const std::string*>{&err, nullptr}) {
        const std::string content = text ? *text : read_file(file);
        auto lines = lines_of(content);
        static const std::regex head(R"(\[[^\]]+\] \[t\d\] .*)");
        // Exactly 8 * 100 = 800 lines in each place.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
        for (const auto& l : lines) {
            std::smatch m;
            // Only the first 40 characters are matched, which keeps the regex off the
            // 100000-character bodies.
            ASSERT_TRUE(std::regex_match(l.substr(0, 40), head)) << l.substr(0, 60);
            // The thread number is the one digit after "[t"; a single digit is enough because
            // kThreads is below 10.
            const char t = l[l.find("[t") + 2];
            const std::string payload = l.substr(l.find("] ", l.find("[t")) + 2);
            // The payload must consist of that thread's letter alone.
            ASSERT_EQ(payload.find_first_not_of(static_cast<char>('a' + (t - '0'))), std::string::npos)
                << "torn line from thread " << t;
        }
    }
}

TEST(DebugLog, StateSwitchIsFixedAtFirstUse) {
    varnel::testing_support::ScopedEnv env;
    env.set("VARNEL_DEBUG", "");
    EXPECT_TRUE(core_debug_enabled());  // present, even empty, counts
    env.set("VARNEL_DEBUG", std::nullopt);
    EXPECT_TRUE(core_debug_enabled());  // cached
}
