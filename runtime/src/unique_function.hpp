/*
 * Wraps any callable that can be called as R(A...) in a heap-allocated Impl behind the virtual
 * Base, owned through a unique_ptr, so a wrapper can only be moved and its target never needs to
 * be copyable; each call is a virtual dispatch to Base::call.
 */
#pragma once
// A move-only type-erased callable (std::function needs copyable targets; coroutine handlers and
// jobs that own results are move-only).
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace varnel::runtime {

template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}
    // Excluding UniqueFunction itself keeps moves on the defaulted move constructor instead of
    // wrapping one wrapper inside another.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, F&, A...>)
    UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(A... args) = 0;
    };
    template <class F>
    struct Impl final : Base {
        template <class G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        // std::invoke lets pointers to members serve as targets too.
        R call(A... args) override { return std::invoke(f, std::forward<A>(args)...); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace varnel::runtime
