# Writes OUTPUT: one byte array per file of PAIRS ("name=path|name=path...") and the table
# morvane::web::detail::kEmbeddedFiles. Run by morvane_embed_files at build time.
string(REPLACE "|" ";" pairs "${PAIRS}")
set(arrays "")
set(table "")
set(index 0)
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "alignas(16) const char kFile${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time by cmake/EmbedFilesGenerate.cmake: do not edit.
#include <cstddef>
#include <string_view>

#include \"morvane/web/embedded.h\"

namespace morvane::web::detail {

namespace {
${arrays}
} // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${table}};
const std::size_t kEmbeddedFileCount = ${index};

} // namespace morvane::web::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
