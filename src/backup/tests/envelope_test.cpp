/*
 * Tests the encrypted form of a backup, from password and random bytes to the finished envelope
 * and back. Fixed golden texts tie the format to an implementation outside this program; tables of
 * altered envelopes then check which refusal comes first and what reason goes with it. The same
 * data passes through decrypt_backup, check_backup and open_backup_in_place, which must agree on
 * refusals, although the last one overwrites the buffer it is given. In the other direction, the
 * pieces of a streamed sealing must join into the envelope made in one go, within the size cap.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backup/envelope.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace kavex;
using namespace kavex::backup;
using fx::message_of;

namespace {

constexpr const char* kPassword = "correct horse battery";

// The archive text and the envelope an independent implementation (Node's
// crypto) made of it with the salt 01..10 and the nonce a0..ab; it freezes
// the key derivation, the cipher, the associated data and both JSON forms.
constexpr const char* kGoldenArchive =
    R"({"version":1,"created_at":"2026-12-15T16:20:05.123+00:00","providers":{"p1":{"profile":{"api_format":"",)"
    R"("id":"p1","revision":"r1","agent":"codex","name":"Relay","base_url":"https://relay.example/v1",)"
    R"("model":"gpt-5","masked_key":"sk-gol…6789","vault_handle":"local-provider-key-p1"},)"
    R"("key":"sk-golden-0123456789"}},"gateways":{},"stores":{"mcp/servers.json":{"servers":{}},)"
    R"("project-library/projects.json":{"projects":{}},"prompt-library/prompts.json":{"prompts":{}}},)"
    R"("skills":{"demo":{"SKILL.md":"IyBkZW1vCg=="}},"executable":[]})";
constexpr const char* kGoldenEnvelope =
    R"({"format":"kavex-resource-backup","version":1,"kdf":"PBKDF2-SHA256/AES-256-GCM","iterations":210000,)"
    R"("salt":"AQIDBAUGBwgJCgsMDQ4PEA==","nonce":"oKGio6Slpqeoqaqr","ciphertext":"aGUpxalErx/l1+npw9PCh7LFg)"
    "XUVj0jV8ki9jCBNKLTQ0ZXHz8mKgaf6fCVlEKUT1lXcPcjqAblQQ4LbtqgaTH+pSykSdPqsYzSTNY1CcIU4rO1ZR/sEsCxnmt+hq"
    "6TWUUQ41qzCOKTRXcuKUoXE4Z5/vQHX5RyEOLNhA3UhtBxl5iaLqNwu6piY25ZdjBEZV2xVfxugWWRIx3yu8Ua3XnuL2bGCNwJBm"
    "QM+RApfBIwQGEp870thevfCkIqZKeNS/cssbWyfzCO3njOjNt27L6fBRsXlx3LywnRvNk1O/3lYIURLDsz9/vr2cUztPRc0v9miQ"
    "n8fw+i6Ta7fOEKNsa/wjTGcOcJ0gkV1VSdMdxv2XN/sVyhOU327uGAqlnLN3iWD5kBlmfupd86ghrAEOlYM4wSDmVPQG/Y7bJ8Qp"
    "Fc1/n0DX3JKgvvtDIHRZ8+qzMRhMATpmzyNuej61+3YI8vv2kdgR7w68pSselckV3m2y9+Po66ZdiErgaXXM9QIOZyp4YaLpm2ri"
    "KQ+hFqZvYFZZNkWbuEIzZRKV12hBd707nYT+B1ffEIFRyk4OSJeJcz8O6ZJ6EkBwxgSBpBV/EUM+gRzBS5HGx2ddS9rdREbb8h3o"
    "20PY0LW0KBXPv0zH7BqLkLnmJGneHAQUtVzQrGvw3B8wrMZpK3vDPKUTgXjiJPI9tipTgN1Ar9zTF8di+U2tm0YRB0mhTJxSfdLt"
    R"(r0="})";

// Answers by the order of calls: the first gets bytes counting up from 01, later ones bytes
// counting up from a0. Sixteen bytes for the salt thus run from 01 to 10 and twelve for the nonce
// from a0 to ab, in hexadecimal. Code that drew the nonce first would no longer produce the golden
// envelope.
RandomSource fixed_random() {
    // Held by a shared pointer so that copies of the returned function go on with one count.
    auto calls = std::make_shared<int>(0);
    return [calls](std::size_t n) -> Result<std::string> {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(*calls == 0 ? 1 + i : 0xa0 + i);
        ++*calls;
        return out;
    };
}


// The golden envelope with members' values replaced.
std::string golden_with(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value v = json::parse_json_value(kGoldenEnvelope).value();
    // Replaces a member that exists and adds one that does not, which is how the row with an
    // eighth member is made.
    for (const auto& [member, value] : members) v.as_object_mut().insert_or_assign(json::String(member), value);
    return json::compact_text(v);
}
std::string golden_with(std::string_view member, json::Value value) { return golden_with({{member, std::move(value)}}); }

// An envelope whose ciphertext seals `plaintext` under the golden salt and nonce.
std::string sealed_envelope(std::string plaintext) {
    BackupCipher cipher = derive_backup_cipher(kPassword, std::string(16, '\x01')).value();
    const std::string nonce(12, '\x02');
    // Encrypts in place: afterwards plaintext holds the ciphertext with its tag, which is what the
    // envelope below encodes. The text is not looked at as an archive, so texts that are none can
    // be sealed too.
    EXPECT_TRUE(cipher.seal(nonce, plaintext));
    BackupEnvelope e{"kavex-resource-backup", 1, "PBKDF2-SHA256/AES-256-GCM", 210000,
                     base64_encode(std::string(16, '\x01')), base64_encode(nonce), base64_encode(plaintext)};
    return json::to_compact(e).value();
}

}  // namespace

// Opening and sealing are both held against fixed text. A change made alike to both directions
// would survive a round trip but fails here, and would leave existing backup files unreadable.
TEST(BackupEnvelopeCrypto, TheGoldenEnvelopeIsWhatBothSidesMake) {
    const Archive expected = parse_backup_archive_json(kGoldenArchive).value();
    auto opened = decrypt_backup(kGoldenEnvelope, kPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, expected);
    EXPECT_EQ(opened->providers.at("p1").key, "sk-golden-0123456789");

    auto sealed = encrypt_backup(expected, kPassword, fixed_random());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(*sealed, kGoldenEnvelope);
}

TEST(BackupEnvelopeCrypto, EveryBackupHasItsOwnSaltAndNonce) {
    const Archive archive = fx::valid_archive();
    // Archive and password are the same both times, so a difference can come only from the random
    // source. GCM must not see one nonce twice under one key, and a new salt gives a new key as
    // well.
    auto first = encrypt_backup(archive, kPassword).value();
    auto second = encrypt_backup(archive, kPassword).value();
    auto a = parse_backup_envelope_json(first).value();
    auto b = parse_backup_envelope_json(second).value();
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(decrypt_backup(first, kPassword).value(), archive);
    EXPECT_EQ(decrypt_backup(second, kPassword).value(), archive);
}

TEST(BackupEnvelopeCrypto, PasswordsCountUtf8Bytes) {
    const std::string salt(16, 's');
    // Both limits are tested from both sides: 11 bytes fail and 12 pass, 1024 pass and 1025 fail.
    // Four Chinese characters pass while eleven Latin letters do not, which a count of characters
    // would get wrong.
    const std::pair<std::string, bool> rows[] = {
        {std::string(11, 'x'), false}, {std::string(12, 'x'), true},    {std::string(1024, 'x'), true},
        {std::string(1025, 'x'), false}, {"口令口令", true} /* 4 characters of 3 bytes */, {"口令口", false},
    };
    for (const auto& [password, accepted] : rows) {
        SCOPED_TRACE(password.size());
        auto cipher = derive_backup_cipher(password, salt);
        EXPECT_EQ(message_of(cipher), accepted ? "ok" : "备份口令应为 12 至 1024 字节。");
    }
}

TEST(BackupEnvelopeCrypto, DecryptionChecksRunInTheirOrder) {
    std::string flipped = kGoldenEnvelope;
    // Swaps one letter for another of the base64 alphabet, ahead of the padding, so that the text
    // still decodes and it is the authentication that refuses it.
    flipped[flipped.size() - 10] = flipped[flipped.size() - 10] == 'A' ? 'B' : 'A';
    json::Value golden = json::parse_json_value(kGoldenEnvelope).value();
    json::Object shuffled;
    for (auto it = golden.if_object()->end(); it != golden.if_object()->begin();) {
        --it;
        shuffled.insert_or_assign(it->first, it->second);
    }

    struct Row {
        const char* what;
        std::string data;
        std::string password;
        const char* message;
        // What the window is told beside the code: only a failed opening is a
        // wrong password; a file that is no backup of ours is no password problem.
        const char* reason = "";
    };
    const std::string pw = kPassword;
    // A row with several faults shows which check runs first. With both lengths wrong and an empty
    // password, the nonce length is reported, so it comes before the salt length and the password.
    // A file of exactly the cap passes the size check and fails only as JSON, while one byte more
    // is too_large.
    const Row rows[] = {
        {"over 160 MiB", std::string(kBackupFileCap + 1, 'x'), pw, "备份文件超过大小限制。", "too_large"},
        {"exactly 160 MiB", std::string(kBackupFileCap, 'x'), pw, "不是受支持的 Kavex 加密资源备份。",
         "backup_invalid"},
        {"not JSON", "kavex", pw, "不是受支持的 Kavex 加密资源备份。", "backup_invalid"},
        {"an eighth member", golden_with("comment", json::Value("x")), pw, "不是受支持的 Kavex 加密资源备份。",
         "backup_invalid"},
        {"iterations 210001", golden_with("iterations", json::Value(210001)), pw, "备份版本或加密算法不受支持。",
         "backup_invalid"},
        {"version 2", golden_with("version", json::Value(2)), pw, "备份版本或加密算法不受支持。", "backup_invalid"},
        {"another kdf", golden_with("kdf", json::Value("PBKDF2-SHA1/AES-256-GCM")), pw, "备份版本或加密算法不受支持。",
         "backup_invalid"},
        {"another format", golden_with("format", json::Value("other")), pw, "备份版本或加密算法不受支持。",
         "backup_invalid"},
        {"salt without padding", golden_with("salt", json::Value("AQIDBAUGBwgJCgsMDQ4PEA")), pw, "备份盐值无效。",
         "backup_invalid"},
        {"nonce not base64", golden_with("nonce", json::Value("oKGio6Sl*qeoqaqr")), pw, "备份随机数无效。",
         "backup_invalid"},
        {"nonce of 9 bytes", golden_with("nonce", json::Value(base64_encode("123456789"))), pw, "备份随机数长度无效。",
         "backup_invalid"},
        {"salt of 15 bytes", golden_with("salt", json::Value(base64_encode(std::string(15, 's')))), pw,
         "备份盐值长度无效。", "backup_invalid"},
        {"both lengths wrong",
         golden_with({{"nonce", json::Value(base64_encode("1"))}, {"salt", json::Value(base64_encode("2"))}}), "",
         "备份随机数长度无效。", "backup_invalid"},
        {"ciphertext not base64", golden_with("ciphertext", json::Value("@@@@")), pw, "备份内容无效。",
         "backup_invalid"},
        {"a short password, after the file", kGoldenEnvelope, "short", "备份口令应为 12 至 1024 字节。",
         "input_invalid"},
        {"ciphertext under 16 bytes", golden_with("ciphertext", json::Value(base64_encode("tag-too-short"))), pw,
         "口令不正确，或备份已损坏。", "wrong_passphrase"},
        {"a wrong password", kGoldenEnvelope, "incorrect horse battery", "口令不正确，或备份已损坏。",
         "wrong_passphrase"},
        {"one altered byte", flipped, pw, "口令不正确，或备份已损坏。", "wrong_passphrase"},
        {"members in another order", json::compact_text(json::Value(std::move(shuffled))), pw, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The check of a downloaded file, which copies nothing, and the
        // opening of a file read whole where it stands refuse alike.
        auto decrypted = decrypt_backup(row.data, row.password);
        // Opening in place overwrites its buffer, so it gets a copy; row.data stays as the
        // reference for the digest and as the input of check_backup.
        std::string in_place = row.data;
        std::string digest;
        auto opened_in_place = open_backup_in_place(in_place.data(), in_place.size(), row.password, &digest);
        if (opened_in_place) {
            EXPECT_EQ(digest, sha256_hex(row.data));
        }
        const Status results[] = {decrypted ? Status{} : Status(std::unexpected(decrypted.error())),
                                  check_backup(row.data, row.password),
                                  opened_in_place ? Status{} : Status(std::unexpected(opened_in_place.error()))};
        for (const Status& opened : results) {
            EXPECT_EQ(message_of(opened), row.message);
            if (opened) continue;
            EXPECT_EQ(opened.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
            const json::Value* reason = opened.error().param("reason");
            // A missing reason reads as the empty string and fails the comparison, as every
            // refused row names one.
            EXPECT_EQ(reason ? reason->as_str() : "", row.reason);
        }
    }
}

// A ciphertext of many pieces is opened where it stands as it is decoded,
// its digest taken ahead of the decoding: what opens is the sealed text and
// the digest is that of the bytes as they were; damage in a later piece is
// refused as in a copy's opening.
TEST(BackupEnvelopeCrypto, ALargeBackupOpensWhereItStandsPieceByPiece) {
    std::string plaintext(5'000'000, '\0');
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string envelope = sealed_envelope(plaintext);
    const std::size_t late = envelope.size() - 1'500'000;  // in the ciphertext's fifth mebibyte of base64
    auto replaced = [&](std::size_t at, char c) { return std::string(envelope).replace(at, 1, 1, c); };
    // The sealed text is 5,000,000 bytes plus 16 of tag. 5,000,016 divides by three, so the base64
    // ends without padding, and with the closing quote and brace behind it the fourth character
    // from the end is the third of the last group.
    const std::size_t tag = envelope.size() - 4;  // the last group of the base64, in the tag
    struct Row {
        const char* what;
        std::string data;
        std::string password;
        const char* message;
    };
    const Row rows[] = {
        {"intact", envelope, kPassword, "ok"},
        {"a wrong password", envelope, "incorrect horse battery", "口令不正确，或备份已损坏。"},
        {"a late character altered", replaced(late, envelope[late] == 'A' ? 'B' : 'A'), kPassword,
         "口令不正确，或备份已损坏。"},
        {"a late character outside the alphabet", replaced(late, '*'), kPassword, "备份内容无效。"},
        {"the tag altered", replaced(tag, envelope[tag] == 'A' ? 'B' : 'A'), kPassword, "口令不正确，或备份已损坏。"},
        {"a short password", envelope, "short", "备份口令应为 12 至 1024 字节。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes = row.data;
        std::string digest;
        auto opened = open_backup_in_place(bytes.data(), bytes.size(), row.password, &digest);
        auto decrypted = decrypt_backup(row.data, row.password);
        EXPECT_EQ(message_of(opened), row.message);
        // The copy's opening goes on to read the text as an archive.
        if (!opened) {
            EXPECT_EQ(message_of(decrypted), row.message);
        }
        if (!opened) continue;
        EXPECT_EQ(digest, sha256_hex(row.data));
        EXPECT_EQ(bytes.substr(opened->begin, opened->size), plaintext);
        // Behind the plaintext the buffer must be zero to its end, so that no remainder of the
        // envelope stays in memory there.
        EXPECT_EQ(bytes.find_first_not_of('\0', opened->begin + opened->size), std::string::npos);
    }
}

TEST(BackupEnvelopeCrypto, WhatOpensMustBeAValidArchive) {
    Archive wrong = fx::valid_archive();
    wrong.version = 2;
    // Both texts are sealed correctly and authenticate, so the refusal has to come from reading
    // the archive. The first lacks its members; the second is complete but has version 2, which is
    // the archive's own version and not the envelope's.
    for (const auto& [plaintext, message] : {std::pair<std::string, const char*>{"{}", "备份资源格式无效。"},
                                             {json::to_compact(wrong).value(), "备份版本或资源数量无效。"}}) {
        SCOPED_TRACE(plaintext);
        EXPECT_EQ(message_of(decrypt_backup(sealed_envelope(plaintext), kPassword)), message);
        EXPECT_EQ(message_of(check_backup(sealed_envelope(plaintext), kPassword)), message);
    }
}

// An archive checked where its text stands, its skill files left there, is
// judged as one read whole: also where a text is written with escapes.
TEST(BackupEnvelopeCrypto, AnArchiveCheckedInPlaceIsJudgedAsOneReadWhole) {
    const std::string golden = kGoldenArchive;
    auto with_skill_file = [&](std::string_view member) {
        std::string text = golden;
        const std::string manifest = R"("SKILL.md":"IyBkZW1vCg==")";
        text.replace(text.find(manifest), manifest.size(), manifest + "," + std::string(member));
        return text;
    };
    // The escaped slashes decode to four slashes, valid base64 of three bytes, while the raw text
    // with its backslashes is not: the check must undo escapes before judging. The content eA
    // lacks its padding, and eA== is the letter x. CON is a device name on Windows, so CON.md is
    // no portable name.
    const std::pair<std::string, const char*> rows[] = {
        {golden, "ok"},
        {with_skill_file(R"("run.sh":"\/\/\/\/")"), "ok"},
        {with_skill_file(R"("run.sh":"eA")"), "备份技能内容编码无效。"},
        {with_skill_file(R"("run.sh":"eA==")"), "ok"},
        {with_skill_file(R"("docs/CON.md":"eA==")"), "备份技能路径无效或存在大小写冲突。"},
        {std::string(R"({"version":1})"), "备份资源格式无效。"},
        {golden + "x", "备份资源格式无效。"},
    };
    for (const auto& [text, message] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message_of(check_backup_archive(text)), message);
        EXPECT_EQ(message_of(read_backup_archive(text)), message);
    }
}

// The archive's text is sealed as it is written, in pieces that end anywhere
// within a group of three bytes, into exactly the envelope of the whole text
// sealed at once; the size told first is the size written.
TEST(BackupEnvelopeCrypto, AnArchiveSealedAsItIsWrittenIsTheEnvelopeOfItsWholeText) {
    Archive archive = fx::valid_archive();
    // The four lengths 70,001 to 70,004 leave the remainders 2, 0, 1 and 2 when divided by three,
    // and make some 373,000 characters of base64, enough text to be sealed in many pieces.
    for (int i = 0; i < 4; ++i)
        archive.skills["demo"]["f" + std::to_string(i)] = base64_encode(std::string(70'001 + i, char('a' + i)));
    RandomSource random = fixed_random();
    // Draws the salt before the nonce, as sealing does; the sealing below takes a new
    // fixed_random, because this one has used up its first answer.
    const std::string salt = random(kSaltBytes).value(), nonce = random(kNonceBytes).value();
    std::string text = json::to_compact(archive).value();
    ASSERT_TRUE(derive_backup_cipher(kPassword, salt).value().seal(nonce, text));
    const BackupEnvelope whole{"kavex-resource-backup", 1, "PBKDF2-SHA256/AES-256-GCM", 210000,
                               base64_encode(salt),     base64_encode(nonce), base64_encode(text)};

    std::uint64_t told = 0;
    std::string written;
    std::size_t pieces = 0;
    const EnvelopeOutput out{[&](std::uint64_t size) { told = size; },
                             [&](std::string_view piece) -> Status {
                                 written += piece;
                                 ++pieces;
                                 return {};
                             }};
    ASSERT_TRUE(seal_backup(archive, kPassword, out, fixed_random()));
    EXPECT_EQ(written, json::to_compact(whole).value());
    EXPECT_EQ(told, written.size());
    EXPECT_GT(pieces, 8u);

    // A piece that cannot go ends the sealing with its failure.
    std::size_t left = 3;
    // Two pieces are taken and the third fails. The count stays at zero only if no further piece
    // is offered after that; another call would wrap it round to a huge number. The function for
    // the size is left empty, which sealing has to accept.
    const EnvelopeOutput full{{}, [&](std::string_view) -> Status {
                                  if (--left == 0) return fail(ErrorCode::DISK_FULL, "no space left");
                                  return {};
                              }};
    EXPECT_EQ(message_of(seal_backup(archive, kPassword, full, fixed_random())), "no space left");
    EXPECT_EQ(left, 0u);
}

TEST(BackupEnvelopeCrypto, AnArchiveTextOfEightyMebibytesIsSealedAndOneByteMoreIsNot) {
    Archive archive = fx::valid_archive();
    // The length the text will have without the content of big: the present text and the nine
    // characters of the new member's comma, name, colon and quotes. Filling up to the cap then
    // makes the text exactly that long, as the letter a needs no escape.
    const std::size_t rest = json::to_compact(archive).value().size() + std::string_view(R"(,"big":"")").size();
    std::string& big = archive.skills["demo"]["big"];
    big.assign(kArchiveTextCap - rest, 'a');
    std::uint64_t written = 0;
    const EnvelopeOutput counted{{}, [&](std::string_view piece) -> Status {
                                     written += piece.size();
                                     return {};
                                 }};
    EXPECT_EQ(message_of(seal_backup(archive, kPassword, counted)), "ok");
    // The cap holds for the archive's text, not for the envelope, which base64 makes about a third
    // longer: 80 MiB become about 107.
    EXPECT_GT(written, kArchiveTextCap);
    // The reference still names the entry inside the archive, so this lengthens the archive's text
    // to one byte above the cap.
    big += 'a';
    written = 0;
    EXPECT_EQ(message_of(seal_backup(archive, kPassword, counted)), kArchiveTooLarge);
    // The length is judged before the first piece goes out, so a refused archive leaves nothing
    // half written.
    EXPECT_EQ(written, 0u);
}

TEST(BackupEnvelopeCrypto, ARandomSourceThatFailsStopsTheBackup) {
    // The source's own error has to come through; going on without random bytes would mean a
    // predictable salt and nonce.
    auto broken = [](std::size_t) -> Result<std::string> { return refuse("系统随机源不可用。"); };
    EXPECT_EQ(message_of(encrypt_backup(fx::valid_archive(), kPassword, broken)), "系统随机源不可用。");
}
