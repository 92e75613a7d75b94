# Writes generated/site_json.cpp from KAVEX_SITE_FILE; included by this
# folder's CMakeLists.txt. The file names no path, so that it is the same
# text in every checkout.

# The site document is compiled in as a raw string; changing the file (or
# KAVEX_SITE_FILE) re-runs the configure step.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KAVEX_SITE_FILE}")
file(READ "${KAVEX_SITE_FILE}" KAVEX_SITE_JSON)
string(FIND "${KAVEX_SITE_JSON}" ")kavex_site\"" kavex_site_delimiter)
if(NOT kavex_site_delimiter EQUAL -1)
  message(FATAL_ERROR "${KAVEX_SITE_FILE} contains the raw-string delimiter )kavex_site\"")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/site_json.cpp" @ONLY CONTENT [[
// Generated from the site file KAVEX_SITE_FILE names, at configure time; do not edit.
#include "core/site_config.hpp"

namespace kavex {

std::string_view embedded_site_json() noexcept {
    static constexpr std::string_view text = R"kavex_site(@KAVEX_SITE_JSON@)kavex_site";
    return text;
}

}  // namespace kavex
]])
