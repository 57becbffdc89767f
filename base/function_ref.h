// A non-owning reference to a callable, for callbacks that run before the
// call that takes them returns (the key-file transaction's edit, a record
// walk's visitor). Cheap to pass by value; never stored beyond the call.
#ifndef VELQUORA_FUNCTION_REF_H
#define VELQUORA_FUNCTION_REF_H

#include <memory>
#include <type_traits>
#include <utility>

namespace velquora {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                        std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design, as for std::function
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace velquora

#endif  // VELQUORA_FUNCTION_REF_H
