// The products of the spiking layers over all time steps at once: a (T, B, F)
// input is one (T*B, F) matrix. Inputs that are mostly zeros (spike trains, and
// spike trains after dropout) take only the rows of W their non-zero elements
// select, summed without multiplying when every one of them is 1.0; outputs
// under 4 columns wide take the dense product.
#pragma once
#include <vector>

#include "spiking/array.hpp"

namespace vk::spiking {

// The input currents of single rows, for passes that compute a block of rows and
// use it at once: each row's non-zero inputs select rows of W (summed without
// multiplying when all of them are 1.0); bias added after the sum.
class RowCurrents {
public:
    RowCurrents(const Array& W, const Array* b);
    // out rows (O apart) for the rows [0, n) of x (F apart).
    void rows(const double* x, std::ptrdiff_t n, double* out) const;
    // Whether an input of R rows is mostly zeros (judged on its first rows):
    // dense inputs take the matrix product instead.
    static bool worth_it(const double* x, std::ptrdiff_t R, std::ptrdiff_t F);

private:
    std::ptrdiff_t F_, O_, OP_;
    const double* w_;
    const double* b_;
    std::vector<double> wp_, bp_;  // W and b padded to whole vectors
};

// x, gm and the results are (T, B, .) arrays taken as (T*B, .) matrices.
// out (T*B, O) = x (T*B, F) * W (F, O), plus b on every row when given.
void input_currents(const Array& x, const Array& W, const Array* b, double* out);
// gW = x^T * gm over all T*B rows of x; gb = the column sums of gm (when given).
void weight_grads(const Array& x, const double* gm, Array& gW, Array* gb);
// out (R, F) = gm (R, O) * W^T.
void input_grads(const double* gm, std::ptrdiff_t R, const Array& W, double* out);

}  // namespace vk::spiking
