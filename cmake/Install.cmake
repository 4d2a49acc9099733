# What `cmake --install` puts under the prefix (honouring --prefix and DESTDIR),
# and the Debian package that CPack makes of it:
#   bin/velmora
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<w>x<h>/apps/<identifier>.png
#   share/doc/velmora/copyright
# Nothing else is installed: tests, stand-ins and tools have no install rules.
include(GNUInstallDirs)

set(VELMORA_PRODUCT_NAME "Velmora")
set(VELMORA_PACKAGE_VENDOR "Tarnwell")
# The years of the copyright notice (the copyright file's Copyright field).
set(VELMORA_COPYRIGHT_YEARS "2026")
set(VELMORA_PACKAGE_MAINTAINER "Tarnwell <velmora@tarnwell.my>" CACHE STRING
    "Maintainer field of the Debian package: a name and an address in angle brackets")

# The program's icons; their folders in the icon theme come from their real
# pixel sizes (128x128@2x.png is a 256 pixel picture).
set(VELMORA_ICONS
    ${PROJECT_SOURCE_DIR}/icons/32x32.png
    ${PROJECT_SOURCE_DIR}/icons/128x128.png
    ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png)

# Width and height of a PNG picture, from its header.
function(velmora_png_size file out_width out_height)
  file(READ "${file}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 24 8 chunk)
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk STREQUAL "49484452")
    message(FATAL_ERROR "not a PNG picture: ${file}")
  endif()
  string(SUBSTRING "${header}" 32 8 width)
  string(SUBSTRING "${header}" 40 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  set(${out_width} ${width} PARENT_SCOPE)
  set(${out_height} ${height} PARENT_SCOPE)
endfunction()

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

set(sizes)
foreach(icon ${VELMORA_ICONS})
  velmora_png_size(${icon} width height)
  if(NOT width EQUAL height)
    message(FATAL_ERROR "an application icon must be square: ${icon} is ${width}x${height}")
  endif()
  if("${width}" IN_LIST sizes)
    message(FATAL_ERROR "two application icons of ${width}x${height} pixels")
  endif()
  list(APPEND sizes ${width})
  install(FILES ${icon}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${width}x${height}/apps
          RENAME ${VELMORA_IDENTIFIER}.png
          COMPONENT desktop)
endforeach()

# The desktop entry is written while installing: only then is the prefix known,
# and its Exec names the program where it is installed.
install(CODE "
  set(VELMORA_DESKTOP_TEMPLATE [[${PROJECT_SOURCE_DIR}/config/desktop-entry.in]])
  set(VELMORA_DESKTOP_WORK_DIR [[${PROJECT_BINARY_DIR}/desktop-entry]])
  set(VELMORA_IDENTIFIER [[${VELMORA_IDENTIFIER}]])
  set(VELMORA_PRODUCT_NAME [[${VELMORA_PRODUCT_NAME}]])
  set(VELMORA_INSTALL_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(VELMORA_INSTALL_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake]])
" COMPONENT desktop)

# The copyright file that Debian packages carry, in the machine-readable form.
# No licence has been granted: the vendor keeps all rights.
configure_file(${PROJECT_SOURCE_DIR}/config/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora
        COMPONENT doc)

# The Debian package: cpack -G DEB in a build folder (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "${VELMORA_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora desktop app (Tarnwell)")
set(CPACK_PACKAGE_DESCRIPTION "Shows the Velmora web service in a desktop window, with a tray icon and\n\
its menu, desktop notifications, unread badges, the user's own links and\n\
start at login.")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# A test build trusts the stand-in's certificate: it is never packaged.
set(CPACK_VELMORA_TEST_BUILD ${VELMORA_TEST_BUILD})
# Nor is a build without the distribution's hardening flags.
set(CPACK_VELMORA_HARDENING ${VELMORA_HARDENING})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
include(CPack)
