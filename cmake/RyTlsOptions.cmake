# Build-time settings of the TLS layer.
#
# RY_SSL_FALLBACK_DIRS: folder prefixes searched for libcrypto.so.3 and
#   libssl.so.3 after the loader's own search and RY_SSL_PATH. Each entry is
#   absolute and ends in '/'.
# RY_SSL_SYSTEM_BUNDLES: the distribution's CA bundle files, imported as the
#   system trust store.
# RY_SSL_FALLBACK_CA_FILE / RY_SSL_FALLBACK_CA_DIR: one more CA file and one
#   more CA folder (with hash links), both absolute; empty skips them.
set(RY_SSL_FALLBACK_DIRS "" CACHE STRING "Absolute folder prefixes (each ending in '/') searched for OpenSSL")
set(RY_SSL_SYSTEM_BUNDLES "/etc/ssl/certs/ca-certificates.crt" CACHE STRING "CA bundle files of the system trust store")
set(RY_SSL_FALLBACK_CA_FILE "" CACHE STRING "Build-time fallback CA file (absolute)")
set(RY_SSL_FALLBACK_CA_DIR "" CACHE STRING "Build-time fallback CA folder (absolute)")

function(ry_tls_check_paths setting need_slash)
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^/")
      message(FATAL_ERROR "${setting}: '${entry}' is not an absolute path")
    endif()
    if(need_slash AND NOT entry MATCHES "/$")
      message(FATAL_ERROR "${setting}: '${entry}' does not end in '/'")
    endif()
    if(entry MATCHES "[\"\\\\|]")
      message(FATAL_ERROR "${setting}: '${entry}' holds a quote, a backslash or a '|'")
    endif()
  endforeach()
endfunction()

ry_tls_check_paths(RY_SSL_FALLBACK_DIRS TRUE ${RY_SSL_FALLBACK_DIRS})
ry_tls_check_paths(RY_SSL_SYSTEM_BUNDLES FALSE ${RY_SSL_SYSTEM_BUNDLES})
ry_tls_check_paths(RY_SSL_FALLBACK_CA_FILE FALSE ${RY_SSL_FALLBACK_CA_FILE})
ry_tls_check_paths(RY_SSL_FALLBACK_CA_DIR FALSE ${RY_SSL_FALLBACK_CA_DIR})

# Hands the settings to the sources that read them, as "|"-joined texts.
function(ry_tls_apply_settings)
  string(REPLACE ";" "|" dirs "${RY_SSL_FALLBACK_DIRS}")
  string(REPLACE ";" "|" bundles "${RY_SSL_SYSTEM_BUNDLES}")
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS
    "RY_SSL_FALLBACK_DIRS_TEXT=\"${dirs}\""
    "RY_SSL_SYSTEM_BUNDLES_TEXT=\"${bundles}\""
    "RY_SSL_FALLBACK_CA_FILE_TEXT=\"${RY_SSL_FALLBACK_CA_FILE}\""
    "RY_SSL_FALLBACK_CA_DIR_TEXT=\"${RY_SSL_FALLBACK_CA_DIR}\"")
endfunction()
