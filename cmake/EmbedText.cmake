# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P EmbedText.cmake
# Writes a translation unit defining `const char* const <ns>::<name>` holding
# the file's bytes, so that texts ship inside the executable.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "namespace ${NAMESPACE} {\n"
  "static const char kData[${n} + 1] = {${bytes} 0};\n"
  "extern const char* const ${SYMBOL};\n"
  "const char* const ${SYMBOL} = kData;\n"
  "extern const unsigned long ${SYMBOL}Size;\n"
  "const unsigned long ${SYMBOL}Size = ${n};\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
