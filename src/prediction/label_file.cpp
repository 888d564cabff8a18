/*
 * Turns a label-file name into titles and numbered classes for training. load_labels takes the
 * ordered paths from candidates, keeps the first one regular_file accepts, reads it as a table,
 * drops incomplete rows and numbers the labels. A missing file, a csv::ReadError or an absent
 * column is printed and comes back as empty data, not as an exception. Each return also sets
 * t_problem, so the reason must be fetched with last_label_problem on the same thread before
 * another load replaces it.
 */
#include "prediction/label_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"
#include "prediction/csv.hpp"

namespace vk::prediction {
namespace {

using files::is_absolute;
using files::join;

// stat follows symbolic links, so a link to a regular file passes. A directory of the same name,
// or a path stat fails on, is passed over and the search goes on.
bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A list of texts in the host's notation: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += pyfmt::repr(items[i]);
    }
    return out + "]";
}

// A set of texts in the host's notation ({'a', 'b'}; set() when empty), in code-point order.
std::string set_text(const std::vector<std::string>& items) {
    if (items.empty()) return "set()";
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += pyfmt::repr(items[i]);
    }
    return out + "}";
}

// str.strip('"')
std::string strip_quotes(const std::string& s) {
    // Inner quotes stay: ""a"b" becomes a"b. An empty text or one made of quotes alone finds
    // nothing here and returns early, which keeps npos out of the length below.
    const auto b = s.find_first_not_of('"');
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of('"');
    return s.substr(b, e - b + 1);
}

}  // namespace

// Order is precedence, because load_labels stops at the first hit: a file in the working directory
// hides one of the same name in Downloads.
std::vector<std::string> candidates(const std::string& filename, const LabelPlaces& places) {
    if (is_absolute(filename)) return {filename};
    std::vector<std::string> out{join(places.cwd, filename)};
    if (places.module_dir) out.push_back(join(*places.module_dir, filename));
    out.push_back(join(places.home, filename));
    for (const char* sub : {"Downloads", "Documents", "Desktop", "Data", "data"})
        out.push_back(join(join(places.home, sub), filename));
    for (const auto& entry : places.search_path)
        if (!entry.empty()) out.push_back(join(entry, filename));
    return out;
}

namespace {
thread_local LabelProblem t_problem;
}  // namespace

LabelProblem last_label_problem() { return t_problem; }
void forget_label_problem() { t_problem = {}; }

LabelData load_labels(const std::string& filename, const std::string& target_title, const std::string& label,
                      const LabelPlaces& places) {
    const auto tried = candidates(filename, places);
    const auto found = std::find_if(tried.begin(), tried.end(), regular_file);
    if (found == tried.end()) {
        io::print("❌ Could not find '" + utf8::lossy(filename) + "' in any of these locations:");
        // A relative name yields at least seven paths (working directory, home, five subfolders),
        // so this list is cut short although all were tried.
        for (std::size_t i = 0; i < tried.size() && i < 6; ++i) io::print("   " + utf8::lossy(tried[i]));
        io::print("\n💡 Tip: place your CSV in one of these folders or pass the full path:");
        io::print("   " + utf8::lossy(join(places.cwd, filename)));
        io::print("   " + utf8::lossy(join(join(places.home, "Downloads"), filename)));
        // The true flag is what start_manager turns into an ENOENT OSError; the other failures
        // leave it false and end there as a ValueError.
        t_problem = {true, "the label file '" + utf8::lossy(filename) + "' was not found"};
        return {};
    }
    io::print("✅ Found CSV at: " + utf8::lossy(*found));
    csv::Table table;
    try {
        table = csv::read_file(*found);
    } catch (const csv::ReadError& e) {
        io::print(std::string("❌ Failed to read CSV: ") + e.what());
        t_problem = {false, "the label file '" + utf8::lossy(*found) + "' could not be read: " + e.what()};
        return {};
    }
    std::vector<std::string> missing;
    // Both lookups come before any report, so one message can name both absent columns. Past the
    // return below, both results can be dereferenced.
    const auto text_col = table.column(target_title), label_col = table.column(label);
    if (!text_col) missing.push_back(target_title);
    if (!label_col) missing.push_back(label);
    if (!missing.empty()) {
        io::print("❌ Missing columns: " + list_text(missing));
        io::print("   Available columns: " + list_text(table.columns));
        t_problem = {false, "the label file '" + utf8::lossy(*found) + "' has no column " + list_text(missing) +
                                " (its columns: " + list_text(table.columns) + ")"};
        return {};
    }
    io::print("✅ Loaded CSV with columns: " + list_text(table.columns));

    LabelData out;
    std::vector<std::string> label_texts;
    std::size_t dropped = 0;
    for (auto& row : table.rows) {
        auto& text = row[*text_col];
        auto& lab = row[*label_col];
        // Titles and label_texts grow together or not at all, so entry i of each comes from the
        // same row.
        if (!text || !lab) {
            ++dropped;
            continue;
        }
        out.titles.push_back(strip_quotes(*text));
        label_texts.push_back(*lab);
    }
    if (dropped > 0) io::print("⚠️ Dropped " + std::to_string(dropped) + " rows with missing values");
    io::print("📊 Found " + std::to_string(out.titles.size()) + " examples");

    // Distinct labels in code-point order (byte order of UTF-8), numbered from 0.
    std::map<std::string, std::int64_t> index;
    for (const auto& l : label_texts) index.emplace(l, 0);
    std::int64_t k = 0;
    // The map walks its keys in sorted order, and pushing each key as it is numbered keeps
    // labels[i] the name of class i. Labels spam, ham, spam give ham 0 and spam 1, hence y = 1, 0,
    // 1.
    for (auto& [l, i] : index) {
        i = k++;
        out.labels.push_back(l);
    }
    io::print("📊 Labels: " + set_text(out.labels));
    out.y.reserve(label_texts.size());
    for (const auto& l : label_texts) out.y.push_back(index[l]);
    t_problem = {};
    if (out.titles.empty()) t_problem.text = "the label file '" + utf8::lossy(*found) + "' holds no labelled row";
    return out;
}

}  // namespace vk::prediction
