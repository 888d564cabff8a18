// The graph index's search from native threads, with no interpreter in the
// way: bench_hnsw.py runs it beside its host-thread rows, so that the cost of
// the walk under concurrency and the cost of the calls from host threads can be
// told apart. Not part of the library; built on request:
//   cmake --build build/dev --target hnsw_threads
//
//   hnsw_threads INDEX QUERIES K EF THREADS ROUNDS SPLIT IDS_OUT
// INDEX: an index's bytes (its pickled state); QUERIES: float32 rows of the
// index's dim; SPLIT: "stride" (thread t takes queries t, t + THREADS, ...) or
// "shared" (each thread takes the next query not yet taken). Prints one line
// per round: "<wall seconds> <processor seconds>"; writes the first round's ids
// (K a query, -1 where fewer were found) to IDS_OUT as int64.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/hnsw.hpp"

namespace {

std::string read_all(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error(std::string("cannot open ") + path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s INDEX QUERIES K EF THREADS ROUNDS stride|shared IDS_OUT\n", argv[0]);
        return 2;
    }
    try {
        const auto index = vk::HNSW::load_bytes(read_all(argv[1]));
        const std::string qbytes = read_all(argv[2]);
        const std::int64_t k = std::atoll(argv[3]), ef = std::atoll(argv[4]);
        const int threads = std::atoi(argv[5]), rounds = std::atoi(argv[6]);
        const std::string split = argv[7];
        const std::size_t dim = static_cast<std::size_t>(index->dim());
        if (k < 1 || threads < 1 || rounds < 1 || (split != "stride" && split != "shared") ||
            qbytes.size() % (dim * sizeof(float)) != 0)
            throw std::runtime_error("bad arguments");
        const std::size_t nq = qbytes.size() / (dim * sizeof(float));
        std::vector<float> queries(nq * dim);
        std::memcpy(queries.data(), qbytes.data(), qbytes.size());
        std::vector<std::int64_t> ids(nq * static_cast<std::size_t>(k), -1);

        for (int r = 0; r < rounds; ++r) {
            std::atomic<std::size_t> next{0};
            const double c0 = process_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    const bool shared = split == "shared";
                    for (std::size_t i = shared ? next++ : static_cast<std::size_t>(t); i < nq;
                         i = shared ? next++ : i + static_cast<std::size_t>(threads)) {
                        const auto hits = index->search(queries.data() + i * dim, dim, k, ef);
                        if (r == 0)
                            for (std::size_t j = 0; j < hits.size(); ++j) ids[i * static_cast<std::size_t>(k) + j] = hits[j].first;
                    }
                });
            for (auto& th : pool) th.join();
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%.9f %.9f\n", wall, process_seconds() - c0);
            std::fflush(stdout);
        }
        std::ofstream out(argv[8], std::ios::binary);
        out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(std::int64_t)));
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[8]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hnsw_threads: %s\n", e.what());
        return 1;
    }
    return 0;
}
