#include "backend/http_get.hpp"

#include <fcntl.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo::http {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<std::string, std::string> read_file(const std::string& path) {
    auto bytes = os::read_file(path, kHttpBodyLimit);
    if (bytes) return std::move(*bytes);
    if (bytes.error().code == os::kFileTooLarge) return unexpected(std::string("TOO_LARGE"));
    return unexpected("FILE:" + std::string(os::error_kind_text(bytes.error().err)));
}

struct Transfer {
    CURL* curl = nullptr;
    const HttpSink* sink = nullptr;
    bool following = false;    // redirect heads are not final
    bool any_status = false;   // the body is wanted whatever the status
    bool head_done = false;    // the final response's head has arrived
    long refused_status = 0;   // a status outside 200-299 stopped the transfer
    std::optional<std::string> failure;  // a sink's answer that stopped the transfer
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;  // `stop` ended the transfer
};

// libcurl calls this often while data flows and about once a second while
// none does; an answer other than 0 aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->stop || !t->stop->load()) return 0;
    t->stopped = true;
    return 1;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    if (line != "\r\n" && line != "\n") return len;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;  // an interim 1xx head; the final one follows
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (t->following && redirect) return len;
    t->head_done = true;
    if (status > 299 && !t->any_status) {
        t->refused_status = status;
        return 0;  // stops the transfer before the body
    }
    if (t->sink->on_head) {
        t->failure = t->sink->on_head();
        if (t->failure) return 0;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->failure = t->sink->on_block(std::string_view(data, len));
    return t->failure ? 0 : len;
}

bool is_connect_failure(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE: return true;
        default: return false;
    }
}

std::optional<std::string> transfer(const std::string& url, const HttpOptions& options, const HttpSink& sink) {
    static std::once_flag global_init;
    static CURLcode init_code = CURLE_OK;
    std::call_once(global_init, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) return "CLIENT";

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return "CLIENT";
    Transfer t;
    t.curl = curl.get();
    t.sink = &sink;
    t.following = options.follow_https_redirects;
    t.any_status = options.any_status;
    const std::string ca = options.ca_file ? options.ca_file->string() : std::string();
    bool set = true;
    auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(curl.get(), o, v) == CURLE_OK; };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_USERAGENT, options.user_agent.c_str());
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    if (options.connect_timeout.count() > 0)
        opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.block_size > 0) opt(CURLOPT_BUFFERSIZE, options.block_size);
    if (options.https_only) opt(CURLOPT_PROTOCOLS_STR, "https");
    if (options.ca_file) opt(CURLOPT_CAINFO, ca.c_str());
    if (!options.proxy.empty()) {
        opt(CURLOPT_PROXY, options.proxy.c_str());
        opt(CURLOPT_NOPROXY, "");  // every host, whatever NO_PROXY says
    }
    if (options.follow_https_redirects) {
        opt(CURLOPT_FOLLOWLOCATION, 1L);
        opt(CURLOPT_MAXREDIRS, 5L);
        opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    opt(CURLOPT_NOSIGNAL, 1L);  // called from worker threads
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (options.stop) {
        if (options.stop->load()) return "STOPPED";
        t.stop = options.stop;
        opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
        opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
        opt(CURLOPT_NOPROGRESS, 0L);
    }
    if (!set) return "CLIENT";

    const CURLcode code = curl_easy_perform(curl.get());
    if (t.stopped) return "STOPPED";
    if (t.failure) return t.failure;
    if (t.refused_status) return "HTTP_" + std::to_string(t.refused_status);
    if (code == CURLE_OK) return std::nullopt;
    if (t.head_done) return "BODY";
    if (code == CURLE_OPERATION_TIMEDOUT) return "TIMEOUT";
    if (is_connect_failure(code)) return "CONNECT";
    // A proxy that answered and would not open the tunnel (its upstream
    // could not resolve or reach the host) is not a broken request.
    long connect_status = 0;
    if (curl_easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status) != CURLE_OK) connect_status = 0;
    if (code == CURLE_PROXY || connect_status > 299) return "PROXY";
    return "REQUEST";
}

// Plain HTTP only towards this machine: the host must end right after the
// loopback name, so "http://127.0.0.1.example.org" is not taken for it.
bool local_http(std::string_view url) {
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
        if (!starts_with(url, prefix)) continue;
        const std::string_view rest = url.substr(prefix.size());
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
    return false;
}

}  // namespace

Result<std::string, std::string> http_get(std::string_view url, std::string_view app_version,
                                          std::chrono::milliseconds total_timeout, FileUrls files,
                                          const std::atomic<bool>* stop) {
    constexpr std::string_view kFile = "file://";
    if (starts_with(url, kFile)) {
        if (files != FileUrls::Taken) return unexpected(std::string("URL_SCHEME"));
        return read_file(std::string(url.substr(kFile.size())));
    }
    return http_get(url, HttpOptions{.user_agent = "Brenmoor/" + std::string(app_version),
                                     .total_timeout = total_timeout,
                                     .stop = stop});
}

Result<std::string, std::string> http_get(std::string_view url, const HttpOptions& options) {
    std::string body;
    const HttpSink keep{.on_head = {}, .on_block = [&](std::string_view block) -> std::optional<std::string> {
        if (body.size() + block.size() > kHttpBodyLimit) return "TOO_LARGE";
        body.append(block);
        return std::nullopt;
    }};
    if (auto failed = http_stream(url, options, keep)) return unexpected(std::move(*failed));
    return body;
}

std::optional<std::string> http_stream(std::string_view url, const HttpOptions& options, const HttpSink& sink) {
    if (starts_with(url, "https://") || local_http(url)) return transfer(std::string(url), options, sink);
    return "URL_SCHEME";
}

}  // namespace vorlo::http
