// Host bindings of the graph index HNSW and the per-head memory PerHeadMemory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/host/call.hpp"
#include "core/host/registry.hpp"
#include "core/host/typed.hpp"
#include "core/host/values.hpp"
#include "core/host/snapshots.hpp"
#include "kernels/hnsw.hpp"
#include "kernels/per_head_memory.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::HNSW;
using vk::PerHeadMemory;

namespace {

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Whether a host value is already a contiguous one-dimensional float32 array.
bool is_f32_vector(py::handle obj) {
    if (!py::isinstance<F32Array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    // The contiguity flag matters because as_f32_vector reads the data through a bare pointer: a
    // slice such as a[::2] fails the test and takes the converting path.
    return a.ndim() == 1 && a.dtype().is(py::dtype::of<float>()) && (a.flags() & py::array::c_style);
}

// A one-dimensional float32 copy of a host vector.
std::vector<float> as_f32_vector(py::handle obj, const char* what) {
    if (is_f32_vector(obj)) {  // copy it straight
        auto a = py::reinterpret_borrow<py::array>(obj);
        const float* p = static_cast<const float*>(a.data());
        // The result owns its values, so the callers can work on it inside nogil while the host's
        // array changes or goes away.
        return std::vector<float>(p, p + a.shape(0));
    }
    py::array arr = py::module_::import("numpy").attr("asarray")(obj);
    // Booleans, integers and real floats pass; complex numbers, strings and object arrays are
    // refused here, since forcecast below might otherwise convert them or fail with a less direct
    // message. The dtype is judged before the number of dimensions.
    const char kind = arr.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw vk::TypeError(std::string(what) + " must hold numbers, got dtype " + py::str(arr.dtype()).cast<std::string>());
    if (arr.ndim() != 1)
        throw vk::ValueError(std::string(what) + " must be one-dimensional, got " + std::to_string(arr.ndim()) + " dimensions");
    // Wider types are narrowed to float32 at this point. A list [1, 2, 3] arrives as an integer
    // array and leaves as {1.0f, 2.0f, 3.0f}; an empty list passes and gives an empty vector.
    F32Array a = vk::host::ensure_array<F32Array>(arr);
    return std::vector<float>(a.data(), a.data() + a.size());
}

// A search's ef from an integer (or anything with __index__). One beyond the
// 64-bit range is held at its end, which answers alike: ef above the index's
// size already walks as far as the graph leads, and any negative ef as zero.
std::int64_t as_ef(py::handle ef) {
    // PyNumber_Index returns a new reference, which is why it is stolen rather than borrowed. It
    // accepts a numpy integer but refuses a float, even 10.0.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(ef.ptr()));
    if (!i) {
        // The host's pending error is cleared before the C++ exception is thrown, so that only the
        // clearer message reaches the caller.
        PyErr_Clear();
        throw vk::TypeError("ef must be an integer or None, got " + std::string(Py_TYPE(ef.ptr())->tp_name));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // An ef of 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN, with no host error pending in
    // either case.
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    // -1 is both a valid value and the error mark, so only the pending-error test tells the two
    // apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// None means no seed and stays distinct from 0. Floats are tested first and cut towards zero, so
// 3.9 gives 3 and -3.9 gives -3. A bool passes as an integer, while a numpy.int64, which is not a
// host int, raises TypeError.
std::optional<std::int64_t> as_seed(py::handle seed) {
    if (seed.is_none()) return std::nullopt;
    if (py::isinstance<py::float_>(seed)) {
        const double d = seed.cast<double>();
        if (!std::isfinite(d)) throw vk::ValueError("seed must be a finite number or None");
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (!py::isinstance<py::int_>(seed)) throw vk::TypeError("seed must be an integer or None");
    try {
        // An integer such as 2**63 makes the cast fail, and the failure is turned into a
        // ValueError about the range.
        return seed.cast<std::int64_t>();
    } catch (const py::cast_error&) {
        throw vk::ValueError("seed must fit in a signed 64-bit integer");
    }
}

// Both arms are wrapped as py::object because the conditional operator needs one common type. A
// seed given as 3.9 reads back as 3, the value that was kept.
py::object seed_obj(const std::optional<std::int64_t>& s) { return s ? py::object(py::int_(*s)) : py::object(py::none()); }

// The JSON form of a snapshot given to _restore. Only a dict holds a snapshot's
// fields: anything else (a huge array among them) is refused as the empty form
// is, before any of it is converted.
vk::json snapshot_json(py::handle snapshot) {
    return PyDict_Check(snapshot.ptr()) ? vk::host::to_json(snapshot) : vk::json();
}

// Snapshots reach the host as the same key-value trees their JSON form holds.
py::dict hnsw_snapshot_dict(const vk::HNSWSnapshot& s) { return vk::host::from_json(vk::to_json(s)); }
py::dict memory_snapshot_dict(const vk::PerHeadMemorySnapshot& s) { return vk::host::from_json(vk::to_json(s)); }

py::array_t<float> to_numpy_f(const vk::NdArrayF& a) {
    py::array_t<float> r(std::vector<py::ssize_t>(a.shape.begin(), a.shape.end()));
    // A plain copy is enough because the new array is contiguous in row order; this relies on
    // NdArrayF holding its values in the same order.
    std::copy(a.data.begin(), a.data.end(), r.mutable_data());
    return r;
}

// A search's answer as the host's list of (node id, distance) tuples, built
// slot by slot (the list at its final length, each tuple filled in place).
py::list hit_list(const std::vector<HNSW::Hit>& hits) {
    // The list starts with empty slots, so each one must be filled before the list is handed to
    // host code.
    py::list out(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        py::tuple t(2);
        // The SET_ITEM macros take over a reference without adding one. release() gives up the
        // wrapper's ownership to match; without it the object would be freed twice.
        PyTuple_SET_ITEM(t.ptr(), 0, py::int_(hits[i].first).release().ptr());
        PyTuple_SET_ITEM(t.ptr(), 1, py::float_(hits[i].second).release().ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), t.release().ptr());
    }
    return out;
}

py::list scored_list(const std::vector<HNSW::Scored>& w) {
    py::list out;
    // Here the distance comes first and the id second, the reverse of hit_list's tuples.
    for (const auto& [d, id] : w) out.append(py::make_tuple(py::float_(d), py::int_(id)));
    return out;
}

}  // namespace

VK_BIND(HNSW) {
    // The shared_ptr holder matches the make_shared in the constructor below and lets host and C++
    // owners keep one index alive together.
    py::class_<HNSW, std::shared_ptr<HNSW>> c(m, "HNSW",
                                             "Approximate nearest-neighbour graph index (HNSW) over float32 vectors.");
    vk::host::def_binary_form(c, "HNSW");
    c.def(py::init([](std::int64_t dim, std::int64_t M, std::int64_t ef_construction, std::string metric, py::handle seed) {
              return std::make_shared<HNSW>(dim, M, ef_construction, std::move(metric), as_seed(seed));
          }),
          "dim"_a, "M"_a = 16, "ef_construction"_a = 100, "metric"_a = "euclidean", "seed"_a = py::none());
    c.def("_distance", [](const HNSW& self, py::handle a, py::handle b) {
        const auto va = as_f32_vector(a, "a"), vb = as_f32_vector(b, "b");
        // distance gets two bare pointers and a single length, so unequal vectors must be stopped
        // here. The length is not compared with the index's dim: any two vectors of equal length
        // can be measured.
        if (va.size() != vb.size())
            throw vk::ValueError("operands could not be broadcast together with shapes (" + std::to_string(va.size()) +
                                 ",) (" + std::to_string(vb.size()) + ",)");
        return self.distance(va.data(), vb.data(), va.size());
    }, "a"_a, "b"_a);
    c.def("_random_level", &HNSW::random_level);
    c.def("_search_layer", [](const HNSW& self, py::handle query, std::vector<std::int64_t> entry_points, std::int64_t ef,
                              std::int64_t layer) {
        const auto q = as_f32_vector(query, "query");
        // search_layer takes a pointer without a length, so the query must hold exactly dim values
        // before it is passed on.
        if (static_cast<std::int64_t>(q.size()) != self.dim())
            throw vk::ValueError("query has length " + std::to_string(q.size()) + ", expected " + std::to_string(self.dim()));
        // The query and the entry points are C++ vectors by now, so the walk needs no host
        // objects; the host list is built after nogil returns.
        std::vector<HNSW::Scored> w = vk::host::nogil([&] { return self.search_layer(q.data(), entry_points, ef, layer); });
        return scored_list(w);
    }, "query"_a, "entry_points"_a, "ef"_a, "layer"_a);
    c.def("_select_neighbors_heuristic", [](const HNSW& self, py::handle query, std::vector<std::pair<double, std::int64_t>> candidates,
                                            std::int64_t m) { return self.select_neighbors_heuristic(std::move(candidates), m); },
          "query"_a, "candidates"_a, "m"_a);
    c.def("insert", [](HNSW& self, py::handle vector) {
        // The vector is copied out of the host object first, so the insertion itself can run
        // inside nogil.
        const auto v = as_f32_vector(vector, "vector");
        return vk::host::nogil([&] { return self.insert(v); });
    }, "vector"_a, "Adds a vector to the index and returns its node id.");
    c.def("_prune", &HNSW::prune, "node"_a, "layer"_a);
    c.def("search", [](const HNSW& self, py::handle query, std::int64_t k, py::handle ef) -> vk::host::Typed<"list[tuple[int, float]]"> {
        // A negative k is refused before the empty-index shortcut, so it raises even when nothing
        // is stored.
        if (k < 0) throw vk::ValueError("k must be non-negative, got " + std::to_string(k));
        // An empty index looks at neither the query nor ef. A contiguous float32
        // query (the usual one) converts without fail and the search answers an
        // empty index itself, so the index's size, which takes its lock once more,
        // is asked only for other queries or an ef that does not convert.
        if (!is_f32_vector(query) && self.size() == 0) return py::list();
        const auto q = as_f32_vector(query, "query");
        // Zero stands for an ef that was not given: None and anything false, such as 0, leave it
        // unchanged.
        std::int64_t e = 0;
        try {
            if (!ef.is_none()) {
                const int truth = PyObject_IsTrue(ef.ptr());
                // The truth test can itself fail, as for an array of two elements; the host's own
                // error is then passed on.
                if (truth < 0) throw py::error_already_set();
                if (truth) e = as_ef(ef);
            }
        } catch (...) {
            // A bad ef is reported only when the index holds something; on an empty index the same
            // call returns an empty list.
            if (self.size() == 0) return py::list();
            throw;
        }
        std::vector<HNSW::Hit> hits = vk::host::nogil([&] { return self.search(q, k, e); });
        return hit_list(hits);
    }, "query"_a, "k"_a = 5, "ef"_a = py::none(), "The k nearest stored vectors to a query: (node id, distance) pairs, nearest first.");
    c.def("_rng_state_to_json", [](const HNSW&, py::handle state) {
        // Any iterable is accepted, as in a host unpacking of three names, and the two messages
        // below follow the wording of that unpacking.
        py::tuple parts = py::tuple(py::reinterpret_borrow<py::object>(state));
        if (parts.size() > 3) throw vk::ValueError("too many values to unpack (expected 3)");
        if (parts.size() < 3)
            throw vk::ValueError("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
        py::list out;
        out.append(parts[0]);
        // The middle part is turned into a list because JSON has no tuple type; the outer result
        // is a list for the same reason.
        out.append(py::list(parts[1]));
        out.append(parts[2]);
        return out;
    }, "state"_a);
    c.def("to_dict", [](const HNSW& self) { return hnsw_snapshot_dict(self.to_dict()); },
          "The index's whole state (vectors, links, parameters, generator state) as a JSON-ready dict.");
    c.def("_restore", [](HNSW& self, py::handle snapshot) {
        // The snapshot is read completely into a C++ value before restore is called, so one that
        // can't be parsed raises while the index is still untouched.
        const vk::HNSWSnapshot s = vk::hnsw_snapshot_from_json(snapshot_json(snapshot));
        vk::host::nogil([&] { self.restore(s); });
    }, "snapshot"_a, "Replaces the index's state by a snapshot from to_dict (validated; all or nothing).");

    c.def_property_readonly("dim", &HNSW::dim);
    c.def_property("M", &HNSW::M, &HNSW::set_M);
    c.def_property_readonly("M0", &HNSW::M0);
    c.def_property_readonly("mL", &HNSW::mL);
    c.def_property("ef_construction", &HNSW::ef_construction, &HNSW::set_ef_construction);
    c.def_property("metric", &HNSW::metric, &HNSW::set_metric);
    // The setter goes through as_seed, so it takes the same forms as the constructor: None, a
    // finite float or an integer.
    c.def_property("seed", [](const HNSW& s) { return seed_obj(s.seed()); },
                   [](HNSW& s, py::handle v) { s.set_seed(as_seed(v)); });
    c.def_property_readonly("vectors", [](const HNSW& self) {
        const std::vector<float> data = self.vectors_copy();
        const py::ssize_t dim = self.dim();
        // The flat copy is divided into rows of dim values, which needs dim above 0: 12 floats
        // with dim 4 give a (3, 4) array, and an empty index gives (0, 4).
        py::array_t<float> a({static_cast<py::ssize_t>(data.size()) / dim, dim});
        std::copy(data.begin(), data.end(), a.mutable_data());
        return a;
    }, "The stored vectors as a (nodes, dim) float32 array (a copy); row i is node i.");
    c.def_property_readonly("neighbors", [](const HNSW& self) {
        py::list out;
        // The node count is read once, so nodes added while the lists are being built are left
        // out.
        for (std::int64_t i = 0, n = self.size(); i < n; ++i) {
            py::list layers;
            // The top level is included, so a node whose level is 2 has three sets, for layers 0,
            // 1 and 2. The sets are newly built, and changing them from the host does not alter
            // the graph.
            for (std::int64_t l = 0, top = self.level_of(i); l <= top; ++l) {
                py::set ids;
                for (std::int64_t e : self.neighbors_of(i, l)) ids.add(py::int_(e));
                layers.append(ids);
            }
            out.append(layers);
        }
        return out;
    });
    c.def_property_readonly("max_level_of", [](const HNSW& self) {
        std::vector<std::int64_t> out;
        // The position in the list is the node id, as with the rows of vectors.
        for (std::int64_t i = 0, n = self.size(); i < n; ++i) out.push_back(self.level_of(i));
        return out;
    });
    c.def_property_readonly("entry_point", &HNSW::entry_point);
    c.def_property_readonly("max_level", &HNSW::max_level);
}

VK_BIND(PerHeadMemory) {
    py::class_<PerHeadMemory, std::shared_ptr<PerHeadMemory>> c(
        m, "PerHeadMemory", "Bounded key/value memory per attention head, searched through one HNSW index per head.");
    vk::host::def_binary_form(c, "PerHeadMemory");
    // The seed defaults to 42 here, while an HNSW built directly defaults to None; passing None
    // leaves the memory's seed unset.
    c.def(py::init([](std::int64_t n_heads, std::int64_t head_dim, std::int64_t capacity, std::int64_t memory_k,
                      std::string metric, std::int64_t M, double evict_fraction, std::int64_t ef_construction,
                      py::handle seed) {
              return std::make_shared<PerHeadMemory>(n_heads, head_dim, capacity, memory_k, std::move(metric), M,
                                                     evict_fraction, ef_construction, as_seed(seed));
          }),
          "n_heads"_a, "head_dim"_a, "capacity"_a = 4000, "memory_k"_a = 8, "metric"_a = "euclidean", "M"_a = 16,
          "evict_fraction"_a = 0.1, "ef_construction"_a = 100, "seed"_a = 42);
    c.def("write", [](PerHeadMemory& self, py::handle K, py::handle V) {
        // Keys and values are both converted before the write starts, so a value that can't be
        // converted raises with the memory unchanged.
        const vk::NdArray k = vk::host::as_nd(K, "K"), v = vk::host::as_nd(V, "V");
        vk::host::nogil([&] { self.write(k, v); });
    }, "K"_a, "V"_a, "Stores key and value rows per head, evicting a head's oldest entries when it is full.");
    c.def("_evict_and_rebuild", [](PerHeadMemory& self, std::int64_t h) {
        vk::host::nogil([&] { self.evict_and_rebuild(h); });
    }, "h"_a);
    using Readout = vk::host::Typed<"tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                                    "numpy.typing.NDArray[numpy.float32]]">;
    c.def("retrieve", [](const PerHeadMemory& self, py::handle Q) -> Readout {
        const vk::NdArray q = vk::host::as_nd(Q, "Q");
        vk::MemoryReadout r = vk::host::nogil([&] { return self.retrieve(q); });
        // The tuple holds keys, values and mask in that order. The float32 arrays are created
        // after nogil has returned, as making host objects needs the interpreter lock.
        return py::make_tuple(to_numpy_f(r.K_mem), to_numpy_f(r.V_mem), to_numpy_f(r.mem_mask));
    }, "Q"_a, "The memory_k nearest stored keys and values per query and head, with a mask of the slots filled.");
    c.def("to_dict", [](const PerHeadMemory& self) { return memory_snapshot_dict(self.to_dict()); },
          "The memory's whole state (settings, entries, per-head indices) as a JSON-ready dict.");
    c.def("_restore", [](PerHeadMemory& self, py::handle snapshot) {
        // As with the index, reading the snapshot comes before restore, so a parse failure leaves
        // the memory as it was.
        const vk::PerHeadMemorySnapshot s = vk::per_head_memory_snapshot_from_json(snapshot_json(snapshot));
        vk::host::nogil([&] { self.restore(s); });
    }, "snapshot"_a, "Replaces the memory's state by a snapshot from to_dict (validated; all or nothing).");

    c.def_property_readonly("n_heads", &PerHeadMemory::n_heads);
    c.def_property_readonly("head_dim", &PerHeadMemory::head_dim);
    c.def_property("capacity", &PerHeadMemory::capacity, &PerHeadMemory::set_capacity);
    c.def_property("memory_k", &PerHeadMemory::memory_k, &PerHeadMemory::set_memory_k);
    c.def_property_readonly("ef_construction", &PerHeadMemory::ef_construction);
    c.def_property("metric", &PerHeadMemory::metric, &PerHeadMemory::set_metric);
    c.def_property_readonly("M", &PerHeadMemory::M);
    c.def_property_readonly("seed", [](const PerHeadMemory& s) { return seed_obj(s.seed()); });
    c.def_property("evict_batch", &PerHeadMemory::evict_batch, &PerHeadMemory::set_evict_batch);
    c.def_property_readonly("_head_seeds", [](const PerHeadMemory& s) {
        py::list out;
        // There is one entry per head seed, in order, with None where a seed is unset.
        for (const auto& h : s.head_seeds()) out.append(seed_obj(h));
        return out;
    });
    c.def_property_readonly("proper_seed", [](const PerHeadMemory& s) {
        py::list out;
        for (const auto& h : s.proper_seed()) out.append(seed_obj(h));
        return out;
    });
    c.def_property_readonly("hnsw_arch", &PerHeadMemory::hnsw_arch);
    c.def_property_readonly("indices", &PerHeadMemory::indices);
    c.def_property_readonly("values", [](const PerHeadMemory& self) {
        py::list out;
        const py::ssize_t d = self.head_dim();
        for (std::int64_t h = 0; h < self.n_heads(); ++h) {
            // Each head is copied out as one flat run of doubles, so later writes to the memory do
            // not change what the host received.
            const std::vector<double> vals = self.values_copy(h);
            py::list head;
            // Each step takes one entry of d values, and d must be positive for the loop to
            // advance. With d = 3, six values give two arrays, starting at 0 and 3; the bound
            // keeps the copy from reading past the end.
            for (std::size_t i = 0; i + d <= vals.size(); i += d) {
                py::array_t<double> v(d);
                std::copy(vals.begin() + i, vals.begin() + i + d, v.mutable_data());
                head.append(v);
            }
            out.append(head);
        }
        return out;
    });
    c.def_property_readonly("_count", &PerHeadMemory::counts);
}
