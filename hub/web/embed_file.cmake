# Writes INPUT into OUTPUT as a C++ string constant named SYMBOL (in namespace tw).
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\nnamespace tw {\nnamespace {\nconst char kData[] = {${bytes} 0};\n}\nextern const char* const ${SYMBOL} = kData;\n}\n")
