# The Debian packages, made by CPack from what `cmake --install` puts in place (scripts/package.sh):
# cp2utf16-cli (component cli) with the command line alone, so that it installs without Qt, and
# cp2utf16 (component window) with the window.
# The maintainer is the one who signs the newest entry of the changelog, and its date is the
# release's.
file(STRINGS ${PROJECT_SOURCE_DIR}/data/deb/changelog CP2_SIGNED REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" CP2_PACKAGE_CONTACT "${CP2_SIGNED}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/deb/changelog)
if(NOT CP2_SIGNED MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "data/deb/changelog: the newest entry has no date")
endif()
set(CP2_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND CP2_MONTHS "${CMAKE_MATCH_2}" CP2_MONTH)
math(EXPR CP2_MONTH "${CP2_MONTH} + 101")
math(EXPR CP2_DAY "${CMAKE_MATCH_1} + 100")
string(SUBSTRING ${CP2_MONTH} 1 2 CP2_MONTH)
string(SUBSTRING ${CP2_DAY} 1 2 CP2_DAY)
set(CP2_RELEASE_DATE ${CMAKE_MATCH_3}-${CP2_MONTH}-${CP2_DAY})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(CP2_HAVE_UI)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_PACKAGE_NAME cp2utf16)
set(CPACK_DEBIAN_PACKAGE_SOURCE cp2utf16)
set(CPACK_PACKAGE_VENDOR "The cp2utf16 developers")
set(CPACK_PACKAGE_CONTACT "${CP2_PACKAGE_CONTACT}")
# Each package's description begins with its own summary line, so CPack is given none of its own.
# Lines of at most 72 columns, as Debian wants; no double quotes (CPack does not escape them).
set(CPACK_DEBIAN_CLI_PACKAGE_NAME cp2utf16-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION
    "convert text files from a Windows code page to UTF-16
Re-encodes text files, typically legacy program sources, from a Windows
code page such as 949 (Korean), 936 (Simplified Chinese), 950 (Traditional
Chinese) or 1251 (Cyrillic) into UTF-16 little-endian with a byte-order
mark and CR LF line ends, in place or beside each file with .Unicode
appended to its name. A file is never left half written.

This package holds the command line program, cp2utf16-cli, for files
named on the command line, read from a list or found in a folder; it can
also check files and choose each one's code page. The window is in the
package cp2utf16.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME cp2utf16)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
    "convert text files from a Windows code page to UTF-16, in a window
Re-encodes text files, typically legacy program sources, from a Windows
code page such as 949 (Korean), 936 (Simplified Chinese), 950 (Traditional
Chinese) or 1251 (Cyrillic) into UTF-16 little-endian with a byte-order
mark and CR LF line ends, in place or beside each file with .Unicode
appended to its name. A file is never left half written.

This package holds the window, cp2utf16, that lists the files of a folder
by a wildcard filter and converts them; its labels are in Chinese. The
command line program is in the package cp2utf16-cli.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from the libraries the programs load: ICU and the C++ run-time for the command
# line, Qt besides for the window.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "bash-completion")
# The library scan cannot see that the window draws its Chinese captions with the AR PL UMing
# faces and Korean names with Baekmuk. Without any Chinese face every label is a row of boxes,
# so one of them is a dependency (installed without recommends, the window is still readable);
# Baekmuk, for Korean names only, is recommended, as Debian does with fonts. (Debian 12 ships
# Qt's X11 platform plugin in libqt6gui6, which the scan finds.) Qt's own translations give the
# boxes' buttons the user's language.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS
    "fonts-arphic-uming | fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-baekmuk, qt6-translations-l10n")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "cp2utf16-cli")
# Directories 0755 whatever the umask of the machine that builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
