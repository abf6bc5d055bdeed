# Checks that a build tree's bin/ holds what the program there runs, in a working state:
#   cmake -DBIN=<tree>/bin -P check_helpers_beside_program.cmake
# whisper-cli must start and kivo-live must load its libraries from its own folder, with an
# environment that names no folder of the build (as `make run` starts the program).
if(NOT BIN)
  message(FATAL_ERROR "usage: cmake -DBIN=<folder of kivo> -P check_helpers_beside_program.cmake")
endif()

foreach(program kivo whisper-cli kivo-live)
  if(NOT EXISTS ${BIN}/${program})
    message(FATAL_ERROR "${program} is not in ${BIN}")
  endif()
endforeach()

set(plain_environment ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH PATH=/usr/bin:/bin)
execute_process(COMMAND ${plain_environment} ${BIN}/whisper-cli --help
                RESULT_VARIABLE whisper_status OUTPUT_QUIET ERROR_VARIABLE whisper_error)
if(NOT whisper_status EQUAL 0)
  message(FATAL_ERROR "${BIN}/whisper-cli --help failed (${whisper_status}): ${whisper_error}")
endif()
execute_process(COMMAND ${plain_environment} ${BIN}/kivo-live --version
                RESULT_VARIABLE live_status OUTPUT_VARIABLE live_output ERROR_VARIABLE live_error)
if(NOT live_status EQUAL 0 OR NOT live_output MATCHES "^kivo-live ")
  message(FATAL_ERROR "${BIN}/kivo-live --version failed (${live_status}): ${live_output}${live_error}")
endif()
message(STATUS "whisper-cli and kivo-live run beside ${BIN}/kivo")
