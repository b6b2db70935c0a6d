/*
 * Compiles the comma locale once per process and switches the whole process into it for a scope.
 * make runs localedef into a fresh temporary folder, checks that LC_NUMERIC was written and points
 * LOCPATH there. prepare_comma_locale runs make under std::call_once and hands every caller the
 * same error or none. ScopedCommaLocale builds on that, then checks the result by formatting a
 * number.
 */
#include "testing/src/comma_locale.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

namespace varnel::testing {

namespace {

struct Prepared {
    std::optional<std::string> error;
};

Prepared make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnel2-locale.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, giving a folder that no other run shares.
    if (!::mkdtemp(tmpl.data())) return {std::string("cannot create a folder for the locale")};
    const std::filesystem::path dir = tmpl;
    const std::string out = (dir / kCommaLocale).string();
    // localedef warns (exit 1) on some harmless definitions; the result is usable up to exit 1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a signal, or an exit above 1 all count as failure; this includes 127 when
    // localedef cannot be run.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return {std::string("localedef could not make ") + kCommaLocale + " (is the locales package installed?)"};
    std::error_code ec;
    if (!std::filesystem::exists(dir / kCommaLocale / "LC_NUMERIC", ec))
        return {std::string("localedef made no LC_NUMERIC for ") + kCommaLocale};
    ::setenv("LOCPATH", dir.c_str(), 1);
    return {};
}

}  // namespace

std::optional<std::string> prepare_comma_locale() {
    static std::once_flag once;
    static Prepared result;
    // A failure is kept as well, so later calls do not retry localedef.
    std::call_once(once, [] { result = make(); });
    return result.error;
}

ScopedCommaLocale::ScopedCommaLocale() {
    // Records the locale before switching; when the query returns null, the destructor falls back
    // to C.
    if (const char* cur = std::setlocale(LC_ALL, nullptr)) previous_ = cur;
    error_ = prepare_comma_locale();
    if (error_) return;
    if (!std::setlocale(LC_ALL, kCommaLocale)) {
        error_ = std::string("setlocale refused ") + kCommaLocale;
        return;
    }
    // Guard against a locale that loaded but is not comma-decimal after all.
    char buf[16];
    // In a comma locale, 1.5 must come out as 1,5.
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    if (std::string_view(buf) != "1,5") error_ = std::string(kCommaLocale) + " does not write a decimal comma";
}

ScopedCommaLocale::~ScopedCommaLocale() { std::setlocale(LC_ALL, previous_.empty() ? "C" : previous_.c_str()); }

}  // namespace varnel::testing
