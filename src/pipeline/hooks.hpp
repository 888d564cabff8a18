// The pipeline's hooks into its agent and the console: the weights a trusted
// in-process sender hands over, and the console tools (the session menu, the
// writable-path check and the checked save).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/records.hpp"
#include "core/value.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

// ---- model updates ---------------------------------------------------------------------------

// One parameter array for one model of the pipeline.
struct ParamUpdate {
    std::string model;  // "mlp", "model3", "focused_mlp" or "model2"
    std::string name;   // "layers.<i>.W" / "layers.<i>.b" of a dense network, an array name of model2
    NdArray value;
};

// The models update_weights reaches, and their parameter names (for messages).
const std::vector<std::string>& updatable_models();
bool is_dense_model(const std::string& model);

// Checks every update against the pipeline's models (a known model that is
// built, a known parameter, the parameter's shape, finite values, no parameter
// twice), then copies all of them into the models' own buffers under the
// models' locks. Raises KeyError, ValueError or TypeError before anything
// changes. The caller holds the pipeline lock.
void update_weights(Pipeline& p, const std::vector<ParamUpdate>& updates);

// Whether a queued message may change the models: a message the host
// published in this process (sender "local") whose trust is still proper.
bool trusted_local_sender(const Message& m);

// ---- console tools ----------------------------------------------------------------------------

// The session operations the session menu drives.
struct SessionOps {
    std::function<void(const std::string&)> export_session, import_session, sync_with_device, list_sessions;
};
void session_menu(const SessionOps& ops);

// A leading ~ or ~user expanded as the host's os.path.expanduser does.
std::string expand_user(const std::string& path);

// Whether a file can be written at `path` (after ~ expansion), and why not.
std::pair<bool, std::string> validate_writable_path(const std::string& path);

// The save dialogue. `serialise` gives the object's bytes (called once, after
// the path passed its check; its errors are reported as a failed save).
void save_with_feedback(const std::optional<std::string>& suggested_path,
                        const std::function<std::string()>& serialise);

}  // namespace vk::pipeline
