#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the web-address reader. It runs on a
// thread of its own, listens on a free port and answers each path as the test arranged it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpReply {
    enum class Kind {
        Normal,       // status line, headers, body, close
        CloseAtOnce,  // reads the request and closes without a byte
        Silent,       // reads the request and never answers (until the server stops)
        BreakInBody,  // announces the whole body, sends breakAfter bytes of it, closes
        StallInBody,  // announces the whole body, sends breakAfter bytes of it, falls silent
    };
    Kind kind = Kind::Normal;
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t breakAfter = 0;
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
