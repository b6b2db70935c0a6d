#include "app/src/runtime_access.hpp"

#include <openssl/crypto.h>

namespace varnel::app {

runtime::Runtime& app_runtime() {
    // Never destroyed: at exit, tasks still running (a broker call, a feed) are abandoned with the
    // process rather than joined, as nothing is shut down in order at exit.
    static runtime::Runtime* rt = new runtime::Runtime();
    return *rt;
}

boost::asio::any_io_executor command_executor() { return app_runtime().hand_over_executor(); }

void keep_tls_state_at_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace varnel::app
