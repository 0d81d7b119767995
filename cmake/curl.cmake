# libcurl, built from Debian's source package (which scripts/deps.sh fetches
# into LUMBREL_DEPS_DIR) with only what the launcher uses: HTTP and HTTPS,
# proxies, the threaded resolver and zlib, over the static OpenSSL and zlib
# of the system. No certificate authority paths are built in: the client
# chooses the trust store itself (transport/http_client.cpp). Provides the target
# lumbrel_curl, a static library that brings its dependencies along.
if(DEFINED ENV{LUMBREL_DEPS_DIR} AND NOT "$ENV{LUMBREL_DEPS_DIR}" STREQUAL "")
  set(lumbrel_deps_default "$ENV{LUMBREL_DEPS_DIR}")
else()
  set(lumbrel_deps_default /var/cache/lumbrel-deps)
endif()
set(LUMBREL_DEPS_DIR "${lumbrel_deps_default}" CACHE PATH
    "Where scripts/deps.sh unpacks the sources of the libraries built here")
set(LUMBREL_CURL_SOURCE_DIR "${LUMBREL_DEPS_DIR}/curl")
if(NOT EXISTS "${LUMBREL_CURL_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "No curl source in ${LUMBREL_CURL_SOURCE_DIR}: run scripts/deps.sh "
    "(or set LUMBREL_DEPS_DIR to where it put the source)")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
find_package(Threads REQUIRED)
find_library(LUMBREL_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(LUMBREL_ZLIB_INCLUDE_DIR zlib.h REQUIRED)

# A cross build builds libcurl for its target too, with the same toolchain
# file (a relative one is found as CMake finds it: in the build tree, else
# in the source tree).
set(curl_cross_args)
if(CMAKE_TOOLCHAIN_FILE)
  set(curl_toolchain ${CMAKE_TOOLCHAIN_FILE})
  if(NOT IS_ABSOLUTE ${curl_toolchain})
    if(EXISTS ${CMAKE_BINARY_DIR}/${curl_toolchain})
      set(curl_toolchain ${CMAKE_BINARY_DIR}/${curl_toolchain})
    else()
      set(curl_toolchain ${CMAKE_SOURCE_DIR}/${curl_toolchain})
    endif()
  endif()
  list(APPEND curl_cross_args -DCMAKE_TOOLCHAIN_FILE=${curl_toolchain})
endif()

include(ExternalProject)
set(curl_prefix ${CMAKE_BINARY_DIR}/deps/curl)
set(curl_library ${curl_prefix}/lib/libcurl.a)
ExternalProject_Add(curl_build
  SOURCE_DIR ${LUMBREL_CURL_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/deps/curl-build
  INSTALL_DIR ${curl_prefix}
  CMAKE_ARGS
    ${curl_cross_args}
    -DCMAKE_BUILD_TYPE=Release
    # Each function in a section of its own, so that the launcher's link can
    # gather the code its runs use (cmake/launcher-hot.ld).
    -DCMAKE_C_FLAGS=-ffunction-sections
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    # Protocols and features: HTTP(S) through proxies, nothing else.
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_HSTS=ON
    -DCURL_DISABLE_NETRC=ON
    -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_DOH=ON
    -DCURL_DISABLE_CRYPTO_AUTH=ON
    -DCURL_DISABLE_NTLM=ON
    -DCURL_DISABLE_GETOPTIONS=ON
    -DENABLE_UNIX_SOCKETS=OFF
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_ARES=OFF
    -DENABLE_IPV6=ON
    # Libraries: OpenSSL and zlib, static; none of the others.
    -DCURL_USE_OPENSSL=ON
    -DOPENSSL_USE_STATIC_LIBS=ON
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
    -DCURL_ZLIB=ON
    -DZLIB_LIBRARY=${LUMBREL_ZLIB_STATIC}
    -DZLIB_INCLUDE_DIR=${LUMBREL_ZLIB_INCLUDE_DIR}
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_NGHTTP2=OFF
    -DUSE_NGTCP2=OFF
    -DUSE_QUICHE=OFF
    -DUSE_MSH3=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_USE_OPENLDAP=OFF
    # No trust store of a distribution built in.
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
    -DCURL_CA_FALLBACK=OFF
  BUILD_BYPRODUCTS ${curl_library}
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY ${curl_prefix}/include)
add_library(lumbrel_curl STATIC IMPORTED GLOBAL)
set_target_properties(lumbrel_curl PROPERTIES
  IMPORTED_LOCATION ${curl_library}
  INTERFACE_INCLUDE_DIRECTORIES ${curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "OpenSSL::SSL;OpenSSL::Crypto;${LUMBREL_ZLIB_STATIC};Threads::Threads")
add_dependencies(lumbrel_curl curl_build)
