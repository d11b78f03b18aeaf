#include "backup/zip_write.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <map>
#include <random>

#include <libdeflate.h>

#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/temp_dir.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::read_archive;
using testing::read_text;
using testing::write_sparse;
using testing::write_text;

// Text-like runs and random runs, so that Deflate has real choices to make.
std::string mixed_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = (i / 4096) % 3 == 0 ? static_cast<char>(gen()) : "the quick brown fox "[(i + gen() % 3) % 20];
    }
    return bytes;
}

struct ZipWrite : ::testing::Test {
    testing::TempDir dir;
    // The files' folder.
    UniqueFd src = [this] {
        fs::create_directories(dir / "src");
        return UniqueFd(::open((dir / "src").c_str(), O_PATH | O_DIRECTORY));
    }();

    // Writes the manifest's files, read from `src`, into `name` from `offset` on.
    Result<ZipWritten> write(const std::string& name, Manifest manifest, unsigned workers = default_zip_workers(),
                             std::uint64_t offset = 0) {
        const UniqueFd out(::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
        return write_zip(out.get(), manifest, src.get(), workers);
    }
    // The manifest of files written under `src`.
    Manifest files(const std::vector<std::pair<std::string, std::string>>& contents) {
        Manifest manifest{{}, 1700000000};
        for (const auto& [name, content] : contents) {
            write_text(dir / "src" / name, content);
            manifest.files[name] = {content.size(), 1700000000000};
        }
        return manifest;
    }
};

TEST_F(ZipWrite, SameBytesWhateverTheWorkersAndSmallFilesAsOneStream) {
    const std::string small = mixed_bytes(300000, 1), large = mixed_bytes(3500000, 2);
    const auto manifest = files({{"empty.txt", ""}, {"large.bin", large}, {"small.txt", small}});
    ASSERT_TRUE(write("one.zip", manifest, 1));
    ASSERT_TRUE(write("four.zip", manifest, 4));
    EXPECT_EQ(read_text(dir / "one.zip"), read_text(dir / "four.zip"));

    const auto entries = read_archive(dir / "four.zip");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].content, "");
    EXPECT_EQ(entries[1].content, large);
    EXPECT_EQ(entries[2].content, small);
    EXPECT_EQ(manifest_from_json(entries[3].content), manifest);

    // A file of one chunk is one Deflate stream, compressed whole by libdeflate at level 6.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    ASSERT_NE(compressor, nullptr);
    std::string whole(libdeflate_deflate_compress_bound(compressor, small.size()), '\0');
    whole.resize(libdeflate_deflate_compress(compressor, small.data(), small.size(), whole.data(), whole.size()));
    libdeflate_free_compressor(compressor);
    EXPECT_EQ(entries[2].raw, whole);
}

// Entries of one chunk and the chunks of larger ones come from two compressors: entries on both
// sides of the edge read back in Info-ZIP and in Python's reader with their CRCs checked.
TEST_F(ZipWrite, EntriesAtTheChunkEdgeReadBackInOtherReaders) {
    constexpr std::size_t kChunk = 1 << 20;
    const std::vector<std::pair<std::string, std::string>> contents{
        {"a-empty", ""}, {"b-tiny", "x"}, {"c-one-chunk", mixed_bytes(kChunk, 4)},
        {"d-one-chunk-and-a-byte", mixed_bytes(kChunk + 1, 5)}};
    ASSERT_TRUE(write("edge.zip", files(contents)));

    EXPECT_EQ(testing::run_command("unzip -tq '" + (dir / "edge.zip").string() + "' > /dev/null"), 0);
    std::string expected;
    for (const auto& [name, content] : contents) expected += testing::python_line(name, content);
    const std::string listing = testing::python_listing(dir / "edge.zip", dir / "listed.txt");
    EXPECT_EQ(listing.substr(0, listing.find("tarvelin-manifest.json")), expected);
}

// A file is read to at most the size it had when it was found: one that has grown since is cut
// there, one that has shrunk is written as it is, and the manifest takes the size written. On
// both sides of the chunk edge, as the two ways a file is read differ there.
TEST_F(ZipWrite, FilesAreReadToTheSizeTheyWereFoundWithAtMost) {
    constexpr std::size_t kChunk = 1 << 20;
    struct Change {
        const char* name;
        std::size_t found;
        std::size_t now;
    };
    const Change changes[] = {
        {"grown-small", 1000, 5000},
        {"grown-to-past-a-chunk", kChunk, kChunk + 1},
        {"grown-large", 3 * kChunk + 7, 5 * kChunk},
        {"shrunk-small", 5000, 1000},
        {"shrunk-large", 3 * kChunk, kChunk + 5},
        {"shrunk-to-a-chunk-edge", 3 * kChunk, 2 * kChunk},
        {"emptied", 4000, 0},
    };
    Manifest manifest{{}, 1700000000};
    std::map<std::string, std::string> expected;
    unsigned seed = 10;
    for (const auto& change : changes) {
        const std::string content = mixed_bytes(change.now, seed++);
        write_text(dir / "src" / change.name, content);
        manifest.files[change.name] = {change.found, 1700000000000};
        expected[change.name] = content.substr(0, change.found);
    }
    const auto written = write("changed.zip", manifest);
    ASSERT_TRUE(written) << written.error();

    const auto entries = read_archive(dir / "changed.zip");
    ASSERT_EQ(entries.size(), std::size(changes) + 1);
    const auto listed = manifest_from_json(entries.back().content);
    ASSERT_TRUE(listed);
    std::string lines;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, content] = *std::next(expected.begin(), static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(entries[i].name, name);
        EXPECT_TRUE(entries[i].content == content) << name << ": " << entries[i].content.size() << " bytes";
        EXPECT_EQ(listed->files.at(name), (FileStat{content.size(), 1700000000000})) << name;
        lines += testing::python_line(name, content);
    }
    const std::string listing = testing::python_listing(dir / "changed.zip", dir / "listed.txt");
    EXPECT_EQ(listing.substr(0, listing.find("tarvelin-manifest.json")), lines);
}

// Archives of 4 GiB and more: a minute or two of a busy machine each, so they have a longer limit
// of their own (suites named *Large).
struct ZipWriteLarge : ZipWrite {};

TEST_F(ZipWriteLarge, AnEntryOfExactlyTheLimitGetsZip64Sizes) {
    constexpr std::uint64_t kLimit = 4294967295;
    write_sparse(dir / "src" / "edge.bin", kLimit);
    Manifest manifest{{{"edge.bin", {kLimit, 0}}}, 0};
    ASSERT_TRUE(write("edge.zip", manifest));

    int err = 0;
    zip_t* za = zip_open((dir / "edge.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za, "edge.bin", 0, &st), 0);
    EXPECT_EQ(st.size, kLimit);
    // Read through to the end: the reader checks the data against its size and CRC.
    zip_file_t* zf = zip_fopen(za, "edge.bin", 0);
    ASSERT_NE(zf, nullptr);
    std::string buf(4 << 20, '\0');
    std::uint64_t total = 0;
    zip_int64_t n = 0;
    while ((n = zip_fread(zf, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
    EXPECT_EQ(n, 0) << zip_file_strerror(zf);
    EXPECT_EQ(total, kLimit);
    EXPECT_EQ(zip_fclose(zf), 0);
    zip_discard(za);
}

TEST_F(ZipWriteLarge, OffsetsAndCountsPastTheClassicLimitsUseZip64Records) {
    // The archive starts 5 GiB into a sparse file, so every offset needs 64 bits.
    const auto manifest = files({{"a.txt", "alpha"}, {"b.txt", mixed_bytes(2500000, 3)}});
    ASSERT_TRUE(write("far.zip", manifest, 2, 5ULL << 30));
    // More entries than 16 bits can count, all read from one small file.
    Manifest many{{}, 0};
    for (int i = 0; i < 70000; ++i) many.files["f" + std::to_string(i)] = {5, 0};
    {
        const UniqueFd out(::open((dir / "many.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ZipStream stream(out.get(), src.get());
        for (const auto& [name, stat] : many.files) ASSERT_TRUE(stream.add(name, "a.txt", stat.size));
        ASSERT_TRUE(stream.finish(many));
    }

    for (const char* name : {"far.zip", "many.zip"}) {
        int err = 0;
        zip_t* za = zip_open((dir / name).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
        ASSERT_NE(za, nullptr) << name << " " << err;
        const bool far = std::strcmp(name, "far.zip") == 0;
        EXPECT_EQ(zip_get_num_entries(za, 0), far ? 3 : 70001);
        const char* probe = far ? "b.txt" : "f69999";
        zip_stat_t st;
        ASSERT_EQ(zip_stat(za, probe, 0, &st), 0);
        std::string content(st.size, '\0');
        zip_file_t* zf = zip_fopen(za, probe, 0);
        ASSERT_NE(zf, nullptr);
        EXPECT_EQ(zip_fread(zf, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
        EXPECT_EQ(zip_fclose(zf), 0);
        EXPECT_EQ(content, far ? mixed_bytes(2500000, 3) : "alpha");
        zip_discard(za);
    }
}

// Files that are no longer regular when they are read (a FIFO, a socket, or a link to a device or
// a FIFO put in their place) are neither waited for, read nor written, and leave the manifest; what
// a link leads to is not even opened.
TEST_F(ZipWrite, EntriesThatAreNoLongerRegularFilesArePassedOver) {
    auto manifest = files({{"a.txt", "alpha"}, {"fifo", "was a file"}, {"fifo-link", "was a file"},
                           {"socket", "was a file"}, {"zero", "was a file"}});
    const fs::path folder = dir / "src";
    for (const char* name : {"fifo", "fifo-link", "socket", "zero"}) fs::remove(folder / name);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "linked-fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "linked-fifo", folder / "fifo-link");
    const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(opens.get(), (dir / "linked-fifo").c_str(), IN_OPEN), 0);
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (folder / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", folder / "zero");
    fs::create_symlink(folder / "a.txt", folder / "link");
    manifest.files["link"] = {5, 0};  // a link to a regular file is read through

    // A reader that waits for a FIFO's writer would wait for ever: the bound ends the test.
    const auto written = testing::get_within(std::async(std::launch::async, [&] { return write("out.zip", manifest); }),
                                             "the archive with a FIFO in a file's place");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->entries, 2u);
    EXPECT_EQ(written->passed_over, (std::vector<std::string>{"fifo", "fifo-link", "socket", "zero"}));
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_EQ(::read(opens.get(), event, sizeof event), -1) << "the FIFO behind a link was opened";
    const auto entries = read_archive(dir / "out.zip");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].content, "alpha");
    EXPECT_EQ(entries[1].content, "alpha");
    const auto listed = manifest_from_json(entries[2].content);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->files.size(), 2u);
    EXPECT_TRUE(listed->files.contains("link"));
}

// The early flush is given the archive with every file's entry written (the manifest and the
// central directory may be on their way meanwhile); its failure fails the archive, as no later
// flush of the same file would report it again.
TEST_F(ZipWrite, FlushAheadCoversTheFilesEntriesAndItsFailureFailsTheArchive) {
    const std::string last = mixed_bytes(300000, 8);
    const auto manifest = files({{"a.txt", mixed_bytes(5000, 7)}, {"b.txt", last}});
    static std::string flushed;  // the archive as the early flush found it
    flushed.clear();
    constexpr SyncFn kRecord = [](int fd) {
        struct stat st {};
        flushed.assign(::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
        const auto got = pread_full(fd, flushed.data(), flushed.size(), 0);
        flushed.resize(got ? *got : 0);
        return 0;
    };
    constexpr SyncFn kFail = [](int) {
        errno = EIO;
        return -1;
    };
    for (const SyncFn sync : {kRecord, kFail}) {
        const UniqueFd out(::open((dir / "out.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        Manifest listed = manifest;
        const auto written = write_zip(out.get(), listed, src.get(), 2, {}, sync);
        if (sync == kFail) {
            EXPECT_EQ(written.error(), os_error_text(EIO));
            continue;
        }
        ASSERT_TRUE(written) << written.error();
        const std::string bytes = read_text(dir / "out.zip");
        const auto entries = read_archive(dir / "out.zip");
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1].content, last);
        const std::size_t last_end = bytes.find(entries[1].raw) + entries[1].raw.size();
        ASSERT_GE(flushed.size(), last_end);
        EXPECT_EQ(flushed.substr(0, last_end), bytes.substr(0, last_end));
    }
}

// A write that fails says the system's cause: onto a full disk (/dev/full), an entry's data fails
// with "No space left on device".
TEST_F(ZipWrite, AFailedWriteSaysTheSystemsCause) {
    const auto manifest = files({{"a.txt", "alpha"}, {"b.bin", mixed_bytes(3 << 20, 9)}});
    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid()) << std::strerror(errno);
    Manifest listed = manifest;
    const auto written = write_zip(full.get(), listed, src.get(), 2);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "zip 写入数据失败：" + os_error_text(ENOSPC));
}

}  // namespace
}  // namespace tarvelin
