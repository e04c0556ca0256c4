# Script half of buildstamp.cmake (cmake -P).
#   MODE=commit SOURCE_DIR=... OUT=...: the short commit, written only when it changed.
#   MODE=stamp COMMIT=... OUT=...: the stamp source with the time of now.
if(MODE STREQUAL "commit")
  execute_process(
    COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR commit STREQUAL "")
    set(commit unknown)
  endif()
  set(old "")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  endif()
  if(NOT old STREQUAL commit)
    file(WRITE ${OUT} "${commit}")
  endif()
elseif(MODE STREQUAL "stamp")
  file(READ ${COMMIT} commit)
  string(TIMESTAMP now "%Y-%m-%d %H:%M:%S UTC" UTC)
  file(WRITE ${OUT}
    "// Generated at build time by cmake/buildstamp_gen.cmake.\n"
    "extern \"C\" const char* twa_build_time() { return \"${now}\"; }\n"
    "extern \"C\" const char* twa_build_commit() { return \"${commit}\"; }\n")
else()
  message(FATAL_ERROR "buildstamp_gen.cmake: unknown MODE '${MODE}'")
endif()
