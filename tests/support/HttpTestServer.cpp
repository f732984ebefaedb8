#include "tests/support/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

// Port 0 lets the kernel choose a free port, and getsockname reads back which one; it is written
// through `port`, and a failed socket or bind throws runtime_error.
int LoopbackSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

HttpTestServer::HttpTestServer() {
    listener_ = LoopbackSocket(port_);
    if (::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("listen failed");
    }
    thread_ = std::thread([this] { Serve(); });
}

HttpTestServer::~HttpTestServer() {
    // Set first, so Serve, Send and the Silent and StallInBody loops all see it within their 20 to
    // 100 ms polls and end.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Serve is the only thread that appends to workers_, so it is joined before that vector is
    // walked.
    thread_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
}

void HttpTestServer::Route(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    // A later Route for the same path replaces the earlier reply; workers copy the reply under the
    // same lock, so the change reaches only connections handled afterwards.
    routes_[path] = std::move(reply);
}

std::string HttpTestServer::Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

bool HttpTestServer::Send(int client, std::string_view data) const {
    while (!data.empty()) {
        pollfd p{client, POLLOUT, 0};
        // Waits at most 100 ms for room to write, so a stop is noticed even while the client reads
        // nothing.
        int ready = ::poll(&p, 1, 100);
        if (stopping_) return false;
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        // Non-blocking, and MSG_NOSIGNAL turns a closed peer into an error return instead of
        // SIGPIPE; a partial send only advances the view.
        ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero bytes or any other error means the client is gone.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends data one byte every `every`, the same way.
bool HttpTestServer::SendSlowly(int client, std::string_view data,
                                std::chrono::milliseconds every) const {
    for (char c : data) {
        // Each byte goes through Send, so a stop or a departed client ends the trickle after at
        // most one more byte.
        if (!Send(client, std::string_view(&c, 1))) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

std::vector<std::string> HttpTestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpTestServer::Serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The timeout lets the loop recheck stopping_; after the destructor's shutdown, accept
        // fails and the loop ends on the flag.
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each connection gets its own thread, so a Silent or trickling reply never holds up the
        // others.
        workers_.emplace_back([this, client] { Handle(client); });
    }
}

// One request per connection: the clients under test send one GET and read to the end.
void HttpTestServer::Handle(int client) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, or 64 KiB; a closed peer or 5 s of silence
    // ends it with what came.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string target;
    {
        // The target lies between the first two spaces: "GET /f.mdb?x=1 HTTP/1.1" gives
        // "/f.mdb?x=1" and the path "/f.mdb"; with fewer than two spaces it stays empty.
        std::size_t sp1 = head.find(' ');
        std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::string path = target.substr(0, target.find('?'));
    HttpReply reply;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded even when no route matches or the head never finished; bytes after the blank
        // line are dropped.
        requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
        auto it = routes_.find(path);
        if (it != routes_.end()) {
            reply = it->second;
            known = true;
        }
    }
    // An unrouted path keeps the default Normal kind with no extra headers.
    if (!known) {
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "no route";
    }
    switch (reply.kind) {
        case HttpReply::Kind::CloseAtOnce:
            ::close(client);
            return;
        case HttpReply::Kind::Silent:
            while (!stopping_) ::poll(nullptr, 0, 20);
            ::close(client);
            return;
        default:
            break;
    }
    const std::string statusLine =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    std::string headers;
    for (const auto& [name, value] : reply.headers) headers += name + ": " + value + "\r\n";
    switch (reply.kind) {
        case HttpReply::Kind::Endless: {
            // An empty body makes the endless chunk 16 KiB of 'x'.
            const std::string chunk = reply.body.empty() ? std::string(16384, 'x') : reply.body;
            // No Content-Length, so the client cannot know where the body ends; chunks go out
            // until Send fails.
            if (Send(client, statusLine + headers + "Connection: close\r\n\r\n"))
                while (Send(client, chunk)) {
                }
            ::close(client);
            return;
        }
        default:
            break;
    }
    // The length is the whole body even for the kinds that send less: a body of 1000 bytes with
    // breakAfter 10 announces 1000 and sends 10.
    const std::string replyHead = statusLine + headers +
                                  "Content-Length: " + std::to_string(reply.body.size()) +
                                  "\r\nConnection: close\r\n\r\n";
    bool sent = true;
    switch (reply.kind) {
        case HttpReply::Kind::BreakInBody:
        case HttpReply::Kind::ResetInBody:
        case HttpReply::Kind::StallInBody:
            // substr clamps a breakAfter larger than the body, which then goes out whole.
            sent = Send(client, replyHead + reply.body.substr(0, reply.breakAfter));
            break;
        case HttpReply::Kind::Trickle:
            // With the default 50 ms, a 100-byte body takes about 5 s after the head.
            sent = Send(client, replyHead) && SendSlowly(client, reply.body, reply.every);
            break;
        case HttpReply::Kind::TrickleHead:
            sent = SendSlowly(client, replyHead + reply.body, reply.every);
            break;
        default:
            sent = Send(client, replyHead + reply.body);
            break;
    }
    if (!sent) {
        ::close(client);
        return;
    }
    if (reply.kind == HttpReply::Kind::ResetInBody) {
        // Closing with a zero linger time sends a reset instead of the orderly end.
        linger drop{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
        ::close(client);
        return;
    }
    if (reply.kind == HttpReply::Kind::StallInBody) {
        while (!stopping_) ::poll(nullptr, 0, 20);
        ::close(client);
        return;
    }
    ::shutdown(client, SHUT_WR);
    // Let the client read to the end before the socket goes away.
    while (!stopping_) {
        pollfd p{client, POLLIN, 0};
        // Reads and discards whatever the client still sends, so the final close does not find
        // unread input, until the client closes, an error occurs or the server stops.
        if (::poll(&p, 1, 100) < 0) break;
        if (p.revents == 0) continue;
        if (::recv(client, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(client);
}

// The socket is bound but never listens, and is closed before the port is returned.
std::uint16_t UnusedLoopbackPort() {
    std::uint16_t port = 0;
    int fd = LoopbackSocket(port);
    ::close(fd);
    return port;
}

}  // namespace testsupport
