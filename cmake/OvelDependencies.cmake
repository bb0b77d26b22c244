find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The same library's scanline interface: frames are encoded a band of rows at a time, straight from
# where their pixels lie.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
# The mask's region algebra: banded rectangle sets whose operations are linear in their size.
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
# Debian's cpp-httplib is compiled with OpenSSL, zlib and Brotli: every includer must see the same
# definitions as the library, which pkg-config carries in its cflags.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The sign-in callback server: bounded memory per connection, connection time-outs and limits, and
# polling threads that idle connections do not hold.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
# libyuv (pixel conversions, copies and fills with SIMD paths chosen at run time) ships no
# pkg-config file in Debian.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(Ovel::libyuv UNKNOWN IMPORTED)
set_target_properties(Ovel::libyuv PROPERTIES IMPORTED_LOCATION ${LIBYUV_LIBRARY}
                                             INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})
if(OVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
