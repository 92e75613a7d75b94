#pragma once
// The resource backup's fuzz harness: the envelope of a backup file and the
// archive inside it. The first byte chooses the reading: even, the rest is a
// backup file, opened as decrypt_backup opens one, with a key fixed for the
// run in place of the one its password and salt would derive (the derivation
// costs a fifth of a second); odd, the rest is the archive's plaintext,
// sealed under that key into an envelope and opened again.
//
// Checked: nothing crashes; every refusal says why; an envelope that reads
// writes back to itself; a sealed archive opens exactly when it reads and
// validates on its own, to the same archive, and is judged alike when checked
// where its text stands; an archive that opens writes back to itself and
// validates again, and each skill file it would restore lies inside its
// skill's folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "backup/envelope.hpp"
#include "backup/validate.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

namespace backup_detail {

inline backup::BackupCipher& fixed_cipher() {
    static backup::BackupCipher cipher =
        backup::derive_backup_cipher("fuzzing password", std::string(backup::kSaltBytes, '\x01')).value();
    return cipher;
}

inline const std::string& fixed_nonce() {
    static const std::string nonce(backup::kNonceBytes, '\x02');
    return nonce;
}

inline bool said_why(const KavexError& e) { return !e.message().empty(); }

// The promises of an archive that opened.
inline bool sound_archive(const backup::Archive& archive) {
    auto text = json::to_compact(archive);
    if (!text) return false;
    auto again = backup::parse_backup_archive_json(*text);
    if (!again || !(*again == archive) || !backup::validate_archive(*again)) return false;
    for (const auto& [name, files] : archive.skills) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
        for (const auto& [file, content] : files) {
            const std::filesystem::path relative(file);
            if (relative.empty() || relative.has_root_path()) return false;
            for (const auto& part : relative)
                if (part == ".." || part == ".") return false;
        }
    }
    (void)backup::count_archive_library_entries(archive);
    return true;
}

inline bool open_envelope(std::string_view text) {
    if (auto envelope = backup::parse_backup_envelope_json(text)) {
        auto written = json::to_compact(*envelope);
        if (!written) return false;
        auto back = backup::parse_backup_envelope_json(*written);
        if (!back || !(*back == *envelope)) return false;
    }
    auto sealed = backup::read_backup_envelope(text);
    if (!sealed) return said_why(sealed.error());
    if (sealed->salt.size() != backup::kSaltBytes || sealed->nonce.size() != backup::kNonceBytes) return false;
    auto archive = backup::open_sealed_backup(*sealed, fixed_cipher());
    if (!archive) return said_why(archive.error());
    return sound_archive(*archive);
}

inline bool seal_and_open(std::string_view plaintext) {
    std::string content(plaintext);
    if (!fixed_cipher().seal(fixed_nonce(), content)) return false;
    const backup::BackupEnvelope envelope{std::string(backup::kEnvelopeFormat),
                                          backup::kEnvelopeVersion,
                                          std::string(backup::kEnvelopeKdf),
                                          backup::kKdfIterations,
                                          base64_encode(std::string(backup::kSaltBytes, '\x01')),
                                          base64_encode(fixed_nonce()),
                                          base64_encode(content)};
    auto text = json::to_compact(envelope);
    if (!text) return false;
    auto sealed = backup::read_backup_envelope(*text);
    if (!sealed) return false;
    auto opened = backup::open_sealed_backup(*sealed, fixed_cipher());

    auto direct = backup::parse_backup_archive_json(plaintext);
    const bool valid = direct && backup::validate_archive(*direct);
    if (valid != opened.has_value()) return false;
    // Checked where its text stands, the archive is judged as read whole.
    const Status in_place = backup::check_backup_archive(plaintext);
    if (in_place.has_value() != valid || (!opened && in_place.error().message() != opened.error().message()))
        return false;
    if (!opened) return said_why(opened.error());
    return *opened == *direct && sound_archive(*opened);
}

}  // namespace backup_detail

inline bool backup_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const bool archive = in.byte() % 2 == 1;
    return archive ? backup_detail::seal_and_open(in.rest()) : backup_detail::open_envelope(in.rest());
}

}  // namespace kavex::fuzz
