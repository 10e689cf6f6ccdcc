# Writes OUT, a C++ source holding each file of FILES (a ;-list of paths) as
# a NUL-terminated char array named after the file: "site.js" becomes
# pws::pages::embedded::site_js. Run at build time by add_custom_command.
set(text "// Made at build time from server/pages/ by server/embed.cmake.\nnamespace pws::pages::embedded {\n")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${path}" hex HEX)
  # Every byte as a hex escape of a string literal (which ends in a NUL).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(APPEND text "extern const char ${id}[];\nconst char ${id}[] = \"${bytes}\";\n")
endforeach()
string(APPEND text "}  // namespace pws::pages::embedded\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
