#include "resources/skill_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/file_error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "resources/library_files.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_snapshot.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::resources {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
// A long name or a PAX header larger than this is not one a repository has.
constexpr std::uint64_t kMetaMax = 1'048'576;

// A download that arrived damaged or cut short, to be fetched again; what the
// reader found wrong stays at the end, for a support request.
KavexError archive_error(std::string text) {
    return refusal_error("技能归档已损坏或不完整，未安装。请稍后重新下载。（" + text + "）", RefusalReason::download_damaged);
}

std::string_view field(const std::array<char, kBlock>& block, std::size_t at, std::size_t n) {
    std::string_view f(block.data() + at, n);
    return f.substr(0, f.find('\0'));
}

// An octal number, or a base-256 one when the first byte's high bit is set.
std::optional<std::uint64_t> number(const std::array<char, kBlock>& block, std::size_t at, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data() + at);
    if (bytes[0] & 0x80) {
        if (bytes[0] == 0xff) return std::nullopt;  // negative
        std::uint64_t v = bytes[0] & 0x7f;
        for (std::size_t i = 1; i < n; ++i) {
            if (v >> 56) return std::nullopt;
            v = v << 8 | bytes[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < n && (bytes[i] == ' ' || bytes[i] == '\0')) ++i;
    std::uint64_t v = 0;
    for (; i < n && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        if (v >> 61) return std::nullopt;
        v = v * 8 + (bytes[i] - '0');
    }
    for (; i < n; ++i)
        if (bytes[i] != ' ' && bytes[i] != '\0') return std::nullopt;
    return v;
}

bool checksum_matches(const std::array<char, kBlock>& block) {
    const auto stored = number(block, 148, 8);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const char c = i >= 148 && i < 156 ? ' ' : block[i];
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

TarType type_of(char flag, std::string_view name) {
    switch (flag) {
        case '0':
        case '\0': return name.ends_with('/') ? TarType::directory : TarType::regular;
        case '1': return TarType::hardlink;
        case '2': return TarType::symlink;
        case '3':
        case '4': return TarType::device;
        case '5': return TarType::directory;
        case '6': return TarType::fifo;
        case '7': return TarType::contiguous;
        case 'g': return TarType::pax_global;
        default: return TarType::other;
    }
}

// Links, devices, FIFOs and directories carry no data whatever their size field says.
bool carries_data(TarType type) {
    return type == TarType::regular || type == TarType::contiguous || type == TarType::pax_global ||
           type == TarType::other;
}

struct PaxValues {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};

// "<length> <key>=<value>\n" records, the length counting the whole record.
std::optional<PaxValues> parse_pax(std::string_view data) {
    PaxValues out;
    while (!data.empty()) {
        const auto space = data.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 20) return std::nullopt;
        std::uint64_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9') return std::nullopt;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return std::nullopt;
        const std::string_view record = data.substr(space + 1, length - space - 2);
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            out.path = std::string(value);
        } else if (key == "size") {
            if (value.empty() || value.size() > 19) return std::nullopt;
            std::uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            out.size = n;
        }
        data.remove_prefix(length);
    }
    return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

using EntryVisit = std::function<Status(const TarEntry&, const std::vector<std::string>& pieces, TarReader&)>;

// The checks every entry passes, in stored order, before `visit` sees it.
Status walk_archive(std::string_view archive, const ArchiveTexts& texts, const EntryVisit& visit) {
    TarReader reader(archive);
    std::size_t count = 0;
    std::uint64_t total = 0;
    while (true) {
        auto next = reader.next();
        if (!next) {
            if (reader.over_cap()) return refuse(texts.too_large, RefusalReason::too_large);
            return fail(std::move(next).error());
        }
        if (!*next) return {};
        const TarEntry& entry = **next;
        if (++count > kArchiveMaxEntries) return refuse(texts.too_many, RefusalReason::too_large);
        total = saturating_add(total, entry.size);
        if (total > kArchiveMaxBytes) return refuse(texts.too_large, RefusalReason::too_large);
        if (entry.path.empty()) return fail(archive_error("an archive entry has no path"));
        if (!json::valid_utf8(entry.path)) return fail(archive_error("an archive entry's path is not UTF-8"));
        auto pieces = archive_path_pieces(entry.path);
        if (!pieces) return refuse(texts.unsafe, RefusalReason::unsafe_path);
        if (auto visited = visit(entry, *pieces, reader); !visited) {
            if (reader.over_cap()) return refuse(texts.too_large, RefusalReason::too_large);
            return visited;
        }
    }
}

bool contains_git(const std::vector<std::string>& pieces, std::size_t from) {
    return std::find(pieces.begin() + static_cast<std::ptrdiff_t>(from), pieces.end(), ".git") != pieces.end();
}

std::string joined(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '/';
        out += pieces[i];
    }
    return out;
}

// Whether the front matter's first column "name:" line names the id.
bool front_matter_names(std::string_view text, std::string_view id) {
    if (!text.starts_with("---")) return false;
    std::size_t at = text.find('\n');
    while (at != std::string_view::npos && at + 1 <= text.size()) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        std::string_view line = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_unicode_space(line) == "---") return false;
        if (!line.starts_with("name:")) continue;
        std::string_view value = trim_unicode_space(line.substr(5));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        if (value == id) return true;
    }
    return false;
}

}  // namespace

struct TarReader::Inflater {
    z_stream stream{};
    bool ready = false;
    bool ended = false;
};

TarReader::TarReader(std::string_view archive, std::uint64_t read_cap)
    : z_(new Inflater), read_cap_(read_cap), buffer_(65'536, '\0') {
    z_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
    z_->stream.avail_in = static_cast<uInt>(std::min<std::size_t>(archive.size(), UINT32_MAX));
    // 16 + window bits: a gzip header and trailer around the deflate data.
    z_->ready = inflateInit2(&z_->stream, 16 + MAX_WBITS) == Z_OK;
}

TarReader::~TarReader() {
    if (z_->ready) inflateEnd(&z_->stream);
    delete z_;
}

Status TarReader::fill(char* out, std::size_t n, bool& at_end) {
    at_end = false;
    if (!z_->ready)
        return fail(KavexError(io_failure_plain("无法解压技能归档，未安装。请稍后重试。（the gzip decompressor could not be set up）")));
    std::size_t got = 0;
    while (got < n) {
        if (z_->ended) {
            at_end = true;
            break;
        }
        if (produced_ >= read_cap_) {
            over_cap_ = true;
            return fail(archive_error("the archive is larger than its limit"));
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, read_cap_ - produced_));
        z_->stream.next_out = reinterpret_cast<Bytef*>(out + got);
        z_->stream.avail_out = static_cast<uInt>(want);
        const int rc = inflate(&z_->stream, Z_NO_FLUSH);
        const std::size_t made = want - z_->stream.avail_out;
        got += made;
        produced_ += made;
        if (rc == Z_STREAM_END) {
            z_->ended = true;
        } else if (rc == Z_BUF_ERROR && made == 0) {
            return fail(archive_error("unexpected end of the gzip stream"));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            const char* why = z_->stream.msg ? z_->stream.msg : "corrupt gzip stream";
            return fail(archive_error(std::string("gzip: ") + why));
        }
    }
    return {};
}

Status TarReader::skip(std::uint64_t n) {
    while (n > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size()));
        bool at_end = false;
        TRY(fill(buffer_.data(), step, at_end));
        if (at_end) return fail(archive_error("unexpected end of the tar stream"));
        n -= step;
    }
    return {};
}

Result<std::string> TarReader::read_meta(std::uint64_t size) {
    if (size > kMetaMax) return fail(archive_error("an archive's extended header is too large"));
    std::string data(static_cast<std::size_t>(size), '\0');
    bool at_end = false;
    TRY(fill(data.data(), data.size(), at_end));
    if (at_end) return fail(archive_error("unexpected end of the tar stream"));
    TRY(skip((kBlock - size % kBlock) % kBlock));
    return data;
}

Result<std::optional<TarEntry>> TarReader::next() {
    TRY(skip(data_left_ + padding_));
    data_left_ = padding_ = 0;
    std::optional<std::string> long_path;
    std::optional<std::uint64_t> pax_size;
    while (true) {
        std::array<char, kBlock> block;
        bool at_end = false;
        TRY(fill(block.data(), kBlock, at_end));
        if (at_end) {
            if (z_->stream.total_out % kBlock == 0 && !long_path && !pax_size) return std::optional<TarEntry>();
            return fail(archive_error("unexpected end of the tar stream"));
        }
        if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return std::optional<TarEntry>();
        if (!checksum_matches(block)) return fail(archive_error("a tar header's checksum does not match"));
        const auto header_size = number(block, 124, 12);
        if (!header_size) return fail(archive_error("a tar header's size is not a number"));
        const char flag = block[156];
        if (flag == 'x' || flag == 'L' || flag == 'K') {
            const std::string data = TRY(read_meta(*header_size));
            if (flag == 'L') {
                long_path = data.substr(0, data.find('\0'));
            } else if (flag == 'x') {
                auto values = parse_pax(data);
                if (!values) return fail(archive_error("a PAX header is malformed"));
                if (values->path) long_path = std::move(values->path);
                if (values->size) pax_size = values->size;
            }
            continue;
        }
        TarEntry entry;
        const std::string_view name = field(block, 0, 100);
        if (long_path) {
            entry.path = std::move(*long_path);
        } else {
            // POSIX ustar splits a long path into prefix and name; GNU tar
            // ("ustar  ") uses the prefix's place for other fields.
            const std::string_view magic(block.data() + 257, 6);
            const std::string_view prefix = field(block, 345, 155);
            entry.path = magic == std::string_view("ustar\0", 6) && !prefix.empty()
                             ? std::string(prefix) + "/" + std::string(name)
                             : std::string(name);
        }
        entry.type = type_of(flag, entry.path);
        entry.size = pax_size.value_or(*header_size);
        if (carries_data(entry.type)) {
            data_left_ = entry.size;
            padding_ = (kBlock - entry.size % kBlock) % kBlock;
        }
        return std::optional<TarEntry>(std::move(entry));
    }
}

Status TarReader::read_data(const std::function<Status(std::string_view)>& sink) {
    while (data_left_ > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, buffer_.size()));
        bool at_end = false;
        TRY(fill(buffer_.data(), step, at_end));
        if (at_end) return fail(archive_error("unexpected end of the tar stream"));
        data_left_ -= step;
        TRY(sink(std::string_view(buffer_.data(), step)));
    }
    return {};
}

std::optional<std::vector<std::string>> archive_path_pieces(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
    std::vector<std::string> pieces;
    bool first = true;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t cut = path.find_first_of("/\\", start);
        if (cut == std::string_view::npos) cut = path.size();
        const std::string_view piece = path.substr(start, cut - start);
        start = cut + 1;
        if (piece.empty()) continue;
        if (first) {
            first = false;
            if (piece == ".") return std::nullopt;
            const bool drive = piece.size() >= 2 && piece[1] == ':' &&
                               ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z'));
            if (drive) return std::nullopt;
        }
        if (piece == "..") return std::nullopt;
        if (piece == ".") continue;
        pieces.emplace_back(piece);
    }
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

Result<std::string> locate_skill_in_archive(std::string_view archive, std::string_view skill_id) {
    if (!is_skill_folder_name(skill_id)) return refuse("技能目录标识无效。", RefusalReason::remote_failed);
    std::set<std::string> by_name, by_front_matter;
    const ArchiveTexts texts{"技能仓库超过扫描限制。", "技能仓库超过扫描限制。", "技能归档包含不安全路径。"};
    TRY(walk_archive(archive, texts,
                     [&](const TarEntry& entry, const std::vector<std::string>& pieces, TarReader& reader) -> Status {
                         if (entry.type != TarType::regular || pieces.back() != "SKILL.md" || pieces.size() < 2)
                             return {};
                         if (contains_git(pieces, 1)) return {};
                         const std::string folder = joined(pieces, 1, pieces.size() - 1);
                         if (pieces.size() >= 3 && pieces[pieces.size() - 2] == skill_id) by_name.insert(folder);
                         if (entry.size > kLocateManifestMax) return {};
                         std::string text;
                         TRY(reader.read_data([&](std::string_view piece) -> Status {
                             if (text.size() + piece.size() > kLocateManifestMax + 1)
                                 return fail(archive_error("a SKILL.md grew past its limit"));
                             text += piece;
                             return {};
                         }));
                         if (front_matter_names(text, skill_id)) by_front_matter.insert(folder);
                         return {};
                     }));
    const std::set<std::string>& found = by_name.empty() ? by_front_matter : by_name;
    if (found.empty())
        return refuse("目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。", RefusalReason::not_found);
    if (found.size() > 1)
        return refuse("仓库有多个同名技能，请使用 GitHub 入口选择准确子目录。", RefusalReason::content_unsupported);
    return *found.begin();
}

Result<ExtractedSkill> extract_remote_skill_archive(std::string_view archive, const RemoteSource& source,
                                                    const fs::path& temp_parent) {
    const RepositoryName repository = TRY(parse_remote_source(source));
    const std::string_view sub = trim_slashes(source.path);
    std::vector<std::string> sub_pieces;
    for (std::size_t start = 0; !sub.empty() && start <= sub.size();) {
        std::size_t cut = sub.find('/', start);
        if (cut == std::string_view::npos) cut = sub.size();
        sub_pieces.emplace_back(sub.substr(start, cut - start));
        start = cut + 1;
    }
    const std::string name = sub_pieces.empty() ? repository.name : sub_pieces.back();
    if (!is_skill_folder_name(name)) return refuse(kSkillDirNameInvalid, RefusalReason::input_invalid);

    std::error_code ec;
    const fs::path temp = temp_parent.empty() ? fs::temp_directory_path(ec) : temp_parent;
    if (ec) return fail(io_error(ec));
    auto folder = make_work_folder(temp, "kavex-skill-");
    if (!folder) return fail(io_error(folder.error()));
    const fs::path skill = folder->path() / name;
    TRY(io_status(platform::create_dir(skill, 0700)));

    const ArchiveTexts texts{"远程仓库文件数量超出限制。", "远程仓库解压大小超出限制。", "远程归档包含不安全路径。"};
    std::size_t files = 0;
    std::uint64_t kept = 0;
    TRY(walk_archive(
        archive, texts, [&](const TarEntry& entry, const std::vector<std::string>& pieces, TarReader& reader) -> Status {
            // The pieces after the top folder, and after them those below the subdirectory.
            const std::size_t from = 1 + sub_pieces.size();
            if (pieces.size() <= from) return {};
            if (!std::equal(sub_pieces.begin(), sub_pieces.end(), pieces.begin() + 1)) return {};
            if (contains_git(pieces, from)) return {};
            fs::path target = skill;
            std::string relative;
            for (std::size_t i = from; i < pieces.size(); ++i) {
                target /= pieces[i];
                relative += (i == from ? "" : "/") + pieces[i];
            }
            // What the library takes in, its backup must carry: a name a
            // restore could not create would stop every later backup.
            if (skill_file_path_refusal(relative))
                return fail(ambiguous_error("远程技能包含不能跨平台恢复的文件名，未安装：" +
                                            json::compact_text(json::Value(utf8_lossy(relative))))
                                .with_reason(RefusalReason::skill_name_not_portable));
            if (entry.type == TarType::directory) return io_status(platform::create_dirs(target, 0700));
            if (entry.type != TarType::regular)
                return refuse("远程技能包含链接或特殊文件，未安装。", RefusalReason::content_unsupported);
            kept = saturating_add(kept, entry.size);
            if (++files > kSkillMaxFiles || kept > kSkillMaxBytes)
                return refuse("远程技能超过 32 MiB 或 1000 个文件。", RefusalReason::too_large);
            TRY(io_status(platform::create_dirs(target.parent_path(), 0700)));
            // Downloaded files are never made executable here.
            auto out = platform::create_new(target, 0644);
            if (!out && out.error() == std::errc::file_exists)
                return refuse("远程技能归档中有重复的文件 " + json::compact_text(json::Value(utf8_lossy(relative))) +
                                  "，未安装。请检查仓库内容后重试。",
                              RefusalReason::content_unsupported);
            if (!out) return fail(file_error(target, FileStep::create, out.error()));
            TRY(reader.read_data([&](std::string_view piece) { return io_status(platform::write_all(*out, piece)); }));
            return io_status(out->close());
        }));
    TRY(digest_skill_tree(skill));
    fs::path root = TRY(find_extracted_skill_root(folder->path()));
    return ExtractedSkill{std::move(*folder), std::move(root)};
}

Result<fs::path> find_extracted_skill_root(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    if (it == fs::directory_iterator()) return refuse("未找到远程技能。", RefusalReason::not_found);
    auto canonical = platform::canonical_path(it->path());
    if (!canonical) return fail(io_error(canonical.error()));
    return *canonical;
}

}  // namespace kavex::resources
