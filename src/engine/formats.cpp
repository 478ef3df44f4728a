#include "engine/formats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace brenix {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes b, std::string_view sig, std::size_t at = 0) {
    if (b.size() < at + sig.size()) return false;
    return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t le32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint64_t le64(Bytes b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4))
                                                         << 32;
}
std::uint32_t be32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

std::uint64_t be64(Bytes b, std::size_t at) {
    return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// The bytes [at, at + n) of the file, when one sample holds them all.
std::optional<Bytes> bytes_at(const FileView& f, std::uint64_t at, std::size_t n) {
    if (at > f.size || n > f.size - at) return std::nullopt;
    if (at + n <= f.head.size()) return f.head.subspan(static_cast<std::size_t>(at), n);
    const std::uint64_t tail_start = f.size - f.tail.size();
    if (at >= tail_start) return f.tail.subspan(static_cast<std::size_t>(at - tail_start), n);
    return std::nullopt;
}

// CRC-32 as ZIP, gzip and 7z store it.
constexpr std::array<std::uint32_t, 256> kCrc32Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

std::uint32_t crc32(Bytes b) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t x : b)
        c = kCrc32Table[(c ^ x) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The tail without trailing zero bytes (padding some writers add).
Bytes trimmed_tail(Bytes tail) {
    std::size_t n = tail.size();
    while (n > 0 && tail[n - 1] == 0)
        --n;
    return tail.first(n);
}

bool tail_contains(Bytes tail, std::string_view needle, std::size_t within) {
    const std::size_t from = tail.size() > within ? tail.size() - within : 0;
    const auto* begin = tail.data() + from;
    const auto* end = tail.data() + tail.size();
    return std::search(begin, end, needle.begin(), needle.end(), [](std::uint8_t a, char b) {
               return a == static_cast<std::uint8_t>(b);
           }) != end;
}

// The end of central directory record, searched from the end over the
// largest comment it may carry; its directory must fit before it.
bool zip_structure(const FileView& f) {
    constexpr std::size_t kRecord = 22;
    const Bytes t = f.tail;
    if (t.size() < kRecord || f.size < kRecord) return false;
    const std::uint64_t tail_start = f.size - t.size();
    const std::size_t lowest = t.size() > kRecord + 65535 ? t.size() - kRecord - 65535 : 0;
    for (std::size_t i = t.size() - kRecord + 1; i-- > lowest;) {
        if (!starts_with(t, "PK\x05\x06", i)) continue;
        const std::uint64_t at = tail_start + i;
        const std::uint16_t comment = le16(t, i + 20);
        if (at + kRecord + comment != f.size) continue;
        const std::uint32_t dir_size = le32(t, i + 12);
        const std::uint32_t dir_offset = le32(t, i + 16);
        // ZIP64 marks these as 0xFFFFFFFF and keeps the values elsewhere.
        if (dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu) return true;
        return static_cast<std::uint64_t>(dir_offset) + dir_size <= at;
    }
    return false;
}

bool jpeg(const FileView& f) {
    if (!starts_with(f.head, "\xFF\xD8\xFF")) return false;
    const Bytes t = trimmed_tail(f.tail);
    return t.size() >= 2 && t[t.size() - 2] == 0xFF && t[t.size() - 1] == 0xD9;
}

bool png(const FileView& f) {
    if (!starts_with(f.head, "\x89PNG\r\n\x1A\n") || !starts_with(f.head, "IHDR", 12)) return false;
    const Bytes t = f.tail;
    return t.size() >= 12 && starts_with(t, "IEND", t.size() - 8);
}

bool gif(const FileView& f) {
    if (!starts_with(f.head, "GIF87a") && !starts_with(f.head, "GIF89a")) return false;
    const Bytes t = trimmed_tail(f.tail);
    return !t.empty() && t.back() == 0x3B;
}

bool webp(const FileView& f) {
    if (!starts_with(f.head, "RIFF") || !starts_with(f.head, "WEBP", 8)) return false;
    const std::uint64_t declared = static_cast<std::uint64_t>(le32(f.head, 4)) + 8;
    return declared == f.size || declared + 1 == f.size;
}

bool gzip(const FileView& f) {
    const Bytes t = f.tail;
    // Method deflate, no reserved flag set.
    if (f.head.size() < 10 || !starts_with(f.head, "\x1F\x8B\x08") || (f.head[3] & 0xE0) != 0 ||
        f.size < 18 || t.size() < 18)
        return false;
    // Blocked gzip (as genomics tools write it) ends in a fixed empty member.
    static constexpr std::string_view kBlockedEnd(
        "\x1F\x8B\x08\x04\0\0\0\0\0\xFF\x06\0BC\x02\0\x1B\0\x03\0\0\0\0\0\0\0\0\0", 28);
    if (t.size() >= kBlockedEnd.size() &&
        starts_with(t, kBlockedEnd, t.size() - kBlockedEnd.size()))
        return true;
    // The trailer ends in the last member's length before compression,
    // modulo 2^32. Deflate shrinks data at most 1032-fold, so the length
    // cannot pass that many times the file's size; where that bound passes
    // 2^32 the length may have wrapped and says nothing (files of about
    // 4 MiB and more).
    const std::uint64_t bound = f.size * 1032 + 1024;
    return bound >= (std::uint64_t{1} << 32) || le32(t, t.size() - 4) <= bound;
}

bool xz(const FileView& f) {
    if (!starts_with(f.head, std::string_view("\xFD"
                                              "7zXZ\0",
                                              6)))
        return false;
    const Bytes t = f.tail;
    // The footer ends in "YZ" and repeats the header's stream flags.
    return f.size >= 24 && t.size() >= 12 && starts_with(t, "YZ", t.size() - 2) &&
           t[t.size() - 4] == f.head[6] && t[t.size() - 3] == f.head[7];
}

bool zstd(const FileView& f) {
    return f.head.size() >= 5 && starts_with(f.head, "\x28\xB5\x2F\xFD") && (f.head[4] & 0x08) == 0;
}

bool bit_at(Bytes b, std::size_t bit) {
    return ((b[bit / 8] >> (7 - bit % 8)) & 1) != 0;
}

bool bzip2(const FileView& f) {
    if (!starts_with(f.head, "BZh") || f.head.size() < 10) return false;
    if (f.head[3] < '1' || f.head[3] > '9') return false;
    if (!starts_with(f.head, "\x31\x41\x59\x26\x53\x59", 4) &&
        !starts_with(f.head, "\x17\x72\x45\x38\x50\x90", 4))
        return false;
    // A stream ends in a 48-bit end marker, the stream's check value (32
    // bits) and up to 7 zero bits that fill the last byte; the marker is
    // not aligned on a byte.
    constexpr std::uint64_t kEndMarker = 0x177245385090;
    const Bytes t = f.tail;
    for (std::size_t pad = 0; pad < 8 && t.size() * 8 >= 80 + pad; ++pad) {
        const std::size_t end = t.size() * 8 - 32 - pad;  // just past the marker
        std::uint64_t v = 0;
        for (std::size_t bit = end - 48; bit < end; ++bit)
            v = v << 1 | static_cast<std::uint64_t>(bit_at(t, bit));
        if (v == kEndMarker) return true;
    }
    return false;
}

bool seven_zip(const FileView& f) {
    const Bytes h = f.head;
    if (!starts_with(h, "7z\xBC\xAF\x27\x1C") || h.size() < 32 || h[6] != 0) return false;
    // The start header carries its own check value, and points at the
    // archive's header, which is written last and checked too.
    if (le32(h, 8) != crc32(h.subspan(12, 20))) return false;
    const std::uint64_t next_offset = le64(h, 12);
    const std::uint64_t next_size = le64(h, 20);
    if (next_offset > f.size || next_size > f.size || 32 + next_offset + next_size != f.size)
        return false;
    if (next_size == 0) return true;
    const auto next = bytes_at(f, 32 + next_offset, static_cast<std::size_t>(next_size));
    // A header too large for the samples is taken on trust.
    if (!next) return true;
    return ((*next)[0] == 0x01 || (*next)[0] == 0x17) && crc32(*next) == le32(h, 28);
}

bool pdf(const FileView& f) {
    return tail_contains(f.head.first(std::min<std::size_t>(f.head.size(), 1024)), "%PDF-", 1024) &&
           tail_contains(f.tail, "%%EOF", 1024);
}

bool iso_media(const FileView& f) {
    // MP4, MOV, M4A, HEIC: a small "ftyp" box first.
    if (f.head.size() < 16 || !starts_with(f.head, "ftyp", 4)) return false;
    const std::uint32_t first = be32(f.head, 0);
    if (first < 8 || first > 4096 || first + 8 > f.size) return false;
    // Then boxes one after the other up to the end of the file, as far as
    // the samples show their headers.
    std::uint64_t at = 0;
    for (int n = 0; n < 256 && at < f.size; ++n) {
        const auto box = bytes_at(f, at, 8);
        if (!box) return true;  // the next box lies where nothing was read
        std::uint64_t length = be32(*box, 0);
        if (length == 0) return true;  // runs to the end of the file
        if (length == 1) {
            const auto large = bytes_at(f, at, 16);
            if (!large) return at + 16 <= f.size;
            length = be64(*large, 8);
        }
        for (std::size_t i = 4; i < 8; ++i) {
            if ((*box)[i] < 0x20 || (*box)[i] > 0x7E) return false;
        }
        if (length < 8 || length > f.size - at) return false;
        at += length;
    }
    return at == f.size;
}

bool matroska(const FileView& f) {
    if (!starts_with(f.head, "\x1A\x45\xDF\xA3")) return false;
    const Bytes h = f.head.first(std::min<std::size_t>(f.head.size(), 64));
    return tail_contains(h, "matroska", 64) || tail_contains(h, "webm", 64);
}

// The length of the MPEG audio frame whose header starts at `at`, or 0
// when there is none.
std::size_t mpeg_frame_length(Bytes b, std::size_t at) {
    if (at + 4 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0) return 0;
    const int version = (b[at + 1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b[at + 1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrate = b[at + 2] >> 4;
    const int rate = (b[at + 2] >> 2) & 3;
    const int padding = (b[at + 2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
    static constexpr std::uint16_t kKbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr std::uint32_t kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool v1 = version == 3;
    const int l = 3 - layer;  // 0: I, 1: II, 2: III
    const std::uint32_t bps = kKbps[v1 ? 0 : 1][l][bitrate] * 1000u;
    const std::uint32_t hz = kRates[version][rate];
    if (l == 0) return (12 * bps / hz + padding) * 4;
    if (l == 2 && !v1) return 72 * bps / hz + padding;
    return 144 * bps / hz + padding;
}

// Frames that follow one another up to the end of the bytes, a closing tag
// or a last frame cut short; two of them at least.
bool mpeg_frames_to_end(Bytes b) {
    for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
        if (b[i] != 0xFF) continue;
        std::size_t at = i;
        int frames = 0;
        while (const std::size_t length = mpeg_frame_length(b, at)) {
            ++frames;
            at += length;
            if (at >= b.size() || starts_with(b, "TAG", at) || starts_with(b, "APETAGEX", at) ||
                starts_with(b, "LYRICS", at)) {
                if (frames >= 2) return true;
                break;
            }
        }
    }
    return false;
}

bool mp3(const FileView& f) {
    if (starts_with(f.head, "ID3")) {
        if (f.head.size() < 10 || f.head[3] > 4 || f.head[3] < 2) return false;
    } else if (mpeg_frame_length(f.head, 0) == 0) {
        return false;
    }
    // Audio frames up to where the file ends.
    return mpeg_frames_to_end(f.tail);
}

// The last page ends the file.
bool ogg(const FileView& f) {
    if (f.head.size() < 27 || !starts_with(f.head, "OggS") || f.head[4] != 0) return false;
    const Bytes t = f.tail;
    if (t.size() < 27) return false;
    for (std::size_t i = t.size() - 27 + 1; i-- > 0;) {
        if (t[i] != 'O' || !starts_with(t, std::string_view("OggS\0", 5), i)) continue;
        const std::size_t segments = t[i + 26];
        if (i + 27 + segments > t.size()) continue;
        std::size_t length = 27 + segments;
        for (std::size_t k = 0; k < segments; ++k)
            length += t[i + 27 + k];
        return i + length == t.size();
    }
    return false;
}

std::uint8_t crc8(Bytes b) {
    std::uint8_t c = 0;
    for (const std::uint8_t x : b) {
        c ^= x;
        for (int k = 0; k < 8; ++k)
            c = static_cast<std::uint8_t>((c & 0x80) != 0 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// A FLAC frame header at `at`, its check value included.
bool flac_frame(Bytes b, std::size_t at) {
    if (at + 6 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xFE) != 0xF8) return false;
    const int block = b[at + 2] >> 4;
    const int rate = b[at + 2] & 0x0F;
    const int channels = b[at + 3] >> 4;
    const int depth = (b[at + 3] >> 1) & 7;
    if (block == 0 || rate == 15 || channels > 10 || depth == 3 || (b[at + 3] & 1) != 0)
        return false;
    // The frame or sample number, coded as UTF-8 is (up to 7 bytes).
    std::size_t n = at + 4;
    const std::uint8_t lead = b[n];
    std::size_t extra = 0;
    if (lead >= 0x80) {
        while (extra < 7 && (lead & (0x80 >> extra)) != 0)
            ++extra;
        if (extra < 2 || extra > 7) return false;
        --extra;
    }
    if (n + 1 + extra > b.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((b[n + k] & 0xC0) != 0x80) return false;
    }
    n += 1 + extra;
    n += block == 6 ? 1 : block == 7 ? 2 : 0;
    n += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    return n < b.size() && crc8(b.subspan(at, n - at)) == b[n];
}

bool flac(const FileView& f) {
    if (f.head.size() < 8 || !starts_with(f.head, "fLaC") || (f.head[4] & 0x7F) != 0) return false;
    // Audio frames where the file ends.
    const Bytes t = f.tail;
    for (std::size_t i = 0; i + 6 <= t.size(); ++i) {
        if (flac_frame(t, i)) return true;
    }
    return false;
}

bool woff(const FileView& f) {
    if (!starts_with(f.head, "wOFF") && !starts_with(f.head, "wOF2")) return false;
    return f.head.size() >= 12 && be32(f.head, 8) == f.size;
}

bool sqlite(const FileView& f) {
    if (!starts_with(f.head, std::string_view("SQLite format 3\0", 16)) || f.head.size() < 18)
        return false;
    const std::uint32_t page = static_cast<std::uint32_t>(f.head[16] << 8 | f.head[17]);
    const std::uint32_t bytes = page == 1 ? 65536 : page;
    if (bytes < 512 || (bytes & (bytes - 1)) != 0 || f.size % bytes != 0) return false;
    // Each page starts with its b-tree type, or with the high byte of the
    // page number that overflow, free-list and pointer-map pages begin with;
    // the first page's b-tree (after the 100-byte header) is a table's.
    // Checked on the second and the last page where the samples hold them.
    if (const auto b = bytes_at(f, 100, 1); b && (*b)[0] != 0x05 && (*b)[0] != 0x0D) return false;
    for (const std::uint64_t at : {std::uint64_t{bytes}, f.size - bytes}) {
        if (at == 0) continue;
        const auto b = bytes_at(f, at, 1);
        if (b && (*b)[0] > 5 && (*b)[0] != 0x0A && (*b)[0] != 0x0D) return false;
    }
    return true;
}

bool git_object(const FileView& f) {
    if (starts_with(f.head, "PACK") && f.head.size() >= 8) {
        const std::uint32_t version = be32(f.head, 4);
        return version == 2 || version == 3;
    }
    if (starts_with(f.head, "\xFFtOc")) return true;
    // A loose object: a zlib stream (deflate, a valid check value) whose
    // first block is not of the reserved type.
    if (f.head.size() < 3 || f.head[0] != 0x78) return false;
    if (((f.head[0] << 8) | f.head[1]) % 31 != 0 || (f.head[1] & 0x20) != 0) return false;
    return ((f.head[2] >> 1) & 3) != 3;
}

struct Format {
    std::string_view name;
    bool (*check)(const FileView&);
};

constexpr std::array<Format, 20> kFormats = {{
    {"zip",
     [](const FileView& f) { return starts_with(f.head, "PK\x03\x04") && zip_structure(f); }},
    {"jpeg", jpeg},
    {"png", png},
    {"gif", gif},
    {"webp", webp},
    {"gzip", gzip},
    {"xz", xz},
    {"zstd", zstd},
    {"bzip2", bzip2},
    {"7z", seven_zip},
    {"pdf", pdf},
    {"mp4", iso_media},
    {"matroska", matroska},
    {"mp3", mp3},
    {"ogg", ogg},
    {"flac", flac},
    {"woff", woff},
    {"sqlite", sqlite},
    {"git", git_object},
    {"zip",
     [](const FileView& f) { return starts_with(f.head, "PK\x05\x06") && zip_structure(f); }},
}};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

constexpr std::array<std::string_view, 48> kPlainExtensions = {
    "txt", "csv",  "tsv", "md",  "rtf",  "html", "htm", "xml", "json", "yaml", "yml", "ini",
    "cfg", "conf", "log", "c",   "h",    "cc",   "cpp", "hpp", "py",   "js",   "ts",  "java",
    "go",  "rs",   "sh",  "sql", "tex",  "svg",  "eml", "vcf", "ics",  "srt",  "doc", "xls",
    "ppt", "bmp",  "wav", "tif", "tiff", "php",  "rb",  "css", "pl",   "bat",  "ps1", "odg",
};

constexpr std::array<std::string_view, 42> kFormatExtensions = {
    "zip", "docx", "xlsx", "pptx", "docm",  "xlsm",   "odt",  "ods", "odp",  "epub", "jar",
    "apk", "pdf",  "jpg",  "jpeg", "png",   "gif",    "webp", "gz",  "tgz",  "xz",   "txz",
    "zst", "bz2",  "7z",   "mp4",  "mov",   "m4a",    "m4v",  "mkv", "webm", "mp3",  "ogg",
    "oga", "opus", "flac", "woff", "woff2", "sqlite", "heic", "3gp", "kmz",
};

std::optional<ExpectedContent> by_extension(std::string_view ext) {
    const std::string e = lower_ascii(ext);
    for (const auto x : kPlainExtensions) {
        if (e == x) return ExpectedContent::Plain;
    }
    for (const auto x : kFormatExtensions) {
        if (e == x) return ExpectedContent::Format;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> known_format(const FileView& file) {
    for (const auto& format : kFormats) {
        if (format.check(file)) return format.name;
    }
    return std::nullopt;
}

std::optional<ExpectedContent> expected_content(std::string_view file_name) {
    // At most the last two extensions are looked at.
    for (int round = 0; round < 2; ++round) {
        const auto dot = file_name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        if (auto e = by_extension(file_name.substr(dot + 1))) return e;
        file_name = file_name.substr(0, dot);
    }
    return std::nullopt;
}

}  // namespace brenix
