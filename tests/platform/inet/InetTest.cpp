// The WinINet-shaped reader against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/inet/curl_library.h"
#include "platform/inet/inet.h"
#include "tests/support/HttpTestServer.h"

using namespace plat::inet;
using plat::DWORD;
using plat::ERROR_SUCCESS;
using plat::LONG;
using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

// Proxies of the developer's or CI's environment must not stand between a test and its server.
class NoProxyEnvironment : public ::testing::Environment {
  public:
    // libcurl reads these proxy variables, in both lower and upper case, so each spelling is
    // removed once before any test runs. A test that needs a proxy sets its own variable and
    // removes it again.
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
    }
};
// Registration happens during static initialisation, before main runs the tests. Google Test takes
// ownership of the environment object; the pointer is kept only so the call has somewhere to
// happen.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Opens a session, the address, and reads the body with blocks of `block` bytes.
struct Fetch {
    // True when InternetOpenUrlA returned a request handle, whatever the HTTP status turned out to
    // be.
    bool opened = false;
    // Set by any InternetReadFile call that returned FALSE. The error of that failure is kept in
    // `error`.
    bool readFailed = false;
    LONG error = ERROR_SUCCESS;
    std::string body;
    // The largest count a single read returned. It shows that reads fill the caller's block but
    // never go past it.
    std::size_t largestBlock = 0;
};

// A `receiveTimeoutMs` of 0 leaves the session's own receive time-out in place. `access` chooses
// whether the environment's proxy is used, and `block` is the size handed to every read.
Fetch Get(const std::string& url, DWORD receiveTimeoutMs = 0,
          DWORD access = INTERNET_OPEN_TYPE_DIRECT, DWORD block = 2048) {
    Fetch f;
    HINTERNET session = InternetOpenA("VI-Dav:INET", access, nullptr, nullptr, 0);
    EXPECT_NE(session, nullptr);
    if (receiveTimeoutMs)
        InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs,
                           sizeof receiveTimeoutMs);
    // INTERNET_FLAG_RELOAD makes the reader add the two no-cache headers, as the request-head test
    // checks case by case.
    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    f.opened = request != nullptr;
    if (!request) {
        f.error = GetLastError();
    } else {
        std::string buffer(block, '\0');
        // The loop ends only on a read of zero bytes, whether that read failed or not. It
        // therefore relies on a failing read leaving `read` at zero, as the handle test at the end
        // expects for a closed handle.
        for (;;) {
            DWORD read = 0;
            if (!InternetReadFile(request, buffer.data(), block, &read)) {
                f.readFailed = true;
                f.error = GetLastError();
            }
            if (read == 0) break;
            f.largestBlock = std::max<std::size_t>(f.largestBlock, read);
            // Only the bytes actually read are appended. The rest of the buffer still holds what
            // an earlier, longer read left there.
            f.body.append(buffer, 0, read);
        }
        // The request is closed before the session that owns it.
        EXPECT_TRUE(InternetCloseHandle(request));
    }
    EXPECT_TRUE(InternetCloseHandle(session));
    return f;
}

// Reads a reply to its end or failure without keeping the body, giving up after `most` bytes
// (a server that sends without end would otherwise be read for ever).
struct Drained {
    bool opened = false;
    bool readFailed = false;
    LONG error = ERROR_SUCCESS;
    std::size_t bytes = 0;
};

// `most` defaults to 4 GiB (4 << 30 bytes). Because no body is kept, memory stays flat however
// long an endless server goes on.
Drained Drain(const std::string& url, DWORD answerTimeoutMs,
              std::size_t most = std::size_t{4} << 30) {
    Drained d;
    HINTERNET session =
        InternetOpenA("VI-Dav:INET", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // The answer time-out bounds the whole answer, head and body. The receive time-out, by
    // contrast, restarts with every byte that arrives.
    EXPECT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_ANSWER_TIMEOUT, &answerTimeoutMs,
                                   sizeof answerTimeoutMs));
    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    d.opened = request != nullptr;
    if (!request) {
        d.error = GetLastError();
    } else {
        char buffer[2048];
        DWORD read = 0;
        // The byte limit is checked only between reads, so a drain may go past `most` by up to one
        // 2048-byte block.
        while (d.bytes < most) {
            if (!InternetReadFile(request, buffer, sizeof buffer, &read)) {
                d.readFailed = true;
                d.error = GetLastError();
            }
            if (read == 0) break;
            d.bytes += read;
        }
        EXPECT_TRUE(InternetCloseHandle(request));
    }
    EXPECT_TRUE(InternetCloseHandle(session));
    return d;
}

std::string AllByteValues(std::size_t size) {
    std::string s(size, '\0');
    // Since 7 is odd, each run of 256 bytes takes every byte value once. The added i/256 shifts
    // each run, so runs are not repeated. For example, i=1 gives 7, while i=256 gives (1792+1) &
    // 0xFF = 1. A lost or reordered block therefore changes the text.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

}  // namespace

TEST(InternetRead, LongBodyComesWholeInBlocksWithTheAgentText) {
    HttpTestServer server;
    // 70000 bytes read in 2048-byte blocks make 34 full blocks (69632 bytes) plus 368 bytes, so
    // the largest block must be exactly 2048.
    const std::string body = AllByteValues(70000);
    server.Route("/index.asp", {.body = body});
    // Routes are matched without the query, yet the query must still reach the server unchanged in
    // the request line.
    Fetch f = Get(server.Url("/index.asp?canton=ZH&year=2010"));
    ASSERT_TRUE(f.opened) << f.error;
    EXPECT_FALSE(f.readFailed);
    EXPECT_EQ(f.body, body);
    EXPECT_EQ(f.largestBlock, 2048u);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks that the head begins with
    // the request line.
    EXPECT_EQ(requests[0].rfind("GET /index.asp?canton=ZH&year=2010 HTTP/1.1\r\n", 0), 0u)
        << requests[0];
    // The agent text given to InternetOpenA is sent as the User-Agent header.
    EXPECT_NE(requests[0].find("\r\nUser-Agent: VI-Dav:INET"), std::string::npos) << requests[0];
}

TEST(InternetRead, RequestHeadAsWinInetSendsIt) {
    HttpTestServer server;
    server.Route("/index.asp", {.body = "ok"});
    struct Case {
        const char* what;
        std::string target;
        DWORD flags;
        const char* requestLine;
        bool noCache;
    } cases[] = {
        {"reload", "/index.asp?canton=ZH", INTERNET_FLAG_RELOAD,
         "GET /index.asp?canton=ZH HTTP/1.1\r\n", true},
        {"no reload", "/index.asp", 0, "GET /index.asp HTTP/1.1\r\n", false},
        // Blanks of the target are escaped, nothing else is.
        {"blanks", "/index.asp?name=Basel Stadt&x=%41", INTERNET_FLAG_RELOAD,
         "GET /index.asp?name=Basel%20Stadt&x=%41 HTTP/1.1\r\n", true},
    };
    for (const Case& c : cases) {
        HINTERNET session =
            InternetOpenA("VI-Dav:INET", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        HINTERNET request =
            InternetOpenUrlA(session, server.Url(c.target).c_str(), nullptr, 0, c.flags, 0);
        ASSERT_NE(request, nullptr) << c.what << " error " << GetLastError();
        char buffer[16];
        DWORD read = 0;
        EXPECT_TRUE(InternetReadFile(request, buffer, sizeof buffer, &read));
        EXPECT_EQ(std::string(buffer, read), "ok") << c.what;
        InternetCloseHandle(request);
        InternetCloseHandle(session);
        // Appending CR LF lets the searches below, which look for a whole header line closed by CR
        // LF, also match a header that stands last in the head.
        const std::string head = server.Requests().back() + "\r\n";
        EXPECT_EQ(head.rfind(c.requestLine, 0), 0u) << c.what << "\n" << head;
        // Both no-cache headers come together, and only when INTERNET_FLAG_RELOAD was given.
        EXPECT_EQ(head.find("\r\nPragma: no-cache\r\n") != std::string::npos, c.noCache)
            << c.what << "\n"
            << head;
        EXPECT_EQ(head.find("\r\nCache-Control: no-cache\r\n") != std::string::npos, c.noCache)
            << c.what << "\n"
            << head;
    }
    // A blank before the path is not part of the target: such an address stays broken.
    Fetch broken = Get("http://127.0.0.1 :" + std::to_string(server.Port()) + "/index.asp");
    EXPECT_FALSE(broken.opened);
}

// A 404 or 500 still opens the address and yields the server's page. A 302 is followed, so the
// body read is the page at the new location rather than the text "moved".
TEST(InternetRead, ErrorPagesAndRedirectsAreReadLikeAnyBody) {
    HttpTestServer server;
    server.Route("/missing",
                 {.status = 404, .reason = "Not Found", .body = "<h1>nicht gefunden</h1>"});
    server.Route("/broken", {.status = 500, .reason = "Internal Server Error", .body = "boom"});
    server.Route(
        "/old",
        {.status = 302, .reason = "Found", .headers = {{"Location", "/new"}}, .body = "moved"});
    server.Route("/new", {.body = "the new page"});
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {
        {"/missing", "<h1>nicht gefunden</h1>"}, {"/broken", "boom"}, {"/old", "the new page"}};
    for (const Case& c : cases) {
        Fetch f = Get(server.Url(c.path));
        EXPECT_TRUE(f.opened) << c.path << " error " << f.error;
        EXPECT_EQ(f.body, c.body) << c.path;
    }
}

TEST(InternetRead, ServersThatFailGiveWinInetErrors) {
    HttpTestServer server;
    server.Route("/close", {.kind = HttpReply::Kind::CloseAtOnce});
    server.Route("/silent", {.kind = HttpReply::Kind::Silent});
    // The server read the request and closed without sending a byte, so there is no status line to
    // parse.
    Fetch closed = Get(server.Url("/close"));
    EXPECT_FALSE(closed.opened);
    EXPECT_EQ(closed.error, ERROR_HTTP_INVALID_SERVER_RESPONSE);

    // A silent server is given up after the receive time-out, not waited for forever.
    Fetch silent = Get(server.Url("/silent"), 300);
    EXPECT_FALSE(silent.opened);
    EXPECT_EQ(silent.error, ERROR_INTERNET_TIMEOUT);

    // Nothing listens on this port, so the connection itself is refused.
    Fetch unreachable =
        Get("http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/");
    EXPECT_FALSE(unreachable.opened);
    EXPECT_EQ(unreachable.error, ERROR_INTERNET_CANNOT_CONNECT);
}

// libcurl is loaded at the first address opened. A machine without it still opens sessions, but
// every address fails with a WinINet error and nothing is sent; a request opened before keeps
// its library to the end, and once libcurl is there again addresses open as before.
TEST(InternetRead, WithoutLibcurlAddressesFailWithAnInternalError) {
    HttpTestServer server;
    server.Route("/before", {.body = AllByteValues(50000)});
    server.Route("/without", {.body = "never sent"});
    server.Route("/after", {.body = "back"});

    HINTERNET session =
        InternetOpenA("VI-Dav:INET", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // This request is opened, and libcurl loaded for it, before the library name is changed.
    HINTERNET before = InternetOpenUrlA(session, server.Url("/before").c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(before, nullptr) << GetLastError();

    // From here on, opening an address looks for a library that does not exist.
    SetCurlLibrary("libvelquor-no-such-curl.so.4");
    HINTERNET without = InternetOpenUrlA(session, server.Url("/without").c_str(), nullptr, 0, 0, 0);
    // The error is taken at once, before the reads below can change the last error.
    const LONG error = GetLastError();
    std::string body(50000, '\0');
    DWORD read = 0, total = 0;
    // Each read is given only the room still left in the 50000-byte buffer. The loop ends at the
    // first failure or at a zero-byte read.
    while (InternetReadFile(before, body.data() + total, 50000 - total, &read) && read > 0)
        total += read;
    // The real library name is restored before any check, so a failing expectation cannot leave
    // later tests without libcurl.
    SetCurlLibrary("libcurl.so.4");

    EXPECT_EQ(without, nullptr);
    EXPECT_EQ(error, ERROR_INTERNET_INTERNAL_ERROR);
    EXPECT_EQ(total, 50000u);
    EXPECT_EQ(body, AllByteValues(50000));
    EXPECT_TRUE(InternetCloseHandle(before));
    EXPECT_TRUE(InternetCloseHandle(session));
    // Only the "/before" request reached the server; the failed open sent nothing.
    EXPECT_EQ(server.Requests().size(), 1u);

    Fetch after = Get(server.Url("/after"));
    ASSERT_TRUE(after.opened) << after.error;
    EXPECT_EQ(after.body, "back");
}

TEST(InternetRead, BrokenOrStalledTransferDeliversThePartBeforeIt) {
    HttpTestServer server;
    const std::string body = AllByteValues(10000);
    server.Route("/break",
                 {.kind = HttpReply::Kind::BreakInBody, .body = body, .breakAfter = 3000});
    server.Route("/stall",
                 {.kind = HttpReply::Kind::StallInBody, .body = body, .breakAfter = 5000});
    Fetch broken = Get(server.Url("/break"));
    ASSERT_TRUE(broken.opened);
    // The part received before the break is still delivered. The failure is reported by the read
    // that follows it.
    EXPECT_TRUE(broken.readFailed);
    EXPECT_EQ(broken.error, ERROR_INTERNET_CONNECTION_ABORTED);
    EXPECT_EQ(broken.body, body.substr(0, 3000));

    Fetch stalled = Get(server.Url("/stall"), 300);
    ASSERT_TRUE(stalled.opened);
    EXPECT_TRUE(stalled.readFailed);
    EXPECT_EQ(stalled.error, ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(stalled.body, body.substr(0, 5000));
}

// The receive time-out starts again with every byte, so a server that is never silent for long
// would hold its reader for ever; the answer time-out bounds the whole answer, head and body.
TEST(InternetRead, AnswerTimeOutEndsServersThatAreNeverSilentForLong) {
    HttpTestServer server;
    const std::string body(200, 't');  // trickled, ten seconds
    server.Route("/trickle", {.kind = HttpReply::Kind::Trickle, .body = body});
    server.Route("/trickle-head", {.kind = HttpReply::Kind::TrickleHead, .body = body});
    server.Route("/endless", {.kind = HttpReply::Kind::Endless});
    struct Case {
        const char* path;
        bool opened;  // the head came before the time-out
    } cases[] = {
        {"/trickle", true},
        {"/trickle-head", false},
        {"/endless", true},
    };
    for (const Case& c : cases) {
        // Every case gets the same 400 ms answer time-out. Only how far the answer got within it
        // differs.
        Drained d = Drain(server.Url(c.path), 400);
        EXPECT_EQ(d.opened, c.opened) << c.path;
        // Once the head has arrived, the open succeeds, so the time-out has to surface as a failed
        // read of the body instead.
        EXPECT_EQ(d.readFailed, c.opened) << c.path;
        EXPECT_EQ(d.error, ERROR_INTERNET_TIMEOUT) << c.path;
        // c.path is a plain char pointer, so it is turned into a string to compare the text rather
        // than the pointer.
        if (c.path == std::string("/trickle")) {
            // The trickle was cut off before its whole body arrived.
            EXPECT_LT(d.bytes, body.size());
        }
        if (c.path == std::string("/endless")) {
            // The endless server did deliver bytes before the time-out ended it.
            EXPECT_GT(d.bytes, 0u);
        }
    }

    // An answer that comes whole within the time-out is read to its end.
    server.Route("/whole", {.body = AllByteValues(70000)});
    // 5000 ms is well beyond what 70000 bytes over loopback need, so no read may fail.
    Drained whole = Drain(server.Url("/whole"), 5000);
    EXPECT_FALSE(whole.readFailed) << whole.error;
    EXPECT_EQ(whole.bytes, 70000u);
}

// No server is needed here: each address is refused while it is being checked, before any
// connection is made.
TEST(InternetRead, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* url;
        LONG error;
    } cases[] = {
        {"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"ftp://127.0.0.1/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"gopher://127.0.0.1/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http://", ERROR_INTERNET_INVALID_URL},
        {"", ERROR_INTERNET_INVALID_URL},
    };
    for (const Case& c : cases) {
        Fetch f = Get(c.url);
        EXPECT_FALSE(f.opened) << c.url;
        EXPECT_EQ(f.error, c.error) << c.url;
    }
}

TEST(InternetRead, AccessTypeDecidesWhetherTheEnvironmentsProxyIsUsed) {
    HttpTestServer server;
    server.Route("/", {.body = "direct"});
    // Nothing listens on this port, so any request sent through this proxy cannot connect.
    const std::string deadProxy =
        "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    // The direct session ignores http_proxy and reaches the server.
    Fetch direct = Get(server.Url("/"), 0, INTERNET_OPEN_TYPE_DIRECT);
    // The preconfigured session takes http_proxy from the environment and fails at the dead proxy.
    Fetch preconfig = Get(server.Url("/"), 0, INTERNET_OPEN_TYPE_PRECONFIG);
    ::unsetenv("http_proxy");
    EXPECT_EQ(direct.body, "direct");
    EXPECT_FALSE(preconfig.opened);
    EXPECT_EQ(preconfig.error, ERROR_INTERNET_CANNOT_CONNECT);

    // A bare access value of 2 and the explicit-proxy type both make InternetOpenA return no
    // session.
    EXPECT_EQ(InternetOpenA("x", 2, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(InternetOpenA("x", INTERNET_OPEN_TYPE_PROXY, nullptr, nullptr, 0), nullptr);
}

TEST(InternetTimeouts, WinInetDefaultsUnlessTheEnvironmentOrTheProcessSetsThem) {
    auto query = [](HINTERNET h, DWORD option) {
        DWORD value = 0, length = sizeof value;
        EXPECT_TRUE(InternetQueryOptionA(h, option, &value, &length));
        return value;
    };
    HINTERNET plain = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // With nothing set, a session gets 60 s to connect and 30 s each for receive and answer.
    EXPECT_EQ(query(plain, INTERNET_OPTION_CONNECT_TIMEOUT), 60000u);
    EXPECT_EQ(query(plain, INTERNET_OPTION_RECEIVE_TIMEOUT), 30000u);
    EXPECT_EQ(query(plain, INTERNET_OPTION_ANSWER_TIMEOUT), 30000u);

    ::setenv("KESTROVAN_INET_CONNECT_TIMEOUT", "1500", 1);
    ::setenv("KESTROVAN_INET_RECEIVE_TIMEOUT", "not a number", 1);
    ::setenv("KESTROVAN_INET_ANSWER_TIMEOUT", "2500", 1);
    HINTERNET fromEnv = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Environment values are read as milliseconds when a session opens.
    EXPECT_EQ(query(fromEnv, INTERNET_OPTION_CONNECT_TIMEOUT), 1500u);
    // A value that is not a number is ignored, and the default of 30000 ms stays.
    EXPECT_EQ(query(fromEnv, INTERNET_OPTION_RECEIVE_TIMEOUT), 30000u);
    EXPECT_EQ(query(fromEnv, INTERNET_OPTION_ANSWER_TIMEOUT), 2500u);
    ::unsetenv("KESTROVAN_INET_ANSWER_TIMEOUT");

    DWORD processWide = 700;
    // A null handle sets the value for the whole process. It outranks the environment for sessions
    // opened after it.
    EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &processWide,
                                   sizeof processWide));
    HINTERNET fromProcess = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    EXPECT_EQ(query(fromProcess, INTERNET_OPTION_CONNECT_TIMEOUT), 700u);
    // Sessions already open keep what they had.
    EXPECT_EQ(query(plain, INTERNET_OPTION_CONNECT_TIMEOUT), 60000u);

    DWORD none = kNoTimeout;
    InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &none, sizeof none);
    // Querying with a null handle returns the process-wide value now in force.
    EXPECT_EQ(query(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT), kNoTimeout);
    DWORD unset = 0;  // back to the environment's value, then to the default
    InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &unset, sizeof unset);
    // 1500 ms comes from the connect variable, which is still set at this point.
    EXPECT_EQ(query(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT), 1500u);
    ::unsetenv("KESTROVAN_INET_CONNECT_TIMEOUT");
    ::unsetenv("KESTROVAN_INET_RECEIVE_TIMEOUT");
    // With neither a process value nor the variable, the default of 60000 ms comes back.
    EXPECT_EQ(query(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT), 60000u);
    for (HINTERNET h : {plain, fromEnv, fromProcess}) EXPECT_TRUE(InternetCloseHandle(h));

    DWORD value = 1;
    // An option number the library does not know is refused, and it names the error.
    EXPECT_FALSE(InternetSetOptionA(nullptr, 99, &value, sizeof value));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
}

TEST(InternetHandles, ClosedOrForeignHandlesAreRefused) {
    HINTERNET session = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_TRUE(InternetCloseHandle(session));
    // Closing the same handle a second time fails instead of acting on freed state.
    EXPECT_FALSE(InternetCloseHandle(session));
    // A closed session can no longer open addresses.
    EXPECT_EQ(InternetOpenUrlA(session, "http://127.0.0.1/", nullptr, 0, 0, 0), nullptr);
    char buffer[16];
    // `read` starts at 99, so the check that follows proves the refused call still writes zero.
    DWORD read = 99;
    EXPECT_FALSE(InternetReadFile(session, buffer, sizeof buffer, &read));
    EXPECT_EQ(read, 0u);
    // A null handle is refused as well.
    EXPECT_FALSE(InternetCloseHandle(nullptr));
}
