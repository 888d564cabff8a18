// Host random generators as C++ draw sources. A numpy Generator (anything whose
// `bit_generator` carries numpy's "BitGenerator" capsule) draws natively and gives
// exactly the Generator's own stream; its bit generator's lock is held from
// lock() until the session ends, so native draws may run with the GIL released.
// Any other object draws through its own methods (`random`, `uniform`, `normal`,
// `integers`, `shuffle`), taking the GIL for each draw.
#pragma once
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "kernels/npy_random.hpp"

namespace vk::host {
namespace py = pybind11;

class RngSession {
public:
    RngSession() = default;
    RngSession(const RngSession&) = delete;
    RngSession& operator=(const RngSession&) = delete;
    ~RngSession();  // releases the locks; runs with the GIL held

    // The draw source of `generator`, owned by the session; a generator added
    // twice (or two Generators over one bit generator) gives the same source.
    npy::Rng* add(py::handle generator);
    // Takes the locks of the native sources, in a fixed order (GIL held; the wait
    // itself releases it). Sources added later are locked when added.
    void lock();

private:
    struct Entry {
        py::object key;   // the bit generator, or the generator itself
        py::object lock;  // the bit generator's lock (native sources only)
        std::unique_ptr<npy::Rng> rng;
    };
    void take(py::handle lock);
    std::vector<Entry> entries_;
    std::vector<py::object> held_;
    bool locked_ = false;
};

// numpy.random.default_rng(): a fresh generator seeded from the OS.
py::object default_rng();

}  // namespace vk::host
