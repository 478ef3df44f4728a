// Known formats judged on files made by the real tools, intact and with all
// but their first bytes encrypted (an attacker that keeps the header so that
// the file still looks like what it was).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/file_rules.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::TempDir;
using testing::write_file;

std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Stereo 16-bit sound: a tone with some noise, as a recording would have.
std::string wav(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string pcm;
    unsigned x = 7;
    for (std::uint32_t i = 0; i < frames; ++i) {
        x = x * 1103515245u + 12345u;
        const auto noise = static_cast<int>((x >> 16) % 4000) - 2000;
        const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.0627) + noise);
        pcm += le(static_cast<std::uint16_t>(v), 2) + le(static_cast<std::uint16_t>(-v), 2);
    }
    return "RIFF" + le(static_cast<std::uint32_t>(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) +
           le(1, 2) + le(2, 2) + le(rate, 4) + le(rate * 4, 4) + le(4, 2) + le(16, 2) + "data" +
           le(static_cast<std::uint32_t>(pcm.size()), 4) + pcm;
}

std::string words(std::size_t size) {
    static const char* w[] = {"factura", "importe", "cliente", "pedido", "total", "fecha"};
    std::string s;
    unsigned x = 3;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += w[(x >> 16) % 6];
        s += (x >> 8) % 13 == 0 ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// A movie as cameras write it: the file type, the media data, then the
// index box at the end.
std::string mp4() {
    auto box = [](std::string_view type, const std::string& body) {
        return be32(static_cast<std::uint32_t>(8 + body.size())) + std::string(type) + body;
    };
    return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41") + box("free", "") +
           box("mdat", testing::random_bytes_string(60000, 4)) + box("moov", words(3000));
}

std::optional<std::string> format_of(const std::filesystem::path& p) {
    const auto j = judge_file(p);
    if (!j || !*j || !(*j)->format) return std::nullopt;
    return std::string(*(*j)->format);
}

TEST(KnownFormats, RealFilesPassAndFailOnceTheirBodyIsEncrypted) {
    TempDir dir;
    write_file(dir / "tone.wav", wav(4, 44100));
    write_file(dir / "short.wav", wav(0.3, 22050));
    write_file(dir / "text.txt", words(300000));
    write_file(dir / "small.txt", words(40000));
    struct Case {
        const char* file;
        const char* command;  // run in the folder; makes `file`
        const char* format;
    };
    const Case cases[] = {
        {"text.txt.gz", "gzip -k text.txt", "gzip"},
        {"two.gz", "gzip -c small.txt > a.gz && cat text.txt.gz a.gz > two.gz", "gzip"},
        {"text.txt.bz2", "bzip2 -k text.txt", "bzip2"},
        {"small.txt.bz2", "bzip2 -k small.txt", "bzip2"},
        {"text.txt.xz", "xz -k text.txt", "xz"},
        {"one.7z", "7z a -bd -bso0 one.7z text.txt", "7z"},
        {"many.7z", "7z a -bd -bso0 many.7z tone.wav small.txt short.wav", "7z"},
        {"tone.flac", "flac -s tone.wav", "flac"},
        {"short.flac", "flac -s short.wav", "flac"},
        {"tone.ogg", "oggenc -Q tone.wav", "ogg"},
        {"short.ogg", "oggenc -Q short.wav", "ogg"},
        {"tone.mp3", "lame --quiet tone.wav tone.mp3", "mp3"},
        {"short.mp3", "lame --quiet -V 2 --add-id3v2 --tt Prueba short.wav short.mp3", "mp3"},
        // Rows, an index, overflowing values and freed pages.
        {"rows.sqlite",
         "python3 -c \"import sqlite3; d = sqlite3.connect('rows.sqlite');"
         " d.execute('create table t(a text, b blob)'); d.execute('create index i on t(a)');"
         " d.executemany('insert into t values(?, randomblob(?))',"
         " [(str(i), 5000 if i % 50 == 0 else 100) for i in range(3000)]);"
         " d.execute('delete from t where rowid % 3 = 0'); d.commit()\"",
         "sqlite"},
    };
    write_file(dir / "movie.mp4", mp4());
    ASSERT_EQ(format_of(dir / "movie.mp4"), "mp4");
    std::vector<std::string> made = {"movie.mp4"};
    for (const auto& c : cases) {
        const std::string command = "cd " + quoted(dir.path()) + " && " + c.command;
        ASSERT_EQ(std::system(command.c_str()), 0)
            << c.command << " (scripts/setup.sh installs the tools)";
        EXPECT_EQ(format_of(dir / c.file), c.format) << c.file;
        made.emplace_back(c.file);
    }
    // The header kept, everything after it encrypted: 512 bytes, and a
    // whole 4 KiB page where the file is large enough to keep more.
    for (const auto& name : made) {
        const std::string real = testing::read_file(dir / name);
        for (const std::size_t keep : {std::size_t{512}, std::size_t{4096}}) {
            if (real.size() < 4 * keep) continue;
            const auto p = dir / (name + ".kept" + std::to_string(keep));
            write_file(p,
                       real.substr(0, keep) + testing::random_bytes_string(
                                                  real.size() - keep, static_cast<unsigned>(keep)));
            EXPECT_EQ(format_of(p), std::nullopt) << p.filename();
        }
    }
}

}  // namespace
}  // namespace brenix
