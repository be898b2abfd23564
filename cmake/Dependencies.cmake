# Every library the service links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
find_program(THRIFT_COMPILER thrift REQUIRED)

# FreeTDS's db-lib (Debian freetds-dev) ships no pkg-config file.
find_path(SYBDB_INCLUDE_DIR sybdb.h REQUIRED)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
add_library(sybdb INTERFACE IMPORTED GLOBAL)
set_target_properties(sybdb PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SYBDB_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${SYBDB_LIBRARY}")

# libfbclient (Debian firebird-dev) ships no pkg-config file.
find_path(FBCLIENT_INCLUDE_DIR ibase.h PATH_SUFFIXES firebird REQUIRED)
find_library(FBCLIENT_LIBRARY fbclient REQUIRED)
add_library(fbclient UNKNOWN IMPORTED GLOBAL)
set_target_properties(fbclient PROPERTIES
  IMPORTED_LOCATION "${FBCLIENT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${FBCLIENT_INCLUDE_DIR}")

# DuckDB is not packaged for Debian: scripts/install-deps unpacks it into the cache folder.
if(DEFINED ENV{VEXA_DEPS_DIR})
  set(VEXA_DEPS_DIR "$ENV{VEXA_DEPS_DIR}")
else()
  set(VEXA_DEPS_DIR "$ENV{HOME}/.cache/vexa-deps")
endif()
set(VEXA_DEPS_DIR "${VEXA_DEPS_DIR}" CACHE PATH "Folder of the dependencies fetched by scripts/install-deps")
set(DUCKDB_DIR "${VEXA_DEPS_DIR}/duckdb-1.4.4")
if(NOT EXISTS "${DUCKDB_DIR}/lib/libduckdb.so" OR NOT EXISTS "${DUCKDB_DIR}/include/duckdb.h")
  message(FATAL_ERROR "DuckDB 1.4.4 not found in ${DUCKDB_DIR}: run scripts/install-deps")
endif()
# The library is copied beside the binaries so that $ORIGIN finds it.
file(COPY "${DUCKDB_DIR}/lib/libduckdb.so" DESTINATION "${CMAKE_BINARY_DIR}/bin")
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION "${CMAKE_BINARY_DIR}/bin/libduckdb.so"
  IMPORTED_SONAME "libduckdb.so"
  INTERFACE_INCLUDE_DIRECTORIES "${DUCKDB_DIR}/include")

# The documentation page's assets (npm swagger-ui-dist) are copied beside the binaries too: the
# program serves them from its own folder, so nothing outside it is needed at run time.
set(SWAGGER_UI_DIR "${VEXA_DEPS_DIR}/swagger-ui-dist-5.35.0")
if(NOT EXISTS "${SWAGGER_UI_DIR}/swagger-ui-bundle.js")
  message(FATAL_ERROR "swagger-ui-dist 5.35.0 not found in ${SWAGGER_UI_DIR}: run scripts/install-deps")
endif()
file(COPY "${SWAGGER_UI_DIR}/" DESTINATION "${CMAKE_BINARY_DIR}/bin/swagger-ui")
