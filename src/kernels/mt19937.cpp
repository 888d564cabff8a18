/*
 * Produces the MT19937 sequence from a block of 624 words and a position in it. Every way of
 * seeding ends in seed_by_array, which leaves the position at N, so the first draw renews the
 * block. next_u32 then hands out one scrambled word per call and renews the block when it is used
 * up, while random spends two words. Nothing here locks, so threads sharing one generator need a
 * lock outside.
 */
#include "kernels/mt19937.hpp"

#include "core/errors.hpp"
#include "core/random.hpp"

namespace vk {

void MT19937::init_genrand(std::uint32_t s) {
    mt_[0] = s;
    for (int i = 1; i < N; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    pos_ = N;
}

void MT19937::seed_by_array(const std::vector<std::uint32_t>& key_in) {
    const std::vector<std::uint32_t> key = key_in.empty() ? std::vector<std::uint32_t>{0u} : key_in;
    init_genrand(19650218u);
    int i = 1;
    std::size_t j = 0;
    const int len = static_cast<int>(key.size());
    // With max(N, len) rounds each key word is mixed in, and a short key repeats: a one-word key
    // is used 624 times.
    for (int k = (N > len ? N : len); k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            // Word 0 takes the last word because the round for i = 1 reads mt_[i - 1].
            mt_[0] = mt_[N - 1];
            i = 1;
        }
        if (j >= key.size()) j = 0;
    }
    for (int k = N - 1; k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
        ++i;
        if (i >= N) {
            mt_[0] = mt_[N - 1];
            i = 1;
        }
    }
    // A set top bit rules out the all-zero state, which would yield zeros forever.
    mt_[0] = 0x80000000u;
    pos_ = N;
}

void MT19937::seed(std::int64_t seed) {
    // Negating in unsigned arithmetic also covers the smallest int64, whose magnitude 2^63 has no
    // signed form. Seeds 5 and -5 give the same key.
    std::uint64_t mag = seed < 0 ? (~static_cast<std::uint64_t>(seed) + 1u) : static_cast<std::uint64_t>(seed);
    std::vector<std::uint32_t> key;
    while (mag) {
        key.push_back(static_cast<std::uint32_t>(mag & 0xffffffffu));
        mag >>= 32;
    }
    if (key.empty()) key.push_back(0u);
    seed_by_array(key);
}

void MT19937::seed_from_os() {
    std::vector<std::uint32_t> key(N);
    // Each 64-bit seed fills two words; N is even, so key[i + 1] stays in range.
    for (int i = 0; i < N; i += 2) {
        const std::uint64_t s = rnd::os_seed();
        key[i] = static_cast<std::uint32_t>(s);
        key[i + 1] = static_cast<std::uint32_t>(s >> 32);
    }
    seed_by_array(key);
}

void MT19937::regenerate() {
    constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
    int kk = 0;
    std::uint32_t y;
    for (; kk < N - 397; ++kk) {
        y = (mt_[kk] & kUpper) | (mt_[kk + 1] & kLower);
        mt_[kk] = mt_[kk + 397] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    // 397 - N is -227, so from kk = 227 on this reads words already renewed in this pass, starting
    // with mt_[0]. The order of the loops therefore matters.
    for (; kk < N - 1; ++kk) {
        y = (mt_[kk] & kUpper) | (mt_[kk + 1] & kLower);
        mt_[kk] = mt_[kk + (397 - N)] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    y = (mt_[N - 1] & kUpper) | (mt_[0] & kLower);
    mt_[N - 1] = mt_[396] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    pos_ = 0;
}

std::uint32_t MT19937::next_u32() {
    if (pos_ >= N) regenerate();
    std::uint32_t y = mt_[pos_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

double MT19937::random() {
    // a must take the first word and b the second; swapping them changes the sequence.
    const std::uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

void MT19937::set_state(const State& s) {
    if (s.pos < 0 || s.pos > N) throw ValueError("invalid generator state: position must lie in 0..624");
    mt_ = s.words;
    pos_ = s.pos;
}

}  // namespace vk
