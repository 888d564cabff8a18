/*
 * Converts between host values and the C++ types of the attention model, in both directions. On
 * the way in, token ids and embedded input go through numpy's asarray first, and nested lists that
 * numpy refuses are split into rows, flattened and padded to a rectangle. On the way out, cache
 * values, labels and probabilities are copied into new arrays, while attention weights can be
 * handed over without a copy by moving their vector under a capsule. These functions touch host
 * objects throughout, so they need the GIL.
 */
#include "core/host/attention_host.hpp"

#include <memory>
#include <vector>

#include "core/errors.hpp"
#include "core/host/arrays.hpp"

namespace vk::host {
using namespace pybind11::literals;

namespace {

py::module_ np() { return py::module_::import("numpy"); }

// Without recursion: a list that holds itself is refused as nested too deeply.
void flatten_into(py::handle x, py::list& out) {
    for (py::handle item : flatten_nested(x)) out.append(item);
}

// The leaves of each item of a ragged batch.
std::vector<py::list> ragged_rows(py::handle input_ids) {
    std::vector<py::list> rows;
    for (py::handle item : input_ids) {
        // A new list is needed for every item: copying a py::list shares the same host object, so
        // one reused list would make all rows alias each other.
        py::list row;
        // Nesting inside an item disappears, and a bare scalar becomes a row of one: [[1, [2, 3]],
        // 4] gives the rows [1, 2, 3] and [4].
        if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)) flatten_into(item, row);
        else if (py::isinstance<py::array>(item)) row = item.attr("ravel")().attr("tolist")();
        else row.append(item);
        rows.push_back(row);
    }
    return rows;
}

template <class T> std::vector<T> row_values(const py::list& row, py::handle dtype) {
    using A = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // Two conversions happen here: numpy first applies dtype, then the C-contiguous cast to T
    // makes the flat range copy below valid.
    A a = vk::host::ensure_array<A>(np().attr("asarray")(row, "dtype"_a = dtype));
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The element count comes from shape alone, so p must point to at least the product of its
// entries.
py::array_t<double> copy_f64(const double* p, std::vector<py::ssize_t> shape) {
    py::array_t<double> a(shape);
    std::copy(p, p + a.size(), a.mutable_data());
    return a;
}

}  // namespace

py::array handle_indices(py::handle input_ids, py::object dtype, std::int64_t pad) {
    if (dtype.is_none() || !py::bool_(dtype)) dtype = np().attr("int32");
    try {
        // Input that numpy accepts keeps the dtype numpy gives it; the dtype argument matters only
        // on the fallback paths below.
        return np().attr("asarray")(input_ids);
    } catch (py::error_already_set&) {
    }
    if (!py::isinstance<py::list>(input_ids) && !py::isinstance<py::tuple>(input_ids))
        return np().attr("asarray")(input_ids, "dtype"_a = dtype);
    std::vector<std::vector<double>> rows;
    // Rows travel as double through the padding and are cast back to dtype at the end. For [[1,
    // 2], [3]] the result has shape (2, 2), with pad filling the one free place.
    for (const auto& r : ragged_rows(input_ids)) rows.push_back(row_values<double>(r, dtype));
    std::ptrdiff_t width = 0;
    std::vector<double> flat = attention::pad_rows(rows, double(pad), width);
    return copy_f64(flat.data(), {py::ssize_t(rows.size()), width}).attr("astype")(dtype);
}

attention::IdBatch ids_arg(py::handle input_ids, std::int64_t pad) {
    attention::IdBatch ids;
    py::array a;
    try {
        a = np().attr("asarray")(input_ids);
    } catch (py::error_already_set&) {
        // The recursion ends after one step: the inner asarray either throws out of here or yields
        // an array, which the outer asarray of the next call accepts.
        if (!py::isinstance<py::list>(input_ids) && !py::isinstance<py::tuple>(input_ids))
            return ids_arg(np().attr("asarray")(input_ids, "dtype"_a = np().attr("int32")), pad);
        std::vector<std::vector<std::int64_t>> rows;
        for (const auto& r : ragged_rows(input_ids)) rows.push_back(row_values<std::int64_t>(r, np().attr("int32")));
        ids.ids = attention::pad_rows(rows, pad, ids.S);
        ids.B = std::ptrdiff_t(rows.size());
        return ids;
    }
    if (a.ndim() == 1) a = a.attr("reshape")(1, -1);
    if (a.ndim() != 2) throw ValueError("token ids must have one or two axes, got " + std::to_string(a.ndim()));
    const char kind = a.dtype().kind();
    // Empty input is exempt because numpy gives an empty list a float dtype. Booleans have kind
    // 'b' and are refused.
    if (kind != 'i' && kind != 'u' && a.size() != 0)
        throw IndexError("arrays used as indices must be of integer type (got dtype " +
                         py::str(a.dtype()).cast<std::string>() + ")");
    ids.B = a.shape(0);
    ids.S = a.shape(1);
    // Row-major layout puts the id of row b, position s at b * S + s in the flat copy.
    auto arr = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
    ids.ids.assign(arr.data(), arr.data() + arr.size());
    return ids;
}

NdArray embedded_arg(py::handle input) {
    py::array a;
    try {
        a = np().attr("asarray")(input);
    } catch (py::error_already_set& e) {
        throw ValueError(std::string("embedded input must be a rectangular numeric array: ") + e.what());
    }
    NdArray x = as_nd(a, "embedded input");
    // A leading axis of length 1 adds no elements, so (S, d) becomes (1, S, d) by changing the
    // shape alone.
    if (x.ndim() == 2) x.shape.insert(x.shape.begin(), 1);
    if (x.ndim() != 3) throw ValueError("embedded input must have two or three axes, got " + std::to_string(a.ndim()));
    return x;
}

std::optional<std::string> mode_arg(py::handle mode) {
    if (py::isinstance<py::str>(mode)) return mode.cast<std::string>();
    if (mode.is_none()) return std::nullopt;
    return std::string("\x01");  // any other value: the dynamic pass
}

py::object cache_value(const attention::CacheValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return py::none();
    if (auto i = std::get_if<std::int64_t>(&v)) return py::int_(*i);
    if (auto d = std::get_if<double>(&v)) return py::float_(*d);
    // The other alternatives have returned by now, so what remains is an array described by a type
    // tag, a shape and an untyped pointer; the tag must be checked before the pointer is cast.
    const auto& c = std::get<attention::CacheArray>(v);
    std::vector<py::ssize_t> shape(c.shape.begin(), c.shape.end());
    switch (c.type) {
        case attention::CacheArray::Type::F32: {
            py::array_t<float> a(shape);
            const float* p = static_cast<const float*>(c.data);
            std::copy(p, p + a.size(), a.mutable_data());
            return a;
        }
        case attention::CacheArray::Type::I64: {
            py::array_t<std::int64_t> a(shape);
            const std::int64_t* p = static_cast<const std::int64_t*>(c.data);
            std::copy(p, p + a.size(), a.mutable_data());
            return a;
        }
        case attention::CacheArray::Type::F64: break;
    }
    const double* p = static_cast<const double*>(c.data);
    if (!c.heads) return copy_f64(p, shape);
    // (B*S, H*h) heads side by side -> (B, H, S, h).
    const py::ssize_t B = shape[0], H = shape[1], S = shape[2], h = shape[3];
    // The source row is b * S + s, and head hh starts at column hh * h in it. With B = 1, H = 2, S
    // = 2, h = 3, the element hh = 1, s = 0, k = 2 moves from p[5] to o[8].
    py::array_t<double> a(shape);
    double* o = a.mutable_data();
    for (py::ssize_t b = 0; b < B; ++b)
        for (py::ssize_t hh = 0; hh < H; ++hh)
            for (py::ssize_t s = 0; s < S; ++s)
                for (py::ssize_t k = 0; k < h; ++k) o[((b * H + hh) * S + s) * h + k] = p[(b * S + s) * (H * h) + hh * h + k];
    return a;
}

py::tuple forward_result(Transformer& m) {
    auto& w = m.ws;
    py::array_t<double> probs = copy_f64(w.probs.data(), {py::ssize_t(w.probs.rows()), py::ssize_t(w.probs.cols())});
    const std::vector<py::ssize_t> shape{w.B, py::ssize_t(m.n_heads), w.S, w.S};
    // The buffer is given away only after a pass in blocks whose weights fill (B, H, S, S)
    // exactly; otherwise the model keeps its weights and the host gets a copy.
    if (!w.in_blocks || w.attn.size() != std::size_t(w.B * m.n_heads * w.S * w.S))
        return py::make_tuple(probs, copy_f64(w.attn.data(), shape));
    auto held = std::make_unique<std::vector<double>>(std::move(w.attn));
    // A moved-from vector has an unspecified size, so it is cleared explicitly.
    w.attn.clear();
    m.cache_erase("attn_weights");
    // The capsule is built while held still owns the vector, so a throw here leaks nothing;
    // release() then leaves the capsule as sole owner. Passing owner as the array's base makes the
    // array refer to the data instead of copying it.
    py::capsule owner(held.get(), [](void* v) { delete static_cast<std::vector<double>*>(v); });
    const double* data = held.release()->data();
    return py::make_tuple(probs, py::array_t<double>(shape, data, owner));
}

py::tuple prediction_result(attention::Prediction&& p) {
    py::array_t<std::int64_t> lab(py::ssize_t(p.labels.size()));
    std::copy(p.labels.begin(), p.labels.end(), lab.mutable_data());
    // This check must precede the move, since the array built below takes its extent from the
    // shape and not from the buffer.
    if (p.attn.size() != std::size_t(p.B * p.H * p.S * p.S)) throw ValueError("attention weights do not match their shape");
    // The weights are a fresh buffer of this prediction: the array takes it over
    // (its capsule frees it when the last view of it goes) instead of copying it.
    auto held = std::make_unique<std::vector<double>>(std::move(p.attn));
    py::capsule owner(held.get(), [](void* v) { delete static_cast<std::vector<double>*>(v); });
    const double* data = held.release()->data();
    py::array_t<double> attn({p.B, p.H, p.S, p.S}, data, owner);
    return py::make_tuple(lab, copy_f64(p.probs.data(), {py::ssize_t(p.probs.rows()), py::ssize_t(p.probs.cols())}),
                          attn);
}

}  // namespace vk::host
