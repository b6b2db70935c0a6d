#include "app/src/shared_state.hpp"

#include <string.h>

namespace varnel::app {

// The row count is read before the configuration is moved in; no bounds apply at start.
SharedState::SharedState(Varnel2Config loaded) : SharedState(loaded.l2.depth, std::move(loaded)) {}

SharedState::SharedState(std::uint64_t rows, Varnel2Config&& loaded)
    : config(std::move(loaded)), depth_rows(rows), l2_stats(DepthAnalyzer()), depth_book(DepthBook("")) {}

ApiKeyCache::~ApiKeyCache() { wipe_locked(); }

ApiKeyCache::Snapshot ApiKeyCache::get() const {
    std::lock_guard lk(mu_);
    return Snapshot{key_, generation_};
}

void ApiKeyCache::keep(std::string key, std::uint64_t generation) {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    wipe_locked();
    key_ = std::move(key);
}

void ApiKeyCache::forget() {
    std::lock_guard lk(mu_);
    ++generation_;
    wipe_locked();
}

void ApiKeyCache::wipe_locked() noexcept {
    if (!key_) return;
    explicit_bzero(key_->data(), key_->size());
    key_.reset();
}

std::shared_ptr<SharedState> setup_app(std::shared_ptr<shell::AppHandle> app, Varnel2Config config) {
    auto state = std::make_shared<SharedState>(std::move(config));
    app->manage(state);
    if (app->window_exists("main")) {
        // A weak handle: the shell owns the handler, and a strong one would keep the shell alive.
        std::weak_ptr<shell::AppHandle> weak = app;
        app->on_window_event("main", [weak](shell::WindowEvent& ev) {
            if (auto a = weak.lock()) on_main_window_event(*a, ev);
        });
    }
    return state;
}

void on_main_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::CloseRequested) app.exit(0);
}

}  // namespace varnel::app
