// ModelStorage for the host: arguments converted with the GIL, the store's work
// run without it, results converted back.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/pybind11.h>

#include "core/console.hpp"
#include "core/host/args.hpp"
#include "core/host/call.hpp"
#include "core/host/host.hpp"
#include "core/host/json_host.hpp"
#include "core/host/live_list.hpp"
#include "core/host/overrides.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/registry.hpp"
#include "core/host/snapshots.hpp"
#include "core/host/values.hpp"
#include "store/bind_store.hpp"
#include "core/weight_store.hpp"
#include "store/npz.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::store;

namespace {

using Store = ModelStorage;
using StorePtr = std::shared_ptr<Store>;

// Lets os.fspath resolve the object first, so a str comes back as it is and a pathlib.Path becomes
// its text. A bytes path also passes fspath but returns bytes, which the check below rejects.
// Needs the GIL, as it runs Python code.
std::string path_text(py::handle p) {
    py::object s = py::module_::import("os").attr("fspath")(p);
    if (!PyUnicode_Check(s.ptr())) throw host::must_be("db_path", "str or os.PathLike", p);
    return host::utf8_pass(py::reinterpret_borrow<py::str>(s));
}

// Splits a decoded id history into single ids: None gives an empty list, [3, 5] gives two items,
// and a lone "a7" gives one. Only lists and tuples are walked, so a string is not broken into
// characters.
std::vector<Value> history_items(const Value& decoded) {
    // The constructor passes this function to start(), which runs without the GIL, so it is taken
    // here. Being declared first it is released last, after v has dropped its reference.
    py::gil_scoped_acquire gil;
    py::object v = host::from_value(decoded);
    std::vector<Value> out;
    if (v.is_none()) return out;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        for (auto item : v) out.push_back(host::to_value(item));
    } else {
        out.push_back(decoded);  // a single id stored on its own
    }
    return out;
}

// Text-form payloads: arrays as marked full-precision texts, array scalars as numbers.
pyjson::Options text_form() {
    pyjson::Options o;
    o.text_form = true;
    return o;
}

// Memory payloads: arrays as JSON lists, as their tolist() gives them.
pyjson::Options list_form() {
    pyjson::Options o;
    o.text_form = true;
    o.arrays_as_lists = true;
    return o;
}

// A memory name that must be text (the classifier's archive rows).
Arg text_name(py::handle name) {
    // Runs while the GIL is held, before the caller starts its unlocked work. Subclasses of str
    // pass too.
    if (!PyUnicode_Check(name.ptr())) throw host::must_be("memory_name", "str", name);
    return bind::arg_of(name);
}

// The host pipeline a store holds takes part in the cycle collector.
void traverse_store(Store& s, host::GcVisit& visit) { host::visit_pipeline(visit, s.pipeline()); }
// A pipeline that holds its store while the store holds the pipeline forms a cycle that reference
// counts alone never free. Dropping the link breaks it, so code that reads pipeline() has to
// expect null.
void clear_store(Store& s) { s.set_pipeline(nullptr); }

}  // namespace

namespace vk::store::bind {

// Converts all arguments and builds the encoder under the GIL, then runs the store's save without
// it. The encoder gets the pipeline as well, which the other encoders in these bindings do not,
// and it writes arrays as lists.
py::object save_model_dict(ModelStorage& s, py::handle name, py::handle model_dict, py::handle type,
                           py::handle model_type) {
    Arg n = arg_of(name), t = arg_of(type), mt = arg_of(model_type);
    // One copy of the pointer serves both the null test and the encoder, so a pipeline set
    // meanwhile by another thread cannot come between them, and the object stays alive until the
    // save ends.
    PipelinePtr p = s.pipeline();
    // Worded as Python words a failed attribute lookup on None, so a store without a pipeline
    // fails like a Python method call would.
    if (!p) throw AttributeError("'NoneType' object has no attribute '_sanitize_for_storage'");
    Encode e = encoder(model_dict, list_form(), p);
    // The save's printed lines are written in one go after the work (the
    // encoder writes those before it first, as it may run host code), and the
    // weight-storage flag is read once, here, where the GIL is held.
    io::LineRun lines;
    // This and the line run above are built before the GIL is dropped and destroyed after it has
    // been taken back, so both span the whole save.
    wstore::FlagRead flag(wstore::available());
    auto id = host::nogil([&] { return s.save_model_dict(n, e, t, mt); });
    // The test asks whether an id is present, not whether it is non-zero, so an id of 0 would come
    // back as 0 and not as None.
    return id ? py::object(py::int_(*id)) : py::object(py::none());
}

// Gives the C++ store behind a Python object, or null when save_model_dict might be overridden in
// Python and a direct C++ call would bypass that. The pointer is borrowed and valid only while the
// Python object lives.
ModelStorage* own_store(py::handle storage) {
    // Compares the exact type instead of asking isinstance, because a subclass may define its own
    // save_model_dict.
    if (Py_TYPE(storage.ptr()) != reinterpret_cast<PyTypeObject*>(py::type::of<ModelStorage>().ptr())) return nullptr;
    PyObject* dict = host::instance_dict(storage);
    // An assignment such as store.save_model_dict = f lands in the instance dictionary and shadows
    // the class's method, so such an object is turned down too.
    if (dict && PyDict_Check(dict) && PyDict_GetItemString(dict, "save_model_dict")) return nullptr;
    return &storage.cast<ModelStorage&>();
}

}  // namespace vk::store::bind

VK_BIND_SUPPORT(_IdList) {
    host::bind_value_list<IdHistory>(m, "_IdList", "The model store's agent-id history; edits reach the store.");
}

VK_BIND(ModelStorage) {
    // Handles sql::DbError alone. Any other exception rethrown here leaves the translator, and
    // pybind11 offers it to the next one registered.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sql::DbError& e) {
            py::object cls;
            // The kind is the name of a Python exception. Three built-in ones are mapped by hand;
            // UnicodeEncodeError becomes its base ValueError, because its own constructor needs
            // five arguments and not just a message. Other names are looked up in sqlite3, so
            // "IntegrityError" gives sqlite3.IntegrityError, and a name that module lacks falls
            // back to DatabaseError.
            if (e.kind == "OverflowError") cls = py::reinterpret_borrow<py::object>(PyExc_OverflowError);
            else if (e.kind == "MemoryError") cls = py::reinterpret_borrow<py::object>(PyExc_MemoryError);
            else if (e.kind == "UnicodeEncodeError") cls = py::reinterpret_borrow<py::object>(PyExc_ValueError);
            else cls = py::getattr(py::module_::import("sqlite3"), e.kind.c_str(),
                                   py::module_::import("sqlite3").attr("DatabaseError"));
            PyErr_SetString(cls.ptr(), e.what());
        }
    });
    m.attr("_ArrayText") = bind::array_text_type();

    py::class_<Store, StorePtr> c(m, "ModelStorage", host::gc_support<Store, StorePtr>(&traverse_store, &clear_store),
                                  "The model store: one SQLite file of versioned rows holding the system's learned state.");
    c.def(py::init([](py::object pipeline, py::object memory_name, py::object db_path) {
              // Resolved first, so an unusable path raises before a store is created.
              std::string path = path_text(db_path);
              Arg name = bind::arg_of(memory_name);
              auto s = std::make_shared<Store>(host::pipeline_link(pipeline), path);
              // The decoder is tied to this store, so the store must exist before it, and start()
              // needs the decoder to read what the file already holds.
              Decode decode = bind::decoder(*s);
              host::nogil([&] { s->start(name, decode, history_items); });
              return s;
          }),
          py::arg("pipeline"), py::arg("memory_name"), py::arg("db_path") = "activity_log.db");

    c.def_property(
        "pipeline", [](const Store& s) { return host::pipeline_object(s.pipeline()); },
        [](Store& s, py::object p) { s.set_pipeline(host::pipeline_link(std::move(p))); });
    // The setter applies the same path check as the constructor. The conversion needs the GIL, so
    // it comes before the unlocked call.
    c.def_property(
        "db_path", [](const Store& s) { return s.db_path(); },
        [](Store& s, py::object p) {
            std::string path = path_text(p);
            host::nogil([&] { s.set_db_path(path); });
        });
    c.def_property(
        "memory_name", [](const Store& s) { return host::from_value(s.memory_name().value); },
        [](Store& s, py::handle v) { s.set_memory_name(bind::arg_of(v)); });
    // The getter returns a live view on the shared list, so an append in Python reaches the store.
    // The setter replaces the contents and not the list object, so views handed out earlier show
    // the new ids.
    c.def_property(
        "id_history", [](Store& s) { return host::LiveList<IdHistory>{s.id_history}; },
        [](Store& s, py::iterable v) {
            // All items are converted before the lock is taken. Iterating v can run Python code,
            // or walk this very history, and neither should happen under the mutex. If a
            // conversion throws, the old ids remain.
            std::vector<Value> items;
            for (auto item : v) items.push_back(host::to_value(item));
            std::lock_guard lk(s.id_history->mu);
            // After the swap items holds the old ids. It was declared before the lock, so they are
            // destroyed once the mutex is free.
            s.id_history->items.swap(items);
        });

    c.def("get_database_path", [](Store& s) { return host::nogil([&] { return s.get_database_path(); }); },
          "Prints where the store's file lies and returns its path.");
    // One row per Python method: setup_node_table, for example, ends in setup_table(Table::Node).
    // Another table is exposed by adding a row below.
    struct Setup {
        const char* name;
        Table table;
        const char* doc;
    };
    static const Setup setups[] = {
        {"setup_storage_table", Table::Model, "Creates the model memory table (model_storage) when it is missing."},
        {"setup_explainable_table", Table::Attention,
         "Creates the attention memory table (model_attn_storage) when it is missing."},
        {"setup_agent_table", Table::Agent, "Creates the peer-needs table (agent_attn_storage) when it is missing."},
        {"setup_node_table", Table::Node, "Creates the node memory table (node_storage) when it is missing."},
        {"setup_weight_table", Table::Weight, "Creates the weight snapshot table (weight_storage) when it is missing."},
        {"setup_accurate_cache_table", Table::AccurateCache,
         "Creates the verified-answer cache table (accurate_cache_storage) when it is missing."},
        {"setup_hnsw_table", Table::Hnsw, "Creates the graph index table (hnsw_weight_storage) when it is missing."},
        {"setup_head_memory_table", Table::HeadMemory,
         "Creates the per-head memory table (head_memory_storage) when it is missing."},
    };
    for (const Setup& st : setups) {
        // Copied so that each lambda captures its own value; a reference to this loop variable
        // would dangle by the time Python calls the method.
        const Table t = st.table;
        c.def(st.name, [t](Store& s) {
            host::nogil([&] { s.setup_table(t); });
        }, st.doc);
    }

    c.def("memory_exists", [](Store& s, py::handle name, py::handle type) {
        // The pattern of most methods here: arguments become Arg values under the GIL, the store
        // works on those without it, and from_value builds the Python result after nogil has
        // returned and the GIL is held again.
        Arg n = bind::arg_of(name), t = bind::arg_of(type);
        return host::from_value(host::nogil([&] { return s.memory_exists(n, t); }));
    }, py::arg("memory_name"), py::arg("type") = py::none(),
       "Whether stored memory of the given kind exists for a memory name.");
    c.def("load_agent_id", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s);
        return host::from_value(host::nogil([&] { return s.load_agent_id(n, d); }));
    }, py::arg("memory_name"),
       "The agent ids of the newest peer-needs row of a memory name, or None.");
    c.def("fix_corrupted_memory", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        return host::nogil([&] { return s.fix_corrupted_memory(n); });
    }, py::arg("memory_name"),
       "Deactivates every stored memory and attention row of a memory name; True when done.");

    // This and the next helpers work directly on Python objects, so they are entered with the GIL
    // held and not wrapped in nogil.
    c.def("_parse_array_string", [](Store& s, py::handle v) { return bind::parse_array_string(s, v); }, py::arg("s"));
    c.def("_convert_value", [](Store& s, py::handle v) { return bind::convert_value(s, v); }, py::arg("value"));
    c.def("_convert_to_arrays", [](Store& s, py::handle v) { return bind::convert_to_arrays(s, v); }, py::arg("data"));
    c.def("_validate_and_repair", [](Store& s, py::handle d, py::handle) { return bind::validate_and_repair(s, d); },
          py::arg("data"), py::arg("memory_name") = py::none());
    c.def("_prepare_for_serialization", [](Store&, py::handle o) { return bind::prepare_for_serialization(o); },
          py::arg("obj"));

    c.def("save_model_dict", [](Store& s, py::handle name, py::handle model_dict, py::handle type, py::handle model_type) {
        return bind::save_model_dict(s, name, model_dict, type, model_type);
    }, py::arg("memory_name"), py::arg("model_dict"), py::arg("type") = py::none(), py::arg("model_type") = "mlp",
       "Stores a memory dictionary as the new active row of a memory name; the row id, or None on failure.");
    c.def("load_model_dict", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s, true);
        return host::from_value(host::nogil([&] { return s.load_model_dict(n, d); }));
    }, py::arg("memory_name"),
       "The newest active memory dictionary of a memory name, repaired where needed, or None.");
    c.def("load_transformer_dict", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s);
        return host::from_value(host::nogil([&] { return s.load_transformer_dict(n, d); }));
    }, py::arg("memory_name"),
       "The newest active attention memory of a memory name, or None.");

    c.def("save_nodes_dict", [](Store& s, py::handle name, py::handle nodes, py::handle node_id, py::handle model_type) {
        Arg n = bind::arg_of(name), id = bind::arg_of(node_id), mt = bind::arg_of(model_type);
        // Node tables are stored in the text form, where arrays become marked texts, while
        // save_model_dict stores them as JSON lists. Changing the form changes what a later load
        // finds in the row.
        Encode e = bind::encoder(nodes, text_form());
        host::nogil([&] { s.save_nodes_dict(n, e, id, mt); });
    }, py::arg("memory_name"), py::arg("node_memory"), py::arg("node_id"), py::arg("model_type") = "Node",
       "Stores a node table as the new active node memory row of a memory name.");
    c.def("_load_node_dict", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s);
        return host::from_value(host::nogil([&] { return s.load_node_dict(n, d); }));
    }, py::arg("memory_name"));

    c.def("save_peer_needs_dict", [](Store& s, py::handle name, py::handle model_dict, py::handle target_pred,
                                     py::handle agent_id, py::handle model_type) {
        Arg n = bind::arg_of(name), mt = bind::arg_of(model_type);
        // Three encoders, one for each structure, so the store receives the rows, the outputs and
        // the ids as separate payloads and can read the ids back on their own.
        Encode a = bind::encoder(model_dict, text_form()), t = bind::encoder(target_pred, text_form()),
               ids = bind::encoder(agent_id, text_form());
        host::nogil([&] { s.save_peer_needs_dict(n, a, t, ids, mt); });
    }, py::arg("memory_name"), py::arg("model_dict"), py::arg("target_pred"), py::arg("agent_id"),
       py::arg("model_type") = "Pipeline",
       "Stores what a peer needs to help with an input (probability rows, network outputs, agent ids).");
    c.def("load_peer_request_dict", [](Store& s, py::handle name, py::handle agent_id) {
        Arg n = bind::arg_of(name);
        // The ids to compare with are converted up front, because the store does the comparison
        // without the GIL.
        HistoryArg h = bind::history_of(agent_id);
        Decode d = bind::decoder(s);
        auto pair = host::nogil([&] { return s.load_peer_request_dict(n, h, d); });
        // The result is a pair even when the store finds nothing to return, so callers can unpack
        // it without a test.
        return py::make_tuple(host::from_value(pair.first), host::from_value(pair.second));
    }, py::arg("memory_name"), py::arg("agent_id"),
       "The two stored structures of a memory name's peer-needs row, unless its agent id is among the given ids.");

    c.def("memory_retrieval", [](Store& s, py::handle name, py::handle type_func, py::handle verbose) {
        // Passes the raw handles on with the GIL held. Only verbose is reduced here, to a plain
        // bool, so a caller may give any object that has a truth value.
        return bind::memory_retrieval(s, name, type_func, host::truth(verbose));
    }, py::arg("memory_name") = py::none(), py::arg("type_func") = py::none(), py::arg("verbose") = false,
       "Reads back a named memory of one kind, numeric texts turned into arrays; prints an inventory when verbose.");
    c.def("_convertables_utility", [](Store& s, py::handle name, py::handle data, py::handle data2,
                                      py::handle type_func, py::handle verbose) {
        return bind::convertables_utility(s, name, data, data2, type_func, host::truth(verbose));
    }, py::arg("memory_name"), py::arg("data"), py::arg("data2"), py::arg("type_func") = py::none(),
       py::arg("verbose") = false);
    c.def("_print_memory_value", [](Store&, py::handle key, py::handle value) { bind::print_memory_value(key, value); },
          py::arg("key"), py::arg("value"));

    // ---- the pipeline's model weights
    c.def("save_weights", [](Store& s, py::handle name, py::handle model_type) {
        Arg n = bind::arg_of(name), mt = bind::arg_of(model_type);
        // No weights are passed in: the store takes them from the pipeline it holds, so a pipeline
        // has to be linked before this call is useful.
        host::nogil([&] { s.save_weights(n, mt); });
    }, py::arg("memory_name"), py::arg("model_type") = py::none(),
       "Saves the pipeline's recurrent model and attention classifier weights under a memory name.");
    c.def("load_weights", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        return host::from_value(host::nogil([&] { return s.load_weights(n); }));
    }, py::arg("memory_name"),
       "Restores the pipeline's recurrent model and attention classifier weights of a memory name.");
    // Hands back the decoded row through load_weights_row, whereas load_weights above puts the
    // stored weights back into the pipeline's models.
    c.def("_load_weights", [](Store& s, py::handle name, py::handle) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s);
        return host::from_value(host::nogil([&] { return s.load_weights_row(n, d); }));
    }, py::arg("memory_name"), py::arg("type") = py::none());
    c.def("weight_retrieval", [](Store& s, py::handle name, py::handle, py::handle verbose) {
        return bind::weight_retrieval(s, name, host::truth(verbose));
    }, py::arg("memory_name") = py::none(), py::arg("type") = py::none(), py::arg("verbose") = false,
       "The newest weight snapshot of a memory name with numeric texts turned into arrays.");
    c.def("save_transformer_weights", [](Store& s, py::handle name) {
        // Archive rows demand a text name, so a name such as 5 raises here, though save_weights
        // would accept it.
        Arg n = text_name(name);
        host::nogil([&] { s.save_transformer_weights(n); });
    }, py::arg("memory_name"),
       "Stores the attention classifier's arrays as one compressed archive row of a memory name.");
    c.def("load_transformer_weights", [](Store& s, py::handle name) {
        Arg n = text_name(name);
        return host::nogil([&] { return s.load_transformer_weights(n); });
    }, py::arg("memory_name"),
       "Assigns the arrays of a memory name's newest archive row back onto the attention classifier; True when\n"
       "loaded.");

    // ---- the verified-answer cache
    c.def("save_accurate_cache_dict", [](Store& s, py::handle name, py::handle payload, py::handle) {
        Arg n = bind::arg_of(name);
        // Encoded like the node and peer-needs payloads, and read back by load_accurate_cache with
        // the plain decoder.
        Encode e = bind::encoder(payload, text_form());
        host::nogil([&] { s.save_accurate_cache_dict(n, e); });
    }, py::arg("memory_name"), py::arg("payload"), py::arg("model_type") = "Pipeline",
       "Stores the verified-answer cache as the new active cache row of a memory name.");
    c.def("load_accurate_cache", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        Decode d = bind::decoder(s);
        return host::from_value(host::nogil([&] { return s.load_accurate_cache(n, d); }));
    }, py::arg("memory_name"),
       "The decoded verified-answer cache of a memory name's active row, or None.");

    // ---- the classifier's graph index and per-head memory
    c.def("save_hnsw_memory", [](Store& s, py::handle name, py::handle model_type) {
        Arg n = bind::arg_of(name), mt = bind::arg_of(model_type);
        // Like save_memory_head below, this passes only names. The snapshot's content comes from
        // the classifier that the store reaches through its pipeline.
        host::nogil([&] { s.save_hnsw_memory(n, mt); });
    }, py::arg("memory_name"), py::arg("model_type") = "HNSW",
       "Stores a snapshot of the attention classifier's graph index under a memory name.");
    c.def("save_memory_head", [](Store& s, py::handle name, py::handle model_type) {
        Arg n = bind::arg_of(name), mt = bind::arg_of(model_type);
        host::nogil([&] { s.save_memory_head(n, mt); });
    }, py::arg("memory_name"), py::arg("model_type") = "memory_head",
       "Stores a snapshot of the attention classifier's per-head memory under a memory name.");
    c.def("load_hnsw_setup", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        return host::from_value(host::nogil([&] { return s.load_hnsw_setup(n); }));
    }, py::arg("memory_name"),
       "Restores the attention classifier's graph index from a memory name's newest snapshot.");
    c.def("load_head_memory_setup", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        return host::from_value(host::nogil([&] { return s.load_head_memory_setup(n); }));
    }, py::arg("memory_name"),
       "Restores the attention classifier's per-head memory from a memory name's newest snapshot.");

    // ---- binary snapshots and pipeline descriptions
    c.def("save_model_binary", [](Store& s, py::handle model_object, py::handle name, py::handle model_type) {
        Arg n = bind::arg_of(name), mt = bind::arg_of(model_type);
        // Runs later, inside the store's unlocked work, so it takes the GIL for itself. It
        // captures a bare handle without a reference of its own, which holds because the caller's
        // argument outlives this call; the encoder must not be kept beyond it.
        Encode e = [model_object] { return host::with_gil([&] { return host::value_bytes(model_object); }); };
        auto id = host::nogil([&] { return s.save_model_binary(n, e, mt); });
        return id ? py::object(py::int_(*id)) : py::object(py::none());
    }, py::arg("model_object"), py::arg("memory_name"), py::arg("model_type") = "mlp",
       "Stores any object in its binary form as the new active binary row of a memory name; the row id, or None.");
    c.def("load_model_binary", [](Store& s, py::handle name) {
        Arg n = bind::arg_of(name);
        // Also called from unlocked work. The object rebuilt from the bytes is turned into a Value
        // before the GIL is released, so no Python temporary outlives the lock.
        Decode d = [](const Value& bytes) {
            return host::with_gil([&] { return host::to_value(host::value_from_bytes(*bytes.text())); });
        };
        return host::from_value(host::nogil([&] { return s.load_model_binary(n, d); }));
    }, py::arg("memory_name"),
       "The object of a memory name's newest binary row, or None.");
    c.def("save_complete_pipeline", [](Store& s, py::handle name, py::handle pipeline_dict) {
        Arg n = bind::arg_of(name);
        Encode data = bind::encoder(pipeline_dict, text_form());
        py::dict meta;
        // keys() returns a view, which is copied into a real list for encoding. A description with
        // keys "mlp" and "cache" gives the metadata {"components": ["mlp", "cache"]}, in the
        // dictionary's own order.
        meta["components"] = py::list(pipeline_dict.attr("keys")());
        Encode metadata = bind::encoder(meta, pyjson::Options());
        return host::nogil([&] { return s.save_complete_pipeline(n, data, metadata); });
    }, py::arg("pipeline_name"), py::arg("pipeline_dict"),
       "Stores a whole pipeline description with its component list; the row id.");
}

// Test hooks of the .npz archive: numpy arrays in and out exactly (element
// type, byte order, storage order), so the tests can compare with numpy's own.
VK_BIND_SUPPORT(_testing_npz) {
    // Fetches the submodule and does not create it, so _testing must already exist on the module
    // when this runs.
    py::module_ t = m.attr("_testing");
    t.def("npz_write", [](py::dict arrays) {
        npz::Archive a;
        for (auto kv : arrays) {
            // No conversion takes place, so each value must already be a numpy array. That keeps
            // the element type and layout exactly as the test made them.
            py::array arr = py::reinterpret_borrow<py::array>(kv.second);
            npz::Array x;
            // The dtype's str form carries the byte order, such as "<f8" for a little-endian
            // double.
            x.descr = arr.dtype().attr("str").cast<std::string>();
            // Set only for arrays that are column-major and not also row-major. A (2, 3) array
            // made with order="F" qualifies; a (1, 4) one is contiguous both ways and counts as C,
            // as does anything with fewer than two axes.
            x.fortran = arr.ndim() > 1 && (arr.flags() & py::array::f_style) && !(arr.flags() & py::array::c_style);
            x.shape.assign(arr.shape(), arr.shape() + arr.ndim());
            // tobytes packs the elements in the order just chosen, so the bytes agree with the
            // flag even for a strided slice with gaps in memory.
            x.data = arr.attr("tobytes")(x.fortran ? "F" : "C").cast<std::string>();
            a.emplace_back(kv.first.cast<std::string>(), std::move(x));
        }
        return py::bytes(host::nogil([&] { return npz::write(a); }));
    });
    t.def("npz_read", [](py::bytes data) {
        // Copied into a C++ string first, so the unlocked read touches no Python object.
        std::string b = data;
        npz::Archive a = host::nogil([&] { return npz::read(b); });
        py::dict out;
        py::module_ np = py::module_::import("numpy");
        for (auto& [key, x] : a) {
            // frombuffer gives a flat view on the bytes object, which is immutable, so the arrays
            // returned are read-only.
            py::object flat = np.attr("frombuffer")(py::bytes(x.data), py::dtype(x.descr));
            // The order has to match the one the bytes were written in. Values 0 to 5 with shape
            // (2, 3) give rows 0 2 4 and 1 3 5 under "F", but 0 1 2 and 3 4 5 under "C".
            out[py::str(key)] = flat.attr("reshape")(py::cast(x.shape), py::arg("order") = x.fortran ? "F" : "C");
        }
        return out;
    });
}
