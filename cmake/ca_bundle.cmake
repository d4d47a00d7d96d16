# ambrel_ca_bundle(<output .cpp>)
#
# Writes a source that defines ambrel::api::built_in_roots(): the PEM text of
# AMBREL_CA_BUNDLE (Debian's ca-certificates bundle by default), the only
# roots the HTTP client trusts. The text is split into raw string literals of
# at most 60000 bytes, below what compilers must support in one literal. The
# configuration stops when the bundle is missing or holds no certificate, and
# runs again when the bundle changes.
set(AMBREL_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of the root certificates built into the program")

function(ambrel_ca_bundle output)
  if(NOT EXISTS ${AMBREL_CA_BUNDLE})
    message(FATAL_ERROR "The CA bundle ${AMBREL_CA_BUNDLE} is missing: install the Debian package "
                        "ca-certificates (scripts/install-deps.sh) or set AMBREL_CA_BUNDLE to a PEM bundle.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${AMBREL_CA_BUNDLE})
  file(READ ${AMBREL_CA_BUNDLE} pem)
  string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
  if(first EQUAL -1)
    message(FATAL_ERROR "The CA bundle ${AMBREL_CA_BUNDLE} holds no PEM certificate.")
  endif()
  string(FIND "${pem}" ")pem\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "The CA bundle ${AMBREL_CA_BUNDLE} contains the text )pem\" and cannot be embedded.")
  endif()

  string(LENGTH "${pem}" total)
  set(chunks "")
  set(start 0)
  while(start LESS total)
    math(EXPR length "${total} - ${start}")
    if(length GREATER 60000)
      # End the chunk after its last line break when it has one.
      string(SUBSTRING "${pem}" ${start} 60000 piece)
      string(FIND "${piece}" "\n" last_break REVERSE)
      if(last_break GREATER -1)
        math(EXPR length "${last_break} + 1")
      else()
        set(length 60000)
      endif()
    endif()
    string(SUBSTRING "${pem}" ${start} ${length} piece)
    string(APPEND chunks "    R\"pem(${piece})pem\",\n")
    math(EXPR start "${start} + ${length}")
  endwhile()

  set(text "// Generated from ${AMBREL_CA_BUNDLE} by cmake/ca_bundle.cmake; do not edit.\n")
  string(APPEND text "#include \"infra/ca_bundle.hpp\"\n\n#include <string_view>\n\n")
  string(APPEND text "namespace ambrel::api {\nnamespace {\n\nconstexpr std::string_view kChunks[] = {\n")
  string(APPEND text "${chunks}};\n\n}  // namespace\n\n")
  string(APPEND text "std::string built_in_roots() {\n    std::string out;\n")
  string(APPEND text "    for (std::string_view chunk : kChunks) out += chunk;\n    return out;\n}\n\n")
  string(APPEND text "}  // namespace ambrel::api\n")
  file(WRITE ${output}.tmp "${text}")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
endfunction()
