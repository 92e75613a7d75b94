/*
 * Turns a failed file operation into a KavexError whose message is a complete Chinese sentence for
 * the user. The errno picks the cause and advice from a fixed table, while the error code comes
 * from KavexError's own IoFailure conversion, so the wording and the code follow separate rules.
 */
#include "core/file_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kavex {

namespace {

std::string_view verb(FileStep step) {
    switch (step) {
        case FileStep::read: return "读取";
        case FileStep::write: return "写入";
        case FileStep::create: return "创建";
        case FileStep::remove: return "删除";
    }
    return "处理";
}

using Words = FileErrorWords;

Words words_for(int err) {
    switch (err) {
        case ENOENT: return {"它或它所在的文件夹不存在", "请确认路径后重试。"};
        case EACCES:
        case EPERM: return {"没有访问权限", "请检查它和所在文件夹的权限后重试。"};
        case EISDIR: return {"这是一个文件夹，不是文件", "请把它移走或改名后重试。"};
        case ENOTDIR: return {"路径中有一级不是文件夹", "请检查路径中的各级文件夹后重试。"};
        case EEXIST:
        case ENOTEMPTY: return {"同名的文件或文件夹已经存在", "请移走它后重试。"};
        case ELOOP: return {"路径中有符号链接", "请改用真实路径后重试。"};
        case EROFS: return {"它所在的磁盘是只读的", "请换一个可写的位置后重试。"};
        // Both get the disk space wording, but only ENOSPC makes the error DISK_FULL; EDQUOT stays
        // IO.
        case ENOSPC:
        case EDQUOT: return {"磁盘空间不足", "请清理磁盘空间后重试。"};
        case EBUSY:
        case ETXTBSY: return {"它正被其他程序占用", "请关闭占用它的程序后重试。"};
        case ENAMETOOLONG: return {"路径过长", "请缩短路径后重试。"};
        case EMFILE:
        case ENFILE: return {"同时打开的文件过多", "请关闭一些程序后重试。"};
        case EIO: return {"磁盘读写出错", "请检查磁盘后重试。"};
        default: return {"系统报告了错误", "请检查这个文件后重试。"};
    }
}

std::string message(const std::filesystem::path& path, FileStep step, std::string_view cause, std::string_view advice,
                    std::string_view system) {
    // The advice brings its own full stop, so the format adds one only after the cause. Reading
    // /a/b with EACCES gives "无法读取 /a/b：没有访问权限。请检查它和所在文件夹的权限后重试。" and then the system's text in
    // brackets.
    std::string out = fmt::format("无法{} {}：{}。{}", verb(step), utf8_lossy(path.native()), cause, advice);
    if (!system.empty()) out += fmt::format("（{}）", system);
    return out;
}

}  // namespace

FileErrorWords file_error_words(const std::error_code& ec) {
    const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
    // 0 matches no case and so selects the general words; a number from another category could hit
    // an unrelated errno.
    return words_for(system ? ec.value() : 0);
}

KavexError file_error(const std::filesystem::path& path, FileStep step, const std::error_code& ec) {
    const IoFailure io = io_failure_from_code(ec);
    const Words words = file_error_words(ec);
    // The inner KavexError is built only to get its code; its message is dropped, and io.text goes
    // in at the end of the new one.
    return KavexError(KavexError(io).code(), message(path, step, words.cause, words.advice, io.text));
}

KavexError file_error(const std::filesystem::path& path, FileStep step, std::string_view cause,
                      std::string_view advice) {
    return KavexError(ErrorCode::IO, message(path, step, cause, advice, {}));
}

KavexError file_not_utf8(const std::filesystem::path& path) {
    return file_error(path, FileStep::read, "它不是 UTF-8 文本", "请把它另存为 UTF-8 编码后重试。");
}

}  // namespace kavex
