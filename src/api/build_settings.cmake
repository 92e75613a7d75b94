# The platform client's build-time trust settings, written into
# generated/api/build_settings.hpp; included by this folder's CMakeLists.txt.

# Trust settings of the platform client, fixed at build time. The values are
# fictional defaults; a deployment replaces them with -D.
set(KAVEX_REFUSED_ISSUER_DOMAIN "kavex.example" CACHE STRING "Domain never accepted as an issuer (the maker's own web domain)")
set(KAVEX_MAIN_SITE_ISSUER "https://www.morvane.example" CACHE STRING "The platform's main web site, as an origin")
set(KAVEX_TRUSTED_MIRROR_ORIGINS
  "https://api.morvane.example;https://cdn.morvane.example;https://us.morvane.example;https://hk.morvane.example;https://auth.morvane-relay.example"
  CACHE STRING "Origins trusted as account origins of the main site issuer (a list)")
# The sign-in lines of the main site: route key, then its HTTPS origin. Their
# origins are trusted account origins of the main site issuer as well.
set(KAVEX_SIGN_IN_LINES
  "hk=https://hk.morvane.example;us=https://us.morvane.example;cf=https://cf.morvane.example;cdn=https://cdn.morvane.example;strandvault=https://auth.morvane-relay.example"
  CACHE STRING "Sign-in lines of the main site issuer (route=origin, a list)")
set(KAVEX_PLATFORM_KEY_PREFIX "sk-" CACHE STRING "Prefix every revealed platform key carries (three ASCII bytes)")
set(mirrors ${KAVEX_TRUSTED_MIRROR_ORIGINS})
list(TRANSFORM mirrors PREPEND "    \"")
list(TRANSFORM mirrors APPEND "\",")
list(JOIN mirrors "\n" KAVEX_TRUSTED_MIRROR_LINES)
set(sign_in_lines "")
foreach(entry IN LISTS KAVEX_SIGN_IN_LINES)
  string(FIND "${entry}" "=" eq)
  if(eq LESS 1)
    message(FATAL_ERROR "KAVEX_SIGN_IN_LINES entry '${entry}' is not route=origin")
  endif()
  string(SUBSTRING "${entry}" 0 ${eq} route)
  math(EXPR after "${eq} + 1")
  string(SUBSTRING "${entry}" ${after} -1 origin)
  string(APPEND sign_in_lines "    SignInLine{\"${route}\", \"${origin}\"},\n")
endforeach()
set(KAVEX_SIGN_IN_LINE_ENTRIES "${sign_in_lines}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/api/build_settings.hpp @ONLY)
