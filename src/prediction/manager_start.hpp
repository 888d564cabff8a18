// The prediction manager's start on its label file: the loader run (its
// ordinary failure printed and taken as no labels), the refusal of a manager
// without a label map or without labelled examples, fresh tallies of the
// label map's classes and the pipeline's error decay.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "prediction/manager.hpp"

namespace vk::prediction {

// The host's side of the start: the loader (a subclass's own; it keeps what it
// gave), the kept values put back to none after its failure, whether it gave a
// label map, the sizes of the label map and of the titles (asked only when
// needed, in that order), and the label file's name as the host writes it.
struct LabelLoad {
    std::function<void()> load, forget;
    std::function<bool()> has_label_map;
    std::function<std::size_t()> labels, titles;
    std::function<std::string()> file_name;
};

void start_manager(PredictionManager& m, const LabelLoad& l);

}  // namespace vk::prediction
