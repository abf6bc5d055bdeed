# Speaker identification: where the engine and its model files are downloaded from, and the
# pinned digest and size of every file, as build settings written into a generated header.
# A file without a pin is never downloaded, and without this platform's engine pin the build
# reports speaker identification as not available.
set(KIVO_DIARISATION_HOST "https://downloads.kivo.invalid" CACHE STRING
    "HTTPS object-storage host of the speaker-identification engine and its model files")
set(KIVO_DIARISATION_SERVER_VERSION "v1" CACHE STRING "Release tag of the speaker-identification engine")
set(KIVO_DIARISATION_SERVER_SHA256 "" CACHE STRING "SHA-256 of the published Linux x86-64 engine file")
set(KIVO_DIARISATION_SERVER_SIZE "0" CACHE STRING "Size in bytes of the published Linux x86-64 engine file")
# Five "sha256:size" pins, one per model file in table order; empty: not pinned.
set(KIVO_DIARISATION_MODEL_PINS ";;;;" CACHE STRING "Pins of the speaker-identification model files")
# The unverified engine beside the executable, the script form and an interpreter from PATH.
option(KIVO_DIARISATION_DEVELOPER_ENGINES "Let developer builds run unverified speaker-identification engines" OFF)

set(manifest_platforms "")
if(KIVO_DIARISATION_SERVER_SHA256)
  set(manifest_platforms "\"x86_64-unknown-linux-gnu\":{\"url\":\"${KIVO_DIARISATION_HOST}/diarisation-server/${KIVO_DIARISATION_SERVER_VERSION}/diarize-server-x86_64-unknown-linux-gnu\",\"sha256\":\"${KIVO_DIARISATION_SERVER_SHA256}\",\"size\":${KIVO_DIARISATION_SERVER_SIZE}}")
endif()
set(KIVO_DIARISATION_MANIFEST_JSON "{\"version\":\"${KIVO_DIARISATION_SERVER_VERSION}\",\"platforms\":{${manifest_platforms}}}")

set(KIVO_DIARISATION_PIN_ROWS "")
list(LENGTH KIVO_DIARISATION_MODEL_PINS pin_count)
foreach(i RANGE 0 4)
  set(sha "")
  set(size 0)
  if(i LESS pin_count)
    list(GET KIVO_DIARISATION_MODEL_PINS ${i} pin)
    if(pin MATCHES "^([0-9A-Fa-f]+):([0-9]+)$")
      set(sha "${CMAKE_MATCH_1}")
      set(size "${CMAKE_MATCH_2}")
    elseif(pin)
      message(FATAL_ERROR "KIVO_DIARISATION_MODEL_PINS: \"${pin}\" is not sha256:size")
    endif()
  endif()
  string(APPEND KIVO_DIARISATION_PIN_ROWS "    ModelPin{\"${sha}\", ${size}ULL},\n")
endforeach()

foreach(v HOST MANIFEST_JSON)
  string(REPLACE "\\" "\\\\" text "${KIVO_DIARISATION_${v}}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(KIVO_DIARISATION_${v}_CXX "${text}")
endforeach()
if(KIVO_DIARISATION_DEVELOPER_ENGINES)
  set(KIVO_DIARISATION_DEVELOPER_ENGINES_VALUE 1)
else()
  set(KIVO_DIARISATION_DEVELOPER_ENGINES_VALUE 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/diarisation/build_settings.h @ONLY)
