#include <gtest/gtest.h>

#include "platform/linux/xdg_dirs.h"

namespace brenix::platform::xdg {
namespace {

TEST(XdgUserDirs, ParsesHomeRelativeAndAbsoluteEntries) {
    const auto dirs = parse_user_dirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
        "XDG_DOCUMENTS_DIR=\"/data/Mis \\\"Docs\\\"/\"\n"
        "  XDG_DOWNLOAD_DIR = \"$HOME/Descargas\"  \r\n"
        "XDG_MUSIC_DIR=\"relative/ignored\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/unterminated\n"
        "XDG_PICTURES_DIR=$HOME/Unquoted\n"
        "NOT_A_DIR=\"$HOME/x\"\n",
        "/home/ana");
    const std::map<std::string, std::string> expected = {
        {"DESKTOP", "/home/ana/Escritorio"},
        {"DOCUMENTS", "/data/Mis \"Docs\""},
        {"DOWNLOAD", "/home/ana/Descargas"},
    };
    EXPECT_EQ(dirs, expected);
}

}  // namespace
}  // namespace brenix::platform::xdg
