// The label file of a prediction manager: found by name in the usual places,
// read as comma-separated text, its text and label columns checked and cleaned,
// and turned into titles, class indices and the label map (distinct labels in
// code-point order, numbered from 0). Every step reports on the console.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::prediction {

// Where a relative label-file name is looked for, as the host gives these
// places at the moment of the call. Paths are file-system bytes.
struct LabelPlaces {
    std::string cwd;
    std::optional<std::string> module_dir;  // absent when the module has no file location
    std::string home;
    std::vector<std::string> search_path;   // the module search path's non-empty entries
};

struct LabelData {
    std::vector<std::string> titles;
    std::vector<std::int64_t> y;
    std::vector<std::string> labels;  // the label map's keys; class index = position
};

// Why this thread's latest load_labels gave no examples: the file was found
// nowhere (not_found), could not be read, lacks a column or holds no labelled
// row (the text says which); empty after a load that gave examples, and after
// forget_label_problem.
struct LabelProblem {
    bool not_found = false;
    std::string text;
};
LabelProblem last_label_problem();
void forget_label_problem();

// The places to try for `filename`, in order: the name alone when it is
// absolute, else the name joined to the working directory, the module's
// folder, the home folder, its Downloads, Documents, Desktop, Data and data
// folders, and every entry of the search path.
std::vector<std::string> candidates(const std::string& filename, const LabelPlaces& places);

// Finds, reads and cleans the file, printing each step. A file found nowhere,
// one that cannot be read, or one without the two columns gives empty data.
// Only regular files are candidates.
LabelData load_labels(const std::string& filename, const std::string& target_title, const std::string& label,
                      const LabelPlaces& places);

}  // namespace vk::prediction
