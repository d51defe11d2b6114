#pragma once
// Fetching one small document by URL into memory: remote HTTPS, plain HTTP
// only towards this machine, and local files. Every failure is a short code
// text that callers pass on as an error code or detail.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlo::http {

// 2 MiB and 4 KiB: a manifest or signature is far smaller, and the transfer
// stops as soon as a body passes this, so an endless answer cannot fill memory.
inline constexpr std::size_t kHttpBodyLimit = 2'101'248;
inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(30);

// Whether "file://" addresses are read: only a fixture run publishes its
// releases as local files, and elsewhere such an address could name a pipe or
// a device of anyone's choosing.
enum class FileUrls { Refused, Taken };

// The scheme is chosen by a case-sensitive byte prefix before any parsing:
//   "file://" + path   with FileUrls::Taken, the whole regular file, at most
//                      kHttpBodyLimit bytes ("TOO_LARGE" past it), opened
//                      without blocking; "FILE:" + the failure kind's text
//                      ("entity not found", "invalid input parameter" for a
//                      FIFO or device, ...); refused as "URL_SCHEME" otherwise
//   "https://", "http://127.0.0.1", "http://localhost" (the host ending
//                      there, at ":", "/" or the end)
//                      a GET with user agent "Brenmoor/" + app_version and a
//                      total time-out; redirects are not followed, proxy
//                      variables and the system's trust roots apply
//   anything else      "URL_SCHEME"
// HTTP failures before the response head is complete: "TIMEOUT", "CONNECT"
// (resolve, connect, TLS handshake or certificate), "PROXY" (the proxy
// answered but refused the tunnel or its handshake), "REQUEST" (the rest);
// a status outside 200-299: "HTTP_" + status, the body unread; any failure
// after the head: "BODY"; a body over kHttpBodyLimit: "TOO_LARGE";
// a client that cannot be set up: "CLIENT"; a transfer ended because `stop`
// was set: "STOPPED" (looked at about once a second at least, so a stalled
// or trickling transfer ends too).
Result<std::string, std::string> http_get(std::string_view url, std::string_view app_version,
                                          std::chrono::milliseconds total_timeout = kHttpTimeout,
                                          FileUrls files = FileUrls::Refused,
                                          const std::atomic<bool>* stop = nullptr);

// The same fetch with its own user agent and, when given, every scheme sent
// through `proxy` (HTTPS tunnelled, certificate checks unchanged); with
// `follow_https_redirects` a redirect is followed only to an "https://"
// address (another one fails as "REQUEST").
struct HttpOptions {
    std::string user_agent;
    std::chrono::milliseconds total_timeout = kHttpTimeout;
    std::string proxy;  // empty: none beyond the proxy variables
    bool follow_https_redirects = false;
    bool any_status = false;  // the body whatever the status, never "HTTP_"
    std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
    std::optional<std::filesystem::path> ca_file;  // trust roots; none: the system's
    long block_size = 0;                           // 0: the client's default
    bool https_only = false;                       // no other protocol, redirects included
    const std::atomic<bool>* stop = nullptr;       // set: the transfer ends as "STOPPED"
};
Result<std::string, std::string> http_get(std::string_view url, const HttpOptions& options);

// The same GET with the body handed over block by block instead of kept in
// memory (no size bound of its own). `on_head` runs once the final head has
// a status the options accept, before any body; either callback stops the
// transfer by answering a failure text, which comes back unchanged. Nothing
// on success; otherwise one of http_get's failure texts.
struct HttpSink {
    std::function<std::optional<std::string>()> on_head;
    std::function<std::optional<std::string>(std::string_view block)> on_block;
};
std::optional<std::string> http_stream(std::string_view url, const HttpOptions& options, const HttpSink& sink);

}  // namespace vorlo::http
