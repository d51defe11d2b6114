// The archive writer beside the cipher alone: 16 KiB pieces through
// VlbakWriter into /dev/null, against EVP_EncryptUpdate over 16 KiB blocks in
// one context. The writer's share (loop time over writer time, both CPU time)
// should stay at 0.70 or more.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "backend/vlbak.hpp"

namespace vorlo {
namespace {

constexpr std::size_t kBlock = 16 * 1024;
constexpr std::size_t kBlocks = 4096;  // 64 MiB a pass

void BM_EvpLoop(benchmark::State& state) {
    VlbakKey key;
    key.fill(7);
    unsigned char iv[12] = {};
    std::vector<unsigned char> buf(kBlock, 0x5a);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBlocks; ++i) {
            int n = 0;
            EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kBlock));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBlocks));
}

void BM_VlbakWriter(benchmark::State& state) {
    VlbakKey key;
    key.fill(7);
    const std::string block(kBlock, 'Z');
    for (auto _ : state) {
        auto w = VlbakWriter::over(os::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), "/dev/null", key);
        if (!w) {
            state.SkipWithError(w.error().c_str());
            return;
        }
        for (std::size_t i = 0; i < kBlocks; ++i) {
            if (!w->write(block)) state.SkipWithError("write");
        }
        if (!w->seal_chunk()) state.SkipWithError("seal");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBlocks));
}

BENCHMARK(BM_EvpLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_VlbakWriter)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
}  // namespace vorlo
