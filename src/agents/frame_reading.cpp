#include "agents/frame_reading.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "agents/deadline.hpp"
#include "agents/net.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::agents {

namespace {

// A frame already taken whole from its connection, read as the connection
// would have given it.
class TakenFrame final : public Connection {
public:
    explicit TakenFrame(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t recv_some(char* buf, std::size_t max) override {
        const std::size_t n = std::min(max, bytes_.size() - at_);
        std::memcpy(buf, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    void send_all(std::string_view) override { throw OSError(EBADF); }
    void close() noexcept override {}
    std::mutex& send_mutex() override { return mu_; }

private:
    std::string bytes_;
    std::size_t at_ = 0;
    std::mutex mu_;
};

// A dialled connection's next frame read ahead without the GIL: its bytes are
// given out first, then what ended the reading ahead (a time-out, an error, the
// peer's close) where the reader meets it, then the connection itself. A small
// frame that arrived whole is then read and parsed holding the host, so the
// reader's console lines do not each take the host back from whoever holds it.
class ReadAhead final : public Connection {
public:
    // Frames up to this many body bytes are read ahead whole.
    static constexpr std::size_t kWhole = std::size_t(64) << 10;
    explicit ReadAhead(Connection& c) : c_(c) {}
    // Reads the prefix, then a body of at most `limit` bytes (without the host).
    void fill(std::size_t limit) {
        // The frame's own deadline, from its first byte on.
        std::optional<OperationDeadline> frame;
        try {
            if (!read_exactly(4, frame)) return;
            const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
            const std::uint64_t len =
                (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
            if (len > limit) return;
            if (read_exactly(static_cast<std::size_t>(len), frame)) whole_ = true;
        } catch (...) {
            err_ = std::current_exception();
        }
    }
    // Whether a whole frame is held and nothing ended the reading.
    bool whole() const { return whole_ && !err_ && !ended_; }
    // Where reads past what is held wait, once the caller holds the host
    // (null: right here).
    const std::function<void(const std::function<void()>&)>* outside = nullptr;

    std::size_t recv_some(char* buf, std::size_t max) override {
        if (max == 0) return 0;
        if (at_ < bytes_.size()) {
            const std::size_t n = std::min(max, bytes_.size() - at_);
            std::memcpy(buf, bytes_.data() + at_, n);
            at_ += n;
            return n;
        }
        if (err_) std::rethrow_exception(std::exchange(err_, nullptr));
        if (ended_) {
            ended_ = false;
            return 0;
        }
        if (!outside) return c_.recv_some(buf, max);
        std::size_t n = 0;
        (*outside)([&] { n = c_.recv_some(buf, max); });
        return n;
    }
    void send_all(std::string_view bytes) override { c_.send_all(bytes); }
    void close() noexcept override { c_.close(); }
    std::mutex& send_mutex() override { return c_.send_mutex(); }
    double frame_seconds() const override { return c_.frame_seconds(); }

private:
    // n more bytes onto the held ones; false when the peer closed first.
    bool read_exactly(std::size_t n, std::optional<OperationDeadline>& frame) {
        const std::size_t want = bytes_.size() + n;
        std::size_t have = bytes_.size();
        bytes_.resize(want);
        while (have < want) {
            std::size_t k = 0;
            try {
                k = c_.recv_some(bytes_.data() + have, want - have);
            } catch (...) {
                bytes_.resize(have);
                throw;
            }
            if (k == 0) {
                bytes_.resize(have);
                ended_ = true;
                return false;
            }
            if (!frame && c_.frame_seconds() > 0) frame.emplace(c_.frame_seconds());
            have += k;
        }
        return true;
    }
    Connection& c_;
    std::string bytes_;
    std::size_t at_ = 0;
    bool whole_ = false, ended_ = false;
    std::exception_ptr err_;
};

}  // namespace

std::optional<Received> read_frame(Agent& a, Connection* conn, const std::string& text, FrameReadSteps& steps) {
    auto* admitted = dynamic_cast<NetConnection*>(conn);
    std::optional<Received> r;
    std::string whole;
    if (admitted && admitted->take_head_frame(whole)) {
        // The whole frame has already arrived (the server reads a frame ahead
        // before handing it over): it is read without letting the host go,
        // which each of the reader's console lines would only take back.
        TakenFrame frame(std::move(whole));
        // Nothing here waits or runs user code: the reader's lines go out in one write.
        io::LineRun run;
        return a.receive(&frame, text, steps.refused, steps.held_reader, steps.convert);
    }
    if (admitted && admitted->direct() && !admitted->closed()) {
        ReadAhead ahead(*conn);
        const auto limit = static_cast<std::size_t>(
            std::clamp<std::int64_t>(a.settings().max_message_size, 0, std::int64_t(ReadAhead::kWhole)));
        steps.outside_host([&] { ahead.fill(limit); });
        if (ahead.whole()) {
            ahead.outside = &steps.outside_host;
            io::LineRun run;
            return a.receive(&ahead, text, steps.refused, steps.held_reader, steps.convert);
        }
        steps.outside_host([&] { r = a.receive(&ahead, text, steps.refused, nullptr, steps.convert); });
        return r;
    }
    steps.outside_host([&] { r = a.receive(conn, text, steps.refused, nullptr, steps.convert); });
    return r;
}

}  // namespace vk::agents
