#pragma once
// A file-system failure on a file the user may have to deal with, as the
// window shows it: which file, what went wrong and what to do, in words; the
// system's own text stays at the end for a support request.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace kavex {

enum class FileStep : std::uint8_t { read, write, create, remove };

// What the system's failure means and what to do, in words: "没有访问权限",
// "请检查它和所在文件夹的权限后重试。".
struct FileErrorWords {
    std::string_view cause;
    std::string_view advice;
};
FileErrorWords file_error_words(const std::error_code& ec);

// IO, or DISK_FULL when the device is full.
KavexError file_error(const std::filesystem::path& path, FileStep step, const std::error_code& ec);
// A failure the system gave no number for; `cause` says it in words.
KavexError file_error(const std::filesystem::path& path, FileStep step, std::string_view cause,
                      std::string_view advice);
// A text file whose bytes are not UTF-8 (IO).
KavexError file_not_utf8(const std::filesystem::path& path);

}  // namespace kavex
