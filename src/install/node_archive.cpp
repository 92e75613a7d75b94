#include "install/node_archive.hpp"

#include <optional>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/writer_mark.hpp"
#include "install/node_release.hpp"
#include "platform/archive_unpack.hpp"
#include "platform/file.hpp"

namespace kavex::install {

namespace fs = std::filesystem;

namespace {

// The work folders of this step; a killed install's go at the next one.
constexpr std::string_view kWorkPrefix = ".kavex-unpack-";

KavexError refusal(const platform::UnpackFailure& f) {
    const std::string entry = "Node.js 安装包中的 “" + f.entry + "”";
    auto refused = [](std::string what) {
        return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::move(what) + "，已拒绝安装，没有写入任何文件。");
    };
    switch (f.refusal) {
        case platform::UnpackRefusal::unreadable:
            return new_error(ErrorCode::DOWNLOAD_FAILED,
                             // The archive library's own words go last, where the window keeps a system's
                             // raw text in its closed details.
                             "Node.js 安装包无法解压，已放弃安装，没有留下任何文件。请稍后重试，或用 "
                             "CODEX_SETUP_NODE_MIRROR 换一个下载源。" +
                                 (f.detail.empty() ? std::string() : "（" + f.detail + "）"));
        case platform::UnpackRefusal::outside: return refused(entry + " 位于它的文件夹之外");
        case platform::UnpackRefusal::link_outside: return refused(entry + " 是指向它的文件夹之外的链接");
        case platform::UnpackRefusal::special: return refused(entry + " 是设备或其他特殊文件");
        case platform::UnpackRefusal::duplicate: return refused(entry + " 出现了两次");
        case platform::UnpackRefusal::too_large: return refused("Node.js 安装包的文件数量或大小超出了限制");
        case platform::UnpackRefusal::none: break;
    }
    KavexError e = io_error(f.error);
    if (f.entry.empty()) return e;
    return new_error(e.code(), e.message() + "（解压 “" + f.entry + "” 时）");
}

// npm's global folder is the tools folder, whichever version runs it: its
// global configuration file sits in the version's own "etc".
Status write_npm_global_config(const fs::path& version_folder, const fs::path& tools,
                               const std::function<void()>& step) {
    const fs::path etc = version_folder / "etc";
    if (auto ec = platform::create_dirs(etc, 0755)) return fail(io_error(ec));
    const fs::path file = etc / "npmrc";
    (void)platform::remove_file(file);
    if (step) step();
    auto out = platform::create_new(file, 0644);
    if (!out) return fail(io_error(out.error()));
    const std::string text = "prefix=" + json::compact_text(json::Value(tools.string())) + "\n";
    if (auto ec = platform::write_all(*out, text)) return fail(io_error(ec));
    if (auto ec = out->close()) return fail(io_error(ec));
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
    if (ec) return fail(io_error(ec));
    if (step) step();
    if (auto moved = platform::rename_replace(made, link)) return fail(io_error(moved));
    return {};
}

}  // namespace

void clear_unpack_leftovers(const fs::path& tools) {
    if (!platform::stat_nofollow(tools)) return;
    // make_work_folder sweeps the folders of its prefix whose writer is gone.
    (void)make_work_folder(tools, kWorkPrefix);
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
    if (auto ec = platform::create_dirs(tools, 0755)) return fail(io_error(ec));
    auto made = make_work_folder(tools, kWorkPrefix);
    if (!made) return fail(io_error(made.error()));
    const platform::PrivateDir work = std::move(*made);
    const std::string name = node_linux_folder_name(version);
    if (auto unpacked = platform::unpack_contained_archive(archive, work.path(), name, {}, before_step); !unpacked)
        return fail(refusal(unpacked.error()));
    const fs::path staged = work.path() / name;
    {
        auto info = platform::stat_nofollow(staged / "bin" / "node");
        if (!info || info->kind != platform::FileKind::regular)
            return fail(ErrorCode::CONFIG_AMBIGUOUS, "Node.js 安装包中没有 bin/node，已拒绝安装，没有写入任何文件。");
    }
    TRY(write_npm_global_config(staged, tools, before_step));

    // The same version unpacked before (damaged, say) makes way; it goes with the work folder.
    const fs::path target = tools / name;
    if (platform::stat_nofollow(target)) {
        if (before_step) before_step();
        if (auto ec = platform::rename_replace(target, work.path() / "replaced")) return fail(io_error(ec));
    }
    if (before_step) before_step();
    if (auto ec = platform::rename_replace(staged, target)) return fail(io_error(ec));
    TRY(replace_link(work.path(), tools / "node", name, before_step));
    const fs::path bin = tools / "bin";
    if (!platform::stat_nofollow(bin)) {
        if (before_step) before_step();
        if (auto ec = platform::create_dirs(bin, 0755)) return fail(io_error(ec));
    }
    for (const char* program : {"node", "npm", "npx"})
        TRY(replace_link(work.path(), bin / program, std::string("../node/bin/") + program, before_step));
    if (auto ec = platform::sync_dir(tools)) return fail(io_error(ec));
    return target;
}

}  // namespace kavex::install
