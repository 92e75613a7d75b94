#include "codex/recorded_write.hpp"

#include "binding/client_config_files.hpp"

namespace kavex::codex {

Status write_with_record(const RecordedWrite& write, clients::Manifest& manifest, clients::Manifest& on_disk) {
    const clients::Manifest before_record = on_disk;
    // The file holds what it held: the record goes back to what it was, and
    // the vault loses what only the new record referred to.
    auto give_up = [&](KavexError failure) -> Status {
        if (on_disk != before_record && clients::save_manifest(before_record)) on_disk = before_record;
        if (on_disk == before_record && write.forget_new_secrets) write.forget_new_secrets();
        return fail(std::move(failure));
    };

    if (manifest != on_disk) {
        if (auto saved = clients::save_manifest(manifest); !saved) return give_up(std::move(saved).error());
        on_disk = manifest;
    }
    if (auto written = binding::replace_client_config_file(write.path, write.before, write.after); !written)
        return give_up(std::move(written).error());

    if (write.after_write) write.after_write(write.path);
    Status verified = [&]() -> Status {
        auto back = binding::read_client_config_bytes(write.path);
        if (!back)
            return fail(KavexError(write.mismatch.code(), write.mismatch.message() + ": " + back.error().message()));
        if (!*back || **back != write.after) return fail(write.mismatch);
        return write.check ? write.check(**back) : Status{};
    }();
    if (verified) return {};

    // Only our own text is replaced: another program's stays, and so does the
    // record, since that text may have been made from ours.
    if (auto put_back = binding::replace_client_config_file(write.path, write.after, write.before); !put_back) {
        const KavexError& failure = verified.error();
        return fail(KavexError(failure.code(), failure.message() + "; the earlier " + std::string(write.file_label) +
                                                   " was not put back: " + put_back.error().message()));
    }
    return give_up(std::move(verified).error());
}

}  // namespace kavex::codex
