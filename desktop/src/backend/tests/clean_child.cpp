// Runs one normal clean of a home with a cap on the size of any file it
// writes, so a test can have it killed (SIGXFSZ) part way through the
// backup: clean_child HOME DATA_DIR MAX_FILE_BYTES.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "backend/real_backend.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: clean_child HOME DATA_DIR MAX_FILE_BYTES\n", stderr);
        return 64;
    }
    const rlim_t cap = std::strtoull(argv[3], nullptr, 10);
    const rlimit limit{cap, cap};
    const rlimit no_core{0, 0};  // the kill must leave no core file behind
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) return 71;
    vorlo::BackendConfig c;
    c.home = argv[1];
    c.data_dir = argv[2];
    c.payload_dir = c.data_dir / "payload";
    c.socket_path = c.data_dir / "d.sock";
    c.app_version = "0.1.7";
    c.install_mode = vorlo::install_mode::DryRun{};
    auto backend = vorlo::RealBackend::create(c);
    auto answer = backend->call("clean.run", nlohmann::json::object());
    std::printf("%s\n", answer.ok() ? answer->dump().c_str() : answer.error().dump().c_str());
    return 0;
}
