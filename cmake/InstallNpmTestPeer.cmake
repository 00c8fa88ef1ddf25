# Installs an npm test peer (a program the tests run with Node.js) into a folder of the build:
#   cmake -DSOURCE=<its folder> -DDEST=<build folder> -DSTAMP=<file> -DFILES=<a;b;...> -DWHAT=<name>
#         -P InstallNpmTestPeer.cmake
# Copies FILES (package.json, package-lock.json and the peer's scripts) to DEST and runs `npm ci`
# there, which installs exactly the packages of the lock file (their integrity hashes checked) and
# runs none of their install scripts. STAMP is touched when that succeeded.
#
# A failure does not stop the build (the other tests need no peer): its reason goes to
# DEST/install-problem.txt, which the peer's tests report as their failure, and the next build
# tries again.
cmake_minimum_required(VERSION 3.21)

file(MAKE_DIRECTORY "${DEST}")
foreach(name ${FILES})
  file(COPY_FILE "${SOURCE}/${name}" "${DEST}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE "${STAMP}" "${DEST}/install-problem.txt")

set(problem "")
find_program(TAVRIN_NPM npm)
find_program(TAVRIN_NODE node)
if(NOT TAVRIN_NODE OR NOT TAVRIN_NPM)
  set(problem "Node.js and npm are needed to install ${WHAT} and were not found on PATH. \
scripts/setup.sh (make setup) installs them.")
else()
  execute_process(
    COMMAND "${TAVRIN_NPM}" ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY "${DEST}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(LENGTH "${out}" length)
    if(length GREATER 2000)
      math(EXPR start "${length} - 2000")
      string(SUBSTRING "${out}" ${start} -1 out)
    endif()
    set(problem "`npm ci` in ${DEST} failed (${rc}); the npm registry must be reachable. Its output ends:\n${out}")
  endif()
endif()

if("${problem}" STREQUAL "")
  file(TOUCH "${STAMP}")
else()
  file(WRITE "${DEST}/install-problem.txt" "${problem}\n")
  message(WARNING "${WHAT} is not installed, so its tests will fail: ${problem}")
endif()
