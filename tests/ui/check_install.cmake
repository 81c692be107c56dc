# Installs the build into a fresh folder and checks that the desktop files, manual pages and
# completion land where desktops, man and Bash look for them. Run with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(expected
  bin/cp2utf16
  bin/cp2utf16-cli
  share/applications/cp2utf16.desktop
  share/icons/hicolor/scalable/apps/cp2utf16.svg
  share/man/man1/cp2utf16.1.gz
  share/man/man1/cp2utf16-cli.1.gz
  share/bash-completion/completions/cp2utf16-cli
  share/metainfo/org.example.cp2utf16.metainfo.xml
  share/doc/cp2utf16/copyright
  share/doc/cp2utf16/changelog.gz
  share/doc/cp2utf16-cli/copyright
  share/doc/cp2utf16-cli/changelog.gz)
foreach(size 16 24 32 48 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/cp2utf16.png)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
