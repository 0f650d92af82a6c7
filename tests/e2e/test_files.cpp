#include "test_files.h"

namespace e2e {

namespace {
SrecLayout layout(std::vector<std::pair<uint32_t, uint32_t>> pieces, int addressLength, int lineBytes,
                  uint32_t seed) {
    SrecLayout s;
    s.pieces = std::move(pieces);
    s.addressLength = addressLength;
    s.lineBytes = lineBytes;
    s.seed = seed;
    return s;
}
}  // namespace

const std::vector<FileCase> &generatedFiles() {
    static const std::vector<FileCase> files = [] {
        std::vector<FileCase> f;
        f.push_back({"s1_16_byte_lines", layout({{0x0100, 3000}}, 2, 16, 11)});
        f.push_back({"s2_32_byte_lines_unaligned_start", layout({{0x1235, 3000}}, 3, 32, 12)});
        // The first and last bytes of the flash and a run across the boundary
        // of the two halves (FLMCR1 below 0x20000, FLMCR2 above).
        f.push_back({"s3_gaps_and_flash_ends",
                     layout({{0x0000, 100}, {0x8011, 700}, {0x1FFD0, 0x50}, {0x3FFC3, 0x3D}}, 4, 32, 13)});
        // Records that cross the halves of blocks and blocks themselves.
        f.push_back({"odd_record_lengths", layout({{0x2003, 2500}, {0x7FFF, 45}}, 3, 23, 14)});
        f.push_back({"one_byte_records", layout({{0x0FF1, 40}}, 2, 1, 15)});
        FileCase crlf{"crlf_with_file_name_header", layout({{0x0400, 2000}}, 2, 16, 16)};
        crlf.layout.header = "firmware.mot";
        crlf.layout.crlf = true;
        f.push_back(crlf);
        // Nearly all of the flash, with one gap at the end of the lower half.
        f.push_back({"near_full_256k", layout({{0x10, 0x1FF00}, {0x20000, 0x1FFE0}}, 3, 32, 17)});
        return f;
    }();
    return files;
}

SrecLayout fewKilobytes(int variant) {
    const int addressLength = 2 + variant % 3;
    const uint32_t start = 0x3000 + 0x5000u * static_cast<uint32_t>(variant) + (variant % 2 ? 0x10 : 0);
    return layout({{start, 3072}}, addressLength, variant % 2 ? 16 : 32,
                  100 + static_cast<uint32_t>(variant));
}

}  // namespace e2e
