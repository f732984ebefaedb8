/*
 * Puts a WinINet-style interface over libcurl, which is loaded with dlopen at the first web
 * address opened. A Session keeps the agent, proxy settings and time-outs. A Request runs one GET
 * through libcurl's multi interface: InternetOpenUrlA steps it until the final reply's headers are
 * in, and InternetReadFile steps it until body bytes are buffered. Handles are raw pointers that
 * are used only after they are found in a process-wide set under g_mutex. Errors go to a
 * per-thread last error that GetLastError returns.
 */
#include "platform/inet/inet.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/inet/curl_library.h"

namespace plat::inet {

namespace {

using Clock = std::chrono::steady_clock;

// Set by Fail on every failure; the open, read and close functions reset it to ERROR_SUCCESS when
// they succeed, but the option functions leave it as it was.
thread_local LONG t_lastError = ERROR_SUCCESS;

// Returns false so that a bool entry point can record its error and return in one statement.
bool Fail(LONG error) {
    t_lastError = error;
    return false;
}

// Time-outs in milliseconds; kNoTimeout turns a check off (see Past). Each handle holds its own
// copy.
struct Timeouts {
    DWORD connectMs = kDefaultConnectTimeoutMs;
    DWORD receiveMs = kDefaultReceiveTimeoutMs;
    DWORD answerMs = kDefaultAnswerTimeoutMs;
};

// The time-out that an option sets, null for other options.
DWORD Timeouts::*TimeoutOf(DWORD option) {
    // A pointer to a member lets the set and query functions share one path for all three options.
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            return &Timeouts::connectMs;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            return &Timeouts::receiveMs;
        case INTERNET_OPTION_ANSWER_TIMEOUT:
            return &Timeouts::answerMs;
        default:
            return nullptr;
    }
}

// Process-wide values set through InternetSetOption with a null handle; 0 = not set.
std::mutex g_mutex;
// Zero means not set, so ProcessTimeouts keeps the environment's or the default value; setting 0
// with a null handle therefore goes back to those.
Timeouts g_processTimeouts{0, 0, 0};
// A pointer that is not in this set is refused, so a closed or foreign handle gives an error.
std::unordered_set<const void*> g_liveHandles;

// Anything but plain decimal digits that give a value from 1 to 0xFFFFFFFF gives the fallback:
// "1500ms" stops at 'm', and "-1" wraps to a value too large.
DWORD EnvTimeout(const char* name, DWORD fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFFull) return fallback;
    return static_cast<DWORD>(value);
}

// Defaults, then the environment, then the values set with a null handle, each overriding the one
// before; the environment is read again on each call.
Timeouts ProcessTimeouts() {
    Timeouts t;
    t.connectMs = EnvTimeout("KESTROVAN_INET_CONNECT_TIMEOUT", t.connectMs);
    t.receiveMs = EnvTimeout("KESTROVAN_INET_RECEIVE_TIMEOUT", t.receiveMs);
    t.answerMs = EnvTimeout("KESTROVAN_INET_ANSWER_TIMEOUT", t.answerMs);
    std::lock_guard lock(g_mutex);
    for (DWORD Timeouts::*member :
         {&Timeouts::connectMs, &Timeouts::receiveMs, &Timeouts::answerMs})
        if (g_processTimeouts.*member) t.*member = g_processTimeouts.*member;
    return t;
}

// libcurl and the some twenty libraries it draws in are loaded at the first web address that is
// opened, not at every start of every program that links this layer: most starts read none.
// The functions used, as (member, libcurl's name).
#define VELQUOR_CURL_FUNCTIONS(X)                    \
    X(global_init, curl_global_init)                 \
    X(easy_init, curl_easy_init)                     \
    X(easy_setopt, curl_easy_setopt)                 \
    X(easy_getinfo, curl_easy_getinfo)               \
    X(easy_cleanup, curl_easy_cleanup)               \
    X(multi_init, curl_multi_init)                   \
    X(multi_add_handle, curl_multi_add_handle)       \
    X(multi_remove_handle, curl_multi_remove_handle) \
    X(multi_cleanup, curl_multi_cleanup)             \
    X(multi_perform, curl_multi_perform)             \
    X(multi_info_read, curl_multi_info_read)         \
    X(multi_poll, curl_multi_poll)                   \
    X(slist_append, curl_slist_append)               \
    X(slist_free_all, curl_slist_free_all)

// Each member has the type of libcurl's own declaration (decltype), so calls through the table are
// checked against curl.h even though the addresses come from dlsym.
struct CurlApi {
#define VELQUOR_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
    VELQUOR_CURL_FUNCTIONS(VELQUOR_CURL_MEMBER)
#undef VELQUOR_CURL_MEMBER
};

std::mutex g_curlMutex;
std::string g_curlLibrary = "libcurl.so.4";
// The table that new requests use; SetCurlLibrary clears it so the next opening loads the library
// now named.
const CurlApi* g_curl = nullptr;  // guarded by g_curlMutex
// Every table ever loaded stays, so that handles opened through one keep working after the
// library's name has been changed (the libraries are never unloaded either).
std::vector<std::unique_ptr<CurlApi>> g_curlTables;

// The loaded libcurl, null when it cannot be loaded (tried again at the next address).
const CurlApi* Curl() {
    // The whole load runs under the lock, so two threads that open their first address together
    // load the library only once.
    std::lock_guard lock(g_curlMutex);
    if (g_curl) return g_curl;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // libcurl's symbols out of the global scope.
    void* library = ::dlopen(g_curlLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto api = std::make_unique<CurlApi>();
    bool complete = true;
#define VELQUOR_CURL_LOAD(member, symbol)                                             \
    api->member = reinterpret_cast<decltype(api->member)>(::dlsym(library, #symbol)); \
    complete = complete && api->member;
    // Any symbol that is missing turns complete false; the library is then closed, g_curl stays
    // null, and the next opening tries again.
    VELQUOR_CURL_FUNCTIONS(VELQUOR_CURL_LOAD)
#undef VELQUOR_CURL_LOAD
    if (!complete || api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        ::dlclose(library);
        return nullptr;
    }
    // Kept in g_curlTables, so a Request that still refers to this table stays valid after the
    // library's name is changed.
    g_curl = g_curlTables.emplace_back(std::move(api)).get();
    return g_curl;
}

// For example, a time-out of 30000 with now 30 s after since is past; kNoTimeout never is.
bool Past(DWORD timeoutMs, Clock::time_point since, Clock::time_point now) {
    return timeoutMs != kNoTimeout && now - since >= std::chrono::milliseconds(timeoutMs);
}

// Any code that is not listed maps to ERROR_INTERNET_INTERNAL_ERROR.
LONG ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

}  // namespace

// kind lets Live check the type before its static_cast; the virtual destructor lets
// InternetCloseHandle delete through the base and still run Request's libcurl cleanup.
struct InternetHandle {
    enum class Kind { Session, Request } kind;
    explicit InternetHandle(Kind k) : kind(k) {}
    virtual ~InternetHandle() = default;
    Timeouts timeouts;
};

namespace {

// Its time-outs are copied into each request when it is opened, so later changes to the session
// only reach later requests.
struct Session : InternetHandle {
    Session() : InternetHandle(Kind::Session) {}
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string proxyBypass;
};

// One GET in progress. libcurl's multi interface drives it in steps, so that the body can be
// handed out block by block as it arrives and the time-outs are measured here.
struct Request : InternetHandle {
    explicit Request(const CurlApi& curl) : InternetHandle(Kind::Request), api(curl) {}
    // The easy handle leaves the multi handle before either is cleaned up; the header list goes
    // last because the easy handle may refer to it until then.
    ~Request() override {
        if (multi && easy) api.multi_remove_handle(multi, easy);
        if (easy) api.easy_cleanup(easy);
        if (multi) api.multi_cleanup(multi);
        if (extraHeaders) api.slist_free_all(extraHeaders);
    }

    const CurlApi& api;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* extraHeaders = nullptr;

    std::string body;  // received, not yet handed out
    // Index of the next byte of body to hand out; Available is what lies between it and the end.
    std::size_t bodyPos = 0;
    bool connected = false;  // from here on the receive and answer time-outs count
    // Set when the final reply's header block ends or when any body byte arrives; InternetOpenUrlA
    // returns as soon as it is set.
    bool headersDone = false;
    bool redirecting = false;
    bool finished = false;
    // Stays ERROR_SUCCESS when finished is set by a transfer that ended well.
    LONG failure = ERROR_SUCCESS;
    Clock::time_point lastActivity = Clock::now();
    Clock::time_point answerStart = Clock::now();

    std::size_t Available() const { return body.size() - bodyPos; }

    void Finish(LONG error) {
        finished = true;
        failure = error;
    }

    // One step of the transfer: lets libcurl work, waits a little for the socket when it had
    // nothing to do, and applies the receive and answer time-outs.
    void Step() {
        int running = 0;
        CURLMcode mc = api.multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            Finish(ERROR_INTERNET_INTERNAL_ERROR);
            return;
        }
        int queued = 0;
        // Drains every queued message; the CURLMSG_DONE message carries the transfer's result.
        while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) Finish(ErrorFromCurl(msg->data.result));
        }
        if (finished) return;
        // Nothing running and no done message: ending with an error keeps the callers' loops from
        // spinning forever.
        if (running == 0) {
            Finish(ERROR_INTERNET_INTERNAL_ERROR);
            return;
        }
        // Before the connection, only libcurl's connect time-out applies.
        if (connected) {
            const Clock::time_point now = Clock::now();
            // The receive time-out runs from the last header, body or connection event; the answer
            // time-out is a total measured from the first connection.
            if (Past(timeouts.receiveMs, lastActivity, now) ||
                Past(timeouts.answerMs, answerStart, now)) {
                Finish(ERROR_INTERNET_TIMEOUT);
                return;
            }
        }
        // Waits up to 50 ms for socket activity, so the time-outs are checked about every 50 ms
        // instead of in a busy loop.
        api.multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<Request*>(self);
        // Once everything buffered has been handed out, the buffer starts over, so it holds only
        // unread bytes instead of the whole download.
        if (r->bodyPos == r->body.size()) {
            r->body.clear();
            r->bodyPos = 0;
        }
        // Returning the full count tells libcurl that every byte was taken; any other value would
        // end the transfer with an error.
        r->body.append(data, size * count);
        r->headersDone = true;
        r->lastActivity = Clock::now();
        return size * count;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<Request*>(self);
        std::string_view line(data, size * count);
        r->lastActivity = Clock::now();
        // A status line starts a new reply, so the redirect mark of the one before is cleared.
        if (line.starts_with("HTTP/")) {
            r->redirecting = false;
        } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
            long code = 0;
            r->api.easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
            r->redirecting = code >= 300 && code < 400;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            r->api.easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
            // Interim replies (100 Continue) and redirects that are followed are not the reply.
            if (code >= 200 && !r->redirecting) r->headersDone = true;
        }
        return size * count;
    }

    // libcurl calls this after connecting and before sending the request; returning
    // CURL_PREREQFUNC_OK lets the request go ahead.
    static int OnConnected(void* self, char*, char*, int, int) {
        auto* r = static_cast<Request*>(self);
        // The answer's time runs from the first connection: a redirect spends it too.
        if (!r->connected) r->answerStart = Clock::now();
        r->connected = true;
        r->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }
};

// Null for a null handle, a pointer that is not open, or a handle of the other kind.
template <typename T>
T* Live(HINTERNET handle, InternetHandle::Kind kind) {
    std::lock_guard lock(g_mutex);
    if (!handle || !g_liveHandles.count(handle)) return nullptr;
    if (handle->kind != kind) return nullptr;
    return static_cast<T*>(handle);
}

void Register(InternetHandle* h) {
    std::lock_guard lock(g_mutex);
    g_liveHandles.insert(h);
}

// WinINet separates bypass entries by ";" or blanks, libcurl by commas.
std::string CurlBypassList(const std::string& wininet) {
    std::string out;
    std::size_t i = 0;
    while (i < wininet.size()) {
        std::size_t j = wininet.find_first_of("; \t", i);
        if (j == std::string::npos) j = wininet.size();
        if (j > i) {
            if (!out.empty()) out += ',';
            out.append(wininet, i, j - i);
        }
        i = j + 1;
    }
    return out;
}

// WinINet escapes the blanks of the request target (and only those) before it sends the
// request; libcurl refuses an address with a blank. A blank before the path stays as it is,
// so an address that is broken there fails as it would under WinINet.
std::string EscapeBlanksInTarget(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t target = scheme == std::string_view::npos ? std::string_view::npos
                                                          : url.find_first_of("/?#", scheme + 3);
    std::string out(url.substr(0, target));
    if (target == std::string_view::npos) return out;
    for (char c : url.substr(target)) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy,
                        const char* proxyBypass, DWORD /*flags*/) {
    // Only these three access types are accepted; an explicit proxy type also needs a non-empty
    // proxy name.
    if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
        accessType != INTERNET_OPEN_TYPE_PROXY) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (accessType == INTERNET_OPEN_TYPE_PROXY && (!proxy || !*proxy)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Owned by the caller through the handle until InternetCloseHandle deletes it.
    auto* s = new Session;
    s->agent = agent ? agent : "";
    s->accessType = accessType;
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        s->proxy = proxy;
        // The bypass list is kept only with an explicit proxy; under the other types it is
        // ignored.
        if (proxyBypass) s->proxyBypass = CurlBypassList(proxyBypass);
    }
    s->timeouts = ProcessTimeouts();
    Register(s);
    t_lastError = ERROR_SUCCESS;
    return s;
}

HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, std::uintptr_t /*context*/) {
    // A null handle gives ERROR_INVALID_HANDLE; any other handle that is not an open session, even
    // an unknown one, gives ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
    auto* s = Live<Session>(session, InternetHandle::Kind::Session);
    if (!s) {
        Fail(session ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!url || !*url) {
        Fail(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    const CurlApi* curl = Curl();
    if (!curl) {
        Fail(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    const CurlApi& api = *curl;
    // Held by unique_ptr, so each early return below frees the easy and multi handles through the
    // destructor.
    auto r = std::make_unique<Request>(api);
    r->timeouts = s->timeouts;
    r->easy = api.easy_init();
    r->multi = api.multi_init();
    if (!r->easy || !r->multi) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CURL* e = r->easy;
    const std::string target = EscapeBlanksInTarget(url);
    api.easy_setopt(e, CURLOPT_URL, target.c_str());
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    api.easy_setopt(e, CURLOPT_USERAGENT, s->agent.c_str());
    // Only http and https are allowed, for redirects as well.
    api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
    // Keeps libcurl from using signals, which would disturb the process's other threads.
    api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::OnBody);
    api.easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    api.easy_setopt(e, CURLOPT_HEADERDATA, r.get());
    api.easy_setopt(e, CURLOPT_PREREQFUNCTION, &Request::OnConnected);
    api.easy_setopt(e, CURLOPT_PREREQDATA, r.get());
    // The connect time-out is left to libcurl; the receive and answer time-outs are applied by
    // Step.
    if (r->timeouts.connectMs != kNoTimeout)
        api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->timeouts.connectMs));
    switch (s->accessType) {
        case INTERNET_OPEN_TYPE_DIRECT:
            // An empty proxy name turns proxies off, even those named in the environment.
            api.easy_setopt(e, CURLOPT_PROXY, "");
            break;
        case INTERNET_OPEN_TYPE_PROXY:
            api.easy_setopt(e, CURLOPT_PROXY, s->proxy.c_str());
            if (!s->proxyBypass.empty())
                api.easy_setopt(e, CURLOPT_NOPROXY, s->proxyBypass.c_str());
            break;
        default:
            break;  // libcurl reads http_proxy / no_proxy from the environment
    }
    // A reload must not be answered from a cache on the way either: like WinINet, ask every
    // proxy in between to go to the server.
    if (flags & INTERNET_FLAG_RELOAD) {
        r->extraHeaders = api.slist_append(r->extraHeaders, "Pragma: no-cache");
        r->extraHeaders = api.slist_append(r->extraHeaders, "Cache-Control: no-cache");
    }
    // A length of 0xFFFFFFFF means the text ends at its NUL. The headers are split at CR or LF
    // with empty lines skipped, so "A: 1\r\nB: 2" adds two headers.
    if (headers && headersLength != 0) {
        std::string all = headersLength == 0xFFFFFFFFu ? std::string(headers)
                                                       : std::string(headers, headersLength);
        std::size_t i = 0;
        while (i < all.size()) {
            std::size_t j = all.find_first_of("\r\n", i);
            if (j == std::string::npos) j = all.size();
            if (j > i)
                r->extraHeaders = api.slist_append(r->extraHeaders, all.substr(i, j - i).c_str());
            i = j + 1;
        }
    }
    // The list stays in the Request until its destructor, because libcurl uses it for the whole
    // transfer.
    if (r->extraHeaders) api.easy_setopt(e, CURLOPT_HTTPHEADER, r->extraHeaders);
    if (api.multi_add_handle(r->multi, e) != CURLM_OK) {
        Fail(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    r->lastActivity = Clock::now();
    while (!r->headersDone && !r->finished) r->Step();
    if (!r->headersDone) {
        // A transfer that ended well without ever reaching its headers counts as an invalid server
        // response.
        Fail(r->failure != ERROR_SUCCESS ? r->failure : ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return nullptr;
    }
    // Ownership passes to the caller's handle and is registered only now, so a failed opening
    // never leaves a handle behind.
    Request* out = r.release();
    Register(out);
    t_lastError = ERROR_SUCCESS;
    return out;
}

// Blocks until some body is buffered or the transfer ends. The end of the body gives true with
// *read 0, and a failure is reported only after all buffered bytes have been handed out.
bool InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
    if (read) *read = 0;
    auto* r = Live<Request>(request, InternetHandle::Kind::Request);
    if (!r) return Fail(request ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    if (!read || (!buffer && toRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (toRead == 0) return true;
    while (r->Available() == 0 && !r->finished) r->Step();
    if (r->Available() > 0) {
        // For example, toRead 4096 with 10000 bytes available copies 4096; the other 5904 wait for
        // the next call.
        std::size_t n = std::min<std::size_t>(toRead, r->Available());
        std::memcpy(buffer, r->body.data() + r->bodyPos, n);
        r->bodyPos += n;
        *read = static_cast<DWORD>(n);
        t_lastError = ERROR_SUCCESS;
        return true;
    }
    if (r->failure != ERROR_SUCCESS) return Fail(r->failure);
    t_lastError = ERROR_SUCCESS;
    return true;
}

// Only the first close of a handle finds it in the set; a second close fails instead of deleting
// it again. The delete runs outside the lock.
bool InternetCloseHandle(HINTERNET handle) {
    {
        std::lock_guard lock(g_mutex);
        if (!handle || g_liveHandles.erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    t_lastError = ERROR_SUCCESS;
    return true;
}

// With a null handle the value becomes process-wide, and 0 clears it; on a handle it must be
// nonzero. On an open request the connect time-out no longer has any effect, because it was handed
// to libcurl at opening, but Step reads the other two each time.
bool InternetSetOptionA(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
    DWORD Timeouts::*timeout = TimeoutOf(option);
    if (!timeout) return Fail(ERROR_INTERNET_INVALID_OPTION);
    if (!buffer || length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    DWORD value = 0;
    std::memcpy(&value, buffer, sizeof value);
    if (!handle) {
        std::lock_guard lock(g_mutex);
        g_processTimeouts.*timeout = value;
        return true;
    }
    if (value == 0) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(g_mutex);
    if (!g_liveHandles.count(handle)) return Fail(ERROR_INVALID_HANDLE);
    handle->timeouts.*timeout = value;
    return true;
}

// A buffer that is missing or too small gets the needed size in *length. A null handle reports the
// values in effect (defaults and environment included), not only those that were set.
bool InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
    DWORD Timeouts::*timeout = TimeoutOf(option);
    if (!timeout) return Fail(ERROR_INTERNET_INVALID_OPTION);
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    if (!buffer || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    Timeouts t;
    if (!handle) {
        t = ProcessTimeouts();
    } else {
        std::lock_guard lock(g_mutex);
        if (!g_liveHandles.count(handle)) return Fail(ERROR_INVALID_HANDLE);
        t = handle->timeouts;
    }
    DWORD value = t.*timeout;
    std::memcpy(buffer, &value, sizeof value);
    *length = sizeof(DWORD);
    return true;
}

LONG GetLastError() { return t_lastError; }

// Tables that were loaded before stay, so requests already open keep working; the library is
// loaded again at the next opening.
void SetCurlLibrary(std::string soname) {
    std::lock_guard lock(g_curlMutex);
    g_curlLibrary = std::move(soname);
    g_curl = nullptr;
}

}  // namespace plat::inet
