// What users taught a pipeline by correcting its answers. Each lesson is a
// corrected text with its label; every prediction road answers the model input
// that text gives (its token ids and TF-IDF row) with that label, before and
// after a restart (the lessons are stored with the weights). Beside them the
// pipeline keeps a mark of its learned state, drawn anew whenever that state
// changes: the prediction memory hands back a stored answer only under the
// mark and for the road it was given under, so a stored answer is always the
// one the models would give now.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "core/value.hpp"

namespace vk::pipeline {

struct Corrections {
    struct Lesson {
        std::string text;
        Value label;  // a text or a number, as the user gave it
    };
    // In the order taught; a text taught again keeps its place and takes the
    // new label. Read and written under the pipeline lock.
    std::vector<Lesson> lessons;
    std::atomic<std::uint64_t> state_mark{rnd::os_seed()};

    void learned() { state_mark.store(rnd::os_seed()); }
    // Adds or relabels the text's lesson.
    void teach(std::string text, Value label) {
        for (Lesson& l : lessons)
            if (l.text == text) {
                l.label = std::move(label);
                return;
            }
        lessons.push_back({std::move(text), std::move(label)});
    }
};

}  // namespace vk::pipeline
