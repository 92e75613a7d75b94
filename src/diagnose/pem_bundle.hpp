#pragma once
// What the strict TLS checks agree on: a CA bundle of public certificates in
// one canonical form, the four classes a failed connection falls into, and
// the hint each class shows.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kavex::diagnose {

// Every "-----BEGIN CERTIFICATE-----" block of the text, in order, each as
// "-----BEGIN CERTIFICATE-----\n<base64 of the DER on one line>\n-----END CERTIFICATE-----\n".
// A private key anywhere refuses the whole text; other text is ignored.
Result<std::vector<std::string>> parse_pem_certificate_bundle(std::string_view bytes);

// "hostname_mismatch", "expired", "unknown_issuer" or "connection_failed",
// decided on the lower-cased texts of a failure and its causes.
std::string classify_tls_failure(const std::vector<std::string>& texts);
// The hint of a class; any other word gets the connection hint.
std::string_view certificate_class_hint(std::string_view cls);

}  // namespace kavex::diagnose
