# Install rules and the .deb and .rpm packages of the daemon.
#
#   cmake --install build [--prefix /usr]       the daemon, its unit, PAM file and man page
#   cpack --config build/CPackConfig.cmake -G DEB   (or -G RPM, with rpmbuild installed)
#
# Packages install under /usr, so the PAM file goes to /etc/pam.d.

include(GNUInstallDirs)

# The key pair paths the daemon opens when no option names others: the maintainer scripts make
# a self-signed pair there, so the packaged service starts over HTTPS without further set-up.
file(READ ${PROJECT_SOURCE_DIR}/src/config/options.h plimo_options_h)
string(REGEX MATCH "tlsCert = \"([^\"]+)\"" plimo_match "${plimo_options_h}")
set(PLIMO_TLS_CERT "${CMAKE_MATCH_1}")
string(REGEX MATCH "tlsKey = \"([^\"]+)\"" plimo_match "${plimo_options_h}")
set(PLIMO_TLS_KEY "${CMAKE_MATCH_1}")
if(NOT PLIMO_TLS_CERT OR NOT PLIMO_TLS_KEY)
  message(FATAL_ERROR "no default tls_cert/tls_key path found in src/config/options.h")
endif()

set(plimo_pkg_dir ${PROJECT_BINARY_DIR}/packaging)

# The daemon.
install(TARGETS plimo-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The man page, compressed as Debian and RPM hosts keep them.
add_custom_command(
  OUTPUT ${plimo_pkg_dir}/plimo-launcher.8.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${plimo_pkg_dir}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/plimo-launcher.8 > ${plimo_pkg_dir}/plimo-launcher.8.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/plimo-launcher.8
  VERBATIM)
add_custom_target(plimo-manpage ALL DEPENDS ${plimo_pkg_dir}/plimo-launcher.8.gz)
install(FILES ${plimo_pkg_dir}/plimo-launcher.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Drop-in examples, as documentation: installed where systemd would read them, they would
# change the service on the next start.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/client-ca.conf.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/plimo-launcher/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The unit and the PAM file depend on the prefix the install runs with (a package's /usr, or
# --prefix), known only then: ExecStart names the installed daemon, and the PAM file goes to
# the configuration folder of that prefix (/etc for /usr, as GNUInstallDirs has it). The PAM
# stack is the one of the package's family (PLIMO_PAM_STACK, set by CPack below) or, for a
# plain install, the one this host has.
install(CODE "
  set(plimo_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(plimo_prefix STREQUAL \"/usr\" OR plimo_prefix STREQUAL \"/\")
    set(plimo_etc /etc)
  elseif(plimo_prefix MATCHES \"^/opt/\")
    set(plimo_etc \"/etc\${plimo_prefix}\")
  else()
    set(plimo_etc \"\${plimo_prefix}/etc\")
  endif()

  file(READ \"${PROJECT_SOURCE_DIR}/packaging/systemd/plimo-launcher.service\" plimo_unit)
  string(REPLACE \"ExecStart=/usr/sbin/plimo-launcher\"
         \"ExecStart=\${plimo_prefix}/${CMAKE_INSTALL_SBINDIR}/plimo-launcher\"
         plimo_unit \"\${plimo_unit}\")
  string(REPLACE \"//\" \"/\" plimo_unit \"\${plimo_unit}\")
  file(WRITE \"${plimo_pkg_dir}/unit/plimo-launcher.service\" \"\${plimo_unit}\")
  file(INSTALL \"${plimo_pkg_dir}/unit/plimo-launcher.service\"
       DESTINATION \"\${plimo_prefix}/lib/systemd/system\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(plimo_stack \"\$ENV{PLIMO_PAM_STACK}\")
  if(NOT plimo_stack)
    if(NOT EXISTS /etc/pam.d/common-auth AND EXISTS /etc/pam.d/system-auth)
      set(plimo_stack system-auth)
    else()
      set(plimo_stack common-auth)
    endif()
  endif()
  set(plimo_pam \"${PROJECT_SOURCE_DIR}/packaging/pam/plimo-service\")
  if(plimo_stack STREQUAL \"system-auth\")
    set(plimo_pam \"\${plimo_pam}.system-auth\")
  endif()
  file(INSTALL \"\${plimo_pam}\" DESTINATION \"\${plimo_etc}/pam.d\"
       RENAME plimo-service
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Maintainer scripts: one key-pair step shared by both families.
file(READ ${PROJECT_SOURCE_DIR}/packaging/scripts/keypair.sh.in PLIMO_KEYPAIR_FUNCTION)
string(CONFIGURE "${PLIMO_KEYPAIR_FUNCTION}" PLIMO_KEYPAIR_FUNCTION @ONLY)
foreach(script deb/postinst deb/prerm deb/postrm rpm/post rpm/preun rpm/postun)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/scripts/${script}.in
                 ${plimo_pkg_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${plimo_pkg_dir}/deb/conffiles "/etc/pam.d/plimo-service\n")

set(CPACK_PACKAGE_NAME plimo-launcher)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Plimo")
set(CPACK_PACKAGE_CONTACT "Plimo launcher maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-desktop session launcher daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "A root daemon that authenticates a system user through PAM on an HTTP(S) request and\n\
starts a graphical desktop or one application as that user on X display :99, with the\n\
streaming server that carries it to the remote client.")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}")
set(CPACK_GENERATOR DEB)
find_program(PLIMO_RPMBUILD rpmbuild)
if(PLIMO_RPMBUILD)
  list(APPEND CPACK_GENERATOR RPM)
endif()
# Staged with DESTDIR so that the install step sees the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${plimo_pkg_dir}/cpack-generator.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
# Read by cpack once per generator: the PAM stack of the package's family.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(ENV{PLIMO_PAM_STACK} system-auth)
else()
  set(ENV{PLIMO_PAM_STACK} common-auth)
endif()
]])

# Debian 12 (and Astra Linux): library dependencies from dpkg-shlibdeps, libcurl (loaded at run
# time, which dpkg-shlibdeps cannot see), and the programs the daemon runs.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libpam-modules, libpam-modules-bin, libpam-runtime, util-linux, sudo, login, procps, \
psmisc, kmod, pciutils, lsb-release, systemd, openssl, libcurl4, xserver-xorg-core, \
xserver-xorg-video-dummy, xcvt, xvfb, xauth, x11-xserver-utils, pulseaudio")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "x11-common, xinit, dbus-x11")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${plimo_pkg_dir}/deb/postinst ${plimo_pkg_dir}/deb/prerm ${plimo_pkg_dir}/deb/postrm
    ${plimo_pkg_dir}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# RPM family (RED OS): libraries found by rpm itself, and libcurl, loaded at run time; programs
# the daemon runs by full path.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Debug links under /usr/lib/.build-id would clash between packages.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_REQUIRES
    "pam, openssl, libcurl, systemd, /usr/sbin/runuser, /usr/bin/sudo, /usr/bin/Xorg, /usr/bin/xvfb-run, \
/usr/bin/pulseaudio, /usr/bin/xauth, /usr/bin/xrandr")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${plimo_pkg_dir}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${plimo_pkg_dir}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${plimo_pkg_dir}/rpm/postun)
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/pam.d/plimo-service")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc/pam.d /usr/sbin /usr/lib/systemd /usr/lib/systemd/system /usr/share/man
    /usr/share/man/man8 /usr/share/doc)

include(CPack)
