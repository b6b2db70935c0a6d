// The varnel2 executable: start-up (app/src/startup) joined to the real GTK window shell.
#include <optional>
#include <string>

#include "app/src/startup.hpp"
#include "shell/src/context.hpp"
#include "shell/src/shell.hpp"
#include "ui/embedded_assets.hpp"

namespace {

using varnel::Err;
using varnel::Result;

// Drives the shell for varnel::app::run: prepare and build_context must both succeed before run,
// which otherwise returns an error instead of starting the window.
class GtkShellRunner final : public varnel::app::ShellRunner {
public:
    // Each call builds a fresh Builder, replacing any earlier one, and wraps the setup hook (which
    // returns nothing) in a callback that hands the shell an empty ShellResult{}.
    void prepare(varnel::app::SetupHook setup, varnel::shell::Dispatcher dispatcher) override {
        builder_.emplace();  // draws this start's invoke key
        builder_->setup([setup = std::move(setup)](std::shared_ptr<varnel::shell::AppHandle> app) {
                    setup(std::move(app));
                    return varnel::shell::ShellResult{};
                })
            .invoke_handler(std::move(dispatcher));
    }

    // The context comes from the assets compiled into the binary; on failure context_ stays empty,
    // so a later run reports it was not prepared.
    Result<void, std::string> build_context() override {
        auto context = varnel::shell::generate_context(varnel::ui::embedded_assets());
        if (!context) return Err{std::move(context).error()};
        context_.emplace(std::move(context).value());
        return {};
    }

    Result<int, std::string> run() override {
        if (!builder_ || !context_) return Err{std::string("the shell was not prepared")};
        // The context is moved into the builder, so it is meant to be handed over once per
        // prepared runner.
        return builder_->run(std::move(*context_));
    }

private:
    std::optional<varnel::shell::Builder> builder_;
    std::optional<varnel::shell::AppContext> context_;
};

}  // namespace

int main(int argc, char** argv) {
    GtkShellRunner shell;
    return varnel::app::run(argc, argv, shell);
}
