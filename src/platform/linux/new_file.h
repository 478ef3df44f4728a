// Files created only where nothing stood before: the settings file's
// temporary copy and the token key go through here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brenix::platform {

// Creates `path` with `bytes` in it and `mode`, flushed to disk. The name must
// be free: anything already there, a symbolic link (even a dangling one)
// included, makes it fail with "File exists" and is neither followed nor
// touched. Nothing is left at `path` when it fails after creating the file.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A fresh name beside `path` for a temporary file: the name + ".tmp-" + 12
// random hex digits.
std::filesystem::path temporary_name_beside(const std::filesystem::path& path);

// Makes a rename or link in the folder of `path` durable.
void sync_folder_of(const std::filesystem::path& path);

}  // namespace brenix::platform
