#pragma once
// What the update tests share: a release signed with a key made for the
// test, a loopback HTTP server for the release files, and a backend that
// trusts that key.
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "base/sha256.hpp"
#include "recording_hooks.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/release_signer.hpp"

namespace vorlo::testing {

inline constexpr const char* kKeyId = "test-key1";
// The bytes of the package the test releases carry.
inline const std::string kPackageBytes = "the package";

// A release document; `url` empty leaves out the package.
inline nlohmann::json release_doc(const std::string& version, const std::string& url = {},
                                  const std::string& bytes = {}) {
    nlohmann::json doc = {{"v", 1},
                          {"iss", kKeyId},
                          {"updated_at", 1765000000},
                          {"version", version},
                          {"notes_url", "https://vorlo.example/notes/" + version}};
    if (!url.empty())
        doc["macos"] = {{"url", url}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    return doc;
}

// Answers GET <path> from a table; anything else is 404. One request per
// connection.
class ReleaseServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    ReleaseServer() : server_([this](int fd) { serve(fd); }) {}

    void put(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

private:
    void serve(int fd) {
        const std::string head = recv_head(fd);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply{404, ""};
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
        }
        send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    }

    std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, int> hits_;
    TcpServer server_;
};

struct UpdateRig : BackendRig {
    KeyPair key;
    ReleaseServer server;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();

    // Publishes the document (and, unless told otherwise, its signature).
    void publish(const std::string& doc, bool signed_doc = true) {
        server.put("/release/latest.json", {200, doc});
        if (signed_doc) server.put("/release/latest.sig", {200, "  " + key.sign(doc) + "\n"});
    }
    BackendConfig update_config() const {
        BackendConfig c = config();
        c.release_url = server.url("/release/latest.json");
        c.release_keys = key.keys(kKeyId);
        c.install_mode = install_mode::DryRun{};  // an install here never relaunches anything
        return c;
    }
    std::shared_ptr<RealBackend> make_started(BackendConfig c, BackendSeams seams = {}) {
        auto b = RealBackend::create(std::move(c), std::move(seams));
        b->start(hooks);
        return b;
    }
    std::shared_ptr<RealBackend> make_started() { return make_started(update_config()); }
    // update-check.json as written; null when it does not parse.
    nlohmann::json record() const {
        return nlohmann::json::parse(slurp(data() / "update-check.json"), nullptr, false);
    }
    int state_events() const {
        int n = 0;
        for (const auto& e : hooks->events()) n += e.event == "state:changed";
        return n;
    }
};

}  // namespace vorlo::testing
