// Writes the page's module of long commands from the command table. The
// file is replaced only when its text changes, so the page is not rebuilt
// for nothing.
#include <cstdio>
#include <string>

#include "backend/command_table.hpp"
#include "os/files.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.ts\n", argv[0]);
        return 2;
    }
    std::string text =
        "// Made by the build from the app's command table (page_commands_ts); not\n"
        "// kept in the sources.\n\n"
        "// Commands whose backend work can run for minutes: the daemon waits up to\n"
        "// 300 s for them, or they fetch twice over the network.\n"
        "export const LONG_COMMANDS: ReadonlySet<string> = new Set([\n";
    for (const auto& c : vorlo::page_commands()) {
        if (c.long_running) text += "  '" + std::string(c.name) + "',\n";
    }
    text += "]);\n";

    const std::filesystem::path out = argv[1];
    if (auto old = vorlo::os::read_file(out, 1 << 20); old && *old == text) return 0;
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (auto w = vorlo::os::write_file_atomic(out, text, 0644); !w) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), w.error().display().c_str());
        return 1;
    }
    return 0;
}
