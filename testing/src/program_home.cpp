/*
 * Gives each test that starts the real program a temporary home of its own. The constructor makes
 * the folder and its artifacts folder and clears the stored broker login. env() turns those paths
 * into environment entries for a child. The destructor removes the home and clears the login
 * again. clear_login is static, so it can be called without a home, and it does nothing unless a
 * D-Bus session address is set.
 */
#include "testing/src/program_home.hpp"

#include <cstdlib>

#include "core/src/config/credentials.hpp"

namespace varnel::testing {

namespace fs = std::filesystem;

ProgramHome::ProgramHome(std::string_view name) {
    std::string tmpl = "/tmp/varnel2-" + std::string(name) + ".XXXXXX";
    // mkdtemp fills in the XXXXXX in place. If it fails, home_ stays empty and nothing else is set
    // up, artifacts_ and the login clearing included.
    if (!mkdtemp(tmpl.data())) return;
    home_ = tmpl;
    const char* shared = std::getenv("VARNEL_ARTIFACTS");
    artifacts_ = shared ? fs::path(shared) : home_ / "artifacts";
    std::error_code ec;
    fs::create_directories(artifacts_, ec);
    clear_login();
}

ProgramHome::~ProgramHome() {
    std::error_code ec;
    // The guard keeps remove_all away from an empty path when the constructor failed.
    if (!home_.empty()) fs::remove_all(home_, ec);
    clear_login();
}

std::vector<std::string> ProgramHome::env(std::string_view selftest) const {
    return {
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "VARNEL_ARTIFACTS=" + artifacts_.string(),
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "NO_COLOR=1",
        "VARNEL_SHELL_SELFTEST=" + std::string(selftest),
    };
}

void ProgramHome::clear_login() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    // delete_credential is repeated until it stops succeeding, so every entry stored under the
    // user name goes, duplicates included.
    for (const char* user : {"username", "password"})
        while (core::credential_entry(core::kCredentialService, user)->delete_credential().ok()) {
        }
}

}  // namespace varnel::testing
