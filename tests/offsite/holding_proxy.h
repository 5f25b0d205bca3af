#pragma once

// A TCP relay on 127.0.0.1 in front of the test gateway that can hold the requests whose bytes name
// a chosen text (a key prefix, say) until the test releases them: a test can then act at the exact
// moment a job is waiting for such a request, instead of guessing with sleeps.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ark::test {

class HoldingProxy {
  public:
    // Relays to the gateway at `upstreamEndpoint` (http://127.0.0.1:PORT); requests whose bytes
    // contain `hold` wait once the first of them came, until Release.
    HoldingProxy(const std::string& upstreamEndpoint, std::string hold) : hold_(std::move(hold)) {
        const auto colon = upstreamEndpoint.rfind(':');
        upstreamPort_ = colon == std::string::npos ? 0 : std::atoi(upstreamEndpoint.c_str() + colon + 1);
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = Loopback(0);
        socklen_t size = sizeof at;
        if (listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&at), size) == 0 &&
            ::listen(listen_, 64) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
            port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~HoldingProxy() {
        stop_ = true;
        Release();
        acceptor_.join();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (int fd : sockets_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : relays_)
            t.join();
        for (int fd : sockets_)
            ::close(fd);
        if (listen_ >= 0)
            ::close(listen_);
    }
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits until a request naming the held text has come (and waits), at most `limit`.
    bool WaitForHeld(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [this] { return held_ > 0; });
    }
    // Lets every held request go, and every later one straight through.
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        return at;
    }

    void Accept() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in up = Loopback(upstreamPort_);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
                ::close(client);
                if (server >= 0)
                    ::close(server);
                continue;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            relays_.emplace_back([this, client, server] { Relay(client, server, true); });
            relays_.emplace_back([this, client, server] { Relay(server, client, false); });
        }
    }

    // Copies `from` to `to` until either ends; towards the gateway, a chunk naming the held text
    // waits for Release.
    void Relay(int from, int to, bool request) {
        char buffer[65536];
        std::string tail;
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (request && !hold_.empty()) {
                const std::string seen = tail + std::string(buffer, static_cast<std::size_t>(n));
                tail = seen.substr(seen.size() > hold_.size() ? seen.size() - hold_.size() : 0);
                if (seen.find(hold_) != std::string::npos) {
                    std::unique_lock<std::mutex> hold(mutex_);
                    ++held_;
                    changed_.notify_all();
                    changed_.wait(hold, [this] { return released_; });
                }
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    return;
                }
                sent += m;
            }
        }
        ::shutdown(to, SHUT_RDWR);
    }

    std::string hold_;
    int upstreamPort_ = 0;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
    std::vector<int> sockets_;
    std::vector<std::thread> relays_;
};

}  // namespace ark::test
