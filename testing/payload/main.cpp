// fixture-payload DIR VASTELD SING_BOX QUILLET DORMIT SARKEL: writes the
// payload folder a fixture install takes (the given wrap tools, daemon and
// engine programs, the manifest of their digests), for `make run`.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "testing/files.hpp"
#include "testing/payload.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: fixture-payload DIR VASTELD SING_BOX QUILLET DORMIT SARKEL\n");
        return 2;
    }
    const fs::path dir = argv[1];
    for (const char* arg : {argv[2], argv[3], argv[4], argv[5], argv[6]}) {
        const fs::path program = arg;
        std::error_code ec;
        if (!fs::is_regular_file(program, ec) || fs::file_size(program, ec) == 0) {
            std::fprintf(stderr, "fixture-payload: not a program: %s\n", program.c_str());
            return 2;
        }
    }
    vorlo::testing::write_built_payload(dir, argv[2], argv[3], argv[4], argv[5], argv[6]);
    // Outside a test the file helpers report to no one: check what landed.
    for (const char* name : {"dormit", "sarkel", "quillet", "sing-box", "vasteld", "wrap-manifest.json"}) {
        if (vorlo::testing::slurp(dir / name).empty()) {
            std::fprintf(stderr, "fixture-payload: could not write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    return 0;
}
