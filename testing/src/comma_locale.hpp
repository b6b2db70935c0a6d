#pragma once
// A comma-decimal locale for tests of number handling: GTK switches the real program to the user's
// locale at start, after which the C library's number reading and writing follow a German or French
// user's decimal comma. The locale (de_DE.UTF-8) is compiled once per process with localedef into a
// private folder that LOCPATH names, so no system change is needed; children started afterwards
// inherit LOCPATH and can be given LC_ALL=de_DE.UTF-8.
#include <optional>
#include <string>

namespace varnel::testing {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Makes the locale available to this process and its children (sets LOCPATH). Returns the error text
// when localedef is missing or fails; later calls reuse the first result.
std::optional<std::string> prepare_comma_locale();

// Switches this whole process to the comma locale (setlocale(LC_ALL)) for its lifetime and restores
// the previous locale after. ok() is false (with error()) when the locale could not be made.
class ScopedCommaLocale {
public:
    ScopedCommaLocale();
    ~ScopedCommaLocale();
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;
    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }

private:
    std::string previous_;
    std::optional<std::string> error_;
};

}  // namespace varnel::testing
