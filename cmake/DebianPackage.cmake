# The Debian package, made by CPack from what `cmake --install` puts in place (scripts/package.sh).
# The maintainer is the one who signs the newest entry of the changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/data/deb/changelog CP2_SIGNED REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" CP2_PACKAGE_CONTACT "${CP2_SIGNED}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/deb/changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cp2utf16)
set(CPACK_PACKAGE_VENDOR "The cp2utf16 developers")
set(CPACK_PACKAGE_CONTACT "${CP2_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert text files from a Windows code page to UTF-16")
# Lines of at most 72 columns, as Debian wants; no double quotes (CPack does not escape them).
set(CPACK_PACKAGE_DESCRIPTION
    "Re-encodes text files, typically legacy program sources, from a Windows
code page such as 949 (Korean), 936 (Simplified Chinese), 950 (Traditional
Chinese) or 1251 (Cyrillic) into UTF-16 little-endian with a byte-order
mark and CR LF line ends, in place or beside each file with .Unicode
appended to its name. A file is never left half written.

The package holds a window, cp2utf16, that lists the files of a folder by
a wildcard filter and converts them, and a command line front end,
cp2utf16-cli, for files named on the command line, read from a list or
found in a folder.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library scan cannot see that the window draws its Chinese captions with the AR PL UMing
# faces and Korean names with Baekmuk. (Debian 12 ships Qt's X11 platform plugin in libqt6gui6,
# which the scan finds.) Qt's own translations give the boxes' buttons the user's language.
if(CP2_HAVE_UI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-arphic-uming, fonts-baekmuk")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, qt6-translations-l10n")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
endif()
# Directories 0755 whatever the umask of the machine that builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
