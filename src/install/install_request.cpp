/*
 * Turns installation requests into JSON text and back, and converts the UTF-16 strings they can
 * carry from and to UTF-8. In JSON such a string is a tagged list of code units, which keeps even
 * unpaired surrogates intact; only the conversions to and from UTF-8 are lossy. Both codec entry
 * points, one on a reader and one on a parsed value, accept the Windows tag alone.
 */
#include "install/install_request.hpp"

#include <vector>

#include "core/text.hpp"
#include "install/tagged.hpp"
#include "platform/text_units.hpp"

namespace kavex::install {

namespace {

// The order matters: the codec callbacks get an index into this table and treat 1 as Unix. The
// length is passed separately as 2.
constexpr std::string_view kVariants[] = {"Windows", "Unix"};
constexpr const char* kUnixRefused = "cannot deserialize Unix OS string on Windows";

// Copies unit by unit without checking surrogate pairs, so ill-formed UTF-16 survives unchanged.
WindowsOsString from_units(const std::vector<std::uint16_t>& units) {
    WindowsOsString s;
    s.units.reserve(units.size());
    for (auto u : units) s.units.push_back(static_cast<char16_t>(u));
    return s;
}

}  // namespace

WindowsOsString WindowsOsString::from_utf8(std::string_view text) {
    WindowsOsString s;
    // Malformed input is replaced first, so the loop below decodes clean text.
    std::string clean = utf8_lossy(text);
    for (std::size_t i = 0; i < clean.size();) {
        char32_t c = utf8_next(clean, i);
        if (c >= 0x10000) {
            // Splits a character beyond 16 bits into a surrogate pair. U+1F600 leaves 0xF600,
            // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            c -= 0x10000;
            s.units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            s.units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            s.units.push_back(static_cast<char16_t>(c));
        }
    }
    return s;
}

std::string WindowsOsString::to_utf8_lossy() const {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // A high surrogate counts only with a low one right after it; the bound is tested before
        // that unit is read. D83D DE00 gives U+1F600 again, and the extra step skips the second
        // half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form and becomes U+FFFD.
            u = 0xFFFD;
        }
        platform::append_utf8(out, u);
    }
    return out;
}

json::Expected<InstallRequest> parse_install_request_json(std::string_view line) {
    return json::parse_text<InstallRequest>(line);
}

Result<std::string> install_request_line(const InstallRequest& request) {
    auto text = json::to_compact(request);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

}  // namespace kavex::install

using kavex::install::WindowsOsString;

// The first callback answers a tag that came without content, the second a tag with content. Unix
// is refused in both, before its content is read.
kavex::json::Expected<WindowsOsString> kavex::json::Codec<WindowsOsString>::read(Reader& r) {
    WindowsOsString out;
    TRY(kavex::install::read_tagged(
        r, kavex::install::kVariants, 2,
        [&](std::size_t index) -> Expected<void> {
            if (index == 1) return std::unexpected(r.error(kavex::install::kUnixRefused));
            return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
        },
        [&](std::size_t index) -> Expected<void> {
            if (index == 1) return std::unexpected(r.error(kavex::install::kUnixRefused));
            out = kavex::install::from_units(TRY(Codec<std::vector<std::uint16_t>>::read(r)));
            return {};
        }));
    return out;
}

// Follows the same rules as read, with the same messages, but on a value already parsed; keep the
// two in step.
kavex::json::Expected<WindowsOsString> kavex::json::Codec<WindowsOsString>::from_value(const Value& v) {
    WindowsOsString out;
    TRY(kavex::install::tagged_from_value(
        v, kavex::install::kVariants, 2,
        [&](std::size_t index) -> Expected<void> {
            if (index == 1) return std::unexpected(Error{kavex::install::kUnixRefused});
            return std::unexpected(Error{"invalid type: unit variant, expected newtype variant"});
        },
        [&](std::size_t index, const Value& inner) -> Expected<void> {
            if (index == 1) return std::unexpected(Error{kavex::install::kUnixRefused});
            out = kavex::install::from_units(TRY(Codec<std::vector<std::uint16_t>>::from_value(inner)));
            return {};
        }));
    return out;
}
