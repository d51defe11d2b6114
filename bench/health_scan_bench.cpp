// The check-up's app-side scan (health_scan::run, a quick check-up) over a
// generated home of 1,000, 10,000 or 100,000 files placed where it looks (half launch
// agents, a quarter on the Desktop, a quarter fish start-up files), against
// `find` listing the same tree (BM_FindTree). The scan's time over find's is
// the figure; it should stay at 2 or less, for every size alike.
//
// Two floors of that figure, in the same run: the process listing every scan
// makes (BM_ProcessListing, the scan's own call), and the kernel's part of
// the reads (BM_ReadPlacedFiles: each launch agent and fish file opened, read
// and closed on one thread, nothing looked at).
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "backend/health_scan.hpp"
#include "backend/health_tools.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

struct Home {
    testing::TempDir tmp;
    fs::path home = tmp / "Users/alice";

    explicit Home(int files) {
        const fs::path agents = home / "Library/LaunchAgents";
        const fs::path desktop = home / "Desktop";
        const fs::path fish = home / ".config/fish/conf.d";
        for (const auto& d : {agents, desktop, fish}) fs::create_directories(d);
        for (int i = 0; i < files; ++i) {
            const std::string n = std::to_string(i);
            if (i % 4 < 2) {
                testing::spit(agents / ("com.example.agent" + n + ".plist"),
                              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>"
                              "com.example.agent" + n + "</string><key>ProgramArguments</key><array><string>"
                              "/usr/local/bin/tool</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
            } else if (i % 4 == 2) {
                testing::spit(desktop / ("note" + n + ".txt"), "a note\n");
            } else {
                testing::spit(fish / ("f" + n + ".fish"), "set -gx EDITOR vim\nalias ll 'ls -l'\n");
            }
        }
    }
};

const Home& home_of(int files) {
    static std::map<int, std::unique_ptr<Home>> homes;
    auto& h = homes[files];
    if (!h) h = std::make_unique<Home>(files);
    return *h;
}

void BM_HealthScan(benchmark::State& state) {
    const Home& h = home_of(static_cast<int>(state.range(0)));
    health_scan::ScanRequest request;
    request.home = h.home;
    request.english = true;
    for (auto _ : state) {
        auto outcome = health_scan::run(request);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FindTree(benchmark::State& state) {
    const Home& h = home_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = testing::run_program({"/usr/bin/find", h.home.string()}, {"PATH=/usr/bin:/bin"}, "");
        if (r.status != 0) state.SkipWithError("find");
        benchmark::DoNotOptimize(r.out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ProcessListing(benchmark::State& state) {
    for (auto _ : state) {
        auto out = health::run_with_deadline("/bin/ps", {"-axo", "comm="}, 3);
        if (!out || !out->success) state.SkipWithError("ps");
        benchmark::DoNotOptimize(out);
    }
}

void BM_ReadPlacedFiles(benchmark::State& state) {
    const Home& h = home_of(static_cast<int>(state.range(0)));
    std::vector<std::pair<fs::path, std::vector<std::string>>> folders;
    for (const char* sub : {"Library/LaunchAgents", ".config/fish/conf.d"}) {
        auto entries = os::folder_entries(h.home / sub, false);
        if (!entries) return state.SkipWithError("list");
        auto& names = folders.emplace_back(h.home / sub, std::vector<std::string>{}).second;
        for (auto& e : *entries) names.push_back(std::move(e.name));
    }
    char buf[4096];
    for (auto _ : state) {
        for (const auto& [dir, names] : folders) {
            auto folder = os::open_file(dir, O_RDONLY | O_DIRECTORY);
            if (!folder) return state.SkipWithError("open folder");
            for (const auto& name : names) {
                auto fd = os::open_file_at(folder->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
                if (!fd) return state.SkipWithError("open");
                benchmark::DoNotOptimize(os::read_head(fd->get(), buf, sizeof buf));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_HealthScan)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlacedFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlo
