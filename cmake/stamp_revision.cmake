# Writes the short source revision into OUT, touching the file only when the
# text changes, so that a commit rebuilds one small object and nothing else.
execute_process(
  COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY "${SRC}"
  OUTPUT_VARIABLE rev
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(text "// Generated at build time.\nnamespace corvane::base { extern const char kRevision[] = \"${rev}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
