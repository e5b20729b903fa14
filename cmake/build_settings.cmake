# Build settings: every host name, endpoint and key fixed when the agent is built. This is the one
# list of them; each becomes a cache variable (override with -D<NAME>=...) and a constant of the
# generated header "buildsettings/buildsettings.h" (namespace zvk::buildsettings), and each is
# documented in the README's build-settings table.
#
#   zvk_setting(<cache variable> <C++ constant> STRING|FILE <default> <doc string>)
#
# A STRING setting's value is the constant; a FILE setting names a file whose content is the
# constant. To add one, add a line below and a row to the README table; configuring fails while
# the README does not name it.

set(ZVK_BUILD_SETTINGS_DECLS "")
set(ZVK_BUILD_SETTINGS_NAMES "")

function(zvk_setting name constant kind default doc)
  if(kind STREQUAL "FILE")
    set(${name} "${default}" CACHE FILEPATH "${doc}")
    if(NOT EXISTS "${${name}}")
      message(FATAL_ERROR "${name}: no such file: ${${name}}")
    endif()
    file(READ "${${name}}" value)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${${name}}")
  elseif(kind STREQUAL "STRING")
    set(${name} "${default}" CACHE STRING "${doc}")
    set(value "${${name}}")
  else()
    message(FATAL_ERROR "zvk_setting(${name}): kind must be STRING or FILE, not ${kind}")
  endif()
  # The value goes into a raw string literal: only its closing delimiter cannot be carried.
  if(value MATCHES "\\)zvkset\"")
    message(FATAL_ERROR "${name} must not contain the text )zvkset\"")
  endif()
  set(decl "// ${name}: ${doc}.\n")
  string(APPEND decl "inline constexpr std::string_view ${constant} = R\"zvkset(${value})zvkset\";\n\n")
  set(ZVK_BUILD_SETTINGS_DECLS "${ZVK_BUILD_SETTINGS_DECLS}${decl}" PARENT_SCOPE)
  set(ZVK_BUILD_SETTINGS_NAMES ${ZVK_BUILD_SETTINGS_NAMES} ${name} PARENT_SCOPE)
endfunction()

# The hosted service.
zvk_setting(ZVK_DEFAULT_ADDRESS kDefaultAddress STRING "https://app.zorvane.example"
            "The hosted service's address that the agent uses when none is configured")

# The host name that the CLI configuration of a run names as an alias of the service host.
zvk_setting(ZVK_CLI_ALIAS_HOST kCLIAliasHost STRING "localzv"
            "Local alias host name the run's CLI configuration gives the service host")

# The launcher's core auto-update. The default key is a development key whose private half was
# never kept, so a build with the default accepts no release at all; release builds set their own.
zvk_setting(ZVK_RELEASES_BASE_URL kReleasesBaseURL STRING "https://releases.zvk-agent.invalid"
            "Origin of the release endpoint the launcher updates its core from (https, no path)")
zvk_setting(ZVK_RELEASE_KEY_FILE kReleaseKey FILE
            "${PROJECT_SOURCE_DIR}/cmd/zvk-agent/development-release-key.asc"
            "ASCII-armored OpenPGP public key block that signs core releases (releases set their own)")

# Checks of individual settings.
if(NOT ZVK_RELEASES_BASE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "ZVK_RELEASES_BASE_URL must be an https origin without a path")
endif()
file(READ "${ZVK_RELEASE_KEY_FILE}" _zvk_release_key)
if(NOT _zvk_release_key MATCHES "-----BEGIN PGP PUBLIC KEY BLOCK-----")
  message(FATAL_ERROR "ZVK_RELEASE_KEY_FILE holds no armored OpenPGP public key block")
endif()

# Every setting is documented.
file(READ "${PROJECT_SOURCE_DIR}/README.md" _zvk_readme)
foreach(name ${ZVK_BUILD_SETTINGS_NAMES})
  if(NOT _zvk_readme MATCHES "\\| `${name}` \\|")
    message(FATAL_ERROR "build setting ${name} has no row in the README's build-settings table")
  endif()
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/README.md")

configure_file("${CMAKE_CURRENT_LIST_DIR}/buildsettings.h.in"
               "${PROJECT_BINARY_DIR}/buildsettings/buildsettings.h" @ONLY)
