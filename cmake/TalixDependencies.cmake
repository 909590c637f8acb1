# Every third-party dependency comes from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omnithread4 omniDynamic4)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(ACE_ETCL REQUIRED IMPORTED_TARGET ACE_ETCL_Parser ACE_ETCL)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# talix-web's HTTP server (and the browser test's WebDriver client).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

# The IDL of the CORBA services. Their stubs (only the trading service's) are
# compiled by idl/ into TalixCOS: omniORB's prebuilt library of every COS
# service would add about 7 MiB of resident memory to each process.
set(TALIX_COS_IDL_DIR /usr/share/idl/omniORB/COS)
set(TALIX_OMNI_IDL_DIR /usr/share/idl/omniORB)
find_program(OMNIIDL omniidl REQUIRED)

# One imported target for "an omniORB program with the CORBA services".
add_library(talix_corba INTERFACE)
target_link_libraries(talix_corba INTERFACE TalixCOS PkgConfig::OMNIORB Threads::Threads)
target_compile_definitions(talix_corba INTERFACE __OMNIORB4__ _REENTRANT)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths under the source tree are hashed relative to it, so that every clone
  # of the repository (CI's included) shares the cached objects.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()
