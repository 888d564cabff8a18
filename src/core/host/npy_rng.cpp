/*
 * Gives C++ code random draws from a host generator, either straight from a numpy bit generator's
 * C interface or by calling the generator's methods. RngSession::add picks the source through
 * capsule_bitgen and keeps one per generator, lock() takes the native sources' locks, and the
 * destructor gives them back. Native draws without the GIL need lock() first. The session owns the
 * sources, so pointers from add() end with it.
 */
#include "core/host/npy_rng.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <pybind11/numpy.h>

#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"

namespace vk::host {
namespace {

py::tuple size_tuple(const npy::Shape& shape) {
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

// Draws through the methods of a host object that is not a numpy Generator.
class MethodRng final : public npy::Rng {
public:
    explicit MethodRng(py::object gen) : gen_(std::move(gen)) {}
    ~MethodRng() override {
        // The GIL is needed to drop the reference. gen_ is emptied in the body because members are
        // destroyed only after gil has let go again.
        py::gil_scoped_acquire gil;
        gen_ = py::object();
    }
    void random(const npy::Shape& shape, double* out) override {
        fill(shape, out, [&] { return gen_.attr("random")(py::arg("size") = size_tuple(shape)); });
    }
    void uniform(double low, double high, const npy::Shape& shape, double* out) override {
        fill(shape, out, [&] { return gen_.attr("uniform")(low, high, size_tuple(shape)); });
    }
    void normal(double loc, double scale, const npy::Shape& shape, double* out) override {
        fill(shape, out, [&] { return gen_.attr("normal")(loc, scale, size_tuple(shape)); });
    }
    void integers(std::int64_t low, std::int64_t high, const npy::Shape& shape, std::int64_t* out) override {
        py::gil_scoped_acquire gil;
        try {
            py::object r = gen_.attr("integers")(low, high, size_tuple(shape));
            // On a failed conversion ensure() clears the host's error and gives an empty handle,
            // so that case and a wrong count share one message.
            auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(r);
            if (!a || std::size_t(a.size()) != npy::count(shape))
                throw ValueError("the generator's integers() gave an array of the wrong size");
            std::copy(a.data(), a.data() + a.size(), out);
        } catch (py::error_already_set& e) {
            rethrow_host_error(e);
        }
    }
    void shuffle(std::int64_t* a, std::size_t n) override {
        py::gil_scoped_acquire gil;
        try {
            // The generator shuffles a host copy in place, which is then copied back; if it
            // raises, the caller's array is unchanged.
            py::array_t<std::int64_t> arr(static_cast<py::ssize_t>(n));
            std::copy(a, a + n, arr.mutable_data());
            gen_.attr("shuffle")(arr);
            std::copy(arr.data(), arr.data() + n, a);
        } catch (py::error_already_set& e) {
            rethrow_host_error(e);
        }
    }

private:
    // The draw comes as a callable so that its size tuple and host call are made after the GIL is
    // taken. Only the total is compared: for shape (2, 3), any six values pass.
    template <class F> void fill(const npy::Shape& shape, double* out, F&& draw) {
        py::gil_scoped_acquire gil;
        try {
            F64Array a = as_f64(draw(), "random draw");
            if (std::size_t(a.size()) != npy::count(shape))
                throw ValueError("the generator gave " + std::to_string(a.size()) + " values where " +
                                 std::to_string(npy::count(shape)) + " were asked for");
            std::copy(a.data(), a.data() + a.size(), out);
        } catch (py::error_already_set& e) {
            rethrow_host_error(e);
        }
    }
    py::object gen_;
};

npy::BitGen* capsule_bitgen(py::handle bit_generator) {
    py::object cap = py::getattr(bit_generator, "capsule", py::none());
    // The name is tested first because PyCapsule_GetPointer sets a host error on a mismatch,
    // whereas nullptr just sends add() to the method path.
    if (cap.is_none() || !PyCapsule_IsValid(cap.ptr(), "BitGenerator")) return nullptr;
    return static_cast<npy::BitGen*>(PyCapsule_GetPointer(cap.ptr(), "BitGenerator"));
}

}  // namespace

RngSession::~RngSession() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        // A destructor must not throw, and one failed release must not keep the remaining locks
        // from being released.
        try {
            it->attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing a random generator's lock");
        }
    }
}

void RngSession::take(py::handle lock) {
    for (auto& h : held_)
        if (h.is(lock)) return;  // bit generators may share one lock
    lock.attr("acquire")();
    // Recorded only after acquire returns, so the destructor never releases a lock that was not
    // taken.
    held_.push_back(py::reinterpret_borrow<py::object>(lock));
}

npy::Rng* RngSession::add(py::handle generator) {
    py::object key = py::reinterpret_borrow<py::object>(generator);
    py::object bitgen = py::getattr(generator, "bit_generator", py::none());
    npy::BitGen* bg = bitgen.is_none() ? nullptr : capsule_bitgen(bitgen);
    // The stream's state lives in the bit generator, so two Generators over one must share a
    // source. The key also keeps the capsule's pointer alive.
    if (bg) key = bitgen;
    for (auto& e : entries_)
        if (e.key.is(key)) return e.rng.get();
    Entry e;
    e.key = key;
    if (bg) {
        e.lock = bitgen.attr("lock");
        e.rng = std::make_unique<npy::BitGenRng>(bg);
    } else {
        e.rng = std::make_unique<MethodRng>(py::reinterpret_borrow<py::object>(generator));
    }
    entries_.push_back(std::move(e));
    if (locked_ && entries_.back().lock) take(entries_.back().lock);
    return entries_.back().rng.get();
}

void RngSession::lock() {
    if (locked_) return;
    std::vector<py::handle> order;
    for (auto& e : entries_)
        if (e.lock) order.push_back(e.lock);
    // Sorting by address makes two sessions that share locks A and B take them in the same order,
    // so neither holds one while waiting for the other.
    std::sort(order.begin(), order.end(), [](py::handle a, py::handle b) { return a.ptr() < b.ptr(); });
    for (py::handle l : order) take(l);
    // Set last: if an acquire raises, a repeated call tries again and take() skips the locks
    // already held.
    locked_ = true;
}

py::object default_rng() { return py::module_::import("numpy.random").attr("default_rng")(); }

}  // namespace vk::host
