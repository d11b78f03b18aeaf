// Backups and restores: a mixed data set and many small files, each against `zip -r -6` and
// `tar | pigz -6` on the same files and the same CPUs, their restores against `unzip -q` of the
// same archives, one large file, encryption and
// decryption, the memory of a restore of one large entry, the extraction of many small files, and
// encrypted backups killed at random moments.
//
// The data sets are small by default so that the test command's token run stays short;
// `--full-size` uses the sizes the figures are quoted for (about 1 GB of mixed files, 100,000
// and 300,000 small files, one file of 1 GiB, a 1.1 GiB entry). Run with
// `--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true` for interleaved pairs. The other tools are passed over where they are not
// installed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "backup/backup_crypto.hpp"
#include "backup/backup_kill_loop.hpp"
#include "backup/file_io.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "clock/clock.hpp"
#include "process_cpu.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

bool full_size = false;

std::uint64_t mixed_set_bytes() { return (full_size ? 1024ULL : 32ULL) << 20; }
std::uint64_t large_entry_bytes() { return full_size ? 1126ULL << 20 : 64ULL << 20; }

// Half random, half repetitive: Deflate has work to do without the data being incompressible.
std::string sample_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = (i / 64) % 2 ? static_cast<char>(gen()) : 'x';
    return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Sources of content with different compressibility: text, half-structured binary data, random
// bytes.
struct Pools {
    std::string text, binary, random;
    explicit Pools(std::mt19937_64& gen) {
        static const char* const kWords[] = {"备份", "the", "task", "scheduler", "value", "=", "{", "}", "\n",
                                              "error", "2024-06-01", "config", "状态", "id", ":", "ok", "\t"};
        while (text.size() < (4u << 20)) {
            text += kWords[gen() % std::size(kWords)];
            text += ' ';
        }
        binary.resize(4u << 20);
        random.resize(4u << 20);
        for (std::size_t i = 0; i < binary.size(); i += 8) {
            const std::uint64_t r = gen(), s = gen();
            std::memcpy(&random[i], &r, 8);
            const std::uint64_t half = (i / 512) % 2 ? s : (s & 0x0F0F0F0F0F0F0F0FULL);
            std::memcpy(&binary[i], &half, 8);
        }
    }
    // `size` bytes of one kind, from slices at random places.
    std::string content(std::size_t size, std::mt19937_64& gen) const {
        const std::string& pool = gen() % 10 < 6 ? text : gen() % 2 ? binary : random;
        std::string out;
        out.reserve(size);
        while (out.size() < size) {
            const std::size_t len = std::min<std::size_t>(size - out.size(), 4096 + gen() % 61440);
            out.append(pool, gen() % (pool.size() - len), len);
        }
        return out;
    }
};

// About `total` bytes: a quarter in small files (1-128 KiB), half in medium ones (1-9 MiB), a
// quarter in two large ones, spread over folders.
void write_mixed_set(const fs::path& root, std::uint64_t total) {
    std::mt19937_64 gen(42);
    const Pools pools(gen);
    std::uint64_t small = 0, medium = 0;
    for (int i = 0; small < total / 4; ++i) {
        const std::size_t size = 1024 + gen() % (127 * 1024);
        write_file(root / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i) + ".txt"),
                   pools.content(size, gen));
        small += size;
    }
    for (int i = 0; medium < total / 2; ++i) {
        const std::size_t size = (1u << 20) + gen() % (8u << 20);
        write_file(root / ("m" + std::to_string(i % 5)) / ("m" + std::to_string(i) + ".bin"),
                   pools.content(size, gen));
        medium += size;
    }
    for (int i = 0; i < 2; ++i) {
        write_file(root / ("large" + std::to_string(i) + ".dat"), pools.content(total / 8, gen));
    }
}

// Written out and every file read once before anything is timed: the first tool would otherwise
// race the writeback, and pay alone for the access times that the first read of a new file writes.
void settle(const fs::path& root) {
    ::sync();
    std::string buffer(1 << 20, '\0');
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const UniqueFd fd(::open(e.path().c_str(), O_RDONLY));
        while (::read(fd.get(), buffer.data(), buffer.size()) > 0) {
        }
    }
}

// The mixed set, made once for every benchmark that uses it.
const fs::path& mixed_set() {
    static const testing::TempDir dir;
    static const fs::path root = [] {
        write_mixed_set(dir / "data", mixed_set_bytes());
        settle(dir / "data");
        return dir / "data";
    }();
    return root;
}

// Peak resident memory from now on: the high-water mark is reset, then read back.
struct PeakMemory {
    static std::uint64_t status_kib(const char* key) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
        }
        return 0;
    }
    std::uint64_t start_kib;
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_kib = status_kib("VmRSS:");
    }
    double grown_mib() const { return static_cast<double>(status_kib("VmHWM:") - start_kib) / 1024.0; }
};

// Runs one backup per iteration, encrypted with the format's work factor when there is a
// password; the peak memory it adds, that beyond a fixed 64 MiB for each of `files` files, and the
// CPU time of all its threads.
void run_full(benchmark::State& state, const fs::path& src, const fs::path& dest, std::uint64_t bytes,
              std::uint64_t files, unsigned workers = default_zip_workers(), const std::string& password = "") {
    double peak = 0;
    double cpu = 0;
    for (auto _ : state) {
        const PeakMemory memory;
        const double start = bench::process_cpu_seconds();
        const auto outcome = run_backup(BackupSpec{src.string(), dest.string(), BackupMode::Full, 0, true, password},
                                        *real_clock(), BackupTuning{workers, {}});
        cpu += bench::process_cpu_seconds() - start;
        peak = std::max(peak, memory.grown_mib());
        if (!outcome.ok) {
            state.SkipWithError(outcome.detail.c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_MiB"] = peak;
    state.counters["cpu_s"] = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["B_per_file_over_64MiB"] = std::max(0.0, (peak - 64.0) * 1048576.0 / static_cast<double>(files));
}

std::pair<std::uint64_t, std::uint64_t> tree_bytes_and_files(const fs::path& root) {
    std::uint64_t total = 0, files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            total += e.file_size();
            ++files;
        }
    }
    return {total, files};
}

void BM_FullBackupMixed(benchmark::State& state) {
    const auto& src = mixed_set();
    const testing::TempDir out;
    const auto [bytes, files] = tree_bytes_and_files(src);
    run_full(state, src, out / "dest", bytes, files, static_cast<unsigned>(state.range(0)));
}
BENCHMARK(BM_FullBackupMixed)->ArgName("workers")->Arg(1)->Arg(default_zip_workers())->Unit(benchmark::kSecond)
    ->UseRealTime()->Iterations(1);

// CPU time of the children waited for so far.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `script` in /bin/sh in `folder`, its output discarded; false when it fails.
bool run_shell(const fs::path& folder, const std::string& script) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another tool's archive of the folder `src`, one per iteration: `zip -r -6`, or `tar | pigz -6`
// on as many threads as the backup's workers.
enum class Tool { Zip, TarPigz };

void run_tool(benchmark::State& state, Tool tool, const fs::path& src) {
    const char* needed = tool == Tool::Zip ? "/usr/bin/zip" : "/usr/bin/pigz";
    if (::access(needed, X_OK) != 0) {
        state.SkipWithError((std::string(needed) + " is not installed").c_str());
        for (auto _ : state) {
        }
        return;
    }
    const testing::TempDir out;
    const std::string folder = src.filename().string();
    const std::string script =
        tool == Tool::Zip ? "zip -r -6 -q '" + (out / "out.zip").string() + "' '" + folder + "'"
                          : "tar -cf - '" + folder + "' | pigz -6 -p " + std::to_string(default_zip_workers()) +
                                " > '" + (out / "out.tar.gz").string() + "'";
    double cpu = 0;
    for (auto _ : state) {
        const double start = children_cpu_seconds();
        const bool ran = run_shell(src.parent_path(), script);
        cpu += children_cpu_seconds() - start;
        if (!ran) {
            state.SkipWithError("the tool failed");
            break;
        }
        state.PauseTiming();
        fs::remove(out / (tool == Tool::Zip ? "out.zip" : "out.tar.gz"));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes_and_files(src).first));
    state.counters["cpu_s"] = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_ZipCommandMixed(benchmark::State& state) { run_tool(state, Tool::Zip, mixed_set()); }
BENCHMARK(BM_ZipCommandMixed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_TarPigzMixed(benchmark::State& state) { run_tool(state, Tool::TarPigz, mixed_set()); }
BENCHMARK(BM_TarPigzMixed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Small files of 1-8 KiB over 100 folders (about 4.6 KB each on average), made once per count.
fs::path small_files(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<testing::TempDir>> made;
    auto& dir = made[count];
    if (!dir) {
        dir = std::make_unique<testing::TempDir>();
        std::mt19937_64 gen(static_cast<unsigned>(count));
        const Pools pools(gen);
        for (std::int64_t i = 0; i < count; ++i) {
            write_file(dir->path() / "small" / ("dir" + std::to_string(i % 100)) / ("file-" + std::to_string(i) + ".txt"),
                       pools.content(1024 + gen() % 7168, gen));
        }
        settle(dir->path() / "small");
    }
    return dir->path() / "small";
}

std::vector<std::int64_t> small_file_counts() {
    return full_size ? std::vector<std::int64_t>{100000, 300000} : std::vector<std::int64_t>{2000};
}

// The second argument: encrypted (1) or plain (0).
std::string password_of(const benchmark::State& state, int arg) { return state.range(arg) != 0 ? "password" : ""; }

void BM_FullBackupManySmallFiles(benchmark::State& state) {
    const auto src = small_files(state.range(0));
    const testing::TempDir out;
    const auto [bytes, files] = tree_bytes_and_files(src);
    run_full(state, src, out / "dest", bytes, files, default_zip_workers(), password_of(state, 1));
}

void BM_ZipCommandManySmallFiles(benchmark::State& state) { run_tool(state, Tool::Zip, small_files(state.range(0))); }

void BM_TarPigzManySmallFiles(benchmark::State& state) {
    run_tool(state, Tool::TarPigz, small_files(state.range(0)));
}

// One file of 64 MiB (1 GiB at full size) alone in its folder, made once.
const fs::path& one_large_file() {
    static const testing::TempDir dir;
    static const fs::path root = [] {
        write_file(dir / "large" / "large.bin", sample_bytes((full_size ? 1024ULL : 64ULL) << 20, 7));
        settle(dir / "large");
        return dir / "large";
    }();
    return root;
}

void BM_FullBackupOneLargeFile(benchmark::State& state) {
    const testing::TempDir out;
    const auto [bytes, files] = tree_bytes_and_files(one_large_file());
    run_full(state, one_large_file(), out / "dest", bytes, files, default_zip_workers(), password_of(state, 0));
}
BENCHMARK(BM_FullBackupOneLargeFile)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Iterations(1);

void BM_TarPigzOneLargeFile(benchmark::State& state) { run_tool(state, Tool::TarPigz, one_large_file()); }
BENCHMARK(BM_TarPigzOneLargeFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// `plain` encrypted into the file `sealed` as a backup writes it, a MiB at a time.
bool seal_file(const std::string& plain, const fs::path& sealed) {
    const UniqueFd out(::open(sealed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ArchiveSeal seal(out.get(), "password");
    for (std::size_t at = 0; at < plain.size(); at += 1 << 20) {
        if (!seal.append(std::string_view(plain).substr(at, 1 << 20))) return false;
    }
    return seal.finish().ok();
}

// With the key derivation, which takes most of the time of a small archive.
void BM_EncryptArchive(benchmark::State& state) {
    testing::TempDir dir;
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string plain = sample_bytes(size, 3);
    for (auto _ : state) {
        if (!seal_file(plain, dir / "sealed.qvbak")) state.SkipWithError("encrypt");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncryptArchive)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptArchive(benchmark::State& state) {
    testing::TempDir dir;
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    if (!seal_file(sample_bytes(size, 3), dir / "sealed.qvbak")) state.SkipWithError("encrypt");
    for (auto _ : state) {
        const UniqueFd back(::open((dir / "back.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!decrypt_archive(dir / "sealed.qvbak", back.get(), "password")) {
            state.SkipWithError("decrypt");
            break;
        }
        state.PauseTiming();
        fs::remove(dir / "back.zip");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecryptArchive)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// One large entry restored from its encrypted backup: memory beyond the key derivation's
// 128 MiB (N 2^17, r 8) is what the restore itself holds.
void BM_RestoreOneLargeEntry(benchmark::State& state) {
    const testing::TempDir dir;
    const std::uint64_t size = large_entry_bytes();
    {
        std::mt19937_64 gen(5);
        const Pools pools(gen);
        fs::create_directories(dir / "src");
        std::ofstream out(dir / "src/large.bin", std::ios::binary);
        for (std::uint64_t left = size; left > 0;) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 16u << 20));
            out << pools.content(chunk, gen);
            left -= chunk;
        }
    }
    const auto outcome = run_backup(BackupSpec{(dir / "src").string(), (dir / "out").string(), BackupMode::Full, 0,
                                               true, "pw"},
                                    *real_clock());
    if (!outcome.ok) state.SkipWithError(outcome.detail.c_str());
    fs::remove_all(dir / "src");
    fs::path sealed;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().string().ends_with(".qvbak")) sealed = e.path();
    }
    double peak = 0;
    for (auto _ : state) {
        const PeakMemory memory;
        const auto restored = backup_restore(sealed.string(), "pw", (dir / "back").string());
        peak = std::max(peak, memory.grown_mib());
        if (!restored || *restored != 1) {
            state.SkipWithError(restored ? "restore wrote another count" : restored.error().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(dir / "back");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_MiB"] = peak;
    state.counters["peak_MiB_beyond_scrypt"] = peak - 128.0;
}
BENCHMARK(BM_RestoreOneLargeEntry)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Many small entries of a plain archive extracted (a restore without its decryption): into a new
// folder, and over the files of an earlier restore, each replaced, in folders listed once each for
// a killed restore's staging files.
void BM_ExtractManySmallFiles(benchmark::State& state) {
    const testing::TempDir dir;
    const auto outcome = run_backup(BackupSpec{small_files(state.range(0)).string(), (dir / "out").string(),
                                               BackupMode::Full, 0, true, ""},
                                    *real_clock());
    if (!outcome.ok) return state.SkipWithError(outcome.detail.c_str());
    fs::path archive;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().extension() == ".zip") archive = e.path();
    }
    const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const bool over = state.range(1) != 0;
    std::uint64_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!over) fs::remove_all(dir / "back");
        state.ResumeTiming();
        const auto restored = extract_backup_zip(fd.get(), dir / "back");
        if (!restored) return state.SkipWithError(restored.error().c_str());
        files = *restored;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}
BENCHMARK(BM_ExtractManySmallFiles)
    ->ArgNames({"files", "over"})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The plain archive of a full backup of `src`, made once for every benchmark that restores it.
const fs::path& archive_of(const fs::path& src) {
    static std::map<fs::path, std::pair<std::unique_ptr<testing::TempDir>, fs::path>> made;
    auto& [dir, archive] = made[src];
    if (!dir) {
        dir = std::make_unique<testing::TempDir>();
        const auto outcome = run_backup(BackupSpec{src.string(), (*dir / "out").string(), BackupMode::Full, 0, true, ""},
                                        *real_clock());
        for (const auto& e : fs::directory_iterator(*dir / "out")) {
            if (outcome.ok && e.path().extension() == ".zip") archive = e.path();
        }
        if (!archive.empty()) settle(archive.parent_path());
    }
    return archive;
}

// Restores the plain archive of a backup of `src` into a new folder once per iteration: with
// `unzip -q`, or as a restore does after its decryption (`extract_backup_zip`), with the CPU time
// of all its threads.
void run_restore(benchmark::State& state, const fs::path& src, bool unzip) {
    const fs::path& archive = archive_of(src);
    if (archive.empty()) return state.SkipWithError("the backup failed");
    if (unzip && ::access("/usr/bin/unzip", X_OK) != 0) return state.SkipWithError("/usr/bin/unzip is not installed");
    const testing::TempDir out;
    const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string script = "unzip -q '" + archive.string() + "' -d back";
    double cpu = 0;
    for (auto _ : state) {
        const double start = unzip ? children_cpu_seconds() : bench::process_cpu_seconds();
        const bool done = unzip ? run_shell(out.path(), script) : extract_backup_zip(fd.get(), out / "back").ok();
        cpu += (unzip ? children_cpu_seconds() : bench::process_cpu_seconds()) - start;
        if (!done) return state.SkipWithError("the restore failed");
        state.PauseTiming();
        fs::remove_all(out / "back");
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes_and_files(src).first));
    state.counters["cpu_s"] = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_RestoreMixed(benchmark::State& state) { run_restore(state, mixed_set(), false); }
BENCHMARK(BM_RestoreMixed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
void BM_UnzipMixed(benchmark::State& state) { run_restore(state, mixed_set(), true); }
BENCHMARK(BM_UnzipMixed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_RestoreOneLargeFile(benchmark::State& state) { run_restore(state, one_large_file(), false); }
BENCHMARK(BM_RestoreOneLargeFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
void BM_UnzipOneLargeFile(benchmark::State& state) { run_restore(state, one_large_file(), true); }
BENCHMARK(BM_UnzipOneLargeFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_RestoreManySmallFiles(benchmark::State& state) {
    run_restore(state, small_files(state.range(0)), false);
}
void BM_UnzipManySmallFiles(benchmark::State& state) { run_restore(state, small_files(state.range(0)), true); }

// A hundred kills (twenty in the token run) of a child process in the middle of encrypted backups.
void BM_EncryptedBackupKillLoop(benchmark::State& state) {
    int kills = 0;
    for (auto _ : state) {
        const testing::TempDir dir;
        const auto result = testing::run_kill_loop(dir.path(), full_size ? 100 : 20, 7);
        kills += result.kills;
        if (!result.fault.empty()) state.SkipWithError(result.fault.c_str());
    }
    state.counters["kills"] = kills;
}
BENCHMARK(BM_EncryptedBackupKillLoop)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tarvelin

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-size") == 0) {
            tarvelin::full_size = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // The sizes depend on --full-size, so these are registered once it is known; each tool's
    // figure stands beside the backup's for the same files.
    for (const auto files : tarvelin::small_file_counts()) {
        benchmark::RegisterBenchmark("BM_FullBackupManySmallFiles", tarvelin::BM_FullBackupManySmallFiles)
            ->ArgNames({"files", "encrypted"})->Args({files, 0})->Args({files, 1})->Unit(benchmark::kSecond)
            ->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_TarPigzManySmallFiles", tarvelin::BM_TarPigzManySmallFiles)
            ->Arg(files)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_ZipCommandManySmallFiles", tarvelin::BM_ZipCommandManySmallFiles)
            ->Arg(files)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_RestoreManySmallFiles", tarvelin::BM_RestoreManySmallFiles)
            ->Arg(files)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_UnzipManySmallFiles", tarvelin::BM_UnzipManySmallFiles)
            ->Arg(files)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
    }
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
