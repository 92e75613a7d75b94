// A private WebDAV share on 127.0.0.1 for the browser tests, started as the
// backup tests start theirs: apache2 (mod_dav, mod_dav_fs) or rclone's WebDAV
// server, with Basic authentication of one user:
//
//   real_webdav --user NAME --password TEXT [--server apache|rclone]
//               [--cut-first-put BYTES] [--throttle BYTES_PER_SECOND] [--stop-on-stdin-eof]
//
// prints one JSON line {"origin":"http://127.0.0.1:PORT","documents":DIR,"direct":ORIGIN}
// (or {"missing":WHY} when the server cannot be started here), then serves until
// a signal arrives or its input closes, and removes its folder. With
// --cut-first-put or --throttle, the origin is a relay in front of the server
// (fakes/cut_relay.hpp) that cuts the first upload off after BYTES of its
// body, or passes what the client sends at that pace (a slow uplink);
// "direct" is the server's own origin.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "fakes/cut_relay.hpp"
#include "standalone.hpp"
#include "support/remote_peers.hpp"

namespace {

std::string json_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}

// Whether a file below `folder` has exactly `size` bytes: what rclone kept of a cut upload.
bool holds_file_of_size(const std::filesystem::path& folder, std::uintmax_t size) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec) && it->file_size(size_ec) == size && !size_ec) return true;
    }
    return false;
}

void print_share(const std::string& missing, const std::string& origin, const std::filesystem::path& documents,
                 const std::string& direct) {
    if (!missing.empty()) {
        std::cout << R"({"missing":")" << json_text(missing) << "\"}" << std::endl;
    } else {
        std::cout << R"({"origin":")" << origin << R"(","documents":")" << json_text(documents.string())
                  << R"(","direct":")" << direct << "\"}" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool watch_stdin = false;
    std::string user = "kavex";
    std::string password = "dav-secret";
    std::string server = "apache";
    std::optional<std::size_t> cut;
    std::optional<std::size_t> throttle;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--user" && i + 1 < argc) user = argv[++i];
        else if (flag == "--password" && i + 1 < argc) password = argv[++i];
        else if (flag == "--server" && i + 1 < argc) server = argv[++i];
        else if (flag == "--cut-first-put" && i + 1 < argc) cut = std::stoul(argv[++i]);
        else if (flag == "--throttle" && i + 1 < argc) throttle = std::stoul(argv[++i]);
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (server != "apache" && server != "rclone") {
        std::cerr << "unknown server " << server << "\n";
        return 2;
    }
    kavex::fakes::standalone::stop_on_signals();
    std::optional<kavex::test::remote_peers::Apache> apache;
    std::optional<kavex::test::remote_peers::Rclone> rclone;
    std::string missing;
    std::uint16_t port = 0;
    std::filesystem::path documents;
    if (server == "rclone") {
        rclone.emplace(user, password);
        missing = rclone->missing;
        port = rclone->port;
        documents = rclone->documents;
    } else {
        apache.emplace(user, password);
        missing = apache->missing;
        port = apache->port;
        documents = apache->documents;
    }
    std::unique_ptr<kavex::fakes::CutRelay> relay;
    const std::string direct = "http://127.0.0.1:" + std::to_string(port);
    std::string origin = direct;
    if ((cut || throttle) && missing.empty()) {
        relay = std::make_unique<kavex::fakes::CutRelay>(port);
        if (cut) {
            std::function<bool()> put_down;
            if (rclone) put_down = [documents, kept = *cut] { return holds_file_of_size(documents, kept); };
            relay->cut_next_put(*cut, std::move(put_down));
        }
        if (throttle) relay->throttle(*throttle);
        origin = relay->origin();
    }
    print_share(missing, origin, documents, direct);
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
