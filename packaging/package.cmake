# `cpack -G DEB` in the build folder makes a Debian package of what
# `cmake --install` puts under /usr. Library dependencies are found by
# dpkg-shlibdeps; what the program loads at run time without linking it
# (GStreamer's elements for WAV, AVI and Motion JPEG) is declared here.
set(CPACK_PACKAGE_NAME vortenix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vortenix developers")
set(CPACK_PACKAGE_CONTACT "Vortenix developers <vortenix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat client for the local network, with its chat server")
set(CPACK_PACKAGE_DESCRIPTION
  "Vortenix is a desktop chat client for a local network with a Russian user interface: public and private lines, the list of who is online, sounds, a tray icon, an autopilot, a notebook, news, a calendar and a direct file transfer between two copies. The package also holds vortenix-server, a small chat server for it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcanberra-pulse, qt6-translations-l10n, fonts-liberation, fonts-sil-andika, fonts-dejavu-core")
set(CPACK_STRIP_FILES ON)
include(CPack)
