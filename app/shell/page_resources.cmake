# Writes the resource list of the shell's executable: every file of the built page under
# /morvane/page, the page's security policy, the page's bridge script and the icons.
# Arguments: DIST, CSP, BRIDGE, ICONS, OUT.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/morvane/page\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/morvane\">\n")
string(APPEND xml "    <file alias=\"csp.txt\">${CSP}</file>\n")
string(APPEND xml "    <file alias=\"page_bridge.js\">${BRIDGE}</file>\n")
foreach(icon 32x32.png 128x128.png)
  string(APPEND xml "    <file alias=\"icons/${icon}\">${ICONS}/${icon}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
