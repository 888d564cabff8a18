// The floor under the agents' prediction round trip: the same exchange (a
// signed request frame out, a signed reply frame back, over TLS on 127.0.0.1
// with the agents' certificates) with nothing but OpenSSL and threads, in
// three thread layouts, so that what the layout itself costs (the wake-ups of
// sleeping threads) can be told apart from what our agents add on top:
//   inline   client and server steps on one thread (no wake-up at all)
//   two      the server on its own thread, blocked in its read (two wake-ups
//            a trip: the server's, then the caller's)
//   handover the server's network thread waits on epoll, reads the frame and
//            hands it to an executor thread that checks it, signs the reply
//            and writes it (three wake-ups a trip, and one more off the road:
//            the network thread told to wait for the next frame)
// Not part of the library; built on request:
//   cmake --build build/dev --target agent_bound
//
//   agent_bound CERT_DIR TRIPS REPEATS [MODE...]
// CERT_DIR holds ca.crt, server.crt/key and client.crt/key (the agents' test
// certificates). Prints per mode: round trips/s (best and median of REPEATS
// runs of TRIPS trips), per-trip p50/p99 in microseconds, and the processor
// time a trip takes (all threads of the process).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

namespace {

using Clock = std::chrono::steady_clock;
const char kKey[] = "bench-key";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "agent_bound: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
}

std::string hmac_hex(const std::string& text) {
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), kKey, sizeof kKey - 1, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
         &n);
    static const char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = digits[mac[i] >> 4];
        out[2 * i + 1] = digits[mac[i] & 15];
    }
    return out;
}

// A frame as the agents send it: 4-byte big-endian length, then sorted JSON
// with the HMAC of the unsigned JSON in "signature".
std::string frame(const std::string& unsigned_json) {
    std::string body = unsigned_json;
    body.insert(body.size() - 1, ", \"signature\": \"" + hmac_hex(unsigned_json) + "\"");
    std::string out(4, '\0');
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
    std::memcpy(out.data(), &n, 4);
    return out + body;
}

// Checks a received body's signature the way a reader does: the JSON without
// its "signature" member signed again and compared.
void check(const std::string& body) {
    const auto at = body.find(", \"signature\": \"");
    if (at == std::string::npos) fail("unsigned frame");
    std::string base = body.substr(0, at) + body.substr(at + 16 + 64 + 1);
    if (hmac_hex(base) != body.substr(at + 16, 64)) fail("bad signature");
}

std::string request_json(int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    return std::string("{\"request_id\": \"") + id +
           "\", \"requester\": \"agent-2\", \"text\": \"mail\", \"timestamp\": 1765990000.123456, "
           "\"token\": null, \"type\": 1}";
}

std::string reply_json(const std::string& request_body) {
    const auto at = request_body.find("\"request_id\": \"");
    const std::string id = request_body.substr(at + 15, 32);
    return "{\"agent_id\": \"agent-1\", \"confidence\": 0.9, \"prediction\": \"work\", \"probabilities\": "
           "{\"__ndarray__\": true, \"data\": [0.9, 0.1], \"dtype\": \"float64\", \"shape\": [2]}, "
           "\"request_id\": \"" +
           id + "\", \"timestamp\": 1765990000.123456, \"type\": 2}";
}

void write_all(SSL* s, const std::string& bytes) {
    if (SSL_write(s, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        fail("write");
}

void read_exact(SSL* s, char* p, std::size_t n) {
    while (n) {
        const int r = SSL_read(s, p, static_cast<int>(n));
        if (r <= 0) fail("read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

std::string read_frame(SSL* s) {
    std::uint32_t n = 0;
    read_exact(s, reinterpret_cast<char*>(&n), 4);
    std::string body(ntohl(n), '\0');
    read_exact(s, body.data(), body.size());
    return body;
}

// The server's answer to one request body: checked, answered, signed.
std::string answer(const std::string& body) {
    check(body);
    return frame(reply_json(body));
}

SSL_CTX* context(const std::string& dir, bool server) {
    SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
    const std::string who = server ? "server" : "client";
    if (SSL_CTX_use_certificate_chain_file(c, (dir + "/" + who + ".crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, (dir + "/" + who + ".key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(c, (dir + "/ca.crt").c_str(), nullptr) != 1)
        fail("certificates of " + dir);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    return c;
}

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Pair {
    SSL* client = nullptr;
    SSL* server = nullptr;
    int server_fd = -1;
};

Pair connect_pair(SSL_CTX* cctx, SSL_CTX* sctx) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(l, 1) ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len))
        fail("listen");
    const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a)) fail("connect");
    const int sfd = ::accept(l, nullptr, nullptr);
    ::close(l);
    const int one = 1;
    for (int fd : {cfd, sfd}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pair p;
    p.client = SSL_new(cctx);
    p.server = SSL_new(sctx);
    SSL_set_fd(p.client, cfd);
    SSL_set_fd(p.server, sfd);
    p.server_fd = sfd;
    std::thread t([&] {
        if (SSL_accept(p.server) != 1) fail("server handshake");
    });
    if (SSL_connect(p.client) != 1) fail("client handshake");
    t.join();
    return p;
}

struct Run {
    double seconds = 0, cpu = 0;
    std::vector<double> trips;  // microseconds each
};

// One client trip: sign and write the request, read and check the reply.
template <class Serve> Run client_runs(SSL* c, int trips, Serve&& serve_inline) {
    Run r;
    r.trips.reserve(trips);
    const double cpu0 = process_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < trips; ++i) {
        const auto a = Clock::now();
        write_all(c, frame(request_json(i)));
        serve_inline();
        check(read_frame(c));
        r.trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = process_seconds() - cpu0;
    return r;
}

const std::string kStop = "stop";

Run run_mode(const std::string& mode, Pair& p, int trips) {
    if (mode == "inline") {
        return client_runs(p.client, trips, [&] { write_all(p.server, answer(read_frame(p.server))); });
    }
    // The client's last frame tells the server thread to end.
    auto stop_server = [&] {
        std::string out(4, '\0');
        const std::uint32_t n = htonl(static_cast<std::uint32_t>(kStop.size()));
        std::memcpy(out.data(), &n, 4);
        write_all(p.client, out + kStop);
    };
    if (mode == "two") {
        std::thread server([&] {
            for (;;) {
                std::string body = read_frame(p.server);
                if (body == kStop) return;
                write_all(p.server, answer(body));
            }
        });
        Run r = client_runs(p.client, trips, [] {});
        stop_server();
        server.join();
        return r;
    }
    if (mode == "handover") {
        // The network thread waits on epoll, reads the frame and hands it to
        // the executor; it waits for the next frame only once the executor
        // has answered (one exchange per connection at a time).
        std::mutex mu;
        std::condition_variable to_exec, to_net;
        std::string pending;
        bool have = false, answered = false, stopping = false;
        std::thread exec([&] {
            std::unique_lock lk(mu);
            for (;;) {
                to_exec.wait(lk, [&] { return have || stopping; });
                if (stopping) return;
                std::string body = std::move(pending);
                have = false;
                lk.unlock();
                write_all(p.server, answer(body));
                lk.lock();
                answered = true;
                to_net.notify_one();
            }
        });
        std::thread net([&] {
            const int ep = epoll_create1(0);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = p.server_fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, p.server_fd, &ev);
            for (;;) {
                if (SSL_pending(p.server) == 0) {
                    epoll_event got{};
                    while (epoll_wait(ep, &got, 1, -1) != 1) {
                    }
                }
                std::string body = read_frame(p.server);
                std::unique_lock lk(mu);
                if (body == kStop) {
                    stopping = true;
                    to_exec.notify_one();
                    break;
                }
                pending = std::move(body);
                have = true;
                answered = false;
                to_exec.notify_one();
                to_net.wait(lk, [&] { return answered; });
            }
            ::close(ep);
        });
        Run r = client_runs(p.client, trips, [] {});
        stop_server();
        net.join();
        exec.join();
        return r;
    }
    fail("unknown mode " + mode);
}

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: agent_bound CERT_DIR TRIPS REPEATS [inline|two|handover ...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int trips = std::atoi(argv[2]), repeats = std::atoi(argv[3]);
    std::vector<std::string> modes;
    for (int i = 4; i < argc; ++i) modes.emplace_back(argv[i]);
    if (modes.empty()) modes = {"inline", "two", "handover"};
    SSL_CTX* cctx = context(dir, false);
    SSL_CTX* sctx = context(dir, true);
    Pair p = connect_pair(cctx, sctx);
    std::printf("TLS %s, %s\n", SSL_get_version(p.client), SSL_get_cipher(p.client));
    for (const auto& m : modes) (void)run_mode(m, p, 50);  // warm up every layout once
    // Modes interleaved round by round, so that a change of load meets each alike.
    std::vector<std::vector<Run>> runs(modes.size());
    for (int r = 0; r < repeats; ++r)
        for (std::size_t m = 0; m < modes.size(); ++m) runs[m].push_back(run_mode(modes[m], p, trips));
    for (std::size_t m = 0; m < modes.size(); ++m) {
        std::vector<double> rates, all, cpu;
        for (const auto& r : runs[m]) {
            rates.push_back(trips / r.seconds);
            cpu.push_back(r.cpu / trips * 1e6);
            all.insert(all.end(), r.trips.begin(), r.trips.end());
        }
        std::printf("%-9s best %7.0f  median %7.0f trips/s  p50 %6.1f us  p99 %7.1f us  cpu %6.1f us/trip\n",
                    modes[m].c_str(), *std::max_element(rates.begin(), rates.end()), at(rates, 0.5), at(all, 0.5),
                    at(all, 0.99), at(cpu, 0.5));
    }
    return 0;
}
