// The archive reader beside the cipher alone: the same sealed chunks of a
// 64 MiB archive (64 files of 1 MiB) read from the file into one buffer and
// opened with EVP calls (BM_VlbakOpenRaw), against the reader's verifying
// pass (BM_VlbakVerify, the thorough clean's read-back), the restore's read
// (BM_VlbakRead: one pass handing every record's data out in pieces, the
// sink committing once the archive verified), and the two-pass read, the
// verifying pass then the one that hands records out, in pieces
// (BM_VlbakReadTwoPass) or whole (BM_VlbakReadWhole). The reader's share is
// the raw time over its time.
// BM_VlbakReadPeak reads a 256 MiB archive once and reports how far the
// resident set grew meanwhile (peak_rss_mib), a memory figure, not a time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/vlbak.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

constexpr std::size_t kFile = 1 << 20;

VlbakKey bench_key() {
    VlbakKey key;
    key.fill(7);
    return key;
}

// The archives, written once per run into a temporary folder.
struct Archives {
    testing::TempDir tmp;
    std::filesystem::path small = tmp / "64.vlbak";
    std::filesystem::path large = tmp / "256.vlbak";

    Archives() {
        write(small, 64);
        write(large, 256);
    }
    static void write(const std::filesystem::path& p, int files) {
        auto w = VlbakWriter::create(p, bench_key());
        if (!w) std::abort();
        std::string data(kFile, '\0');
        for (int i = 0; i < files; ++i) {
            std::memset(data.data(), 'a' + i % 26, data.size());
            if (!w->append(1, ".claude/projects/f" + std::to_string(i), 0644, data)) std::abort();
        }
        if (!w->finish()) std::abort();
    }
};

const Archives& archives() {
    static Archives a;
    return a;
}

// The format's own minimum: every sealed chunk read into one buffer and
// opened in place, nothing decoded.
bool open_raw(const std::filesystem::path& p, const VlbakKey& key, std::vector<unsigned char>& buf) {
    auto fd = os::open_file(p, O_RDONLY);
    if (!fd) return false;
    unsigned char head[14];
    if (::read(fd->get(), head, sizeof head) != sizeof head) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    bool ok = true;
    for (std::uint32_t index = 0; ok; ++index) {
        unsigned char len_bytes[4];
        auto l = os::read_exact(fd->get(), len_bytes, 4);
        if (!l || *l < 4) break;
        const std::size_t len = (std::size_t{len_bytes[0]} << 24) | (std::size_t{len_bytes[1]} << 16) |
                                (std::size_t{len_bytes[2]} << 8) | len_bytes[3];
        auto b = os::read_exact(fd->get(), buf.data(), len);
        if (!b || *b < len) return false;
        unsigned char nonce[12];
        std::memcpy(nonce, head + 6, 8);
        for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<unsigned char>(index >> (8 * (3 - i)));
        int n = 0, f = 0;
        const int body = static_cast<int>(len - 16);
        ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
             EVP_DecryptUpdate(ctx, buf.data(), &n, buf.data(), body) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + body) == 1 &&
             EVP_DecryptFinal_ex(ctx, buf.data() + n, &f) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void BM_VlbakOpenRaw(benchmark::State& state) {
    const auto& a = archives();
    std::vector<unsigned char> buf(vlbak::kMaxSealed);
    for (auto _ : state) {
        if (!open_raw(a.small, bench_key(), buf)) state.SkipWithError("raw open");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kFile));
}

Result<VlbakCounts, std::string> read_whole(const std::filesystem::path& p) {
    std::uint64_t records = 0;
    return vlbak::read(p, bench_key(), [&](VlbakRecord r) {
        benchmark::DoNotOptimize(r.data.data());
        return vlbak::count_record(records, r);
    });
}

void BM_VlbakVerify(benchmark::State& state) {
    const auto& a = archives();
    for (auto _ : state) {
        auto r = vlbak::verify(a.small, bench_key());
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kFile));
}

// Takes the pieces as the restore's writer does, without writing them.
class CountingSink final : public VlbakSink {
public:
    Result<void, std::string> begin(const VlbakEntry&) override { return {}; }
    Result<void, std::string> data(std::string_view piece) override {
        benchmark::DoNotOptimize(piece.data());
        bytes_ += piece.size();
        return {};
    }
    Result<void, std::string> end() override { return {}; }

private:
    std::uint64_t bytes_ = 0;
};

void BM_VlbakRead(benchmark::State& state) {
    const auto& a = archives();
    for (auto _ : state) {
        CountingSink sink;
        auto r = vlbak::read_once(a.small, bench_key(), sink);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kFile));
}

void BM_VlbakReadTwoPass(benchmark::State& state) {
    const auto& a = archives();
    for (auto _ : state) {
        CountingSink sink;
        auto r = vlbak::read(a.small, bench_key(), sink);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kFile));
}

void BM_VlbakReadWhole(benchmark::State& state) {
    const auto& a = archives();
    for (auto _ : state) {
        auto r = read_whole(a.small);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kFile));
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
}

void BM_VlbakReadPeak(benchmark::State& state) {
    const auto& a = archives();
    for (auto _ : state) {
        // Writing 5 resets the peak to the current resident set.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = status_kib("VmRSS");
        auto r = read_whole(a.large);
        if (!r) state.SkipWithError(r.error().c_str());
        state.counters["peak_rss_mib"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    }
}

BENCHMARK(BM_VlbakOpenRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlbakVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlbakRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlbakReadTwoPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlbakReadWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlbakReadPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vorlo
