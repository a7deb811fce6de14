# SPDX-License-Identifier: GPL-2.0-or-later
# `cmake --install` layout (GNUInstallDirs): dpkg runs the hook, nobody types its name, so it
# lives in a private directory under libexec; the tools that people run go to bin.
set(KELVO_HOOK_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kelvo)
install(TARGETS kelvo-preinst-hook RUNTIME DESTINATION ${KELVO_HOOK_INSTALL_DIR})
install(TARGETS kelvo-digest kelvo-report kelvo-hash-peer kelvo-connect kelvo-apt-hook
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The hash service is a daemon that root runs (or systemd, through its units in debian/).
if(KELVO_HASHD)
  install(TARGETS kelvo-hashd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# An installed path as the installed system names it.
function(kelvo_full_path variable path)
  if(IS_ABSOLUTE ${path})
    set(${variable} ${path} PARENT_SCOPE)
  else()
    set(${variable} ${CMAKE_INSTALL_PREFIX}/${path} PARENT_SCOPE)
  endif()
endfunction()

# Writes a file made at configure time, only when its content changed, so that what depends on
# it is not redone on every configure step.
function(kelvo_write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

# The host (scripts/host-run) and the helper that makes its private mount namespace
# (scripts/private-dpkg) have one source each, which runs from the source tree as it is. The
# installed copy is that source with "#!/bin/bash" as its first line and the settings at its
# top, the lines "NAME=" that are empty in the source tree, filled in:
#   kelvo_install_script(SOURCE INSTALLED-NAME DESTINATION NAME=VALUE...)
# writes BUILD/scripts/INSTALLED-NAME at configure time and installs it. A setting the source
# does not have exactly once stops the configure step, so that the copy cannot drift silently.
function(kelvo_install_script source name destination)
  set(source_file ${PROJECT_SOURCE_DIR}/${source})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source_file})
  file(READ ${source_file} text)
  set(interpreter "#!/usr/bin/env bash\n")
  string(LENGTH "${interpreter}" interpreter_length)
  string(SUBSTRING "${text}" 0 ${interpreter_length} first_line)
  if(NOT first_line STREQUAL interpreter)
    message(FATAL_ERROR "${source} does not start with the line \"#!/usr/bin/env bash\"")
  endif()
  string(SUBSTRING "${text}" ${interpreter_length} -1 text)
  set(text "#!/bin/bash\n${text}")
  foreach(setting ${ARGN})
    string(FIND "${setting}" "=" equals)
    string(SUBSTRING "${setting}" 0 ${equals} variable)
    math(EXPR value_at "${equals} + 1")
    string(SUBSTRING "${setting}" ${value_at} -1 value)
    if(value MATCHES "'")
      message(FATAL_ERROR "${name}: ${variable}: a value with a single quote cannot be filled in: ${value}")
    endif()
    string(FIND "${text}" "\n${variable}=\n" first)
    string(FIND "${text}" "\n${variable}=\n" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "${source} must have the line \"${variable}=\" exactly once, to be filled in for ${name}")
    endif()
    string(REPLACE "\n${variable}=\n" "\n${variable}='${value}'\n" text "${text}")
  endforeach()
  set(copy ${PROJECT_BINARY_DIR}/scripts/${name})
  kelvo_write_if_changed(${copy} "${text}")
  install(PROGRAMS ${copy} DESTINATION ${destination})
endfunction()
kelvo_full_path(kelvo_installed_hook ${KELVO_HOOK_INSTALL_DIR}/kelvo-preinst-hook)
kelvo_full_path(kelvo_installed_peer ${CMAKE_INSTALL_BINDIR}/kelvo-hash-peer)
kelvo_full_path(kelvo_installed_private_dpkg ${KELVO_HOOK_INSTALL_DIR}/private-dpkg)
kelvo_install_script(scripts/host-run kelvo-host-run ${CMAKE_INSTALL_BINDIR}
                     installed_hook=${kelvo_installed_hook} installed_peer=${kelvo_installed_peer}
                     installed_private_dpkg=${kelvo_installed_private_dpkg}
                     installed_version=${PROJECT_VERSION})
kelvo_install_script(scripts/private-dpkg private-dpkg ${KELVO_HOOK_INSTALL_DIR}
                     installed_path=${kelvo_installed_private_dpkg})

# The manual pages are hand-written roff that name the installed paths as @KELVO_LIBEXECDIR@ (the
# hook's directory) and @KELVO_BINDIR@, and the version as @PROJECT_VERSION@; the build fills
# them in for its own prefix, into BUILD/man, and installs those.
function(kelvo_roff_path variable path)
  kelvo_full_path(full ${path})
  string(REPLACE "-" "\\-" escaped "${full}")
  set(${variable} ${escaped} PARENT_SCOPE)
endfunction()
kelvo_roff_path(KELVO_LIBEXECDIR ${KELVO_HOOK_INSTALL_DIR})
kelvo_roff_path(KELVO_BINDIR ${CMAKE_INSTALL_BINDIR})
set(kelvo_man_pages kelvo-preinst-hook.8 kelvo-report.1 kelvo-digest.1 kelvo-hash-peer.1
    kelvo-host-run.1 kelvo-connect.1 kelvo-apt-hook.8)
if(KELVO_HASHD)
  list(APPEND kelvo_man_pages kelvo-hashd.8)
endif()
foreach(page ${kelvo_man_pages})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# apt's configuration for kelvo-apt-hook (the kelvo-apt package's conffile), naming the installed
# program; an /etc of its own for the /usr prefix, as GNUInstallDirs has it.
kelvo_full_path(KELVO_APT_HOOK ${CMAKE_INSTALL_BINDIR}/kelvo-apt-hook)
configure_file(${PROJECT_SOURCE_DIR}/conf/apt.conf.d/50kelvo ${PROJECT_BINARY_DIR}/conf/50kelvo @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/conf/50kelvo DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/apt/apt.conf.d)

# Bash completion, loaded on demand by bash-completion from its completions directory.
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo-report ${PROJECT_SOURCE_DIR}/completion/kelvo-digest
              ${PROJECT_SOURCE_DIR}/completion/kelvo-hash-peer ${PROJECT_SOURCE_DIR}/completion/kelvo-host-run
              ${PROJECT_SOURCE_DIR}/completion/kelvo-connect ${PROJECT_SOURCE_DIR}/completion/kelvo-apt-hook
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(KELVO_HASHD)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo-hashd
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The README, for those who install without the source tree at hand: without its parts about
# the source tree, each a block of lines between a line "<!-- source-tree -->" and a line
# "<!-- /source-tree -->" (the markers go too, and so does the blank line the block leaves
# doubled). The copy is written at configure time into BUILD/doc/README.md.
set(readme_source ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_source})
file(READ ${readme_source} readme_rest)
set(readme_open "<!-- source-tree -->\n")
set(readme_close "<!-- /source-tree -->\n")
string(LENGTH "${readme_open}" readme_open_length)
string(LENGTH "${readme_close}" readme_close_length)
set(readme "")
while(TRUE)
  # A marker counts at the start of a line only.
  string(FIND "\n${readme_rest}" "\n${readme_open}" start)
  string(FIND "\n${readme_rest}" "\n${readme_close}" stray)
  if(start EQUAL -1)
    if(NOT stray EQUAL -1)
      message(FATAL_ERROR "README.md: a line \"<!-- /source-tree -->\" without its opening line")
    endif()
    string(APPEND readme "${readme_rest}")
    break()
  endif()
  if(stray GREATER_EQUAL 0 AND stray LESS start)
    message(FATAL_ERROR "README.md: a line \"<!-- /source-tree -->\" without its opening line")
  endif()
  string(SUBSTRING "${readme_rest}" 0 ${start} before)
  math(EXPR inside_at "${start} + ${readme_open_length}")
  string(SUBSTRING "${readme_rest}" ${inside_at} -1 inside)
  string(FIND "\n${inside}" "\n${readme_close}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: a line \"<!-- source-tree -->\" without its closing line")
  endif()
  math(EXPR after_at "${end} + ${readme_close_length}")
  string(SUBSTRING "${inside}" ${after_at} -1 readme_rest)
  string(APPEND readme "${before}")
  if(readme MATCHES "\n\n$" AND readme_rest MATCHES "^\n")
    string(SUBSTRING "${readme_rest}" 1 -1 readme_rest)
  endif()
endwhile()
string(REGEX REPLACE "\n\n+$" "\n" readme "${readme}")
set(readme_copy ${PROJECT_BINARY_DIR}/doc/README.md)
kelvo_write_if_changed(${readme_copy} "${readme}")
install(FILES ${readme_copy} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The protocol a hash service speaks, installed beside the README.
install(FILES ${PROJECT_SOURCE_DIR}/doc/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The debhelper addon (the package dh-kelvo): the command on PATH, the sequence where Debian's
# perl finds it (its vendor directory, /usr/share/perl5), and the command's manual page made from
# the POD in it at build time, as debhelper makes its own.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/debhelper/dh_kelvo_digest DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/debhelper/Debian/Debhelper/Sequence/kelvo.pm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/perl5/Debian/Debhelper/Sequence)
find_program(KELVO_POD2MAN pod2man)
if(KELVO_POD2MAN)
  set(dh_page ${PROJECT_BINARY_DIR}/man/dh_kelvo_digest.1)
  add_custom_command(OUTPUT ${dh_page}
                     COMMAND ${KELVO_POD2MAN} --section=1 --center=Kelvo --release=${PROJECT_VERSION}
                             --name=dh_kelvo_digest ${PROJECT_SOURCE_DIR}/debhelper/dh_kelvo_digest ${dh_page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/debhelper/dh_kelvo_digest
                     COMMENT "Making the manual page of dh_kelvo_digest")
  add_custom_target(dh_kelvo_digest_page ALL DEPENDS ${dh_page})
  install(FILES ${dh_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "No pod2man (Debian: perl): the manual page of dh_kelvo_digest is not made")
endif()
