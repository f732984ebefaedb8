#pragma once
// HTTP GET of a whole web address in the shape of WinINet: a session handle from InternetOpen,
// a request handle from InternetOpenUrl, the body read block by block with InternetReadFile.
//
// There is no local cache: every body comes from the server. INTERNET_FLAG_RELOAD adds
// "Pragma: no-cache" and "Cache-Control: no-cache", so that no proxy on the way answers from
// its cache either. Blanks in the request target are sent as %20, as WinINet sends them.
// Redirects are followed, http and https only. The HTTP status is not judged: an error page's
// body is read like any other.
//
// Time-outs, as WinINet applies them when a program sets none: 60 s to establish the
// connection, 30 s of silence while waiting for the reply or the next part of the body. Silence
// starts again with every byte, so a server that sends a byte now and then, or without end,
// would hold its reader for ever; unlike WinINet, this layer therefore also bounds the whole
// answer: 30 s from the first connection to the end of the body, redirects included, however
// the caller paces its reads. Past a time-out InternetOpenUrl or InternetReadFile fails with
// ERROR_INTERNET_TIMEOUT, the bytes before it having been delivered. They can be changed
//   - per handle or for the whole process (null handle) with InternetSetOption and
//     INTERNET_OPTION_CONNECT_TIMEOUT / INTERNET_OPTION_RECEIVE_TIMEOUT /
//     INTERNET_OPTION_ANSWER_TIMEOUT, in milliseconds;
//   - for sessions opened afterwards by the environment variables
//     KESTROVAN_INET_CONNECT_TIMEOUT, KESTROVAN_INET_RECEIVE_TIMEOUT and
//     KESTROVAN_INET_ANSWER_TIMEOUT (milliseconds), which the process-wide InternetSetOption
//     value overrides.
// 0xFFFFFFFF means no limit; 0 given for the process removes its value again.
//
// The size of a body is not limited here: its reader knows how much of what it reads is
// plausible, and stops reading there.
#include <cstdint>

#include "platform/machine/win32.h"

namespace plat::inet {

struct InternetHandle;
using HINTERNET = InternetHandle*;

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;  // proxy from the environment
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;     // never a proxy
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;      // the proxy named in InternetOpen

inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;

inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
// This layer's own option, numbered apart from WinINet's: WinINet has none for the whole answer.
inline constexpr DWORD INTERNET_OPTION_ANSWER_TIMEOUT = 0x10000;

inline constexpr DWORD kDefaultConnectTimeoutMs = 60000;
inline constexpr DWORD kDefaultReceiveTimeoutMs = 30000;
inline constexpr DWORD kDefaultAnswerTimeoutMs = 30000;
inline constexpr DWORD kNoTimeout = 0xFFFFFFFFu;

// WinINet's error numbers for the failures this layer tells apart.
inline constexpr LONG ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr LONG ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr LONG ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr LONG ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr LONG ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr LONG ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr LONG ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr LONG ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr LONG ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr LONG ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr LONG ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr LONG ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr LONG ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// A session with the agent text sent in every request. Null on failure.
HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy,
                        const char* proxyBypass, DWORD flags);

// Sends the GET and waits for the reply's headers. Null when the address is not understood,
// the server cannot be reached, it closes, stays silent or takes too long before answering;
// GetLastError says which. headers (headersLength characters, or up to the NUL when -1) are
// added to the request.
HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, std::uintptr_t context);

// Copies up to toRead bytes of the body into buffer. True with *read = 0 at the end of the
// body; false when the transfer broke (the bytes before the break have been delivered).
bool InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);

// Closes a session or request handle. False for a handle that is not open.
bool InternetCloseHandle(HINTERNET handle);

// Time-out options (a DWORD of milliseconds) of a handle, or of the process when handle is
// null. False with ERROR_INTERNET_INVALID_OPTION for other options.
bool InternetSetOptionA(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
bool InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* length);

// The error of this thread's last failed call of this layer.
LONG GetLastError();

}  // namespace plat::inet
