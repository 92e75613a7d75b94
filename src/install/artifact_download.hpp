#pragma once
// Downloading one installer package: streamed into a partial file beside the
// destination under a size cap, a stall limit and a total deadline, hashed on
// the way (SHA-256 and SHA-512), compared with the digest the caller expects,
// and only then moved into place, the previous file kept aside until the move
// succeeded. Either the destination holds exactly the verified bytes, or it
// keeps what it held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/https_fetch.hpp"
#include "install/progress.hpp"
#include "platform/file.hpp"

namespace kavex::install {

// The refusal of an expected digest that is missing or of neither form; also
// what a mirror without a published digest fails with.
inline constexpr std::string_view kDigestMissing = "no usable checksum for the download";

// `destination` with its extension replaced ("x.msi" -> "x.part"; "x" -> "x.part").
std::filesystem::path sibling_with_extension(const std::filesystem::path& destination, std::string_view extension);

// Expected digest: "sha256hex-" and 64 hexadecimal digits (either case), or
// "sha512-" and the digest in standard base64. Reports "download" at most once
// per limits.report_every while the body arrives and "verified" at the end.
async::Task<Status> download_verified_artifact(const InstallClient& client, std::string url,
                                               std::filesystem::path destination, std::string expected_digest,
                                               const ProgressSink& progress);

// How a wait for data that ran out is worded when the deadline, not the stall
// limit, cut it short.
enum class BodyWaitWording : unsigned char { by_deadline, always_stall };

// Streams the response body into the open file until it ends (then flushed and
// closed): at most limits.artifact_cap bytes, limits.artifact_stall without
// data, limits.artifact_total in all; `stage` reported with the bytes so far at
// most once per limits.report_every. Gives the byte count.
async::Task<Result<std::uint64_t>> stream_body_to_file(const InstallClient& client, http::Response& response,
                                                      platform::File& file, std::optional<std::uint64_t> content_length,
                                                      std::string_view stage,
                                                      const std::function<void(std::string_view)>& on_chunk,
                                                      const ProgressSink& progress, BodyWaitWording wording);

// DOWNLOAD_FAILED "download size mismatch: expected N bytes, got M" when a
// length was announced and differs.
Status check_download_size(std::optional<std::uint64_t> content_length, std::uint64_t downloaded);

// What a failed download or fetch of this layer means, in the user's words
// (its message, in English, is the technical detail to go with them); a
// short clause without a full stop, "下载中途断开，收到的文件不完整，已丢弃".
std::string download_failure_words(const KavexError& failure);

// Moves `source` to `destination`; an existing destination goes to its
// ".previous" sibling first and comes back when the move fails.
std::error_code replace_keeping_previous(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether the file's digest matches the integrity text (read in 64 KiB blocks).
bool file_matches_integrity(const std::filesystem::path& path, std::string_view integrity);

// A verified package where it runs: copied into a new folder that nobody but
// this process's user and root can change, and verified again there, so that
// the file the caller runs is the one that was checked, whatever happens to
// the package it came from. The folder goes with the value.
struct StagedArtifact {
    platform::PrivateDir folder;
    std::filesystem::path file;
};

// CHECKSUM_MISMATCH when the copy does not match `integrity` (the package was
// changed after its check); IO when no such folder can be had in `parent`.
Result<StagedArtifact> stage_verified_artifact(const std::filesystem::path& package, std::string_view integrity,
                                               const std::filesystem::path& parent);

}  // namespace kavex::install
