# Installs the test's npm packages when node_modules is missing or older than the lock file.
# cmake -DNPM=<npm> -DDIR=<folder with package-lock.json> -P npm-ci.cmake
set(stamp ${DIR}/node_modules/.package-lock.json)
if(EXISTS ${stamp} AND NOT ${DIR}/package-lock.json IS_NEWER_THAN ${stamp})
  return()
endif()
# Only an unreachable registry skips the page test; any other failure of the install fails.
execute_process(COMMAND ${NPM} ping --loglevel=error --fetch-retries=0 RESULT_VARIABLE ping_rc
                TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET)
if(NOT ping_rc EQUAL 0)
  message("launcher page test skipped: the npm registry cannot be reached")
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${rc})")
endif()
