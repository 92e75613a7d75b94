#include "install/node_archive.hpp"

#include <optional>

#include "core/file_error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "install/node_release.hpp"
#include "platform/archive_unpack.hpp"
#include "platform/file.hpp"

namespace kavex::install {

namespace fs = std::filesystem;

namespace {

// The work folders of this step; a killed install's go at the next one.
constexpr std::string_view kWorkPrefix = ".kavex-unpack-";

constexpr std::string_view kOtherMirror = "请稍后重试，或用 CODEX_SETUP_NODE_MIRROR 换一个下载源。";

bool denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

// A change in a folder of the tools folder that the system refused: which
// folder, why, and what the user can do about it; the system's own words go
// last, among the details.
KavexError folder_error(const fs::path& folder, const std::error_code& ec) {
    const std::string where = utf8_lossy(folder.native());
    const IoFailure io = io_failure_from_code(ec);
    if (ec == std::errc::read_only_file_system)
        return new_error(ErrorCode::IO, "无法写入工具文件夹 " + where +
                                            "：它所在的磁盘是只读的，Node.js 没有安装。请让数据文件夹位于可写的磁盘上后重试。" +
                                            raw_detail_tail(io.text));
    if (denied(ec))
        return new_error(ErrorCode::IO, "无法写入工具文件夹 " + where +
                                            "：当前用户没有写入它的权限，Node.js 没有安装。请确认这个文件夹及其上级文件夹属于当前用户且可写"
                                            "（可在终端中运行 ls -ld \"" +
                                            where + "\" 查看），改正后重试；也可以删除这个文件夹，助手会重新创建它。" +
                                            raw_detail_tail(io.text));
    return file_error(folder, FileStep::write, ec);
}

KavexError refusal(const platform::UnpackFailure& f, const fs::path& tools) {
    // The names are the archive's bytes, which need not be UTF-8.
    const std::string entry = "Node.js 安装包中的 “" + utf8_lossy(f.entry) + "”";
    auto refused = [](std::string what) {
        return refusal_error(std::move(what) + "，已拒绝安装，没有写入任何文件。", RefusalReason::download_damaged);
    };
    switch (f.refusal) {
        case platform::UnpackRefusal::unreadable:
            return new_error(ErrorCode::DOWNLOAD_FAILED, "Node.js 安装包无法解压，已放弃安装，没有留下任何文件。" +
                                                             std::string(kOtherMirror) + raw_detail_tail(f.detail));
        case platform::UnpackRefusal::outside: return refused(entry + " 位于它的文件夹之外");
        case platform::UnpackRefusal::link_outside: return refused(entry + " 是指向它的文件夹之外的链接");
        case platform::UnpackRefusal::special: return refused(entry + " 是设备或其他特殊文件");
        case platform::UnpackRefusal::duplicate: return refused(entry + " 出现了两次");
        case platform::UnpackRefusal::too_large: return refused("Node.js 安装包的文件数量或大小超出了限制");
        case platform::UnpackRefusal::none: break;
    }
    if (denied(f.error)) return folder_error(tools, f.error);
    const KavexError e = io_error(f.error);
    const IoFailure io = io_failure_from_code(f.error);
    const FileErrorWords words = file_error_words(f.error);
    const bool full = e.code() == ErrorCode::DISK_FULL;
    const std::string what = f.entry.empty() ? std::string("Node.js 安装包") : entry;
    return new_error(e.code(), what + " 无法解压到工具文件夹 " + utf8_lossy(tools.native()) + "：" +
                                   std::string(f.error == std::errc::filename_too_long ? "名称超出了系统允许的长度"
                                                                                        : words.cause) +
                                   "，已放弃安装，没有留下任何文件。" +
                                   (full ? std::string(words.advice) : std::string(kOtherMirror)) +
                                   raw_detail_tail(io.text));
}

// npm's global folder is the tools folder, whichever version runs it: its
// global configuration file sits in the version's own "etc".
Status write_npm_global_config(const fs::path& version_folder, const fs::path& tools,
                               const std::function<void()>& step) {
    const fs::path etc = version_folder / "etc";
    if (auto ec = platform::create_dirs(etc, 0755)) return fail(folder_error(tools, ec));
    const fs::path file = etc / "npmrc";
    (void)platform::remove_file(file);
    if (step) step();
    auto out = platform::create_new(file, 0644);
    if (!out) return fail(folder_error(tools, out.error()));
    const std::string text = "prefix=" + json::compact_text(json::Value(tools.string())) + "\n";
    if (auto ec = platform::write_all(*out, text)) return fail(file_error(file, FileStep::write, ec));
    if (auto ec = out->close()) return fail(file_error(file, FileStep::write, ec));
    return {};
}

// `link` made to point at `target` (a relative text) by a rename of a link
// made in `work`: whoever looks finds the old link or the new one.
Status replace_link(const fs::path& work, const fs::path& link, const std::string& target,
                    const std::function<void()>& step) {
    std::error_code ec;
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec).string() == target && !ec) return {};
    const fs::path made = work / ("link-" + link.filename().string());
    if (step) step();
    fs::create_symlink(target, made, ec);
    if (ec) return fail(folder_error(work.parent_path(), ec));
    if (step) step();
    if (auto moved = platform::rename_replace(made, link)) return fail(folder_error(link.parent_path(), moved));
    return {};
}

// bin/node, bin/npm and bin/npx through the "node" link, npx the last.
Status link_programs(const fs::path& work, const fs::path& tools, const std::function<void()>& step) {
    const fs::path bin = tools / "bin";
    if (!platform::stat_nofollow(bin)) {
        if (step) step();
        if (auto ec = platform::create_dirs(bin, 0755)) return fail(folder_error(bin, ec));
    }
    for (const char* program : {"node", "npm", "npx"})
        TRY(replace_link(work, bin / program, std::string("../node/bin/") + program, step));
    return {};
}

}  // namespace

void mend_unpacked_node(const fs::path& tools, const std::function<void()>& before_step) {
    if (!platform::stat_nofollow(tools)) return;
    // make_work_folder sweeps the folders of its prefix whose writer is gone.
    auto made = make_work_folder(tools, kWorkPrefix);
    if (!made) return;
    const platform::PrivateDir work = std::move(*made);
    // A version is linked only once it is whole in its place: an install
    // killed after that ends here with what it would have made.
    const auto current = current_node_folder(tools);
    if (!current) return;
    auto node = platform::stat_nofollow(*current / "bin" / "node");
    if (!node || node->kind != platform::FileKind::regular) return;
    if (link_programs(work.path(), tools, before_step)) (void)platform::sync_dir(tools);
}

std::optional<fs::path> current_node_folder(const fs::path& tools) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(tools / "node", ec);
    if (ec || target.empty() || target.has_parent_path() || target.is_absolute()) return std::nullopt;
    auto info = platform::stat_nofollow(tools / target);
    if (!info || info->kind != platform::FileKind::directory) return std::nullopt;
    return tools / target;
}

Result<fs::path> place_node_archive(const fs::path& archive, std::string_view version, const fs::path& tools,
                                    const std::function<void()>& before_step) {
    if (auto ec = platform::create_dirs(tools, 0755)) return fail(folder_error(tools, ec));
    auto made = make_work_folder(tools, kWorkPrefix);
    if (!made) return fail(folder_error(tools, made.error()));
    const platform::PrivateDir work = std::move(*made);
    const std::string name = node_linux_folder_name(version);
    if (auto unpacked = platform::unpack_contained_archive(archive, work.path(), name, {}, before_step); !unpacked)
        return fail(refusal(unpacked.error(), tools));
    const fs::path staged = work.path() / name;
    {
        auto info = platform::stat_nofollow(staged / "bin" / "node");
        if (!info || info->kind != platform::FileKind::regular)
            return refuse("Node.js 安装包中没有 bin/node，已拒绝安装，没有写入任何文件。", RefusalReason::download_damaged);
    }
    TRY(write_npm_global_config(staged, tools, before_step));

    // The same version unpacked before (damaged, say) makes way; it goes with the work folder.
    const fs::path target = tools / name;
    if (platform::stat_nofollow(target)) {
        if (before_step) before_step();
        if (auto ec = platform::rename_replace(target, work.path() / "replaced")) return fail(folder_error(tools, ec));
    }
    if (before_step) before_step();
    if (auto ec = platform::rename_replace(staged, target)) return fail(folder_error(tools, ec));
    TRY(replace_link(work.path(), tools / "node", name, before_step));
    TRY(link_programs(work.path(), tools, before_step));
    if (auto ec = platform::sync_dir(tools)) return fail(folder_error(tools, ec));
    return target;
}

}  // namespace kavex::install
