# SPDX-License-Identifier: GPL-2.0-or-later
# `cmake --install` layout (GNUInstallDirs): dpkg runs the hook, nobody types its name, so it
# lives in a private directory under libexec; the tools that people run go to bin.
set(KELVO_HOOK_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kelvo)
install(TARGETS kelvo-preinst-hook RUNTIME DESTINATION ${KELVO_HOOK_INSTALL_DIR})
install(TARGETS kelvo-digest kelvo-report kelvo-hash-peer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are hand-written roff that name the installed paths as @KELVO_LIBEXECDIR@ (the
# hook's directory) and @KELVO_BINDIR@, and the version as @PROJECT_VERSION@; the build fills
# them in for its own prefix, into BUILD/man, and installs those.
function(kelvo_roff_path variable path)
  if(IS_ABSOLUTE ${path})
    set(full ${path})
  else()
    set(full ${CMAKE_INSTALL_PREFIX}/${path})
  endif()
  string(REPLACE "-" "\\-" escaped "${full}")
  set(${variable} ${escaped} PARENT_SCOPE)
endfunction()
kelvo_roff_path(KELVO_LIBEXECDIR ${KELVO_HOOK_INSTALL_DIR})
kelvo_roff_path(KELVO_BINDIR ${CMAKE_INSTALL_BINDIR})
foreach(page kelvo-preinst-hook.8 kelvo-report.8 kelvo-digest.1 kelvo-hash-peer.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Bash completion, loaded on demand by bash-completion from its completions directory.
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo-report ${PROJECT_SOURCE_DIR}/completion/kelvo-digest
              ${PROJECT_SOURCE_DIR}/completion/kelvo-hash-peer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The README, for those who install without the source tree at hand.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
