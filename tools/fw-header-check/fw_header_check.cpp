// fw-header-check: checks the CRCs of a firmware image's 1024-byte header and
// of its body, and on success leaves VERSION, DEVCORE and HDRSIZE in
// /tmp/firmware_info for the upgrade scripts.
//
// Image header (numbers big-endian unless noted):
//   4   u32 CRC of header bytes 8..1023     16  DEVCORE text (224 bytes)
//   240 u32 body length                      244 u32 CRC of the body
//   252 VERSION text (224 bytes)             476 i32 HDRSIZE, little-endian
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "../common/crc16_xmodem.h"

namespace {

constexpr const char *kInfoPath = "/tmp/firmware_info";
constexpr size_t kHeaderSize = 1024;
constexpr size_t kChunkSize = 0x4000;

struct HeaderField {
    size_t offset, width;
    const char *name;
};
constexpr HeaderField kHeaderCrc{.offset = 4, .width = 4, .name = "header CRC"};
constexpr HeaderField kDevcore{.offset = 16, .width = 224, .name = "DEVCORE"};
constexpr HeaderField kBodyLength{.offset = 240, .width = 4, .name = "body length"};
constexpr HeaderField kBodyCrc{.offset = 244, .width = 4, .name = "body CRC"};
constexpr HeaderField kVersion{.offset = 252, .width = 224, .name = "VERSION"};
constexpr HeaderField kHdrSize{.offset = 476, .width = 4, .name = "HDRSIZE"};
constexpr size_t kHeaderCrcStart = 8;

uint32_t beU32(const uint8_t *h, HeaderField f)
{
    const uint8_t *p = h + f.offset;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int32_t leI32(const uint8_t *h, HeaderField f)
{
    const uint8_t *p = h + f.offset;
    uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                 (uint32_t(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// A text field ends at its NUL or at the field's end.
std::string text(const uint8_t *h, HeaderField f)
{
    const char *p = reinterpret_cast<const char *>(h + f.offset);
    return std::string(p, strnlen(p, f.width));
}

// The scripts read /tmp/firmware_info line by line as NAME=value: a text
// holding a line feed (or any other control character) would add lines of
// its own making, and both CRCs are easily recomputed by anybody.
bool plainText(const std::string &t)
{
    return std::none_of(t.begin(), t.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool writeInfo(const uint8_t *header)
{
    FILE *f = fopen(kInfoPath, "w+");
    if (!f) {
        printf("Failed to open %s\n", kInfoPath);
        return false;
    }
    bool ok = fprintf(f, "VERSION=%s \n", text(header, kVersion).c_str()) >= 0 &&
              fprintf(f, "DEVCORE=%s \n", text(header, kDevcore).c_str()) >= 0 &&
              fprintf(f, "HDRSIZE=%d \n", leI32(header, kHdrSize)) >= 0;
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        // A half-written file would be read as facts by the scripts.
        fprintf(stderr, "Failed to write %s\n", kInfoPath);
        unlink(kInfoPath);
    }
    return ok;
}

}  // namespace

extern "C" uint16_t fw_crc16_update(const uint8_t *data, size_t length, uint16_t crc)
{
    return crc16x::update(data, length, crc);
}

extern "C" void fw_info_remove(void)
{
    if (access(kInfoPath, F_OK) == 0)
        unlink(kInfoPath);
}

extern "C" int fw_check_image(const char *path)
{
    fw_info_remove();
    File image(fopen(path, "rb"));
    if (!image) {
        printf("Failed to open file %s\n", path);
        return 1;
    }
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunkSize]);
    if (!chunk) {
        printf("Failed to malloc memory %d pBufPart.\n", int(kChunkSize));
        return 1;
    }
    uint8_t header[kHeaderSize];
    size_t got = fread(header, 1, kHeaderSize, image.get());
    if (got != kHeaderSize) {
        fprintf(stderr, "Image too short for its header: %zu of %zu bytes\n", got, kHeaderSize);
        return 1;
    }
    uint32_t stored = beU32(header, kHeaderCrc);
    unsigned long computed =
        fw_crc16_update(header + kHeaderCrcStart, kHeaderSize - kHeaderCrcStart, 0);
    if (stored != computed) {
        fprintf(stderr, "header crc check error, hdr CRC = 0x%08x, calulate = 0x%08lx\n", stored,
                computed);
        return 1;
    }
    printf("header crc check pass\n");

    uint32_t length = beU32(header, kBodyLength);
    uint16_t crc = 0;
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, length - done));
        got = fread(chunk.get(), 1, want, image.get());
        crc = fw_crc16_update(chunk.get(), got, crc);
        done += got;
        if (got != want) {
            fprintf(stderr, "Image body too short: %llu of %u bytes\n",
                    static_cast<unsigned long long>(done), length);
            return 1;
        }
    }
    stored = beU32(header, kBodyCrc);
    if (stored != crc) {
        fprintf(stderr, "file crc check error, hdr CRC = 0x%08x, calulate = 0x%08lx\n", stored,
                static_cast<unsigned long>(crc));
        return 1;
    }
    printf("file crc check pass\n");
    for (HeaderField f : {kVersion, kDevcore}) {
        if (!plainText(text(header, f))) {
            fprintf(stderr, "%s holds control characters\n", f.name);
            return 1;
        }
    }
    printf("firmware checked successful ...\n");
    return writeInfo(header) ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("%s <upgrade_filename> \n", argv[0]);
        return 1;
    }
    if (fw_check_image(argv[1]) != 0) {
        fflush(stdout);
        fprintf(stderr, "Image header check error\n");
        return 1;
    }
    return 0;
}
