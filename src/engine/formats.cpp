#include "engine/formats.h"

#include <algorithm>
#include <array>
#include <cstring>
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
    // Method deflate, no reserved flag set.
    return f.head.size() >= 10 && starts_with(f.head, "\x1F\x8B\x08") && (f.head[3] & 0xE0) == 0;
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

bool bzip2(const FileView& f) {
    if (!starts_with(f.head, "BZh") || f.head.size() < 10) return false;
    if (f.head[3] < '1' || f.head[3] > '9') return false;
    return starts_with(f.head, "\x31\x41\x59\x26\x53\x59", 4) ||
           starts_with(f.head, "\x17\x72\x45\x38\x50\x90", 4);
}

bool seven_zip(const FileView& f) {
    if (!starts_with(f.head, "7z\xBC\xAF\x27\x1C") || f.head.size() < 32) return false;
    const std::uint64_t next_offset = le64(f.head, 12);
    const std::uint64_t next_size = le64(f.head, 20);
    return f.head[6] == 0 && next_offset <= f.size && next_size <= f.size &&
           32 + next_offset + next_size <= f.size;
}

bool pdf(const FileView& f) {
    return tail_contains(f.head.first(std::min<std::size_t>(f.head.size(), 1024)), "%PDF-", 1024) &&
           tail_contains(f.tail, "%%EOF", 1024);
}

bool iso_media(const FileView& f) {
    // MP4, MOV, M4A, HEIC: a small "ftyp" box followed by another box.
    if (f.head.size() < 16 || !starts_with(f.head, "ftyp", 4)) return false;
    const std::uint32_t first = be32(f.head, 0);
    if (first < 8 || first > 4096 || first + 8 > f.size) return false;
    if (first + 8 > f.head.size()) return true;
    for (std::size_t i = first + 4; i < first + 8; ++i) {
        if (f.head[i] < 0x20 || f.head[i] > 0x7E) return false;
    }
    return true;
}

bool matroska(const FileView& f) {
    if (!starts_with(f.head, "\x1A\x45\xDF\xA3")) return false;
    const Bytes h = f.head.first(std::min<std::size_t>(f.head.size(), 64));
    return tail_contains(h, "matroska", 64) || tail_contains(h, "webm", 64);
}

bool mp3(const FileView& f) {
    if (starts_with(f.head, "ID3")) return f.head.size() >= 10 && f.head[3] <= 4 && f.head[3] >= 2;
    if (f.head.size() < 4 || f.head[0] != 0xFF || (f.head[1] & 0xE0) != 0xE0) return false;
    const int bitrate = f.head[2] >> 4;
    const int rate = (f.head[2] >> 2) & 3;
    return (f.head[1] & 0x06) != 0 && bitrate != 15 && bitrate != 0 && rate != 3;
}

bool ogg(const FileView& f) {
    return f.head.size() >= 27 && starts_with(f.head, "OggS") && f.head[4] == 0;
}

bool flac(const FileView& f) {
    return f.head.size() >= 8 && starts_with(f.head, "fLaC") && (f.head[4] & 0x7F) == 0;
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
    return bytes >= 512 && (bytes & (bytes - 1)) == 0 && f.size % bytes == 0;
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
