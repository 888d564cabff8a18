// Draws of a numpy random Generator made from C++. numpy hands compiled code its
// bit generators through `bit_generator.capsule` (a `bitgen_t`) and ships the
// Generator's distributions as the static library npyrandom; drawing through both
// gives exactly the numbers the Generator's own methods would give, in the same
// order, without the GIL. The caller holds the bit generator's lock meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::npy {

// numpy's bitgen_t, field for field.
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void* st);
    std::uint32_t (*next_uint32)(void* st);
    double (*next_double)(void* st);
    std::uint64_t (*next_raw)(void* st);
};

using Shape = std::vector<std::ptrdiff_t>;

// A source of draws with the semantics of numpy.random.Generator's methods of the
// same names: `random(size)`, `uniform(low, high, size)`, `normal(loc, scale,
// size)`, `integers(low, high, size)` (high excluded) and `shuffle` of a 1-D
// array. Arrays are filled in row-major order.
class Rng {
public:
    virtual ~Rng() = default;
    virtual void random(const Shape& shape, double* out) = 0;
    virtual void uniform(double low, double high, const Shape& shape, double* out) = 0;
    virtual void normal(double loc, double scale, const Shape& shape, double* out) = 0;
    virtual void integers(std::int64_t low, std::int64_t high, const Shape& shape, std::int64_t* out) = 0;
    virtual void shuffle(std::int64_t* a, std::size_t n) = 0;
};

std::size_t count(const Shape& shape);

// Draws straight from a numpy bit generator.
class BitGenRng final : public Rng {
public:
    explicit BitGenRng(BitGen* bg) : bg_(bg) {}
    void random(const Shape& shape, double* out) override;
    void uniform(double low, double high, const Shape& shape, double* out) override;
    void normal(double loc, double scale, const Shape& shape, double* out) override;
    void integers(std::int64_t low, std::int64_t high, const Shape& shape, std::int64_t* out) override;
    void shuffle(std::int64_t* a, std::size_t n) override;

private:
    BitGen* bg_;
};

}  // namespace vk::npy
