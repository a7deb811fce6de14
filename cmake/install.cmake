# `cmake --install` layout (GNUInstallDirs): dpkg runs the hook, nobody types its name, so it
# lives in a private directory under libexec; the tools that people run go to bin.
if(TARGET kelvo-preinst-hook)
  install(TARGETS kelvo-preinst-hook RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelvo)
endif()

foreach(tool kelvo-digest kelvo-report kelvo-hash-peer)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The manual pages are hand-written roff, installed as they are; a page goes in only with the
# program it describes.
set(kelvo_man_pages
    kelvo-preinst-hook:8
    kelvo-report:8
    kelvo-digest:1
    kelvo-hash-peer:1)
foreach(page ${kelvo_man_pages})
  string(REPLACE ":" ";" page_parts ${page})
  list(GET page_parts 0 page_name)
  list(GET page_parts 1 page_section)
  if(TARGET ${page_name})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${page_name}.${page_section}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${page_section})
  endif()
endforeach()
