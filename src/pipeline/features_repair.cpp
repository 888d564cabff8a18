// The repair of sparse feature rows (_refit_sparse_data): which rows hold no
// weight, whether they are too many, and the checksum rows that fill those a
// refit left empty.
#include <algorithm>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "pipeline/features.hpp"

namespace vk::pipeline {

namespace {

template <class T>
void fill(T* data, std::int64_t cols, const std::vector<std::int64_t>& rows,
          const std::function<std::string(std::int64_t)>& text_of, std::vector<T> (*row_of)(std::string_view, std::int64_t)) {
    // `data` holds rows of `cols` values end to end, so row i starts at i * cols. row_of must not
    // return more than `cols` values, or the copy would run into the next row.
    for (std::int64_t i : rows) {
        const std::string text = text_of(i);
        std::vector<T> row = row_of(text, cols);
        std::copy(row.begin(), row.end(), data + i * cols);
        io::print("[!] Row " + std::to_string(i) + " still zero after refit, checksum fallback applied");
    }
}

}  // namespace

std::vector<std::int64_t> exact_zero_rows(const Eigen::Ref<const Mat>& x) {
    std::vector<std::int64_t> out;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        // The sum decides, not the single entries. A row with a NaN is not listed, since NaN never
        // equals 0, while a matrix without columns lists each row.
        double s = 0.0;
        for (Eigen::Index j = 0; j < x.cols(); ++j) s += x(i, j);
        if (s == 0) out.push_back(i);
    }
    return out;
}

// Returns the zero rows only if their share is above the threshold; nullopt means that no refit is
// called for.
std::optional<std::vector<std::int64_t>> sparse_zero_rows(const Eigen::Ref<const Mat>& x, double threshold) {
    std::vector<std::int64_t> zeros = exact_zero_rows(x);
    // Without rows the share would be 0 / 0, so this throws before the division.
    if (x.rows() == 0) throw ZeroDivisionError("division by zero");
    const double ratio = static_cast<double>(zeros.size()) / static_cast<double>(x.rows());
    // The comparison is strict: 1 zero row of 4 gives 0.25 and does not pass a threshold of 0.25.
    // A NaN threshold also ends here.
    if (!(ratio > threshold)) return std::nullopt;
    io::print("[!] " + std::to_string(zeros.size()) + " zero rows (" + pyfmt::format(ratio, ".0%") +
              "), refitting on current batch");
    return zeros;
}

void checksum_fill(double* data, std::int64_t cols, const std::vector<std::int64_t>& rows,
                   const std::function<std::string(std::int64_t)>& text_of) {
    fill<double>(data, cols, rows, text_of, &checksum_row);
}

void checksum_fill(float* data, std::int64_t cols, const std::vector<std::int64_t>& rows,
                   const std::function<std::string(std::int64_t)>& text_of) {
    // Float matrices have their own row function, so no double row is narrowed on the way.
    fill<float>(data, cols, rows, text_of, &checksum_row_f32);
}

}  // namespace vk::pipeline
