// The Mersenne Twister MT19937 as in its reference implementation: seeding by
// init_by_array, 32-bit outputs, 53-bit uniform doubles, and its state as the
// 624 words plus the position of the next word (the host generator's layout).
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace vk {

class MT19937 {
public:
    static constexpr int N = 624;
    struct State {
        std::array<std::uint32_t, N> words{};
        int pos = N;  // next word to use; N means the array is regenerated first
    };

    MT19937() { seed_from_os(); }
    // Seeding as the host generator does for an integer: the 32-bit words of |seed|,
    // least significant first (seed 0 gives the one-word key 0).
    void seed(std::int64_t seed);
    void seed_by_array(const std::vector<std::uint32_t>& key);
    void seed_from_os();

    std::uint32_t next_u32();
    // (a >> 5) * 2^26 + (b >> 6), divided by 2^53: a double in [0, 1).
    double random();

    State state() const { return {mt_, pos_}; }
    // ValueError for a position outside 0..624.
    void set_state(const State& s);

private:
    void init_genrand(std::uint32_t s);
    void regenerate();
    std::array<std::uint32_t, N> mt_{};
    int pos_ = N;
};

}  // namespace vk
