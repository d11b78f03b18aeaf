// Backup throughput: many small files, one large file, and the encryption and decryption of an
// archive (the scrypt key derivation included, once per file).
#include <random>

#include <benchmark/benchmark.h>

#include "backup/backup_crypto.hpp"
#include "backup/run_backup.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

// Half random, half repetitive: Deflate has work to do without the data being incompressible.
std::string sample_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = (i / 64) % 2 ? static_cast<char>(gen()) : 'x';
    return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void run_full(benchmark::State& state, const fs::path& src, const fs::path& dest, std::uint64_t bytes) {
    for (auto _ : state) {
        const auto outcome = run_backup(BackupSpec{src.string(), dest.string(), BackupMode::Full, 0, true, ""});
        if (!outcome.ok) state.SkipWithError(outcome.detail.c_str());
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FullBackupManySmallFiles(benchmark::State& state) {
    testing::TempDir dir;
    const auto files = static_cast<int>(state.range(0));
    constexpr std::size_t kSize = 4096;
    for (int i = 0; i < files; ++i) {
        write_file(dir / ("src/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"), sample_bytes(kSize, i));
    }
    run_full(state, dir / "src", dir / "dest", static_cast<std::uint64_t>(files) * kSize);
}
BENCHMARK(BM_FullBackupManySmallFiles)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullBackupOneLargeFile(benchmark::State& state) {
    testing::TempDir dir;
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    write_file(dir / "src/large.bin", sample_bytes(size, 7));
    run_full(state, dir / "src", dir / "dest", size);
}
BENCHMARK(BM_FullBackupOneLargeFile)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptArchive(benchmark::State& state) {
    testing::TempDir dir;
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    write_file(dir / "plain.zip", sample_bytes(size, 3));
    for (auto _ : state) {
        if (!encrypt_archive(dir / "plain.zip", dir / "sealed.qvbak", "password")) state.SkipWithError("encrypt");
        state.PauseTiming();
        fs::remove(dir / "sealed.qvbak");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncryptArchive)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptArchive(benchmark::State& state) {
    testing::TempDir dir;
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    write_file(dir / "plain.zip", sample_bytes(size, 3));
    if (!encrypt_archive(dir / "plain.zip", dir / "sealed.qvbak", "password")) state.SkipWithError("encrypt");
    for (auto _ : state) {
        if (!decrypt_archive(dir / "sealed.qvbak", dir / "back.zip", "password")) state.SkipWithError("decrypt");
        state.PauseTiming();
        fs::remove(dir / "back.zip");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecryptArchive)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
