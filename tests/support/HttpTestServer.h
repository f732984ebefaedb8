#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the web-address reader. It runs on a
// thread of its own, listens on a free port and answers each path as the test arranged it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpReply {
    enum class Kind {
        Normal,       // status line, headers, body, close
        CloseAtOnce,  // reads the request and closes without a byte
        Silent,       // reads the request and never answers (until the server stops)
        BreakInBody,  // announces the whole body, sends breakAfter bytes of it, closes
        ResetInBody,  // the same, but drops the connection with a reset (a transfer error)
        StallInBody,  // announces the whole body, sends breakAfter bytes of it, falls silent
        // Hostile servers: never silent for long, so that only a bound on the whole answer
        // ends them. They stop when the client goes away or the server stops.
        Endless,      // the head without a length, then the body over and over, without end
        Trickle,      // announces the whole body, then sends it one byte every `every`
        TrickleHead,  // the whole reply, head and body, one byte every `every`
    };
    Kind kind = Kind::Normal;
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t breakAfter = 0;
    std::chrono::milliseconds every{50};
};

class HttpTestServer {
  public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // What the server answers for a path (the request target without the query).
    void Route(const std::string& path, HttpReply reply);
    // "http://127.0.0.1:<port>" + target.
    std::string Url(const std::string& target) const;
    std::uint16_t Port() const { return port_; }

    // The raw request heads (request line and header lines) received so far.
    std::vector<std::string> Requests() const;

  private:
    void Serve();
    void Handle(int client);
    // Sends data unless the client goes away or the server stops first; false then.
    bool Send(int client, std::string_view data) const;
    bool SendSlowly(int client, std::string_view data, std::chrono::milliseconds every) const;

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;  // one per connection, joined at the end
};

// A port on 127.0.0.1 where nothing listens (taken from the system, then released).
std::uint16_t UnusedLoopbackPort();

}  // namespace testsupport
