// The example drivers: the end-to-end console scenario that `python -m Veskarim`
// runs, the async manager's scenarios and the agent deployment's. They reach the
// system through its public names only, looked up in the package at each call
// (so a host stand-in put there is used instead), and print what they do.
// Host values (answers, label maps, results) stay host objects throughout.
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/script.hpp"
#include "examples/drivers.hpp"

namespace py = pybind11;
namespace host = vk::host;
namespace ex = vk::examples;
using namespace pybind11::literals;

namespace {

using NoneAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">;

// The parentheses matter: with braces the initializer-list constructor would win and give the two
// characters with codes 60 and '='.
const std::string kRule(60, '=');

py::object pkg(const char* name) { return host::package_class(name); }
void say(const std::string& line) { vk::io::print(line); }
std::string text(py::handle v) { return host::utf8_pass(py::str(v)); }
// Goes through the host's format(), so an object's own formatting applies and a bad spec raises a
// host error. With ".1%" the value 0.873 becomes "87.3%".
std::string formatted(py::handle v, const char* spec) {
    return host::utf8_pass(py::module_::import("builtins").attr("format")(v, spec));
}
// Anything that is not a str compares as false, so a replaced input() may return None or a number
// without raising here.
bool same(py::handle a, const char* b) { return PyUnicode_Check(a.ptr()) && py::str(a).equal(py::str(b)); }
// Only the bare letter counts as consent: "yes" or "Y " with a trailing space is taken as a
// refusal.
bool accepted(py::handle answer) { return same(answer, "Y") || same(answer, "y"); }

// Exactly three values out of any iterable, as the host's unpacking takes them.
std::array<py::object, 3> unpack3(py::handle v) {
    // tuple() accepts generators as well and reads them to the end before the length is checked.
    py::tuple t = py::module_::import("builtins").attr("tuple")(v);
    if (t.size() != 3) {
        // The temporary string behind c_str() lives until the end of this full expression, and
        // PyErr_SetString makes its own host string from it, so no pointer is left dangling.
        PyErr_SetString(PyExc_ValueError, t.size() > 3 ? "too many values to unpack (expected 3)"
                                                       : ("not enough values to unpack (expected 3, got " +
                                                          std::to_string(t.size()) + ")").c_str());
        throw py::error_already_set();
    }
    return {t[0], t[1], t[2]};
}

// Builds a new list of (title, label) pairs; hybrid_test later takes element 0 of each pair when
// it needs bare titles.
py::list test_titles() {
    py::list out;
    for (const auto& t : ex::kTestTitles) out.append(py::make_tuple(t.title, t.label));
    return out;
}
py::list keyword_rules() {
    py::list out;
    for (const auto& r : ex::kRules) out.append(py::make_tuple(r.pattern, r.label));
    return out;
}

// The request record the drivers send: six keys, and "agent_id" in the agent scenarios.
py::dict prediction_texts(py::handle titles, py::handle label_map, py::handle rules, py::handle X, py::handle y,
                          const py::object* agent_id = nullptr) {
    // The dict refers to the given objects and does not copy them. A null agent_id leaves the key
    // out, while a pointer to a host None stores the key with None, so the two cases differ for
    // the receiver.
    py::dict d;
    d["test_titles"] = titles;
    d["label_map"] = label_map;
    d["rules"] = rules;
    d["X"] = X;
    d["y"] = y;
    d["use_transformer"] = true;
    if (agent_id) d["agent_id"] = *agent_id;
    return d;
}

// Uses the explicit size, so the bytes need no terminator. The result is a separate host string
// whose lifetime no longer depends on the Secret.
py::str secret_text(const vk::Secret& s) { return py::str(s.data(), s.size()); }

void print_error_traceback(py::handle exc) {
    // Works from the exception object alone, so it can be called after the catch block has ended,
    // when the host no longer has a current exception to print.
    py::module_::import("traceback").attr("print_exception")(py::type::of(exc), exc, exc.attr("__traceback__"));
}

// ---- the console -----------------------------------------------------------------------------

// One answer through the host's input(prompt). With nobody to type it (standard
// input not a terminal and input() the interpreter's own) nothing is read: the
// question's default answer is printed after the prompt. End of input takes the
// default too.
py::object ask(ex::Question q, int pass) {
    const char* prompt = ex::prompt(q);
    py::object input = py::module_::import("builtins").attr("input");
    // The prompt and the answer are printed together here, because input() is not called and so
    // cannot show the prompt. The pass number goes to default_answer, which lets a default depend
    // on the round of the question loop.
    if (!host::console_can_answer()) {
        const std::string a = ex::default_answer(q, pass);
        say(prompt + a);
        return py::str(a);
    }
    try {
        return input(prompt);
    } catch (py::error_already_set& e) {
        // Only end of input is replaced by a default; a KeyboardInterrupt, for example, goes on to
        // the caller.
        if (!e.matches(PyExc_EOFError)) throw;
        const std::string a = ex::default_answer(q, pass);
        say(a);  // ends the line input() began with the prompt
        return py::str(a);
    }
}

// ---- the end-to-end scenario -------------------------------------------------------------------

void hybrid_test(py::handle manager, py::handle titles, py::handle label_map, py::handle rules) {
    // Returns a new list on each call, holding the first element of each pair: [("a", 1), ("b",
    // 2)] becomes ["a", "b"].
    auto title_list = [&] {
        py::list out;
        for (py::handle pair : titles) out.append(pair[py::int_(0)]);
        return out;
    };
    say("== TEST 1: (titles only without transformer) ==");
    manager.attr("advanced_prediction_method")(title_list(), label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
                                               "show_proba"_a = true);
    say("== TEST 2: (advanced predictions with expected labels and also use transformer)");
    // Gives the full pairs where the first test gave bare titles, so the expected labels travel
    // along with the texts.
    manager.attr("advanced_prediction_method")(titles, label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
                                               "show_proba"_a = true, "top_k"_a = 4, "use_transformer"_a = true,
                                               "return_attention"_a = true);
    say("");
    say("📊 COMPARISON: MLP-only vs Hybrid");
    manager.attr("regular_prediction_method")(title_list(), label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
                                              "use_transformer"_a = false);
    manager.attr("regular_prediction_method")(titles, label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
                                              "use_transformer"_a = true);
    say("== CompletePipeline Successfully tested! ==");
}

// Whether the package's deployment class offers what the agent scenarios call.
bool deployment_built() {
    // Looks at the class itself, so nothing is constructed to find out. A missing class and a
    // class lacking one of the names give the same answer, and permissive_test then skips the
    // scenarios.
    py::object cls = host::package_attr("CohesiveAgentDeployment");
    if (cls.is_none()) return false;
    for (const char* name : {"start", "shutdown", "get_api_key", "multi_modal_peer_ensemble_prediction", "predict_sync",
                             "predict_async", "predict_batch_async", "get_queue_stats"})
        if (!py::hasattr(cls, name)) return false;
    return true;
}

void permissive_test() {
    say("");
    say(kRule);
    say("🔮 = TESTING HYBRID PREDICTION SYSTEM = ");
    say(kRule);
    say("📖 Loading labels from text file with CSV format...");
    // These questions are asked once, so they use pass 0; the loop further down counts its own
    // passes. All the answers are collected before the pipeline is built from them.
    py::object filename = ask(ex::Question::Filename, 0);
    py::object title = ask(ex::Question::Title, 0);
    py::object label = ask(ex::Question::Label, 0);
    py::object agent_id = ask(ex::Question::AgentId, 0);
    say("📖 Need to insert custom memory Name for the AI");
    py::object file = ask(ex::Question::Memory, 0);
    say("📖 Need to insert custom SSL certificate and key files for secure communication");
    say("[=] Important for secure external-device Peer to peer between Agents (optional)");
    py::object cert = ask(ex::Question::Cert, 0);
    py::object key = ask(ex::Question::Key, 0);

    // "N" skips a TLS file; so does an empty answer, which as a file name could
    // only turn TLS off.
    auto tls_file = [](const py::object& a) -> py::object { return same(a, "N") || same(a, "") ? py::none() : a; };
    // Each file is judged alone, so one can be None while the other keeps its name.
    py::object cert_file = tls_file(cert), key_file = tls_file(key);
    py::object memory_name = file;
    if (same(file, "")) {
        say("|| Using original csv_file.pkl file as fallback...");
        memory_name = py::str("csv_file.pkl");
    }
    // The order is fixed by the links: the manager needs the finished pipeline as an argument, and
    // only then can the pipeline's distribution be pointed back at the manager.
    py::object pipeline = pkg("IntegratedPipeline")(memory_name, "use_async"_a = true, "agent_port"_a = 5001,
                                                    "ssl_cert_file"_a = cert_file, "ssl_key_file"_a = key_file,
                                                    "bind_host"_a = "127.0.0.1", "security_level"_a = "PRODUCTION");
    py::object manager = pkg("PipelinePredictionManager")(pipeline, "label_csv"_a = ex::kSampleFile,
                                                          "target_title"_a = ex::kSampleTitleColumn,
                                                          "label"_a = ex::kSampleLabelColumn);
    pipeline.attr("distribution").attr("predict_manager") = manager;
    // Only "N" is replaced; an empty answer is passed on as the agent id.
    if (same(agent_id, "N")) agent_id = py::str("local");

    // All three answers are needed: a file name with an empty column title selects the sample file
    // and its own columns. The result is used again below, so that the agents get the same source
    // that the model was trained on.
    const bool user_file = !same(filename, "") && !same(title, "") && !same(label, "") && !same(filename, "N");
    py::object data;
    if (user_file) {
        data = manager.attr("load_labels_from_csv")(filename, title, label);
    } else {
        say("|| Fallback to Original given files...");
        data = manager.attr("load_labels_from_csv")(ex::kSampleFile, ex::kSampleTitleColumn, ex::kSampleLabelColumn);
    }
    // A loader result without exactly three items raises ValueError here, before any training. The
    // label map goes on to each scenario below.
    auto [titles, y_raw, label_map] = unpack3(data);
    say("✅ Loaded " + std::to_string(py::len(titles)) + " labeled examples");
    say("== Training Model... ==");
    pipeline.attr("train")(titles, y_raw);

    py::list tests = test_titles(), rules = keyword_rules();
    py::object none = py::none();
    // The loop has no limit of its own. It ends when the deployment question is not accepted, or
    // through an error; accepting it repeats all three questions with the next pass number.
    for (int pass = 0;; ++pass) {
        if (accepted(ask(ex::Question::Hybrid, pass))) hybrid_test(manager, tests, label_map, rules);
        if (accepted(ask(ex::Question::AsyncWrapper, pass))) {
            pkg("AsyncWrappertest")(pipeline, manager, tests, label_map, rules, none, none);
            say("== Asynchronous wrapper Successfully tested! ==");
        }
        if (!accepted(ask(ex::Question::Deployment, pass))) {
            say("|| Program Prediction test aborted!");
            return;
        }
        if (!deployment_built()) {
            say("[=] The agent deployment is not built yet: its scenarios are skipped.");
            // Goes back to the first question with a higher pass number, so the other scenarios
            // can still be chosen.
            continue;
        }
        py::object run = pkg("initiate_cohesive_agent_deployment_test");
        if (user_file) {
            run(pipeline, tests, label_map, rules, none, none, agent_id, filename, title, label, manager);
        } else {
            say("[=] Searching fallback filename: ManualsTraining.txt, window_title, label");
            run(pipeline, tests, label_map, rules, none, none, agent_id, ex::kSampleFile, ex::kSampleTitleColumn,
                ex::kSampleLabelColumn, manager);
        }
        say("== Cohesive Agent Deployment Successfully tested! ==");
    }
}

// ---- the async manager's scenarios ------------------------------------------------------------

void async_wrapper_test(py::object pipeline, py::object prediction_manager, py::object titles, py::object label_map,
                        py::object rules, py::object X, py::object y) {
    say("");
    say(kRule);
    say("🔮 = TESTING ASYNCHRONOUS PREDICTION WRAPPER = ");
    say(kRule);
    // The configuration asks for an API key, while with_retries sends its first request with None
    // as the key; prediction_usage passes the drivers' key with both of its calls.
    py::object config = pkg("SecurityConfig")("max_text_length"_a = 10000, "max_queue_size"_a = 100,
                                              "rate_limit_requests"_a = 60, "require_api_key"_a = true,
                                              "max_pending_tasks"_a = 50, "request_timeout"_a = 30.0,
                                              "allowed_ips"_a = py::list(), "blocklisted_ips"_a = py::list(),
                                              "require_bootstrap_auth"_a = false);
    py::object wrapper;
    {
        // The inner block ends the Secret's life once the manager has been constructed. The
        // wrapper is declared outside it because the scenarios need it later.
        vk::Secret secret = ex::drivers_secret();
        wrapper = pkg("PipelineAsyncManager")(pipeline, prediction_manager, "config"_a = config,
                                              "state_file"_a = py::none(),
                                              "security_level"_a = pkg("SecurityLevel").attr("PRODUCTION"),
                                              "api_key"_a = secret_text(secret), "max_workers"_a = 4,
                                              "task_timeout"_a = 30, "max_retries"_a = 3);
    }
    wrapper.attr("start")("method"_a = "Transformer_included", "bootstrap_token"_a = py::none());
    py::module_ logging = py::module_::import("logging");
    // basicConfig does nothing when the root logger already has handlers, so a host that set up
    // logging earlier keeps its own level and format.
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
    pkg("initiate_prediction_usage")(pipeline, prediction_manager, wrapper, titles, label_map, rules, X, y);
    pkg("initiate_with_retries")(pipeline, prediction_manager, wrapper, titles, label_map, rules, X, y);
    pkg("initiate_graceful_shutdown")(pipeline, wrapper);
    say("");
    say("✅ Asynchronous prediction wrapper test completed successfully.");
}

void prediction_usage(py::object pipeline, py::object, py::object predict_wrapper, py::object titles,
                      py::object label_map, py::object rules, py::object X, py::object y) {
    vk::Secret secret = ex::drivers_secret();
    // `with predict_wrapper as manager:` — leaving stops it, and an error passes on.
    py::object type = py::type::of(predict_wrapper);
    // Both methods are taken from the type and not from the instance, and __exit__ is fetched
    // before __enter__ runs, as the host's with statement does. An object without __exit__
    // therefore fails before it has been entered.
    py::object exit = type.attr("__exit__");
    // The value of __enter__ may be another object than the wrapper: the requests go to this
    // value, while __exit__ is called on the wrapper.
    py::object manager = type.attr("__enter__")(predict_wrapper);
    try {
        say("[==] Initiating regular prediction");
        manager.attr("predict")("texts"_a = prediction_texts(titles, label_map, rules, X, y),
                                "timeout"_a = pipeline.attr("timeout"), "retries"_a = py::none(),
                                "api_key"_a = secret_text(secret), "client_ip"_a = py::none());
        say("[==] Initiating advanced batch prediction");
        manager.attr("advanced_batch_prediction")(titles, label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
                                                  "api_key"_a = secret_text(secret), "client_ip"_a = py::none());
    } catch (py::error_already_set& e) {
        py::object exc = host::error_value(e);
        // A true result from __exit__ means that the error is handled, and the scenario ends
        // quietly. Otherwise the bare throw passes on the original exception.
        if (!py::bool_(exit(predict_wrapper, py::type::of(exc), exc, exc.attr("__traceback__")))) throw;
        return;
    }
    // Kept outside the try, so an error raised by this call does not lead to a second __exit__.
    // The three None values tell it that the block ended normally.
    exit(predict_wrapper, py::none(), py::none(), py::none());
}

void with_retries(py::object, py::object manager, py::object wrapper, py::object titles, py::object label_map,
                  py::object rules, py::object X, py::object y) {
    // The inner try reports ordinary errors, and the outer one takes the part of a finally clause.
    // After a success or a reported error the last line stops the wrapper; for anything else the
    // outer handler stops it and throws again.
    try {
        try {
            py::object result = wrapper.attr("predict")(prediction_texts(titles, label_map, rules, X, y),
                                                        "timeout"_a = 60, "retries"_a = py::none(),
                                                        "api_key"_a = py::none());
            // Runs only if the first request did not raise. A result that is not three items long
            // raises ValueError, which the inner handler prints like any other failure.
            auto [results, voted, confidence] = unpack3(wrapper.attr("advanced_prediction_method")(
                manager, titles, label_map, rules, "X"_a = X, "y"_a = y, "method"_a = "Transformer_included"));
            say("[=] Result after retries: " + text(result));
            say("[=] Advanced Result: " + text(voted) + " || (" + formatted(confidence, ".1%") + ")");
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed to
            // the outer handler and not printed as a failed request.
            if (!e.matches(PyExc_Exception)) throw;
            say("[!] Failed after retries: " + text(e.value()));
        }
    } catch (...) {
        wrapper.attr("stop")();
        throw;
    }
    wrapper.attr("stop")();
}

void graceful_shutdown(py::object, py::object wrapper) {
    // The returned values are dropped, since this scenario only looks at whether the manager
    // becomes idle. The texts run from "[=] Request 0" to "[=] Request 9".
    for (int i = 0; i < 10; ++i) wrapper.attr("predict_async")("[=] Request " + std::to_string(i));
    // Takes the host's truth value of the result, so it need not be a real bool. The wrapper is
    // stopped after either outcome.
    if (py::bool_(wrapper.attr("wait_for_idle")("timeout"_a = 30)))
        say("[+] All requests completed");
    else
        say("[!] Some requests still pending");
    wrapper.attr("stop")();
}

// ---- the agent deployment's scenarios ---------------------------------------------------------

py::list trusted_networks() {
    // A new list for each call keeps the agents from sharing one mutable object. The /32 entry
    // covers a single address, the /24 entry a block of 256.
    py::list l;
    l.append("127.0.0.1/32");
    l.append("192.168.1.0/24");
    return l;
}

// Holds owned references and not handles, so the objects stay alive when a coroutine resumes long
// after the binding that made it has returned.
struct ScenarioArgs {
    py::object pipeline, titles, label_map, rules, X, y, agent_id, filename, title_name, label_name, manager;
};

// The arguments must be taken by value: a coroutine copies its parameters into its frame, whereas
// a reference could dangle after the first suspension.
host::Script cluster(ScenarioArgs a) {
    say("");
    say(kRule);
    say("=== SECURE PEER-TO-PEER CLUSTER ===");
    say(kRule);
    py::object agent1, agent2;
    {
        // The block ends before the first co_await, so the Secret is not kept in the coroutine
        // frame through the long waits below.
        vk::Secret secret = ex::drivers_secret();
        auto member = [&](const char* memory_name, int port) {
            return pkg("CohesiveAgentDeployment")(
                "pipeline"_a = a.pipeline, "memory_name"_a = memory_name, "filename"_a = a.filename,
                "target_title"_a = a.title_name, "label_name"_a = a.label_name, "security_level"_a = "PRODUCTION",
                "enable_peers"_a = true, "trusted_networks"_a = trusted_networks(),
                "peer_discovery_port"_a = port, "secret_key"_a = secret_text(secret),
                "shared_auth_token"_a = secret_text(secret), "predict_manager"_a = a.manager);
        };
        // The two members differ only in memory name and discovery port. They run on one machine,
        // so the ports must not be equal, and both receive the same key and token.
        agent1 = member("agent_primary", 5555);
        agent2 = member("agent_secondary", 5556);
    }
    // C++ does not allow co_await inside a catch handler, and the shutdown has to be awaited. The
    // handler therefore only stores the error here, and the reporting and shutdown follow after
    // it.
    py::object error;
    try {
        say("");
        say("🚀 Starting Agent 1...");
        co_await host::awaited(agent1.attr("start")());
        say("✅ Agent 1 started on port 5555");
        say("");
        say("🚀 Starting Agent 2...");
        co_await host::awaited(agent2.attr("start")());
        say("✅ Agent 2 started on port 5556");
        // Suspends this coroutine without blocking the event loop, so the tasks the agents have on
        // it can run in the meantime.
        co_await host::awaited(host::asyncio_sleep(2.0));
        py::object api_key = agent1.attr("get_api_key")();
        py::bytes key_bytes = api_key.attr("encode")();
        say("");
        // Prints the beginning of a digest, so the key itself does not appear on the console.
        say("🔑 Using API Key: " + ex::digest_prefix(std::string(key_bytes)) + "...");
        py::dict texts = prediction_texts(a.titles, a.label_map, a.rules, a.X, a.y, &a.agent_id);
        // The requests run one after the other: agent 2 is asked only when agent 1 has answered.
        // Both get the same dict object, and agent 1's key is used for both.
        py::object result = co_await host::awaited(agent1.attr("multi_modal_peer_ensemble_prediction")(
            "texts"_a = texts, "api_key"_a = api_key, "method"_a = "advanced", "disable_sync"_a = true));
        py::object result2 = co_await host::awaited(agent2.attr("multi_modal_peer_ensemble_prediction")(
            "texts"_a = texts, "api_key"_a = api_key, "method"_a = "advanced", "disable_sync"_a = true));
        say("");
        say("📊 Ensemble Result for Agent 1:");
        // get() with a default keeps an incomplete result from raising: a missing prediction
        // prints "N/A" and a missing confidence "0.00%".
        say("   Prediction: " + text(result.attr("get")("prediction", "N/A")));
        say("   Confidence: " + formatted(result.attr("get")("confidence", 0), ".2%"));
        say("   Second Prediction: " + text(result2.attr("get")("prediction", "N/A")));
        say("   Second Confidence: " + formatted(result2.attr("get")("confidence", 0), ".2%"));
        say("");
        say("⏳ Cluster stable. Waiting 30 seconds before shutdown...");
        co_await host::awaited(host::asyncio_sleep(30.0));
        // Reached only when all the steps above succeeded; after an ordinary error the code goes
        // straight to the shutdown calls below. These two calls are plain ones and are not
        // awaited.
        agent1.attr("_peer_agent").attr("stop_server")();
        agent2.attr("_peer_agent").attr("stop_server")();
    } catch (py::error_already_set& e) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt, leave the coroutine
        // at this point.
        if (!e.matches(PyExc_Exception)) throw;
        error = host::error_value(e);
    }
    // Tests whether a reference is held, not the host's truth value, so an exception object that
    // counts as false in the host is still reported.
    if (error) {
        say("");
        say("❌ Error in cluster: " + text(error));
        print_error_traceback(error);
    }
    say("");
    say("🛑 Shutting down cluster...");
    // Awaited after success and after a stored error alike, the first agent before the second.
    co_await host::awaited(agent1.attr("shutdown")());
    co_await host::awaited(agent2.attr("shutdown")());
    say("✅ Cluster shutdown complete");
}

host::Script single_agent(ScenarioArgs a) {
    // With peers disabled this agent is given no discovery port, networks or shared token, unlike
    // the cluster members. The manager field of the arguments is not used here.
    py::object agent = pkg("CohesiveAgentDeployment")(
        "pipeline"_a = a.pipeline, "memory_name"_a = "test_agent", "filename"_a = a.filename,
        "target_title"_a = a.title_name, "label_name"_a = a.label_name, "security_level"_a = "DEVELOPMENT",
        "enable_peers"_a = false);
    co_await host::awaited(agent.attr("start")());
    py::object api_key = agent.attr("get_api_key")();
    py::dict payloads = prediction_texts(a.titles, a.label_map, a.rules, a.X, a.y, &a.agent_id);
    say("[==] Single sync prediction: (using single text: \"Opening Thesis.docx\")");
    // A plain call inside a coroutine: the event loop stands still until it returns, in contrast
    // to the awaited request that follows.
    py::object sync_result = agent.attr("predict_sync")("texts"_a = payloads, "api_key"_a = api_key,
                                                        "client_ip"_a = "127.0.0.1", "method"_a = "advanced");
    say("[=] Sync Result: " + text(sync_result));
    say("[==] Single async prediction: (using single text: Opening Thesis.docx)");
    py::object result = co_await host::awaited(
        agent.attr("predict_async")("texts"_a = payloads, "api_key"_a = api_key, "client_ip"_a = "127.0.0.1"));
    say("[=] Result: " + text(result.attr("get")("prediction", py::none())) + " (" +
        text(result.attr("get")("confidence", 0)) + ")");
    say("\n[=] Batch async predictions (parallel):");
    py::list texts;
    for (const char* t : ex::kBatchTexts) texts.append(t);
    // The host's time.time is a wall clock, so a clock adjustment during the batch would show in
    // the elapsed time.
    py::object clock = py::module_::import("time").attr("time");
    const double start_time = clock().cast<double>();
    py::object results = co_await host::awaited(agent.attr("predict_batch_async")(texts, "api_key"_a = api_key));
    const double elapsed = clock().cast<double>() - start_time;
    // Uses subscripts where the single result used get(), so each batch entry must have all three
    // keys; a missing one raises KeyError.
    for (py::handle r : results)
        say("[=] '" + text(r[py::str("text")]) + "' → " + text(r[py::str("prediction")]) + " (" +
            formatted(r[py::str("confidence")], ".1%") + ")");
    // Counts the texts submitted, not the results received.
    say("\n[=] Completed " + std::to_string(texts.size()) + " predictions in " + formatted(py::float_(elapsed), ".2f") +
        "s");
    py::object stats = agent.attr("get_queue_stats")();
    say("[=] Queue stats: " + text(stats));
    co_await host::awaited(agent.attr("shutdown")());
}

void deployment_test(py::object pipeline, py::object titles, py::object label_map, py::object rules, py::object X,
                     py::object y, py::object agent_id, py::object filename, py::object title_name,
                     py::object label_name, py::object manager) {
    say("");
    say(kRule);
    say("🔮 = TESTING COHESIVE AGENT DEPLOYMENT WITH ASYNC MANAGER = ");
    say("Test 1 of Multi agent cluster");
    // asyncio.run makes a new event loop for each call and refuses to start while another loop
    // runs in the same thread, so this driver must be called from ordinary synchronous code.
    py::object run = py::module_::import("asyncio").attr("run");
    // The keywords must match the argument names declared in the binding below. Ordinary errors
    // while the cluster runs are reported inside its coroutine, so the second scenario can still
    // follow.
    run(pkg("run_secure_agent_cluster")("pipeline"_a = pipeline, "test_titles"_a = titles, "label_map"_a = label_map,
                                        "rules"_a = rules, "X"_a = X, "y"_a = y, "agent_id"_a = agent_id,
                                        "filename"_a = filename, "title_name"_a = title_name,
                                        "label_name"_a = label_name, "manager"_a = manager));
    say("");
    say("1. Basic async with result queue");
    // Takes the same arguments except manager, which this function does not declare.
    run(pkg("example_async_with_result_queue")("pipeline"_a = pipeline, "test_titles"_a = titles,
                                               "label_map"_a = label_map, "rules"_a = rules, "X"_a = X, "y"_a = y,
                                               "agent_id"_a = agent_id, "filename"_a = filename,
                                               "title_name"_a = title_name, "label_name"_a = label_name));
}

}  // namespace

VK_BIND(run_secure_agent_cluster) {
    m.def(
        "run_secure_agent_cluster",
        [](py::object pipeline, py::object titles, py::object label_map, py::object rules, py::object X, py::object y,
           py::object agent_id, py::object filename, py::object title_name, py::object label_name,
           py::object manager) -> NoneAwaitable {
            ScenarioArgs a{pipeline,  titles,   label_map,  rules,      X,      y,
                           agent_id,  filename, title_name, label_name, manager};
            // Hands over a factory and not a running script. The captured copy of the arguments
            // keeps the host objects alive after this lambda has returned.
            return host::script_coroutine([a] { return cluster(a); }, "run_secure_agent_cluster");
        },
        "pipeline"_a, "test_titles"_a, "label_map"_a, "rules"_a, "X"_a = py::none(), "y"_a = py::none(),
        "agent_id"_a = py::none(), "filename"_a = py::none(), "title_name"_a = py::none(),
        "label_name"_a = py::none(), "manager"_a = py::none(),
        "Coroutine: a two-agent cluster on one machine asks each agent for a peer-ensemble prediction, then shuts "
        "down.");
}

VK_BIND(example_async_with_result_queue) {
    m.def(
        "example_async_with_result_queue",
        [](py::object pipeline, py::object titles, py::object label_map, py::object rules, py::object X, py::object y,
           py::object agent_id, py::object filename, py::object title_name, py::object label_name) -> NoneAwaitable {
            // The struct is shared with the cluster, so its last field is filled with None;
            // single_agent does not read it.
            ScenarioArgs a{pipeline, titles, label_map, rules, X, y, agent_id, filename, title_name, label_name,
                           py::none()};
            return host::script_coroutine([a] { return single_agent(a); }, "example_async_with_result_queue");
        },
        "pipeline"_a, "test_titles"_a, "label_map"_a, "rules"_a, "X"_a = py::none(), "y"_a = py::none(),
        "agent_id"_a = py::none(), "filename"_a = py::none(), "title_name"_a = py::none(),
        "label_name"_a = py::none(),
        "Coroutine: one development-level agent predicts synchronously, asynchronously and in a timed batch, "
        "then shuts down.");
}

VK_BIND(initiate_cohesive_agent_deployment_test) {
    // No argument has a default, and permissive_test passes all eleven by position, so a change of
    // order here needs the same change there.
    m.def("initiate_cohesive_agent_deployment_test", &deployment_test, "pipeline"_a, "test_titles"_a, "label_map"_a,
          "rules"_a, "X"_a, "y"_a, "agent_id"_a, "filename"_a, "title_name"_a, "label_name"_a, "manager"_a,
          "Runs the secure agent cluster, then the single agent with its result queue, each on an event loop of "
          "its own.");
}

VK_BIND(initiate_prediction_usage) {
    // async_wrapper_test finds this function by name in the package and passes eight arguments by
    // position, so the name and the order are part of the contract.
    m.def("initiate_prediction_usage", &prediction_usage, "pipeline"_a, "manager"_a, "predict_wrapper"_a,
          "test_titles"_a, "label_map"_a, "rules"_a, "X"_a, "y"_a,
          "One authenticated prediction and one authenticated batch through the async manager used as a context.");
}

VK_BIND(initiate_with_retries) {
    // Has the same positional order as the prediction usage binding, except that its third
    // argument is called wrapper when passed by keyword.
    m.def("initiate_with_retries", &with_retries, "pipeline"_a, "manager"_a, "wrapper"_a, "test_titles"_a,
          "label_map"_a, "rules"_a, "X"_a, "y"_a,
          "A request without an API key, then an advanced prediction, every error reported; stops the manager.");
}

VK_BIND(initiate_graceful_shutdown) {
    m.def("initiate_graceful_shutdown", &graceful_shutdown, "pipeline"_a, "wrapper"_a,
          "Queues ten requests, waits up to 30 s for the manager to be idle, then stops it.");
}

VK_BIND(AsyncWrappertest) {
    // permissive_test calls this by position with None for X and y, which it must pass explicitly
    // because neither has a default.
    m.def("AsyncWrappertest", &async_wrapper_test, "pipeline"_a, "prediction_manager"_a, "test_titles"_a,
          "label_map"_a, "rules"_a, "X"_a, "y"_a,
          "Starts a production-level async manager and runs its three scenarios against it.");
}

VK_BIND(PermissiveTest) {
    // Takes no arguments, since its choices come from the console questions, and returns only when
    // the deployment question is declined or an error escapes.
    m.def("PermissiveTest", &permissive_test,
          "The interactive end-to-end scenario: trains on a label file, then runs the prediction, async and "
          "deployment scenarios on request.");
}
