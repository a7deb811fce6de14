# `cmake --install` layout (GNUInstallDirs): dpkg runs the hook, nobody types its name, so it
# lives in a private directory under libexec; the tools that people run go to bin.
install(TARGETS kelvo-preinst-hook RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelvo)
install(TARGETS kelvo-digest kelvo-report kelvo-hash-peer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are hand-written roff, installed as they are.
install(FILES ${PROJECT_SOURCE_DIR}/man/kelvo-preinst-hook.8 ${PROJECT_SOURCE_DIR}/man/kelvo-report.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/man/kelvo-digest.1 ${PROJECT_SOURCE_DIR}/man/kelvo-hash-peer.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
