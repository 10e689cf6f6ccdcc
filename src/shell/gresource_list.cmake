# Writes the GResource description listing every file of the built UI.
file(GLOB_RECURSE files RELATIVE ${UI_OUT} ${UI_OUT}/*)
list(SORT files)
set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/paperwick/app/ui\">\n")
foreach(f IN LISTS files)
  string(APPEND body "    <file>${f}</file>\n")
endforeach()
string(APPEND body "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${body}")
