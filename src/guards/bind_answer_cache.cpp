// AccurateAnswerCache for the host. Arguments are converted here with the GIL;
// conversions that can fail on the caller's data (features, ids, confidence,
// index) are carried to the cache as their error, so it is reported at the step
// that first uses them, as the cache's own failure line. Every call then runs
// without the GIL under the cache's lock.
#include "core/host/kit.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/host/gc.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/typed.hpp"
#include "guards/answer_cache.hpp"

namespace py = pybind11;
using namespace vk;

namespace {

using Cache = AccurateAnswerCache;
using CachePtr = std::shared_ptr<Cache>;

// The value of f(), or the error it raised (the host's interrupts pass).
template <class F> auto checked(F&& f) -> Checked<decltype(f())> {
    using C = Checked<decltype(f())>;
    // Two try blocks are nested because a catch clause does not see what a sibling clause throws.
    // The inner one handles a Python exception, and whatever rethrow_host_error throws then
    // reaches the outer clauses to be sorted.
    try {
        try {
            return C(f());
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    } catch (const HostInterrupt&) {
        // Clauses are tried in order, so this one stays ahead of std::exception. An interrupt must
        // leave the call at once and never be stored as a failed argument.
        throw;
    } catch (const std::exception&) {
        // current_exception() keeps the original exception object with its own type, so the later
        // report loses nothing.
        return C::failed(std::current_exception());
    }
}

// Subclasses of list and tuple count too; arrays, strings and other iterables do not and are
// converted as they are.
bool is_sequence(py::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }

// Features: the array itself, and (for a key) the array of a list or tuple
// flattened first.
FeaturesIn features_arg(py::handle x, bool keyed = true) {
    // The two conversions fail independently. A nested list such as [[1, 2], [3]] may have no
    // array of its own and still give the flattened one [1, 2, 3], so the key can exist beside a
    // failed array.
    Checked<NdArray> array = checked([&] { return host::as_nd(x, "x_mlp"); });
    // When no key is wanted, or there is nothing to flatten, one conversion serves as both halves.
    if (!keyed || !is_sequence(x)) return {array, array};
    return {checked([&] { return host::as_nd(host::flatten_nested(x), "x_mlp"); }), array};
}

// Token ids, read as the host's array facility reads them: as given, else (a
// ragged list or tuple) flattened first.
IdsIn ids_arg(py::handle ids) {
    // The handle is only borrowed for the call, so the callback below captures this value by copy
    // instead. It can then run at whatever point the cache asks for the ids.
    Value raw = host::to_value(ids);
    return IdsIn(raw, [raw]() {
        // The cache methods run inside host::nogil, and this callback works on Python objects, so
        // it has to take the GIL back for its whole body.
        return host::with_gil([&]() -> std::optional<TypedVec> {
            py::object obj = host::from_value(raw);
            // The ids are tried as given first. For [[1, 2], [3]], where that yields nothing, the
            // list is flattened to [1, 2, 3] and tried once more at the end; anything other than a
            // list or tuple gets no second attempt.
            if (auto v = host::typed_flat(obj)) return v;
            if (!is_sequence(obj)) return std::nullopt;
            py::list flat;
            try {
                flat = host::flatten_nested(obj);
            } catch (const ValueError&) {
                // Only ValueError means "no typed ids" here. Other exceptions from flattening pass
                // through to the cache's call.
                return std::nullopt;
            }
            return host::typed_flat(flat);
        });
    });
}

// None becomes an absent value, which the callers below pass on as a null pointer. An empty list
// is not None and still makes an IdsIn, so the cache can tell the two apart.
std::optional<IdsIn> opt_ids(py::handle ids) {
    if (ids.is_none()) return std::nullopt;
    return ids_arg(ids);
}

// A class index: None, or any real number (truncated toward zero when used).
Checked<std::optional<std::int64_t>> index_arg(py::handle index) {
    // This is a successful result that holds no index, which differs from a failed conversion.
    if (index.is_none()) return std::optional<std::int64_t>();
    // A value of the wrong type throws here, before the cache is called, while a number that fails
    // to convert is carried as an error. Complex needs its own test because PyNumber_Check accepts
    // it.
    if (PyUnicode_Check(index.ptr()) || PyBytes_Check(index.ptr()) || !PyNumber_Check(index.ptr()) ||
        PyComplex_Check(index.ptr()))
        throw host::must_be("index", "int or None", index);
    return checked([&] { return std::optional<std::int64_t>(host::int_like(index, "index")); });
}

py::object match_dict(const std::optional<CacheMatch>& m) { return m ? py::object(host::to_dict(*m)) : py::none(); }

// Reports to Python's cycle collector the references the cache holds: its pipeline and the host
// values in its records. A new kind of host reference in the cache must be added both here and in
// clear(), or cycles through it are never freed.
void traverse(Cache& c, host::GcVisit& visit) {
    host::visit_pipeline(visit, c.pipeline());
    c.visit_host_values([&](const Value& v) { visit(v); });
}

// Breaks cycles by dropping the same two groups that traverse() reports. The cache object itself
// stays alive.
void clear(Cache& c) {
    c.set_pipeline(nullptr);
    c.drop_host_values();
}

using Float = host::Typed<"float">;
using Int = host::Typed<"int">;
using Text = host::Typed<"str">;
using Match = host::Typed<"dict[str, typing.Any] | None">;
using Array = host::Typed<"numpy.typing.NDArray[typing.Any]">;

}  // namespace

// Methods that do real work keep one order: convert arguments with the GIL, call the cache inside
// host::nogil, then build the Python result with the GIL again. No Python object may be touched in
// the middle step without with_gil.
VK_BIND(AccurateAnswerCache) {
    py::class_<Cache, CachePtr> c(m, "AccurateAnswerCache", host::gc_support<Cache, CachePtr>(&traverse, &clear),
                                  "Verified answers kept with their features and token ids, found again by exact ids "
                                  "or feature similarity, and persisted through the model store.");
    // The conversion order decides which bad argument is reported first: threshold, then max_size,
    // then pipeline. The link is made before the GIL is released because it starts from a Python
    // object.
    c.def(py::init([](py::object pipeline, Float threshold, Int max_size) {
              const double t = host::float_like(threshold, "similarity_threshold");
              const std::int64_t size = host::int_saturating(max_size, "max_size");
              PipelinePtr link = host::pipeline_link(std::move(pipeline));
              return host::nogil([&] { return std::make_shared<Cache>(link, t, size); });
          }),
          py::arg("pipeline"), py::arg("similarity_threshold") = 0.85, py::arg("max_size") = 500);

    c.def_property(
        "pipeline", [](const Cache& s) { return host::pipeline_object(s.pipeline()); },
        [](Cache& s, py::object p) { s.set_pipeline(host::pipeline_link(std::move(p))); });
    // utf8 is used here, so a name with a lone surrogate is refused, while source in add_verified
    // goes through utf8_pass and keeps it.
    host::value_property(c, "memory_name", &Cache::memory_name, [](py::handle v, const char* name) {
        return host::utf8(*host::text_arg(v, name, false, false));
    });
    host::value_property(c, "similarity_threshold", &Cache::similarity_threshold, &host::float_like);
    host::value_property(c, "max_size", &Cache::max_size, &host::int_saturating);
    host::value_property(c, "max_threshold", &Cache::max_threshold, &host::float_like);
    host::value_property(c, "memory_exist", &Cache::memory_exist, [](py::handle v, const char*) { return host::truth(v); });
    // Each read builds a new outer dict, so adding or deleting its entries leaves the cache
    // unchanged. The lock guard is declared first so that it outlives the loop.
    c.def_property_readonly("cache", [](const Cache& s) -> host::Typed<"dict[str, dict[str, typing.Any]]"> {
        host::SharedLock lk(s);
        return s.read([](const Cache::Records& records, const Cache::HashIndex&) {
            py::dict d;
            for (const auto& [key, r] : records) d[host::str_from_pass(key)] = host::to_dict(r);
            return py::object(std::move(d));
        });
    });
    c.def_property_readonly("exact_hash_index", [](const Cache& s) -> host::Typed<"dict[str, str]"> {
        host::SharedLock lk(s);
        return s.read([](const Cache::Records&, const Cache::HashIndex& index) {
            py::dict d;
            for (const auto& [hash, key] : index) d[host::str_from_pass(hash)] = host::str_from_pass(key);
            return py::object(std::move(d));
        });
    });

    c.def("add_verified", [](Cache& s, py::handle x_mlp, py::handle input_ids, py::handle prediction,
                             py::handle confidence, py::handle index, Text source) {
        // The checks that throw directly, on source and on the type of index, come first.
        // Confidence is only wrapped below, so a bad one does not stop the call here.
        std::string src = host::utf8_pass(*host::text_arg(source, "source", false, false));
        Checked<std::optional<std::int64_t>> idx = index_arg(index);
        FeaturesIn x = features_arg(x_mlp);
        std::optional<IdsIn> ids = opt_ids(input_ids);
        Value pred = host::to_value(prediction);
        Checked<double> conf = checked([&] { return host::to_float(confidence); });
        // The cache gets pointers and references to these locals, which stay valid because the
        // call finishes before the lambda returns.
        host::nogil([&] { s.add_verified(x, ids ? &*ids : nullptr, pred, conf, idx, src); });
    }, py::arg("x_mlp"), py::arg("input_ids"), py::arg("prediction"), py::arg("confidence"), py::arg("index"),
       py::arg("source") = "user_confirmed",
       "Records a confirmed answer for the features (and token ids), evicting the least used record when full.");
    c.def("lookup", [](Cache& s, py::handle x_mlp, py::handle input_ids) -> Match {
        // A lookup asks for no key, so a nested list is not flattened and both halves hold the
        // same array.
        FeaturesIn x = features_arg(x_mlp, false);
        std::optional<IdsIn> ids = opt_ids(input_ids);
        return match_dict(host::nogil([&] { return s.lookup(x, ids ? &*ids : nullptr); }));
    }, py::arg("x_mlp"), py::arg("input_ids") = py::none(),
       "The cached answer whose features (and token ids) match or are similar enough, or None.");

    // This helper and _hash_ids use ids_arg, not opt_ids, so None is not treated as absent ids
    // here.
    c.def("_flatten_indices", [](Cache& s, py::handle input_ids) -> Array {
        IdsIn ids = ids_arg(input_ids);
        return host::to_numpy(host::nogil([&] { return s.flatten_indices(ids); }));
    }, py::arg("input_ids"));
    c.def("_hash_ids", [](Cache& s, py::handle input_ids) {
        IdsIn ids = ids_arg(input_ids);
        return host::nogil([&] { return s.hash_ids(ids); });
    }, py::arg("input_ids"));
    c.def("_make_key", [](Cache&, py::handle x_mlp) {
        // Lists and tuples are flattened as for the key half of features_arg, so [[1, 2], [3, 4]]
        // is keyed as [1, 2, 3, 4]. There is no checked() here: a failed conversion raises
        // directly.
        NdArray x = host::as_nd(is_sequence(x_mlp) ? py::object(host::flatten_nested(x_mlp))
                                                   : py::reinterpret_borrow<py::object>(x_mlp),
                                "x_mlp");
        return host::nogil([&] { return Cache::make_key(x); });
    }, py::arg("x_mlp"));
    c.def("_evict_lru", [](Cache& s) { host::nogil([&] { s.evict_lru(); }); });
    c.def("_adapt_ids_shape", [](Cache& s, py::object ids_a, py::object ids_b)
              -> host::Typed<"tuple[typing.Any, typing.Any]"> {
        Value a = host::to_value(ids_a), b = host::to_value(ids_b);
        auto r = host::nogil([&] { return s.adapt_ids_shape(a, b); });
        // With no adaptation the caller gets back the very objects passed in, not converted
        // copies.
        if (!r) return py::make_tuple(ids_a, ids_b);
        return py::make_tuple(host::to_numpy(r->first), host::to_numpy(r->second));
    }, py::arg("ids_a"), py::arg("ids_b"));
}
