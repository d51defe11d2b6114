#pragma once
// What a hostile or unlucky machine does to a running operation: a disk that
// fills up, another process of the same user swapping a folder for a link
// while the operation works in it, and file names no list of lines or fields
// holds as they are.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/files.hpp"

namespace vorlo::testing {

// File names, each legal on every file system we run on, that break a reader
// taking names for lines, " | "-separated fields or UTF-8 text: a line feed
// and a carriage return, a backslash (and one before an "n"), the separator
// with text after it that looks like a stored path, bytes that are not
// UTF-8, and blanks at either end.
inline const std::vector<std::string>& hostile_names() {
    static const std::vector<std::string> names = {
        "a\nb.txt", "c\\d\\n.txt", "x | files | y", "caf\xe9 \xff.txt", " two  blanks ", "cr\r",
    };
    return names;
}

// The password every proxy value of hostile_proxy_values() holds.
inline constexpr const char* kHostilePassword = "Zq7-s3cr3T";

// Proxy settings whose password some URL reader takes (the WHATWG parser
// skips any slashes and backslashes after "http:", curl one to three
// slashes, Go's and curl's proxy readers put "http://" before a text with
// no slash after its colon), written so that a masker looking for "://"
// misses it: one slash, backslashes, no slash, no scheme, a later "://" in
// the query, a tab in the scheme, an "@" after the host.
inline const std::vector<std::string>& hostile_proxy_values() {
    static const std::vector<std::string> values = {
        "http:/user:Zq7-s3cr3T@proxy.corp:3128/pac?u=http://x",
        "http:\\\\user:Zq7-s3cr3T@proxy.corp:3128",
        "http:\\user:Zq7-s3cr3T@proxy.corp:3128/pac?u=http://x",
        "http:user:Zq7-s3cr3T@proxy.corp:3128",
        "http:user:Zq7-s3cr3T@proxy.corp:3128/?next=https://login.example/",
        "user:Zq7-s3cr3T@proxy.corp:3128",
        "HTTP:///user:Zq7-s3cr3T@proxy.corp:3128?a=b://c",
        "socks5:/user:Zq7-s3cr3T@203.0.113.7:1080?u=socks5://x",
        "ht\ttp://user:Zq7-s3cr3T@proxy.corp:3128",
        "http://user:Zq7-s3cr3T@proxy.corp:3128@mirror.example/?u=http://y",
    };
    return values;
}

// A full disk, for as long as it lives: no file this process writes can grow
// past `bytes` (RLIMIT_FSIZE), and a write that would fails with EFBIG, as
// one on a full disk fails with ENOSPC (SIGXFSZ is ignored meanwhile). Files
// already larger stay readable. Only the soft limit moves, so it is put back.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
        rlimit cap = old_;
        cap.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

// Swaps the folder `dir` for a link to `outside` and back, in a loop on a
// thread of its own, until stopped (or destroyed), with the real folder
// always put back at the end. The folder is moved aside, not removed, so
// whatever an operation wrote into it stays to be looked at.
class LinkSwapper {
public:
    LinkSwapper(std::filesystem::path dir, std::filesystem::path outside)
        : dir_(std::move(dir)), outside_(std::move(outside)) {}
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;
    ~LinkSwapper() { stop(); }

    void start() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            const std::filesystem::path aside = dir_.string() + ".aside";
            std::error_code ec;
            while (!stop_.load()) {
                if (!os::rename_entry(dir_, aside)) break;
                std::filesystem::create_directory_symlink(outside_, dir_, ec);
                if (!ec) {
                    ++swaps_;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    std::filesystem::remove(dir_, ec);
                }
                (void)os::rename_entry(aside, dir_);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // How many times the link was in place so far.
    int swaps() const { return swaps_.load(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path outside_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

// API bases a user (or a process of theirs) may hand the settings, each of
// which must be refused: control and invisible characters, a credential or
// another host hidden in the authority, no host at all, and a megabyte of
// path.
struct HostileBase {
    const char* name;
    std::string text;
};
inline const std::vector<HostileBase>& hostile_api_bases() {
    static const std::vector<HostileBase> bases = {
        {"NUL", std::string("https://api.anthropic.com") + '\0' + "/x"},
        {"ESC", "https://api.anthropic.com/\x1b[31m"},
        {"DEL", "https://api.anthropic.com/\x7f"},
        {"line break", "https://api.anthropic.com/\r\nX-Injected: 1"},
        {"tab", "https://api.anthropic.com/\tx"},
        {"zero-width space", "https://api.anthro\xe2\x80\x8bpic.com"},
        {"byte-order mark first", "\xef\xbb\xbfhttps://api.anthropic.com"},
        {"byte-order mark inside", "https://api.anthropic.com/\xef\xbb\xbf"},
        {"right-to-left override", "https://api.anthropic.com/\xe2\x80\xaemoc.live"},
        {"no-break space", "https://api.anthropic.com/\xc2\xa0"},
        {"no host", "https:///etc/passwd"},
        {"another host after @", "https://api.anthropic.com@evil.example"},
        {"user and password", "https://user:password@gw.example.org/v1"},
        {"@ after a backslash", "https://api.anthropic.com\\@evil.example"},
        {"query", "https://gw.example.org/v1?key=secret"},
        {"fragment", "https://gw.example.org/v1#x"},
        {"plain http", "http://gw.example.org"},
        {"scheme alone", "https://"},
        {"space in the host", "https://gw example.org"},
        {"label starting with -", "https://-gw.example.org"},
        {"not an IPv4 address", "https://999.0.0.1"},
        {"port 0", "https://gw.example.org:0"},
        {"port past 65535", "https://gw.example.org:65536"},
        {"bad percent escape", "https://gw.example.org/%zz"},
        {"a megabyte of path", "https://gw.example.org/" + std::string(1 << 20, 'a')},
    };
    return bases;
}

}  // namespace vorlo::testing
