# The Windows build's libraries, under the target names the Linux build finds them by, so that the link lines
# of the libraries stay one set. C libraries come from the prefix scripts/win64-deps makes and from Debian's
# mingw zlib; header-only libraries from the Debian packages the Linux build uses.
set(OSTREL_WIN64_DEPS "" CACHE PATH "The prefix scripts/win64-deps builds the C libraries into")
if(NOT EXISTS "${OSTREL_WIN64_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries at '${OSTREL_WIN64_DEPS}': run scripts/win64-deps (scripts/build win64 does)")
endif()
set(OSTREL_MINGW_SYSROOT /usr/x86_64-w64-mingw32)

# The cross compiler sees the host's header-only libraries through a folder of links to their own folders,
# never the whole /usr/include (its C headers are Linux's).
set(OSTREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${OSTREL_HOST_HEADERS})
foreach(name boost nlohmann toml++ fmt spdlog stb)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${name} ${OSTREL_HOST_HEADERS}/${name} SYMBOLIC)
endforeach()

function(ostrel_header_only name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OSTREL_HOST_HEADERS}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${OSTREL_HOST_HEADERS})
endfunction()
ostrel_header_only(nlohmann_json::nlohmann_json)
ostrel_header_only(fmt::fmt)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
ostrel_header_only(spdlog::spdlog)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
ostrel_header_only(PkgConfig::TOMLPP)
target_compile_definitions(PkgConfig::TOMLPP INTERFACE TOML_HEADER_ONLY=1)
# Boost.URL's compiled part is built from its sources by one file of platform/win32.
ostrel_header_only(Boost::url)
target_compile_definitions(Boost::url INTERFACE BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)
# Asio's sockets.
target_link_libraries(Boost::url INTERFACE ws2_32 mswsock)

function(ostrel_static_library name file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/win64-deps")
  endif()
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${OSTREL_WIN64_DEPS}/include)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()
# The static zlib archive, not the import library of the DLL beside it.
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${OSTREL_MINGW_SYSROOT}/lib/libz.a)
ostrel_static_library(OpenSSL::Crypto ${OSTREL_WIN64_DEPS}/lib/libcrypto.a ws2_32 crypt32 bcrypt user32 advapi32)
ostrel_static_library(OpenSSL::SSL ${OSTREL_WIN64_DEPS}/lib/libssl.a OpenSSL::Crypto)
ostrel_static_library(CURL::libcurl ${OSTREL_WIN64_DEPS}/lib/libcurl.a OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt
  iphlpapi advapi32)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
ostrel_static_library(SQLite::SQLite3 ${OSTREL_WIN64_DEPS}/lib/libsqlite3.a)
ostrel_static_library(PNG::PNG ${OSTREL_WIN64_DEPS}/lib/libpng16.a ZLIB::ZLIB)
ostrel_static_library(JPEG::JPEG ${OSTREL_WIN64_DEPS}/lib/libjpeg.a)

# Lower-casing (LCMapStringEx) and IDN (IdnToAscii, normaliz) come from Windows itself.
add_library(ostrel_text_support INTERFACE)
target_link_libraries(ostrel_text_support INTERFACE normaliz)

# GoogleTest from Debian's sources, cross-built with the program.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
