# `make package`: one Debian package of everything `cmake --install` puts in
# place, installed under /usr, with the runtime libraries it needs found by
# dpkg-shlibdeps. Included last from the top-level CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talix-discovery)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Ostrel)
set(CPACK_PACKAGE_CONTACT "Talix maintainers <talix@ostrel.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "discovery service of the Talix control-surface environment")
# The summary above becomes the first line of the Debian description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TalixDiscovery runs once in every user session of a studio computer. It
keeps a CORBA trader (OMG CosTrading) holding the service offers of every
host of the studio network, announces its host on a multicast group and
copies the offers of the other hosts.

The package also holds the command-line tools (talix-offers, talix-publish,
talix-discoveryctl, talix-logview, talix-prefs, talix-trader), the relay
talix-relay that carries discovery between subnets whose routers do not
route multicast, the read-only web page of the network talix-web, and the
KoUtilObjs library with its headers, IDL and
pkg-config file.

The systemd user unit talix-discovery.service is enabled for every user
through a preset. To turn it off for all users, run
'systemctl --global disable talix-discovery.service' (or add
'disable talix-discovery.service' to a file in /etc/systemd/user-preset/
before installing); one user turns it off with
'systemctl --user mask --now talix-discovery.service'. The user units
talix-relay.service and talix-web.service are installed disabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
