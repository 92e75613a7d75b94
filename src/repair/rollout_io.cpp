/*
 * Streams rollout content from a file through an optional zstd decoder, and copies it with byte
 * ranges swapped into a sink that may compress it again. Both the reader and the digest function
 * work in fixed blocks, so memory use does not grow with the file. A rewrite opens the reader,
 * wraps the target in an encoder if the source was compressed, applies the edits in one forward
 * pass and then ends the frame. Because nothing is read twice, the edits have to come in ascending
 * order. Edit offsets count decoded bytes, not stored ones.
 */
#include "repair/rollout_io.hpp"

#include <zstd.h>

#include <vector>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"

namespace kavex::repair {

namespace {

constexpr std::size_t kHashBlock = 65536;

KavexError short_read() { return KavexError(io_failure_plain("failed to fill whole buffer")); }

KavexError zstd_failure(std::size_t code) {
    return KavexError(io_failure_plain(std::string("zstd: ") + ZSTD_getErrorName(code)));
}

}  // namespace

bool is_compressed_rollout_name(const fs::path& path) {
    const std::string name = path.filename().native();
    return json::valid_utf8(name) && name.size() >= 10 && name.ends_with(".jsonl.zst");
}

bool is_rollout_file_name(const fs::path& path) {
    // ".jsonl" alone is a name without an extension.
    return path.extension().native() == ".jsonl" || is_compressed_rollout_name(path);
}

Result<std::string> chat_file_identity(const platform::File& file) {
    auto info = platform::stat_open(file);
    if (!info) return refuse(kIdentityUnavailable, RefusalReason::system_unavailable);
    return platform::identity_text(*info);
}

Result<platform::File> open_shared_for_read(const fs::path& path) {
    auto file = platform::open_read(path, false);
    if (!file) return fail(io_error(file.error()));
    return std::move(*file);
}

Result<DigestPair> hash_open_file(const platform::File& file, std::uint64_t limit, std::string_view too_large) {
    // The read position belongs to the open file, so a second digest of the same file would start
    // at its end without this.
    if (auto ec = platform::seek_to(file, 0)) return fail(io_error(ec));
    Sha256 digest;
    std::vector<char> buffer(kHashBlock);
    std::uint64_t total = 0;
    for (;;) {
        auto n = platform::read_some(file, buffer.data(), buffer.size());
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        total += *n;
        // Checked before the block is hashed, and with a strict comparison: 3 bytes pass a limit
        // of 3 and are refused at a limit of 2.
        if (total > limit) return refuse(too_large, RefusalReason::too_large);
        digest.update(std::string_view(buffer.data(), *n));
    }
    return DigestPair{encode_hex(digest.finish()), total};
}

Result<DigestPair> hash_chat_file(const fs::path& path) {
    const platform::File file = TRY(open_shared_for_read(path));
    return hash_open_file(file, kMaxRolloutBytes, kBackupReadLimit);
}

// ---------------------------------------------------------------------------
// Reading

struct RolloutReader::State {
    platform::File file;
    // Borrowed from the caller, so it has to outlive the reader; null means no hashing.
    Sha256* digest = nullptr;
    std::uint64_t raw = 0;
    ZSTD_DStream* zstd = nullptr;
    std::vector<char> in;
    ZSTD_inBuffer input{nullptr, 0, 0};
    bool raw_done = false;
    // The decoder's last answer: 0 when the frame it read ended.
    std::size_t frame_left = 0;

    ~State() {
        if (zstd) ZSTD_freeDStream(zstd);
    }

    // Both kinds of rollout take their file bytes through here. For a compressed one the digest
    // and the count therefore cover the stored bytes, not the decoded ones.
    Result<std::size_t> read_raw(char* buffer, std::size_t size) {
        auto n = platform::read_some(file, buffer, size);
        if (!n) return fail(io_error(n.error()));
        if (digest && *n) digest->update(std::string_view(buffer, *n));
        raw += *n;
        return *n;
    }

    Result<std::size_t> read_zstd(char* buffer, std::size_t size) {
        ZSTD_outBuffer output{buffer, size, 0};
        // Zero means the end to the caller, but the decoder may take input, such as a frame
        // header, and give nothing back yet. The loop goes on until there is at least one byte or
        // the file has ended.
        while (output.pos == 0) {
            if (input.pos == input.size) {
                if (raw_done) {
                    // The file ended inside a frame. An empty file gets past this, as frame_left
                    // starts at 0, and reads as empty content.
                    if (frame_left != 0) return fail(KavexError(io_failure_plain("zstd: truncated input")));
                    return std::size_t{0};
                }
                const std::size_t n = TRY(read_raw(in.data(), in.size()));
                if (n == 0) {
                    raw_done = true;
                    continue;
                }
                input = ZSTD_inBuffer{in.data(), n, 0};
            }
            // After a 0 the next call begins a new frame with the input that is left, which is how
            // concatenated frames become one content.
            const std::size_t left = ZSTD_decompressStream(zstd, &output, &input);
            if (ZSTD_isError(left)) return fail(zstd_failure(left));
            frame_left = left;
        }
        return output.pos;
    }
};

RolloutReader::RolloutReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
RolloutReader::RolloutReader(RolloutReader&&) noexcept = default;
RolloutReader& RolloutReader::operator=(RolloutReader&&) noexcept = default;
RolloutReader::~RolloutReader() = default;

Result<std::size_t> RolloutReader::read(char* buffer, std::size_t size) {
    if (!state_->zstd) return state_->read_raw(buffer, size);
    return state_->read_zstd(buffer, size);
}

// Goes around the decoder, which never sees the bytes taken here, so this belongs after the last
// read of content.
Status RolloutReader::drain_raw() {
    std::vector<char> buffer(kHashBlock);
    for (;;) {
        const std::size_t n = TRY(state_->read_raw(buffer.data(), buffer.size()));
        if (n == 0) return {};
    }
}

std::uint64_t RolloutReader::raw_bytes() const noexcept { return state_->raw; }

Result<RolloutReader> open_rollout_reader(platform::File file, bool compressed, Sha256* raw_digest) {
    auto state = std::make_unique<RolloutReader::State>();
    state->file = std::move(file);
    state->digest = raw_digest;
    if (compressed) {
        // The state owns the stream from here on, so its destructor frees it when the setup below
        // fails.
        state->zstd = ZSTD_createDStream();
        if (!state->zstd || ZSTD_isError(ZSTD_initDStream(state->zstd)))
            return refuse(kDecoderUnavailable, RefusalReason::content_unsupported);
        state->in.resize(ZSTD_DStreamInSize());
    }
    return RolloutReader(std::move(state));
}

// ---------------------------------------------------------------------------
// Writing

Status FileSink::write(std::string_view bytes) {
    if (auto ec = file_ops().write_all(file_, bytes)) return fail(io_error(ec));
    return {};
}

namespace {

class ZstdSink : public ByteSink {
public:
    // Takes over the context and frees it, but only refers to the inner sink, which has to live
    // longer than this one.
    ZstdSink(ByteSink& inner, ZSTD_CCtx* ctx) : inner_(inner), ctx_(ctx), out_(32768) {}
    ~ZstdSink() override { ZSTD_freeCCtx(ctx_); }

    Status write(std::string_view bytes) override {
        // One step may take just part of the input when its output block fills up, hence the loop.
        ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
        while (input.pos < input.size) TRY(step(input, ZSTD_e_continue));
        return {};
    }
    Status finish() override {
        ZSTD_inBuffer input{nullptr, 0, 0};
        for (;;) {
            // The encoder answers with what it still has to flush; at 0 the frame is complete.
            // Without this call the output stays a cut-off frame.
            const std::size_t left = TRY(step(input, ZSTD_e_end));
            if (left == 0) return {};
        }
    }

private:
    Result<std::size_t> step(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        const std::size_t left = ZSTD_compressStream2(ctx_, &output, &input, mode);
        if (ZSTD_isError(left)) return fail(zstd_failure(left));
        // Each step starts with an empty block and passes on whatever it produced, so nothing
        // waits in out_ between steps.
        if (output.pos) TRY(inner_.write(std::string_view(out_.data(), output.pos)));
        return left;
    }

    ByteSink& inner_;
    ZSTD_CCtx* ctx_;
    std::vector<char> out_;
};

// Exactly n bytes from the reader into `out`; a reader that ends first fails.
Status read_exact(RolloutReader& reader, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        // A read may return less than asked for, above all at the edge of a decoded block. With n
        // at 0 no read is made, which lets an empty edit through.
        const std::size_t r = TRY(reader.read(out.data() + got, n - got));
        if (r == 0) return fail(short_read());
        got += r;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<ByteSink>> zstd_sink(ByteSink& inner) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) return fail(KavexError(io_failure_plain("zstd: cannot create an encoder")));
    const std::size_t level = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
    if (ZSTD_isError(level)) {
        // No sink owns the context yet, so it is freed by hand.
        ZSTD_freeCCtx(ctx);
        return fail(zstd_failure(level));
    }
    return std::unique_ptr<ByteSink>(new ZstdSink(inner, ctx));
}

Status apply_same_length_edits(RolloutReader& reader, ByteSink& sink, const ChatFileInfo& file) {
    std::vector<char> buffer(kHashBlock);
    std::uint64_t position = 0;
    std::string seen;
    for (const auto& edit : file.edits) {
        // Edits may touch but not overlap: after one that ends at 5, the next may start at 5,
        // while 4 is refused. The test of end against start also catches a difference that wrapped
        // around in unsigned arithmetic.
        if (edit.start < position || edit.end - edit.start != edit.before.size() || edit.end < edit.start ||
            edit.after.size() != edit.before.size())
            return refuse(kEditMovesOffsets, RefusalReason::content_unsupported);
        std::uint64_t gap = edit.start - position;
        while (gap > 0) {
            // Never asks for more than the gap, because bytes read beyond it could not be given
            // back for the comparison with the edit.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(gap, buffer.size()));
            const std::size_t n = TRY(reader.read(buffer.data(), want));
            if (n == 0) return refuse(kSourceTooShort, RefusalReason::record_damaged);
            TRY(sink.write(std::string_view(buffer.data(), n)));
            gap -= n;
        }
        TRY(read_exact(reader, seen, edit.before.size()));
        // The old bytes are compared at the moment of copying. A refusal here leaves the earlier
        // part of the copy in the sink, so a failed target is not a usable rollout.
        if (seen != edit.before) return refuse(kEditBytesChanged, RefusalReason::changed_meanwhile);
        TRY(sink.write(edit.after));
        position = edit.end;
    }
    // A source that grew since the scan fails the length check instead of running on.
    std::uint64_t tail = 0;
    for (;;) {
        // One byte above the maximum is allowed for, so that a tail that is too long still shows
        // in the sum below while the copying stays bounded.
        const std::uint64_t room = kMaxRolloutBytes + 1 - tail;
        if (room == 0) break;
        const std::size_t n =
            TRY(reader.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size()))));
        if (n == 0) break;
        TRY(sink.write(std::string_view(buffer.data(), n)));
        tail += n;
    }
    // With no edits, a source of 15 bytes and a recorded size of 10, position is 0 and tail 15,
    // which is refused.
    if (position + tail != file.logical_size) return refuse(kLogicalSizeChanged, RefusalReason::changed_meanwhile);
    return {};
}

Status rewrite_rollout_with_edits(platform::File source, ByteSink& target, const ChatFileInfo& file) {
    RolloutReader reader = TRY(open_rollout_reader(std::move(source), file.compressed));
    if (!file.compressed) return apply_same_length_edits(reader, target, file);
    auto encoder = TRY(zstd_sink(target));
    TRY(apply_same_length_edits(reader, *encoder, file));
    // Reached only when the edits and the length check passed. It ends the zstd frame but does not
    // call finish on the target.
    return encoder->finish();
}

}  // namespace kavex::repair
