// Calling into plain C++ from a binding: release the GIL, take the model's
// lock, call. Arguments are converted before (with the GIL), results after.
//
//   NdArray x = host::as_nd(arg, "x");
//   Mat out = host::nogil([&] { return kernel(x); });                 // plain work
//   Mat p = host::shared(model, [&] { return model.predict(x); });    // a read-only model call
//   host::exclusive(model, [&] { model.train(x, y); });               // a mutating model call
//
// Where the result must be read from the model after the call, hold the lock
// across the conversion instead: `host::ExclusiveLock lk(model);` waits for the
// lock with the GIL released and keeps it until the end of the scope (the lock
// order is always the model lock, then the GIL). Where a binding takes only C++
// arguments, `py::call_guard<py::gil_scoped_release>()` does the same as nogil.
#pragma once
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/model_lock.hpp"

namespace vk::host {
namespace py = pybind11;

template <class M>
concept LockedModel = requires(const M& m) {
    { m.mutex() } -> std::same_as<ModelMutex&>;
};

// Runs f with the GIL released and returns its result (which must not be a host
// object: those are built after the GIL is back).
template <class F> auto nogil(F&& f) {
    static_assert(!std::is_base_of_v<py::handle, std::decay_t<std::invoke_result_t<F>>>,
                  "host objects are built with the GIL held");
    py::gil_scoped_release release;
    return std::forward<F>(f)();
}

// Runs f with the GIL released while holding the model's lock exclusively.
template <LockedModel M, class F> auto exclusive(const M& model, F&& f) {
    return nogil([&] {
        std::unique_lock lk(model.mutex());
        return std::forward<F>(f)();
    });
}

// Runs f with the GIL released while holding the model's lock in shared mode.
template <LockedModel M, class F> auto shared(const M& model, F&& f) {
    return nogil([&] {
        std::shared_lock lk(model.mutex());
        return std::forward<F>(f)();
    });
}

namespace detail {
template <class Lock> Lock take(ModelMutex& mu) {
    Lock lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) {  // contended: wait without the GIL
        py::gil_scoped_release release;
        lk.lock();
    }
    return lk;
}
}  // namespace detail

// The model's lock held for a scope, waited for with the GIL released.
class ExclusiveLock {
public:
    template <LockedModel M> explicit ExclusiveLock(const M& model)
        : lk_(detail::take<std::unique_lock<ModelMutex>>(model.mutex())) {}

private:
    std::unique_lock<ModelMutex> lk_;
};

class SharedLock {
public:
    template <LockedModel M> explicit SharedLock(const M& model)
        : lk_(detail::take<std::shared_lock<ModelMutex>>(model.mutex())) {}

private:
    std::shared_lock<ModelMutex> lk_;
};

}  // namespace vk::host
