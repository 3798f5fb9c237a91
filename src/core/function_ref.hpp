#pragma once
// A reference to a callable that the caller keeps alive, for the parameters
// of coroutines that call back while they hold a lock.
//
// It holds two pointers and owns nothing, so it goes into a coroutine frame
// by value without any of the copies g++ 12 gets wrong (see
// docs/working-together.md). It refers to a named callable, or to a closure
// written in the co_await expression itself when that closure owns nothing
// (captures only references or plain values): a temporary lives until the
// whole expression, the awaited coroutine included, is over.
//
//   co_await registry.update_live(id, [&](ServerInstance& s) { s.status = ...; });

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace hq::core {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor): used like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                  "name a closure that owns values before handing it on: auto change = [...] { ... };");
  }

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace hq::core
