# Run by the datafolder target after data/ is copied into the build tree:
# grid files in DATA that were made from other curves are removed, so that
# the next run builds them from the curves now there (albimass itself reuses
# any grid file that exists). The curves' fingerprint is kept in
# DATA/curves.sha256.
file(GLOB_RECURSE curves "${DATA}/DA/*.dat" "${DATA}/DB/*.dat")
list(SORT curves)
set(text "")
foreach(file ${curves})
  file(SHA256 "${file}" sum)
  file(RELATIVE_PATH name "${DATA}" "${file}")
  string(APPEND text "${sum} ${name}\n")
endforeach()
string(SHA256 fingerprint "${text}")
set(stamp "${DATA}/curves.sha256")
set(old "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" old)
endif()
if(NOT old STREQUAL fingerprint)
  file(GLOB grids "${DATA}/*.grid" "${DATA}/*.trace" "${DATA}/*.debug")
  if(grids)
    file(REMOVE ${grids})
    message(STATUS "curves changed: removed the grid files of ${DATA}")
  endif()
  file(WRITE "${stamp}" "${fingerprint}")
endif()
