# Writes the GResource list of every file the page build left in DIST.
# Run by the build (cmake -P) after the pages are built, since the files
# are known only then. Usage: cmake -DDIST=<dir> -DOUT=<xml> -DPREFIX=<p> -P WebResources.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
# Rewritten only when the list changed.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL xml)
  file(WRITE ${OUT} "${xml}")
endif()
