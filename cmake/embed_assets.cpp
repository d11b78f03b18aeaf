// Build step: compresses every file of the built page (ui/dist) with Brotli and writes a C++
// source holding them as the embedded asset table. A missing folder gives an empty table.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

static std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::fprintf(stderr, "brotli compression failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIST_DIR OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(dist, ec))
        for (const auto& entry : fs::recursive_directory_iterator(dist))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated from the built page; do not edit.\n#include \"shell/asset_table.hpp\"\n\nnamespace tarvelin {\nnamespace {\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto packed = compress(read_file(files[i]));
        out << "const unsigned char asset" << i << "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b) {
            if (b % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
        }
        out << "\n};\n";
        table << "    {\"/" << fs::relative(files[i], dist).generic_string() << "\", asset" << i << "},\n";
    }
    if (files.empty()) {
        out << "}  // namespace\n\nstd::span<const AssetEntry> embedded_assets() { return {}; }\n";
    } else {
        out << "const AssetEntry entries[] = {\n" << table.str() << "};\n}  // namespace\n\n"
            << "std::span<const AssetEntry> embedded_assets() { return entries; }\n";
    }
    out << "\n}  // namespace tarvelin\n";

    const std::string text = out.str();
    if (read_file(argv[2]) != text) std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << text;
    return 0;
}
