#pragma once
// Amazon S3 as far as the remote backup speaks to it, answering for a
// ScriptedServer: objects in buckets addressed path style, every request's
// Signature Version 4 checked as AWS checks it (the key id, the credential
// scope and its region, the request date and its skew, that every x-amz-
// header is signed, the payload hash against the body, the signature), the
// conditional writes of S3 (If-Match on the ETag, If-None-Match "*"), and
// S3's own XML error bodies. s3rver accepts a wrong secret and ignores
// If-Match; the refusals a real S3 gives are tested here.
//
//   fakes::S3Service s3({.buckets = {"backups"}});
//   server.set_handler([&](const fakes::RecordedRequest& r) { return s3.answer(r); });
//
// Its own signature check shares no code with the program's signer.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

class S3Service {
public:
    struct Options {
        std::string region = "us-east-1";
        std::string key_id = "AKIAKAVEXFAKE0000001";
        std::string secret = "kavex/fake/secret/access/key/000000000001";
        std::string session_token;  // when set, every request must carry it
        std::vector<std::string> buckets;
        // Without the right to list the bucket, S3 answers a GET of a
        // missing object with 403 AccessDenied instead of 404 NoSuchKey.
        bool may_list = true;
        bool may_write = true;
    };

    explicit S3Service(Options options);

    Reply answer(const RecordedRequest& request);

    [[nodiscard]] std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
    // Another writer's object (its ETag changes as S3's does: the MD5 of the bytes).
    void put_object(const std::string& bucket, const std::string& key, std::string bytes);
    // The next PUT that passes every check is stored, and then its connection
    // closes without an answer, as a connection dropped between the body and
    // the answer does.
    void drop_answer_to_next_put();
    // The next PUT that passes every check keeps only the first `bytes` of
    // its body, and then its connection closes without an answer: s3rver
    // keeps an upload cut off halfway so, as an empty object.
    void keep_part_of_next_put(std::size_t bytes);
    // The next PUT is dealt with as ever (stored or refused, 412 included),
    // and then its connection closes without the answer: one lost on the way back.
    void lose_answer_to_next_put();
    // Runs on the server's thread just before the next PUT's preconditions
    // are evaluated: another writer between the pre-check and the write.
    void before_next_put(std::function<void(S3Service&)> hook);

    // S3's error document, as S3 writes it.
    static Reply error(int status, std::string_view code, std::string_view message,
                       const std::vector<std::pair<std::string, std::string>>& details = {});

private:
    // The refusal of a request that does not authenticate, if it does not.
    std::optional<Reply> check_signature(const RecordedRequest& r) const;
    Reply get(const std::string& bucket, const std::string& key) const;
    Reply put(const RecordedRequest& r, const std::string& bucket, const std::string& key);

    mutable std::mutex m_;
    Options options_;
    std::map<std::string, std::map<std::string, std::string>> buckets_;
    std::optional<std::size_t> keep_of_next_put_;  // of the next PUT's body, then no answer
    bool lose_next_put_answer_ = false;
    std::function<void(S3Service&)> before_put_;
};

}  // namespace kavex::fakes
