// The prediction roads' use of the lessons of corrections (corrections.hpp):
// the rows a road answers, with every row whose model input (token ids and
// TF-IDF row) a corrected text gives replaced by the corrected label's one-hot
// row, and the road an answer of the prediction memory belongs to.
#pragma once
#include <cstdint>
#include <vector>

#include "core/host/kit.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline::bind {

// The road that answers on this thread while the scope lives ("batch",
// "proba", "hybrid", ...): the prediction memory keeps each answer under its
// road and hands it back only to the same road (each road fuses the models its
// own way, so another road's row is not the answer this one would give).
class AnswerRoad {
public:
    explicit AnswerRoad(const char* road);
    ~AnswerRoad();
    AnswerRoad(const AnswerRoad&) = delete;
    AnswerRoad& operator=(const AnswerRoad&) = delete;
    static const char* current();

private:
    const char* previous_;
};

// `rows` (n x classes) with the rows of corrected inputs replaced; when a
// lesson names a label beyond the models' classes, every row gains zero
// columns up to that label's index (no other column moves). `ids` and `X`
// hold the n inputs' token ids and TF-IDF rows (either may be None). The
// caller holds the pipeline lock. Returns `rows` itself when there are no
// lessons.
py::object corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows);
// The class index each text's lesson gives (-1 where none applies).
std::vector<std::int64_t> corrected_classes(py::handle self, Pipeline& p, py::handle texts);
// For a flow that reaches its pipeline through the host: the class and label
// each text's lesson gives (class -1 where none applies, or for a pipeline that
// is not the library's). Takes the pipeline lock.
struct TextLesson {
    std::int64_t cls = -1;
    py::object label;
};
std::vector<TextLesson> text_lessons(py::handle pipe, py::handle texts);
// The class index of a label in the pipeline's reverse_map, -1 when absent.
std::int64_t class_of_label(py::handle self, py::handle label);

// One call of a road: `answer()` under the pipeline lock and the road's scope,
// its rows then corrected for the inputs (ids, X).
template <class F> py::object road_answer(py::handle self, const char* road, py::handle ids, py::handle X, F&& answer) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    AnswerRoad scope(road);
    py::object rows = answer();
    return corrected_rows(self, p, ids, X, std::move(rows));
}

}  // namespace vk::pipeline::bind
