/*
 * Holds base64, hex and SHA digests to fixed vectors, and the base64 variants to each other.
 * base64_encode and base64_decode are first checked against known strings and a round trip over
 * every byte value. The replacing encoder, the in-place decoder and the size check are then
 * compared with that pair over generated texts, so the later tests mean something only while the
 * first one passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/digest.hpp"

using namespace kavex;

TEST(Base64, EncodesTheRfcVectors) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), std::optional<std::string>(plain));
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The 256 bytes include zero and leave one byte over after 85 groups of three, so the plain
    // form ends in two pads.
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
    // The bits 11111011 11111111 split into 62, 63 and 60, which hits both characters where the
    // URL alphabet differs; no pad follows.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, AnEncodingWithBytesReplacedIsTheEncodingOfTheEditedBytes) {
    std::string bytes;
    for (int i = 0; i < 11; ++i) bytes += static_cast<char>(0xF7 * i + 3);
    // Sizes 0 to 11 end on each remainder modulo three, so texts with no pad, one pad and two pads
    // are all edited.
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        const std::string text = bytes.substr(0, size);
        const std::string encoded = base64_encode(text);
        for (std::size_t at = 0; at <= size; ++at) {
            // n starts at 0 and at may equal size, so an empty replacement, even at the very end,
            // must leave the encoding as it was.
            for (std::size_t n = 0; at + n <= size; ++n) {
                std::string edited = text;
                const std::string with(n, '\x9c');
                edited.replace(at, n, with);
                // An edit need not start or end on a group of three. With at 1 and n 1, the two
                // characters that carry byte 1 also hold bits of bytes 0 and 2, which have to come
                // from the unedited text.
                EXPECT_EQ(base64_encode_replaced(encoded, text, at, with), base64_encode(edited)) << size << " " << at << " " << n;
            }
        }
    }
}

// Decoding into the text's own bytes, and only judging the text, agree with
// decoding into a fresh string for every text, the refused ones too.
TEST(Base64, DecodingWhereTheTextStandsAgreesWithDecoding) {
    std::vector<std::string> texts = {"", "=", "==", "Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", " Zm9v", "Zm9-"};
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        // Encoding comes before the append, so round 0 covers the empty text and round i a text of
        // i bytes.
        const std::string encoded = base64_encode(bytes);
        texts.push_back(encoded);
        for (std::size_t at = 0; at < encoded.size(); ++at)
            for (char c : std::string("A/+=_\n\x80")) texts.push_back(std::string(encoded).replace(at, 1, 1, c));
        bytes += static_cast<char>(37 * i + 11);
    }
    // Long texts are judged a block of characters at a time: every byte value
    // in a first block, in a later one and in the characters after the last.
    for (int i = 40; i < 150; ++i) bytes += static_cast<char>(37 * i + 11);
    // 150 bytes give 200 characters without padding, so the places changed below are 5, 101 and
    // 193, the last just past 192 = 3 × 64.
    const std::string longer = base64_encode(bytes);
    texts.push_back(longer);
    for (std::size_t at : {std::size_t{5}, std::size_t{64 + 37}, longer.size() - 7})
        for (int c = 0; c < 256; ++c) texts.push_back(std::string(longer).replace(at, 1, 1, static_cast<char>(c)));
    for (const auto& text : texts) {
        const auto decoded = base64_decode(text);
        EXPECT_EQ(base64_decoded_size(text), decoded ? std::optional<std::size_t>(decoded->size()) : std::nullopt)
            << text;
        std::string in_place = text;
        // Source and destination are the same memory. Four characters yield at most three bytes,
        // so front-to-back writing need not overtake reading.
        const auto size = base64_decode_into(in_place, in_place.data());
        // Must be an ASSERT: the comparison below dereferences decoded on the strength of size
        // alone.
        ASSERT_EQ(size.has_value(), decoded.has_value()) << text;
        if (size) {
            // The string keeps its old length, so only the first *size bytes are the result. After
            // a refusal the buffer's content is not checked.
            EXPECT_EQ(in_place.substr(0, *size), *decoded) << text;
        }
    }
}

TEST(Base64, StrictDecodeRefusesNonCanonicalText) {
    // Stray bits: "h" is 33, binary 100001, and a single byte uses only its top two bits. Ignoring
    // the other four would make "Zh==" a second spelling of "Zg==".
    const char* refused[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zh==",       // stray bits in the last character
        "Zm9=",       // stray bits with one pad
        "Zg==Zg==",   // padding inside
        "Z===",       // too much padding
        "Zm9v\n",     // whitespace
        " Zm9v",
        "Zm9-",       // URL alphabet
        "Zm9_",
        "Zm9v====",
        "=",
    };
    for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
    // The URL form is written without padding, so a pad is refused here; a lone "Z" carries six
    // bits, too few for a byte.
    EXPECT_FALSE(base64url_decode("Zg=="));
    EXPECT_FALSE(base64url_decode("Zh"));
    EXPECT_FALSE(base64url_decode("Z"));
    EXPECT_FALSE(base64url_decode("Zm9+"));
    EXPECT_EQ(base64url_decode("Zg"), std::optional<std::string>("f"));
}

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus the padding byte and the eight-byte length exceed 64, so the digest
    // needs a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha512_hex("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
              "454d4423643ce80e2a9ac94fa54ca49f");
    Sha256 h;
    h.update("ab");
    h.update("c");
    EXPECT_EQ(encode_hex(h.finish()), sha256_hex("abc"));
    // The length is explicit because the first byte is zero and would otherwise end the literal at
    // once.
    EXPECT_EQ(encode_hex(std::string_view("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(encode_hex(""), "");
}

TEST(Digest, HexMatchIsExact) {
    std::string hex = sha256_hex("abc");
    EXPECT_TRUE(sha256_hex_matches(hex, "abc"));
    EXPECT_FALSE(sha256_hex_matches(hex, "abd"));
    std::string upper = hex;
    // The unsigned char cast keeps std::toupper within its defined range, whatever the sign of
    // char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(sha256_hex_matches(upper, "abc"));
    EXPECT_FALSE(sha256_hex_matches(hex.substr(0, 63), "abc"));
    EXPECT_FALSE(sha256_hex_matches(hex + "0", "abc"));
}
